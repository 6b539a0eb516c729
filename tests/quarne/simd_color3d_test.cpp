// 3-D colour tables and noise of the vectorised back end against the CPU entries.
#include <gtest/gtest.h>

#include <random>

#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_simd/color3d.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
namespace fx = pool_cpu::ops::effects;

// Fills an n * n * n table with repeatable values for a given seed. The range runs past 0 and 1 on
// both sides, so the comparison also reaches results that need clamping.
op::Color3DLut table(std::uint32_t n, std::uint32_t channels, Mode in, Mode out, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  std::vector<double> values(std::size_t{n} * n * n * channels);
  for (auto& v : values) v = u(rng);
  op::Color3DLut o;
  o.size_x = o.size_y = o.size_z = n;
  o.channels = channels;
  o.source_mode = in;
  o.target_mode = out;
  o.table = std::make_shared<const std::vector<double>>(std::move(values));
  return o;
}

// First pins the fixed-point form of the table entries, then compares whole images with the CPU
// entry.
TEST(SimdColor3d, TablesEqualTheCpu) {
  // An entry is scaled by 255 * 64 = 16320, so 0.5 becomes 8160.
  EXPECT_EQ(pool_cpu::ops::color_lut::prepare_value(1.0), 16320);
  EXPECT_EQ(pool_cpu::ops::color_lut::prepare_value(0.5), 8160);
  EXPECT_EQ(pool_cpu::ops::color_lut::prepare_value(-0.25), -4080);
  EXPECT_EQ(pool_cpu::ops::color_lut::prepare_value(2.0), 32640);
  // 2.1 * 16320 = 34272 does not fit a signed 16-bit value and is clamped to 32767, whereas 2.0
  // still fits as 32640.
  EXPECT_EQ(pool_cpu::ops::color_lut::prepare_value(2.1), 32767);
  std::mt19937 rng(3);
  struct Case {
    Mode in, out;
    // Counts the values per table entry, not the channels of the image: an RGBA image is tried
    // with tables of 3 and of 4.
    std::uint32_t channels;
  };
  for (const Case& k : {Case{Mode::RGB, Mode::RGB, 3}, Case{Mode::RGB, Mode::RGBA, 3},
                        Case{Mode::RGBA, Mode::RGBA, 3}, Case{Mode::RGBA, Mode::RGBA, 4},
                        Case{Mode::CMYK, Mode::CMYK, 4}, Case{Mode::RGB, Mode::CMYK, 4}}) {
    for (std::uint32_t n : {2u, 17u, 33u}) {
      const auto o = table(n, k.channels, k.in, k.out, n);
      // Bytes per source pixel. CMYK and RGBA images share the four-channel storage and differ
      // only in the table's modes.
      const unsigned b = k.in == Mode::RGB ? 3 : 4;
      Bytes px(std::size_t{13} * 5 * b);
      for (auto& x : px) x = static_cast<std::uint8_t>(rng());
      const auto image = img8(13, 5, b, px);
      auto r = simd_color3dlut(image, o, std::nullopt);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::color_lut::color3d_lut(image, o, std::nullopt))))
          << mode_text(k.in) << " " << mode_text(k.out) << " " << n;
    }
  }
}

// The corners of this table hold their own coordinates, so interpolation must give back the input.
TEST(SimdColor3d, IdentityTelemetryAndRefusals) {
  op::Color3DLut id;
  id.size_x = id.size_y = id.size_z = 2;
  id.channels = 3;
  std::vector<double> v;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) v.insert(v.end(), {double(r), double(g), double(b)});
  // Red varies fastest: corner (r, g, b) is entry r + 2 * g + 4 * b, so pure green is entry 2.
  id.table = std::make_shared<const std::vector<double>>(v);
  // The order matters: switch on, reset, begin, run, finish, then take the record before switching
  // off again.
  set_pipeline_telemetry(true);
  reset_pipeline_execution_telemetry();
  begin_pipeline_operation_telemetry("Color3DLut");
  Bytes px(45, 255);
  px[0] = 128, px[1] = 64, px[2] = 32;
  auto r = simd_color3dlut(img8(5, 3, 3, px), id, Mode::RGB);
  finish_pipeline_operation_telemetry();
  const auto t = take_pipeline_telemetry().operations.at(0);
  set_pipeline_telemetry(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), px);
  // The 15 pixels split into one block of 8 and 7 single pixels.
  EXPECT_EQ(t.vector_block_count, 1u);
  EXPECT_EQ(t.scalar_tail_count, 7u);

  const std::string refused = "SIMD Color3DLut is unsupported for the validated image layout/parameters";
  // Seven pixels are too few for a block of 8. The next two images have 8, so their refusals come
  // from the HSV mode and the altered table size.
  EXPECT_EQ(simd_color3dlut(img8(7, 1, 3, Bytes(21, 1)), id, std::nullopt).error().message, refused);
  EXPECT_EQ(simd_color3dlut(img8(8, 1, 3, Bytes(24, 1)), id, Mode::HSV).error().message, refused);
  // Only size_x changes, and the table still holds the 24 numbers of a 2 * 2 * 2 cube.
  auto big = id;
  big.size_x = 66;
  EXPECT_EQ(simd_color3dlut(img8(8, 1, 3, Bytes(24, 1)), big, std::nullopt).error().message, refused);
}

// The generator state is shared by both back ends, so the order of these calls is part of the
// test.
TEST(SimdColor3d, NoiseDrawsTheCpuSequence) {
  ASSERT_TRUE(fx::testing::set_effect_rng_state(1234));
  auto a = simd_effect_noise(img8(9, 7, 1, Bytes(63, 0)), op::EffectNoise{30.0}, std::nullopt);
  auto b = fx::effect_noise(img8(9, 7, 1, Bytes(63, 0)), op::EffectNoise{30.0}, std::nullopt);
  ASSERT_TRUE(fx::testing::set_effect_rng_state(1234));
  auto c = fx::effect_noise(img8(9, 7, 1, Bytes(63, 0)), op::EffectNoise{30.0}, std::nullopt);
  auto d = fx::effect_noise(img8(9, 7, 1, Bytes(63, 0)), op::EffectNoise{30.0}, std::nullopt);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(bytes_of(*a), bytes_of(*c));
  // b was drawn by the CPU after the vectorised call and d after a CPU call. Their equality shows
  // that both leave the generator at the same position.
  EXPECT_EQ(bytes_of(*b), bytes_of(*d));
  EXPECT_NE(bytes_of(*a), bytes_of(*b));

  const auto before = *fx::testing::effect_rng_state();
  auto zero = simd_effect_noise(img8(3, 3, 1, Bytes(9, 0)), op::EffectNoise{0.0}, std::nullopt);
  EXPECT_EQ(bytes_of(*zero), Bytes(9, 128));
  // A sigma of zero gives flat 128 but still consumes random numbers. Skipping the draws would
  // shift the noise of later calls.
  EXPECT_NE(*fx::testing::effect_rng_state(), before);
  const auto moved = *fx::testing::effect_rng_state();
  // An empty width, a NaN sigma and an infinite sigma must be refused before anything is drawn, as
  // the unchanged state after the loop confirms.
  for (auto [w, h, sigma] : {std::tuple{0u, 3u, 1.0}, {3u, 3u, std::nan("")}, {3u, 3u, INFINITY}}) {
    auto r = simd_effect_noise(img8(w, h, 1, Bytes(w * h, 0)), op::EffectNoise{sigma}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SIMD EffectNoise is unsupported for the validated image layout/parameters");
  }
  EXPECT_EQ(*fx::testing::effect_rng_state(), moved);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
