// Face operations, character lookups, kerning and variations through the
// handle API.
#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <unistd.h>

#include "api_support.h"
#include "gastrel/api/convert.h"

namespace api_ops_test {
namespace {

using namespace gastrel;
using namespace gastrel::api;
using namespace gastrel_test;

// A collection file, so the face index decides which of its fonts is opened.
const std::string NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Reports a failed open as a test failure but still returns, with an empty record, because a fatal
// assertion cannot be used in a function that returns a value.
GT_Face must_open(const std::string& path, std::uint32_t index = 0) {
  auto r = open_record(read_file(path), index);
  EXPECT_TRUE(r) << path << ": " << (r ? 0 : r.error());
  return r ? std::move(*r) : GT_Face{};
}

// A record over hand-made parsed tables, for the lookup rules no real font shows.
GT_Face synthetic(tt::CmapTable cmap, std::uint16_t glyphs, FaceKind kind = FaceKind::Sfnt) {
  // Only the character map, the glyph count and the em size are filled in. The glyph count matters
  // to the lookups, which answer 0 for an index that is not below it.
  FontData d;
  d.cmap = std::move(cmap);
  d.maxp.numGlyphs = glyphs;
  d.head.units_per_em = 1000;
  Font font(FontData::make_shared(std::move(d)), kind);
  // No map is chosen for a hand-made font, so record 0 is selected directly.
  font.default_charmap = 0;
  return face_to_ffi(Face{std::move(font), {}});
}

// ---- Charmaps, sizes, colour ----

ByteVec with_cmap(const ByteVec& font, ByteVec cmap) {
  // Swaps one table and packs the font again, which leaves the other tables of the fixture as they
  // were.
  TableList tables = tables_of(font);
  set_table(tables, "cmap", std::move(cmap));
  return sfnt_of(tables);
}

TEST(FaceOps, ChooseCharmap) {
  GT_Face r = must_open(fixture("cmap-formats.ttf"));
  // Records (0,5) (0,6) (1,0) (3,1) (3,10): "unic" takes (3,10).
  ASSERT_EQ(GT_Choose_Charmap(r, "armn"), 0);
  EXPECT_EQ(r.charmap_index, 2);
  ASSERT_EQ(GT_Choose_Charmap(r, "unic"), 0);
  EXPECT_EQ(r.charmap_index, 4);
  // The choice is kept twice, in the record and in the font it shares with its clones, and both
  // have to agree because lookups read the font's copy.
  EXPECT_EQ(r.face->font.default_charmap, 4);
  EXPECT_EQ(GT_Choose_Charmap(r, "symb"), INVALID_ARGUMENT);
  // Three outcomes are kept apart. A name the call does not know, or one of the wrong length,
  // returns 0 and changes nothing. A known one without a matching map, such as "lat2" here, is
  // refused.
  for (const char* ignored : {"xxxx", "unicode", "uni", "lat2"}) {
    const std::int32_t error = std::string_view(ignored) == "lat2" ? INVALID_ARGUMENT : 0;
    EXPECT_EQ(GT_Choose_Charmap(r, ignored), error) << ignored;
  }
  EXPECT_EQ(GT_Choose_Charmap(r, std::nullopt), 0);
  // Neither the refused names, the ignored ones nor the absent one moved the selection from record
  // 4.
  EXPECT_EQ(r.charmap_index, 4);

  // Only a Macintosh (1,0) map: nothing Unicode to choose.
  Be cmap;
  // Table header and one record: version 0, one map, platform 1, encoding 0. The subtable starts
  // at offset 12, after 4 bytes of header and 8 bytes of record.
  cmap.u16(0).u16(1).u16(1).u16(0).u32(12);
  // A format 6 subtable of six 16-bit fields, hence length 12: format, length, language, first
  // code, entry count and the single glyph, 3 for 'A'.
  cmap.u16(6).u16(12).u16(0).u16('A').u16(1).u16(3);
  GT_Face mac = [&] {
    auto m = open_record(with_cmap(read_file(fixture("cmap-formats.ttf")), cmap.b));
    EXPECT_TRUE(m);
    return std::move(*m);
  }();
  // A font with no Unicode map at all gives a charmap handle error, while a missing "symb" map
  // above was an invalid argument.
  EXPECT_EQ(GT_Choose_Charmap(mac, "unic"), INVALID_CHARMAP_HANDLE);
  ASSERT_EQ(GT_Choose_Charmap(mac, "armn"), 0);
  EXPECT_EQ(GT_Get_Char_Index(mac, 'A'), 3u);
}

// Follows one size request through the font, its size entry and the record, then through a clone,
// and checks that refused requests leave the current size in place.
TEST(FaceOps, CharacterSizeAndSnapshots) {
  GT_Face r = must_open(DEJAVU_SANS);
  // Cloned before any size is requested, so whatever the clone shows later can only have reached
  // it through shared objects.
  GT_Face clone = r;
  ASSERT_EQ(GT_Apply_Char_Size(r, 12.5f), 0);
  // A reference into the font, not a copy, so the comparisons below see the metrics as they
  // currently stand.
  const SizeMetrics& m = r.face->font.size_metrics;
  // 12.5 is 800 in 26.6 units (12.5 * 64), while the whole-number ppem is rounded up to 13.
  EXPECT_EQ(m.char_width, 800);
  EXPECT_EQ(m.char_height, 800);
  EXPECT_EQ(m.x_ppem, 13);
  EXPECT_EQ(r.sizes->entries[0].snapshot.metrics, m);
  EXPECT_EQ(r.size_metrics, m);
  EXPECT_EQ(r.size_handle, r.sizes->entries[0].handle());
  // The request is refused before it touches the metrics, as the unchanged ppem on the next line
  // shows.
  EXPECT_EQ(GT_Apply_Char_Size(r, -1), INVALID_ARGUMENT);
  EXPECT_EQ(r.face->font.size_metrics.x_ppem, 13);
  // A clone shares the face and its sizes.
  EXPECT_EQ(clone.face->font.size_metrics, m);
  EXPECT_EQ(clone.sizes->entries[0].snapshot.metrics, m);
  ASSERT_EQ(GT_Choose_Charmap(r, "armn"), 0);
  EXPECT_EQ(GT_Get_Char_Index(clone, 'A'), GT_Get_Char_Index(r, 'A'));
  // The map was chosen through r, yet the clone's font shows it, since the selection lives in the
  // shared font.
  EXPECT_EQ(clone.face->font.default_charmap, r.charmap_index);
  // Without an active size nothing is requested.
  r.sizes->active.reset();
  EXPECT_EQ(GT_Apply_Char_Size(r, 20), INVALID_SIZE_HANDLE);
  EXPECT_EQ(r.face->font.size_metrics.x_ppem, 13);
  // The handle is put back by hand; otherwise the two requests below would stop at the missing
  // size and not reach the range checks.
  r.sizes->active = r.sizes->entries[0].handle();
  // Sizes past what a ppem holds.
  EXPECT_EQ(GT_Apply_Char_Size(r, 1e9f), INVALID_PIXEL_SIZE);
  // 0.001 * 64 is far below one 26.6 unit, so the size comes out as no pixels at all and gets a
  // different error from one that is too large.
  EXPECT_EQ(GT_Apply_Char_Size(r, 0.001f), INVALID_PPEM);
}

TEST(FaceOps, ForegroundColourOnlyOnSfntFaces) {
  GT_Face sfnt = must_open(DEJAVU_SANS);
  GT_Face clone = sfnt;
  // The argument has its first component in the lowest byte, 0x332211 as a whole. The stored value
  // has the order turned round and full alpha on top, 0xFF112233.
  GT_Set_Foreground_Colour(sfnt, 0x11 | 0x22 << 8 | 0x33 << 16);
  // Read through the clone: colour and flag are held by pointer and shared between copies of a
  // record.
  EXPECT_EQ(*clone.foreground_colour, 0xFF112233u);
  EXPECT_TRUE(*clone.foreground_set);
  // A minimal bitmap font with one glyph, used because its face is not an sfnt face.
  const std::string bdf =
      "STARTFONT 2.1\nFONT x\nSIZE 10 75 75\nFONTBOUNDINGBOX 6 10 0 -2\nCHARS 1\n"
      "STARTCHAR A\nENCODING 65\nSWIDTH 600 0\nDWIDTH 6 0\nBBX 6 2 0 0\nBITMAP\nFC\n84\nENDCHAR\nENDFONT\n";
  auto bitmap = open_record(ByteVec(bdf.begin(), bdf.end()));
  ASSERT_TRUE(bitmap);
  // The call reports nothing here; the untouched colour and flag are the only sign that it was
  // ignored.
  GT_Set_Foreground_Colour(*bitmap, 0x112233);
  EXPECT_EQ(*bitmap->foreground_colour, 0u);
  EXPECT_FALSE(*bitmap->foreground_set);
}

// ---- Character index ----

void expect_cmap_as_fonttools(const std::string& path, int index) {
  GT_Face r = must_open(path, index);
  // The script uses this number to pick the same subtable on its side, so a face without a
  // selected map has to stop the test.
  ASSERT_GE(r.charmap_index, 0);
  const auto lines = command_lines(
      "python3 -c \"from fontTools.ttLib import TTFont; f=TTFont('" + path + "', fontNumber=" + std::to_string(index) +
      "); g=f.getReverseGlyphMap()\nfor c,n in sorted(f['cmap'].tables[" + std::to_string(r.charmap_index) +
      "].cmap.items()): print(c, g[n])\"");
  // A script that failed would print little or nothing, and the comparison below would then pass
  // without testing anything.
  ASSERT_GT(lines.size(), 1000u);
  std::size_t wrong = 0;
  for (const auto& l : lines) {
    const auto space = l.find(' ');
    const std::uint32_t code = std::stoul(l.substr(0, space)), glyph = std::stoul(l.substr(space + 1));
    // Each mismatch is counted but only the first four are printed, so a broken map does not flood
    // the log.
    if (GT_Get_Char_Index(r, code) != glyph && ++wrong < 5) ADD_FAILURE() << path << ": code " << code;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(CharIndex, EveryCodeOfTheSelectedMapAsFontToolsMapsIt) {
  expect_cmap_as_fonttools(DEJAVU_SANS, 0);
  expect_cmap_as_fonttools(NOTO_CJK, 1);
}

tt::Format4Subtable format4(std::vector<std::array<int, 4>> segments) {  // start, end, delta, range offset
  tt::Format4Subtable f;
  for (const auto& s : segments) {
    f.startCode.push_back(s[0]);
    f.endCode.push_back(s[1]);
    f.idDelta.push_back(static_cast<std::int16_t>(s[2]));
    f.idRangeOffset.push_back(s[3]);
  }
  return f;
}

TEST(CharIndex, SubtableFormats) {
  tt::CmapTable cmap;
  // A code maps to itself plus the delta: 0x42 - 0x40 = 2. The second table has the same segments
  // without the closing 0xFFFF one, so a code past its last end is still answered by the last
  // segment: 0x300 - 0xF0 = 0x210.
  cmap.format4.push_back(format4({{0x41, 0x43, -0x40, 0}, {0x100, 0x200, -0xF0, 0}, {0xFFFF, 0xFFFF, 1, 0}}));
  cmap.format4.push_back(format4({{0x41, 0x43, -0x40, 0}, {0x100, 0x200, -0xF0, 0}}));
  tt::Format6Subtable f6;
  f6.firstCode = 0x30;
  // The array starts at code 0x30 and covers up to 0x32, so 0x33 is the first code past it.
  f6.glyphIdArray = {5, 0, 7};
  cmap.format6.push_back(f6);
  tt::Format12Subtable f12;
  f12.startCharCode = {0x20, 0x1F600};
  f12.endCharCode = {0x22, 0x1F601};
  // Glyphs count up within a group: 0x21 gives 3 + 1 = 4. The second group starts at 0xFFFF, so
  // its second code would need glyph 0x10000.
  f12.glyphID = {3, 0xFFFF};
  cmap.format12.push_back(f12);
  tt::Format13Subtable f13;
  f13.startCharCode = {0x100};
  f13.endCharCode = {0x1FF};
  // In this format all codes of a group share one glyph, so 0x180 gives 9 and not 9 + 0x80.
  f13.glyphID = {9};
  cmap.format13.push_back(f13);
  cmap.format14.emplace_back();
  // The first number selects the subtable within the list for its format, which is why the two
  // format 4 records differ only there. The last three are platform, encoding and format. A
  // record's place in this list is the map number passed to the lambda below.
  cmap.records = {{0, 0, 3, 1, 4}, {1, 0, 3, 1, 4}, {0, 0, 1, 0, 6},
                  {0, 0, 3, 10, 12}, {0, 0, 0, 6, 13}, {0, 0, 0, 5, 14}};
  // Has to run once the subtables are complete and before the table is passed on, because the
  // record is built from its own copy.
  cmap.prepare_lookups();
  // With 0xFFFF glyphs the highest valid index is 0xFFFE, which puts glyph 0xFFFF exactly on the
  // refused side.
  GT_Face r = synthetic(cmap, 0xFFFF);
  // Writes the map number straight into the font, which lets numbers outside the record list, such
  // as 6 and -1, reach the lookup.
  const auto at = [&](std::int64_t map, std::uint32_t code) {
    r.face->font.default_charmap = map;
    return GT_Get_Char_Index(r, code);
  };
  EXPECT_EQ(at(0, 0x42), 2u);
  EXPECT_EQ(at(0, 0x10000), 0u);  // past 16 bits, whatever the last segment holds
  EXPECT_EQ(at(0, 0x44), 0u);     // below the next segment's start
  EXPECT_EQ(at(1, 0x300), 0x210u);  // past every end: the last segment answers
  EXPECT_EQ(at(2, 0x30), 5u);
  EXPECT_EQ(at(2, 0x31), 0u);  // a zero entry
  EXPECT_EQ(at(2, 0x33), 0u);
  EXPECT_EQ(at(3, 0x21), 4u);
  EXPECT_EQ(at(3, 0x1F600), 0u);  // glyph 0xFFFF is not below the count
  EXPECT_EQ(at(3, 0x1F601), 0u);                               // 0x10000 reaches past 16 bits
  EXPECT_EQ(at(4, 0x180), 9u);
  EXPECT_EQ(at(5, 0x41), 0u);
  EXPECT_EQ(at(6, 0x41), 0u);   // no such record
  EXPECT_EQ(at(-1, 0x41), 0u);  // none selected
}

// Compares prepared tables with unprepared copies over 200 random layouts. The generator has a
// fixed seed, so a failing round comes back on the next run.
TEST(CharIndex, BisectedGroupsAnswerAsTheWalk) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    tt::CmapTable cmap;
    tt::Format12Subtable f;
    std::uint32_t at = rng() % 8;
    const bool shuffled = round % 3 == 0;
    for (int g = 0; g < 12; ++g) {
      // A group covers one to four codes and is followed by a gap of zero to two. One starting at
      // 5 with len = 2 covers 5 to 7, and the next begins between 8 and 10.
      const std::uint32_t len = rng() % 4;
      f.startCharCode.push_back(at);
      f.endCharCode.push_back(at + len);
      f.glyphID.push_back(rng() % 50);
      at += len + 1 + rng() % 3;
    }
    // Only the start codes change places. The fourth group then starts after its own end and the
    // eighth reaches back over its neighbours, so a bisection would no longer agree with a walk in
    // order.
    if (shuffled) std::swap(f.startCharCode[3], f.startCharCode[7]);
    cmap.format12.push_back(f);
    // Copied before the tables are prepared, so this one still answers by the plain walk and can
    // serve as the reference.
    tt::CmapTable walked = cmap;
    cmap.prepare_lookups();
    EXPECT_EQ(cmap.format12[0].ascending, !shuffled);
    // `at` now lies beyond the last group, so the range takes in the codes before, between and
    // after all groups.
    for (std::uint32_t c = 0; c < at + 2; ++c) {
      ASSERT_EQ(cmap.format12[0].find_group(c), walked.format12[0].find_group(c)) << round << " " << c;
    }
    // The mapping walk answers every code inside the wanted ranges as the
    // lookup does: the whole code space, or a few windows of it.
    const std::uint32_t w = rng() % 10;
    // The windows leave out w + 4 and w + 6 to w + 8, which may cut through a group. The last one
    // begins past the last group and must add nothing.
    const std::vector<std::vector<tt::UnicodeRange>> wanted_sets = {
        {{0, 0xFFFFFFFF}}, {{w, w + 3}, {w + 5, w + 5}, {w + 9, w + 20}, {at, 0xFFFFFFFF}}};
    for (const auto& wanted : wanted_sets) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
      // The pairs are kept in the order they are reported, so the comparison below also requires
      // ascending codes without repeats.
      cmap.for_each_mapping_in(wanted, [&](std::uint32_t c, std::uint32_t g) { seen.emplace_back(c, g); });
      std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
      // Stopping at at + 1 loses nothing although the wanted ranges run on to 0xFFFFFFFF, because
      // no group reaches that far.
      for (std::uint32_t c = 0; c < at + 2; ++c) {
        const bool inside = std::any_of(wanted.begin(), wanted.end(), [&](const tt::UnicodeRange& r) {
          return c >= r.first && c <= r.last;
        });
        if (!inside) continue;
        if (auto g = walked.char_index(c)) expected.emplace_back(c, *g);
      }
      ASSERT_EQ(seen, expected) << round;
    }
  }
}

TEST(CharIndex, Type1GlyphNames) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> code;
  };
  // Names are cut at the first "." before they are read. The hex forms are strict: lower-case
  // digits, five digits after "uni" and two after "u" give no code, and "union" is not taken for a
  // hex name just because of how it begins.
  const Case cases[] = {{"uni0041", 0x41},  {"u0041", 0x41},    {"A", 0x41},        {"uni0041.sc", 0x41},
                        {"uni00e9", {}},    {"u1F600", 0x1F600}, {"z", 'z'},         {".notdef", {}},
                        {"fraction", 0x2215}, {"Omega", 0x3A9}, {"union", {}},      {"u12", {}},
                        {"uni12345", {}},   {"nonbreakingspace", 0xA0}, {"1", {}}, {"space.alt", 0x20}};
  for (const auto& c : cases) EXPECT_EQ(type1_glyph_name_code(c.name), c.code) << c.name;

  GT_Face r = synthetic({}, 8, FaceKind::Type1);
  Font& font = r.face->font;
  // A glyph's index is its place in this list, so eight names match the count of 8 given above.
  // The charstrings can stay empty because only the names are looked up.
  for (const char* n : {".notdef", "uni0041.sc", "u0041", "A", "uni00e9", "u1F600", "uni0041", "a"}) {
    font.type1_glyphs.emplace_back(n, std::vector<std::uint8_t>{});
  }
  // The index is built from the finished glyph list; a name added afterwards would not be found.
  r.type1_names = std::make_shared<const Type1NameIndex>(Type1NameIndex::build(font.type1_glyphs));
  font.default_charmap = 0;
  EXPECT_EQ(GT_Get_Char_Index(r, 0x41), 1u);  // the lowest index wins
  // "uni00e9" stands at place 4, but its lower-case digits give it no code, so 0xE9 has no glyph.
  EXPECT_EQ(GT_Get_Char_Index(r, 0xE9), 0u);
  EXPECT_EQ(GT_Get_Char_Index(r, 0x1F600), 5u);
  EXPECT_EQ(GT_Get_Char_Index(r, 'a'), 7u);
  // The name index still holds glyph 5 for this code, but 5 is no longer below the glyph count, so
  // the lookup has to drop it.
  r.num_glyphs = 5;
  EXPECT_EQ(GT_Get_Char_Index(r, 0x1F600), 0u);

  // The Adobe Glyph List: single characters only, names cut at their ".".
  const Case listed[] = {{"Adieresis", 0xC4}, {"Euro.alt", 0x20AC}, {"Delta", 0x2206}, {"afii10017", 0x410},
                         {"dalethatafpatah", {}}, {"adieresis2", {}}, {"uni0041", {}}};
  for (const auto& c : listed) EXPECT_EQ(glyph_list_code(c.name), c.code) << c.name;
  // The name rules keep the codes they map; the list answers the others,
  // lowest glyph first.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> glyphs;
  for (const char* n : {".notdef", "Delta", "uni2206", "Adieresis.sc", "Adieresis", "mu"}) {
    glyphs.emplace_back(n, ByteVec{});
  }
  const Type1NameIndex both = Type1NameIndex::build(glyphs);
  // "Delta" answers 0x394 by the name rules. The list would give it 0x2206, but that code already
  // belongs to "uni2206" at 2. "Adieresis.sc" at 3 comes before the plain name at 4. "mu" answers
  // two codes, and no name here stands for 0xE4.
  const std::pair<std::uint32_t, std::uint32_t> wanted[] = {{0x394, 1}, {0x2206, 2}, {0xC4, 3},
                                                            {0x3BC, 5}, {0xB5, 5}, {0xE4, 0}};
  for (auto [code, glyph] : wanted) EXPECT_EQ(both.glyph(code), glyph) << std::hex << code;
}

