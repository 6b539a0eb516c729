// Numeric steps that the rotate and transform samplers share. Every rounding
// here is part of the result the other back ends reproduce: fused steps are
// std::fma, which the callers' FMA clones turn into one instruction.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/checked.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::geometry {

#define QUARNE_INLINE inline __attribute__((always_inline))

// fma(b − a, t, a): one step of linear interpolation.
QUARNE_INLINE double lerp_fused(double a, double b, double t) { return std::fma(b - a, t, a); }

// Cubic convolution (a = −1) of q0..q3 at offset t from q1.
QUARNE_INLINE double cubic_fused(double q0, double q1, double q2, double q3, double t) {
  const double c3 = ((q1 - q0) - q2) + q3;
  const double c2 = std::fma(q0 - q1, 2.0, q2) - q3;
  const double c1 = q2 - q0;
  return std::fma(t, std::fma(t, std::fma(t, c3, c2), c1), q1);
}

// Horner evaluation of c3·t³ + c2·t² + c1·t + q1, fused at every step.
QUARNE_INLINE double horner_fused(double c3, double c2, double c1, double q1, double t) {
  return std::fma(t, std::fma(t, std::fma(t, c3, c2), c1), q1);
}

// 16.16 fixed point: floor(v × 65536 + ½) with one rounding, saturated; NaN 0.
QUARNE_INLINE std::int64_t fixed_16_16(double v) {
  return common::saturating_cast<std::int64_t>(std::floor(std::fma(v, 65536.0, 0.5)));
}

// floor(v) as a saturated 64-bit integer; NaN gives 0.
QUARNE_INLINE std::int64_t floor_i64(double v) {
  return common::saturating_cast<std::int64_t>(std::floor(v));
}

// A sample value clamped to [0, max] and truncated toward zero; NaN gives 0.
template <class T>
QUARNE_INLINE T store_clamped(double v) {
  constexpr double hi = std::numeric_limits<T>::max();
  if (!(v > 0.0)) return 0;
  return static_cast<T>(v >= hi ? hi : v);
}

// "I" stores: NaN 0, else clamped to the 32-bit range and truncated.
QUARNE_INLINE std::int32_t store_i32_trunc(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

QUARNE_INLINE std::int64_t clamp_index(std::int64_t i, std::uint32_t size) {
  return i < 0 ? 0 : (i >= std::int64_t{size} ? std::int64_t{size} - 1 : i);
}

// rows(y0, y1) over the h output rows of a w-wide sampler: bands of the
// pool once the output is large enough to pay for them. Every row is
// computed alone, so the bytes do not depend on the split.
template <class Rows>
void output_rows(std::uint32_t w, std::uint32_t h, const Rows& rows) {
  constexpr std::uint64_t PARALLEL_PIXELS = 262'144;
  if (std::uint64_t{w} * h >= PARALLEL_PIXELS) parallel::for_each_band(h, 1, rows);
  else rows(0, h);
}

}  // namespace quarne::compute::pool_cpu::geometry
