/*
 * Builds small big-endian font tables in memory and checks how the hhea, vhea, hmtx, vmtx, maxp,
 * post and OS/2 parsers read them. A test appends fields with the Be builder, hands the bytes or a
 * shortened span of them to a parser, and compares the decoded fields or the error text. Cutting a
 * table one byte short of a limit pins down where that limit lies, so the order and width of the
 * appended fields matter as much as their values. The post tests start from a common 16-byte
 * header; the tests share no state.
 */
#include "gastrel/tt/metrics.h"
#include "gastrel/tt/os2.h"
#include "gastrel/tt/post.h"
#include "gastrel/tt/small_tables.h"
#include "support.h"

namespace metrics_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// One 36-byte buffer serves both parsers because the fields checked here sit at the same offsets
// in the two headers. Signed fields are stored as two's complement, so 0xFF38 reads back as -200.
// The metric count is the last word, at offset 34.
TEST(Metrics, HeaderTablesNeed36Bytes) {
  Be t;
  t.u32(0x00010000).u16(0xFF38).u16(0xFFCE).u16(7).u16(1200).zeros(22).u16(3);
  ASSERT_EQ(t.b.size(), 36u);
  auto hhea = tt::parse_hhea(t.b);
  ASSERT_TRUE(hhea);
  EXPECT_EQ(hhea->ascender, -200);
  EXPECT_EQ(hhea->descender, -50);
  EXPECT_EQ(hhea->lineGap, 7);
  EXPECT_EQ(hhea->advanceWidthMax, 1200);
  EXPECT_EQ(hhea->numberOfHMetrics, 3);
  auto vhea = tt::parse_vhea(t.b);
  ASSERT_TRUE(vhea);
  EXPECT_EQ(vhea->advanceHeightMax, 1200);
  EXPECT_EQ(vhea->numOfLongVerMetrics, 3);
  const Bytes short35 = t.span().first(35);
  EXPECT_EQ(error_text(tt::parse_hhea(short35)), "Invalid TrueType font: hhea table too short (need 36 bytes)");
  EXPECT_EQ(error_text(tt::parse_vhea(short35)), "Invalid TrueType font: vhea table too short (need 36 bytes)");
}

TEST(Metrics, Hmtx) {
  Be t;
  t.u16(500).u16(10).u16(600).u16(0xFFF6).u16(11).u16(12).u16(13);  // 2 long metrics, 3 bearings
  auto hmtx = tt::parse_hmtx(t.b, 2, 5);
  ASSERT_TRUE(hmtx);
  ASSERT_EQ(hmtx->long_metrics.size(), 2u);
  EXPECT_EQ(hmtx->long_metrics[1].advance_width, 600);
  EXPECT_EQ(hmtx->long_metrics[1].lsb, -10);
  EXPECT_EQ(hmtx->left_side_bearings, (std::vector<std::int16_t>{11, 12, 13}));
  // Bearings are indexed from the end of the long metrics: glyph 2 takes entry 2 - 2 = 0 and glyph
  // 4 takes entry 2. Glyph 5 has no entry and gets 0.
  EXPECT_EQ(hmtx->get(2), 11);
  EXPECT_EQ(hmtx->get(4), 13);
  EXPECT_EQ(hmtx->get(5), 0);
  // Two long metrics of 4 bytes plus 5 - 2 = 3 bearings of 2 bytes make 14.
  EXPECT_EQ(error_text(tt::parse_hmtx(t.span().first(13), 2, 5)),
            "Invalid TrueType font: hmtx table too short: need 14 bytes, have 13");
  // The metric count must lie between 1 and the glyph count. Six metrics would also need more than
  // these 14 bytes, so the expected text shows that the range is checked before the length.
  for (auto [n, glyphs] : {std::pair{0, 5}, {6, 5}, {1, 0}}) {
    EXPECT_EQ(error_text(tt::parse_hmtx(t.b, std::uint16_t(n), std::uint16_t(glyphs))),
              "Invalid TrueType font: hmtx: num_hmetrics out of range");
  }
  // All long metrics: exactly 4 bytes each, no bearings.
  auto all_long = tt::parse_hmtx(t.span().first(8), 2, 2);
  ASSERT_TRUE(all_long);
  EXPECT_TRUE(all_long->left_side_bearings.empty());
}