// A code the font lacks draws its ".notdef", never glyph 0 when that is a
// letter; the font's own encoding vector answers what the names do not.
TEST(CharIndex, Type1MissingCodesDrawNotdef) {
  auto build = [](std::vector<const char*> names, std::optional<Type1EncodingInfo> enc) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> glyphs;
    for (const char* n : names) glyphs.emplace_back(n, std::vector<std::uint8_t>{});
    return Type1NameIndex::build(glyphs, enc);
  };
  Type1EncodingInfo custom;
  custom.kind = Type1EncodingInfo::Custom;
  // The encoding vector has one name for each of 256 codes, and ".notdef" marks a code as unused.
  custom.codes.assign(256, std::string(".notdef"));
  custom.codes[0xE9] = "eacute";
  custom.codes[0x42] = "B";
  custom.codes[0x43] = "C";  // no such glyph
  // "A" is glyph 0 and ".notdef" is glyph 2, so a missing code that fell back to 0 would draw a
  // letter and be caught.
  const Type1NameIndex with_vector = build({"A", "eacute", ".notdef", "B"}, custom);
  Type1EncodingInfo standard;
  standard.kind = Type1EncodingInfo::Standard;
  const Type1NameIndex standard_only = build({"A", "eacute", ".notdef", "B"}, standard);
  const Type1NameIndex no_notdef = build({"A", "B"}, std::nullopt);
  struct Case {
    const Type1NameIndex* index;
    bool unicode_map;
    std::uint32_t code, glyph;
  };
  // With the Unicode map, 'A' is found by name. Without it only the vector counts, and since that
  // leaves 0x41 unused the answer is glyph 2. 0x1E9 lies past the 256 entries and must not wrap
  // round to 0xE9. The index without a ".notdef" has only 0 left to answer with.
  const Case cases[] = {
      {&with_vector, true, 'A', 0},    {&with_vector, true, 0xE9, 1}, {&with_vector, true, 0xDF, 2},
      {&with_vector, true, 'B', 3},    {&with_vector, true, 'C', 2},  {&with_vector, true, 0x20AC, 2},
      {&with_vector, false, 0x42, 3},  {&with_vector, false, 'A', 2}, {&with_vector, false, 0xE9, 1},
      {&with_vector, false, 0x1E9, 2}, {&standard_only, true, 0xE9, 1}, {&standard_only, true, 0xC6, 2},
      {&standard_only, true, 'A', 0},  {&no_notdef, true, 0xE9, 0},  {&no_notdef, true, 'B', 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.index->glyph(c.code, c.unicode_map), c.glyph) << std::hex << c.code << " " << c.unicode_map;
  }
}

