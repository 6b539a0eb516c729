// CPU entries of Expand (a uniform border of one colour) and CropBorder (a
// uniform border removed).
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::imageops {

EntryResult expand(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult crop_border(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::imageops
