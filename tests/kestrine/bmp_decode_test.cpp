/*
 * Decodes BMP files assembled in memory and compares the result with exact pixels, modes, palettes
 * or errors. Most tests describe a file through the fields of a Bmp value, turn it into bytes with
 * file(), and pass it to the codec through the local decode wrapper. The tables keep the expected
 * outcome beside each input, so a change in check order or in a reported offset shows up as a
 * mismatch. The budget test instead enters through the policy-checked library call, where a work
 * limit can be set.
 */
#include <gtest/gtest.h>

#include "bmp_test_util.h"
#include "kestrine/codecs/bmp/decode.h"
#include "kestrine/lib.h"

namespace kestrine::bmp_decode_test {
namespace {

using namespace bmp_test;
using Kind = CodecError::Kind;

// Calls the codec itself with a null second argument, so no policy checks come before it.
CodecResult<DecodedImage> decode(const Bytes& f) { return codecs::bmp::decode::decode(f, nullptr); }

// An unexpected success is recorded as a failure and yields an empty Seen, so the remaining table
// rows still run and error() is not called on a success.
Seen decode_error(const Bytes& f) {
  auto r = decode(f);
  EXPECT_FALSE(r);
  return r ? Seen{} : seen(r.error());
}

// A 256-entry palette that is no ramp, so indexed files stay P8.
Bytes colour_palette() { return grey_entries(256, [](std::size_t i) { return 255 - i; }); }

TEST(BmpDecode, Refusals) {
  // The file declares five palette entries but is cut after three, at 54 + 12 = 66. The expected
  // need is 70, the end of the fourth entry, and not 74, the end of the whole palette.
  Bytes short_palette = file({.bits = 24, .colours = 5});
  short_palette.resize(54 + 12);
  // Entry 3 is 0 instead of 3, which spoils the ramp. A palette of 300 entries that does follow
  // the ramp is accepted further down, so this one entry makes the difference.
  Bytes not_ramp = grey_entries(300, [](std::size_t i) { return i == 3 ? 0 : i; });
  struct Case {
    Bytes input;
    // In order: message, total input length needed (0 when more data would not help), kind,
    // context name and the offset where that context starts.
    Seen error;
  };
  // Where the sizes come from: a one-bit row of 16384 pixels takes 2048 bytes, and its pixels
  // start at 62, after 54 header and 8 palette bytes. A single 24-bit pixel is padded to a
  // four-byte row, so pixels placed at 100 need 104 bytes.
  const std::vector<Case> cases = {
      {file({.width = 16385}),
       {"BMP images wider or taller than 16384 pixels are unsupported; this one is 16385x1", 0, Kind::Unsupported,
        "bmp_dib_header", 18}},
      {file({.height = -20000}),
       {"BMP images wider or taller than 16384 pixels are unsupported; this one is 1x20000", 0, Kind::Unsupported,
        "bmp_dib_header", 18}},
      {file({.height = 0}),
       {"BMP dimensions are empty or exceed the supported bounds", 0, Kind::Malformed, "bmp_dib_header", 18}},
      {file({.header = 12, .width = 0}), {"BMP width must be positive", 0, Kind::Malformed, "bmp_dib_header", 18}},
      // The bounds admit 16,384 x -16,384; the missing rows fail next.
      {file({.width = 16384, .height = -16384, .bits = 1, .palette = black_white()}),
       {"truncated BMP pixel data", 62 + 2048ull * 16384, Kind::NeedMoreData, "bmp_pixels", 62}},
      {file({.bits = 4, .palette = ramp(16), .pixels = Bytes(4, 0)}),
       {"Quarne rejects four-bit BMP grayscale palettes", 0, Kind::Malformed, "bmp_palette", 54}},
      {file({.bits = 4, .colours = 2, .palette = black_white(), .pixels = Bytes(4, 0)}),
       {"Quarne rejects four-bit BMP grayscale palettes", 0, Kind::Malformed, "bmp_palette", 54}},
      {file({.bits = 8, .colours = 300, .palette = not_ramp, .pixels = Bytes(4, 0)}),
       {"BMP indexed palette contains more than 256 entries", 0, Kind::Malformed, "bmp_palette", 54}},
      {short_palette, {"truncated BMP palette", 70, Kind::NeedMoreData, "bmp_palette", 66}},
      {file({.bits = 24, .compression = 1}),
       {"BMP RLE compression requires indexed pixels", 0, Kind::Malformed, "bmp_dib_header", 30}},
      {file({.bits = 24, .data_offset = 100}),
       {"truncated BMP pixel data", 104, Kind::NeedMoreData, "bmp_pixels", 100}},
      {file({.bits = 8, .compression = 1, .palette = colour_palette(), .data_offset = 5000}),
       {"truncated BMP RLE command count", 5001, Kind::NeedMoreData, "bmp_rle", 5000}},
      {file({.header = 56, .bits = 32, .compression = 3, .masks = Bytes(16, 0)}),
       {"unsupported BMP bitfields layout", 0, Kind::Unsupported, "bmp_bitfields", 54}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.input), c.error);
}

TEST(BmpDecode, RleStreamErrors) {
  const Bmp base = {.width = 4, .height = 2, .bits = 8, .compression = 1, .palette = colour_palette()};
  // The stream starts after the 54 header bytes and 256 four-byte palette entries, at 1078.
  const std::size_t at = 54 + 1024;
  struct Case {
    Bytes stream;
    Seen error;
  };
  // The needed length is counted to the end of the missing item. In {3, 5, 0, 2} the delta x would
  // be the fifth byte, hence at + 5; a literal of four pixels after its two command bytes needs at
  // + 6. The first stream is complete but leaves the second row with two of its four pixels, and
  // an explicit end of bitmap there is an error, not a reason to fill with zeros.
  const std::vector<Case> cases = {
      {{3, 5, 0, 0, 2, 7, 0, 1},
       {"BMP RLE stream ended before filling the canvas", 0, Kind::Malformed, "bmp_rle", at}},
      {{3, 5, 0, 2}, {"truncated BMP RLE delta x", at + 5, Kind::NeedMoreData, "bmp_rle", at}},
      {{3, 5, 0, 2, 1}, {"truncated BMP RLE delta y", at + 6, Kind::NeedMoreData, "bmp_rle", at}},
      {{3, 5, 0}, {"truncated BMP RLE command value", at + 4, Kind::NeedMoreData, "bmp_rle", at}},
      {{0, 4, 1, 2}, {"truncated BMP RLE literal run", at + 6, Kind::NeedMoreData, "bmp_rle", at}},
  };
  for (const Case& c : cases) {
    // A fresh copy per case leaves the stream as the one thing that varies.
    Bmp b = base;
    b.pixels = c.stream;
    EXPECT_EQ(decode_error(file(b)), c.error);
  }
}

struct Expect {
  Bmp bmp;
  ImageMode mode;
  Bytes pixels;
  Bytes palette_rgb = {};  // P8 only; empty: not compared
};

TEST(BmpDecode, PixelsAndModes) {
  Bytes first_run = colour_palette();
  // Rows are stored bottom-up unless the height is negative, and padded to four bytes. In the last
  // case the pixel bytes read as 0x7700CDAB: mask 0xF000 picks 0xC, which scales by 255 / 15 to
  // 0xCC, mask 0x0F picks 0xB and gives 0xBB, and mask 0xFF000000 gives 0x77. In the 16-bit case
  // 0x0421 holds 1 in each channel, and 255 / 31 comes out as 8.
  const std::vector<Expect> cases = {
      // 1 bit: black, white is packed grey; white, black and other palettes are indexed.
      {{.width = 10, .height = 2, .bits = 1, .palette = black_white(),
        .pixels = {0xA5, 0xC0, 0, 0, 0xFF, 0xFF, 0, 0}},
       ImageMode::L1, {0xFF, 0xFF, 0xA5, 0xC0}},
      {{.width = 3, .bits = 1, .palette = {255, 255, 255, 0, 0, 0, 0, 0}, .pixels = {0xA0, 0, 0, 0}},
       ImageMode::P8, {1, 0, 1}, {255, 255, 255, 0, 0, 0}},
      {{.width = 3, .bits = 1, .colours = 1, .palette = {0, 0, 0, 0}, .pixels = {0x00, 0, 0, 0}},
       ImageMode::L1, {0x00}},
      {{.width = 3, .bits = 1, .colours = 3, .palette = ramp(3), .pixels = {0x80, 0, 0, 0}},
       ImageMode::P8, {1, 0, 0}, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {{.width = 3, .bits = 4, .colours = 3, .palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0},
        .pixels = {0x21, 0x00, 0, 0}},
       ImageMode::P8, {2, 1, 0}, {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      // 8 bits: the ramp is grey; black, white keeps index 1 white.
      {{.width = 2, .bits = 8, .colours = 300, .palette = grey_entries(300, [](std::size_t i) { return i % 256; }),
        .pixels = {7, 200, 0, 0}},
       ImageMode::L8, {7, 200}},
      {{.width = 2, .bits = 8, .colours = 2, .palette = black_white(), .pixels = {1, 0, 0, 0}},
       ImageMode::P8, {1, 0}, {0, 0, 0, 255, 255, 255}},
      // 16 bits: five bits a channel scaled by 255 / 31.
      {{.width = 2, .bits = 16, .pixels = {0xFF, 0x7F, 0x21, 0x04}}, ImageMode::Rgb8, {255, 255, 255, 8, 8, 8}},
      // 24 bits bottom-up and top-down.
      {{.width = 1, .height = 2, .bits = 24, .pixels = {1, 2, 3, 0, 4, 5, 6, 0}},
       ImageMode::Rgb8, {6, 5, 4, 3, 2, 1}},
      {{.width = 1, .height = -2, .bits = 24, .pixels = {1, 2, 3, 0, 4, 5, 6, 0}},
       ImageMode::Rgb8, {3, 2, 1, 6, 5, 4}},
      {{.width = 1, .bits = 32, .pixels = {1, 2, 3, 4}}, ImageMode::Rgb8, {3, 2, 1}},
      {{.header = 124, .width = 1, .bits = 32, .compression = 3,
        .masks = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}, .pixels = {1, 2, 3, 4}},
       ImageMode::Rgba8, {3, 2, 1, 4}},
      {{.width = 1, .bits = 32, .compression = 3,
        .masks = {0, 0xF0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0xFF}, .pixels = {0xAB, 0xCD, 0, 0x77}},
       ImageMode::Rgb8, {0xCC, 0xBB, 0x77}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Expect& c = cases[i];
    auto r = decode(file(c.bmp));
    // Fatal, because the checks below dereference r; the index tells which table row failed.
    ASSERT_TRUE(r) << i << " " << r.error().debug();
    EXPECT_EQ(r->mode, c.mode) << i;
    EXPECT_EQ(r->pixels, c.pixels) << i;
    EXPECT_EQ(r->color_type, ColorType(expected_color_type(c.mode))) << i;
    EXPECT_TRUE(r->validate()) << i;
    // Left unset even for the Rgba8 case.
    EXPECT_FALSE(r->source.alpha_mode) << i;
    if (!c.palette_rgb.empty()) {
      ASSERT_TRUE(r->palette) << i;
      EXPECT_EQ(r->palette->rgb, c.palette_rgb) << i;
    }
  }
}

TEST(BmpDecode, RleStreams) {
  const Bytes palette = colour_palette();
  // Builds an eight-bit RLE file. A positive height means the first stored row is the bottom one,
  // so most cases pass a negative height to keep stream order and output order the same.
  auto rle8 = [&](std::int32_t w, std::int32_t h, Bytes stream) {
    return file({.width = w, .height = h, .bits = 8, .compression = 1, .palette = palette,
                 .pixels = std::move(stream)});
  };
  struct Case {
    Bytes file;
    Bytes pixels;
  };
  // A nonzero count repeats the next byte. After a zero, 0 ends the line, 1 ends the bitmap, 2 is
  // a delta, and 3 or more starts a literal of that many pixels. For RLE4 the three-pixel literal
  // fills bytes 120 and 121 when the stream starts at 118, so no padding follows. Starting at 119
  // it ends at the odd offset 123, and the 0x99 is skipped as padding.
  const std::vector<Case> cases = {
      // Stored rows 5550 and 7777; the end-of-bitmap after a full canvas is never read.
      {rle8(4, 2, {3, 5, 0, 0, 4, 7}), {7, 7, 7, 7, 5, 5, 5, 0}},
      {rle8(4, -2, {3, 5, 0, 0, 4, 7}), {5, 5, 5, 0, 7, 7, 7, 7}},
      // An encoded run is clipped at the row end; a literal run is not.
      {rle8(4, -2, {10, 1, 0, 0, 0, 2, 2, 0, 2, 2}), {1, 1, 1, 1, 0, 0, 2, 2}},
      {rle8(4, -2, {2, 9, 0, 6, 1, 2, 3, 4, 5, 6}), {9, 9, 1, 2, 3, 4, 5, 6}},
      // A delta moves right and up; the skipped pixels are index 0.
      {rle8(4, -2, {1, 3, 0, 2, 1, 1, 2, 4}), {3, 0, 0, 0, 0, 0, 4, 4}},
      // A delta far past the canvas ends it.
      {rle8(4, -2, {1, 3, 0, 2, 255, 255}), {3, 0, 0, 0, 0, 0, 0, 0}},
      // RLE4: a literal of three pixels from two bytes, aligned against the file offset.
      {file({.width = 4, .height = -1, .bits = 4, .compression = 2, .palette = Bytes(palette.begin(), palette.begin() + 64),
             .pixels = {0, 3, 0xAB, 0xC0, 1, 0xD0}}),
       {0xA, 0xB, 0xC, 0xD}},
      {file({.width = 4, .height = -1, .bits = 4, .compression = 2, .palette = Bytes(palette.begin(), palette.begin() + 64),
             .pixels = {0, 3, 0xAB, 0xC0, 0x99, 1, 0xD0}, .data_offset = 119}),
       {0xA, 0xB, 0xC, 0xD}},
      {file({.width = 4, .height = -1, .bits = 4, .compression = 2, .palette = Bytes(palette.begin(), palette.begin() + 64),
             .pixels = {4, 0x12}}),
       {1, 2, 1, 2}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = decode(cases[i].file);
    ASSERT_TRUE(r) << i << " " << r.error().debug();
    // The palettes here are not grey ramps, so the results stay indexed.
    EXPECT_EQ(r->mode, ImageMode::P8) << i;
    EXPECT_EQ(r->pixels, cases[i].pixels) << i;
  }
}

TEST(BmpDecode, RleOnGreyOneBitIsIndexed) {
  // The same black and white palette gives L1 when uncompressed. With RLE the output is one index
  // per pixel, so inspection and decoding must both say P8. The stream is two pixels of index 1
  // and one of index 0.
  const Bytes f = file({.width = 3, .height = -1, .bits = 1, .compression = 1, .palette = black_white(),
                        .pixels = {2, 1, 1, 0}});
  auto info = inspect_format(f, ImageFormat::Bmp);
  ASSERT_TRUE(info);
  auto r = decode(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, ImageMode::P8);
  EXPECT_EQ(info->mode, ImageMode::P8);
  EXPECT_EQ(r->pixels, (Bytes{1, 1, 0}));
  EXPECT_EQ(r->palette->rgb, (Bytes{0, 0, 0, 255, 255, 255}));
}

TEST(BmpDecode, WorkBudgetAndTrailingBytes) {
  // A row is 64 * 3 = 192 bytes, already a multiple of four, so the pixel data needs no padding.
  Bytes f = file({.width = 64, .height = 64, .bits = 24, .pixels = Bytes(64 * 64 * 3, 9)});
  f.push_back(0);  // extra bytes are no diagnostic
  auto plain = decode_selected_after_policy_checks(f, ImageFormat::Bmp, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->diagnostics.empty());
  // The largest limit must give the same image as no limit, so counting the work does not alter
  // the result.
  auto unlimited = decode_selected_after_policy_checks(f, ImageFormat::Bmp, UINT64_MAX);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->image, plain->image);
  // Too few units for 64 rows; the error has to name the decode budget as the exhausted resource.
  auto limited = decode_selected_after_policy_checks(f, ImageFormat::Bmp, 20);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ImageError::Kind::LimitExceeded);
  EXPECT_EQ(limited.error().resource, ResourceLimit::DecodeWorkUnits);
}

TEST(BmpDecode, ExtractChannel) {
  using codecs::bmp::extract_channel;
  EXPECT_EQ(extract_channel(1, 0x1F), 8);
  EXPECT_EQ(extract_channel(31, 0x1F), 255);
  // A 16-bit channel is scaled down to eight bits: 0xABCD is 43981, and 43981 * 255 / 65535 is
  // about 171.1, giving 0xAB.
  EXPECT_EQ(extract_channel(0xABCD0000, 0xFFFF0000), 0xAB);
  // All six bits set must reach exactly 255.
  EXPECT_EQ(extract_channel(0x3F << 5, 0x7E0), 255);
}

}  // namespace
}  // namespace kestrine::bmp_decode_test
