// The 3x3 and 5x5 kernel filters of the vectorised back end. Every sum is
// the CPU reference's: each kernel row fused in its order, so a sum near an
// integer converts to the same sample. Mode "I" is filtered on its 32-bit
// values.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_filter_3x3(const raster::DynamicImage& image, const PipelineOp& op,
                                             const ModeText& mode);
Result<raster::DynamicImage> simd_filter_5x5(const raster::DynamicImage& image, const PipelineOp& op,
                                             const ModeText& mode);

// The copy a kernel that reaches no pixel gives; `key` names the operation
// in the refusal of an image without a filter layout.
Result<raster::DynamicImage> simd_filter_identity(const raster::DynamicImage& image,
                                                  const ModeText& mode, std::string_view key);

}  // namespace quarne::compute::pool_simd
