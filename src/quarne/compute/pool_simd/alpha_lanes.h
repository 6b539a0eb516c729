// Alpha weighting of 8-bit pixels on 128-bit lanes, byte for byte the CPU's
// premul8 and unpremul8: the premultiplied sample in 16-bit lanes, and
// "RGBA" pixels unpremultiplied four at a time through channel planes.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quarne::compute::pool_simd {

// premul8(c, a) of 16-bit lanes: (c · a + 127) / 255 equals (t · 257) >> 16
// for t = c · a + 128 ≤ 65,153 (every pair is tested). With PLUS = 1 the
// lanes hold premul8(c, a) + 1 at no extra cost: t + 255 adds 255 · 257 =
// 65,535 to the product, which carries into the high half because the low
// half of t · 257 is never zero (257 is odd and 0 < t < 65,536).
template <unsigned PLUS = 0>
[[gnu::always_inline]] inline __m128i premul_lanes(__m128i c, __m128i a) {
  static_assert(PLUS <= 1);
  return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(c, a), _mm_set1_epi16(128 + 255 * PLUS)),
                         _mm_set1_epi16(257));
}

// The 4 × 4 byte transpose: four pixels to four channel planes and back.
[[gnu::always_inline]] inline __m128i transposed_4x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// The numerator of the single-precision unpremultiplication below.
inline constexpr float UNPREMUL_NUMERATOR = 255.0f + 1.0f / 512.0f;

// Four "RGBA" pixels from channel planes of 32-bit lanes, colour truncated
// from c · r (r = UNPREMUL_NUMERATOR / a, or that over k for colour planes
// holding k · d with k a power of two, the same product bit for bit) and
// saturated to 0 ... 255, alpha (0 ... 255) as it stands. A NaN product
// (0 · ∞) packs to 0.
[[gnu::always_inline]] inline __m128i unpremultiplied_pixels_by(__m128i c0, __m128i c1, __m128i c2,
                                                                __m128i alpha, __m128 r) {
  auto colour = [&](__m128i c) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(c), r)); };
  // Quotients run up to 65,025: signed packs keep them positive on the way.
  return transposed_4x4(_mm_packus_epi16(_mm_packs_epi32(colour(c0), colour(c1)),
                                         _mm_packs_epi32(colour(c2), alpha)));
}

// Four "RGBA" pixels from channel planes of 32-bit lanes (each 0 ... 255),
// colour unpremultiplied: min(d · 255 / a, 255), d as it stands where a = 0.
// The single-precision d · ((255 + 2^-9) / a) truncates to floor(d · 255 / a)
// wherever that is below 256: the added 2^-9 outweighs the two roundings
// (below 2^-22 of the quotient) and stays below the 1 / a gap to the next
// integer; from 255 on the saturating packs give 255. A zero alpha divides
// by 255 instead, which gives d back (every pair is tested).
[[gnu::always_inline]] inline __m128i unpremultiplied_pixels(__m128i c0, __m128i c1, __m128i c2,
                                                             __m128i alpha) {
  const __m128i zero_alpha = _mm_and_si128(_mm_cmpeq_epi32(alpha, _mm_setzero_si128()),
                                           _mm_set1_epi32(255));
  const __m128 r = _mm_div_ps(_mm_set1_ps(UNPREMUL_NUMERATOR),
                              _mm_cvtepi32_ps(_mm_or_si128(alpha, zero_alpha)));
  return unpremultiplied_pixels_by(c0, c1, c2, alpha, r);
}

// premul8 of the colour of `pixels` "RGBA" pixels from src into dst, alpha
// copied (premultiplying it by 255 gives it back).
void premultiply_rgba_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// unpremul8 of the colour of `pixels` "RGBA" pixels in place.
void unpremultiply_rgba_row(std::uint8_t* px, std::size_t pixels);

}  // namespace quarne::compute::pool_simd
