/*
 * Decides whether a perspective, quad or mesh transform can run on the GPU with the CPU's exact
 * pixels, and builds the position table for the road on which the CPU computes the positions. The
 * uniform road tests the coefficients with cheap admission rules, accepts a constant map on those
 * rules alone, and otherwise replays each output pixel through the CPU's double-precision mapping
 * and a float copy of the shader's arithmetic, refusing at the first difference. The geometry road
 * checks modes, sizes and coefficients, then writes one fixed-size record a pixel. The float
 * functions must follow the shader operation by operation, since another order rounds differently.
 */
#include "quarne/compute/pool_gpu/transform_exactness.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/alloc.h"
#include "quarne/compute/pool_cpu/ops/transform_map.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

namespace tmap = pool_cpu::ops::effects::transform_map;
using raster::DynamicVariant;

constexpr std::uint64_t GEOMETRY_MAX_SOURCE_SIDE = 2'147'483'646;
// A quad whose bilinear coefficients stay below 2^900 has a finite position
// at every pixel centre of a u32 output, in either operation order.
const double QUAD_COEFF_BOUND = std::ldexp(1.0, 900);

// Finite, and the same value after a round trip through single precision.
bool f32_same(double v) {
  if (!std::isfinite(v)) return false;
  const float f = raster::traits::f64_to_f32(v);
  // The double must come back unchanged: 0.5 passes, while 16,777,217 fails because single
  // precision has no such value.
  return std::isfinite(f) && static_cast<double>(f) == v;
}
bool integral(double v) { return std::isfinite(v) && std::trunc(v) == v; }
bool f32_integer(double v) { return integral(v) && f32_same(v); }
bool half_integer(double v) { return f32_same(v) && f32_same(v - 0.5) && integral(v - 0.5); }

// A transform without data gives an empty span, so callers test the size before they index it.
std::span<const double> coeffs(const op::Transform& t) {
  return t.data ? std::span<const double>(*t.data) : std::span<const double>();
}

bool filtered(const op::Transform& t) {
  return t.filter == ResampleFilter::Bilinear || t.filter == ResampleFilter::Bicubic;
}

// With these six zero, the numerators are c[2] and c[5] and the denominator is 1, so every output
// samples that one point. The span must hold at least eight values.
bool linear_part_zero(std::span<const double> c) {
  return c[0] == 0 && c[1] == 0 && c[3] == 0 && c[4] == 0 && c[6] == 0 && c[7] == 0;
}
// Source x is output x plus c[2], and source y is output y plus c[5]. The offsets are not tested
// here; callers require them to be whole.
bool identity_translation(std::span<const double> c) {
  return c[0] == 1 && c[1] == 0 && c[3] == 0 && c[4] == 1 && c[6] == 0 && c[7] == 0;
}
// The same with the axes exchanged: source x is output y plus c[2], and source y is output x plus
// c[5].
bool swapped_translation(std::span<const double> c) {
  return c[0] == 0 && c[1] == 1 && c[3] == 1 && c[4] == 0 && c[6] == 0 && c[7] == 0;
}

