// Point image operations of the vectorised back end against the CPU entries.
#include <gtest/gtest.h>

#include <random>

#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_simd/imageops.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;

using testing::Recording;

Bytes narrow_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 97 + 40);  // a narrow range to stretch
  return b;
}

void expect_refused(const Result<raster::DynamicImage>& r, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(r.error().message, message);
}

TEST(SimdImageops, InversionComplementsEveryByte) {
  // Both keys complement alpha too, as the CPU reference does.
  for (auto fn : {simd_invert, simd_invert_chops}) {
    auto r = fn(img8(1, 1, 4, {10, 20, 30, 40}), op::Invert{}, Mode::RGBA);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), (Bytes{245, 235, 225, 215}));
  }
  const auto rgba = img8(3, 2, 4, narrow_noise(24, 1));
  EXPECT_EQ(bytes_of(*simd_invert(rgba, op::Invert{}, std::nullopt)),
            bytes_of(ok(pool_cpu::ops::effects::invert(rgba, op::Invert{}, std::nullopt))));
  {
    Recording rec("Invert");
    ASSERT_TRUE(simd_invert(img8(5, 1, 3, Bytes(15, 7)), op::Invert{}, Mode::RGB));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, 0u);
    EXPECT_EQ(t.scalar_tail_count, 15u);
  }
  {
    Recording rec("Invert");
    ASSERT_TRUE(simd_invert(img8(0, 4, 1, {}), op::Invert{}, std::nullopt));
    EXPECT_EQ(rec.finish().path, "native-copy");
  }
  auto owned = img8(17, 1, 2, narrow_noise(34, 2));
  const Bytes before = bytes_of(owned);
  ASSERT_TRUE(native_invert_in_place(owned, Mode::PA));
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bytes_of(owned)[i], 255 - before[i]);

  const std::pair<unsigned, Mode> refused[] = {{2, Mode::La}, {3, Mode::HSV}, {3, Mode::LAB}, {4, Mode::RGBa},
                                                      {4, Mode::RGBX}, {4, Mode::I}, {4, Mode::F}};
  for (auto [c, mode] : refused)
    expect_refused(simd_invert(img8(1, 1, c, Bytes(c, 1)), op::Invert{}, mode),
                   "SIMD Invert is unsupported for the validated image layout/parameters");
}

TEST(SimdImageops, SolarizeAndPosterize) {
  auto sol = simd_solarize(img8(3, 1, 1, {127, 128, 255}), op::Solarize{128}, Mode::L);
  EXPECT_EQ(bytes_of(*sol), (Bytes{127, 127, 0}));
  auto all = simd_solarize(img8(2, 1, 3, {0, 1, 2, 3, 4, 255}), op::Solarize{0}, std::nullopt);
  EXPECT_EQ(bytes_of(*all), (Bytes{255, 254, 253, 252, 251, 0}));
  // Only where the CPU maps every byte.
  for (auto [c, mode] : {std::pair{4u, Mode::RGBX}, {4u, Mode::RGBA}, {2u, Mode::LA}})
    expect_refused(simd_solarize(img8(1, 1, c, Bytes(c, 1)), op::Solarize{9}, mode),
                   "SIMD Solarize is unsupported for the validated image layout/parameters");

  auto post = simd_posterize(img8(2, 1, 1, {200, 100}), op::Posterize{1}, std::nullopt);
  EXPECT_EQ(bytes_of(*post), (Bytes{128, 0}));
  const auto rgb = img8(7, 3, 3, narrow_noise(63, 3));
  for (std::uint8_t bits : {0, 8})
    EXPECT_EQ(bytes_of(*simd_posterize(rgb, op::Posterize{bits}, Mode::RGB)), bytes_of(rgb));
  EXPECT_EQ(bytes_of(*simd_posterize(rgb, op::Posterize{3}, Mode::RGB)),
            bytes_of(ok(pool_cpu::ops::effects::posterize(rgb, op::Posterize{3}, Mode::RGB))));
  auto nine = simd_posterize(rgb, op::Posterize{9}, std::nullopt);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(nine.error().message, "posterize bits must be at most 8");
  expect_refused(simd_posterize(img8(1, 1, 2, {1, 2}), op::Posterize{2}, std::nullopt),
                 "SIMD posterize requires a validated native L or RGB byte image");
  auto foreign = simd_posterize(rgb, op::Solarize{1}, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "expected Posterize op");
}

TEST(SimdImageops, AutocontrastAndEqualizeEqualTheCpu) {
  const auto mask = std::make_shared<const Image>(Image::from_dynamic(img8(65, 64, 1, narrow_noise(65 * 64, 9)), quarne::Mode::L));
  for (unsigned c : {1u, 3u}) {
    const auto image = img8(65, 64, c, narrow_noise(65 * 64 * c, 4 + c));
    for (const PipelineOp& op : {PipelineOp(op::Autocontrast{2.5, nullptr}), PipelineOp(op::Autocontrast{0.0, mask})}) {
      auto r = simd_autocontrast(image, op, std::nullopt);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::autocontrast(image, op, std::nullopt))));
    }
    for (const PipelineOp& op : {PipelineOp(op::Equalize{}), PipelineOp(op::EqualizeMasked{mask})}) {
      auto r = simd_equalize(image, op, std::nullopt);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::equalize(image, op, std::nullopt))));
    }
  }
  // Small grey images take the byte loop; from 4,097 bytes on the vector lookup.
  for (auto [w, path] : {std::pair{64u, "scalar-lut"}, {65u, "vector"}}) {
    Recording rec("Equalize");
    ASSERT_TRUE(simd_equalize(img8(w, 64, 1, narrow_noise(w * 64, 7)), op::Equalize{}, Mode::L));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, path);
    if (w == 64) { EXPECT_EQ(t.scalar_tail_count, 4096u); }
  }
  expect_refused(simd_equalize(img8(2, 2, 4, Bytes(16, 1)), op::Equalize{}, std::nullopt),
                 "SIMD Equalize is unsupported for the validated image layout/parameters");
  EXPECT_FALSE(autocontrast_mask_supported(65, 64, std::make_shared<const Image>(
                                                       Image::from_dynamic(img8(64, 64, 1, Bytes(4096, 1))))));
}

TEST(SimdImageops, RemapPalette) {
  auto list = std::make_shared<const Bytes>(Bytes{2, 0, 1});
  for (Mode mode : {Mode::L, Mode::P}) {
    auto r = simd_remap_palette(img8(5, 1, 1, {0, 1, 2, 3, 200}), op::RemapPalette{list}, mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), (Bytes{1, 2, 0, 0, 0}));
  }
  auto long_list = std::make_shared<const Bytes>(Bytes(257, 0));
  expect_refused(simd_remap_palette(img8(1, 1, 1, {0}), op::RemapPalette{long_list}, Mode::P),
                 "SIMD RemapPalette is unsupported for the validated image layout/parameters");
  Recording rec("RemapPalette");
  ASSERT_TRUE(simd_remap_palette(img8(0, 0, 1, {}), op::RemapPalette{list}, Mode::P));
  EXPECT_EQ(rec.finish().path, "scalar-control");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