// Past the long metrics a glyph keeps the last advance and takes its own
// bearing; past both arrays the bearing is 0; a table read as absent has neither.
TEST(Metrics, VmtxLookup) {
  Be t;
  t.u16(900).u16(70).u16(1000).u16(0xFFEC).u16(5).u16(0xFFFD);  // 2 long metrics, 2 bearings
  const tt::VmtxTable vmtx = tt::parse_vmtx(t.b, 2, 4);
  // Zero long metrics is an error for hmtx, but here it yields a table whose lookups return zeros.
  const tt::VmtxTable empty = tt::parse_vmtx(t.b, 0, 4);
  struct Case {
    const tt::VmtxTable* table;
    std::size_t glyph;
    std::uint16_t advance;
    std::int16_t tsb;
  };
  for (const Case& c : {Case{&vmtx, 0, 900, 70}, Case{&vmtx, 1, 1000, -20}, Case{&vmtx, 2, 1000, 5},
                        Case{&vmtx, 3, 1000, -3}, Case{&vmtx, 4, 1000, 0}, Case{&vmtx, 70000, 1000, 0},
                        Case{&empty, 0, 0, 0}}) {
    const tt::LongVerMetric m = c.table->get(c.glyph);
    EXPECT_EQ(m.advance_height, c.advance) << c.glyph;
    EXPECT_EQ(m.tsb, c.tsb) << c.glyph;
  }
}

TEST(Metrics, Maxp) {
  Be v1;
  v1.u32(0x00010000).u16(300).u16(40).u16(5).u16(0).u16(0).u16(2).u16(16).u16(10).u16(3).u16(200)
      .u16(0).u16(0).u16(0).u16(4);
  ASSERT_EQ(v1.b.size(), 32u);
  auto m = tt::parse_maxp(v1.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->numGlyphs, 300);
  EXPECT_EQ(m->maxPoints, 40);
  EXPECT_EQ(m->maxContours, 5);
  EXPECT_EQ(m->maxTwilightPoints, 16);
  EXPECT_EQ(m->maxStorage, 10);
  EXPECT_EQ(m->maxFunctionDefs, 64);  // stored 3
  EXPECT_EQ(m->maxInstructionDefs, 200);
  EXPECT_EQ(m->maxStackElements, 0);
  EXPECT_EQ(m->maxComponentDepth, 4);
  // Offset 20 holds the stored function count. The 3 above came back as 64 while 100 comes back
  // unchanged, so small values are raised and larger ones kept.
  v1.put16(20, 100);
  EXPECT_EQ(tt::parse_maxp(v1.b)->maxFunctionDefs, 100);
  EXPECT_EQ(error_text(tt::parse_maxp(v1.span().first(31))),
            "Invalid TrueType font: maxp version 1 table too short (need 32 bytes)");
  // This version carries just the glyph count, so the version 1 fields stay 0 and the function
  // count is not raised to 64. Cut to 5 bytes, the count is incomplete and reads as 0 without
  // failing the parse.
  Be half;
  half.u32(0x00005000).u16(77);
  m = tt::parse_maxp(half.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->numGlyphs, 77);
  EXPECT_EQ(m->maxFunctionDefs, 0);
  m = tt::parse_maxp(half.span().first(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->numGlyphs, 0);
}

// Writes 16 bytes; callers add 16 zero bytes to reach offset 32, where the version's own data
// begins.
Be post_header(std::uint32_t version) {
  Be b;
  b.u32(version).u32(0xFFF48000).u16(0xFF9C).u16(50).u32(1);
  return b;
}

TEST(Metrics, PostHeaderAndVersions) {
  EXPECT_FALSE(tt::parse_post(post_header(0x00030000).span().first(15)));
  auto v3 = tt::parse_post(post_header(0x00030000).zeros(16).b);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->version, 0x00030000u);
  EXPECT_EQ(v3->underlinePosition, -100);
  EXPECT_EQ(v3->underlineThickness, 50);
  EXPECT_EQ(v3->isFixedPitch, 1u);
  EXPECT_TRUE(v3->glyph_name_index.empty());
  EXPECT_TRUE(v3->glyph_names.empty());
}