// ---- Kerning ----

TEST(Kerning, ScaledAndRoundedValues) {
  // x_scale 0x10000 keeps the font-unit value as the 26.6 value.
  struct Case {
    std::int16_t value;
    std::uint16_t ppem;
    std::int32_t expected;
  };
  // 100 at 25 ppem is not shrunk: 100 + 32 cut to a multiple of 64 is 128. At 10 ppem it first
  // becomes 100 * 10 / 25 = 40, then 64. Exact halves round upward, so 32 gives 64 while -96 gives
  // -64.
  const Case cases[] = {{-40, 10, 0}, {100, 25, 128}, {-100, 25, -128}, {-96, 40, -64}, {100, 10, 64},
                        {-100, 10, -64}, {31, 40, 0}, {32, 40, 64}};
  for (const auto& c : cases) EXPECT_EQ(scale_kerning(c.value, 0x10000, c.ppem), c.expected) << c.value << "@" << c.ppem;
}

TEST(Kerning, KernPairsOfAFormat0Table) {
  const std::string path = fixture("dejavu-subset.ttf");
  GT_Face r = must_open(path);
  ASSERT_TRUE(r.face_flags & FACE_FLAG_KERNING);
  const auto lines = command_lines("python3 -c \"from fontTools.ttLib import TTFont; f=TTFont('" + path +
                                   "'); g=f.getReverseGlyphMap(); t=f['kern'].kernTables[0]\n"
                                   "print(t.format)\nfor (a,b),v in sorted(t.kernTable.items()): "
                                   "print(g[a], g[b], v)\"");
  ASSERT_GT(lines.size(), 2u);
  // The first line is the subtable format and the others are pairs of glyph indices with a value
  // in font units, so the loop below starts at 1.
  ASSERT_EQ(lines[0], "0");
  // The sizes lie on both sides of 25 ppem, the point from which kerning is no longer shrunk, and
  // include 25 itself.
  for (float ppem : {8.0f, 10.0f, 24.0f, 25.0f, 40.0f}) {
    ASSERT_EQ(GT_Apply_Char_Size(r, ppem), 0);
    // The scale depends on the size, so it is read again after each request.
    const std::int32_t x_scale = r.size_metrics.x_scale;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::uint32_t left, right;
      int value;
      in >> left >> right >> value;
      // The steps: scale with rounding, shrink below 25 ppem, round to a pixel.
      const std::int64_t product = std::int64_t{value} * x_scale;
      // Rounds to nearest with halves going away from zero. The extra 1 taken off a negative
      // product does that: -0x8000 becomes -1 >> 16 = -1, just as 0x8000 becomes 1.
      std::int64_t v = (product + 0x8000 - (product < 0)) >> 16;
      // The magnitude is scaled and rounded apart from its sign, so opposite values shrink alike:
      // -100 at 10 ppem gives (1000 + 12) / 25 = 40 and then -40.
      if (ppem < 25) v = (v < 0 ? -1 : 1) * ((std::llabs(v) * std::int64_t(ppem) + 12) / 25);
      v = (v + 32) & ~std::int64_t{63};
      GT_Vector k;
      GT_Get_Kerning(r, left, right, k);
      EXPECT_EQ(k, (GT_Vector{v, 0})) << left << "," << right << " at " << ppem;
      GT_Vector reversed;
      GT_Get_Kerning(r, right, left, reversed);
      bool listed = false;
      // The trailing space in the prefix keeps the pair "3 4" from matching a line that begins "3
      // 45".
      for (const auto& l : lines) listed = listed || l.starts_with(std::to_string(right) + " " + std::to_string(left) + " ");
      // A swapped pair may have a value of its own in the table; only when it is not listed must
      // the kerning be zero.
      if (!listed) { EXPECT_EQ(reversed, GT_Vector{}); }
    }
  }
  GT_Vector none;
  // The left glyph does not fit in 16 bits. It must give no kerning rather than be cut down to
  // glyph 0.
  GT_Get_Kerning(r, 0x10000, 1, none);
  EXPECT_EQ(none, GT_Vector{});
}

