// Bitmap fonts: the metrics parser, sheet preparation, PBM sheets, measuring,
// masks, the Latin-1 encoding and the built-in font.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quarne/checked_dims.h"
#include "quarne/font/pbm_sheet.h"
#include "quarne/font/zudfont.h"
#include "quarne/image/open.h"

namespace quarne::font {
namespace {

using Record = std::array<std::int16_t, 10>;
using Records = std::map<int, Record>;
using Kind = ZudError::Kind;

// Every mask that cannot be built from its glyph boxes or sheet is expected to give this exact
// text with Kind::SystemError, so the mask tests and the PBM tests share one copy.
constexpr const char* GETMASK_FAILED =
    "<method 'getmask' of 'ImagingFont' objects> returned a result with an exception set";

// Bytes are copied one for one. A bare literal turns into a view that stops at its first NUL, so
// callers with embedded NULs pass a std::string with an explicit length.
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A metrics file: magic, skipped line, `info` lines, "DATA\n", the table.
Bytes metrics(const Records& records, std::string_view info = "", std::size_t table_bytes = 5120) {
  Bytes out = as_bytes(std::string("ZUDfont\n;;;;;;10;\n") + std::string(info) + "DATA\n");
  // The table is 256 records of 20 bytes, ten 16-bit fields each. Codes missing from the map stay
  // all zero, and a code outside 0..255 would write past the end.
  Bytes table(5120, 0);
  for (const auto& [code, r] : records)
    for (int k = 0; k < 10; ++k) {
      // Fields are stored high byte first. Going through uint16_t makes the shift work on the bit
      // pattern of a negative value: −2 becomes 0xFFFE and is written as FF FE.
      table[code * 20 + k * 2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(r[k]) >> 8);
      table[code * 20 + k * 2 + 1] = static_cast<std::uint8_t>(r[k]);
    }
  // Resizing comes after the records are written, since they index the full 5120 bytes. A smaller
  // size then cuts the tail off and a larger one appends zeros.
  table.resize(table_bytes);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

// A w × h grey sheet whose sample at (x, y) is 10 × y + x + 1.
raster::ByteSamples numbered_sheet(int w, int h) {
  raster::ByteSamples s(std::size_t(w) * h);
  // On the usual 8 × 4 sheet the samples run from 1 to 38 without repeats. No sample is 0, so a 0
  // in a grey mask means that nothing was copied there, and any other value tells which sheet
  // position it came from.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s[y * w + x] = static_cast<std::uint8_t>(10 * y + x + 1);
  return s;
}

// The sheet always matches the given size, so a failure here comes from the records or the
// dimensions and not from a wrong sample count.
Result<ZudFont> font_of(const Records& records, bool grey = true, int w = 8, int h = 4,
                        std::optional<ZudError> pending = std::nullopt) {
  return ZudFont::from_zudfont_parts(metrics(records), grey, w, h, numbered_sheet(w, h),
                                     std::move(pending));
}

// An encoding error carries its text in the `unicode` payload, other kinds in `message`. If the
// payload is absent the comparison falls back to `message`, so a missing payload shows up as a
// failed check and not as a bad dereference.
void expect_error(const ZudError& e, Kind kind, std::string_view message) {
  EXPECT_EQ(e.kind, kind) << e.display();
  EXPECT_EQ(kind == Kind::UnicodeEncodeError && e.unicode ? e.unicode->message : e.message, message);
}

struct Mask {
  std::uint32_t width = 0, height = 0;
  std::string mode;
  Bytes pixels;
};

// Copies size, mode and samples out of the image, one byte per pixel and row by row, for mode "1"
// as well, so expected masks can be written as plain byte lists.
Mask mask_of(const Image& img) {
  auto px = img.materialized_shared().value();
  return {px->width(), px->height(), std::string(quarne::mode_text(img.mode().value())),
          Bytes(px->as_bytes().begin(), px->as_bytes().end())};
}

// The samples are 8-bit either way. Passing "1" only tags them as bilevel, and no mode leaves the
// image to be taken as plain grey.
Image grey_image(std::uint32_t w, std::uint32_t h, Bytes samples, std::optional<std::string> mode) {
  raster::ByteSamples s(samples.begin(), samples.end());
  return Image::from_dynamic(raster::Luma8Buffer::from_raw(w, h, std::move(s)).value(),
                             mode ? quarne::mode_from_text(*mode) : std::nullopt);
}

// The parser has to tell a wrong magic, a SyntaxError, from anything missing after it, which ends
// in the same complaint about the table size. A line counts as the table marker only if it is
// exactly DATA and a line feed.
TEST(ZudFontMetrics, HeaderCases) {
  const Bytes good = metrics({});
  struct Case {
    const char* name;
    Bytes bytes;
    int width = 8, height = 4;
    std::vector<std::string> info;  // expected on success
    Kind kind = Kind::ValueError;
    std::string error = {};  // empty: parses
  };
  const std::string wrong = "descriptor table has wrong size";
  // The CR LF line goes in as info and metrics() still adds the real marker after it, so this file
  // parses and reports the line.
  Bytes crlf_then_data = metrics({}, "DATA\r\n");
  const Case cases[] = {
      {"plain", good, 8, 4, {}},
      {"info lines keep their line feeds", metrics({}, "one\ntwo \r\n"), 8, 4, {"one\n", "two \r\n"}},
      {"longer table", metrics({}, "", 6000), 8, 4, {}},
      {"a line DATA ended by CR LF is info", crlf_then_data, 8, 4, {"DATA\r\n"}},
      {"table one byte short", metrics({}, "", 5119), 8, 4, {}, Kind::ValueError, wrong},
      {"CR LF DATA line only", as_bytes("ZUDfont\n;\nDATA\r\n" + std::string(5120, '\0')), 8, 4, {},
       Kind::ValueError, wrong},
      {"no skipped line end", as_bytes("ZUDfont\n;;;"), 8, 4, {}, Kind::ValueError, wrong},
      {"nothing after the skipped line", as_bytes("ZUDfont\n;;;\n"), 8, 4, {}, Kind::ValueError, wrong},
      {"no DATA line", as_bytes("ZUDfont\n;\ninfo\n"), 8, 4, {}, Kind::ValueError, wrong},
      {"wrong magic", as_bytes("ZUDfonT\n;\nDATA\n"), 8, 4, {}, Kind::SyntaxError, "Not a ZUDfont file"},
      {"short magic", as_bytes("ZUDfont"), 8, 4, {}, Kind::SyntaxError, "Not a ZUDfont file"},
      {"width past i32", good, -1, -1, {}, Kind::DimensionError, "ZUDfont bitmap width exceeds i32"},
      {"height past i32", good, 0, -1, {}, Kind::DimensionError, "ZUDfont bitmap height exceeds i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative size must not reach the multiplication, where the conversion to size_t would ask
    // for an enormous buffer. Those cases get an empty sheet and are refused for their dimensions;
    // with both at −1 the width is reported first.
    const std::size_t n = c.width > 0 && c.height > 0 ? std::size_t(c.width) * c.height : 0;
    auto f = ZudFont::from_zudfont_parts(c.bytes, false, c.width, c.height, raster::ByteSamples(n));
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      expect_error(f.error(), c.kind, c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().display();
    std::vector<std::string> info;
    // Lines are compared with their endings included, so a parser that trimmed LF or CR LF would
    // fail.
    for (const Bytes& line : f->info()) info.emplace_back(line.begin(), line.end());
    EXPECT_EQ(info, c.info);
  }
}

// Clipping moves the matching destination edge by the same amount, so a glyph keeps its place
// relative to the pen. In record 3 the source right edge goes from 11 to 8, and the destination
// right edge from 5 to 2.
TEST(ZudFontMetrics, RecordsAreClippedToTheSheetAndSetTheLineBox) {
  // advance_x, advance_y, dest box, source box; the sheet is 8 × 4.
  const Records records = {
      {1, {6, 0, 0, -3, 4, 1, -2, 0, 2, 4}},    // left edge cut by 2
      {2, {6, 0, 0, -5, 3, 0, 0, -1, 3, 4}},    // top edge cut by 1
      {3, {6, 0, 0, 0, 5, 2, 6, 0, 11, 2}},     // right edge past the sheet by 3
      {4, {6, 0, 0, 1, 1, 9, 0, 0, 1, 12}},     // bottom edge past the sheet by 8
      {5, {-4, 7, 1, 2, 3, 4, 5, 6, 7, 8}},     // kept apart from the clipping
  };
  auto f = font_of(records);
  ASSERT_TRUE(f) << f.error().display();
  const auto& g = f->glyphs();
  EXPECT_EQ(g[1], (BitmapGlyph{6, 0, 2, -3, 4, 1, 0, 0, 2, 4}));
  EXPECT_EQ(g[2], (BitmapGlyph{6, 0, 0, -4, 3, 0, 0, 0, 3, 4}));
  EXPECT_EQ(g[3], (BitmapGlyph{6, 0, 0, 0, 2, 2, 6, 0, 8, 2}));
  EXPECT_EQ(g[4], (BitmapGlyph{6, 0, 0, 1, 1, 1, 0, 0, 1, 4}));
  // Only the bottom edges move, 8 to 4 and 4 to 0. The source top stays at 6, so the box ends up
  // reversed: clipping keeps such a record as it is instead of emptying it.
  EXPECT_EQ(g[5], (BitmapGlyph{-4, 7, 1, 2, 3, 0, 5, 6, 7, 4}));
  EXPECT_EQ(g[0], BitmapGlyph{});
  // Top −4 (record 2), bottom 2 (record 3).
  EXPECT_EQ(f->height(), 6);
  // The baseline is the distance from the top of the line box down to the pen, here 0 − (−4). Both
  // figures use the clipped boxes; the raw −5 of record 2 and 9 of record 4 would have given a
  // height of 14.
  EXPECT_EQ(f->baseline(), 4);

  auto empty = font_of({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->height(), 0);
  EXPECT_EQ(empty->baseline(), 0);
}

// Text is decoded from UTF-8 and each character up to U+00FF becomes one byte, while input given
// as bytes passes through unchanged.
TEST(ZudFontText, Latin1EncodingAndItsError) {
  EXPECT_EQ(ZudFontTextInput::text("A\xC3\xA9\xC3\xBF").into_bytes().value(), (Bytes{'A', 0xE9, 0xFF}));
  EXPECT_EQ(ZudFontTextInput::bytes({0, 0xFF, 1}).into_bytes().value(), (Bytes{0, 0xFF, 1}));

  // `position` counts characters, not UTF-8 bytes: in the second case the two-byte é comes first
  // and the euro sign is still at 1. Characters above U+FFFF are shown with eight hex digits,
  // others with four.
  struct Case {
    std::string text;
    std::size_t position;
    std::string shown;
  };
  const Case cases[] = {
      {std::string("A\0\xC4\x80", 4), 2, "\\u0100"},  // fails even after a NUL
      {"\xC3\xA9\xE2\x82\xAC", 1, "\\u20ac"},
      {"ab\xF0\x9F\x98\x80z", 2, "\\U0001f600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto r = ZudFontTextInput::text(c.text).into_bytes();
    ASSERT_FALSE(r);
    const ZudError& e = r.error();
    ASSERT_EQ(e.kind, Kind::UnicodeEncodeError);
    ASSERT_TRUE(e.unicode);
    EXPECT_EQ(e.unicode->message, "'latin-1' codec can't encode character '" + c.shown +
                                      "' in position " + std::to_string(c.position) +
                                      ": ordinal not in range(256)");
    EXPECT_EQ(e.unicode->encoding, "latin-1");
    // The error keeps the whole input, not just the part that failed, so start and end can be read
    // as positions in it.
    EXPECT_EQ(e.unicode->object, c.text);
    EXPECT_EQ(e.unicode->start, c.position);
    // The range spans one character even where that character takes four bytes, as the emoji does.
    EXPECT_EQ(e.unicode->end, c.position + 1);
    EXPECT_EQ(e.unicode->reason, "ordinal not in range(256)");
  }
}

// The length is the sum of advance_x over the bytes, and the boxes play no part: all of these
// records have empty ones.
TEST(ZudFontText, Measuring) {
  auto f = font_of({{'A', {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    {'B', {-7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    {'C', {32767, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    {0xE9, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}}})
               .value();
  EXPECT_EQ(f.getlength(as_bytes("AAB")).value(), 3);
  // 5 − 7 is −2. Measuring reports a negative length as it is; only getmask refuses it.
  EXPECT_EQ(f.getlength(as_bytes("AB")).value(), -2);
  EXPECT_EQ(f.getlength(as_bytes("")).value(), 0);
  // The NUL ends the text, so two of the five letters count: 2 × 5.
  EXPECT_EQ(f.getlength(as_bytes(std::string("AA\0AAA", 6))).value(), 10);
  EXPECT_EQ(f.getlength_str("A\xC3\xA9").value(), 7);
  // The whole text is encoded before it is cut at the NUL, so a bad character behind the NUL still
  // fails.
  expect_error(f.getlength_str(std::string("A\0\xC4\x80", 4)).error(), Kind::UnicodeEncodeError,
               "'latin-1' codec can't encode character '\\u0100' in position 2: ordinal not in range(256)");

  // 65,540 × 32,767 passes 2^31 − 1; a million bytes is the most a text may have.
  expect_error(f.getlength(Bytes(65540, 'C')).error(), Kind::DimensionError, "ZUDfont text width overflow");
  EXPECT_EQ(f.getlength(Bytes(1'000'000, 'A')).value(), 5'000'000);
  expect_error(f.getlength(Bytes(1'000'001, 'A')).error(), Kind::ValueError, "too many characters in string");
  expect_error(f.getlength_str(std::string(1'000'001, 'A')).error(), Kind::ValueError,
               "too many characters in string");
}

TEST(ZudFontMask, GlyphsAreCopiedAtThePen) {
  // Sheet 8 × 4 numbered 10y + x + 1; height 3, baseline 2.
  const Records records = {
      {'a', {2, 0, 0, -2, 2, 0, 0, 0, 2, 2}},   // 2 × 2 from (0, 0)
      {'b', {3, 0, 1, -1, 2, 1, 5, 1, 6, 3}},   // 1 × 2 from (5, 1), one right, one up
      {'z', {1, 0, -1, -2, 1, 0, 3, 2, 5, 4}},  // 2 × 2 from (3, 2), reaching back one column
  };
  auto grey = font_of(records).value();
  ASSERT_EQ(grey.height(), 3);
  ASSERT_EQ(grey.baseline(), 2);

  // The 'a' starts at row 2 − 2 = 0 and fills columns 0 and 1. The pen is then at 2, so 'b' lands
  // in column 2 + 1 = 3 from row 2 − 1 = 1, with samples 16 and 26 from sheet column 5. The width
  // is the advances, 2 + 3, not the extent of the boxes.
  auto m = mask_of(grey.getmask(ZudFontTextInput::text("ab")).value());
  EXPECT_EQ(m.mode, "L");
  EXPECT_EQ(m.width, 5u);
  EXPECT_EQ(m.height, 3u);
  EXPECT_EQ(m.pixels, (Bytes{1, 2, 0, 0, 0,  //
                             11, 12, 0, 16, 0,  //
                             0, 0, 0, 26, 0}));

  // The later glyph replaces the earlier one, zeros included; the first
  // 'z' reaches out of the mask on the left and loses that column.
  m = mask_of(grey.getmask(ZudFontTextInput::bytes(as_bytes("zaz"))).value());
  EXPECT_EQ(m.width, 4u);
  EXPECT_EQ(m.pixels, (Bytes{25, 1, 24, 25,  //
                             35, 11, 34, 35,  //
                             0, 0, 0, 0}));

  // A NUL ends the text for the width and the drawing.
  m = mask_of(grey.getmask(ZudFontTextInput::bytes({'a', 0, 'b'})).value());
  EXPECT_EQ(m.width, 2u);
  EXPECT_EQ(m.pixels, (Bytes{1, 2, 11, 12, 0, 0}));

  // A mode "1" sheet gives 0 and 255.
  auto mono = font_of(records, false).value();
  m = mask_of(mono.getmask(ZudFontTextInput::text("a")).value());
  EXPECT_EQ(m.mode, "1");
  EXPECT_EQ(m.pixels, (Bytes{255, 255, 255, 255, 0, 0}));

  // Empty texts and texts of empty records give width 0 at the font's height.
  for (const auto& text : {std::string(), std::string("qq"), std::string("\0a", 2)}) {
    m = mask_of(mono.getmask(ZudFontTextInput::text(text)).value());
    EXPECT_EQ(m.width, 0u);
    EXPECT_EQ(m.height, 3u);
    EXPECT_EQ(m.mode, "1");
  }
}

TEST(ZudFontMask, VerticalAdvancesClipRowsOnly) {
  // Each 'd' moves the pen one row down; the mask is one row tall (box 0..1).
  auto f = font_of({{'d', {1, 1, 0, -1, 1, 1, 0, 0, 1, 2}}}).value();
  // The destination box runs from −1 to 1, which gives height 2 and baseline 1, so the first 'd'
  // starts at row 0.
  ASSERT_EQ(f.height(), 2);
  ASSERT_EQ(f.baseline(), 1);
  auto m = mask_of(f.getmask(ZudFontTextInput::text("ddd")).value());
  // Glyph k covers rows k .. k+1 of a 2-row mask: the third loses both.
  EXPECT_EQ(m.pixels, (Bytes{1, 0, 0,  //
                             11, 1, 0}));
}

// Most texts open with a valid 'a', so the failure has to come from the second glyph and one good
// glyph does not hide it. Source and destination boxes must have the same size, and neither may be
// reversed.
TEST(ZudFontMask, Failures) {
  const Records records = {
      {'a', {2, 0, 0, -2, 2, 0, 0, 0, 2, 2}},
      {'n', {-3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {'w', {2, 0, 0, -2, 3, 0, 0, 0, 2, 2}},    // destination wider than source
      {'h', {2, 0, 0, -2, 2, -1, 0, 0, 2, 2}},   // destination shorter than source
      {'r', {2, 0, 0, 0, 0, 0, 3, 0, 1, 0}},     // source box reversed
      {'o', {2, 0, 0, 0, 0, 0, 9, 0, 9, 0}},     // source right of the sheet: clipped to reversed
      {'y', {1, 32767, 0, 0, 0, 0, 0, 0, 0, 0}},
      {'C', {32767, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  auto f = font_of(records).value();
  struct Case {
    Bytes text;
    Kind kind;
    std::string message;
  };
  // In "an" the width is 2 − 3 = −1. The 'y' advances alone add up to 65,538 × 32,767 =
  // 2,147,483,646, which still fits an i32; with the baseline of 2 the pen passes the maximum by
  // one. One 'y' fewer would fit.
  const Case cases[] = {
      {as_bytes("an"), Kind::ValueError, "ZUDfont text width is negative"},
      {as_bytes("aw"), Kind::SystemError, GETMASK_FAILED},
      {as_bytes("ah"), Kind::SystemError, GETMASK_FAILED},
      {as_bytes("ar"), Kind::SystemError, GETMASK_FAILED},
      {as_bytes("ao"), Kind::SystemError, GETMASK_FAILED},
      {Bytes(65538, 'y'), Kind::DimensionError, "ZUDfont pen y overflow"},
      {Bytes(65540, 'C'), Kind::DimensionError, "ZUDfont text width overflow"},
      {Bytes(1'000'001, 'a'), Kind::ValueError, "too many characters in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = f.getmask(ZudFontTextInput::bytes(c.text));
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.message);
  }
  // Measured before anything is masked: 1,000,000 × 'a' would be 2,000,000 × 2.
  EXPECT_EQ(f.getmask(ZudFontTextInput::bytes(Bytes(1'000'000, 'a'))).value().size().value(),
            (ImageSize{2'000'000, 2}));

  // 300,000,000 × 1 passes the pixel limit.
  auto tall = font_of({{'C', {30000, 0, 0, 0, 0, 1, 0, 0, 0, 1}}}).value();
  expect_error(tall.getmask(ZudFontTextInput::bytes(Bytes(10000, 'C'))).error(), Kind::DimensionError,
               max_pixels_message(300'000'000));

  // No height: positive widths fail, an empty text still gives a mask.
  auto flat = font_of({{'a', {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}).value();
  // The mask would be 2 × 0. Measuring such a font works, but a mask with width and no rows is an
  // error, unlike the 0 × 0 mask of an empty text.
  expect_error(flat.getmask(ZudFontTextInput::text("a")).error(), Kind::SystemError, GETMASK_FAILED);
  EXPECT_EQ(flat.getmask(ZudFontTextInput::text("")).value().size().value(), (ImageSize{0, 0}));
}

TEST(ZudFontSheet, Preparation) {
  // One glyph that takes the top row of a 2 × 2 sheet, giving a font of height 1. The mask checked
  // below therefore holds just the first two sheet samples.
  const Bytes m = metrics({{'a', {2, 0, 0, -1, 2, 0, 0, 0, 2, 1}}});
  const Bytes two_by_two = {0, 255, 255, 0};

  // An 8-bit grey image without an explicit mode makes a grey sheet, with its samples taken over
  // unchanged.
  auto from_l = ZudFont::from_zudfont_glyph_data(m, grey_image(2, 2, {7, 8, 9, 10}, std::nullopt)).value();
  EXPECT_TRUE(from_l.sheet_is_grey());
  EXPECT_EQ(from_l.sheet_width(), 2);
  EXPECT_EQ(Bytes(from_l.sheet().begin(), from_l.sheet().end()), (Bytes{7, 8, 9, 10}));

  auto from_1 = ZudFont::from_zudfont_glyph_data(m, grey_image(2, 2, two_by_two, "1")).value();
  EXPECT_FALSE(from_1.sheet_is_grey());
  EXPECT_EQ(mask_of(from_1.getmask(ZudFontTextInput::text("a")).value()).pixels, (Bytes{0, 255}));

  auto rgb = Image::new_image("RGB", 2, 2, 0).value();
  expect_error(ZudFont::from_zudfont_glyph_data(m, rgb).error(), Kind::TypeError, "invalid font image mode");

  // Pending failures: the size is checked, then the font is built on a blank sheet.
  const ZudError why = ZudError::value("unreadable");
  // The size problem wins over the stored "unreadable" reason, in this case and in the next. A
  // pending sheet needs a valid size because blank samples are allocated for it.
  expect_error(ZudFont::from_zudfont_glyph_data(m, PendingGlyphSheet{why, 0, 5, false}).error(),
               Kind::DimensionError, "image dimensions cannot be zero: 0×5");
  expect_error(ZudFont::from_zudfont_glyph_data(m, PendingGlyphSheet{why, 65536, 4097, false}).error(),
               Kind::DimensionError, max_pixels_message(65536ull * 4097));
  // The 3 × 2 size gives six zero samples. Measuring needs only the metrics, so it works, and so
  // does the mask of an empty text; the stored error comes out once there is something to draw.
  auto pending = ZudFont::from_zudfont_glyph_data(m, PendingGlyphSheet{why, 3, 2, true}).value();
  EXPECT_EQ(Bytes(pending.sheet().begin(), pending.sheet().end()), Bytes(6, 0));
  EXPECT_TRUE(pending.sheet_is_grey());
  EXPECT_EQ(pending.getlength(as_bytes("aa")).value(), 4);
  EXPECT_EQ(pending.getmask(ZudFontTextInput::text("")).value().size().value(), (ImageSize{0, 1}));
  expect_error(pending.getmask(ZudFontTextInput::text("a")).error(), Kind::ValueError, "unreadable");

  // The parts must agree on the sheet's size.
  EXPECT_FALSE(ZudFont::from_zudfont_parts(m, false, 3, 3, raster::ByteSamples(8)));
}

// The sheet a PBM file gives, as samples, or its error.
Result<Bytes> pbm_samples(std::string_view file) {
  auto source = read_pbm_glyph_sheet(as_bytes(file));
  if (!source) return fail(source.error());
  const Image* img = std::get_if<Image>(&*source);
  if (!img) return fail(std::get<PendingGlyphSheet>(*source).error);
  EXPECT_EQ(quarne::mode_text(img->mode().value()), "1");
  auto px = img->materialized_shared().value();
  return Bytes(px->as_bytes().begin(), px->as_bytes().end());
}

// A set bit is black and becomes 0, a clear one 255. The first five bits of 0x67, 01100, give 255,
// 0, 0, 255, 255, and each binary row starts on a new byte.
TEST(PbmSheet, Rasters) {
  struct Case {
    std::string file;
    Bytes samples;
  };
  const Bytes b = {255, 0, 0, 255, 255, 255, 255, 255, 255, 0};  // 5 × 2
  // The header may use CR LF, tabs and a leading plus, a comment may directly follow a number, and
  // data beyond the last needed sample is ignored. "extra" is a separate literal because its first
  // letter would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {std::string("P4 5 2\n") + "\x67\x0F", b},  // 0110 0111, 0000 1111: bits past 5 ignored
      {std::string("P4\r\n+5\t2\r\n") + "\x67\x0F" + "extra", b},
      {"P1\n# a comment\n5 2\n0 1 1 0 1\n0 0 1 1 1", {255, 0, 0, 255, 0, 255, 255, 0, 0, 0}},
      {"P1 5#c\n2 0 1 1 0 1 0 0 1 1 1 0 0 1", {255, 0, 0, 255, 0, 255, 255, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = pbm_samples(c.file);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, c.samples);
  }
}

// Fields are checked in file order: width, then height, then the pixel count, then the raster. The
// largest accepted side is 2^32 − 1, and its square still fits 64 bits, so the product can be
// quoted exactly in the message.
TEST(PbmSheet, HostileHeadersAndRasters) {
  struct Case {
    std::string file;
    Kind kind;
    std::string message;
  };
  const std::string truncated = "image file is truncated (0 bytes not processed)";
  // Rows 9 pixels wide take two bytes, so the "P4 9 2" rasters need four and have three. After a
  // lone LF or CR that is an I/O error at once; after CR LF it becomes a pending sheet. In the P1
  // cases a token must be a single 0 or 1, and an undecodable byte is shown as U+FFFD.
  const Case cases[] = {
      {"", Kind::ValueError, "invalid PBM header"},
      {" \n# only a comment", Kind::ValueError, "invalid PBM header"},
      {"P4", Kind::ValueError, "missing PBM width"},
      {"P4 5", Kind::ValueError, "missing PBM height"},
      {"P4 0 1\n", Kind::ValueError, "invalid PBM width"},
      {"P4 -1 1\n", Kind::ValueError, "invalid PBM width"},
      {"P4 ++1 1\n", Kind::ValueError, "invalid PBM width"},
      {"P4 0x10 1\n", Kind::ValueError, "invalid PBM width"},
      {"P4 4294967296 1\n", Kind::ValueError, "invalid PBM width"},
      {"P4 1 \xFF\n", Kind::ValueError, "invalid PBM height"},
      {"P4 1 1\v\n", Kind::ValueError, "invalid PBM height"},  // a vertical tab is no separator
      {"P4 4294967295 4294967295\n", Kind::DimensionError, max_pixels_message(18446744065119617025ull)},
      {"P5 1 1\nx", Kind::ValueError, "unsupported PBM format"},
      {"P4 1 1", Kind::IOError, truncated},
      {"P4 1 1#c\nx", Kind::ValueError, "invalid PBM raster separator"},
      {"P4 9 2\nabc", Kind::IOError, truncated},
      {"P4 9 2\rabc", Kind::IOError, truncated},
      {"P4 9 2\r\nabc", Kind::SystemError, GETMASK_FAILED},  // builds a blank font
      {"P1 2 1 0", Kind::ValueError, "not enough image data"},
      {"P1 2 1 0 2", Kind::ValueError, "b'Invalid token for this mode: 2'"},
      {"P1 2 1 01", Kind::ValueError, "b'Invalid token for this mode: 01'"},
      {"P1 2 1 0 \xFFx", Kind::ValueError, "b'Invalid token for this mode: \xEF\xBF\xBDx'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = pbm_samples(c.file);
    ASSERT_FALSE(s);
    expect_error(s.error(), c.kind, c.message);
  }

  // A short raster after CR LF: the font is blank and fails only when masking.
  auto source = read_pbm_glyph_sheet(as_bytes("P4 9 2\r\nabc"));
  ASSERT_TRUE(source);
  const auto& pending = std::get<PendingGlyphSheet>(*source);
  EXPECT_EQ(pending.width, 9u);
  EXPECT_EQ(pending.height, 2u);
  EXPECT_FALSE(pending.sheet_is_grey);
}

// The path climbs from the fixture directory into the source tree, so the tests that use it need
// that tree in place when they run.
std::string data_path(const char* name) {
  return std::string(QUARNE_FIXTURES) + "/../../src/quarne/font/data/" + name;
}

// Binary mode keeps line ends as stored. A file that cannot be opened is reported but does not
// stop the test; the result is then empty and the comparison that follows fails too.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DefaultZudFont, LayoutAndText) {
  // Equal data pointers below show that a second load does not build another sheet.
  auto f = ZudFont::load_default().value();
  // Built once: copies share the sheet.
  EXPECT_EQ(ZudFont::load_default().value().sheet().data(), f.sheet().data());
  EXPECT_FALSE(f.sheet_is_grey());
  EXPECT_FALSE(f.pending_error());
  EXPECT_TRUE(f.info().empty());

  const auto sheet = f.sheet();
  // The sheet has one byte per sample, so its height follows from the size and the width.
  const std::int32_t sheet_h = static_cast<std::int32_t>(sheet.size() / f.sheet_width());
  // `x` is the column where the next glyph must start, and `band_y` the top row of the current
  // band.
  std::int32_t x = 0, band_y = 0;
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const BitmapGlyph& g = f.glyphs()[c];
    // The codes without a glyph are 0..31 and 127..160. They must be entirely empty records,
    // advance included, and they leave the packing position alone.
    if ((c < 32 || c > 126) && c < 161) {
      EXPECT_EQ(g, BitmapGlyph{});
      continue;
    }
    EXPECT_EQ(g.advance_x, 6);
    EXPECT_EQ(g.advance_y, 0);
    // getmask refuses a glyph whose boxes differ in size, so equal boxes are needed for each
    // character to be drawable.
    EXPECT_EQ(g.dest_x1 - g.dest_x0, g.src_x1 - g.src_x0);
    EXPECT_EQ(g.dest_y1 - g.dest_y0, g.src_y1 - g.src_y0);
    EXPECT_GE(g.src_x1 - g.src_x0, 1);
    EXPECT_LE(g.src_x1 - g.src_x0, 7);
    // Packed in code order without gaps; a new band starts at column 0.
    if (g.src_x0 == 0 && x != 0) x = 0, band_y = g.src_y0;
    EXPECT_EQ(g.src_x0, x);
    EXPECT_EQ(g.src_y0, band_y);
    EXPECT_LE(g.src_y1, sheet_h);
    x = g.src_x1;
  }

  EXPECT_EQ(f.getlength_str("AB").value(), 12);
  const Mask m = mask_of(f.getmask(ZudFontTextInput::text("AB")).value());
  EXPECT_EQ(m.mode, "1");
  ASSERT_EQ(m.width, 12u);
  ASSERT_EQ(m.height, std::uint32_t(f.height()));
  // Every pixel is its glyph's sheet sample at the pen, or 0 outside the boxes.
  Bytes expected(m.pixels.size(), 0);
  // The mask is rebuilt without getmask: 12 is its width and 6 the advance, so 'B' is drawn from
  // pen 6. It is written second and replaces 'A' where they meet, as getmask does. Nothing is
  // clipped here, so both boxes have to lie inside the mask.
  for (int k = 0; k < 2; ++k) {
    const BitmapGlyph& g = f.glyphs()['A' + k];
    for (int j = g.src_y0; j < g.src_y1; ++j)
      for (int i = g.src_x0; i < g.src_x1; ++i)
        expected[(f.baseline() + g.dest_y0 + j - g.src_y0) * 12 + 6 * k + g.dest_x0 + i - g.src_x0] =
            sheet[j * f.sheet_width() + i];
  }
  EXPECT_EQ(m.pixels, expected);
  // Without this check, a blank sheet and a blank mask would compare equal and the test would
  // prove nothing.
  EXPECT_NE(std::count(expected.begin(), expected.end(), 255), 0);
}

// The built-in data must equal the files in the tree byte for byte, so a change to one of them
// without its counterpart fails here.
TEST(DefaultZudFont, MatchesItsFilesInTheTree) {
  auto f = ZudFont::load_default().value();
  EXPECT_EQ(Bytes(default_zudfont_metrics_file().begin(), default_zudfont_metrics_file().end()),
            read_file(data_path("default_zudfont.zudfont")));
  EXPECT_EQ(Bytes(f.sheet().begin(), f.sheet().end()), read_file(data_path("default_zudfont.raw")));
  const Bytes png = read_file(data_path("default_zudfont.png"));
  EXPECT_EQ(Bytes(default_zudfont_png().begin(), default_zudfont_png().end()), png);

  // The PNG decodes to the same sheet (8-bit grey, as the save path writes "1").
  auto img = image::open_bytes_with_formats(png, std::nullopt).value();
  // Samples and glyph records are compared, but not whether the sheet is grey: the built-in sheet
  // is bilevel, while this one comes from a grey image.
  auto from_png = ZudFont::from_zudfont_glyph_data(default_zudfont_metrics_file(), img).value();
  EXPECT_EQ(Bytes(from_png.sheet().begin(), from_png.sheet().end()),
            Bytes(f.sheet().begin(), f.sheet().end()));
  EXPECT_EQ(from_png.glyphs(), f.glyphs());
}

}  // namespace
}  // namespace quarne::font
