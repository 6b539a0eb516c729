#include "quarne/compute/pool_gpu/affine_exactness.h"

#include <algorithm>
#include <cmath>

#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;
using i128 = __int128;

constexpr i128 I32_SPAN = i128{1} << 31;

bool eight_bit(DynamicVariant v) {
  return v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageLumaA8 ||
         v == DynamicVariant::ImageRgb8 || v == DynamicVariant::ImageRgba8;
}

// Finite, and finite in single precision too.
bool finite_both(double v) {
  return std::isfinite(v) && std::isfinite(raster::traits::f64_to_f32(v));
}

std::span<const double> coeffs(const op::Transform& t) {
  return t.data ? std::span<const double>(*t.data) : std::span<const double>();
}

i128 abs128(std::int64_t v) { return v < 0 ? -i128{v} : i128{v}; }

// One axis decision of nearest sampling: the source index, or -1 outside.
std::int64_t cpu_axis(double u, std::uint32_t size) {
  if (u < 0) return -1;
  const auto i = common::saturating_cast<std::int64_t>(u);
  return i < std::int64_t{size} ? i : -1;
}
std::int64_t gpu_axis(i128 fixed, std::uint32_t size) {
  if (fixed < 0) return -1;
  const i128 i = fixed >> 16;
  return i < i128{size} ? static_cast<std::int64_t>(i) : -1;
}

// The CPU's floating position of an output centre, as its nearest paths
// compute it (the 16-bit path through the perspective form: the same value
// with a denominator of 1).
double cpu_position(double p, double q, double r, double xx, double yy) {
  return std::fma(p, xx, q * yy) + r;
}

// The GPU plan against the CPU's own sampling, pixel by pixel. An axis-aligned
// map is decided per column and per row; any other visits every pixel, up to
// the replay bound.
bool replay_nearest(std::span<const double> m, const NearestAffinePlan& p, std::uint32_t W,
                    std::uint32_t H, std::uint32_t sw, std::uint32_t sh) {
  if (m[1] == 0 && m[3] == 0) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const double u = cpu_position(m[0], m[1], m[2], x + 0.5, 0.5);
      if (cpu_axis(u, sw) != gpu_axis(i128{p.a} * x + p.c, sw)) return false;
    }
    for (std::uint32_t y = 0; y < H; ++y) {
      const double v = cpu_position(m[3], m[4], m[5], 0.5, y + 0.5);
      if (cpu_axis(v, sh) != gpu_axis(i128{p.e} * y + p.f, sh)) return false;
    }
    return true;
  }
  if (std::uint64_t{W} * H > UNIFORM_REPLAY_MAX_PIXELS) return false;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const double xx = x + 0.5, yy = y + 0.5;
      std::int64_t ci = cpu_axis(cpu_position(m[0], m[1], m[2], xx, yy), sw);
      std::int64_t cj = cpu_axis(cpu_position(m[3], m[4], m[5], xx, yy), sh);
      std::int64_t gi = gpu_axis(i128{p.a} * x + i128{p.b} * y + p.c, sw);
      std::int64_t gj = gpu_axis(i128{p.d} * x + i128{p.e} * y + p.f, sh);
      if (ci < 0 || cj < 0) ci = cj = -1;
      if (gi < 0 || gj < 0) gi = gj = -1;
      if (ci != gi || cj != gj) return false;
    }
  return true;
}

// Extremes of the CPU's and the shader's floating positions at the four
// corner pixel centres, in double and single precision, fused and not.
struct Extent {
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
};
std::optional<Extent> corner_extent(std::span<const double> m, std::uint32_t W, std::uint32_t H) {
  Extent e;
  const float mf[6] = {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]),
                       static_cast<float>(m[3]), static_cast<float>(m[4]), static_cast<float>(m[5])};
  for (double xx : {0.5, W - 0.5})
    for (double yy : {0.5, H - 0.5}) {
      const float xf = static_cast<float>(xx), yf = static_cast<float>(yy);
      const double xs[4] = {std::fma(m[0], xx, m[1] * yy) + m[2], (m[0] * xx + m[1] * yy) + m[2],
                            std::fmaf(mf[0], xf, mf[1] * yf) + mf[2], (mf[0] * xf + mf[1] * yf) + mf[2]};
      const double ys[4] = {std::fma(m[3], xx, m[4] * yy) + m[5], (m[3] * xx + m[4] * yy) + m[5],
                            std::fmaf(mf[3], xf, mf[4] * yf) + mf[5], (mf[3] * xf + mf[4] * yf) + mf[5]};
      for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) return std::nullopt;
        e.min_x = std::min(e.min_x, xs[i]), e.max_x = std::max(e.max_x, xs[i]);
        e.min_y = std::min(e.min_y, ys[i]), e.max_y = std::max(e.max_y, ys[i]);
      }
    }
  return e;
}