// The one source point of a constant map, if the map is one.
std::optional<std::pair<double, double>> constant_point(const op::Transform& t) {
  // Only the shape of the map is decided here. Whether the point suits the filter and the source
  // size is left to constant_axis.
  const auto c = coeffs(t);
  switch (t.method) {
    case TransformMethod::Perspective:
      if (c.size() >= 8 && linear_part_zero(c)) return std::pair{c[2], c[5]};
      return std::nullopt;
    case TransformMethod::Quad:
      if (gpu_quad_constant_map_is_admitted(c)) return std::pair{c[0], c[1]};
      return std::nullopt;
    case TransformMethod::Mesh:
      if (gpu_mesh_constant_map_is_admitted(c, t.width, t.height)) return std::pair{c[4], c[5]};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The constant rule on one axis of size `size`.
bool constant_axis(double v, std::uint32_t size, bool bicubic) {
  // A bilinear point must be a multiple of 1/16 and a bicubic one a multiple of 1/4: 3.0625 passes
  // for bilinear (49 sixteenths) but fails for bicubic (12.25 quarters).
  if (!std::isfinite(v) || !integral(v * (bicubic ? 4.0 : 16.0))) return false;
  // The shader works from v - 0.5 in single precision, so that difference has to be exact too.
  if (!f32_same(v - 0.5)) return false;
  if (v < (bicubic ? 2.0 : 1.0)) return false;
  // On an axis of size 10, bicubic accepts 8.75 (10 > 9.75) and refuses 9 (10 > 10 is false),
  // while bilinear goes up to just below 10.
  if (!(static_cast<double>(size) > (bicubic ? v + 1.0 : v))) return false;
  return f32_same(v);
}

// Corners (x0, y0) .. (x3, y3) all equal.
bool equal_corners(std::span<const double> q) {
  return q[2] == q[0] && q[4] == q[0] && q[6] == q[0] && q[3] == q[1] && q[5] == q[1] &&
         q[7] == q[1];
}

// Corners translating a bw × bh box, directly or with the axes swapped.
bool translates_box(std::span<const double> q, double bw, double bh) {
  // The corners run (x0, y0), (x1, y1), (x2, y2), (x3, y3). For a 4 × 3 box moved to (10, 20), the
  // direct form is (10,20), (10,23), (14,23), (14,20), and the swapped form is (10,20), (13,20),
  // (13,24), (10,24). Both need a whole origin, or pixels would not land on pixels.
  const double x0 = q[0], y0 = q[1];
  if (!f32_integer(x0) || !f32_integer(y0)) return false;
  const bool direct = q[2] == x0 && q[3] == y0 + bh && q[4] == x0 + bw && q[5] == y0 + bh &&
                      q[6] == x0 + bw && q[7] == y0;
  const bool swapped = q[2] == x0 + bh && q[3] == y0 && q[4] == x0 + bh && q[5] == y0 + bw &&
                       q[6] == x0 && q[7] == y0 + bw;
  return direct || swapped;
}

// The first four values are the box's left, top, right and bottom, compared with the whole output.
bool full_box(std::span<const double> c, std::uint32_t w, std::uint32_t h) {
  return c[0] == 0 && c[1] == 0 && c[2] == static_cast<double>(w) &&
         c[3] == static_cast<double>(h);
}

// The relocation a "PA" nearest transform needs.
bool nearest_relocation(const op::Transform& t) {
  const auto c = coeffs(t);
  if (c.size() < 8) return false;
  switch (t.method) {
    case TransformMethod::Perspective:
      // A perspective map with a zero linear part is refused here, because none of the three
      // shapes covers it; constant maps pass only as a quad or a mesh.
      return f32_integer(c[2]) && f32_integer(c[5]) &&
             (identity_translation(c) || swapped_translation(c) ||
              gpu_perspective_signed_unit_relocation_is_admitted(c));
    case TransformMethod::Quad:
      return gpu_quad_unit_relocation_is_admitted(c, t.width, t.height) ||
             gpu_quad_constant_map_is_admitted(c);
    case TransformMethod::Mesh:
      return gpu_mesh_unit_relocation_is_admitted(c, t.width, t.height) ||
             gpu_mesh_constant_map_is_admitted(c, t.width, t.height);
    default: return false;
  }
}

// ---- the replay ---------------------------------------------------------------

// Where a pixel samples, or outside.
struct Decision {
  bool inside = false;
  std::int64_t x = 0, y = 0;
  // Equality compares the indices too. Both sides leave x and y at zero for an outside pixel, so
  // two outside decisions are equal.
  bool operator==(const Decision&) const = default;
};

// The CPU's decision from its own position: outside below 0 (negative zero
// is inside), else the truncated position within the source.
Decision reference_decision(bool has, double u, double v, std::uint32_t sw, std::uint32_t sh) {
  // The range is tested before truncation: -0.25 would otherwise truncate to pixel 0. On a source
  // 4 wide, 3.999 gives pixel 3 and 4.0 is outside.
  if (!has || !std::isfinite(u) || !std::isfinite(v) || u < 0 || v < 0 ||
      !(u < static_cast<double>(sw)) || !(v < static_cast<double>(sh)))
    return {};
  return {true, static_cast<std::int64_t>(u), static_cast<std::int64_t>(v)};
}

// The coefficients as the shader holds them (single precision).
struct ShaderMap {
  float k[12] = {};
};

// A position before the final floor(v + ½). With `has` false the shader has no position and the
// pixel counts as outside.
struct ShaderPos {
  bool has = false;
  float x = 0, y = 0;
};

// The branches are tried in this order, and each rounds in its own way, so moving one changes
// which maps the replay accepts.
ShaderPos perspective_shader(const float* k, bool filt, bool signed_unit, float x, float y) {
  const float a = k[0], b = k[1], c = k[2], d = k[3], e = k[4], f = k[5], g = k[6], h = k[7];
  if (filt && a == 0 && b == 0 && d == 0 && e == 0 && g == 0 && h == 0)
    return {true, c - 0.5f, f - 0.5f};
  if (g == 0 && h == 0 && signed_unit) {
    // A coefficient of -1 mirrors the axis: the centre c - (x + 0.5), less the half that
    // shader_axis adds back, is c - x - 1. With c = 10, output 0 reads pixel 9, as the CPU does
    // from position 9.5.
    const float px = a == 0 ? (b == 1 ? c + y : (c - y) - 1.0f) : (a == 1 ? c + x : (c - x) - 1.0f);
    const float py = e == 0 ? (d == 1 ? f + x : (f - x) - 1.0f) : (e == 1 ? f + y : (f - y) - 1.0f);
    return {true, px, py};
  }
  if (g == 0 && h == 0 && !filt) {
    const float xc = x + 0.5f, yc = y + 0.5f;
    // The value is already floored at the pixel centre, so the later floor(v + ½) leaves a whole
    // number as it is.
    return {true, std::floor((a * xc + b * yc) + c), std::floor((d * xc + e * yc) + f)};
  }
  const float w = (g * x + h * y) + 1.0f;
  // A zero denominator gives no position. The replay lets that case through, and then the CPU must
  // call the pixel outside as well.
  if (w == 0 || !std::isfinite(w)) return {};
  return {true, ((a * x + b * y) + c) / w, ((d * x + e * y) + f) / w};
}

ShaderPos quad_shader(const float* k, bool filt, std::uint32_t dst_w, std::uint32_t dst_h,
                      float x, float y) {
  const float x0 = k[0], y0 = k[1], x1 = k[2], y1 = k[3], x2 = k[4], y2 = k[5], x3 = k[6],
              y3 = k[7];
  if (x1 == x0 && x2 == x0 && x3 == x0 && y1 == y0 && y2 == y0 && y3 == y0)
    return filt ? ShaderPos{true, x0 - 0.5f, y0 - 0.5f} : ShaderPos{true, x0, y0};
  // An empty side counts as 1 so that the divisions below stay defined.
  const float W = static_cast<float>(std::max<std::uint32_t>(dst_w, 1));
  const float H = static_cast<float>(std::max<std::uint32_t>(dst_h, 1));
  const float u = x / W, v = y / H;
  // The grouping is part of the result, since float sums are not associative.
  // gpu_quad_shader_arithmetic_is_finite takes the same expression apart step by step, so the two
  // must change together.
  const float px = ((x0 + (x3 - x0) * u) + (x1 - x0) * v) + ((((x2 - x1) - x3) + x0) * u) * v;
  const float py = ((y0 + (y3 - y0) * u) + (y1 - y0) * v) + ((((y2 - y1) - y3) + y0) * u) * v;
  return {true, px, py};
}

ShaderPos mesh_shader(const float* k, bool filt, std::uint32_t dst_w, std::uint32_t dst_h,
                      float x, float y) {
  const float bx0 = k[0], by0 = k[1], bx1 = k[2], by1 = k[3];
  // The box is half-open: a pixel on its right or bottom edge has no position.
  if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return {};
  const float x0 = k[4], y0 = k[5], x1 = k[6], y1 = k[7], x2 = k[8], y2 = k[9], x3 = k[10],
              y3 = k[11];
  if (x1 == x0 && x2 == x0 && x3 == x0 && y1 == y0 && y2 == y0 && y3 == y0)
    return filt ? ShaderPos{true, x0 - 0.5f, y0 - 0.5f} : ShaderPos{true, x0, y0};
  const float bw = bx1 - bx0, bh = by1 - by0;
  // The relocation shortcut only over the whole output.
  if (bx0 == 0 && by0 == 0 && bx1 == static_cast<float>(dst_w) &&
      by1 == static_cast<float>(dst_h) && bw > 0 && bh > 0) {
    // Corners that only move the box skip the interpolation and its rounding, so the position is
    // the origin plus the output pixel. The second test is the swapped form, where source x
    // follows output y.
    if (x1 == x0 && y1 == y0 + bh && x2 == x0 + bw && y2 == y0 + bh && x3 == x0 + bw && y3 == y0)
      return {true, (x0 + x) - bx0, (y0 + y) - by0};
    if (x1 == x0 + bh && y1 == y0 && x2 == x0 + bh && y2 == y0 + bw && x3 == x0 && y3 == y0 + bw)
      return {true, (x0 + y) - by0, (y0 + x) - bx0};
  }
  const float u = (x - bx0) / std::max(bw, 1.0f), v = (y - by0) / std::max(bh, 1.0f);
  // The weights are summed in the order corner 0, 3, 2, 1; gpu_mesh_shader_arithmetic_is_finite
  // repeats this order in its partial sums.
  const float px = ((((1.0f - u) * (1.0f - v)) * x0 + (u * (1.0f - v)) * x3) + (u * v) * x2) +
                   ((1.0f - u) * v) * x1;
  const float py = ((((1.0f - u) * (1.0f - v)) * y0 + (u * (1.0f - v)) * y3) + (u * v) * y2) +
                   ((1.0f - u) * v) * y1;
  return {true, px, py};
}

// One axis of the shader's decision: floor(v + ½); none answers the proof
// false at once.
struct Rounded {
  // `refuse` ends the whole proof, while a false `inside` only marks this pixel as outside.
  bool refuse = false;
  bool inside = false;
  std::int64_t index = 0;
};
Rounded shader_axis(float v, std::uint32_t size, bool strict) {
  const float r = std::floor(v + 0.5f);
  if (!std::isfinite(r)) return {strict, false, 0};
  if (strict && r >= 4294967296.0f) return {true, false, 0};
  // The comparison is made in double, because a size above 2^24 may not be exact as a float.
  if (r < 0 || !(static_cast<double>(r) < static_cast<double>(size))) return {false, false, 0};
  return {false, true, static_cast<std::int64_t>(r)};
}

// Whether a position lies on a pixel centre: there a filtered sample reads
// that one pixel with a whole weight, as the relocation shaders do.
bool on_centre(double v) { return integral(v - 0.5); }

// Counted per thread, so replays running on other threads do not disturb the number a caller
// reads.
thread_local std::uint64_t uniform_replays = 0;

// `centres`: the map was taken as a relocation of a filtered sampler, so the
// CPU's own binary64 position must land on the very centre it relocates,
// not merely in the same pixel (u = x' * (1 / W) is a hair off x' / W for
// some sides, and the CPU then blends its neighbours in).
bool replay(const op::Transform& t, std::uint32_t sw, std::uint32_t sh, bool centres) {
  ++uniform_replays;
  // The caller has already checked that there are enough coefficients, that each is exact in
  // single precision and that no side is zero. The loops below rely on all three and cost one pass
  // over the W × H outputs.
  const auto c = coeffs(t);
  const std::uint32_t W = t.width, H = t.height;
  const bool filt = filtered(t);
  const bool persp = t.method == TransformMethod::Perspective;
  const bool quad = t.method == TransformMethod::Quad;
  const bool mesh = t.method == TransformMethod::Mesh;
  const std::size_t n = mesh ? 12 : 8;
  float k[12] = {};
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<float>(c[i]);  // single-precision exact

  // The CPU's own mapping (the 8-bit paths: perspective fused, quad unfused,
  // mesh fused over its box).
  const tmap::QuadCoeffs q = tmap::output_quad(c, quad, W, H);
  // Stays empty when the CPU finds no box for the item; every pixel is then outside on the CPU's
  // side.
  std::optional<tmap::MeshBox> box;
  tmap::QuadCoeffs mq;
  if (mesh) {
    box = tmap::mesh_box(c, W, H);
    if (box) mq = tmap::mesh_quad(c, *box);
  }
  // A constant quad returns from the shader before any interpolation, so the per-pixel finiteness
  // test is skipped for it.
  const bool quad_constant = quad && gpu_quad_constant_map_is_admitted(c);
  const bool mesh_plain = mesh && (gpu_mesh_constant_map_is_admitted(c, W, H) ||
                                   gpu_mesh_unit_relocation_is_admitted(c, W, H));
  const bool signed_unit = persp && gpu_perspective_signed_unit_relocation_is_admitted(c);
  const bool projective_den = persp && (c[6] != 0 || c[7] != 0);

  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      // The shader's arithmetic stays finite.
      if (projective_den) {
        const float den = (k[6] * fx + k[7] * fy) + 1.0f;
        // A zero denominator is let through here, since the shader then gives no position.
        // Otherwise the denominator and both numerators must be finite before the division.
        if (den != 0 && (!std::isfinite(den) || !std::isfinite((k[0] * fx + k[1] * fy) + k[2]) ||
                         !std::isfinite((k[3] * fx + k[4] * fy) + k[5])))
          return false;
      }
      if (quad && !quad_constant && !gpu_quad_shader_arithmetic_is_finite(c, W, H, x, y))
        return false;
      if (mesh && !mesh_plain && !gpu_mesh_shader_arithmetic_is_finite(c, x, y)) return false;

      double u = 0, v = 0;
      bool has;
      if (mesh) {
        has = box && x >= box->xs0 && x < box->xs1 && y >= box->ys0 && y < box->ys1;
        if (has) tmap::mesh_position(mq, *box, x, y, u, v);
      } else {
        // The CPU maps the pixel's centre, hence the added halves. The `false` selects the unfused
        // quad evaluation that the 8-bit paths use.
        has = tmap::projective_position(c, q, quad, false, x + 0.5, y + 0.5, u, v);
      }
      const Decision ref = reference_decision(has, u, v, sw, sh);
      // A position of 3.5000000000000004 is still in pixel 3 but not on its centre, so a
      // relocation is refused there. Outside pixels need no centre.
      if (centres && ref.inside && !(on_centre(u) && on_centre(v))) return false;

      const ShaderPos s = persp  ? perspective_shader(k, filt, signed_unit, fx, fy)
                          : quad ? quad_shader(k, filt, W, H, fx, fy)
                                 : mesh_shader(k, filt, W, H, fx, fy);
      Decision gpu;
      if (s.has) {
        const Rounded rx = shader_axis(s.x, sw, !persp);
        const Rounded ry = shader_axis(s.y, sh, !persp);
        if (rx.refuse || ry.refuse) return false;
        // The pixel counts as inside only when both axes do; otherwise `gpu` keeps its default,
        // the same outside value the CPU's decision uses.
        if (rx.inside && ry.inside) gpu = {true, rx.index, ry.index};
      }
      if (!(ref == gpu)) return false;
    }
  }
  return true;
}

}  // namespace

