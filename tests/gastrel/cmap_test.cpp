/*
 * Builds cmap tables byte by byte and checks what tt::parse_cmap makes of them: the error text,
 * the records kept, the lines logged and the glyphs found. Small builders write single subtables,
 * one more wraps them in a header with encoding records, and a patching helper then spoils one
 * field at a time. A table whose header or record list is cut short fails as a whole, while a bad
 * subtable costs only the records that point at it. The last test also reads a real font.
 */
#include "gastrel/tt/cmap.h"
#include "support.h"

namespace cmap_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// One format 4 segment, covering start to end inclusive. The delta is signed so that a test can
// write -0x7F0; it is stored modulo 65536, so 0x7F0 plus that delta gives glyph 0.
struct Seg {
  std::uint16_t start, end;
  std::int16_t delta;
  // Zero means the glyph comes from the delta alone. Otherwise it is a distance in bytes from this
  // segment's own entry in the range offset array, so the same glyph needs a different value in
  // each segment.
  std::uint16_t range_offset;
};

// Writes the segments as four parallel arrays in the order given, without sorting or checking, so
// that broken input can be built too. The caller supplies the closing 0xFFFF segment.
ByteVec format4(const std::vector<Seg>& segs, const std::vector<std::uint16_t>& glyphs = {}) {
  Be b;
  const auto n = std::uint32_t(segs.size());
  // The length is 16 fixed bytes, 8 per segment and 2 per glyph: two segments without glyphs make
  // 32. The segment count is stored doubled, and the three search fields stay zero, which the
  // parser accepts.
  b.u16(4).u16(16 + 8 * n + 2 * std::uint32_t(glyphs.size())).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
  for (auto s : segs) b.u16(s.end);
  // The padding word between the end and start arrays; without it every later array would be read
  // two bytes off.
  b.u16(0);
  for (auto s : segs) b.u16(s.start);
  for (auto s : segs) b.u16(std::uint16_t(s.delta));
  for (auto s : segs) b.u16(s.range_offset);
  for (auto g : glyphs) b.u16(g);
  return b.b;
}

// Formats 12 and 13 share this layout: a 16-byte header, then 12 bytes per group for first code,
// last code and glyph. Format 12 counts the glyph up through the group, while format 13 gives the
// same glyph to every code in it.
ByteVec groups(std::uint16_t format, std::initializer_list<std::array<std::uint32_t, 3>> gs) {
  Be b;
  b.u16(format).u16(0).u32(16 + 12 * std::uint32_t(gs.size())).u32(0).u32(std::uint32_t(gs.size()));
  for (auto g : gs) b.u32(g[0]).u32(g[1]).u32(g[2]);
  return b.b;
}

// One variation selector record, 11 bytes when written. An offset of 0 means that the selector has
// no table of that kind.
struct Selector {
  std::uint32_t selector, default_offset, non_default_offset;
};
// A format 14 subtable: its selector records, then `tail` (offsets count from the subtable start).
ByteVec format14(std::initializer_list<Selector> sels, const ByteVec& tail = {}) {
  Be b;
  b.u16(14).u32(10 + 11 * std::uint32_t(sels.size()) + std::uint32_t(tail.size())).u32(std::uint32_t(sels.size()));
  for (auto s : sels) b.u24(s.selector).u32(s.default_offset).u32(s.non_default_offset);
  b.b.insert(b.b.end(), tail.begin(), tail.end());
  return b.b;
}

// A cmap table with one encoding record per (platform, encoding, subtable index).
ByteVec cmap(const std::vector<std::array<std::uint16_t, 3>>& records, const std::vector<ByteVec>& subtables) {
  Be b;
  b.u16(0).u16(std::uint32_t(records.size()));
  std::vector<std::uint32_t> offsets;
  // Subtables follow the records without gaps. With two records the first one starts at 4 + 16 =
  // 20, and if it is GOOD4, 32 bytes long, the second starts at 52.
  std::uint32_t at = 4 + 8 * std::uint32_t(records.size());
  for (const auto& s : subtables) {
    offsets.push_back(at);
    at += std::uint32_t(s.size());
  }
  // r[2] indexes `subtables` unchecked. Several records may use the same index and then carry the
  // same offset, which is how the sharing test is built.
  for (auto r : records) b.u16(r[0]).u16(r[1]).u32(offsets[r[2]]);
  for (const auto& s : subtables) b.b.insert(b.b.end(), s.begin(), s.end());
  return b.b;
}

