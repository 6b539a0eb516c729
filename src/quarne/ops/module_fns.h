// Checks behind the module functions that mix, merge and generate images:
// blend compatibility, merge band counts and the gradient sample layouts.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::module_fns {

// image1 with BlendModule {alpha, a copy of image2} appended; alpha is kept as given.
Result<Image> blend(const Image& image1, const Image& image2, double alpha);

// KeyError (the mode text) for a mode merge cannot build, ValueError
// "wrong number of bands" for the wrong count.
Result<void> validate_merge_shape(std::string_view mode, std::uint32_t bands);

// 0: "L" and "P"; 1: "1"; 2: "I"; 3: "F".
Result<std::uint8_t> parse_gradient_mode(std::string_view mode);

// 256 × 256 "L" radial gradient: min(255, floor(sqrt(2·((x−128)² + (y−128)²)))).
extern const std::array<std::uint8_t, 65536> RADIAL_GRADIENT_L_TEMPLATE;

}  // namespace quarne::ops::module_fns