// ---- Variations ----

std::string instanced_font(const std::string& path, const std::string& location) {
  // mkstemp writes the final name over the X characters, so this has to be a writable array. The
  // file stays on disk after the return, and the caller has to remove it.
  char name[] = "/tmp/gastrel-instance-XXXXXX";
  const int fd = mkstemp(name);
  // Only the name is wanted, since the script opens the file itself, so the descriptor is closed
  // at once.
  if (fd >= 0) close(fd);
  command_lines("python3 -c \"from fontTools.ttLib import TTFont; from fontTools.varLib import instancer; "
                "f=TTFont('" + path + "'); instancer.instantiateVariableFont(f, " + location +
                ", inplace=True); f.save('" + name + "')\"");
  return name;
}

// Keeps the lines that describe face metrics, so the comparison with the instanced font is limited
// to those.
std::vector<std::string> metric_lines(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (l.starts_with("metrics ") || l.starts_with("underline ") || l.starts_with("vhea.")) out.push_back(l);
  }
  return out;
}

TEST(Variations, DesignCoordinatesRefreshTheRecordInPlace) {
  GT_Face r = must_open(INTER_ROMAN);
  ASSERT_EQ(GT_Apply_Char_Size(r, 16), 0);
  // Remembered to show that the coordinates are applied to the existing face object, which clones
  // of the record also point to.
  const auto* face_before = r.face.get();
  // Design coordinates are 16.16 values, so weight 700 is 700 * 65536.
  const std::int64_t wght[] = {700 * 65536};
  ASSERT_EQ(GT_Set_Var_Design_Coordinates(r, 1, wght, 1), 0);
  EXPECT_EQ(r.face.get(), face_before);
  EXPECT_TRUE(r.face_flags & FACE_FLAG_VARIATION);
  // The expected metrics come from a static font that fontTools cuts from the same file at the
  // same weight.
  const std::string instance = instanced_font(INTER_ROMAN, "{'wght': 700}");
  expect_same_lines(metric_lines(record_lines(r)), metric_lines(fonttools_record(instance)));
  std::remove(instance.c_str());
  // The size was requested before the variation, so its stored snapshot has to be refreshed as
  // well, while the ppem stays at 16.
  EXPECT_EQ(r.sizes->entries[0].snapshot.metrics, r.face->font.size_metrics);
  EXPECT_EQ(r.size_metrics.x_ppem, 16);
  // Back to the default.
  ASSERT_EQ(GT_Set_Var_Design_Coordinates(r, 0, nullptr, 0), 0);
  EXPECT_FALSE(r.face_flags & FACE_FLAG_VARIATION);
}

