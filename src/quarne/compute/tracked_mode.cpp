#include "quarne/compute/tracked_mode.h"

#include <cstdint>

#include "quarne/checked_dims.h"
#include "quarne/compute/core_op.h"

namespace quarne::compute {

// The operations' own rows hold each one's policy (compute/core_op.h).

bool keeps_tracked_mode(const PipelineOp& op) { return core_op(op).mode.keeps; }

std::optional<Mode> operation_target_mode(const PipelineOp& op) {
  const TargetModeFn target = core_op(op).mode.target;
  if (target == nullptr) return std::nullopt;
  return target(op);
}

TrackedMode tracked_mode_after_op(const PipelineOp& op, const TrackedMode& mode) {
  const ModePolicy& policy = core_op(op).mode;
  if (policy.keeps) return mode;
  if (policy.after != nullptr) return policy.after(op, mode);
  if (auto t = operation_target_mode(op)) return t;
  return mode;
}

TrackedMode initial_tracked_mode(const raster::DynamicImage&, std::span<const PipelineOp> ops,
                              const TrackedMode& mode) {
  if (!mode) return std::nullopt;
  if (mode == Mode::PA) return mode;
  if (ops.empty()) return mode;
  if (const auto* lut = ops.front().get_if<op::Color3DLut>()) return lut->source_mode;
  // Otherwise the mode as given: the CPU batch starts from it too, even
  // where the storage cannot hold it (the layouts then decline every
  // operation, and the CPU answers).
  return mode;
}

bool transpose_identity_can_reuse(const raster::DynamicImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels > MAX_PIXELS) return false;
  // pixels <= 2^28 and at most 16 bytes a pixel: no overflow.
  return pixels * image.bytes_per_pixel() == image.as_bytes().size();
}

}  // namespace quarne::compute