// Whether the shader's 16.16 plan of the transform makes the CPU's nearest
// decision at every output pixel of a src_w × src_h source.
bool plan_matches_cpu(const op::Transform& t, bool luma16, std::uint32_t src_w,
                      std::uint32_t src_h) {
  if (src_w == 0 || src_h == 0 || src_w > INT32_MAX || src_h > INT32_MAX) return false;
  const std::uint32_t W = t.width, H = t.height;
  if (W == 0 || H == 0 || W > INT32_MAX || H > INT32_MAX) return false;
  const auto m = coeffs(t);
  const auto plan = gpu_nearest_affine_plan(m, luma16, W, H);
  if (!plan) return false;
  // 8-bit storage samples with this very plan wherever the CPU's fixed-point
  // path takes the transform; otherwise the CPU truncates floating positions
  // and the plan must agree with it pixel by pixel.
  if (!luma16) {
    const double six[6] = {m[0], m[1], m[2], m[3], m[4], m[5]};
    if (const auto cpu = pool_cpu::ops::effects::affine_nearest_fixed(six, W, H)) {
      const NearestAffinePlan same{cpu->col_dx, cpu->row_dx, cpu->start_x,
                                   cpu->col_dy, cpu->row_dy, cpu->start_y};
      return same == *plan;
    }
  }
  return replay_nearest(m, *plan, W, H, src_w, src_h);
}

}  // namespace

std::optional<NearestAffinePlan> gpu_nearest_affine_plan(std::span<const double> m, bool luma16,
                                                         std::uint32_t dst_w,
                                                         std::uint32_t dst_h) {
  if (m.size() < 6) return std::nullopt;
  for (int i = 0; i < 6; ++i)
    if (!finite_both(m[i])) return std::nullopt;
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
  const double cx = luma16 ? c + 0.5 : (a * 0.5 + c) + b * 0.5;
  const double cy = luma16 ? f + 0.5 : (d * 0.5 + f) + e * 0.5;
  const double values[6] = {a, b, cx, d, e, cy};
  std::int64_t fixed[6];
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(values[i])) return std::nullopt;
    fixed[i] = pool_cpu::geometry::fixed_16_16(values[i]);
    if (fixed[i] < -I32_SPAN || fixed[i] >= I32_SPAN) return std::nullopt;
    // 16-bit grey: the 16.16 form must hold the value exactly.
    if (luma16 && static_cast<double>(fixed[i]) != values[i] * 65536.0) return std::nullopt;
  }
  const NearestAffinePlan p{fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]};
  const i128 wm = dst_w == 0 ? 0 : dst_w - 1, hm = dst_h == 0 ? 0 : dst_h - 1;
  if (abs128(p.a) * wm + abs128(p.b) * hm + abs128(p.c) >= I32_SPAN) return std::nullopt;
  if (abs128(p.d) * wm + abs128(p.e) * hm + abs128(p.f) >= I32_SPAN) return std::nullopt;
  return p;
}

