// The SIMD adapter of Paste: an RGBA source onto RGB, an RGB source onto
// RGBA, and the planned paste on the image's own byte or sample layout, each
// into one copy of the current image.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_paste(const raster::DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode);

}  // namespace quarne::compute::pool_simd
