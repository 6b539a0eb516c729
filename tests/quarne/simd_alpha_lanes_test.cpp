// The lane forms of premultiplying and unpremultiplying against the CPU's
// premul8 and unpremul8 over every (sample, alpha) pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quarne/compute/pool_simd/alpha_lanes.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {
namespace {

// "RGBA" pixels with every (colour, alpha) pair in each colour channel
// (colour above alpha included), then three pixels more for a scalar tail.
std::vector<std::uint8_t> every_pair_rgba() {
  std::vector<std::uint8_t> px;
  for (std::uint32_t a = 0; a < 256; ++a)
    for (std::uint32_t d = 0; d < 256; ++d)
      px.insert(px.end(), {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(255 - d),
                           static_cast<std::uint8_t>(d ^ 0x55), static_cast<std::uint8_t>(a)});
  px.insert(px.end(), {200, 10, 0, 100, 7, 9, 11, 0, 255, 255, 255, 1});
  return px;
}

TEST(SimdAlphaLanes, PremultiplyEveryPair) {
  // The plain form and the one-up form against premul8.
  for (std::uint32_t a = 0; a < 256; ++a)
    for (std::uint32_t c0 = 0; c0 < 256; c0 += 8) {
      alignas(16) std::uint16_t c[8], out[8], up[8];
      for (int k = 0; k < 8; ++k) c[k] = static_cast<std::uint16_t>(c0 + k);
      const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
      const __m128i av = _mm_set1_epi16(static_cast<short>(a));
      _mm_store_si128(reinterpret_cast<__m128i*>(out), premul_lanes(cv, av));
      _mm_store_si128(reinterpret_cast<__m128i*>(up), premul_lanes<1>(cv, av));
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(out[k], resample::premul8(c[k], a)) << c[k] << " " << a;
        ASSERT_EQ(up[k], resample::premul8(c[k], a) + 1) << c[k] << " " << a;
      }
    }
}

// The row forms in their plain and AVX builds.
TEST(SimdAlphaLanes, PremultiplyRgbaRowEveryPairAndTail) {
  const std::vector<std::uint8_t> px = every_pair_rgba();
  std::vector<std::uint8_t> want(px.size());
  resample::premultiply_row(px, 4, want);
  for (bool vex : {false, true}) {
    allow_vex(vex);
    std::vector<std::uint8_t> got(px.size(), 0xEE);
    premultiply_rgba_row(px.data(), got.data(), px.size() / 4);
    for (std::size_t i = 0; i < px.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "pixel " << i / 4 << " channel " << i % 4 << " vex " << vex;
  }
}

TEST(SimdAlphaLanes, UnpremultiplyEveryPairAndTail) {
  // Colour above alpha stands for a convolution's overshoot; zero alpha
  // comes with colour too.
  std::vector<std::uint8_t> want = every_pair_rgba();
  resample::unpremultiply_row(want.data(), want.size(), 4);
  for (bool vex : {false, true}) {
    allow_vex(vex);
    std::vector<std::uint8_t> px = every_pair_rgba();
    unpremultiply_rgba_row(px.data(), px.size() / 4);
    ASSERT_EQ(px.size(), want.size());
    for (std::size_t i = 0; i < px.size(); ++i)
      ASSERT_EQ(px[i], want[i]) << "pixel " << i / 4 << " channel " << i % 4 << " vex " << vex;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