// ---- supporting rules ---------------------------------------------------------

bool gpu_quad_constant_map_is_admitted(std::span<const double> c) {
  // The size must be exactly eight. Testing the first corner for exactness covers the other three,
  // which equal it.
  return c.size() == 8 && equal_corners(c) && f32_same(c[0]) && f32_same(c[1]);
}

bool gpu_mesh_constant_map_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                       std::uint32_t dst_h) {
  return c.size() == 12 && full_box(c, dst_w, dst_h) && equal_corners(c.subspan(4)) &&
         f32_same(c[4]) && f32_same(c[5]);
}

bool gpu_quad_unit_relocation_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h) {
  // Values after the first eight are ignored here, unlike in the constant rule.
  return c.size() >= 8 && translates_box(c.first(8), dst_w, dst_h);
}

bool gpu_mesh_unit_relocation_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h) {
  if (c.size() != 12) return false;
  for (int i = 0; i < 4; ++i)
    if (!f32_integer(c[i])) return false;
  const double bx0 = c[0], by0 = c[1], bx1 = c[2], by1 = c[3];
  // The box must be non-empty and lie within the output. A box from (2, 1) to (6, 4) in an 8 × 8
  // output is 4 × 3, so corners starting at (10, 20) must reach (14, 23) to pass.
  if (!(0 <= bx0 && bx0 < bx1 && bx1 <= dst_w && 0 <= by0 && by0 < by1 && by1 <= dst_h))
    return false;
  return translates_box(c.subspan(4), bx1 - bx0, by1 - by0);
}

