// Numeric steps that the rotate and transform samplers share. Every rounding
// here is part of the result the other back ends reproduce: fused steps are
// std::fma, which the callers' FMA clones turn into one instruction.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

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

// The same steps on the channels of one 8-bit pixel at once, one lane a
// channel, for callers built for AVX2 and FMA: the bytes equal the scalar
// steps' channel by channel.

// Whether this CPU runs the lane forms below.
inline bool lanes_cpu() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Four bytes from q as four doubles.
[[gnu::target("avx2,fma")]] QUARNE_INLINE __m256d byte_lanes(const std::uint8_t* q) {
  std::int32_t word;
  std::memcpy(&word, q, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

[[gnu::target("avx2,fma")]] QUARNE_INLINE __m256d lerp_lanes(__m256d a, __m256d b, __m256d t) {
  return _mm256_fmadd_pd(_mm256_sub_pd(b, a), t, a);
}

[[gnu::target("avx2,fma")]] QUARNE_INLINE __m256d cubic_lanes(__m256d q0, __m256d q1, __m256d q2,
                                                             __m256d q3, __m256d t) {
  const __m256d c3 = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(q1, q0), q2), q3);
  const __m256d c2 =
      _mm256_sub_pd(_mm256_fmadd_pd(_mm256_sub_pd(q0, q1), _mm256_set1_pd(2.0), q2), q3);
  const __m256d c1 = _mm256_sub_pd(q2, q0);
  return _mm256_fmadd_pd(t, _mm256_fmadd_pd(t, _mm256_fmadd_pd(t, c3, c2), c1), q1);
}

// store_clamped<std::uint8_t> of each lane (none is NaN), packed low byte first.
[[gnu::target("avx2,fma")]] QUARNE_INLINE std::uint32_t store_lanes(__m256d v) {
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0));
  const __m128i words = _mm256_cvttpd_epi32(v);
  return static_cast<std::uint32_t>(
      _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(words, words), words)));
}

// Writes the three or four bytes of a packed pixel (constant sizes: the
// copies stay inline).
QUARNE_INLINE void put_pixel(std::uint8_t* d, std::uint32_t px, unsigned channels) {
  if (channels == 4) std::memcpy(d, &px, 4);
  else std::memcpy(d, &px, 3);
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
