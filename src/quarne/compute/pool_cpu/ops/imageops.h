// CPU entries of the image-ops family: Flip, Mirror, ExtractBand.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::imageops {

EntryResult flip(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult mirror(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult extract_band(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::imageops
