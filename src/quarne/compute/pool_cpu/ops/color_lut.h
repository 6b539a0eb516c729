// CPU entry of Color3DLut: trilinear interpolation of a 3-D colour table in
// fixed point, and the table preparation the other back ends share.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::color_lut {

// A table value as a signed 10.6 fixed-point sample relative to 255.
std::int16_t prepare_value(double v);
std::vector<std::int16_t> prepare_table(std::span<const double> table);

EntryResult color3d_lut(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::color_lut
