// CPU entry of Pad: scale into a box keeping the aspect ratio, then centre on
// a canvas of one fill colour.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::imageops {

EntryResult pad(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::imageops
