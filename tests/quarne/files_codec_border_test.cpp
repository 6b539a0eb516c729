// Format names, packed bilevel rows and decoded pixels into storage.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarne/format_names.h"
#include "quarne/image/decoded.h"
#include "quarne/image/mode1_rows.h"

namespace quarne {
namespace {

using kestrine::ColorType;
using kestrine::DecodedImage;
using kestrine::ImageFormat;
using kestrine::ImageMode;
using raster::DynamicVariant;

TEST(FormatNames, TableIgnoresLetterCaseOnly) {
  const std::pair<const char*, ImageFormat> accepted[] = {
      {"jpg", ImageFormat::Jpeg}, {"JPG", ImageFormat::Jpeg},   {"jPe", ImageFormat::Jpeg},
      {"JFIF", ImageFormat::Jpeg}, {"apng", ImageFormat::Png},   {"Png", ImageFormat::Png},
      {"gif", ImageFormat::Gif},  {"BMP", ImageFormat::Bmp},    {"webp", ImageFormat::WebP},
      {"TIF", ImageFormat::Tiff}, {"tiff", ImageFormat::Tiff},  {"cur", ImageFormat::Ico},
      {"ICO", ImageFormat::Ico},  {"avifs", ImageFormat::Avif}, {"AVIF", ImageFormat::Avif}};
  for (const auto& [name, fmt] : accepted) {
    auto r = format::parse_format_str(name);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(*r, fmt) << name;
  }
  for (const char* name : {"jpeg ", ".png", "", "pn", "tiff2", "j\xc3\xa9g"}) {
    auto r = format::parse_format_str(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, ZudError::Kind::UnknownFormat);
    EXPECT_EQ(r.error().message, std::string("Unsupported format: ") + name);
  }
  EXPECT_EQ(format::format_display_name(ImageFormat::WebP), "WEBP");
  EXPECT_EQ(format::format_name(ImageFormat::Jpeg), "JPEG");
  EXPECT_EQ(format::format_name(std::nullopt), std::nullopt);
}

TEST(Mode1Rows, PackSetsHighBitFirstAndZeroesPadding) {
  // 9 × 2: row 0 alternates starting set; row 1 only its last pixel set.
  std::vector<std::uint8_t> s = {1, 0, 7, 0, 255, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(image::pack_mode1_rows(s, 9, 2), (std::vector<std::uint8_t>{0xAA, 0x80, 0x00, 0x80}));
  // Fewer samples than rows: the missing rows stay zero.
  EXPECT_EQ(image::pack_mode1_rows(std::span(s).first(10), 9, 2),
            (std::vector<std::uint8_t>{0xAA, 0x80, 0x00, 0x00}));
  EXPECT_TRUE(image::pack_mode1_rows(s, 0, 2).empty());
  EXPECT_TRUE(image::pack_mode1_rows(s, 9, 0).empty());
}

TEST(Mode1Rows, UnpackIgnoresPaddingBitsAndShortInput) {
  const std::vector<std::uint8_t> packed = {0xAA, 0xFF, 0x01, 0x7F};
  std::vector<std::uint8_t> dest(18, 9);
  image::unpack_mode1_rows(packed, 9, dest);
  EXPECT_EQ(dest, (std::vector<std::uint8_t>{255, 0, 255, 0, 255, 0, 255, 0, 255,
                                             0, 0, 0, 0, 0, 0, 0, 255, 0}));
  // Only whole packed rows are expanded.
  std::vector<std::uint8_t> part(18, 9);
  image::unpack_mode1_rows(std::span(packed).first(3), 9, part);
  EXPECT_EQ(part[8], 255);
  EXPECT_EQ(part[9], 9);
}

TEST(Mode1Rows, PackAndUnpackAgreeWithBitByBitReference) {
  std::mt19937 rng(7);
  for (std::uint32_t w : {1u, 7u, 8u, 15u, 16u, 17u, 24u, 33u, 64u, 100u}) {
    const std::uint32_t h = 3;
    std::vector<std::uint8_t> s(std::size_t{w} * h);
    for (auto& v : s) v = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
    const std::size_t stride = (w + 7) / 8;
    std::vector<std::uint8_t> ref(stride * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if (s[y * w + x]) ref[y * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    EXPECT_EQ(image::pack_mode1_rows(s, w, h), ref) << w;
    std::vector<std::uint8_t> back(s.size());
    image::unpack_mode1_rows(ref, w, back);
    for (std::size_t i = 0; i < s.size(); ++i)
      ASSERT_EQ(back[i], s[i] ? 255 : 0) << "w=" << w << " i=" << i;
  }
}

DecodedImage decoded(ImageMode mode, std::uint32_t w, std::uint32_t h, kestrine::Bytes px) {
  DecodedImage d;
  d.mode = mode;
  d.color_type = kestrine::expected_color_type(mode);
  d.width = w;
  d.height = h;
  d.pixels = std::move(px);
  return d;
}

TEST(DecodedToDynamic, LayoutsBecomeTheirStorage) {
  struct Case {
    ImageMode mode;
    kestrine::Bytes px;
    DynamicVariant variant;
  };
  const Case cases[] = {
      {ImageMode::L8, {1, 2}, DynamicVariant::ImageLuma8},
      {ImageMode::P8, {3, 0, 99}, DynamicVariant::ImageLuma8},  // surplus kept out
      {ImageMode::La8, {1, 2, 3, 4}, DynamicVariant::ImageLumaA8},
      {ImageMode::Rgb8, {1, 2, 3, 4, 5, 6}, DynamicVariant::ImageRgb8},
      {ImageMode::Cmyk8, {1, 2, 3, 4, 5, 6, 7, 8}, DynamicVariant::ImageRgba8},
      {ImageMode::I32, {1, 2, 3, 4, 5, 6, 7, 8}, DynamicVariant::ImageRgba8},
      {ImageMode::L16, {0x34, 0x12, 0xCD, 0xAB, 0xEE}, DynamicVariant::ImageLuma16},
  };
  for (const auto& c : cases) {
    auto r = image::decoded_to_dynamic(decoded(c.mode, 2, 1, c.px));
    ASSERT_TRUE(r.has_value()) << kestrine::debug_name(c.mode) << r.error().display();
    EXPECT_EQ(r->variant(), c.variant);
    EXPECT_EQ(r->dimensions(), std::make_pair(2u, 1u));
    const auto bytes = r->as_bytes();
    ASSERT_LE(bytes.size(), c.px.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), c.px.begin()));
  }
  auto l16 = image::decoded_to_dynamic(decoded(ImageMode::L16, 2, 1, {0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(l16->get_if<raster::Luma16Buffer>()->samples()[1], 0xABCD);
  float f[3] = {0.5f, -1.0f, 2.0f};
  kestrine::Bytes fb(reinterpret_cast<std::uint8_t*>(f), reinterpret_cast<std::uint8_t*>(f) + 12);
  fb.push_back(0xFF);  // a partial trailing float is dropped
  auto rgbf = image::decoded_to_dynamic(decoded(ImageMode::Rgb32F, 1, 1, fb));
  ASSERT_TRUE(rgbf.has_value());
  EXPECT_EQ(rgbf->get_if<raster::Rgb32FBuffer>()->samples()[2], 2.0f);
}

TEST(DecodedToDynamic, BilevelRowsUnpackIgnoringPadding) {
  // Width 10: two bytes a row; the six bits after the tenth are ignored.
  auto r = image::decoded_to_dynamic(decoded(ImageMode::L1, 10, 2, {0xFF, 0xFF, 0x00, 0x40}));
  ASSERT_TRUE(r.has_value());
  const auto s = r->as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 255}));
  auto zero_width = image::decoded_to_dynamic(decoded(ImageMode::L1, 0, 4, {}));
  ASSERT_TRUE(zero_width.has_value());
  EXPECT_EQ(zero_width->dimensions(), std::make_pair(0u, 4u));
}

TEST(DecodedToDynamic, ShortOrInconsistentInputIsRefused) {
  struct Case {
    DecodedImage d;
    ZudError::Kind kind;
    const char* message;
  };
  DecodedImage wrong_type = decoded(ImageMode::Rgb8, 1, 1, {1, 2, 3});
  wrong_type.color_type = ColorType::Rgba8;
  DecodedImage with_palette = decoded(ImageMode::L8, 1, 1, {0});
  with_palette.palette = kestrine::ImagePalette{{0, 0, 0}, {}};
  const Case cases[] = {
      {decoded(ImageMode::L1, 10, 2, {0xFF, 0xFF, 0x00}), ZudError::Kind::DimensionError,
       "invalid packed bilevel buffer"},
      {decoded(ImageMode::P8, 2, 2, {1, 2, 3}), ZudError::Kind::DimensionError,
       "invalid indexed buffer"},
      {decoded(ImageMode::P8, 2, 2, {}), ZudError::Kind::DimensionError, "invalid indexed buffer"},
      {decoded(ImageMode::F32, 1, 1, {1, 2, 3}), ZudError::Kind::DimensionError,
       "invalid four-byte buffer"},
      {decoded(ImageMode::Rgba16, 1, 1, {1, 2, 3, 4, 5, 6, 7}), ZudError::Kind::ValueError,
       "unsupported decoded mode Rgba16"},
      {decoded(ImageMode::L8, 0xFFFFFFFF, 0xFFFFFFFF, {1}), ZudError::Kind::ValueError,
       "unsupported decoded mode L8"},
      {decoded(ImageMode::Cmyk8, 0xFFFFFFFF, 0xFFFFFFFF, {1}), ZudError::Kind::DimensionError,
       "invalid four-byte buffer"},
      {wrong_type, ZudError::Kind::ValueError, "unsupported decoded mode Rgb8"},
      {with_palette, ZudError::Kind::ValueError, "unsupported decoded mode L8"},
  };
  for (const auto& c : cases) {
    auto r = image::decoded_to_dynamic(kestrine::DecodedImage(c.d));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto empty = image::decoded_to_dynamic(decoded(ImageMode::Cmyk8, 0, 3, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->variant(), DynamicVariant::ImageRgba8);
}

}  // namespace
}  // namespace quarne
