// CPU entry of Crop: a rectangle of the source copied into a new buffer.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::geometry {

ops::EntryResult crop(const ops::DynamicImage& image, const PipelineOp& op,
                      const ops::ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::geometry
