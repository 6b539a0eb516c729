/*
 * Builds small icon and cursor files in memory and checks that decoding and inspection agree on
 * the entry chosen, its size, mode and hotspot, or that each fails with the exact error expected.
 * A payload made by png_of or icon_dib is wrapped with its directory entry by ico(), whose first
 * argument is 1 for an icon and 2 for a cursor, and the same bytes then go to decode and usually
 * to inspect. With a single entry the payload starts at 6 + 16 = 22, the offset that many expected
 * errors carry. Errors are compared in flattened form through seen(), or by their nesting through
 * labels().
 */
#include <gtest/gtest.h>

#include "bmp_test_util.h"
#include "kestrine/codecs/ico/decode.h"
#include "kestrine/codecs/ico/inspect.h"
#include "kestrine/codecs/png/encoder.h"
#include "kestrine/lib.h"

namespace kestrine::ico_decode_test {
namespace {

using namespace bmp_test;
using Kind = CodecError::Kind;

// Every channel byte is 0x5A, so only the dimensions tell two of these payloads apart; tests with
// several entries give each its own width and read the choice from that.
Bytes png_of(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.mode = ImageMode::Rgba8;
  img.color_type = ColorType::Rgba8;
  img.width = w;
  img.height = h;
  img.pixels.assign(std::size_t{w} * h * 4, 0x5A);
  return *codecs::png::encode::encode(img, PngEncodeOptions{});
}

CodecResult<DecodedImage> decode(const Bytes& f) { return codecs::ico::decode::decode(f, nullptr); }
CodecResult<ImageInfo> inspect(const Bytes& f) { return codecs::ico::inspect::inspect(f); }

// Labels from the outside in.
std::vector<std::string> labels(const CodecError& e) {
  std::vector<std::string> out;
  // Stops at the first error that is not a Kind::At wrapper, so the root error's own message and
  // kind are left to seen(). An error without wrappers gives an empty list.
  for (const CodecError* p = &e; p->kind == Kind::At; p = p->inner.get()) out.emplace_back(p->identity);
  return out;
}

// An icon bitmap payload: header, palette, colour rows, optional mask rows.
Bytes icon_dib(std::uint32_t w, std::int32_t stored_h, std::uint16_t bits, const Bytes& palette,
               const Bytes& rows, const Bytes& mask = {}, std::uint32_t colours = 0) {
  // The height goes into the header as given. An icon stores colour and mask rows together, so
  // callers pass twice the visible height: 32 for a 16-row icon.
  Bytes p = dib_header(w, stored_h, bits, colours);
  append(p, palette);
  append(p, rows);
  append(p, mask);
  return p;
}

TEST(IcoDecode, DirectoryAndEntryChoice) {
  struct Case {
    std::vector<IcoEntry> entries;
    std::uint32_t width;  // of the entry decoded
  };
  // The directory's sizes decide, not those inside the payloads. A stored 0 means 256, so 256 x
  // 256 = 65536 beats 255 x 255 = 65025. In the second case 16 x 64 and 32 x 32 both cover 1024
  // pixels, and the earlier entry wins.
  const std::vector<Case> cases = {
      {{{255, 255, 0, 0, png_of(3, 1)}, {0, 0, 0, 0, png_of(4, 1)}}, 4},
      {{{16, 64, 0, 0, png_of(3, 1)}, {32, 32, 0, 0, png_of(4, 1)}}, 3},
      {{{16, 16, 0, 0, png_of(3, 1)}, {0, 0, 0, 0, png_of(4, 1)}, {48, 48, 0, 0, png_of(5, 1)}}, 4},
  };
  for (const Case& c : cases) {
    const Bytes f = ico(1, c.entries);
    auto r = decode(f);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->width, c.width);
    EXPECT_FALSE(r->hotspot);
    auto info = inspect(f);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->format, ImageFormat::Ico);
  }
}

