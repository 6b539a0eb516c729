#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quarne/raster/dynamic.h"
#include "quarne/raw_bytes.h"
#include "raster_test_util.h"

namespace quarne::raster {
namespace {

using testing::make;
using Px = color::Rgba<std::uint8_t>;

TEST(DynamicImage, TagsFollowTheVariantOrder) {
  const DynamicVariant all[] = {
      DynamicVariant::ImageLuma8,   DynamicVariant::ImageLumaA8,  DynamicVariant::ImageRgb8,
      DynamicVariant::ImageRgba8,   DynamicVariant::ImageLuma16,  DynamicVariant::ImageLumaA16,
      DynamicVariant::ImageRgb16,   DynamicVariant::ImageRgba16,  DynamicVariant::ImageRgb32F,
      DynamicVariant::ImageRgba32F};
  const std::size_t bpp[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  for (int i = 0; i < DYNAMIC_VARIANT_COUNT; ++i) {
    auto img = DynamicImage::create(all[i], 3, 2).value();
    EXPECT_EQ(img.tag(), i);
    EXPECT_EQ(img.bytes_per_pixel(), bpp[i]);
    EXPECT_EQ(img.as_bytes().size(), 6 * bpp[i]);
    EXPECT_EQ(img.as_bytes_mut().has_value(), i < 4) << variant_name(all[i]);
  }
}

TEST(DynamicImage, ByteViewsAreLittleEndian) {
  auto g16 = make<Luma16Buffer>(1, 1, {0x1234});
  auto b = g16.as_bytes();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  auto f = make<Rgb32FBuffer>(1, 1, {1.0f, 0.0f, -2.0f});
  auto fb = f.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(fb.begin(), fb.end()),
            (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0xc0}));
  auto g8 = make<Rgb8Buffer>(1, 1, {1, 2, 3});
  (*g8.as_bytes_mut())[1] = 9;
  EXPECT_EQ(g8.get_pixel(0, 0), (Px{{1, 9, 3, 255}}));
}

TEST(DynamicImage, GetPixelScalesEverySampleTo8Bits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DynamicImage img;
    Px want;
  };
  Case cases[] = {
      {make<Luma8Buffer>(1, 1, {7}), {{7, 7, 7, 255}}},
      {make<LumaA8Buffer>(1, 1, {7, 9}), {{7, 7, 7, 9}}},
      {make<Rgba8Buffer>(1, 1, {1, 2, 3, 4}), {{1, 2, 3, 4}}},
      {make<Luma16Buffer>(1, 1, {128}), {{0, 0, 0, 255}}},
      {make<Luma16Buffer>(1, 1, {129}), {{1, 1, 1, 255}}},
      // Scaled here, where the bulk conversions clamp.
      {make<Luma16Buffer>(1, 1, {1000}), {{4, 4, 4, 255}}},
      {make<LumaA16Buffer>(1, 1, {65535, 32768}), {{255, 255, 255, 128}}},
      {make<Rgb16Buffer>(1, 1, {0, 257, 65535}), {{0, 1, 255, 255}}},
      {make<Rgb32FBuffer>(1, 1, {0.5f, 1.5f, -2.0f}), {{128, 255, 0, 255}}},
      {make<Rgba32FBuffer>(1, 1, {nan, 0.0f, 1.0f, 0.25f}), {{255, 0, 255, 64}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.img.get_pixel(0, 0), c.want) << variant_name(c.img.variant());
}

TEST(DynamicImage, CloneKeepsEveryBit) {
  const float nan = std::bit_cast<float>(0x7fc12345u);
  auto a = make<Rgba32FBuffer>(1, 1, {nan, -0.0f, 1e30f, 0.5f});
  auto b = a.clone().value();
  EXPECT_TRUE(a.same_bits(b));
  EXPECT_EQ(b.variant(), DynamicVariant::ImageRgba32F);
}

TEST(RawBytes, BuildsEightBitStorageOrRefuses) {
  using image_utils::raw_bytes_to_image_with_empty;
  auto seq = [](std::size_t n) {
    ByteSamples v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
    return v;
  };
  for (std::size_t len : {12u, 15u}) {
    auto r = raw_bytes_to_image_with_empty(2, 2, seq(len), 3, false);
    ASSERT_TRUE(r.has_value()) << len;
    EXPECT_EQ(r->variant(), DynamicVariant::ImageRgb8);
    EXPECT_TRUE(r->same_bits(make<Rgb8Buffer>(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  }
  const DynamicVariant by_channels[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                        DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
  for (std::uint64_t ch = 1; ch <= 4; ++ch)
    EXPECT_EQ(raw_bytes_to_image_with_empty(1, 1, seq(4), ch, false)->variant(),
              by_channels[ch - 1]);

  auto empty = raw_bytes_to_image_with_empty(0, 3, {}, 1, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->dimensions(), std::make_pair(0u, 3u));
  EXPECT_TRUE(empty->as_bytes().empty());

  struct Case {
    std::uint32_t w, h;
    std::size_t len;
    std::uint64_t ch;
    bool allow_empty;
    ZudError::Kind kind;
    std::string message;
  };
  const std::string max_text =
      "image size 268451840 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
      "CheckedDims::set_max_pixels()";
  const Case cases[] = {
      {2, 2, 11, 3, false, ZudError::Kind::ValueError,
       "raw_bytes_to_image: expected 12 bytes for 2\u00d72\u00d73, got 11"},
      {2, 2, 12, 5, false, ZudError::Kind::ValueError,
       "raw_bytes_to_image: unsupported channel count 5"},
      {2, 2, 12, 0, false, ZudError::Kind::ValueError,
       "raw_bytes_to_image: unsupported channel count 0"},
      {0, 0, 0, 5, true, ZudError::Kind::ValueError,
       "raw_bytes_to_image: unsupported channel count 5"},
      {2, 2, 0, 18446744073709551615ull, false, ZudError::Kind::ValueError,
       "raw_bytes_to_image: unsupported channel count 18446744073709551615"},
      {0, 3, 0, 1, false, ZudError::Kind::DimensionError,
       "image dimensions cannot be zero: 0\u00d73"},
      {16385, 16384, 0, 1, true, ZudError::Kind::DimensionError, max_text},
      {16385, 16384, 0, 1, false, ZudError::Kind::DimensionError, max_text},
      {1, 1, 0, 1, true, ZudError::Kind::ValueError,
       "raw_bytes_to_image: expected 1 bytes for 1\u00d71\u00d71, got 0"},
  };
  for (const auto& c : cases) {
    auto r = raw_bytes_to_image_with_empty(c.w, c.h, seq(c.len), c.ch, c.allow_empty);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(RawBytes, TakesTheVectorWithoutCopying) {
  ByteSamples v(4 * 3 * 2 + 5, 1);
  const std::uint8_t* data = v.data();
  auto r = image_utils::raw_bytes_to_image_with_empty(3, 2, std::move(v), 4, false).value();
  EXPECT_EQ(r.as_bytes().data(), data);
  EXPECT_EQ(r.as_bytes().size(), 24u);
}

}  // namespace
}  // namespace quarne::raster
