/*
 * Estimates the shader cost of one pipeline operation as a count of work items, mostly the output
 * pixel count times a per-pixel weight. A single visitor picks the formula from the operation's
 * type, and the image sizes, the mode and the operation's own parameters feed it. Products and
 * sums that could pass 64 bits go through saturating helpers, so a huge cost never wraps into a
 * small one. An empty result means no estimate could be given, which differs from a saturated one.
 * No state is kept between calls.
 */
#include "quarne/compute/pool_gpu/work_items.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "common/checked.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/planners.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// Stops at the first overflow, so a zero later in the list no longer counts: four factors of 65536
// already saturate, even if the pixel count after them is 0.
std::uint64_t sat_mul(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t r = 1;
  for (std::uint64_t f : factors)
    if (__builtin_mul_overflow(r, f, &r)) return SATURATED;
  return r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return common::saturating_add(a, b); }

// Channels an order filter ranks, from the mode text.
std::uint64_t order_filter_channels(std::optional<Mode> mode) {
  const auto m = mode;
  if (mode_in(m, {Mode::F, Mode::I, Mode::L})) return 1;
  if (m == Mode::LA) return 2;
  if (mode_in(m, {Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
  return 4;
}

// Channels of a PutData payload by the mode it was recorded for.
std::uint64_t put_data_channels(Mode mode) {
  return pool_cpu::ops::effects::put_data_bytes_per_pixel(mode);
}

// A separable radius the blur shaders take: finite, 0 (either sign) to 64.
bool bounded_radius(float r) { return std::isfinite(r) && (r >= 0.0f) && r <= 64.0f; }

}  // namespace

std::optional<std::uint64_t> gpu_shader_work_items(const PipelineOp& op, std::uint32_t in_w,
                                                   std::uint32_t in_h, std::uint32_t out_w,
                                                   std::uint32_t out_h,
                                                   std::optional<Mode> mode) {
  // Widening first keeps each product exact, since two 32-bit sides always fit in 64 bits; only
  // their sum can overflow.
  const std::uint64_t P = std::uint64_t{out_w} * out_h;
  // Two-pass resamples also touch the out_w × in_h intermediate image.
  const std::uint64_t two_pass = sat_add(P, std::uint64_t{out_w} * in_h);
  return op.visit([&](const auto& o) -> std::optional<std::uint64_t> {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::Resize>) {
      return (o.filter == ResampleFilter::Nearest && direct_index_nearest_mode(mode)) ? P
                                                                                      : two_pass;
    } else if constexpr (std::is_same_v<T, op::Scale> || std::is_same_v<T, op::Fit>) {
      return two_pass;
    } else if constexpr (std::is_same_v<T, op::Reduce>) {
      // The factor is held between 1 and the input side, so 300 on a 100-pixel side counts as 100,
      // and a zero factor or side counts as 1.
      const std::uint64_t fx = std::min<std::uint64_t>(std::max(in_w, 1u), std::max(o.factor_x, 1u));
      const std::uint64_t fy = std::min<std::uint64_t>(std::max(in_h, 1u), std::max(o.factor_y, 1u));
      return sat_mul({P, fx, fy});
    } else if constexpr (std::is_same_v<T, op::Filter3x3>) {
      return sat_mul({9, P});
    } else if constexpr (std::is_same_v<T, op::Filter5x5>) {
      return sat_mul({25, P});
    } else if constexpr (std::is_same_v<T, op::GaussianBlur>) {
      const auto k = separable_gaussian_blur_radius(o.radius);
      if (!k) return std::nullopt;
      // A radius k of 2 weighs 48 · 2 + 72 = 168 items per output pixel.
      return sat_mul({sat_add(sat_mul({48, *k}), 72), P});
    } else if constexpr (std::is_same_v<T, op::BoxBlur>) {
      return sat_mul({sat_add(sat_mul({16, o.radius}), 24), P});
    } else if constexpr (std::is_same_v<T, op::BoxBlurSeparable>) {
      // Must precede the casts below: converting a NaN, infinite or negative float to an unsigned
      // integer is undefined.
      if (!bounded_radius(o.radius_x) || !bounded_radius(o.radius_y)) return std::nullopt;
      const auto taps = static_cast<std::uint64_t>(std::trunc(o.radius_y)) +
                        static_cast<std::uint64_t>(std::trunc(o.radius_x));
      // Radii 2.7 and 3.2 truncate to 5 taps, so 64 items per pixel and pass; zero passes count as
      // one.
      return sat_mul({taps * 8 + 24, std::max<std::uint64_t>(o.passes, 1), P});
    } else if constexpr (std::is_same_v<T, op::MedianFilter> || std::is_same_v<T, op::RankFilter>) {
      // Grows with the fourth power of the size: 3 on RGB gives 81 · 3 = 243 items per pixel.
      return sat_mul({o.size, o.size, o.size, o.size, order_filter_channels(mode), P});
    } else if constexpr (std::is_same_v<T, op::MaxFilter> || std::is_same_v<T, op::MinFilter>) {
      return sat_mul({4, o.size, o.size, P});
    } else if constexpr (std::is_same_v<T, op::Pad>) {
      const auto g = gpu_pad_geometry(op, in_w, in_h);
      if (!g) return std::nullopt;
      const std::uint64_t cw = g->inner_width, ch = g->inner_height;
      std::uint64_t total = sat_add(P, cw * in_h);
      if (!gpu_pad_rgbx_letterbox(op, *g, mode, in_w, in_h)) total = sat_add(total, cw * ch);
      return total;
    } else if constexpr (std::is_same_v<T, op::PutData>) {
      return sat_mul({P, put_data_channels(o.mode)});
    } else {
      // A newly added operation lands here silently, so one costing more than an item per output
      // pixel needs its own branch.
      return P;
    }
  });
}

}  // namespace quarne::compute::pool_gpu