TEST(Variations, NamedInstancesKeepTheTransform) {
  GT_Face r = must_open(INTER_ROMAN);
  // The transform belongs to the record, not to the font, so switching instances must carry it
  // over.
  r.xx = 0x20000;
  r.delta_x = 64;
  // One weight is printed for each named instance, in the order of the font's own list.
  const auto instances = command_lines("python3 -c \"from fontTools.ttLib import TTFont; f=TTFont('" +
                                       std::string(INTER_ROMAN) +
                                       "')\nfor i in f['fvar'].instances: print(i.coordinates['wght'])\"");
  ASSERT_GE(instances.size(), 3u);
  // Instance numbers start at 1, so number k is described by entry k - 1 of the printed list.
  for (std::uint32_t k : {1u, 3u}) {
    ASSERT_EQ(GT_Set_Named_Instance(r, k), 0);
    EXPECT_EQ(r.xx, 0x20000);
    EXPECT_EQ(r.delta_x, 64);
    // The instance number sits in the bits above the low 16 of the face index: instance 3 is
    // 0x30000.
    EXPECT_EQ(r.face->font.data->face_index, std::uint64_t{k} << 16);
    const std::string instance = instanced_font(INTER_ROMAN, "{'wght': " + instances[k - 1] + "}");
    expect_same_lines(metric_lines(record_lines(r)), metric_lines(fonttools_record(instance)));
    std::remove(instance.c_str());
  }
  EXPECT_EQ(GT_Set_Named_Instance(r, 99), INVALID_ARGUMENT);
  // The refused number left the face on the last instance that was set, 3.
  EXPECT_EQ(r.face->font.data->face_index, std::uint64_t{3} << 16);
}