// Accepts axis-aligned maps with each axis kept or mirrored, and the same with the axes swapped.
// The offsets are not checked here: nearest_relocation adds that test, and the replay uses this
// answer to pick the shader's branch.
bool gpu_perspective_signed_unit_relocation_is_admitted(std::span<const double> c) {
  if (c.size() < 8 || c[6] != 0 || c[7] != 0) return false;
  const auto unit = [](double v) { return v == 1 || v == -1; };
  return (unit(c[0]) && c[1] == 0 && c[3] == 0 && unit(c[4])) ||
         (c[0] == 0 && c[4] == 0 && unit(c[1]) && unit(c[3]));
}

bool gpu_quad_shader_arithmetic_is_finite(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h, std::uint32_t x,
                                          std::uint32_t y) {
  if (c.size() < 8) return false;
  const float W = static_cast<float>(std::max<std::uint32_t>(dst_w, 1));
  const float H = static_cast<float>(std::max<std::uint32_t>(dst_h, 1));
  const float u = static_cast<float>(x) / W, v = static_cast<float>(y) / H;
  for (int axis = 0; axis < 2; ++axis) {
    const float q0 = raster::traits::f64_to_f32(c[axis]), q1 = raster::traits::f64_to_f32(c[2 + axis]);
    const float q2 = raster::traits::f64_to_f32(c[4 + axis]), q3 = raster::traits::f64_to_f32(c[6 + axis]);
    // Every intermediate is named so that it can be tested. Finite corners are not enough: 3e38
    // and -3e38 are both valid floats, but their difference overflows.
    const float d3 = q3 - q0, t1 = d3 * u, s1 = q0 + t1, d1 = q1 - q0, t2 = d1 * v, s2 = s1 + t2;
    const float m1 = q2 - q1, m2 = m1 - q3, m3 = m2 + q0, t3 = m3 * u, t4 = t3 * v, s3 = s2 + t4;
    for (float f : {q0, q1, q2, q3, u, v, d3, t1, s1, d1, t2, s2, m1, m2, m3, t3, t4, s3})
      if (!std::isfinite(f)) return false;
  }
  return true;
}

