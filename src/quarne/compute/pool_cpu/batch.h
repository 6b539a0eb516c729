// The CPU pool's batch: operations run in order through their registry CPU
// entries, except for runs the batch computes in one step (composed
// transposes, Multiply-then-Screen on one operand, folded byte tables,
// pixel writes applied in place to one copy, and drawing runs on one canvas).
#pragma once
#include <optional>
#include <span>
#include <string>

#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne {
class Image;
}

namespace quarne::compute::pool_cpu {

Result<raster::DynamicImage> execute_fused_batch(std::span<const PipelineOp> ops,
                                                 const raster::DynamicImage& image,
                                                 const std::optional<Mode>& mode);

// Whether two operand images hold the very same pixels: the same state and the
// same shared pixel holder (not equal pixels).
bool same_pixel_holder(const Image& a, const Image& b);

}  // namespace quarne::compute::pool_cpu