TEST(Variations, CoordinateErrors) {
  GT_Face plain = must_open(DEJAVU_SANS);
  // Passing no coordinates succeeds even on a font without axes, since there is nothing to change.
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(plain, 0, nullptr, 0), 0);
  const std::int64_t one[] = {400 * 65536};
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(plain, 1, one, 1), INVALID_ARGUMENT);
  GT_Face inter = must_open(INTER_ROMAN);
  // One more than the largest 32-bit signed value: it has to be refused, not cut down to a
  // negative coordinate.
  const std::int64_t overflow[] = {std::int64_t{1} << 31};
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(inter, 1, overflow, 1), INVALID_ARGUMENT);
  // The stated count and the length of the array have to match: two against one is refused here,
  // one against none below.
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(inter, 2, one, 1), INVALID_ARGUMENT);
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(inter, 1, nullptr, 0), INVALID_ARGUMENT);
  // None of the refused calls may leave the face marked as varied.
  EXPECT_FALSE(inter.face_flags & FACE_FLAG_VARIATION);
  // This count is for Type 1 multiple masters, so a variable TrueType font has none, just like a
  // plain one.
  EXPECT_EQ(GT_Count_MM_Axes(inter), std::nullopt);
  EXPECT_EQ(GT_Count_MM_Axes(plain), std::nullopt);
}

