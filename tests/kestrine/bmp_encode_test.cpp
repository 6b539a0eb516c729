/*
 * Encodes small images as BMP and checks the bytes, the refusals, the round trip and the work
 * budget. The layout tests compare headers, palettes and rows against values worked out by hand,
 * while the round trip passes the encoder's output through the library's general decoder.
 * pattern() supplies repeatable sample bytes, so the expected rows can be rebuilt from the same
 * call instead of being stored.
 */
#include <gtest/gtest.h>

#include "bmp_test_util.h"
#include "decoded_image_util.h"
#include "kestrine/codecs/bmp/decode.h"
#include "kestrine/codecs/bmp/encode.h"
#include "kestrine/lib.h"

namespace kestrine::bmp_encode_test {
namespace {

using namespace bmp_test;

// Deterministic pixel bytes.
Bytes pattern(std::size_t n, std::uint32_t modulo = 256) {
  Bytes out(n);
  // The i / 7 term breaks up the plain step of 37: i = 7 gives 259 + 1 = 260, or 4 modulo 256. The
  // modulo also keeps palette indexes below a given entry count.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % modulo);
  return out;
}

std::uint32_t u32_at(const Bytes& f, std::size_t at) {
  // Reads a little-endian value. The top byte is widened to unsigned before the shift so that it
  // cannot run into the sign bit of int. The caller must ensure that four bytes exist at the
  // offset.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (std::uint32_t{f[at + 3]} << 24);
}

TEST(BmpEncode, RgbFileBytes) {
  auto f = codecs::bmp::encode::encode(make_image(ImageMode::Rgb8, 3, 2, pattern(18)));
  ASSERT_TRUE(f);
  // Each row has 9 sample bytes padded to 12, so the file is 54 + 2 * 12 = 78 bytes long.
  ASSERT_EQ(f->size(), 78u);
  Bytes head = {'B', 'M'};
  le(head, 78, 4);
  le(head, 0, 4);
  le(head, 54, 4);
  le(head, 40, 4);
  le(head, 3, 4);
  le(head, 2, 4);
  le(head, 1, 2);
  le(head, 24, 2);
  le(head, 0, 4);
  le(head, 24, 4);
  // 3780 pixels per metre is about 96 dpi, written for both axes.
  le(head, 3780, 4);
  le(head, 3780, 4);
  le(head, 0, 8);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 54), head);
  const Bytes src = pattern(18);
  Bytes rows;
  for (int y : {1, 0}) {  // bottom row first
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* p = &src[(y * 3 + x) * 3];
      rows.insert(rows.end(), {p[2], p[1], p[0]});
    }
    rows.insert(rows.end(), {0, 0, 0});
  }
  EXPECT_EQ(Bytes(f->begin() + 54, f->end()), rows);
}