// A copy with the big-endian field of `width` bytes at `at` set to v.
ByteVec with(ByteVec b, std::size_t at, int width, std::uint32_t v) {
  // Fills from the last byte backwards, taking the low eight bits of v each time: width 2 and v 34
  // give the bytes 0, 34. The field must lie inside b, as nothing is resized.
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = std::uint8_t(v);
  return b;
}

// The valid subtable used beside broken ones. It maps 0x41..0x5A to glyphs 0x44..0x5D and is 32
// bytes long, so patched lengths of 34 and 30 fall just past its end and just short of its arrays.
const ByteVec GOOD4 = format4({{0x41, 0x5A, 3, 0}, {0xFFFF, 0xFFFF, 1, 0}});

TEST(Cmap, HeaderErrors) {
  EXPECT_EQ(error_text(tt::parse_cmap(ByteVec{0, 0, 0})), "Invalid TrueType font: cmap table too short");
  ByteVec t = cmap({{3, 1, 0}, {3, 10, 0}}, {GOOD4});
  // Two records need 4 + 16 = 20 bytes, so 19 cuts the last byte off the second one.
  t.resize(19);
  EXPECT_EQ(error_text(tt::parse_cmap(t)), "Invalid TrueType font: cmap: encoding records overflow");
}

// Each broken subtable is logged and left out; the good one beside it stays.
TEST(Cmap, BrokenSubtablesAreLoggedAndLeftOut) {
  // Most cases sit right at a limit. With two segments, a range offset of 4 in the first reaches
  // glyph 0 and 2 falls short of the array; three codes from glyph 0 then overrun two glyphs. A
  // format 14 subtable with one selector is 10 + 11 = 21 bytes, so offset 21 is the first byte of
  // its tail, or out of range when there is none. A default range stores its start and the number
  // of further codes, so 0x10FFFF with 1 more passes the end of Unicode.
  const std::pair<ByteVec, const char*> cases[] = {
      {format4({}), "format 4 parse failed: Invalid TrueType font: cmap format 4: zero segments"},
      {format4({{0x41, 0x5A, 3, 0}, {0xFFFE, 0xFFFE, 1, 0}}), "format 4 parse failed: Invalid TrueType font: cmap format 4: missing terminal segment"},
      {ByteVec(12, 0), "unsupported format 0: ignoring charmap record"},
      {ByteVec{0, 2, 0, 0, 0, 0}, "unsupported format 2: ignoring charmap record"},
      {ByteVec{0, 4, 0, 0, 0, 0, 0, 2}, "format 4 parse failed: Invalid TrueType font: cmap format 4: too short"},
      {format4({{0x20, 0x10, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "format 4 parse failed: Invalid TrueType font: cmap format 4: segment end precedes start"},
      {format4({{0x10, 0x11, 0, 2}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "format 4 parse failed: Invalid TrueType font: cmap format 4: range offset precedes glyph array"},
      {format4({{0x10, 0x12, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "format 4 parse failed: Invalid TrueType font: cmap format 4: range offset exceeds glyph array"},
      {ByteVec{0, 6, 0, 10, 0, 0, 0, 0, 0}, "format 6 parse failed: Invalid TrueType font: cmap format 6: too short"},
      {ByteVec{0, 6, 0, 8, 0, 0, 0, 0, 0, 0}, "format 6 parse failed: Invalid TrueType font: cmap format 6: length too short"},
      {ByteVec{0, 6, 0, 10, 0, 0, 0, 0, 0, 1}, "format 6 parse failed: Invalid TrueType font: cmap format 6: glyph array exceeds length"},
      {with(GOOD4, 2, 2, 34), "format 4 parse failed: Invalid TrueType font: cmap format 4: length exceeds data"},
      {with(GOOD4, 2, 2, 30), "format 4 parse failed: Invalid TrueType font: cmap format 4: segment arrays exceed length"},
      {ByteVec{0, 6, 0, 20, 0, 0, 0, 0, 0, 0}, "format 6 parse failed: Invalid TrueType font: cmap format 6: length exceeds data"},
      {with(ByteVec(15, 0), 0, 2, 12), "format 12 parse failed: Invalid TrueType font: cmap format 12: too short"},
      {with(groups(12, {{1, 2, 3}}), 12, 4, 2), "format 12 parse failed: Invalid TrueType font: cmap format 12: groups overflow"},
      {with(ByteVec(15, 0), 0, 2, 13), "format 13 parse failed: Invalid TrueType font: cmap format 13: too short"},
      {with(groups(13, {{1, 2, 3}}), 4, 4, 29), "format 13 parse failed: Invalid TrueType font: cmap format 13: length exceeds data"},
      {with(groups(13, {{1, 2, 3}}), 4, 4, 15), "format 13 parse failed: Invalid TrueType font: cmap format 13: truncated header"},
      {with(groups(13, {{1, 2, 3}}), 4, 4, 27), "format 13 parse failed: Invalid TrueType font: cmap format 13: groups overflow"},
      {with(ByteVec(9, 0), 0, 2, 14), "format 14 parse failed: Invalid TrueType font: cmap format 14: too short"},
      {with(format14({}), 2, 4, 9), "format 14 parse failed: Invalid TrueType font: cmap format 14: length too short"},
      {with(format14({}), 2, 4, 11), "format 14 parse failed: Invalid TrueType font: cmap format 14: length exceeds data"},
      {with(format14({}), 6, 4, 1), "format 14 parse failed: Invalid TrueType font: cmap format 14: variation selector records exceed length"},
      {groups(13, {{10, 20, 1}, {20, 30, 2}}), "format 13 parse failed: Invalid TrueType font: cmap format 13: invalid or unordered groups"},
      {groups(13, {{21, 20, 1}}), "format 13 parse failed: Invalid TrueType font: cmap format 13: invalid or unordered groups"},
      {format14({{0, 0, 0}}), "format 14 parse failed: Invalid TrueType font: cmap format 14: variation selectors out of order"},
      {format14({{0xFE01, 0, 0}, {0xFE01, 0, 0}}), "format 14 parse failed: Invalid TrueType font: cmap format 14: variation selectors out of order"},
      {format14({{0xFE00, 21, 0}}), "format 14 parse failed: Invalid TrueType font: cmap format 14: UVS table offset out of range"},
      {format14({{0xFE00, 21, 0}}, {0, 0, 0}), "format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS count missing"},
      {format14({{0xFE00, 21, 0}}, {0, 0, 0, 1}), "format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS records exceed length"},
      {format14({{0xFE00, 21, 0}}, {0, 0, 0, 1, 0x10, 0xFF, 0xFF, 1}), "format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS range exceeds Unicode"},
      {format14({{0xFE00, 21, 0}}, {0, 0, 0, 2, 0, 0, 0x41, 2, 0, 0, 0x43, 0}), "format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS ranges out of order"},
      {format14({{0xFE00, 0, 21}}, {0, 0, 0}), "format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS count missing"},
      {format14({{0xFE00, 0, 21}}, {0, 0, 0, 1, 0, 0, 0x41, 0}), "format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS records exceed length"},
      {format14({{0xFE00, 0, 21}}, {0, 0, 0, 1, 0x11, 0, 0, 0, 5}), "format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS codepoint exceeds Unicode"},
      {format14({{0xFE00, 0, 21}}, {0, 0, 0, 2, 0, 0, 0x41, 0, 5, 0, 0, 0x41, 0, 6}), "format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS mappings out of order"},
  };
  for (const auto& [sub, message] : cases) {
    LogCapture log;
    // The good subtable belongs to platform 0 and the broken one to platform 3, so the platform of
    // the surviving record tells which was kept.
    auto t = tt::parse_cmap(cmap({{0, 3, 0}, {3, 1, 1}}, {GOOD4, sub}));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->records.size(), 1u) << message;
    EXPECT_EQ(t->records[0].platformID, 0);
    EXPECT_EQ(t->format4.size(), 1u);
    // Exactly one line per case: a broken subtable is neither dropped silently nor reported twice.
    ASSERT_EQ(log.lines().size(), 1u) << message;
    EXPECT_EQ(log.lines()[0], std::string("gastrel::tt::cmap|[cmap] ") + message);
  }
}

TEST(Cmap, Format4Lookups) {
  // 'A'..'Z' by delta, 0x100..0x102 through the glyph array (one unmapped), 0x7F0 sent to glyph 0.
  const ByteVec sub = format4({{0x41, 0x5A, 3, 0}, {0x100, 0x102, 10, 6}, {0x7F0, 0x7F0, -0x7F0, 0},
                               {0xFFFF, 0xFFFF, 1, 0}},
                              {5, 0, 7});
  auto t = tt::parse_cmap(cmap({{3, 1, 0}}, {sub}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->format4.size(), 1u);
  // Segment 1 of 4 has range offset 6, which skips entries 1 to 3 and lands on glyph 0 of the
  // array. The delta is added to what is found there: 5 + 10 = 15 and 7 + 10 = 17. A stored 0
  // means unmapped and gets no delta, but a glyph 0 reached by delta alone, as for 0x7F0, is
  // returned as 0. 0x10041 must not be cut down to 0x41.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {0x41, 0x44}, {0x5A, 0x5D}, {0x40, std::nullopt}, {0x100, 15}, {0x101, std::nullopt}, {0x102, 17},
      {0x7F0, 0}, {0x7F1, std::nullopt}, {0x10041, std::nullopt}};
  for (auto [c, g] : cases) EXPECT_EQ(t->char_index(c), g) << c;
  // The search yields the first segment whose end is not below the code, even if the code lies
  // before its start: 0x60 is past 0x5A, so it gets segment 1, which begins at 0x100.
  EXPECT_EQ(t->format4[0].find_segment(0x60), 1u);
  // There are four segments, so index 9 gives no glyph, although 0x41 is mapped in segment 0.
  EXPECT_EQ(t->format4[0].char_index_in_segment(9, 0x41), std::nullopt);
  // A delta-only segment whose end precedes its start is not tested further.
  EXPECT_TRUE(tt::parse_cmap(cmap({{3, 1, 0}}, {format4({{0x50, 0x40, 0, 0}, {0xFFFF, 0xFFFF, 1, 0}})}))
                  ->records.size() == 1);
}

TEST(Cmap, GroupFormatsAndLookupOrder) {
  // The format 12 length field is not used: the groups fit in the remaining bytes.
  const ByteVec f12 = with(groups(12, {{0x41, 0x43, 100}, {0x1F600, 0x1F601, 200}}), 4, 4, 7);
  const ByteVec f13 = groups(13, {{10, 20, 1}, {21, 30, 2}});
  auto t = tt::parse_cmap(cmap({{3, 1, 0}, {3, 10, 1}, {0, 6, 2}}, {GOOD4, f12, f13}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->records.size(), 3u);
  // Both subtables map 0x42, and the values tell them apart: format 12 gives 100 + 1 = 101, format
  // 4 would give 0x45.
  EXPECT_EQ(t->char_index(0x42), 101u);  // format 12 first
  EXPECT_EQ(t->char_index(0x1F601), 201u);
  EXPECT_EQ(t->char_index(0x44), 0x47u);  // then format 4
  EXPECT_EQ(t->char_index(25), std::nullopt);  // format 13 plays no part
  EXPECT_EQ(t->format13[0].char_index(25), 2u);
  EXPECT_EQ(t->records[2].format, 13);
}

TEST(Cmap, SharedSubtablesAreParsedOnce) {
  LogCapture log;
  const ByteVec broken = format4({});
  // Four records name two subtables. The two for GOOD4 both survive and refer to one parsed copy.
  auto t = tt::parse_cmap(cmap({{0, 3, 0}, {3, 1, 0}, {3, 0, 1}, {0, 4, 1}}, {GOOD4, broken}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->records.size(), 2u);
  EXPECT_EQ(t->format4.size(), 1u);
  EXPECT_EQ(t->records[0].position, t->records[1].position);
  EXPECT_EQ(t->records[1].platformID, 3);
  EXPECT_EQ(log.lines().size(), 2u);  // each record naming the broken one is reported
}

// Distinct subtables that overlap decode the shared bytes again; the total
// stays a small multiple of the table's size.
TEST(Cmap, OverlappingSubtablesStayWithinABudget) {
  // Must fit the 16-bit record count, and must far exceed the number of subtables that the budget
  // lets through.
  constexpr std::uint32_t RECORDS = 60000;
  Be b;
  b.u16(0).u16(RECORDS);
  const std::uint32_t area = 4 + 8 * RECORDS;
  for (std::uint32_t i = 0; i < RECORDS; ++i) b.u16(3).u16(10).u32(area + 16 * i);
  // Every 16 bytes a format 12 header whose 4096 groups (49,168 bytes) run over the next ones.
  for (std::uint32_t i = 0; i < RECORDS + 4096; ++i) b.u16(12).u16(0).u32(0).u32(0).u32(4096);
  LogCapture log;
  auto t = tt::parse_cmap(b.b);
  ASSERT_TRUE(t);
  // The table is 480,004 + 1,025,536 = 1,505,540 bytes, which makes the budget 12,109,856. At
  // 49,152 bytes of groups each, 246 subtables fit and the other 59,754 records are logged.
  const std::size_t budget = 8 * b.b.size() + 0x10000;
  EXPECT_EQ(t->format12.size(), budget / (12 * 4096));
  EXPECT_EQ(t->records.size(), t->format12.size());
  ASSERT_EQ(log.lines().size(), RECORDS - t->format12.size());
  EXPECT_EQ(log.lines().back(),
            "gastrel::tt::cmap|[cmap] format 12 parse failed: Invalid TrueType font: "
            "cmap format 12: overlapping subtables exceed the table's size");
}

TEST(Cmap, VariationSequences) {
  // Two selectors share one default table; the second also has a non-default table.
  Be tail;
  tail.u32(2).u24(0x41).u8(1).u24(0x100).u8(0);       // at 32: ranges 41..42, 100..100
  tail.u32(1).u24(0x3002).u16(12);                    // at 44: 0x3002 -> 12
  // Two selectors take 10 + 22 = 32 bytes, which is where the tail begins. Its first table is 4 +
  // 2 * 4 = 12 bytes long, so the second starts at 44. Adding a selector would shift both offsets
  // by 11.
  const ByteVec sub = format14({{0xFE00, 32, 0}, {0xFE0F, 32, 44}}, tail.b);
  auto t = tt::parse_cmap(cmap({{0, 5, 0}}, {sub}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->format14.size(), 1u);
  // Format 14 has no language field, so the record carries this marker in its place.
  EXPECT_EQ(t->records[0].language, 0xFFFFFFFFu);
  const auto& recs = t->format14[0].records;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(*recs[0].default_ranges, (std::vector<tt::UnicodeRange>{{0x41, 0x42}, {0x100, 0x100}}));
  EXPECT_EQ(recs[0].default_ranges, recs[1].default_ranges);
  EXPECT_FALSE(recs[0].has_non_default_table);
  EXPECT_TRUE(recs[1].has_non_default_table);
  EXPECT_EQ(*recs[1].non_default_mappings, (std::vector<tt::UvsMapping>{{0x3002, 12}}));
  // 0x41 lies in a default range, yet a plain lookup finds nothing: variation data plays no part
  // in it.
  EXPECT_EQ(t->char_index(0x41), std::nullopt);
}

TEST(Cmap, DefaultUnicodeMap) {
  // Makes records from platform, encoding and format. The first two fields stay zero, as the
  // choice is made without them.
  auto records = [](std::initializer_list<std::array<std::uint16_t, 3>> rs) {
    std::vector<tt::CmapRecord> out;
    for (auto r : rs) out.push_back({0, 0, r[0], r[1], r[2]});
    return out;
  };
  // The full-range (3, 10) record wins whether it comes before or after (3, 1), and (0, 6) wins
  // over (0, 3), even in format 13. A lone (1, 0) record is not Unicode and gives no index.
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{3, 1, 4}, {3, 10, 12}})), 1u);
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{3, 10, 12}, {3, 1, 4}})), 0u);
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{0, 3, 4}, {3, 1, 4}})), 1u);
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{0, 6, 13}, {0, 3, 4}})), 0u);
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{0, 6, 12}, {1, 0, 6}})), 0u);
  EXPECT_EQ(tt::default_unicode_charmap_index(records({{1, 0, 6}})), std::nullopt);
  EXPECT_EQ(tt::default_unicode_charmap_index({}), std::nullopt);
  const ByteVec dejavu = read_file(DEJAVU_SANS);
  auto t = tt::parse_cmap(table_of(dejavu, "cmap"));
  ASSERT_TRUE(t);
  // The index counts the records that the parser kept, in their order in the result.
  EXPECT_EQ(tt::default_unicode_charmap_index(t->records), 4u);
  EXPECT_EQ(t->char_index(0x41), 36u);
}

}  // namespace
}  // namespace cmap_test
