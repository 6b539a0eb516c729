// The unsharp mask computed in the call: the per-sample rule on the CPU
// blur, the same with and without the vector preference.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cpu_test_util.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/filter_eager.h"

namespace quarne::ops::filter {
namespace {

namespace cpu = compute::pool_cpu::ops;

// Runs f with exactly the given back ends active, then restores the set.
template <class F>
auto with_backends(std::set<Backend> active, F f) {
  std::set<Backend> saved;
  {
    auto g = compute::active_lock();
    EXPECT_TRUE(g.has_value());
    saved = g->set();
    g->set() = std::move(active);
  }
  auto r = f();
  auto g = compute::active_lock();
  g->set() = saved;
  return r;
}

TEST(UnsharpMask, RgbAtHundredFiftyPercentWithAndWithoutTheVectorPreference) {
  std::mt19937 rng(21);
  std::vector<std::uint8_t> px(53 * 31 * 3);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  const auto pixels = cpu::testing::img8(53, 31, 3, px);
  const Image image = Image::from_dynamic(cpu::testing::ok(pixels.clone()), quarne::Mode::RGB);
  const auto blurred = cpu::testing::bytes_of(
      cpu::testing::ok(cpu::filter::gaussian_blur(pixels, op::GaussianBlur{.radius = 2}, quarne::Mode::RGB)));
  for (std::int32_t threshold : {-1, 0, 3, 40}) {
    std::vector<std::uint8_t> want(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) want[i] = unsharp_sample(px[i], blurred[i], 150, threshold);
    for (auto set : {std::set<Backend>{Backend::Cpu}, std::set<Backend>{Backend::Cpu, Backend::Simd}}) {
      auto out = with_backends(set, [&] { return unsharp_mask(image, 2, 150, threshold); });
      ASSERT_TRUE(out.has_value()) << out.error().display();
      auto got = materialized_shared_for_ops(*out);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(cpu::testing::bytes_of(**got), want) << threshold << " " << set.size();
    }
  }
}

TEST(UnsharpMask, ProductsBeyondThirtyTwoBits) {
  // (o - b) × percent is formed in 64 bits: a huge percent saturates by sign.
  EXPECT_EQ(unsharp_sample(200, 100, 2147483647, 0), 255);
  EXPECT_EQ(unsharp_sample(100, 200, 2147483647, 0), 0);
  EXPECT_EQ(unsharp_sample(100, 200, -2147483647 - 1, 0), 255);
  EXPECT_EQ(unsharp_sample(10, 12, 150, 2), 10);
  EXPECT_EQ(unsharp_sample(10, 13, 150, 2), 6);  // 10 + (-3 × 150) / 100, truncated
}

}  // namespace
}  // namespace quarne::ops::filter
