// Alpha weighting of 8-bit pixels on 128-bit lanes, byte for byte the CPU's
// premul8 and unpremul8: the premultiplied sample in 16-bit lanes, and
// "RGBA" pixels unpremultiplied four at a time through channel planes.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quarne::compute::pool_simd {

// premul8(c, a) of 16-bit lanes: (c · a + 127) / 255 equals (t · 257) >> 16
// for t = c · a + 128 ≤ 65,153 (every pair is tested).
[[gnu::always_inline]] inline __m128i premul_lanes(__m128i c, __m128i a) {
  return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(c, a), _mm_set1_epi16(128)),
                         _mm_set1_epi16(257));
}

// The 4 × 4 byte transpose: four pixels to four channel planes and back.
[[gnu::always_inline]] inline __m128i transposed_4x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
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
  const __m128 r = _mm_div_ps(_mm_set1_ps(255.0f + 1.0f / 512.0f),
                              _mm_cvtepi32_ps(_mm_or_si128(alpha, zero_alpha)));
  auto colour = [&](__m128i c) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(c), r)); };
  // Quotients run up to 65,025: signed packs keep them positive on the way.
  return transposed_4x4(_mm_packus_epi16(_mm_packs_epi32(colour(c0), colour(c1)),
                                         _mm_packs_epi32(colour(c2), alpha)));
}

// unpremul8 of the colour of `pixels` "RGBA" pixels in place.
void unpremultiply_rgba_row(std::uint8_t* px, std::size_t pixels);

}  // namespace quarne::compute::pool_simd
