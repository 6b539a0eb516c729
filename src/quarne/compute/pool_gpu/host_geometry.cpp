#include "quarne/compute/pool_gpu/host_geometry.h"

#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/image/image.h"
#include "quarne/image/size_rules.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr double U32_MAX_F = 4294967295.0;

std::optional<Dims> fitted(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                           size_rules::Fit fit) {
  return size_rules::fitted(Dims{w, h}, tw, th, fit);
}

// One side of a Scale: the rounded product when it is positive and finite,
// else 0; never below 1. None when the rounded side leaves the u32 range.
std::optional<std::uint32_t> scaled_side(std::uint32_t s, double factor) {
  const double x = static_cast<double>(s) * factor;
  const double r = (std::isfinite(x) && x > 0.0) ? size_rules::round_half_even(x) : 0.0;
  if (r > U32_MAX_F) return std::nullopt;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(r));
}

std::uint32_t ceil_div_or_one(std::uint32_t v, std::uint32_t factor) {
  const std::uint32_t f = std::max<std::uint32_t>(factor, 1);
  return v / f + (v % f != 0);
}

}  // namespace

std::optional<Dims> op_output_dims(const PipelineOp& op, std::uint32_t w, std::uint32_t h) {
  return op.visit([&](const auto& o) -> std::optional<Dims> {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::Resize> || std::is_same_v<T, op::ResizeBox> ||
                  std::is_same_v<T, op::Fit> || std::is_same_v<T, op::Pad> ||
                  std::is_same_v<T, op::Transform>) {
      return Dims{o.width, o.height};
    } else if constexpr (std::is_same_v<T, op::Crop>) {
      const auto l = static_cast<std::uint32_t>(o.box.left);
      const auto t = static_cast<std::uint32_t>(o.box.upper);
      const auto r = static_cast<std::uint32_t>(o.box.right);
      const auto b = static_cast<std::uint32_t>(o.box.lower);
      if (r < l || b < t) return std::nullopt;
      return Dims{r - l, b - t};
    } else if constexpr (std::is_same_v<T, op::Rotate>) {
      const auto m = gpu_rotate_affine(o.expand, o.center, o.translate, w, h, o.angle);
      if (!m) return std::nullopt;
      return Dims{m->width, m->height};
    } else if constexpr (std::is_same_v<T, op::Transpose>) {
      switch (o.method) {
        case TransposeMethod::Rotate90:
        case TransposeMethod::Rotate270:
        case TransposeMethod::Transpose:
        case TransposeMethod::Transverse: return Dims{h, w};
        default: return Dims{w, h};
      }
    } else if constexpr (std::is_same_v<T, op::Thumbnail>) {
      if (w == 0 || h == 0 || o.width == 0 || o.height == 0) return std::nullopt;
      return Dims{std::min(w, o.width), std::min(h, o.height)};
    } else if constexpr (std::is_same_v<T, op::Reduce>) {
      return Dims{ceil_div_or_one(w, o.factor_x), ceil_div_or_one(h, o.factor_y)};
    } else if constexpr (std::is_same_v<T, op::Contain>) {
      return fitted(w, h, o.width, o.height, size_rules::Fit::Contain);
    } else if constexpr (std::is_same_v<T, op::Cover>) {
      if (auto s = fitted(w, h, o.width, o.height, size_rules::Fit::Cover)) return s;
      if (w == 0 || h == 0 || o.width == 0 || o.height == 0) return std::nullopt;
      // Only a computed side beyond the u32 range is refused there: clamp it.
      const bool width_bound = double(w) / h <= double(o.width) / o.height;
      return width_bound ? Dims{o.width, UINT32_MAX} : Dims{UINT32_MAX, o.height};
    } else if constexpr (std::is_same_v<T, op::Scale>) {
      const auto sw = scaled_side(w, o.factor);
      const auto sh = scaled_side(h, o.factor);
      if (!sw || !sh) return std::nullopt;
      return Dims{*sw, *sh};
    } else if constexpr (std::is_same_v<T, op::Expand>) {
      if (o.border < 0) return std::nullopt;
      const std::uint64_t grow = 2 * static_cast<std::uint64_t>(o.border);
      const std::uint64_t nw = w + grow, nh = h + grow;
      if (nw > UINT32_MAX || nh > UINT32_MAX) return std::nullopt;
      return Dims{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
    } else if constexpr (std::is_same_v<T, op::CropBorder>) {
      if (o.border < 0) return std::nullopt;
      const std::uint64_t shrink = 2 * static_cast<std::uint64_t>(o.border);
      if (shrink > w || shrink > h) return std::nullopt;
      return Dims{static_cast<std::uint32_t>(w - shrink), static_cast<std::uint32_t>(h - shrink)};
    } else if constexpr (std::is_same_v<T, op::CompositeModule>) {
      if (!o.image) return std::nullopt;
      auto size = o.image->size();
      if (!size) return std::nullopt;
      return *size;
    } else {
      return std::nullopt;
    }
  });
}

std::optional<RotationMatrix> gpu_rotate_affine(bool expand,
                                                const std::optional<FloatPair>& center,
                                                const std::optional<FloatPair>& translate,
                                                std::uint32_t w, std::uint32_t h, double angle) {
  // The CPU rotation's own geometry, so both sample the same positions.
  const auto g =
      pool_cpu::geometry::rotation_geometry_checked(w, h, angle, expand, center, translate);
  if (!g) return std::nullopt;
  return RotationMatrix{g->a[0], g->a[1], g->a[2], g->a[3], g->a[4], g->a[5], g->width, g->height};
}

std::optional<PadGeometry> gpu_pad_geometry(const PipelineOp& op, std::uint32_t w,
                                            std::uint32_t h) {
  const auto* pad = op.get_if<op::Pad>();
  if (!pad) return std::nullopt;
  const std::uint32_t tw = pad->width, th = pad->height;
  const auto inner = fitted(w, h, tw, th, size_rules::Fit::Contain);
  if (!inner || inner->first == 0 || inner->second == 0) return std::nullopt;
  PadGeometry g{inner->first, inner->second, 0, 0};
  // The free room times the clamped centring, rounded; NaN places at 0.
  const auto place = [](std::int64_t room, double centering) {
    const double r = size_rules::round_half_even(static_cast<double>(room) *
                                                 std::clamp(centering, 0.0, 1.0));
    return common::saturating_cast<std::uint32_t>(r);
  };
  if (g.inner_width == tw)
    g.y = place(std::int64_t{th} - g.inner_height, pad->centering.y);
  else
    g.x = place(std::int64_t{tw} - g.inner_width, pad->centering.x);
  return g;
}

}  // namespace quarne::compute::pool_gpu
