/*
 * Checks the JPEG encoder at two levels: whole files made from small images, and the bit coder
 * called directly. Marker, length and entropy bytes are compared with literals that follow from
 * the JPEG format, while refused input is compared by message or error kind. Other tests hold two
 * routes to the same result, such as the zigzag coder against the packet coder, or encoding with a
 * work token against encoding without. The last test goes through the decoder and allows a bounded
 * error, because the coding is lossy. The generators have fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/encode/entry.h"
#include "kestrine/codecs/jpeg/encode/huffman.h"
#include "kestrine/codecs/jpeg/encode/marker.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/lib.h"
#include "jpeg_encode_test_util.h"

namespace kestrine::codecs::jpeg::jpeg_encode_stream_test {
namespace {

using namespace encode;
using namespace jpeg_encode_test;

TEST(JpegEncodeStream, GreyConstantFile) {
  const Bytes file = encoded(image(8, 8, ImageMode::L8, Bytes(64, 128)));
  // The size adds up as SOI 2, JFIF 18, one quantisation table 69, frame header 13, DC table 33,
  // AC table 183, scan header 10, one scan byte and EOI 2, which is 331. A second table of any
  // kind for a grey image would break it.
  ASSERT_EQ(file.size(), 331u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_TRUE(contains(file, {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00}));
  // Samples of 128 centre to 0, so the block is DC size 0 (00) and end of block (1010). Padding
  // the six bits with ones gives 00101011, or 0x2B.
  EXPECT_TRUE(contains(file, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x2B, 0xFF, 0xD9}));
  // White gives a DC of 127 * 8 = 1016, and the step of 8 makes it 127. Its code is 11110, then
  // 1111111, then 1010 for end of block: exactly 16 bits, so F7 FA has no padding.
  EXPECT_EQ(scan_of(encoded(image(8, 8, ImageMode::L8, Bytes(64, 255)))), (Bytes{0xF7, 0xFA}));
}

TEST(JpegEncodeStream, LastPositionBlock) {
  CompData c;
  c.blocks.resize(1);
  // Index 63 is last in both row and zigzag order, so 62 zero AC positions come before this value
  // and no end-of-block code may follow it.
  c.blocks[0][63] = 1;
  c.blocks_w = c.blocks_h = 1;
  const auto& t = huffman::standard_derived_tables::tables();
  Bytes out;
  encode_baseline_without_token(out, std::span(&c, 1), 1, 1, {&t[0], &t[1]}, {&t[2], &t[3]}, 0);
  // The bits are 00 for DC, three 11-bit codes for 16 zeros each, the 16-bit code for 14 zeros and
  // size 1, and the value bit 1. These 52 bits are padded to 56, and the 0xFF that arises in the
  // fourth byte takes a stuffed 0x00, giving eight bytes.
  EXPECT_EQ(out, (Bytes{0x3F, 0xCF, 0xF9, 0xFF, 0x00, 0x3F, 0xFD, 0x7F}));
}

// The quantised packet's masks and coder give the bits of the plain packet coder:
// empty blocks, long zero runs, a last position set, values past the ready
// codes.
TEST(JpegEncodeStream, ZigzagCoderEqualsPacketCoder) {
  std::mt19937 rng(21);
  const auto& t = huffman::standard_derived_tables::tables();
  // DC tables stand at 0 and 1 and AC tables at 2 and 3, so the pairs are 0 with 2 and 1 with 3.
  // The ready codes must have the same index as their pair.
  const huffman::BlockTables tables[2] = {{&t[0], &t[2], huffman::standard_ac_ready(0).data()},
                                          {&t[1], &t[3], huffman::standard_ac_ready(1).data()}};
  for (int round = 0; round < 300; ++round) {
    CoefficientPacket packet{};
    // A coefficient is filled with a chance of 1 in 2 + 10 * (4 - density): 1 in 32 at density 1
    // and 1 in 2 at density 4. Every third round draws from -1000 to 999, the others from -30 to
    // 29.
    const int density = round % 5;  // 0: empty, then sparser to denser
    for (std::size_t i = 0; i < 256; ++i)
      if (density && rng() % (2 + 10 * (4 - density)) == 0)
        packet[i] = static_cast<std::int16_t>(static_cast<int>(rng() % (round % 3 ? 60 : 2000)) - (round % 3 ? 30 : 1000));
    // Sets position 63 of one lane. In round 0 the density is 0 as well, so lane 0 holds nothing
    // but this value after its zeros.
    if (round % 7 == 0) packet[4 * 63 + round % 4] = 1;
    QuantisedPacket zz;
    // The packet interleaves its lanes, with position p of lane l at 4 * p + l, while the
    // quantised packet keeps them apart at 64 * l + p. Entry 9 is position 2 of lane 1 and moves
    // to 66.
    for (std::size_t i = 0; i < 256; ++i) zz.values[64 * (i % 4) + i / 4] = packet[i];
    // The masks must be built after the values are in place, since code_zigzag_block is given no
    // other account of which positions are set.
    mark_nonzero(zz);
    for (std::size_t lane = 0; lane < 4; ++lane) {
      // Fresh records for each lane keep a difference in one block from spilling into the
      // comparison of the next.
      huffman::RawBitRecord a, b;
      huffman::code_packet_block(a, packet, lane, round - 150, tables[lane % 2]);
      huffman::code_zigzag_block(b, zz, lane, round - 150, tables[lane % 2]);
      ASSERT_EQ(a.words, b.words);
      ASSERT_EQ(a.bits, b.bits);
      ASSERT_EQ(a.acc, b.acc);
    }
  }
}

TEST(JpegEncodeStream, RestartMarkers) {
  JpegEncodeOptions o;
  o.restart_rows = 2;
  // One MCU per row, six rows: markers after MCUs 2 and 4 only.
  Bytes px(8 * 48);
  std::mt19937 rng(1);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  const Bytes file = encoded(image(8, 48, ImageMode::L8, px), o);
  // The interval is written in MCUs, not rows: 2 rows of 1 MCU give 0x0002.
  EXPECT_TRUE(contains(file, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x02}));
  EXPECT_EQ(restart_markers(scan_of(file)), (Bytes{0xD0, 0xD1}));
  auto back = decode::decode(file, nullptr);
  ASSERT_TRUE(back);
  auto plain = decode::decode(encoded(image(8, 48, ImageMode::L8, px)), nullptr);
  ASSERT_TRUE(plain);
  // Noise does not survive lossy coding exactly, so the reference is the decoded file without
  // restarts, not px. Restart markers change how the DC differences are coded, not the
  // coefficients, so the pixels must match exactly.
  EXPECT_EQ(back->image.pixels, plain->image.pixels);
}

TEST(JpegEncodeStream, Limits) {
  JpegEncodeOptions o;
  // A row of 8000 grey pixels has 1000 MCUs, so 65 rows make 65000, which fits the 16-bit
  // interval, and 66 rows make 66000, which does not. The image has a single MCU row, so the limit
  // applies to the interval even where no marker would fall due.
  o.restart_rows = 65;
  EXPECT_EQ(failure(image(8000, 1, ImageMode::L8, Bytes(8000)), o), "encoded");
  o.restart_rows = 66;
  EXPECT_EQ(failure(image(8000, 1, ImageMode::L8, Bytes(8000)), o), "JPEG restart interval exceeds 65535 MCUs");
  o.restart_rows = 255;
  // 2056 pixels are 257 MCUs, and 257 * 255 = 65535, the largest interval the field can hold.
  EXPECT_TRUE(contains(encoded(image(2056, 1, ImageMode::L8, Bytes(2056)), o), {0xFF, 0xDD, 0x00, 0x04, 0xFF, 0xFF}));
  o = {};
  // The segment length counts its own two bytes, so 65533 bytes of payload give 0xFFFF and one
  // byte more is refused.
  o.exif = Bytes(65533, 7);
  EXPECT_TRUE(contains(encoded(image(8, 8, ImageMode::L8, Bytes(64))), {0xFF, 0xDB}));
  EXPECT_TRUE(contains(encoded(image(8, 8, ImageMode::L8, Bytes(64)), o), {0xFF, 0xE1, 0xFF, 0xFF, 7}));
  o.exif = Bytes(65534, 7);
  EXPECT_EQ(failure(image(8, 8, ImageMode::L8, Bytes(64)), o), "JPEG EXIF payload is too large");
  // A payload that is set but empty still writes its segment, with length 2, directly before the
  // quantisation table.
  o.exif = Bytes{};
  EXPECT_TRUE(contains(encoded(image(8, 8, ImageMode::L8, Bytes(64)), o), {0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDB}));
}

TEST(JpegEncodeEntry, RefusedModesAndOptions) {
  struct Case {
    ImageMode mode;
    std::size_t bpp;
    const char* message;
  } cases[] = {{ImageMode::La8, 2, "JPEG cannot encode mode La8"},
               {ImageMode::Rgba8, 4, "JPEG cannot encode mode Rgba8"},
               {ImageMode::P8, 1, "JPEG cannot encode mode P8"},
               {ImageMode::L16, 2, "JPEG cannot encode mode L16"}};
  // Four pixels times the bytes per pixel gives a buffer of the right length, so the mode is the
  // one thing left to refuse.
  for (const auto& c : cases) EXPECT_EQ(failure(image(2, 2, c.mode, Bytes(4 * c.bpp))), c.message);
  JpegEncodeOptions o;
  o.subsampling = 4;
  EXPECT_EQ(failure(image(2, 2, ImageMode::Rgb8, Bytes(12)), o), "JPEG subsampling index is out of range");
  o = {};
  o.progressive = true;
  EXPECT_EQ(failure(image(2, 2, ImageMode::Cmyk8, Bytes(16)), o), "progressive CMYK JPEG encoding is not supported");
  // Progressive is still set here, so the message must stay the same when optimize joins it.
  o.optimize = true;
  EXPECT_EQ(failure(image(2, 2, ImageMode::Cmyk8, Bytes(16)), o), "progressive CMYK JPEG encoding is not supported");
  // A side past the 16-bit frame field.
  EXPECT_EQ(failure(image(65536, 1, ImageMode::L1, Bytes(8192))), "JPEG dimensions exceed 65535 pixels");
}

TEST(JpegEncodeEntry, TokenRoutes) {
  const auto im = image(31, 33, ImageMode::Rgb8, Bytes(31 * 33 * 3, 90));
  const WorkToken unlimited = WorkToken::unlimited();
  EXPECT_EQ(encoded(im, {}, &unlimited), encoded(im));
  // Chroma planes whose reduced size equals the image's are still averaged.
  for (std::uint8_t sub : {1, 2}) {
    JpegEncodeOptions o;
    o.subsampling = sub;
    // The padded half width of 8 pixels is 8 * ((8 + 15) / 16) = 8, and half of one row rounds up
    // to 1, so equal plane sizes do not show that averaging can be skipped.
    const auto tiny = image(8, 1, ImageMode::Rgb8, noise(24, 3));
    EXPECT_EQ(encoded(tiny, o, &unlimited), encoded(tiny, o)) << int(sub);
  }
  const WorkToken cancelled = WorkToken::unlimited();
  cancelled.cancel();
  // The mode is unsupported and 3 bytes are too few for 2x2 La8, yet the result must be Cancelled:
  // the token is consulted before the input is judged.
  auto r = encode_with_token(image(2, 2, ImageMode::La8, Bytes(3)), {}, &cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Cancelled);
  const WorkToken small = WorkToken::limited(3, ResourceLimit::EncodeWorkUnits);
  r = encode_with_token(im, {}, &small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  // Through the library entry: a work limit, then no limit at all.
  auto limited = encode_with_policy(im, ImageFormat::Jpeg, JpegEncodeOptions{}, {.max_output_bytes = {}, .work_limit = 3});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().resource, ResourceLimit::EncodeWorkUnits);
  auto open = encode_with_policy(im, ImageFormat::Jpeg, JpegEncodeOptions{}, {.max_output_bytes = {}, .work_limit = UINT64_MAX});
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, encoded(im));
}

// Every mode and subsampling decodes with our decoder close to its source.
TEST(JpegEncodeEntry, RoundTrips) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{17u, 13u}, std::pair{32u, 32u}, std::pair{17u, 40u}, std::pair{1u, 1u}}) {
    for (ImageMode mode : {ImageMode::L8, ImageMode::Rgb8, ImageMode::Cmyk8}) {
      const std::size_t bpp = mode == ImageMode::L8 ? 1 : mode == ImageMode::Rgb8 ? 3 : 4;
      // The largest sample is 100 + 31 * 2 + 3 * 20 = 222, so the ramp written below never wraps
      // round a byte, which would put a hard edge in the picture.
      Bytes px(std::size_t{w} * h * bpp);
      // Smooth content so the error stays small.
      for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(100 + (i / bpp) % w * 2 + i % bpp * 20);
      for (std::uint8_t sub : {0, 1, 2, 3}) {
        JpegEncodeOptions o;
        o.subsampling = sub;
        o.quality = 95;
        const Bytes file = encoded(image(w, h, mode, px), o);
        auto back = decode::decode(file, nullptr);
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(back->image.width, w);
        EXPECT_EQ(back->image.height, h);
        // The mode must match before the pixels are compared, because the loop below indexes the
        // decoded buffer by the source's size.
        ASSERT_EQ(back->image.mode, mode);
        int worst = 0;
        for (std::size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(back->image.pixels[i] - px[i]));
        EXPECT_LE(worst, 12) << w << "x" << h << " sub " << int(sub);
      }
    }
  }
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_encode_stream_test