bool gpu_mesh_shader_arithmetic_is_finite(std::span<const double> c, std::uint32_t x,
                                          std::uint32_t y) {
  if (c.size() < 12) return false;
  float k[12];
  for (int i = 0; i < 12; ++i) k[i] = raster::traits::f64_to_f32(c[i]);
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  if (fx < k[0] || fx >= k[2] || fy < k[1] || fy >= k[3]) return true;  // no arithmetic
  const float bw = k[2] - k[0], bh = k[3] - k[1];
  const float du = fx - k[0], dv = fy - k[1];
  const float u = du / std::max(bw, 1.0f), v = dv / std::max(bh, 1.0f);
  const float nu = 1.0f - u, nv = 1.0f - v;
  const float w0 = nu * nv, w3 = u * nv, w2 = u * v, w1 = nu * v;
  for (float f : {bw, bh, du, dv, u, v, nu, nv, w0, w3, w2, w1})
    if (!std::isfinite(f)) return false;
  for (int axis = 0; axis < 2; ++axis) {
    // The weights pair with the corners by number: w1 with the values at 6 and 7, w2 with those at
    // 8 and 9, w3 with those at 10 and 11.
    const float p0 = w0 * k[4 + axis], p3 = w3 * k[10 + axis], p2 = w2 * k[8 + axis],
                p1 = w1 * k[6 + axis];
    const float s1 = p0 + p3, s2 = s1 + p2, s3 = s2 + p1;
    for (float f : {k[4 + axis], k[6 + axis], k[8 + axis], k[10 + axis], p0, p3, p2, p1, s1, s2, s3})
      if (!std::isfinite(f)) return false;
  }
  return true;
}

