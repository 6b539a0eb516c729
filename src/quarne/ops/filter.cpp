/*
 * Decides whether a named filter may run on an image's mode, and turns the built-in names into a
 * recorded 3×3 or 5×5 kernel operation. The mode check knows more names than the kernel table:
 * "MedianFilter" can pass it and still end in the not-implemented error.
 */
#include "quarne/ops/filter.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/format.h"

namespace quarne::ops::filter {

namespace {

struct BuiltIn {
  std::string_view name;
  int side;  // 3 or 5
  // A 3×3 kernel fills only the first nine places; the others are zero and are not copied.
  std::array<float, 25> k;
  // Equals the sum of the coefficients where that is not zero, as in SHARPEN with 32 - 8 × 2 = 16,
  // and is 1 for the kernels that sum to zero.
  float scale;
  float offset;
};

// Coefficients row by row; the first one weighs the bottom-left neighbour.
constexpr BuiltIn BUILT_INS[] = {
    {"BLUR", 5, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 16, 0},
    {"CONTOUR", 3, {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 255},
    {"DETAIL", 3, {0, -1, 0, -1, 10, -1, 0, -1, 0}, 6, 0},
    {"EDGE_ENHANCE", 3, {-1, -1, -1, -1, 10, -1, -1, -1, -1}, 2, 0},
    {"EDGE_ENHANCE_MORE", 3, {-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},
    {"EMBOSS", 3, {-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128},
    {"FIND_EDGES", 3, {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0},
    {"SHARPEN", 3, {-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0},
    {"SMOOTH", 3, {1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},
    {"SMOOTH_MORE", 5, {1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1},
     100, 0},
};

constexpr std::string_view RANK_NAMES[] = {"MedianFilter", "RankFilter", "MaxFilter", "MinFilter"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

ZudError wrong_mode() { return ZudError::value("image has wrong mode"); }

}  // namespace

Result<void> validate_filter(const Image& image, std::string_view name) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  const Mode m = *mode;
  if (name == "UnsharpMask") {
    if (!mode_in(m, {Mode::L, Mode::LA, Mode::La, Mode::RGB, Mode::RGBA, Mode::RGBX, Mode::RGBa,
                     Mode::CMYK}))
      return fail(wrong_mode());
    return {};
  }
  // One-letter modes: "1", "L", "P", "I", "F".
  if (mode_text(m).size() == 1) {
    // Float images pass for the rank filters alone, and palette images for "Mode" alone.
    if (m == Mode::F && !among(RANK_NAMES, name)) return fail(wrong_mode());
    if (m == Mode::P && name != "Mode") return fail(ZudError::value("cannot filter palette images"));
    return {};
  }
  if (m == Mode::PA && name == "GaussianBlur") return fail(wrong_mode());
  return {};
}

Result<Image> filter(const Image& image, std::string_view name) {
  if (auto r = validate_filter(image, name); !r) return fail(std::move(r.error()));
  return filter_push(image, name);
}

// Does not look at the mode, so a caller that skips filter() has to validate first.
Result<Image> filter_push(const Image& image, std::string_view name) {
  const auto it = std::find_if(std::begin(BUILT_INS), std::end(BUILT_INS),
                               [&](const BuiltIn& b) { return b.name == name; });
  if (it == std::end(BUILT_INS))
    return fail(ZudError::not_implemented(common::format("Filter '{}' not yet implemented", name)));
  if (it->side == 3) {
    op::Filter3x3 f;
    std::copy_n(it->k.begin(), 9, f.kernel.begin());
    f.scale = it->scale;
    f.offset = it->offset;
    return image.push_op(f);
  }
  op::Filter5x5 f;
  f.kernel = it->k;
  f.scale = it->scale;
  // The table's offset is not read on this branch; both 5×5 entries have 0 there.
  f.offset = 0;
  return image.push_op(f);
}

}  // namespace quarne::ops::filter
