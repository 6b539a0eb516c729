/*
 * Checks what BMP inspection reports from the headers and palette: size, depth, output mode and
 * palette, or a precise error. Files are described as Bmp values and built by file(), and cut()
 * shortens them to find out which field is read first. Most tests call the codec's inspect
 * function directly; the last one goes through the library entry point and also tests the metadata
 * limit of the decode policy.
 */
#include <gtest/gtest.h>

#include "bmp_test_util.h"
#include "kestrine/codecs/bmp/inspect.h"
#include "kestrine/lib.h"

namespace kestrine::bmp_inspect_test {
namespace {

using namespace bmp_test;
using Kind = CodecError::Kind;

Seen inspect_error(const Bytes& f) {
  auto r = codecs::bmp::inspect::inspect(f);
  EXPECT_FALSE(r);
  return r ? Seen{} : seen(r.error());
}

// Takes its input by value, so the caller's bytes stay whole and can be cut again at another
// length.
Bytes cut(Bytes f, std::size_t n) {
  f.resize(n);
  return f;
}

// The masks go in the order red, green, blue and, where given, alpha.
Bytes masks(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) le(out, v, 4);
  return out;
}

TEST(BmpInspect, HeaderErrors) {
  Bytes width_minus_one = file({.width = -1});
  // The empty green mask is refused once all masks are read. Cut at 60, the file ends inside the
  // green mask, which spans 58 to 62, so truncation is reported instead.
  Bytes zero_green = file({.width = 2, .bits = 32, .compression = 3, .masks = masks({0xFF0000, 0, 0xFF})});
  // Whole, this is refused for its compression value. Cut at 52, it reports the missing end of the
  // DIB header, which shows that the header must be complete before the compression is judged.
  Bytes png_inside = file({.bits = 24, .compression = 5});
  struct Case {
    Bytes input;
    Seen error;
  };
  // For NeedMoreData the second value is the length that would complete the item being read: 13
  // bytes cannot hold the field at 10 to 14, so 14 is needed. For the other kinds it is 0.
  const std::vector<Case> cases = {
      {{'B'}, {"truncated BMP file signature", 2, Kind::NeedMoreData, "bmp_signature", 0}},
      {{'B', 'X', 0}, {"invalid BMP file signature", 0, Kind::Malformed, "bmp_signature", 0}},
      {cut(file({}), 13), {"truncated BMP 32-bit field", 14, Kind::NeedMoreData, "bmp_field", 10}},
      {cut(file({.header = 39}), 18),
       {"unsupported BMP DIB header size 39", 0, Kind::Unsupported, "bmp_dib_header", 14}},
      {file({.header = 12, .width = 0}),
       {"BMP dimensions must be nonzero", 0, Kind::Malformed, "bmp_dib_header", 18}},
      // The width is refused before the height is read.
      {cut(width_minus_one, 22),
       {"BMP width must be positive", 0, Kind::Malformed, "bmp_dib_header", 18}},
      {file({.height = 0}), {"BMP dimensions must be nonzero", 0, Kind::Malformed, "bmp_dib_header", 18}},
      {file({.bits = 7}), {"unsupported BMP pixel depth 7", 0, Kind::Unsupported, "bmp_dib_header", 28}},
      {file({.header = 12, .bits = 2}),
       {"unsupported BMP pixel depth 2", 0, Kind::Unsupported, "bmp_dib_header", 24}},
      {zero_green, {"unsupported BMP bitfields layout", 0, Kind::Unsupported, "bmp_bitfields", 54}},
      {cut(zero_green, 60), {"truncated BMP 32-bit field", 62, Kind::NeedMoreData, "bmp_field", 58}},
      {png_inside,
       {"unsupported BMP embedded PNG (compression 5, DIB header 40)", 0, Kind::Unsupported,
        "bmp_compression_png", 30}},
      {cut(png_inside, 52), {"truncated BMP DIB header", 54, Kind::NeedMoreData, "bmp_dib_header", 14}},
      {file({.header = 64, .bits = 8, .compression = 3}),
       {"unsupported BMP OS/2 Huffman 1D (compression 3, DIB header 64)", 0, Kind::Unsupported,
        "bmp_compression_os2_huffman_1d", 30}},
      {file({.compression = 9}),
       {"unsupported BMP unknown compression (compression 9, DIB header 40)", 0, Kind::Unsupported,
        "bmp_compression_unknown", 30}},
      {cut(file({.bits = 8}), 40 + 14 - 1),
       {"BMP palette begins beyond the input", 54, Kind::NeedMoreData, "bmp_palette", 54}},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_error(c.input), c.error);
}

TEST(BmpInspect, ModesAndPalettes) {
  Bytes changed = ramp(256);
  // Changes one byte of entry 7, which is then no longer grey, so the whole palette stops counting
  // as a ramp and the mode becomes P8.
  changed[4 * 7] = 9;
  Bytes white_black = {255, 255, 255, 0, 0, 0, 0, 0};
  struct Case {
    Bmp bmp;
    ImageMode mode;
    Bytes palette_rgb;  // P8 with a short palette only
  };
  // The four-bit ramp is reported as L8 here although the decoder refuses such files. The 16-bit
  // case stays Rgb8 despite its fourth mask. With a 12-byte header the palette entries have three
  // bytes, so nine bytes make a three-step ramp.
  const std::vector<Case> cases = {
      {{.bits = 32, .compression = 3, .masks = masks({0xFF0000, 0xFF00, 0xFF})}, ImageMode::Rgb8, {}},
      {{.header = 56, .bits = 32, .compression = 3, .masks = masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000})},
       ImageMode::Rgba8, {}},
      {{.header = 56, .bits = 16, .compression = 3, .masks = masks({0xF800, 0x7E0, 0x1F, 0xFF})},
       ImageMode::Rgb8, {}},
      {{.bits = 8, .palette = ramp(256)}, ImageMode::L8, {}},
      {{.bits = 8, .palette = changed}, ImageMode::P8, {}},
      {{.bits = 4, .palette = ramp(16)}, ImageMode::L8, {}},
      {{.bits = 1, .palette = black_white()}, ImageMode::L1, {}},
      {{.bits = 1, .palette = white_black}, ImageMode::P8, {255, 255, 255, 0, 0, 0}},
      // Grey palettes whose levels are not the grey mode's stay indexed.
      {{.bits = 8, .colours = 2, .palette = black_white()}, ImageMode::P8, {0, 0, 0, 255, 255, 255}},
      {{.bits = 1, .colours = 3, .palette = ramp(3)}, ImageMode::P8, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {{.bits = 1, .compression = 1, .palette = black_white()}, ImageMode::P8, {0, 0, 0, 255, 255, 255}},
      // A palette that begins exactly at the end of the input is empty.
      {{.bits = 8}, ImageMode::P8, {}},
      {{.header = 12, .bits = 8, .palette = {0, 0, 0, 1, 1, 1, 2, 2, 2}}, ImageMode::L8, {}},
  };
  for (const Case& c : cases) {
    const Bytes f = file(c.bmp);
    auto info = codecs::bmp::inspect::inspect(f);
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->mode, c.mode) << debug_name(c.mode);
    EXPECT_EQ(info->format, ImageFormat::Bmp);
    EXPECT_EQ(info->bit_depth, c.bmp.bits);
    EXPECT_EQ(info->frame_count, 1u);
    if (c.mode == ImageMode::P8) {
      ASSERT_TRUE(info->palette);
      // Palettes of up to 12 bytes are compared in full, the empty one included. For longer ones
      // the size is enough: 256 entries of four bytes become 768 bytes of RGB.
      if (c.bmp.palette.size() <= 12) EXPECT_EQ(info->palette->rgb, c.palette_rgb);
      else EXPECT_EQ(info->palette->rgb.size(), 3 * c.bmp.palette.size() / 4);
      EXPECT_TRUE(info->palette->alpha.empty());
    } else {
      EXPECT_FALSE(info->palette);
    }
  }
}