TEST(IcoDecode, HeaderAndDirectoryErrors) {
  Bytes both_empty = ico(1, {{16, 16, 0, 0, {1}}});
  // The first entry starts at byte 6, with its payload size at 14 and its offset at 18. Clearing
  // eight bytes empties both, and the expected error at 14 shows that the size is checked first.
  set_le(both_empty, 14, 0, 8);
  Bytes no_offset = ico(1, {{16, 16, 0, 0, {1}}});
  set_le(no_offset, 18, 0, 4);
  Bytes past_end = ico(1, {{16, 16, 0, 0, png_of(1, 1)}});
  // The directory still promises the full payload, so exactly one byte is missing and the error
  // asks for a total of past_end.size() + 1.
  past_end.pop_back();
  struct Case {
    Bytes input;
    Seen decode, inspect;
  };
  // The number after each message is the total input length needed, and 0 where more data would
  // not help. One entry needs 6 + 16 = 22 bytes. The count bytes 0, 1 read as 256, which is
  // refused as a count before the absent directory is reported as truncated. Decoding and
  // inspection word some header errors differently, so both texts are pinned.
  const std::vector<Case> cases = {
      {{0, 0, 1}, {"truncated ICO header", 6, Kind::NeedMoreData, "ico_header", 0},
       {"truncated ICO header", 6, Kind::NeedMoreData, "ico_header", 0}},
      {{0, 1, 1, 0, 1, 0}, {"ICO reserved header field is nonzero", 0, Kind::Malformed, "ico_header", 0},
       {"invalid ICO reserved header field", 0, Kind::Malformed, "ico_header", 0}},
      {{0, 0, 3, 0, 1, 0}, {"ICO container type is neither icon nor cursor", 0, Kind::Malformed, "ico_header", 2},
       {"invalid ICO container type", 0, Kind::Malformed, "ico_header", 2}},
      {{0, 0, 1, 0, 0, 1}, {"ICO directory count is empty or exceeds Quarne's limit", 0, Kind::Malformed, "ico_header", 4},
       {"invalid ICO directory count", 0, Kind::Malformed, "ico_header", 4}},
      {{0, 0, 1, 0, 0, 0}, {"ICO directory count is empty or exceeds Quarne's limit", 0, Kind::Malformed, "ico_header", 4},
       {"invalid ICO directory count", 0, Kind::Malformed, "ico_header", 4}},
      {{0, 0, 1, 0, 1, 0}, {"truncated ICO directory", 22, Kind::NeedMoreData, "ico_directory", 6},
       {"truncated ICO directory", 22, Kind::NeedMoreData, "ico_directory", 6}},
      {both_empty, {"ICO directory entry has an empty size", 0, Kind::Malformed, "ico_entry", 14},
       {"ICO directory entry has an empty size", 0, Kind::Malformed, "ico_entry", 14}},
      {no_offset, {"ICO directory entry has an empty offset", 0, Kind::Malformed, "ico_entry", 18},
       {"ICO directory entry has an empty offset", 0, Kind::Malformed, "ico_entry", 18}},
      {past_end, {"ICO entry payload is out of bounds", past_end.size() + 1, Kind::NeedMoreData, "ico_entry", 22},
       {"ICO entry payload is out of bounds", past_end.size() + 1, Kind::NeedMoreData, "ico_entry", 22}},
  };
  for (const Case& c : cases) {
    auto d = decode(c.input);
    ASSERT_FALSE(d);
    EXPECT_EQ(seen(d.error()), c.decode);
    auto i = inspect(c.input);
    ASSERT_FALSE(i);
    EXPECT_EQ(seen(i.error()), c.inspect);
  }
}

