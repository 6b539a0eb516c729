/*
 * Encodes patterned images as single-entry icons and checks the exact bytes, the refusals and the
 * result of reading them back. image() supplies the pixels and encode() calls the ICO encoder
 * directly, while the last test goes through the library's general encode and decode functions.
 * The payload is a PNG unless bmp_payload is set, and the expected sizes and offsets follow from a
 * 6-byte header plus one 16-byte directory entry, so the payload starts at byte 22.
 */
#include <gtest/gtest.h>

#include "bmp_test_util.h"
#include "decoded_image_util.h"
#include "kestrine/codecs/ico/encode.h"
#include "kestrine/lib.h"

namespace kestrine::ico_encode_test {
namespace {

using namespace bmp_test;

// An image whose pixel bytes follow a simple pattern.
DecodedImage image(ImageMode mode, std::uint32_t w, std::uint32_t h) {
  // L1 packs eight pixels into a byte, and each row starts on a new byte: a width of 2 still takes
  // one.
  const std::size_t row = mode == ImageMode::L1 ? (w + 7) / 8 : w * bytes_per_pixel(mode);
  Bytes pixels(row * h);
  // Since 29 is odd, 256 consecutive bytes all differ, so swapped channels or rows show up in a
  // comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return make_image(mode, w, h, std::move(pixels));
}

CodecResult<Bytes> encode(const DecodedImage& img, IcoEncodeOptions options = {}) {
  return codecs::ico::encode::encode_with_token(img, options, nullptr);
}

TEST(IcoEncode, PngPayloadDirectory) {
  const DecodedImage img = image(ImageMode::Rgba8, 16, 16);
  auto f = encode(img);
  ASSERT_TRUE(f);
  const Bytes png = *encode_default(img, ImageFormat::Png);
  // These bytes are type 1, one entry, 16 by 16, and 32 bits per pixel; the payload's length and
  // its offset, 22, follow.
  Bytes head = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 0, 0, 32, 0};
  le(head, png.size(), 4);
  le(head, 22, 4);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 22), head);
  EXPECT_EQ(Bytes(f->begin() + 22, f->end()), png);

  auto big = encode(image(ImageMode::L8, 256, 256));
  ASSERT_TRUE(big);
  // A directory dimension is a single byte, so 256 is stored as 0.
  EXPECT_EQ((*big)[6], 0);
  EXPECT_EQ((*big)[7], 0);
}

TEST(IcoEncode, Refusals) {
  auto refuse = [](const DecodedImage& img, IcoEncodeOptions options) {
    auto r = encode(img, std::move(options));
    EXPECT_FALSE(r);
    // An unexpected success returns an empty string, so the message comparison fails as well.
    return r ? std::string() : r.error().message;
  };
  const DecodedImage small = image(ImageMode::Rgb8, 16, 16);
  EXPECT_EQ(refuse(image(ImageMode::Rgb8, 257, 1), {}), "ICO entries cannot exceed 256 by 256 pixels");
  EXPECT_TRUE(encode(small, {.sizes = {{16, 16}}}));
  EXPECT_EQ(refuse(small, {.sizes = {{32, 32}}}), "ICO sizes must contain exactly the source dimensions");
  EXPECT_EQ(refuse(small, {.sizes = {{16, 16}, {32, 32}}}),
            "ICO sizes must contain exactly one width-height pair");
  // All three modes are refused with a message that names L8, even for L1 and P8.
  for (ImageMode mode : {ImageMode::L1, ImageMode::P8, ImageMode::L8})
    EXPECT_EQ(refuse(image(mode, 2, 2), {.sizes = {}, .bmp_payload = true}), "BMP-backed ICO cannot encode color type L8");
  EXPECT_EQ(refuse(image(ImageMode::La8, 2, 2), {.sizes = {}, .bmp_payload = true}),
            "BMP-backed ICO cannot encode color type La8");
  EXPECT_EQ(codecs::ico::encode::encode_directory(0, 2, Bytes{1}, 32, nullptr).error().message,
            "ICO entry dimensions must be between 1 and 256");
  auto png_error = encode(image(ImageMode::Rgb32F, 1, 1));
  ASSERT_FALSE(png_error);
  // Only the prefix is pinned; the rest of the text comes from the PNG encoder's own error.
  EXPECT_EQ(png_error.error().message.rfind("embedded ICO PNG encode: ", 0), 0u);
}

TEST(IcoEncode, BitmapPayloads) {
  auto rgb = encode(image(ImageMode::Rgb8, 3, 2), {.sizes = {}, .bmp_payload = true});
  ASSERT_TRUE(rgb);
  // Three 24-bit pixels take 9 bytes, padded to 12. The total is 22 + 40 + 2 x 12 + 2 x 4 for the
  // mask = 94.
  ASSERT_EQ(rgb->size(), 94u);
  EXPECT_EQ((*rgb)[12], 24);
  // The stored height is 4, twice the 2 visible rows, yet the image size field counts only the 24
  // colour bytes and not the mask.
  Bytes header = dib_header(3, 4, 24);
  set_le(header, 20, 24, 4);
  set_le(header, 24, 3780, 4);
  set_le(header, 28, 3780, 4);
  EXPECT_EQ(Bytes(rgb->begin() + 22, rgb->begin() + 62), header);
  EXPECT_EQ(Bytes(rgb->begin() + 86, rgb->end()), Bytes(8, 0));  // the AND mask

  const DecodedImage rgba_img = image(ImageMode::Rgba8, 2, 2);
  auto rgba = encode(rgba_img, {.sizes = {}, .bmp_payload = true});
  ASSERT_TRUE(rgba);
  // The payload is 40 + 2 x 8 = 56 bytes, so a 32-bit icon is written without mask rows.
  ASSERT_EQ(rgba->size(), 22u + 56);
  EXPECT_EQ((*rgba)[12], 32);
  // The first stored row is the image's bottom row, BGRA.
  const std::uint8_t* bottom = &rgba_img.pixels[8];
  EXPECT_EQ(Bytes(rgba->begin() + 62, rgba->begin() + 66), (Bytes{bottom[2], bottom[1], bottom[0], bottom[3]}));
}

TEST(IcoEncode, ReadBackGivesTheImage) {
  struct Case {
    ImageMode mode;
    bool bmp_payload;
  };
  for (const Case& c : std::vector<Case>{{ImageMode::Rgba8, false}, {ImageMode::L8, false},
                                         {ImageMode::Rgb8, true}, {ImageMode::Rgba8, true}}) {
    // The odd width makes a 24-bit row 15 bytes long, so reading back also has to skip a padding
    // byte.
    const DecodedImage img = image(c.mode, 5, 3);
    auto f = encode_with_policy(img, ImageFormat::Ico, IcoEncodeOptions{.sizes = {}, .bmp_payload = c.bmp_payload}, {});
    ASSERT_TRUE(f) << f.error().display();
    auto back = decode(*f);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->format, ImageFormat::Ico);
    EXPECT_EQ(back->image.width, 5u);
    EXPECT_EQ(back->image.height, 3u);
    if (!c.bmp_payload) {
      EXPECT_EQ(back->image.pixels, img.pixels);
    } else if (c.mode == ImageMode::Rgba8) {
      EXPECT_EQ(back->image.pixels, img.pixels);
    } else {  // a 24-bit payload reads back opaque
      Bytes rgba;
      for (std::size_t i = 0; i < img.pixels.size(); i += 3)
        rgba.insert(rgba.end(), {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], 255});
      EXPECT_EQ(back->image.pixels, rgba);
    }
  }
}

}  // namespace
}  // namespace kestrine::ico_encode_test
