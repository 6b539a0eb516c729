#include "quarne/compute/pool_simd/alpha_lanes.h"

#include <array>

#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

namespace {

[[gnu::always_inline]] inline void premultiply_rgba(const std::uint8_t* src, std::uint8_t* dst,
                                                    std::size_t pixels) {
  // Each pixel's alpha into its four 16-bit lanes, 255 in the alpha lane.
  constexpr char Z = -128;  // a zero byte
  const __m128i alpha_low = _mm_setr_epi8(3, Z, 3, Z, 3, Z, Z, Z, 7, Z, 7, Z, 7, Z, Z, Z);
  const __m128i alpha_high = _mm_setr_epi8(11, Z, 11, Z, 11, Z, Z, Z, 15, Z, 15, Z, 15, Z, Z, Z);
  const __m128i alpha_lane = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
  std::size_t j = 0;
  for (; j + 4 <= pixels; j += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * 4));
    const __m128i low = _mm_cvtepu8_epi16(v), high = _mm_unpackhi_epi8(v, _mm_setzero_si128());
    const __m128i a_low = _mm_or_si128(_mm_shuffle_epi8(v, alpha_low), alpha_lane);
    const __m128i a_high = _mm_or_si128(_mm_shuffle_epi8(v, alpha_high), alpha_lane);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * 4),
                     _mm_packus_epi16(premul_lanes(low, a_low), premul_lanes(high, a_high)));
  }
  resample::premultiply_row({src + j * 4, (pixels - j) * 4}, 4, {dst + j * 4, (pixels - j) * 4});
}

// The reciprocal unpremultiplied_pixels divides out for each alpha, 255 for
// zero: looking four up costs less than the vector division (the same
// correctly rounded quotients, so the same bytes).
constexpr std::array<float, 256> UNPREMUL_RECIPROCALS = [] {
  std::array<float, 256> r{};
  for (int a = 0; a < 256; ++a) r[a] = UNPREMUL_NUMERATOR / static_cast<float>(a == 0 ? 255 : a);
  return r;
}();

[[gnu::always_inline]] inline void unpremultiply_rgba(std::uint8_t* px, std::size_t pixels) {
  const float* r = UNPREMUL_RECIPROCALS.data();
  // Each channel plane straight from the pixels, one shuffle each.
  constexpr char Z = -128;  // a zero byte
  const __m128i plane0 = _mm_setr_epi8(0, Z, Z, Z, 4, Z, Z, Z, 8, Z, Z, Z, 12, Z, Z, Z);
  const __m128i plane1 = _mm_setr_epi8(1, Z, Z, Z, 5, Z, Z, Z, 9, Z, Z, Z, 13, Z, Z, Z);
  const __m128i plane2 = _mm_setr_epi8(2, Z, Z, Z, 6, Z, Z, Z, 10, Z, Z, Z, 14, Z, Z, Z);
  const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  std::size_t j = 0;
  for (; j + 4 <= pixels; j += 4) {
    auto* p = reinterpret_cast<__m128i*>(px + j * 4);
    const __m128i v = _mm_loadu_si128(p);
    const auto a = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(v, alphas)));
    const __m128 reciprocal = _mm_setr_ps(r[a & 255], r[(a >> 8) & 255], r[(a >> 16) & 255], r[a >> 24]);
    _mm_storeu_si128(p, unpremultiplied_pixels_by(_mm_shuffle_epi8(v, plane0),
                                                  _mm_shuffle_epi8(v, plane1),
                                                  _mm_shuffle_epi8(v, plane2),
                                                  _mm_srli_epi32(v, 24), reciprocal));
  }
  resample::unpremultiply_row(px + j * 4, (pixels - j) * 4, 4);
}

// Runs shorter than this stay in the plain build: entering the AVX one for
// a few pixels (the block rows of the reduction take 16) measured slower.
constexpr std::size_t VEX_PIXELS = 64;

}  // namespace

void premultiply_rgba_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  if (pixels >= VEX_PIXELS && has_vex()) vex_build<premultiply_rgba>(src, dst, pixels);
  else premultiply_rgba(src, dst, pixels);
}

void unpremultiply_rgba_row(std::uint8_t* px, std::size_t pixels) {
  if (pixels >= VEX_PIXELS && has_vex()) vex_build<unpremultiply_rgba>(px, pixels);
  else unpremultiply_rgba(px, pixels);
}

}  // namespace quarne::compute::pool_simd
