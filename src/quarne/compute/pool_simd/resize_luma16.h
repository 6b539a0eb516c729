// Resize of 16-bit grey images (the "I;16" modes) on the vectorised back
// end: copy, nearest and the two double-precision passes of the reference
// resampler (resize_double_passes.h); telemetry counts blocks of 8 target
// samples. Samples are numbers in every "I;16" mode, as the image model
// stores them.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The resize of a non-empty `ImageLuma16` to width × height; refusals name "Resize".
Result<raster::DynamicImage> simd_resize_luma16(const raster::DynamicImage& image,
                                                std::uint32_t width, std::uint32_t height,
                                                ResampleFilter filter, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
