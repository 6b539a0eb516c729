// Mode tracking through a batch: several modes share one storage variant, so
// a batch carries the mode next to the pixels and advances it per
// operation. The SIMD batch, the routing segments and the CPU batch all use
// these, so their answers agree wherever they are asked.
#pragma once
#include <optional>
#include <span>
#include <string>

#include "quarne/compute/backend.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute {

using TrackedMode = std::optional<Mode>;

// The mode an operation's result has whatever its input mode, or none.
std::optional<Mode> operation_target_mode(const PipelineOp& op);

// Whether op leaves every tracked mode as it finds it: it has no mode of its
// own to give its result and takes none from an operand.
bool keeps_tracked_mode(const PipelineOp& op);

// The tracked mode after op.
TrackedMode tracked_mode_after_op(const PipelineOp& op, const TrackedMode& mode);

// The tracked mode before the first operation of a batch over image whose
// explicit mode is mode.
TrackedMode initial_tracked_mode(const raster::DynamicImage& image, std::span<const PipelineOp> ops,
                              const TrackedMode& mode);

// Whether a transpose run that composes to the identity may hand the image on
// untouched: its sample buffer must have exactly the size its shape implies.
bool transpose_identity_can_reuse(const raster::DynamicImage& image);

}  // namespace quarne::compute
