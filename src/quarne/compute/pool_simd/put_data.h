// The SIMD adapter of PutData: pixel data in the image's own byte layout
// written over the image from its first byte, into one new buffer.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_put_data(const raster::DynamicImage& image, const PipelineOp& op,
                                           const ModeText& mode);

}  // namespace quarne::compute::pool_simd
