// CPU entries of the point operations and the two entries that need nothing
// more than the frame: Duplicate and Constant.
#pragma once
#include <span>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult duplicate(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult constant(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult invert(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult invert_chops(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult posterize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult solarize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult eval(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// Every sample through its band's 256-entry table (band b at 256·b). The
// table must cover every band the image's path reads.
EntryResult op_eval(const DynamicImage& image, std::span<const std::uint8_t> table);

// The table applied on the image's own 8-bit storage, when the table holds
// exactly 256 entries per channel; none otherwise.
std::optional<EntryResult> eval_native_byte_lut(const DynamicImage& image,
                                                std::span<const std::uint8_t> table);

// The native table path on an image's own 8-bit samples, changed in place, for
// an image its caller owns outright; false (nothing changed) where the native
// path does not apply.
bool eval_native_in_place(DynamicImage& image, std::span<const std::uint8_t> table);

}  // namespace quarne::compute::pool_cpu::ops::effects
