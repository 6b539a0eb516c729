// CPU entries of the two-image channel operations, the blend-mode tables and
// the wrap-around offset.
#pragma once
#include "quarne/compute/pool_cpu/ops/chops_kernels.h"
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::chops {

// These functions share one signature so that they can be listed side by side in a table of
// operations. The two-image ones take the second image from the operation record, not from a
// parameter, and leave the mode argument unused. Their result is as large as the overlap of both
// images and is computed in the first image's channel count. A record that cannot be read, a null
// second image or a failed conversion or allocation comes back as an error in EntryResult.
EntryResult add(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult subtract(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult multiply(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult screen(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult darker(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult lighter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult difference(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult add_modulo(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult subtract_modulo(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult logical_and(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult logical_or(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult logical_xor(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult overlay(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult hard_light(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult soft_light(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult offset(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::chops