TEST(Metrics, PostVersion2Names) {
  Be b = post_header(0x00020000).zeros(16);
  // Index 258 means the first stored string and 259 the second. One string is stored, so the
  // second place is filled with ".notdef".
  b.u16(3).u16(0).u16(259).u16(258).u8(3).text("abc");  // index 259 needs a second name
  auto post = tt::parse_post(b.b);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->glyph_name_index, (std::vector<std::uint16_t>{0, 259, 258}));
  EXPECT_EQ(post->glyph_names, (std::vector<std::string>{"abc", ".notdef"}));
  // A string cut by the table's end keeps what is there; bad UTF-8 becomes U+FFFD.
  Be cut = post_header(0x00020000).zeros(16);
  cut.u16(1).u16(259).u8(2).text("\xFFz").u8(9).text("ab");
  post = tt::parse_post(cut.b);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->glyph_names, (std::vector<std::string>{"\xEF\xBF\xBDz", "ab"}));
  // Indices that do not fit leave both arrays empty.
  Be over = post_header(0x00020000).zeros(16);
  over.u16(2).u16(0);
  EXPECT_TRUE(tt::parse_post(over.b)->glyph_name_index.empty());
}

TEST(Metrics, PostVersion25Offsets) {
  Be b = post_header(0x00025000).zeros(16);
  b.u16(4).u8(1).u8(0xFF).u8(0x80).u8(0xFE);  // 0+1, 1-1, 2-128 below 0, 3-2
  auto post = tt::parse_post(b.b);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->glyph_name_index, (std::vector<std::uint16_t>{1, 0, 0, 1}));
  Be many = post_header(0x00025000).zeros(16);
  // All 387 offset bytes are present, so the empty result comes from the count and not from
  // missing data.
  many.u16(387).zeros(387);
  EXPECT_TRUE(tt::parse_post(many.b)->glyph_name_index.empty());
}

TEST(Metrics, Os2FieldsNeedTheirBytes) {
  Be t;
  // Word i holds 0x0100 + i, so a value read back tells which word it came from: 0x0100 + 38 is
  // word 38, bytes 76 and 77, which is why 77 bytes are too few.
  for (int i = 0; i < 50; ++i) t.u16(std::uint32_t(0x0100 + i));
  EXPECT_FALSE(tt::parse_os2(t.span().first(77)));
  auto o = tt::parse_os2(t.span().first(81));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->version, 0x0100);
  EXPECT_EQ(o->usWinDescent, 0x0100 + 38);
  EXPECT_EQ(o->panose[0], 0x01);
  EXPECT_EQ(o->panose[1], 16);
  EXPECT_EQ(o->ulCodePageRange1, 0u);
  // The code page field spans words 39 and 40, bytes 78 to 81. It therefore reads as 0 from 81
  // bytes and in full from 82, while later fields still read as 0.
  o = tt::parse_os2(t.span().first(82));
  EXPECT_EQ(o->ulCodePageRange1, 0x01270128u);
  EXPECT_EQ(o->sxHeight, 0);
  o = tt::parse_os2(t.b);
  EXPECT_EQ(o->usUpperOpticalPointSize, 0x0100 + 49);
}

}  // namespace
}  // namespace metrics_test