TEST(Variations, RebuiltFacesClampTheirCharmap) {
  GT_Face r = must_open(fixture("cff2-variable.otf"));
  ASSERT_EQ(r.charmaps.size(), 2u);
  // Two maps make 0 and 1 the valid numbers. 3 is set on purpose so that the rebuild has to bring
  // it back to the last one, in the font and in the record.
  r.face->font.default_charmap = 3;
  ASSERT_EQ(GT_Set_Named_Instance(r, 0), 0);
  EXPECT_EQ(r.face->font.default_charmap, 1);
  EXPECT_EQ(r.charmap_index, 1);
  // CFF2 coordinates rebuild the record.
  const auto* before = r.face.get();
  const std::int64_t wght[] = {900 * 65536};
  ASSERT_EQ(GT_Set_Var_Design_Coordinates(r, 1, wght, 1), 0);
  EXPECT_NE(r.face.get(), before);
  EXPECT_TRUE(r.face_flags & FACE_FLAG_VARIATION);
}

// ---- Type 1 multiple masters, on a face given a design space by hand ----

GT_Face multiple_master_face() {
  GT_Face r = synthetic({}, 4, FaceKind::Type1);
  auto mm = std::make_shared<Type1MmInfo>();
  // Each axis has a name, pairs that tie a design value to a 16.16 position, and its lowest and
  // highest design value. The second name differs from the first only in case, which tests the tag
  // lookup.
  mm->axes = {{"Weight", {{100, 0}, {900, 0x10000}}, 100, 900}, {"weight", {{0, 0}, {1000, 0x10000}}, 0, 1000}};
  // Two axes have four corners, and each corner is one master.
  mm->master_count = 4;
  mm->default_weights = {0x10000, 0, 0, 0};
  r.face->font.mm = mm;
  // Equal weights place the face halfway along both axes, while the default weights put everything
  // on the first master, at position 0.
  r.face->font.mm_weights = std::vector<std::int32_t>{0x4000, 0x4000, 0x4000, 0x4000};
  // Set so that the return to the default weights has a flag to clear.
  r.face->font.variation_active = true;
  r.mm_axis_names = {"Weight", "weight"};
  return r;
}

