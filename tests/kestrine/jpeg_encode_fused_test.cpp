#include <gtest/gtest.h>

#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/encode/planes.h"
#include "kestrine/codecs/jpeg/encode/stream420.h"
#include "kestrine/codecs/jpeg/encode/whole_image.h"
#include "jpeg_encode_test_util.h"

namespace kestrine::codecs::jpeg::jpeg_encode_fused_test {
namespace {

using namespace encode;
using namespace jpeg_encode_test;

const WorkToken UNLIMITED = WorkToken::unlimited();

Bytes rgb_noise(std::uint32_t w, std::uint32_t h, unsigned seed) { return noise(std::size_t{w} * h * 3, seed); }

JpegEncodeOptions with_quality(std::uint8_t q) {
  JpegEncodeOptions o;
  o.quality = q;
  return o;
}

struct Tables {
  std::vector<QuantTable> tables;
  QuantDivisors luma, chroma;
  explicit Tables(std::uint8_t q)
      : tables{scaled_table(BASE_LUMA, q), scaled_table(BASE_CHROMA, q)},
        luma(quant_divisors(tables[0])),
        chroma(quant_divisors(tables[1])) {}
};

Bytes fused(const DecodedImage& im, const JpegEncodeOptions& o) {
  const Tables t(o.quality.value_or(75));
  auto r = encode_baseline_420_mcu_row_streaming(Interleaved{im.pixels}, im.width, im.height, t.tables, t.luma,
                                                 t.chroma, o);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

Bytes planes_road(const DecodedImage& im, const JpegEncodeOptions& o) {
  const Tables t(o.quality.value_or(75));
  auto p = rgb_to_ycbcr_420_batch(im.pixels, im.width, im.height);
  EXPECT_TRUE(p);
  auto r = encode_baseline_420_mcu_row_streaming(
      Planes{p->y, p->cb, p->cr, 8 * ((im.width + 15) / 16), (im.height + 1) / 2}, im.width, im.height, t.tables,
      t.luma, t.chroma, o);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

TEST(JpegEncodeFused, HeaderSegments) {
  const Bytes file = encoded(image(32, 32, ImageMode::Rgb8, rgb_noise(32, 32, 1)));
  const Bytes start = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                       0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), start);
  EXPECT_TRUE(contains(file, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x20, 0x00, 0x20, 0x03, 0x01, 0x22, 0x00, 0x02,
                              0x11, 0x01, 0x03, 0x11, 0x01}));
  EXPECT_TRUE(contains(file, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}));
  EXPECT_EQ(Bytes(file.end() - 2, file.end()), (Bytes{0xFF, 0xD9}));
}

// The streaming road against the whole-image coder, which a token selects:
// dummy luma blocks right of width 17 and below height 40, edge packets,
// DC predictors across rows and restart markers must give the same bytes.
// The interleaved road repeats the last image row below the image before
// conversion, so its images end in two equal rows to share the chroma.
TEST(JpegEncodeFused, EqualsWholeImageCoder) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t quality;
    std::uint32_t restart_rows;
  } cases[] = {{17, 64, 75, 0}, {17, 40, 75, 0}, {25, 40, 90, 1}, {40, 17, 75, 0}, {33, 47, 50, 2},
               {17, 64, 25, 0}, {17, 40, 10, 0}, {25, 34, 25, 1}, {100, 61, 1, 3},  {32, 32, 75, 0},
               {1, 1024, 75, 1}, {1024, 1, 90, 0}, {1, 1024, 20, 0}};
  for (const auto& c : cases) {
    Bytes px = rgb_noise(c.w, c.h, c.w * 100 + c.h);
    if (c.h > 1) std::copy_n(px.end() - 6 * c.w, 3 * c.w, px.end() - 3 * c.w);
    JpegEncodeOptions o = with_quality(c.quality);
    if (c.restart_rows) o.restart_rows = c.restart_rows;
    const auto im = image(c.w, c.h, ImageMode::Rgb8, px);
    const Bytes road = encoded(im, o);
    EXPECT_EQ(road, c.quality >= 26 ? fused(im, o) : planes_road(im, o)) << c.w << "x" << c.h;
    EXPECT_EQ(road, encoded(im, o, &UNLIMITED)) << c.w << "x" << c.h << " q" << int(c.quality);
  }
}

