// Where the transform samples: the source position of an output pixel centre
// under a perspective, quad or mesh mapping, with the exact operation order
// of the CPU samplers. The GPU host computes its geometry and replays its
// proofs with these same routines, so both agree to the last bit.
#pragma once
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "common/checked.h"
#include "quarne/compute/pool_cpu/geometry/sampling.h"

namespace quarne::compute::pool_cpu::ops::effects::transform_map {

// Bilinear-quad coefficients: position = A0 + A1·x + A2·y + A3·x·y.
struct QuadCoeffs {
  double a0x = 0, a1x = 0, a2x = 0, a3x = 0, a0y = 0, a1y = 0, a2y = 0, a3y = 0;
};

// Corners (x0, y0, x1, y1, x2, y2, x3, y3); kx and ky scale the output axes
// to the unit square.
inline QuadCoeffs quad_coeffs(std::span<const double> q, double kx, double ky) {
  return {q[0], (q[6] - q[0]) * kx, (q[2] - q[0]) * ky, ((((q[4] - q[2]) - q[6]) + q[0]) * kx) * ky,
          q[1], (q[7] - q[1]) * kx, (q[3] - q[1]) * ky, ((((q[5] - q[3]) - q[7]) + q[1]) * kx) * ky};
}

QUARNE_INLINE void quad_fused(const QuadCoeffs& q, double xx, double yy, double& u, double& v) {
  u = std::fma(q.a3x * xx, yy, std::fma(q.a2x, yy, std::fma(q.a1x, xx, q.a0x)));
  v = std::fma(q.a3y * xx, yy, std::fma(q.a2y, yy, std::fma(q.a1y, xx, q.a0y)));
}

// The quad of a W × H output (8 corner values); zeros for a perspective.
inline QuadCoeffs output_quad(std::span<const double> c, bool quad, std::uint32_t W,
                              std::uint32_t H) {
  if (!quad) return {};
  return quad_coeffs(c, 1.0 / static_cast<double>(W), 1.0 / static_cast<double>(H));
}

// Position of output centre (xx, yy) under a perspective (8 coefficients) or
// quad mapping; false when a perspective position is unusable (den zero or
// anything not finite). `fused` selects the quad form of the 32-bit paths.
QUARNE_INLINE bool projective_position(std::span<const double> c, const QuadCoeffs& q, bool quad,
                                       bool fused, double xx, double yy, double& u, double& v) {
  if (quad) {
    if (fused) {
      quad_fused(q, xx, yy, u, v);
    } else {
      u = ((xx * q.a3x) * yy) + ((q.a2x * yy) + ((q.a1x * xx) + q.a0x));
      v = ((xx * q.a3y) * yy) + ((q.a2y * yy) + ((q.a1y * xx) + q.a0y));
    }
    return true;
  }
  const double den = std::fma(c[6], xx, c[7] * yy) + 1.0;
  u = (std::fma(c[0], xx, c[1] * yy) + c[2]) / den;
  v = (std::fma(c[3], xx, c[4] * yy) + c[5]) / den;
  return den != 0.0 && std::isfinite(den) && std::isfinite(u) && std::isfinite(v);
}

// Whether the quad form runs fused: the 32-bit "I" and "F" samplers
// interpolate with it; every other path (nearest included) does not.
inline bool quad_is_fused(bool scalar32_mode, bool filtered) { return scalar32_mode && filtered; }

// One mesh item's box: truncated corners and the covered output range.
struct MeshBox {
  std::int64_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
  std::uint32_t xs0 = 0, xs1 = 0, ys0 = 0, ys1 = 0;
};

// None when the box is empty or misses the W × H output.
inline std::optional<MeshBox> mesh_box(std::span<const double> item, std::uint32_t W,
                                       std::uint32_t H) {
  MeshBox b{};
  b.bx0 = common::saturating_cast<std::int64_t>(item[0]);
  b.by0 = common::saturating_cast<std::int64_t>(item[1]);
  b.bx1 = common::saturating_cast<std::int64_t>(item[2]);
  b.by1 = common::saturating_cast<std::int64_t>(item[3]);
  if (!(b.bx0 < b.bx1 && b.by0 < b.by1)) return std::nullopt;
  auto clampr = [](std::int64_t v, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(size, std::max<std::int64_t>(v, 0)));
  };
  b.xs0 = clampr(b.bx0, W), b.xs1 = clampr(b.bx1, W);
  b.ys0 = clampr(b.by0, H), b.ys1 = clampr(b.by1, H);
  if (b.xs0 >= b.xs1 || b.ys0 >= b.ys1) return std::nullopt;
  return b;
}

inline double span_of(std::int64_t lo, std::int64_t hi) {
  std::int64_t d;
  if (__builtin_sub_overflow(hi, lo, &d)) d = INT64_MAX;
  return static_cast<double>(d);
}

// The quad of one mesh item over its box.
inline QuadCoeffs mesh_quad(std::span<const double> item, const MeshBox& b) {
  return quad_coeffs(item.subspan(4, 8), 1.0 / span_of(b.bx0, b.bx1), 1.0 / span_of(b.by0, b.by1));
}

// Offset of output column x from the box's own edge, plus ½.
QUARNE_INLINE double box_offset(std::uint32_t x, std::int64_t edge) {
  return static_cast<double>(static_cast<__int128>(x) - edge) + 0.5;
}

// The source position of output pixel (x, y) inside a mesh item's box.
QUARNE_INLINE void mesh_position(const QuadCoeffs& q, const MeshBox& b, std::uint32_t x,
                                 std::uint32_t y, double& u, double& v) {
  quad_fused(q, box_offset(x, b.bx0), box_offset(y, b.by0), u, v);
}

}  // namespace quarne::compute::pool_cpu::ops::effects::transform_map