bool gpu_projective_filtered_constant_is_admitted(const op::Transform& t, TransformMode mode,
                                                  std::uint32_t src_w, std::uint32_t src_h) {
  if (!filtered(t)) return false;
  const bool bicubic = t.filter == ResampleFilter::Bicubic;
  const auto m = mode;
  const bool plain = mode_in(m, {Mode::L, Mode::LA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::RGBX,
                                 Mode::RGBa, Mode::CMYK, Mode::YCbCr});
  if (!plain && m != Mode::PA) return false;
  // Bicubic sampling of these two modes is left out of the constant rule, though bilinear is
  // accepted.
  if (bicubic && mode_in(m, {Mode::RGBA, Mode::LA})) return false;
  const auto p = constant_point(t);
  // Each axis is judged against its own source side, and both must pass.
  return p && constant_axis(p->first, src_w, bicubic) && constant_axis(p->second, src_h, bicubic);
}

bool gpu_projective_filtered_relocation_is_admitted(const op::Transform& t, TransformMode mode) {
  // This list is shorter than the one for constant maps, so a filtered transform of, say, "CMYK"
  // can pass the uniform road only as a constant.
  if (!filtered(t) || !mode_in(mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::PA}))
    return false;
  const auto c = coeffs(t);
  if (c.size() < 8) return false;
  switch (t.method) {
    case TransformMethod::Perspective:
      if (f32_integer(c[2]) && f32_integer(c[5]) &&
          (identity_translation(c) || swapped_translation(c)))
        return true;
      // A constant point must be a pixel centre: 4.5 gives pixel 4 a whole weight, while 4.25
      // would blend two pixels.
      return linear_part_zero(c) && half_integer(c[2]) && half_integer(c[5]);
    case TransformMethod::Quad:
      return gpu_quad_unit_relocation_is_admitted(c, t.width, t.height) ||
             (gpu_quad_constant_map_is_admitted(c) && half_integer(c[0]) && half_integer(c[1]));
    case TransformMethod::Mesh:
      return gpu_mesh_unit_relocation_is_admitted(c, t.width, t.height) ||
             (gpu_mesh_constant_map_is_admitted(c, t.width, t.height) && half_integer(c[4]) &&
              half_integer(c[5]));
    default: return false;
  }
}

// ---- the uniform road -----------------------------------------------------------

bool gpu_projective_uniform_is_exact(const PipelineOp& op, TransformMode mode,
                                     std::uint32_t src_w, std::uint32_t src_h) {
  // The cheap tests come first and the replay last, as it visits every output pixel. The size and
  // count checks must stay ahead of the coefficient loop and the replay, which index without
  // checking.
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr || t->method == TransformMethod::Affine || !mode) return false;
  const auto m = mode;
  if (!mode_in(m, {Mode::One, Mode::L, Mode::P, Mode::LA, Mode::PA, Mode::RGB, Mode::HSV,
                   Mode::RGBA, Mode::RGBX, Mode::RGBa, Mode::CMYK, Mode::YCbCr}))
    return false;
  if (static_cast<std::uint8_t>(t->filter) > 2) return false;
  const bool filt = filtered(*t);
  const bool constant = gpu_projective_filtered_constant_is_admitted(*t, mode, src_w, src_h);
  const bool relocation = !constant && gpu_projective_filtered_relocation_is_admitted(*t, mode);
  if (m == Mode::PA && !filt && !nearest_relocation(*t)) return false;
  // Filtered "1" and "P" pass without being a constant or a relocation. Neither rule lists them,
  // so their replay compares the chosen pixels and does not ask for exact centres.
  if (filt && !constant && !relocation && !mode_in(m, {Mode::One, Mode::P})) return false;

  const std::uint32_t W = t->width, H = t->height;
  if (src_w == 0 || src_h == 0 || W == 0 || H == 0) return false;
  if (std::max({src_w, src_h, W, H}) > TRANSFORM_MAX_SIDE) return false;
  // The product is taken in 64 bits; 65,536 × 65,536 would wrap to 0 in 32.
  if (std::uint64_t{W} * H > UNIFORM_REPLAY_MAX_PIXELS) return false;
  const auto c = coeffs(*t);
  const bool mesh = t->method == TransformMethod::Mesh;
  // A mesh must be a single item of twelve values; the other methods need eight and may carry
  // more, which are ignored.
  if (mesh ? c.size() != 12 : c.size() < 8) return false;
  for (std::size_t i = 0; i < (mesh ? 12u : 8u); ++i)
    if (!f32_same(c[i])) return false;
  // A mesh over only part of the output passes just as a plain relocation that does not clear what
  // lies outside.
  if (mesh && !full_box(c, W, H) &&
      (!gpu_mesh_unit_relocation_is_admitted(c, W, H) || t->clear_outside != 0))
    return false;
  // The admission rules settle a constant map by themselves, so no replay runs and the counter
  // does not move.
  if (constant) return true;
  return replay(*t, src_w, src_h, relocation);
}