bool gpu_nearest_affine_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                 std::optional<Mode> mode, std::uint32_t src_w,
                                 std::uint32_t src_h) {
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine || !mode) return false;
  const auto m = mode;
  const bool luma16 = mode_i16(m);
  const bool nearest = t->filter == ResampleFilter::Nearest;
  const bool storage_ok =
      (mode_in(m, {Mode::I, Mode::CMYK}) && storage == DynamicVariant::ImageRgba8) ||
      (m == Mode::F && storage == DynamicVariant::ImageRgba8 && nearest) ||
      (mode_in(m, {Mode::One, Mode::P}) && storage == DynamicVariant::ImageLuma8) ||
      (m == Mode::PA && storage == DynamicVariant::ImageLumaA8) ||
      (luma16 && storage == DynamicVariant::ImageLuma16);
  if (!storage_ok) return false;
  // Only palette and bilevel affine transforms sample nearest whatever the
  // filter; the CPU interpolates 16-bit grey as numbers.
  if (!nearest && !mode_in(m, {Mode::One, Mode::P})) return false;
  if (m == Mode::F && std::uint64_t{t->width} * t->height > UNIFORM_REPLAY_MAX_PIXELS)
    return false;
  return plan_matches_cpu(*t, luma16, src_w, src_h);
}

bool gpu_plain_affine_nearest_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                       std::optional<Mode> mode,
                                       std::uint32_t src_w, std::uint32_t src_h) {
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine ||
      t->filter != ResampleFilter::Nearest || t->fill_index)
    return false;
  // 8-bit storage under its own mode ("L", "LA", "RGB", "RGBA") only.
  const auto plain = natural_storage_mode(storage);
  if (!plain || (mode && mode != *plain)) return false;
  return plan_matches_cpu(*t, false, src_w, src_h);
}


bool gpu_transform_all_fill_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                     std::optional<Mode> mode, std::uint32_t src_w,
                                     std::uint32_t src_h) {
  const auto* t = op.get_if<op::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine || t->fill_index) return false;
  const std::uint32_t W = t->width, H = t->height;
  if (std::min({W, H, src_w, src_h}) == 0 ||
      std::max({W, H, src_w, src_h}) > TRANSFORM_MAX_SIDE)
    return false;
  const auto typed = mode;
  const bool luma16 = mode_i16(typed);
  const bool pair_ok =
      (mode_in(typed, {Mode::I, Mode::F}) && storage == DynamicVariant::ImageRgba8) ||
      (mode_in(typed, {Mode::L, Mode::LA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::RGBX,
                       Mode::RGBa, Mode::CMYK, Mode::YCbCr}) &&
       eight_bit(storage)) ||
      (luma16 && storage == DynamicVariant::ImageLuma16);
  if (!pair_ok) return false;
  const auto m = coeffs(*t);
  if (m.size() < 6) return false;
  for (int i = 0; i < 6; ++i)
    if (!finite_both(m[i])) return false;

  // The floating positions, on both sides of a one-pixel margin. Nearest
  // sampling on the CPU truncates these same positions, so the test holds
  // for it too.
  const auto e = corner_extent(m, W, H);
  if (!e) return false;
  const bool float_outside = e->max_x <= -1.0 || e->min_x >= src_w + 1.0 || e->max_y <= -1.0 ||
                             e->min_y >= src_h + 1.0;
  if (!float_outside) return false;
  if (t->filter != ResampleFilter::Nearest) return true;

  // Nearest: the shader's fixed-point positions, whose extremes lie at the
  // corners of the output rectangle.
  const auto p = gpu_nearest_affine_plan(m, luma16, W, H);
  if (!p) return false;
  const i128 xs[2] = {0, i128{W} - 1}, ys[2] = {0, i128{H} - 1};
  i128 min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool first = true;
  for (i128 x : xs)
    for (i128 y : ys) {
      const i128 X = p->a * x + p->b * y + p->c, Y = p->d * x + p->e * y + p->f;
      if (first) min_x = max_x = X, min_y = max_y = Y, first = false;
      min_x = std::min(min_x, X), max_x = std::max(max_x, X);
      min_y = std::min(min_y, Y), max_y = std::max(max_y, Y);
    }
  const i128 sw = src_w, sh = src_h;
  if (luma16)
    return min_x >= sw * 65536 || max_x < 0 || min_y >= sh * 65536 || max_y < 0;
  return max_x < -65535 || min_x >= (sw + 1) * 65536 || max_y < -65535 ||
         min_y >= (sh + 1) * 65536;
}

}  // namespace quarne::compute::pool_gpu
