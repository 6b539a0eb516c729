// CPU entries of Contain, Cover, Fit and Scale: a size (or box) derived from
// the request and the image, then the resize routing of the image's mode.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::fit {

EntryResult contain(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult cover(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult fit(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult scale(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// The source box a fit of a ws × hs image cuts, before any clamping.
FloatBox fit_box(std::uint32_t ws, std::uint32_t hs, const op::Fit& p);

// Nearest, ties to even, clamped to 0 … 4294967295 (NaN gives 0).
std::uint32_t round_size(double x);

}  // namespace quarne::compute::pool_cpu::ops::fit
