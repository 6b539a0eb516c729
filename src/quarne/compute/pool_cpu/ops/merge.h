// CPU entry of Merge: single-band images interleaved into the pixels of a
// multi-band mode.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult merge(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::effects