TEST(IcoDecode, IconBitmapSizes) {
  // 16 x 16 at 4 bits: 40 + 64 + 8 x 16 = 232 bytes, 296 with the mask.
  const Bytes palette = grey_entries(16, [](std::size_t i) { return i * 17; });
  // A row of 16 pixels takes 8 colour bytes and 2 mask bytes padded to 4, giving 128 and 64 bytes
  // for 16 rows. Each 0x12 byte holds indices 1 and 2, which the palette turns into greys 17 and
  // 34.
  const Bytes full = icon_dib(16, 32, 4, palette, Bytes(128, 0x12), Bytes(64, 0));
  for (std::size_t size : {std::size_t{232}, std::size_t{296}}) {
    // At 232 bytes the mask is absent altogether; the icon must still decode, with opaque pixels.
    const Bytes f = ico(1, {{16, 16, 1, 4, Bytes(full.begin(), full.begin() + size)}});
    auto r = decode(f);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->mode, ImageMode::Rgba8);
    EXPECT_EQ(r->height, 16u);
    EXPECT_EQ(Bytes(r->pixels.begin(), r->pixels.begin() + 8), (Bytes{17, 17, 17, 255, 34, 34, 34, 255}));
    auto info = inspect(f);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, ImageMode::Rgba8);
    EXPECT_EQ(info->bit_depth, 4);
  }
  // One byte less cuts into the colour rows, which is refused. The payload does fill its directory
  // entry, so the error is Malformed and asks for no further bytes.
  const Bytes short_one = ico(1, {{16, 16, 1, 4, Bytes(full.begin(), full.begin() + 231)}});
  EXPECT_EQ(seen(decode(short_one).error()),
            (Seen{"truncated 4-bit ICO bitmap", 0, Kind::Malformed, "ico_dib", 22}));
  EXPECT_EQ(seen(inspect(short_one).error()),
            (Seen{"truncated ICO bitmap payload", 0, Kind::Malformed, "ico_dib", 22}));

  struct Height {
    std::int32_t stored;
    std::uint32_t height;  // 0: refused
  };
  // The visible height is half the stored one, rounded down: 33 gives 16, and 1 gives 0, which is
  // refused. 32769 gives 16384, the largest accepted, while 32770 gives 16385. A negative height
  // is refused for icons, although cursors accept it.
  for (const Height& c : std::vector<Height>{{1, 0}, {33, 16}, {32769, 16384}, {32770, 0}, {-64, 0}}) {
    const std::uint32_t rows = c.height ? c.height : 1;
    // A one-pixel row at 1 bit is padded to 4 bytes in the colour data and again in the mask,
    // hence 8 bytes per row.
    const Bytes f = ico(1, {{1, 1, 1, 1, icon_dib(1, c.stored, 1, black_white(), Bytes(8 * rows, 0))}});
    auto r = decode(f);
    if (c.height == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(seen(r.error()).message, "ICO DIB dimensions are empty or exceed the supported bounds");
      EXPECT_EQ(seen(inspect(f).error()).message, "ICO DIB dimensions are empty or exceed the supported bounds");
    } else {
      ASSERT_TRUE(r) << c.stored;
      EXPECT_EQ(r->height, c.height);
      EXPECT_EQ(inspect(f)->height, c.height);
    }
  }
}

