// Grey conversion and colorize of the vectorised back end against the CPU entries.
#include <gtest/gtest.h>

#include <random>

#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_simd/grey.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;

using testing::noise;

using testing::Recording;

TEST(SimdGrey, EveryLayoutEqualsTheCpu) {
  const std::pair<unsigned, ModeText> layouts[] = {
      {1, std::nullopt}, {2, Mode::LA}, {3, Mode::RGB}, {3, Mode::YCbCr}, {4, Mode::RGBA}, {4, Mode::RGBX}, {4, Mode::RGBa}, {4, Mode::CMYK}};
  for (const auto& [c, mode] : layouts) {
    for (std::uint32_t w : {1u, 7u, 17u, 33u}) {
      const auto image = img8(w, 3, c, noise(std::size_t{w} * 3 * c, w + c));
      auto r = simd_grayscale(image, op::Grayscale{}, mode);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->variant(), raster::DynamicVariant::ImageLuma8);
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::grayscale(image, op::Grayscale{}, mode))))
          << mode_text(mode.value_or(Mode::L)) << " " << w;
    }
  }
  // Every RGB triple's grey through the 16-bit lane form.
  Bytes all(3u << 24);
  for (std::uint32_t v = 0; v < (1u << 24); ++v) all[3 * v] = v >> 16, all[3 * v + 1] = v >> 8, all[3 * v + 2] = v;
  auto grey = native_grayscale_bytes(img8(4096, 4096, 3, std::move(all)), 3);
  ASSERT_TRUE(grey && *grey);
  const auto& g = (*grey)->bytes;
  for (std::uint32_t v = 0; v < (1u << 24); ++v)
    ASSERT_EQ(g[v], pool_cpu::ops::enhance::grey(v >> 16, (v >> 8) & 255, v & 255)) << v;
}

// GCC 12 misreads the inlined release of a returned byte vector here as
// freeing a pointer into the middle of a block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
TEST(SimdGrey, CmykKernel) {
  auto one = [](Bytes px) { return bytes_of(*simd_grayscale(img8(1, 1, 4, px), op::Grayscale{}, Mode::CMYK))[0]; };
  EXPECT_EQ(one({0, 0, 0, 0}), 255);
  EXPECT_EQ(one({255, 255, 255, 0}), 0);
  EXPECT_EQ(one({0, 0, 0, 255}), 0);
  EXPECT_EQ(one({128, 64, 32, 10}), 169);
  for (auto [w, h, blocks] : {std::tuple{17u, 1u, 2u}, {1000u, 300u, 18'900u}}) {
    const auto image = img8(w, h, 4, noise(std::size_t{w} * h * 4, w));
    Recording rec("Grayscale");
    auto r = simd_grayscale(image, op::Grayscale{}, Mode::CMYK);
    ASSERT_TRUE(r);
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, blocks);
    EXPECT_EQ(t.scalar_tail_count, 0u);
    const Bytes px = bytes_of(image);
    const Bytes got = bytes_of(*r);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], pool_cpu::ops::enhance::cmyk_grey(px[4 * i], px[4 * i + 1], px[4 * i + 2], px[4 * i + 3]));
  }
}
#pragma GCC diagnostic pop

TEST(SimdGrey, RoutesTelemetryAndRefusals) {
  {
    Recording rec("Grayscale");
    auto r = simd_grayscale(img8(3, 1, 1, {1, 2, 3}), op::Grayscale{}, Mode::L);
    EXPECT_EQ(bytes_of(*r), (Bytes{1, 2, 3}));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "scalar-control");
    EXPECT_EQ(t.vector_block_count, 0u);
  }
  auto ycc = simd_grayscale(img8(2, 1, 3, {9, 100, 200, 7, 1, 2}), op::Grayscale{}, Mode::YCbCr);
  EXPECT_EQ(bytes_of(*ycc), (Bytes{9, 7}));
  auto empty = simd_grayscale(img8(0, 3, 3, {}), op::Grayscale{}, Mode::YCbCr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->height(), 3u);
  // Alpha 0 keeps the stored colour for the formula.
  auto rgba_zero = simd_grayscale(img8(1, 1, 4, {90, 90, 90, 0}), op::Grayscale{}, Mode::RGBa);
  EXPECT_EQ(bytes_of(*rgba_zero), (Bytes{90}));
  for (auto [c, mode] : {std::pair{1u, Mode::One}, {1u, Mode::P}, {2u, Mode::La}, {2u, Mode::PA}, {3u, Mode::HSV}, {4u, Mode::I}, {4u, Mode::F}}) {
    auto r = simd_grayscale(img8(1, 1, c, Bytes(c, 1)), op::Grayscale{}, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SIMD Grayscale is unsupported for the validated image layout/parameters");
  }
}

TEST(SimdGrey, ColorizeEqualsTheCpu) {
  op::Colorize k;
  k.black = {10, 20, 30};
  k.white = {250, 200, 100};
  k.blackpoint = 20;
  k.midpoint = 127;
  k.whitepoint = 230;
  for (bool mid : {false, true}) {
    if (mid) k.mid = Rgb8{128, 0, 255};
    const auto image = img8(20, 1, 1, noise(20, 3));
    Recording rec("Colorize");
    auto r = simd_colorize(image, k, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().vector_block_count, 8u);
    EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::colorize(image, k, Mode::L))));
  }
  const std::string refused = "SIMD Colorize is unsupported for the validated image layout/parameters";
  EXPECT_EQ(simd_colorize(img8(2, 1, 1, {1, 2}), k, Mode::P).error().message, refused);
  EXPECT_EQ(simd_colorize(img8(0, 0, 1, {}), k, std::nullopt).error().message, refused);
  EXPECT_EQ(simd_colorize(img8(1, 1, 3, {1, 2, 3}), k, std::nullopt).error().message, refused);
  EXPECT_EQ(simd_colorize(img8(1, 1, 1, {1}), op::Grayscale{}, std::nullopt).error().message,
            "expected Colorize op");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
