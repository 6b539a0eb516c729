// The transpose front: one right-angle reorientation recorded as a Transpose.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops {

struct TransposeTypeName {
  std::string name;
};
// An integer code, a method name, or the type name of anything else.
using TransposeInput = std::variant<std::int64_t, std::string, TransposeTypeName>;

Result<Image> transpose(const Image& image, std::string_view method);
Result<std::string> normalize_transpose_input(const TransposeInput& input);
Result<Image> transpose_with_input(const Image& image, const TransposeInput& input);

}  // namespace quarne::ops
