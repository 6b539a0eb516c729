// CPU entry of Transpose: one right-angle reorientation of the image.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::geometry {

ops::EntryResult transpose(const ops::DynamicImage& image, const PipelineOp& op,
                           const ops::ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::geometry