TEST(IcoDecode, IconBitmapPixels) {
  // 8 bits, two palette entries: index 5 shows black; the mask's set bit is transparent.
  const Bytes eight = icon_dib(2, 2, 8, {10, 20, 30, 0, 40, 50, 60, 0}, {1, 5, 0, 0}, {0x40, 0, 0, 0}, 2);
  auto r = decode(ico(1, {{2, 1, 0, 0, eight}}));
  ASSERT_TRUE(r) << r.error().debug();
  // Index 1 selects the stored blue, green, red entry 40, 50, 60, which comes out as 60, 50, 40.
  // Mask byte 0x40 sets the second bit from the left, so only the second pixel gets alpha 0.
  EXPECT_EQ(r->pixels, (Bytes{60, 50, 40, 255, 0, 0, 0, 0}));

  // 4 bits: an index past the palette is refused, in decoding and inspection.
  const Bytes four = icon_dib(2, 2, 4, {1, 2, 3, 0}, {0x02, 0, 0, 0}, {}, 1);
  const Seen missing{"4-bit ICO pixel references a missing palette entry", 0, Kind::Malformed, "ico_dib", 22};
  EXPECT_EQ(seen(decode(ico(1, {{2, 1, 0, 0, four}})).error()), missing);
  EXPECT_EQ(seen(inspect(ico(1, {{2, 1, 0, 0, four}})).error()), missing);

  // 24 bits, rows bottom-up, mask all zero: opaque.
  const Bytes rgb = icon_dib(1, 4, 24, {}, {1, 2, 3, 0, 4, 5, 6, 0}, Bytes(8, 0));
  r = decode(ico(1, {{1, 2, 0, 0, rgb}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pixels, (Bytes{6, 5, 4, 255, 3, 2, 1, 255}));

  // 32 bits: the alpha bytes rule, whatever the mask.
  const Bytes rgba = icon_dib(1, 2, 32, {}, {1, 2, 3, 0}, {0, 0, 0, 0});
  r = decode(ico(1, {{1, 1, 0, 0, rgba}}));
  ASSERT_TRUE(r);
  // The zero mask would make the pixel opaque, but its fourth byte is 0 and that value is kept.
  EXPECT_EQ(r->pixels, (Bytes{3, 2, 1, 0}));
}

TEST(IcoDecode, CursorBitmaps) {
  // Stored height -8: a top-down bitmap of 4 rows.
  Bytes top_down = dib_header(1, -8, 24);
  append(top_down, {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0});
  // No mask follows the rows, and the result is Rgb8, where a 24-bit icon gives Rgba8. The hotspot
  // 3, 9 lies outside this 1 x 4 image and is still reported unchanged.
  auto r = decode(ico(2, {{1, 4, 3, 9, top_down}}));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->pixels, (Bytes{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
  EXPECT_EQ(r->hotspot, (Hotspot{3, 9}));
  auto info = inspect(ico(2, {{1, 4, 3, 9, top_down}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->height, 4u);
  EXPECT_EQ(info->mode, ImageMode::Rgb8);
  EXPECT_EQ(info->format, ImageFormat::Ico);
  EXPECT_EQ(info->hotspot, (Hotspot{3, 9}));

  // Bit fields after a 40-byte header: the rows follow the three masks.
  Bytes fields = dib_header(1, 2, 32, 0, 3);
  // The masks are written in the order red, green, blue. The bytes 7, 8, 9, 0 form 0x00090807, so
  // red is 9, green 8 and blue 7, and the fourth byte yields no alpha channel.
  for (std::uint32_t m : {0xFF0000u, 0xFF00u, 0xFFu}) le(fields, m, 4);
  append(fields, {7, 8, 9, 0});
  r = decode(ico(2, {{1, 1, 0, 0, fields}}));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->pixels, (Bytes{9, 8, 7}));

  // 32 bits without bit fields: the fourth byte is alpha, as in an icon,
  // for the 40-byte header and a longer one; a top-down 2 x 1 bitmap whose
  // last row is cut fails as before.
  for (std::uint32_t header : {40u, 108u}) {
    Bytes plain = dib_header(2, -2, 32);
    set_le(plain, 0, header, 4);
    // Zero-fills the header up to the length it now declares, so the pixels start right after it;
    // at 40 bytes this changes nothing.
    plain.resize(header, 0);
    append(plain, {1, 2, 3, 40, 4, 5, 6, 0});
    auto image = decode(ico(2, {{2, 1, 0, 0, plain}}));
    ASSERT_TRUE(image) << image.error().debug();
    EXPECT_EQ(image->mode, ImageMode::Rgba8);
    EXPECT_EQ(image->pixels, (Bytes{3, 2, 1, 40, 6, 5, 4, 0}));
    EXPECT_EQ(inspect(ico(2, {{2, 1, 0, 0, plain}}))->mode, ImageMode::Rgba8);
    plain.resize(plain.size() - 1);
    EXPECT_EQ(seen(decode(ico(2, {{2, 1, 0, 0, plain}})).error()).message, "truncated BMP pixel data");
  }

  Bytes grey4 = dib_header(1, 2, 4);
  append(grey4, ramp(16));
  append(grey4, Bytes(4, 0));
  auto e = decode(ico(2, {{1, 1, 0, 0, grey4}}));
  ASSERT_FALSE(e);
  // The inner label shows that the failure arose in BMP palette handling and was then wrapped as a
  // cursor error. Icons do accept a 4-bit grey palette, as IconBitmapSizes shows.
  EXPECT_EQ(labels(e.error()), (std::vector<std::string>{"ico_cur_dib", "bmp_palette"}));
  EXPECT_EQ(seen(e.error()).message, "Quarne rejects four-bit BMP grayscale palettes");

  Bytes cut_rows = dib_header(2, 4, 24);
  // Two 24-bit pixels fill 6 bytes, padded to 8, so two rows need 16 bytes and 12 leave the second
  // one short.
  append(cut_rows, Bytes(12, 0));
  e = decode(ico(2, {{2, 2, 0, 0, cut_rows}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(labels(e.error()), (std::vector<std::string>{"ico_cur_dib", "bmp_pixels"}));
  EXPECT_EQ(seen(e.error()).kind, Kind::Malformed);
  EXPECT_EQ(seen(e.error()).message, "truncated BMP pixel data");

  Bytes small_header = dib_header(1, 2, 24);
  set_le(small_header, 0, 39, 4);
  EXPECT_EQ(seen(decode(ico(2, {{1, 1, 0, 0, small_header}})).error()),
            (Seen{"unsupported CUR DIB header size", 0, Kind::Unsupported, "ico_cur_dib", 22}));
  // Three bytes cannot hold the 4-byte header size, so this is Malformed, whereas a readable size
  // of 39 is Unsupported.
  EXPECT_EQ(seen(decode(ico(2, {{1, 1, 0, 0, {1, 2, 3}}})).error()),
            (Seen{"truncated CUR DIB header size", 0, Kind::Malformed, "ico_cur_dib", 22}));
}

TEST(IcoDecode, PngEntries) {
  const Bytes cursor = ico(2, {{2, 3, 5, 10, png_of(2, 3)}});
  // In a cursor entry, bytes 4 to 7 hold the hotspot's x and y, which land at file offsets 10 and
  // 12.
  EXPECT_EQ(Bytes(cursor.begin() + 10, cursor.begin() + 14), (Bytes{5, 0, 10, 0}));
  auto r = decode(cursor);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hotspot, (Hotspot{5, 10}));
  EXPECT_EQ(r->pixels, Bytes(24, 0x5A));
  EXPECT_EQ(inspect(cursor)->hotspot, (Hotspot{5, 10}));

  // Four signature bytes make a PNG for decoding; inspection wants all eight.
  Bytes half = dib_header(1, 2, 24);
  append(half, Bytes(8, 0));
  // This overwrites only the header's size field. Inspection can therefore still take the bitmap's
  // bit depth, 24, from its usual place.
  half[0] = 0x89, half[1] = 'P', half[2] = 'N', half[3] = 'G';
  const Bytes f = ico(1, {{1, 1, 0, 0, half}});
  auto d = decode(f);
  ASSERT_FALSE(d);
  EXPECT_EQ(labels(d.error()).front(), "ico_png");
  auto i = inspect(f);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->mode, ImageMode::Rgba8);
  EXPECT_EQ(i->bit_depth, 24);
}

TEST(IcoDecode, EntryAndMetadataMeasure) {
  auto measure = [](const Bytes& in) {
    // A limit of 0 makes the check fail for a nonzero measure, and the error then reveals the
    // number of metadata bytes counted.
    auto r = DecodePolicy::check_metadata_bytes(0, in, ImageFormat::Ico, CodecOperation::StillDecode);
    return r ? 0 : r.error().observed;
  };
  // The measure is 6 + 16 per directory entry, so a count of 3 gives 54 even though no entry
  // follows. A count of 0 gives 6, whatever the reserved and type fields hold.
  EXPECT_EQ(measure({0, 0, 1, 0, 3, 0}), 54u);
  EXPECT_EQ(measure({9, 9, 9, 0, 0, 0, 1}), 6u);
  const Bytes two = ico(1, {{1, 1, 0, 0, png_of(1, 1)}, {2, 2, 0, 0, png_of(2, 2)}});
  // Index 0 is decoded although the second entry is larger, so the choice by size does not apply
  // here.
  auto first = codecs::ico::decode::decode_entry(two, 0, false, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1u);
}

TEST(IcoDecode, WorkBudget) {
  const Bytes rgb = icon_dib(1, 8, 24, {}, Bytes(16, 7), Bytes(16, 0));
  // One file takes the icon bitmap path and the other the PNG path, because each must honour the
  // budget. A budget too large to run out must leave the image the same as no budget at all.
  for (const Bytes& f : {ico(1, {{1, 4, 0, 0, rgb}}), ico(2, {{1, 4, 0, 0, png_of(1, 4)}})}) {
    auto plain = decode_selected_after_policy_checks(f, ImageFormat::Ico, std::nullopt);
    ASSERT_TRUE(plain);
    auto unlimited = decode_selected_after_policy_checks(f, ImageFormat::Ico, UINT64_MAX);
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(unlimited->image, plain->image);
    auto limited = decode_selected_after_policy_checks(f, ImageFormat::Ico, 4);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ImageError::Kind::LimitExceeded);
  }
}

}  // namespace
}  // namespace kestrine::ico_decode_test