TEST(BmpInspect, SizeAndMetadataMeasure) {
  // A width of 70000 is beyond the 16384 that the decoder accepts, yet inspection reports it. The
  // negative height marks top-down rows and is returned as 3.
  auto info = inspect_format(file({.width = 70000, .height = -3}), ImageFormat::Bmp);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 70000u);
  EXPECT_EQ(info->height, 3u);
  EXPECT_FALSE(info->source.alpha_mode);

  Bytes f = file({});
  // Overwrites the pixel data offset at byte 10, the value that serves as the metadata size.
  set_le(f, 10, 500, 4);  // counted even past the end of the file
  auto limit = [&](std::uint64_t max, const Bytes& in) {
    return DecodePolicy::check_metadata_bytes(max, in, ImageFormat::Bmp, CodecOperation::StillDecode);
  };
  // The limit is inclusive: 500 passes with a limit of 500 and fails with 499.
  EXPECT_TRUE(limit(500, f));
  EXPECT_EQ(limit(499, f).error().observed, 500u);
  // With 13 bytes the offset field is incomplete, so the measurement itself fails and no
  // comparison with the limit takes place.
  EXPECT_EQ(limit(1, cut(f, 13)).error().display(),
            "malformed Bmp image data: metadata measure: truncated BMP 32-bit field");
}

}  // namespace
}  // namespace kestrine::bmp_inspect_test
