#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "quarne/raster/color/from_color.h"
#include "quarne/raster/dynamic.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raster/traits/primitive.h"
#include "raster_test_util.h"

namespace quarne::raster {
namespace {

using testing::make;
using testing::samples_of;
using V8 = std::vector<std::uint8_t>;
using V16 = std::vector<std::uint16_t>;

TEST(Convert, GreyFromEightBitColour) {
  auto rgb = make<Rgb8Buffer>(4, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  EXPECT_EQ(samples_of(rgb.to_luma8().value()), (V8{76, 150, 29, 255}));
  auto rgba = make<Rgba8Buffer>(1, 1, {255, 0, 0, 0});
  EXPECT_EQ(samples_of(rgba.to_luma8().value()), V8{76});
  EXPECT_EQ(samples_of(rgba.to_luma_alpha8().value()), (V8{76, 0}));
  EXPECT_EQ(samples_of(make<Rgb8Buffer>(1, 1, {255, 0, 0}).to_luma16().value()), V16{19532});
  EXPECT_EQ(samples_of(make<Luma8Buffer>(1, 1, {200}).to_luma16().value()), V16{51400});
}

TEST(Convert, EightBitGreyEqualsTheSinglePrecisionRuleEverywhere) {
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t y = color::truncate_u32(
            color::weighted_grey(float(r), float(g), float(b)) + 0.5f);
        const auto want = static_cast<std::uint8_t>(y < 255 ? y : 255);
        const auto got = color::grey8(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                      static_cast<std::uint8_t>(b));
        if (got != want) FAIL() << r << "," << g << "," << b << ": " << int(got);
      }
}

TEST(Convert, SixteenBitGreyIsSinglePrecision) {
  // The integer formula gives 35487; separately rounded products give 35486.
  auto img = make<Rgb16Buffer>(2, 1, {56023, 30888, 5302, 65535, 65535, 65535});
  EXPECT_EQ(samples_of(img.to_luma16().value()), (V16{35486, 65535}));
  EXPECT_EQ(samples_of(img.to_luma8().value()), (V8{138, 255}));
}

TEST(Convert, SixteenBitGreyStorageIsClampedNotScaled) {
  auto g = make<Luma16Buffer>(2, 1, {1000, 200});
  EXPECT_EQ(samples_of(g.to_luma8().value()), (V8{255, 200}));
  EXPECT_EQ(samples_of(g.to_rgb8().value()), (V8{255, 255, 255, 200, 200, 200}));
  EXPECT_EQ(samples_of(g.to_rgba8().value()), (V8{255, 255, 255, 255, 200, 200, 200, 255}));
  EXPECT_EQ(samples_of(g.to_luma_alpha8().value()), (V8{255, 255, 200, 255}));
  EXPECT_EQ(samples_of(g.to_luma16().value()), (V16{1000, 200}));
  // Grey with alpha is scaled like every other 16-bit sample.
  auto ga = make<LumaA16Buffer>(2, 1, {1000, 0, 65535, 32768});
  EXPECT_EQ(samples_of(ga.to_luma8().value()), (V8{4, 255}));
  EXPECT_EQ(samples_of(ga.to_rgba8().value()), (V8{4, 4, 4, 0, 255, 255, 255, 128}));
  EXPECT_EQ(samples_of(ga.to_luma16().value()), (V16{1000, 65535}));
  auto rgba16 = make<Rgba16Buffer>(1, 1, {128, 129, 65535, 257});
  EXPECT_EQ(samples_of(rgba16.to_rgba8().value()), (V8{0, 1, 255, 1}));
}

TEST(Convert, FloatSamplesSaturateAndRoundHalfAway) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto img = make<Rgba32FBuffer>(2, 1, {nan, -1.0f, 2.0f, 0.25f, 0.5f, -inf, inf, 1.0f});
  EXPECT_EQ(samples_of(img.to_rgba8().value()), (V8{255, 0, 255, 64, 128, 0, 255, 255}));
  EXPECT_EQ(samples_of(img.to_rgb8().value()), (V8{255, 0, 255, 128, 0, 255}));