TEST(JpegEncodeFused, RestartEveryTwoRows) {
  // Three MCU columns, 20 MCU rows: a marker before rows 2, 4, ..., 18.
  const auto im = image(48, 320, ImageMode::Rgb8, rgb_noise(48, 320, 3));
  JpegEncodeOptions o;
  o.restart_rows = 2;
  const Bytes file = encoded(im, o);
  EXPECT_TRUE(contains(file, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x06}));
  EXPECT_EQ(restart_markers(scan_of(file)), (Bytes{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));
  EXPECT_EQ(file, encoded(im, o, &UNLIMITED));
  o.restart_rows = 1366;  // 3 x 1366 = 4098 MCUs fits; a wider image does not
  EXPECT_EQ(failure(image(48 * 17, 16, ImageMode::Rgb8, rgb_noise(48 * 17, 16, 4)), o),
            "JPEG restart interval exceeds 65535 MCUs");
  o.restart_rows = 1;
  EXPECT_TRUE(restart_markers(scan_of(encoded(image(64, 16, ImageMode::Rgb8, rgb_noise(64, 16, 5)), o))).empty());
}

// The quality bounds only a search inside the coder: the same planes and
// tables give the same bytes at 25 and 26.
TEST(JpegEncodeFused, QualityDoesNotChangeCoding) {
  const auto im = image(70, 50, ImageMode::Rgb8, rgb_noise(70, 50, 6));
  const Tables t(25);
  auto p = rgb_to_ycbcr_420_batch(im.pixels, 70, 50);
  ASSERT_TRUE(p);
  Bytes files[2];
  for (int i = 0; i < 2; ++i) {
    auto r = encode_baseline_420_mcu_row_streaming(Planes{p->y, p->cb, p->cr, 40, 25}, 70, 50, t.tables, t.luma,
                                                   t.chroma, with_quality(static_cast<std::uint8_t>(25 + i)));
    ASSERT_TRUE(r);
    files[i] = *r;
  }
  EXPECT_EQ(files[0], files[1]);
}

// Which encoder writes the file, against direct calls. 48 x 34 tells the
// interleaved road from the others: its chroma below row 34 repeats image
// row 33, the planes' chroma repeats the average of rows 32 and 33.
TEST(JpegEncodeFused, Routes) {
  const auto square = image(32, 32, ImageMode::Rgb8, rgb_noise(32, 32, 7));
  EXPECT_EQ(encoded(square), fused(square, {}));
  const auto tall = image(48, 34, ImageMode::Rgb8, rgb_noise(48, 34, 8));
  EXPECT_EQ(encoded(tall), fused(tall, {}));
  EXPECT_NE(encoded(tall), planes_road(tall, {}));
  EXPECT_EQ(encoded(tall, with_quality(25)), planes_road(tall, with_quality(25)));
  EXPECT_NE(encoded(tall, with_quality(25)), fused(tall, with_quality(25)));
  const auto q25 = image(64, 64, ImageMode::Rgb8, rgb_noise(64, 64, 9));
  EXPECT_EQ(encoded(q25, with_quality(25)), planes_road(q25, with_quality(25)));
  // The routes read the quality as given, the tables clamp it to 1..100.
  EXPECT_EQ(encoded(tall, with_quality(0)), planes_road(tall, with_quality(0)));
  EXPECT_EQ(encoded(tall, with_quality(200)), fused(tall, with_quality(200)));
  EXPECT_EQ(encoded(tall, with_quality(200)), encoded(tall, with_quality(100)));
  // Below 1024 pixels every 4:2:0 image takes the whole-image path.
  const auto small = image(16, 16, ImageMode::Rgb8, rgb_noise(16, 16, 10));
  EXPECT_EQ(encoded(small, with_quality(25)), encoded(small, with_quality(25), &UNLIMITED));
  const auto odd = image(31, 33, ImageMode::Rgb8, rgb_noise(31, 33, 11));
  EXPECT_EQ(encoded(odd), encoded(odd, {}, &UNLIMITED));
  // Subsampling indexes 2 and 3 are one name.
  JpegEncodeOptions two;
  two.subsampling = 2;
  EXPECT_EQ(encoded(tall, two), encoded(tall));
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_encode_fused_test
