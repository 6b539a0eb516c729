/*
 * Answers size and placement questions for GPU batches by calling the CPU code's own rules, so
 * both routes agree on geometry. The functions keep no state, and none of them touches a device. A
 * missing result means there is no usable geometry.
 */
#include "quarne/compute/pool_gpu/host_geometry.h"

#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/image/image.h"
#include "quarne/image/prediction.h"
#include "quarne/image/size_rules.h"

namespace quarne::compute::pool_gpu {

std::optional<Dims> op_output_dims(const PipelineOp& op, std::uint32_t w, std::uint32_t h) {
  return op_output_size(op, Dims{w, h});
}

std::optional<RotationMatrix> gpu_rotate_affine(bool expand,
                                                const std::optional<FloatPair>& center,
                                                const std::optional<FloatPair>& translate,
                                                std::uint32_t w, std::uint32_t h, double angle) {
  // The CPU rotation's own geometry, so both sample the same positions.
  const auto g =
      pool_cpu::geometry::rotation_geometry_checked(w, h, angle, expand, center, translate);
  if (!g) return std::nullopt;
  // The six coefficients keep the order a to f of RotationMatrix; the size is the output's, which
  // expand may enlarge.
  return RotationMatrix{g->a[0], g->a[1], g->a[2], g->a[3], g->a[4], g->a[5], g->width, g->height};
}

std::optional<PadGeometry> gpu_pad_geometry(const PipelineOp& op, std::uint32_t w,
                                            std::uint32_t h) {
  const auto* pad = op.get_if<op::Pad>();
  if (!pad) return std::nullopt;
  const std::uint32_t tw = pad->width, th = pad->height;
  const auto inner = size_rules::fitted(Dims{w, h}, tw, th, size_rules::Fit::Contain);
  if (!inner || inner->first == 0 || inner->second == 0) return std::nullopt;
  PadGeometry g{inner->first, inner->second, 0, 0};
  // The free room times the clamped centring, rounded; NaN places at 0.
  const auto place = [](std::int64_t room, double centering) {
    const double r = size_rules::round_half_even(static_cast<double>(room) *
                                                 std::clamp(centering, 0.0, 1.0));
    return common::saturating_cast<std::uint32_t>(r);
  };
  // The contained picture fills at least one target side, so only the other has free room. A 100 ×
  // 50 image in a 100 × 100 target keeps its width, and centring 0.5 gives y = 25. When both sides
  // match, the room is 0 and so is y.
  if (g.inner_width == tw)
    g.y = place(std::int64_t{th} - g.inner_height, pad->centering.y);
  else
    g.x = place(std::int64_t{tw} - g.inner_width, pad->centering.x);
  return g;
}

}  // namespace quarne::compute::pool_gpu