TEST(BmpEncode, PalettesAndLayouts) {
  auto bilevel = codecs::bmp::encode::encode(make_image(ImageMode::L1, 1, 1, {0x80}));
  ASSERT_TRUE(bilevel);
  // 54 header bytes, two palette entries of four bytes, and one row padded to four.
  EXPECT_EQ(bilevel->size(), 66u);
  EXPECT_EQ(u32_at(*bilevel, 46), 2u);
  EXPECT_EQ(Bytes(bilevel->begin() + 54, bilevel->end()),
            (Bytes{0, 0, 0, 0, 255, 255, 255, 0, 0x80, 0, 0, 0}));

  DecodedImage five = make_image(ImageMode::P8, 2, 1, {4, 1});
  // Five colours, two of them with alpha. The file stores each entry as blue, green, red and 0, so
  // the alpha values do not reach it.
  five.palette = ImagePalette{pattern(15), {9, 9}};
  auto indexed = codecs::bmp::encode::encode(five);
  ASSERT_TRUE(indexed);
  // The pixels follow a palette of exactly five entries: 54 + 5 * 4 = 74.
  EXPECT_EQ(u32_at(*indexed, 10), 74u);
  EXPECT_EQ(u32_at(*indexed, 46), 5u);
  EXPECT_EQ(u32_at(*indexed, 50), 5u);
  const Bytes rgb = pattern(15);
  EXPECT_EQ(Bytes(indexed->begin() + 70, indexed->begin() + 74), (Bytes{rgb[14], rgb[13], rgb[12], 0}));

  // Without a palette the encoder writes a full grey ramp of 256 entries, so index 200 maps to
  // grey 200.
  auto bare = codecs::bmp::encode::encode(make_image(ImageMode::P8, 1, 1, {200}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(u32_at(*bare, 10), 54u + 1024);
  EXPECT_EQ(Bytes(bare->begin() + 54 + 4 * 200, bare->begin() + 58 + 4 * 200), (Bytes{200, 200, 200, 0}));

  auto rgba = codecs::bmp::encode::encode(make_image(ImageMode::Rgba8, 1, 1, {10, 20, 30, 40}));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(Bytes(rgba->begin() + 54, rgba->end()), (Bytes{30, 20, 10, 40}));
  // The low half of this word is the pixel depth; the high half already belongs to the compression
  // field.
  EXPECT_EQ(u32_at(*rgba, 28) & 0xFFFF, 32u);
}

TEST(BmpEncode, Refusals) {
  // Returns the message, with "D:" in front when the error kind is Dimensions, so one string
  // comparison covers both.
  auto refuse = [](const DecodedImage& img) {
    auto r = codecs::bmp::encode::encode(img);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().kind == CodecError::Kind::Dimensions
                                   ? "D:" + r.error().message
                                   : r.error().message;
  };
  EXPECT_EQ(refuse(make_image(ImageMode::La8, 1, 1, {1, 2})), "BMP cannot encode mode La8");
  EXPECT_EQ(refuse(make_image(ImageMode::Cmyk8, 1, 1, {1, 2, 3, 4})), "BMP cannot encode mode Cmyk8");
  // The container limit is tested before the pixel bytes are.
  EXPECT_EQ(refuse(make_image(ImageMode::Rgba8, 32768, 32768, {})),
            "D:BMP dimensions or file size exceed the container limits");
  EXPECT_EQ(refuse(make_image(ImageMode::L8, 0x80000000u, 1, {})),
            "D:BMP dimensions or file size exceed the container limits");
}

TEST(BmpEncode, EveryWrittenFileDecodesBack) {
  struct Case {
    ImageMode mode;
    std::uint32_t w, h;
    ImageMode back;
  };
  const std::vector<Case> cases = {
      {ImageMode::L1, 13, 5, ImageMode::L1},     {ImageMode::L8, 7, 3, ImageMode::L8},
      {ImageMode::P8, 5, 4, ImageMode::P8},      {ImageMode::Rgb8, 5, 3, ImageMode::Rgb8},
      {ImageMode::Rgba8, 3, 3, ImageMode::Rgb8},  // uncompressed 32-bit rows read as RGB
      {ImageMode::Rgb8, 1500, 2, ImageMode::Rgb8},
  };
  for (const Case& c : cases) {
    const std::size_t row = c.mode == ImageMode::L1 ? (c.w + 7) / 8 : c.w * bytes_per_pixel(c.mode);
    // For P8 the indexes stay below 6, the number of entries in the 18-byte palette set below.
    DecodedImage img = make_image(c.mode, c.w, c.h, pattern(row * c.h, c.mode == ImageMode::P8 ? 6 : 256));
    // The mask fits the one L1 case: 13 pixels use five bits of the second byte. Another width
    // would need another mask.
    if (c.mode == ImageMode::L1)  // padding bits of packed rows are zero
      for (std::size_t y = 0; y < c.h; ++y) img.pixels[y * row + row - 1] &= 0xF8;
    if (c.mode == ImageMode::P8) img.palette = ImagePalette{pattern(18), {}};
    auto f = encode_default(img, ImageFormat::Bmp);
    ASSERT_TRUE(f) << f.error().display();
    auto back = decode(*f);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->image.mode, c.back);
    EXPECT_EQ(back->image.width, c.w);
    EXPECT_EQ(back->image.height, c.h);
    // The alpha byte is lost on the way back, so the comparison uses the source with each fourth
    // byte removed.
    if (c.mode == ImageMode::Rgba8) {
      Bytes rgb;
      for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        rgb.insert(rgb.end(), img.pixels.begin() + i, img.pixels.begin() + i + 3);
      EXPECT_EQ(back->image.pixels, rgb);
    } else {
      EXPECT_EQ(back->image.pixels, img.pixels) << debug_name(c.mode);
      EXPECT_EQ(back->image.palette, img.palette);
    }
  }
}

TEST(BmpEncode, WorkBudget) {
  const DecodedImage img = make_image(ImageMode::Rgb8, 3000, 4, pattern(3000 * 4 * 3));
  auto plain = encode_default(img, ImageFormat::Bmp);
  ASSERT_TRUE(plain);
  auto unlimited = encode_with_policy(img, ImageFormat::Bmp, BmpEncodeOptions{}, {.max_output_bytes = std::nullopt, .work_limit = UINT64_MAX});
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(*unlimited, *plain);
  // Entry, header, 4 rows of a check before, two within and one after.
  auto limited = encode_with_policy(img, ImageFormat::Bmp, BmpEncodeOptions{}, {.max_output_bytes = std::nullopt, .work_limit = 15});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().resource, ResourceLimit::EncodeWorkUnits);
  // By the count given above the job needs 2 + 4 * 4 = 18 units, so 15 fails and 20 is enough.
  EXPECT_TRUE(encode_with_policy(img, ImageFormat::Bmp, BmpEncodeOptions{}, {.max_output_bytes = std::nullopt, .work_limit = 20}));
}

}  // namespace
}  // namespace kestrine::bmp_encode_test
