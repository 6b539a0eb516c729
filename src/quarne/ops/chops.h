// Operand checks of the two-image channel operations. Sizes are not compared:
// the back ends compute on the region both images cover.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::chops {

// 1: "1", "L", "P"; 2: "LA", "La", "PA"; 3: "RGB", "HSV", "YCbCr";
// 4: "RGBA", "CMYK", "RGBa", "RGBX"; none for "I", "F", "LAB" and "I;16".
std::optional<std::uint8_t> binary_mode_class(Mode mode);

// Both modes in one class, else "image has wrong mode" (image1 has no
// class) or "images do not match".
Result<void> validate_binary_operands(const Image& image1, const Image& image2);
// Both images of mode "1", else "image has wrong mode".
Result<void> validate_logical_operands(const Image& image1, const Image& image2);

}  // namespace quarne::ops::chops