  auto white = make<Rgb32FBuffer>(2, 1, {1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(samples_of(white.to_luma16().value()), (V16{65535, 32768}));
  EXPECT_EQ(samples_of(white.to_luma8().value()), (V8{255, 128}));
  EXPECT_EQ(samples_of(white.to_luma_alpha8().value()), (V8{255, 255, 128, 255}));

  // Grey of infinite samples is clamped to the largest float, then saturates.
  auto odd = make<Rgb32FBuffer>(3, 1, {inf, 0, 0, -inf, 0, 0, nan, 0, 0});
  EXPECT_EQ(samples_of(odd.to_luma8().value()), (V8{255, 0, 255}));

  EXPECT_EQ(color::float_to_u8(0.5f / 255.0f), 1);
  EXPECT_EQ(color::float_to_u8(0.99999994f), 255);
  EXPECT_EQ(color::float_to_u16(0.5f), 32768);
}

TEST(Convert, FromColorIntoEightBitRgba) {
  color::Rgba<std::uint8_t> out{};
  color::copy_from_color(out, color::Rgb<float>{{0.5f, 1.5f, -2.0f}});
  EXPECT_EQ(out, (color::Rgba<std::uint8_t>{{128, 255, 0, 255}}));
  color::copy_from_color(out, color::Rgba<float>{{0.1f, 0.2f, 0.3f, 0.0f}});
  EXPECT_EQ(out, (color::Rgba<std::uint8_t>{{26, 51, 77, 0}}));
}

TEST(Convert, F64ToF32RoundsLikeIeee) {
  using traits::f64_to_f32;
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  EXPECT_EQ(f64_to_f32(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f64_to_f32(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(bits(f64_to_f32(-0.0)), 0x80000000u);
  EXPECT_EQ(f64_to_f32(0.1), 0.1f);
  // The largest float stays itself, as does anything below the halfway point
  // to 2^128; the halfway point rounds up (to even) and overflows.
  EXPECT_EQ(bits(f64_to_f32(0x1p128 - 0x1p104)), 0x7f7fffffu);
  EXPECT_EQ(bits(f64_to_f32(-(0x1p128 - 0x1p104))), 0xff7fffffu);
  EXPECT_EQ(bits(f64_to_f32(0x1p128 - 0x1p103 - 0x1p75)), 0x7f7fffffu);
  EXPECT_EQ(bits(f64_to_f32(0x1p128 - 0x1p103)), 0x7f800000u);
  EXPECT_EQ(bits(f64_to_f32(0x1p-149)), 1u);
  EXPECT_EQ(bits(f64_to_f32(0x1p-150)), 0u);
  EXPECT_EQ(bits(f64_to_f32(std::bit_cast<double>(0xfff4000000000001ull))), 0xffe00000u);
  EXPECT_EQ(bits(f64_to_f32(std::bit_cast<double>(0x7ff0000020000000ull))), 0x7fc00001u);
}

TEST(Convert, ConsumingFormsMoveMatchingStorage) {
  auto rgba = make<Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  const void* data = rgba.as_bytes().data();
  auto moved = std::move(rgba).into_rgba8().value();
  EXPECT_EQ(static_cast<const void*>(moved.samples().data()), data);

  auto luma = make<Luma8Buffer>(1, 1, {9});
  data = luma.as_bytes().data();
  auto l = std::move(luma).into_luma8().value();
  EXPECT_EQ(static_cast<const void*>(l.samples().data()), data);

  EXPECT_EQ(samples_of(make<Luma8Buffer>(1, 1, {9}).into_rgb8().value()), (V8{9, 9, 9}));
  EXPECT_EQ(samples_of(make<Rgb8Buffer>(1, 1, {255, 0, 0}).into_luma8().value()), V8{76});
}

TEST(Convert, EmptyImagesConvertToEmptyImages) {
  auto e = make<Rgb16Buffer>(0, 4, {});
  auto r = e.to_rgba8().value();
  EXPECT_EQ(r.dimensions(), std::make_pair(0u, 4u));
  EXPECT_TRUE(r.samples().empty());
  auto p = image::preserve_mode(DynamicVariant::ImageLumaA8, std::move(e)).value();
  EXPECT_EQ(p.variant(), DynamicVariant::ImageLumaA8);
  EXPECT_EQ(p.dimensions(), std::make_pair(0u, 4u));
}

TEST(PreserveMode, ReturnsToTheSourceLayout) {
  struct Case {
    DynamicVariant source;
    DynamicImage result;
    DynamicImage want;
  };
  Case cases[] = {
      {DynamicVariant::ImageLuma8, make<Rgb8Buffer>(1, 1, {10, 20, 30}),
       make<Luma8Buffer>(1, 1, {10})},
      {DynamicVariant::ImageLumaA8, make<Rgba8Buffer>(1, 1, {10, 20, 30, 40}),
       make<LumaA8Buffer>(1, 1, {10, 40})},
      {DynamicVariant::ImageRgba8, make<Luma8Buffer>(1, 1, {7}),
       make<Rgba8Buffer>(1, 1, {7, 7, 7, 255})},
      {DynamicVariant::ImageRgb8, make<Rgba8Buffer>(1, 1, {1, 2, 3, 4}),
       make<Rgb8Buffer>(1, 1, {1, 2, 3})},
      // Grey takes the red of the RGBA form, which clamps single-channel 16-bit grey.
      {DynamicVariant::ImageLuma8, make<Luma16Buffer>(1, 1, {1000}),
       make<Luma8Buffer>(1, 1, {255})},
      {DynamicVariant::ImageLumaA8, make<Rgb16Buffer>(1, 1, {257, 0, 0}),
       make<LumaA8Buffer>(1, 1, {1, 255})},
      {DynamicVariant::ImageRgb16, make<Rgba8Buffer>(1, 1, {1, 2, 3, 4}),
       make<Rgba8Buffer>(1, 1, {1, 2, 3, 4})},
      {DynamicVariant::ImageRgba32F, make<Luma8Buffer>(1, 1, {5}),
       make<Luma8Buffer>(1, 1, {5})},
  };
  for (auto& c : cases) {
    auto got = image::preserve_mode(c.source, std::move(c.result)).value();
    EXPECT_TRUE(got.same_bits(c.want)) << variant_name(c.source);
  }
}

TEST(PreserveMode, SameLayoutIsMovedNotCopied) {
  auto img = make<Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  const void* data = img.as_bytes().data();
  auto kept = image::preserve_mode(DynamicVariant::ImageRgba8, std::move(img)).value();
  EXPECT_EQ(static_cast<const void*>(kept.as_bytes().data()), data);
}

}  // namespace
}  // namespace quarne::raster
