/*
 * Records a right-angle reorientation on an image, chosen by integer code or by name. Both routes
 * meet in record, which casts a code to TransposeMethod; a name becomes a code through its
 * position in METHOD_NAMES.
 */
#include "quarne/ops/transpose.h"

#include <array>

#include "common/format.h"

namespace quarne::ops {
namespace {

// The order is significant: position i must name the method with value i, or names and codes would
// select different operations.
constexpr std::array<std::string_view, 7> METHOD_NAMES = {
    "FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180",
    "ROTATE_270",      "TRANSPOSE",       "TRANSVERSE"};

Image record(const Image& image, std::int64_t code) {
  return image.push_op(op::Transpose{static_cast<TransposeMethod>(code)});
}

// Guards both the table lookup and the enum cast; 7 is the length of METHOD_NAMES and must change
// with it.
bool is_code(std::int64_t n) { return n >= 0 && n < 7; }

}  // namespace

Result<Image> transpose(const Image& image, std::string_view method) {
  // The match is exact, so case matters.
  for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i)
    if (METHOD_NAMES[i] == method) return record(image, static_cast<std::int64_t>(i));
  return fail(ZudError::value(common::format(
      "Unknown transpose method: {}. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, "
      "ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.",
      method)));
}

Result<std::string> normalize_transpose_input(const TransposeInput& input) {
  if (const auto* n = std::get_if<std::int64_t>(&input)) {
    if (!is_code(*n)) return fail(ZudError::value("No such transpose operation"));
    return std::string(METHOD_NAMES[static_cast<std::size_t>(*n)]);
  }
  // Strings pass through unchecked; an unknown name fails later, in transpose.
  if (const auto* s = std::get_if<std::string>(&input)) return *s;
  return fail(ZudError::type(common::format("'{}' object cannot be interpreted as an integer",
                                            std::get<TransposeTypeName>(input).name)));
}

Result<Image> transpose_with_input(const Image& image, const TransposeInput& input) {
  if (const auto* n = std::get_if<std::int64_t>(&input)) {
    if (!is_code(*n)) return fail(ZudError::value("No such transpose operation"));
    return record(image, *n);
  }
  auto name = normalize_transpose_input(input);
  if (!name) return fail(std::move(name.error()));
  return transpose(image, *name);
}

}  // namespace quarne::ops