// The storage is compared first, so a mismatch costs no replay. A caller that already holds the
// uniform road's answer passes it in `uniform` to avoid a second pass over the output.
bool gpu_projective_nearest_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                     TransformMode mode, std::uint32_t src_w,
                                     std::uint32_t src_h, std::optional<bool> uniform) {
  // Every mode the uniform road takes is stored in its own 8-bit layout.
  const auto m = mode;
  return m && storage == mode_storage(*m) &&
         (uniform ? *uniform : gpu_projective_uniform_is_exact(op, mode, src_w, src_h));
}

// ---- the geometry road ----------------------------------------------------------

bool gpu_transform_geometry_is_admitted(const PipelineOp& op, TransformMode mode,
                                        std::uint32_t src_w, std::uint32_t src_h) {
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr || t->method == TransformMethod::Affine) return false;
  const bool nearest = t->filter == ResampleFilter::Nearest;
  // Without a mode, these sample rules are skipped and only the sizes, filter and coefficients
  // decide.
  if (mode) {
    // Every mode but "LAB".
    const auto m = mode;
    if (!m || *m == Mode::LAB) return false;
    // Filtered "I" and "F" samples are interpolated in the CPU's own
    // arithmetic, which the geometry shader does not reproduce to the bit.
    if (mode_in(m, {Mode::I, Mode::F}) && !nearest) return false;
    // The CPU interpolates 16-bit grey as numbers, which the geometry
    // shader's byte sampling does not reproduce: only nearest is exact.
    if (mode_i16(*m) && !nearest) return false;
  }
  const std::uint32_t W = t->width, H = t->height;
  if (W == 0 || H == 0 || std::uint64_t{W} * H > GEOMETRY_MAX_PIXELS) return false;
  // Source indices are stored in 32-bit words, so the pixel count must stay below 2^32: 65,536 ×
  // 65,535 passes and 65,536 × 65,536 does not.
  if (src_w == 0 || src_h == 0 || src_w > GEOMETRY_MAX_SOURCE_SIDE ||
      src_h > GEOMETRY_MAX_SOURCE_SIDE || std::uint64_t{src_w} * src_h >= (std::uint64_t{1} << 32))
    return false;
  if (static_cast<std::uint8_t>(t->filter) > 2) return false;
  const auto c = coeffs(*t);
  // Any whole number of items passes, including none, which yields a table left at zero.
  if (t->method == TransformMethod::Mesh) return c.size() % 12 == 0;
  if (c.size() < 8) return false;
  if (t->method == TransformMethod::Quad) {
    // The CPU samples a non-finite quad position as if it were inside; the
    // geometry would fill it. Bounded coefficients keep every position finite.
    const tmap::QuadCoeffs q = tmap::output_quad(c, true, W, H);
    for (double v : {q.a0x, q.a1x, q.a2x, q.a3x, q.a0y, q.a1y, q.a2y, q.a3y})
      if (!(std::fabs(v) <= QUAD_COEFF_BOUND)) return false;
  }
  return true;
}

