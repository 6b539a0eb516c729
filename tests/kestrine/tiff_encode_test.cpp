// The TIFF writer: file layout, refusals and round trips through our reader.
#include <gtest/gtest.h>

#include "decoded_image_util.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/tiff/decode.h"
#include "kestrine/codecs/tiff/encode.h"

namespace tiff_encode_test {

using namespace kestrine;
using namespace kestrine::codecs;
using namespace kestrine::codecs::tiff;

namespace {

Bytes sample_pixels(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
  return b;
}

// (tag, type, count, value) of entry i of the directory at `dir`.
std::array<std::uint32_t, 4> entry(const Bytes& f, std::size_t dir, std::size_t i) {
  const std::uint8_t* p = f.data() + dir + 2 + 12 * i;
  return {le16(p), le16(p + 2), le32(p + 4), le32(p + 8)};
}

TEST(TiffEncode, OnePixelGreyLayout) {
  auto f = encode::encode(make_image(ImageMode::L8, 1, 1, {0x5A}), {});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 123u);
  EXPECT_EQ(f->at(122), 0x5A);
  EXPECT_EQ(le16(f->data() + 8), 9);
  const std::array<std::array<std::uint32_t, 4>, 9> expect = {{{256, 4, 1, 1},
                                                               {257, 4, 1, 1},
                                                               {258, 3, 1, 8},
                                                               {259, 3, 1, 1},
                                                               {262, 3, 1, 1},
                                                               {273, 4, 1, 122},
                                                               {278, 4, 1, 1},
                                                               {279, 4, 1, 1},
                                                               {284, 3, 1, 1}}};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(entry(*f, 8, i), expect[i]) << i;
}

TEST(TiffEncode, ModeEntries) {
  auto l1 = encode::encode(make_image(ImageMode::L1, 10, 1, {0xFF, 0xC0}), {});
  ASSERT_TRUE(l1);
  EXPECT_EQ(le16(l1->data() + 8), 8);
  EXPECT_EQ(l1->size(), 8u + 2 + 12 * 8 + 4 + 2);
  auto rgb = encode::encode(make_image(ImageMode::Rgb8, 1, 1, {1, 2, 3}), {});
  ASSERT_TRUE(rgb);
  EXPECT_EQ(entry(*rgb, 8, 2), (std::array<std::uint32_t, 4>{258, 3, 3, 8 + 2 + 12 * 10 + 4}));
  auto la = encode::encode(make_image(ImageMode::La8, 1, 1, {1, 2}), {});
  EXPECT_EQ(entry(*la, 8, 2), (std::array<std::uint32_t, 4>{258, 3, 2, 0x00080008}));
  EXPECT_EQ(entry(*la, 8, 10), (std::array<std::uint32_t, 4>{338, 3, 1, 2}));
  auto i32 = encode::encode(make_image(ImageMode::I32, 1, 1, {1, 2, 3, 4}), {});
  EXPECT_EQ(entry(*i32, 8, 9), (std::array<std::uint32_t, 4>{339, 3, 1, 2}));
}

TEST(TiffEncode, PredictorTagOnlyWhenApplied) {
  const auto img = make_image(ImageMode::L8, 4, 2, sample_pixels(8));
  for (std::uint8_t compression : {0, 1, 2, 3, 4}) {
    auto f = encode::encode(img, {1, compression});
    ASSERT_TRUE(f);
    const std::size_t dir = le32(f->data() + 4);
    const std::uint16_t n = le16(f->data() + dir);
    bool has_predictor = false;
    for (std::size_t i = 0; i < n; ++i) has_predictor |= entry(*f, dir, i)[0] == 317;
    EXPECT_EQ(has_predictor, compression == 1 || compression == 2) << int(compression);
  }
  auto bad = encode::encode(make_image(ImageMode::L1, 8, 1, {0}), {1, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "TIFF horizontal prediction is incompatible with this bit depth");
}

TEST(TiffEncode, Refusals) {
  auto p = encode::encode(make_image(ImageMode::P8, 1, 1, {0}), {});
  EXPECT_EQ(p.error().kind, CodecError::Kind::Unsupported);
  EXPECT_EQ(p.error().message, "TIFF cannot encode this image mode");
  const auto wide = make_image(ImageMode::L1, 70000, 1, Bytes(8750, 0));
  EXPECT_EQ(encode::encode(wide, {2, 1}).error().message, "compressed TIFF width exceeds format limits");
  auto raw = encode::encode(wide, {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(entry(*raw, 8, 0), (std::array<std::uint32_t, 4>{256, 4, 1, 70000}));
}

TEST(TiffEncode, OddStripIsPaddedBeforeTheDirectory) {
  auto f = encode::encode(make_image(ImageMode::L8, 3, 1, {1, 2, 3}), {2, 3});  // PackBits: 4 bytes
  auto g = encode::encode(make_image(ImageMode::L8, 2, 1, {1, 2}), {2, 3});     // 3 bytes
  ASSERT_TRUE(f && g);
  EXPECT_EQ(le32(f->data() + 4), 12u);
  EXPECT_EQ(le32(g->data() + 4), 12u);
  EXPECT_EQ(g->at(11), 0);
}

TEST(TiffEncode, EveryModeCompressionAndPredictorRoundTrips) {
  struct M {
    ImageMode mode;
    std::size_t bytes_per_row;
  };
  const std::uint32_t w = 37, h = 5;
  for (const M& m : {M{ImageMode::L1, 5}, M{ImageMode::L8, w}, M{ImageMode::La8, 2 * w}, M{ImageMode::Rgb8, 3 * w},
                     M{ImageMode::Rgba8, 4 * w}, M{ImageMode::Cmyk8, 4 * w}, M{ImageMode::L16, 2 * w},
                     M{ImageMode::F32, 4 * w}, M{ImageMode::I32, 4 * w}}) {
    auto img = make_image(m.mode, w, h, sample_pixels(m.bytes_per_row * h));
    for (std::uint8_t compression : {0, 1, 2, 3, 4}) {
      for (std::uint8_t predictor : {0, 1, 2}) {
        if (predictor == 1 && m.mode == ImageMode::L1) continue;
        auto f = encode::encode(img, {predictor, compression});
        ASSERT_TRUE(f) << f.error().debug();
        auto back = decode_ifd(*f, nullptr);
        ASSERT_TRUE(back) << int(m.mode) << " " << int(compression) << " " << back.error().debug();
        EXPECT_EQ(back->image.mode, m.mode);
        EXPECT_EQ(back->image.pixels, img.pixels) << int(m.mode) << " " << int(compression) << " " << int(predictor);
      }
    }
  }
}

}  // namespace
}  // namespace tiff_encode_test
