// CPU entries of the alpha writers: one alpha value, or an alpha plane.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::put_alpha {

EntryResult put_alpha(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult put_alpha_data(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::put_alpha