TEST(MultipleMasters, PositionsDesignMapsAndTags) {
  const std::int32_t quarter[] = {0x4000, 0x4000, 0x4000, 0x4000};
  // An axis position is the sum of the weights of the masters at its far end. For two axes,
  // masters 1 and 3 make up the first and masters 2 and 3 the second: 0x4000 + 0x4000 = 0x8000
  // each.
  EXPECT_EQ(mm_axis_positions(quarter, 2), (std::vector<std::int64_t>{0x8000, 0x8000}));
  const std::int32_t short_weights[] = {0, 0x10000};
  // Three axes would need eight weights. The ones not given count as zero, so only the first axis
  // gets a position.
  EXPECT_EQ(mm_axis_positions(short_weights, 3), (std::vector<std::int64_t>{0x10000, 0, 0}));
  const std::vector<std::pair<std::int32_t, std::int32_t>> map = {{100, 0}, {900, 0x10000}};
  // Between two pairs the design value is interpolated: halfway from 100 to 900 is 500. Positions
  // outside the map take the value at the nearer end.
  EXPECT_EQ(mm_design_coordinate(map, 0x8000), 500 * 65536);
  EXPECT_EQ(mm_design_coordinate(map, -5), 100 * 65536);
  EXPECT_EQ(mm_design_coordinate(map, 0x20000), 900 * 65536);
  EXPECT_EQ(mm_design_coordinate({}, 0x8000), 0);
  // 40000 * 65536 does not fit in 32 signed bits, so the result stops at the largest value that
  // does.
  EXPECT_EQ(mm_design_coordinate({{100, 0}, {40000, 0x10000}}, 0x10000), 0x7FFFFFFF);
  EXPECT_EQ(mm_axis_tag("Weight"), tt::make_tag("wght"));
  EXPECT_EQ(mm_axis_tag("OpticalSize"), tt::make_tag("opsz"));
  // Axis names are matched with their case, and all bits set stands for a name without a tag.
  EXPECT_EQ(mm_axis_tag("weight"), ~std::uint64_t{0});
}

TEST(MultipleMasters, DescriptionCountAndInstanceSwitch) {
  GT_Face r = multiple_master_face();
  EXPECT_EQ(GT_Count_MM_Axes(r), 2u);
  GT_MM_Var var;
  GT_VarAxis axes[2];
  // An array too short for the two axes is refused, and so is a null one whatever length is
  // stated.
  EXPECT_EQ(GT_Get_MM_Var(r, var, axes, 1), INVALID_ARGUMENT);
  EXPECT_EQ(GT_Get_MM_Var(r, var, nullptr, 2), INVALID_ARGUMENT);
  ASSERT_EQ(GT_Get_MM_Var(r, var, axes, 2), 0);
  EXPECT_EQ(var.num_axis, 2u);
  EXPECT_EQ(var.num_designs, 4u);
  // The description points into the caller's array instead of owning its axes, so that array has
  // to outlive it.
  EXPECT_EQ(var.axis, axes);
  // The reported default follows the current weights: position 0x8000 between 100 and 900 gives
  // 500. The default weights, at position 0, would give 100.
  EXPECT_EQ(axes[0].def, 500 * 65536);
  EXPECT_EQ(axes[0].minimum, 100 * 65536);
  EXPECT_EQ(axes[0].tag, tt::make_tag("wght"));
  EXPECT_STREQ(axes[0].name, "Weight");
  EXPECT_EQ(axes[1].def, 500 * 65536);
  EXPECT_EQ(axes[1].tag, ~std::uint64_t{0});
  // A named instance, whatever its number, puts back the default weights.
  const std::shared_ptr<Face> core = r.face;
  ASSERT_EQ(GT_Set_Named_Instance(r, 7), 0);
  EXPECT_EQ(core->font.mm_weights, core->font.mm->default_weights);
  EXPECT_EQ(r.face->font.mm_weights, core->font.mm->default_weights);
  EXPECT_FALSE(r.face->font.variation_active);
  // With one name fewer than there are axes, the description no longer fits the design space, so
  // no count is given.
  r.mm_axis_names.pop_back();
  EXPECT_EQ(GT_Count_MM_Axes(r), std::nullopt);
  r.face->font.mm.reset();
  EXPECT_EQ(GT_Count_MM_Axes(r), std::nullopt);
}

}  // namespace
}  // namespace api_ops_test
