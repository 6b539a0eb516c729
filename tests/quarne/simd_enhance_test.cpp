// Brightness and contrast of the vectorised back end against the CPU entries.
#include <gtest/gtest.h>

#include <random>

#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;

using testing::Layout;
using testing::noise;

// The order matters: the contrast test picks the first five entries by index, so YCbCr and HSV at
// the end are tried for brightness alone. The first entry has no tracked mode, and the failure
// text shows it as L.
const Layout ENHANCE_LAYOUTS[] = {{1, std::nullopt}, {2, Mode::LA},   {3, Mode::RGB}, {4, Mode::RGBA},
                                 {4, Mode::CMYK},       {3, Mode::YCbCr}, {3, Mode::HSV}};

// The same pixels go through both back ends, and the CPU entry's bytes are the expected value. The
// factors include the identity, zero, a negative one and 5e6, where the products leave the byte
// range and both sides must clamp alike.
TEST(SimdEnhance, BrightnessEqualsTheCpu) {
  for (const Layout& l : ENHANCE_LAYOUTS) {
    const auto image = img8(19, 3, l.c, noise(19 * 3 * l.c, l.c));
    for (double f : {1.0, 0.5, 0.125, 2.0, 0.7, 0.3336, 0.0, -1.0, 5e6}) {
      const op::Brightness op{f};
      auto r = simd_brightness(image, op, l.mode);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::enhance::brightness(image, op, l.mode))))
          << mode_text(l.mode.value_or(Mode::L)) << " " << f;
    }
  }
  // The table is c(i × factor) in double: 90 × 0.7 is 62.99...
  EXPECT_EQ(brightness_lut(0.7)[90], 62);
  // 3 × 0.3336 is 1.0008, which truncates to 1. A factor cut to eight fractional bits would be
  // 85/256, and 3 × 85/256 is just under 1 and would give 0.
  EXPECT_EQ(brightness_lut(0.3336)[3], 1);
  for (unsigned i = 0; i < 256; ++i) {
    EXPECT_EQ(brightness_lut(1.0)[i], i);
    EXPECT_EQ(brightness_lut(0.0)[i], 0);
  }
}

// A begin and finish pair surrounds each call, so the two calls give two records in call order.
TEST(SimdEnhance, BrightnessTelemetryAndRefusals) {
  set_pipeline_telemetry(true);
  reset_pipeline_execution_telemetry();
  begin_pipeline_operation_telemetry("Brightness");
  ASSERT_TRUE(simd_brightness(img8(5, 5, 3, Bytes(75, 9)), op::Brightness{1.0}, Mode::RGB));
  finish_pipeline_operation_telemetry();
  begin_pipeline_operation_telemetry("Brightness");
  ASSERT_TRUE(simd_brightness(img8(5, 5, 3, Bytes(75, 9)), op::Brightness{1.5}, Mode::RGB));
  finish_pipeline_operation_telemetry();
  const auto t = take_pipeline_telemetry().operations;
  set_pipeline_telemetry(false);
  ASSERT_EQ(t.size(), 2u);
  // Factor 1.0 changes no pixel and is recorded as a copy with no vector blocks; 1.5 has to go
  // through the vector path.
  EXPECT_EQ(t[0].path, "native-copy");
  EXPECT_EQ(t[0].vector_block_count, 0u);
  EXPECT_EQ(t[1].path, "vector");
  EXPECT_EQ(t[1].vector_block_count, 5u);

  // The factor is 1.0 on purpose: even a request that would change nothing is refused in these
  // modes, so the mode has to be checked before the copy shortcut is taken.
  for (auto [c, mode] : {std::pair{1u, Mode::One}, {4u, Mode::RGBa}, {4u, Mode::RGBX}, {2u, Mode::La}, {2u, Mode::PA}, {4u, Mode::I}}) {
    auto r = simd_brightness(img8(2, 2, c, Bytes(4 * c, 1)), op::Brightness{1.0}, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SIMD Brightness is unsupported for the validated image layout/parameters");
  }
}

TEST(SimdEnhance, ContrastEqualsTheCpuAndSaturationIsDeclined) {
  for (const Layout& l : {ENHANCE_LAYOUTS[0], ENHANCE_LAYOUTS[1], ENHANCE_LAYOUTS[2], ENHANCE_LAYOUTS[3], ENHANCE_LAYOUTS[4]}) {
    const auto image = img8(17, 4, l.c, noise(17 * 4 * l.c, 10 + l.c));
    for (double f : {1.5, 0.0, -1.0, 0.37}) {
      const op::Contrast op{f};
      auto r = simd_contrast(image, op, l.mode);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::enhance::contrast(image, op, l.mode))))
          << mode_text(l.mode.value_or(Mode::L)) << " " << f;
    }
  }
  const std::string refused = "SIMD Contrast is unsupported for the validated image layout/parameters";
  EXPECT_EQ(simd_contrast(img8(2, 1, 3, Bytes(6, 1)), op::Contrast{1.5}, Mode::RGB).error().message, refused);
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38. It gets the same
  // refusal as the image of only two pixels.
  EXPECT_EQ(simd_contrast(img8(4, 4, 3, Bytes(48, 1)), op::Contrast{1e39}, Mode::RGB).error().message, refused);
  auto sat = simd_color_saturation(img8(4, 4, 3, Bytes(48, 1)), op::ColorSaturation{1.5}, Mode::RGB);
  ASSERT_FALSE(sat);
  EXPECT_EQ(sat.error().message, "SIMD ColorSaturation is unsupported for the validated image layout/parameters");
  // An op of another kind has its own message, distinct from the layout refusal.
  EXPECT_EQ(simd_contrast(img8(4, 4, 3, Bytes(48, 1)), op::Brightness{1.5}, Mode::RGB).error().message,
            "expected Contrast op");
}

TEST(SimdEnhance, InPlaceBrightness) {
  // Doubling takes 100 to 200, and 200 would reach 400 and clamp to 255.
  const auto table = brightness_lut(2.0);
  auto cmyk = img8(5, 1, 4, Bytes(20, 100));
  ASSERT_TRUE(native_brightness_transform_in_place(cmyk, Mode::CMYK, table, std::nullopt));
  EXPECT_EQ(bytes_of(cmyk), Bytes(20, 200));
  auto rgba = img8(5, 1, 4, Bytes(20, 100));
  ASSERT_TRUE(native_brightness_transform_in_place(rgba, Mode::RGBA, table, std::nullopt));
  // CMYK above had its fourth byte doubled like the rest; in RGBA that byte is alpha and stays
  // 100.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(bytes_of(rgba)[i], i % 4 == 3 ? 100 : 200);
  // With 3 as the last argument the expected grey is 25, which is 200 >> 3 and not the table's
  // 255: the shift takes the table's place. Alpha keeps 200.
  auto la = img8(9, 1, 2, Bytes(18, 200));
  ASSERT_TRUE(native_brightness_transform_in_place(la, Mode::LA, table, 3u));
  for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(bytes_of(la)[i], i % 2 ? 200 : 25);
  // An image of width 0 returns false, so a caller can't read false as proof that pixels were left
  // half done.
  auto empty = img8(0, 1, 1, {});
  EXPECT_FALSE(native_brightness_transform_in_place(empty, std::nullopt, table, std::nullopt));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
