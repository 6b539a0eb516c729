#include "quarne/compute/pool_simd/alpha_lanes.h"

#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

void unpremultiply_rgba_row(std::uint8_t* px, std::size_t pixels) {
  std::size_t j = 0;
  for (; j + 4 <= pixels; j += 4) {
    auto* p = reinterpret_cast<__m128i*>(px + j * 4);
    const __m128i t = transposed_4x4(_mm_loadu_si128(p));
    _mm_storeu_si128(p, unpremultiplied_pixels(_mm_cvtepu8_epi32(t),
                                               _mm_cvtepu8_epi32(_mm_srli_si128(t, 4)),
                                               _mm_cvtepu8_epi32(_mm_srli_si128(t, 8)),
                                               _mm_cvtepu8_epi32(_mm_srli_si128(t, 12))));
  }
  resample::unpremultiply_row(px + j * 4, (pixels - j) * 4, 4);
}

}  // namespace quarne::compute::pool_simd
