// Resize of "F" (32-bit float) and "I" (32-bit integer) samples held one per
// 4-byte pixel, on the vectorised back end: the reference resampler's double
// passes, 8 target samples a block, fused multiply-adds where it fuses.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Both answer an image of width × height 4-byte samples in the source's
// storage; refusals name "Resize".
Result<raster::DynamicImage> simd_resize_f(const raster::DynamicImage& image, std::uint32_t width,
                                           std::uint32_t height, ResampleFilter filter);
Result<raster::DynamicImage> simd_resize_i32(const raster::DynamicImage& image,
                                             std::uint32_t width, std::uint32_t height,
                                             ResampleFilter filter);

// A pass sum as an "I" sample: half away from zero, NaN 0, saturated.
std::int32_t i32_from_sum(double v);

}  // namespace quarne::compute::pool_simd
