// Resize of "F" (32-bit float) and "I" (32-bit integer) samples held one per
// 4-byte pixel, on the vectorised back end: the reference resampler's double
// passes (resize_double_passes.h), every tap rounded as the reference rounds
// it; telemetry counts blocks of 8 target samples.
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

// The "F" resize of the source box [x0, x1) × [y0, y1) (edges rounded to
// single precision); nearest included; refusals name "Fit".
Result<raster::DynamicImage> simd_resize_f_boxed(const raster::DynamicImage& image,
                                                 std::uint32_t width, std::uint32_t height,
                                                 ResampleFilter filter, double x0, double y0,
                                                 double x1, double y1);

// The "I" resize of the box [0, x1) × [0, y1) (rounded to single precision),
// every pass fused, no pass left out; refusals name "Resize".
Result<raster::DynamicImage> simd_resize_i32_boxed(const raster::DynamicImage& image,
                                                   std::uint32_t width, std::uint32_t height,
                                                   ResampleFilter filter, double x1, double y1);

// A pass sum as an "I" sample: half away from zero, NaN 0, saturated.
std::int32_t i32_from_sum(double v);

}  // namespace quarne::compute::pool_simd
