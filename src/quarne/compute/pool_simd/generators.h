// The eager generators of the vectorised back end: the 256 x 256 linear and
// radial gradients and the Mandelbrot set, with the CPU computation's bytes.
// They record the open operation's path and counts.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// "L", "P", "1" as one byte a pixel (0 or 255 for "1"); "I" and "F" as four.
Result<raster::DynamicImage> simd_linear_gradient_generate(std::string_view mode);
// The "L" radial gradient.
Result<raster::DynamicImage> simd_radial_gradient_generate();
// extent = (x0, y0, x1, y1); quality at least 2 (the caller's check).
Result<raster::DynamicImage> simd_mandelbrot_generate(std::uint32_t width, std::uint32_t height,
                                                      const std::array<double, 4>& extent,
                                                      std::uint32_t quality);

}  // namespace quarne::compute::pool_simd