// Writes one pixel's record: the state in word 0, then for nearest the source index in word 1, or
// for a filter four columns in words 1 to 4, four row offsets in 5 to 8 and the two fractions as
// doubles in 9 to 12.
Result<void> gpu_geometry_pixel_words(std::span<std::uint32_t> words, std::uint32_t dst_w,
                                      const GeometryPixel& p, std::uint32_t src_w,
                                      std::uint32_t src_h, ResampleFilter filter) {
  const std::uint64_t base = (std::uint64_t{p.y} * dst_w + p.x) * GEOMETRY_WORDS_PER_PIXEL;
  // The column is tested on its own because x = dst_w would land inside the table, on the first
  // pixel of the next row.
  if (p.x >= dst_w || base + GEOMETRY_WORDS_PER_PIXEL > words.size())
    return fail(ZudError::internal("GPU geometry word index is outside the geometry table"));
  const std::span<std::uint32_t> w = words.subspan(base, GEOMETRY_WORDS_PER_PIXEL);
  const double sx = p.sx, sy = p.sy;
  const bool inside = std::isfinite(sx) && std::isfinite(sy) && !(sx < 0) && !(sy < 0) &&
                      sx < static_cast<double>(src_w) && sy < static_cast<double>(src_h);
  if (!inside) {
    // Without the fill flag an outside position leaves the record alone, so a sample written by an
    // earlier mesh item survives. With it, the state word is overwritten.
    if (p.fill_flag) w[0] = GEOMETRY_ZERO;
    return {};
  }
  w[0] = GEOMETRY_SAMPLE;
  if (filter == ResampleFilter::Nearest) {
    const auto ix = static_cast<std::uint64_t>(sx), iy = static_cast<std::uint64_t>(sy);
    // On a source 100 wide, the position (7.9, 3.2) gives 3 × 100 + 7 = 307.
    w[1] = static_cast<std::uint32_t>(iy * src_w + ix);
    return {};
  }
  // Bicubic taps start one pixel before the base. For sx = 5.25, fx is 4.75 and x0 is 4, so the
  // columns are 3 to 6 for bicubic and 4 to 7 for bilinear; four are written either way.
  const std::int64_t offset = filter == ResampleFilter::Bicubic ? 1 : 0;
  const double fx = sx - 0.5, fy = sy - 0.5;
  const std::int64_t x0 = pool_cpu::geometry::floor_i64(fx);
  const std::int64_t y0 = pool_cpu::geometry::floor_i64(fy);
  for (std::int64_t k = 0; k < 4; ++k) {
    const std::int64_t cx = pool_cpu::geometry::clamp_index(x0 - offset + k, src_w);
    const std::int64_t cy = pool_cpu::geometry::clamp_index(y0 - offset + k, src_h);
    w[1 + k] = static_cast<std::uint32_t>(cx);
    // Rows are stored already multiplied by the source width, so a column word plus a row word is
    // a pixel's index.
    w[5 + k] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(cy) * src_w);
  }
  // Splits a double into two words, low half first, which keeps all its bits: 0.75 becomes 0 and
  // 0x3FE80000.
  const auto put = [&](std::size_t at, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    w[at] = static_cast<std::uint32_t>(bits);
    w[at + 1] = static_cast<std::uint32_t>(bits >> 32);
  };
  // The fraction is taken from the unclamped base. At sx = 0.25 the base is -1 and the fraction
  // 0.75, although the first column is clamped to 0.
  put(9, fx - static_cast<double>(x0));
  put(11, fy - static_cast<double>(y0));
  return {};
}

Result<std::vector<std::uint32_t>> gpu_transform_geometry_words(const PipelineOp& op,
                                                                std::uint32_t src_w,
                                                                std::uint32_t src_h,
                                                                TransformMode mode) {
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr) return fail(ZudError::internal("GPU geometry requires a transform"));
  // The admission test runs again here, since the index arithmetic and the size of the allocation
  // depend on its limits.
  if (!gpu_transform_geometry_is_admitted(op, mode, src_w, src_h))
    return fail(ZudError::value("GPU transform geometry exceeds bounded storage or sample layout"));
  const std::uint32_t W = t->width, H = t->height;
  const std::uint64_t count = std::uint64_t{W} * H * GEOMETRY_WORDS_PER_PIXEL;
  // The table has to start at zero: pixels that no mesh item reaches, or whose position is outside
  // without a fill, are never written.
  auto table = common::try_zeroed<std::uint32_t>(static_cast<std::size_t>(count));
  if (!table) return fail(raster::allocation_error(count * 4));
  std::span<std::uint32_t> words(*table);
  const auto c = coeffs(*t);

  if (t->method == TransformMethod::Mesh) {
    const bool zero_fill = t->clear_outside != 0;
    // Items are applied in list order, so where boxes overlap, a later item's sample replaces the
    // earlier one.
    for (std::size_t at = 0; at + 12 <= c.size(); at += 12) {
      const auto item = c.subspan(at, 12);
      const auto box = tmap::mesh_box(item, W, H);
      if (!box) continue;
      const tmap::QuadCoeffs q = tmap::mesh_quad(item, *box);
      for (std::uint32_t y = box->ys0; y < box->ys1; ++y)
        for (std::uint32_t x = box->xs0; x < box->xs1; ++x) {
          GeometryPixel p{x, y, zero_fill, 0, 0};
          tmap::mesh_position(q, *box, x, y, p.sx, p.sy);
          if (auto r = gpu_geometry_pixel_words(words, W, p, src_w, src_h, t->filter); !r)
            return fail(r.error());
        }
    }
    return std::move(*table);
  }

  const bool quad = t->method == TransformMethod::Quad;
  // Whether the quad is evaluated fused depends on the mode and filter here, whereas the replay
  // fixes it for the 8-bit paths. The last bits of a position depend on this choice.
  const bool fused = tmap::quad_is_fused(mode_in(mode, {Mode::I, Mode::F}), filtered(*t));
  const tmap::QuadCoeffs q = tmap::output_quad(c, quad, W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      GeometryPixel p{x, y, false, 0, 0};
      if (!tmap::projective_position(c, q, quad, fused, x + 0.5, y + 0.5, p.sx, p.sy))
        p.sx = p.sy = std::nan("");
      if (auto r = gpu_geometry_pixel_words(words, W, p, src_w, src_h, t->filter); !r)
        return fail(r.error());
    }
  return std::move(*table);
}

namespace testing {
// The count only grows, so a test compares its value before and after a call to see whether a
// replay ran.
std::uint64_t uniform_replays_on_this_thread() { return uniform_replays; }
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
