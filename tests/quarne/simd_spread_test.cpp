// The spread effect of the vectorised back end: the CPU's pixels and the
// CPU's generator state.
#include <gtest/gtest.h>

#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_simd/spread.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
namespace rng = pool_cpu::ops::effects::testing;

std::uint32_t state() { return *rng::effect_rng_state(); }

TEST(SimdSpread, PixelsAndGeneratorStateEqualTheCpu) {
  struct Layout {
    unsigned c;
    ModeText mode;
  } layouts[] = {{1, Mode::L}, {1, Mode::P}, {2, Mode::LA}, {3, Mode::HSV}, {4, Mode::RGBA}, {4, Mode::F}};
  for (const Layout& l : layouts)
    for (std::int32_t d : {0, 1, 2, 3, 17, 1000, INT32_MAX}) {
      const auto image = img8(13, 7, l.c, testing::noise(13 * 7 * l.c, d + l.c));
      // A record each: one record draws once and replays after.
      ASSERT_TRUE(rng::set_effect_rng_state(12345));
      const auto cpu = ok(pool_cpu::ops::effects::effect_spread(image, op::EffectSpread{d}, l.mode));
      const std::uint32_t after = state();
      ASSERT_TRUE(rng::set_effect_rng_state(12345));
      testing::Recording rec("EffectSpread");
      auto r = simd_effect_spread(image, op::EffectSpread{d}, l.mode);
      ASSERT_TRUE(r) << r.error().display();
      const auto t = rec.finish();
      EXPECT_EQ(bytes_of(*r), bytes_of(cpu)) << l.c << " d " << d;
      EXPECT_EQ(state(), after) << d;
      const std::string_view path = d == 0 ? "native-copy" : d == 1 ? "native-identity" : "vector";
      EXPECT_EQ(t.path, path);
      if (d >= 2) { EXPECT_EQ(t.vector_block_count, 91u); }
      if (d == 0) { EXPECT_EQ(t.vector_block_count, (91 * l.c + 15) / 16); }
    }
}

TEST(SimdSpread, FirstDrawsAndRefusals) {
  ASSERT_TRUE(rng::set_effect_rng_state(1));
  // From state 1 the first pixel draws 16,807 and 282,475,249; with d = 3
  // both offsets are 0, and a 1 x 1 image keeps its pixel.
  const auto one = img8(1, 1, 1, {42});
  auto r = simd_effect_spread(one, op::EffectSpread{3}, Mode::L);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), Bytes{42});
  EXPECT_EQ(state(), 282'475'249u);
  // Distances from 2^31 are refused as on the CPU, before any draw.
  const auto image = img8(4, 4, 1, Bytes(16, 1));
  const std::int32_t far = INT32_MIN;  // 2^31 as the unsigned distance
  const auto refused = simd_effect_spread(image, op::EffectSpread{far}, Mode::L);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("effect_spread distance is too large"), std::string::npos);
  EXPECT_EQ(state(), 282'475'249u);
  // An empty image draws nothing.
  ASSERT_TRUE(simd_effect_spread(img8(0, 4, 1, {}), op::EffectSpread{5}, Mode::L));
  EXPECT_EQ(state(), 282'475'249u);
  const auto layout = simd_effect_spread(image, op::EffectSpread{5}, Mode::LAB);
  ASSERT_FALSE(layout);
  EXPECT_NE(layout.error().display().find("SIMD EffectSpread is unsupported"), std::string::npos);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
