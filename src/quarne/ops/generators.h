// Images made from parameters alone: the 256 × 256 linear and radial
// gradients and the Mandelbrot set, computed at once (each writes the calling
// thread's pipeline telemetry itself, since no pipeline runs), and the noise
// image, recorded as an operation on an "L" image of zeros.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::generators {

// Row y holds y ("1": row 0 black, the rest white). "L", "P", "1", "I", "F".
Result<Image> linear_gradient(std::string_view mode);
// min(255, floor(sqrt(2·((x−128)² + (y−128)²)))) ("1": set where not 0).
Result<Image> radial_gradient(std::string_view mode);

// extent = (x0, y0, x1, y1): the complex coordinates of the first and the
// last pixel. An empty size gives an empty black image; otherwise quality
// below 2 or a reversed extent is "unrecognized argument value".
Result<Image> mandelbrot(std::uint32_t width, std::uint32_t height,
                         const std::array<double, 4>& extent, std::int32_t quality);

// An "L" image of zeros with one EffectNoise operation. A size above the
// pixel limit is refused here, before the zeros are allocated, rather than
// when the noise is computed.
Result<Image> effect_noise_from_size(std::uint32_t width, std::uint32_t height, double sigma);

// The value of one pixel of the Mandelbrot image: 0 inside, else
// min(255, k·255 / quality) for the escape iteration k.
std::uint8_t mandelbrot_pixel(double cr, double ci, std::int32_t quality, double margin);

}  // namespace quarne::ops::generators
