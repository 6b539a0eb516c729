// The autohinter's script styles, the glyph coverage and the face globals.
#include <fstream>
#include <sstream>

#include "autohint_support.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/globals.h"
#include "gastrel/autohint/styles.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"

namespace autohint_coverage_test {
namespace {

using namespace gastrel;
using namespace gastrel::autohint;
using namespace gastrel_test;

// Flattens code ranges into plain pairs, in table order, so that one EXPECT_EQ against
// parse_ranges checks bounds, order and count together.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_of(std::span<const CodeRange> r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
  for (auto x : r) v.emplace_back(x.first, x.last);
  return v;
}

// Reads items separated by blanks as hexadecimal: "0020-007F" gives {0x20, 0x7F}, and an item
// without a dash, such as "007E", gives {0x7E, 0x7E}. In the second case find returns npos, and
// substr(0, npos) is the whole item.
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_ranges(const std::string& text) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    const auto dash = item.find('-');
    const auto a = static_cast<std::uint32_t>(std::stoul(item.substr(0, dash), nullptr, 16));
    v.emplace_back(a, dash == std::string::npos ? a : static_cast<std::uint32_t>(std::stoul(item.substr(dash + 1), nullptr, 16)));
  }
  return v;
}

// Pins the style table row by row. The row index is the style number that coverage, metrics and
// PROPERTY_STYLE_MAP use, so moving a row changes the meaning of the bare numbers in these tests.
TEST(AutohintStyles, RowsTagsAndGivenRows) {
  const char* tags[] = {"adlm", "arab", "armn", "avst", "bamu", "beng", "buhd", "cakm", "cans", "cari", "cher", "copt",
                        "cprt", "cyrl", "deva", "dsrt", "ethi", "geor", "geok", "glag", "goth", "grek", "gujr", "guru",
                        "hebr", "kali", "khmr", "khms", "knda", "lao",  "latb", "latp", "latn", "lisu", "mlym", "medf",
                        "mong", "mymr", "nkoo", "olck", "orkh", "osge", "osma", "rohg", "saur", "shaw", "sinh", "sund",
                        "taml", "tavt", "telu", "tfng", "thai", "vaii", "limb", "orya", "sylo", "tibt", "hani"};
  // The tag list above has 59 entries and is read by row index, so a change in the table's size
  // has to stop the build here until the list is brought into line.
  static_assert(std::size(STYLE_CLASSES) == 59);
  for (std::size_t i = 0; i < STYLE_COUNT; ++i) EXPECT_EQ(STYLE_CLASSES[i].tag, tags[i]) << i;
  // "lao" stays three characters long; it is not padded to four with a blank as an OpenType tag
  // would be.
  EXPECT_EQ(STYLE_CLASSES[29].tag.size(), 3u);
  EXPECT_EQ(STYLE_CLASSES[13].name, "Cyrillic");
  EXPECT_EQ(STYLE_CLASSES[58].name, "CJKV ideographs default style");

  const StyleClass& latn = STYLE_CLASSES[32];
  EXPECT_EQ(ranges_of(latn.ranges),
            parse_ranges("0020-007F 00A0-00A9 00AB-00B1 00B4-00B8 00BB-00FF 0100-017F 0180-024F 0250-02AF 02B9-02DF "
                         "02E5-02FF 0300-036F 1AB0-1ABE 1D00-1D2B 1D6B-1D77 1D79-1D7F 1D80-1D9A 1DC0-1DFF 1E00-1EFF "
                         "2000-206F 20A0-20B8 20BA-20CF 2150-218F 2C60-2C7B 2C7E-2C7F 2E00-2E7F A720-A76F A771-A7F0 "
                         "A7F2-A7F7 A7FA-A7FF AB30-AB5B AB60-AB68 AB6A-AB6F FB00-FB06 1D400-1D7FF 1DF00-1DFFF"));
  EXPECT_EQ(latn.ranges.size(), 35u);
  EXPECT_EQ(ranges_of(latn.nonbase_ranges),
            parse_ranges("005E-0060 007E 00A8-00A9 00AE-00B0 00B4 00B8 00BC-00BE 02B9-02DF 02E5-02FF 0300-036F "
                         "1AB0-1AEB 1DC0-1DFF 2017 203E A788 A7F8-A7FA"));
  ASSERT_EQ(latn.blue_strings.size(), 6u);
  const std::u32string latn_blues[] = {U"THEZOCQS", U"HEZLOCUS", U"fijkdbh", U"uvxzoesc", U"nrxzoesc", U"pqgjy"};
  // Flags stand in the order of the strings and are compared whole, so an extra bit fails as well
  // as a missing one; the fourth value, 0x9, has two bits set.
  const std::uint64_t latn_flags[] = {0x1, 0x20, 0x1, 0x9, 0x40, 0x0};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::u32string(latn.blue_strings[i].chars.begin(), latn.blue_strings[i].chars.end()), latn_blues[i]);
    EXPECT_EQ(latn.blue_strings[i].flags, latn_flags[i]);
  }

  const StyleClass& hani = STYLE_CLASSES[58];
  ASSERT_EQ(hani.blue_strings.size(), 4u);
  const std::uint64_t hani_flags[] = {0x1, 0x0, 0x2, 0x6};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = hani.blue_strings[i];
    EXPECT_EQ(s.flags, hani_flags[i]);
    ASSERT_EQ(s.chars.size(), 51u);
    // The 51 characters are 25, the separator at index 25, and 25 more. Counting exactly one '|'
    // shows that neither half is split again.
    EXPECT_EQ(std::count(s.chars.begin(), s.chars.end(), U'|'), 1);
    EXPECT_EQ(s.chars[25], U'|');
  }
  EXPECT_EQ(hani.blue_strings[3].chars[0], 0x4E8Bu);
  EXPECT_EQ(hani.blue_strings[3].chars[50], 0x95F4u);
  EXPECT_EQ(ranges_of(hani.nonbase_ranges), parse_ranges("302A-302F 3190-319F"));
  EXPECT_EQ(hani.ranges.size(), 39u);
  EXPECT_EQ(hani.ranges.back().last, 0x33479u);

  EXPECT_EQ(ranges_of(STYLE_CLASSES[13].ranges),
            parse_ranges("0400-04FF 0500-052F 2DE0-2DFF A640-A69F 1C80-1C8F 1E030-1E08F"));
  EXPECT_EQ(ranges_of(STYLE_CLASSES[21].nonbase_ranges),
            parse_ranges("037A 0384-0385 1FBD-1FC1 1FCD-1FCF 1FDD-1FDF 1FED-1FEF 1FFD-1FFE"));
  EXPECT_EQ(STYLE_CLASSES[24].blue_strings[0].flags, 0x11u);
  // The Coptic row begins with 03E2-03EF, the letters that lie inside the Greek block, so its
  // first range has to be that narrow.
  EXPECT_EQ(ranges_of(STYLE_CLASSES[11].ranges).front(), std::make_pair(0x3E2u, 0x3EFu));
  // The flags the other rows must carry.
  EXPECT_EQ(STYLE_CLASSES[1].blue_strings.back().flags, 0x4u);
  EXPECT_EQ(STYLE_CLASSES[1].blue_strings.back().chars[0], 0x640u);
  EXPECT_EQ(STYLE_CLASSES[43].blue_strings.back().flags, 0x4u);
  // One string in each of these rows must carry exactly 0xD (bits 8, 4 and 1). The count leaves
  // its position in the row open.
  for (std::size_t row : {5, 14, 23}) {
    EXPECT_EQ(std::count_if(STYLE_CLASSES[row].blue_strings.begin(), STYLE_CLASSES[row].blue_strings.end(),
                            [](const BlueStringDef& b) { return b.flags == 0xD; }),
              1)
        << row;
  }
  const auto& khmr_last = STYLE_CLASSES[26].blue_strings.back();
  EXPECT_EQ(khmr_last.flags, 0x2u);
  EXPECT_EQ(std::u32string(khmr_last.chars.begin(), khmr_last.chars.end()), std::u32string(4, U'\u1780'));
  // The string ends in two zero width joiners, which lie outside the script's ranges.
  // GeneratedRowsFollowTheBlocks therefore lets U+200D through.
  const auto& mong = STYLE_CLASSES[36].blue_strings[0].chars;
  EXPECT_EQ(std::u32string(mong.end() - 2, mong.end()), U"\u200D\u200D");
  // Comparing data() shows that these four rows point at the Latin row's own string array and do
  // not hold an equal copy.
  for (std::size_t row = 54; row <= 57; ++row) EXPECT_EQ(STYLE_CLASSES[row].blue_strings.data(), latn.blue_strings.data());

  // Pairs of property number and table row. The two numberings differ (57 is row 32), and several
  // numbers may share a row: 13 and 66 both lead to 58.
  const std::pair<int, int> map_cases[] = {{0, 0}, {13, 58}, {22, 13}, {57, 32}, {58, 30}, {66, 58}, {67, 39}, {85, 57}};
  for (auto [number, row] : map_cases) EXPECT_EQ(PROPERTY_STYLE_MAP[number], row) << number;
}

// Generated rows stay inside the Unicode blocks, and their blue strings inside their ranges.
TEST(AutohintStyles, GeneratedRowsFollowTheBlocks) {
  std::ifstream in("/usr/share/unicode/Blocks.txt");
  ASSERT_TRUE(in) << "Blocks.txt (Debian unicode-data) is missing";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // For "0000..007F; Basic Latin" dots is 4 and semi is 10, so the second number starts at 6 and
    // is 10 - 4 - 2 = 4 characters long.
    const auto dots = line.find(".."), semi = line.find(';');
    blocks.emplace_back(std::stoul(line.substr(0, dots), nullptr, 16),
                        std::stoul(line.substr(dots + 2, semi - dots - 2), nullptr, 16));
  }
  // With an empty or short list the block checks below would fail for sound ranges too, so the
  // test stops here.
  ASSERT_GT(blocks.size(), 300u);
  for (std::size_t row = 0; row < STYLE_COUNT; ++row) {
    const StyleClass& sc = STYLE_CLASSES[row];
    // Cyrillic, Greek, Latin and the ideographs are exempt from the block checks below, but they
    // still need blue strings and standard characters.
    const bool given = row == 13 || row == 21 || row == 32 || row == 58;
    auto inside = [&](char32_t c) {
      return std::any_of(sc.ranges.begin(), sc.ranges.end(), [&](const CodeRange& r) { return r.first <= c && c <= r.last; });
    };
    EXPECT_FALSE(sc.blue_strings.empty()) << sc.tag;
    EXPECT_FALSE(sc.standard_chars.empty() && sc.tag != "none") << sc.tag;
    if (given) continue;
    // A range has to fit into a single block; one that runs across the border of two neighbouring
    // blocks fails even if the script uses both.
    for (const CodeRange& r : sc.ranges) {
      EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](auto b) { return b.first <= r.first && r.last <= b.second; }))
          << sc.tag << " " << std::hex << r.first << "-" << r.last;
    }
    // A mark counts as nonbase only if its glyph has this row's style, so a nonbase range outside
    // the row's ranges would normally have no effect.
    for (const CodeRange& r : sc.nonbase_ranges) {
      EXPECT_TRUE(std::any_of(sc.ranges.begin(), sc.ranges.end(),
                              [&](const CodeRange& o) { return o.first <= r.first && r.last <= o.last; }))
          << sc.tag;
    }
    // These rows borrow the Latin strings, whose letters are not in their own ranges.
    if (row >= 54 && row <= 57) continue;
    for (const auto& s : sc.blue_strings) {
      for (char32_t c : s.chars) EXPECT_TRUE(c == 0x200D || inside(c)) << sc.tag << " U+" << std::hex << unsigned(c);
    }
  }
  // A block another script owns is cut to the script's own characters.
  EXPECT_EQ(ranges_of(STYLE_CLASSES[0].ranges), parse_ranges("1E900-1E95F"));
  EXPECT_EQ(ranges_of(STYLE_CLASSES[52].ranges), parse_ranges("0E00-0E7F"));
  EXPECT_EQ(ranges_of(STYLE_CLASSES[52].nonbase_ranges), parse_ranges("0E31 0E34-0E3A 0E47-0E4E"));
  EXPECT_EQ(ranges_of(STYLE_CLASSES[0].nonbase_ranges), parse_ranges("1E944-1E94A"));
  EXPECT_EQ(ranges_of(STYLE_CLASSES[57].ranges), parse_ranges("0F00-0FFF"));
}

// One map with its expected coverage. The styles list may be partial, as only the glyphs named
// there are checked, but nonbase and digits are complete: a glyph missing from them must have the
// flag 0.
struct CmapCase {
  const char* name;
  tt::CmapTable cmap;
  std::uint16_t glyph_count;
  std::vector<std::pair<std::uint16_t, std::size_t>> styles;  // glyph, style
  std::vector<std::uint16_t> nonbase, digits;
};

TEST(AutohintCoverage, StylesOfHandBuiltMaps) {
  std::vector<CmapCase> cases;
  {
    // Glyph 1 is reached from 'A' (row 32) and from U+0416 (row 13) and takes the lower row. Glyph
    // 0 is not mapped at all and gets the fallback, row 58.
    CmapCase c{"lowest style wins", {}, 8, {{1, 13}, {2, 32}, {3, 58}, {0, 58}}, {}, {4}};
    c.cmap.format4.push_back(format4_of({{'A', 1}, {0x0416, 1}, {'B', 2}, {'0', 4}, {0x4E00, 3}}));
    cases.push_back(c);
  }
  {
    CmapCase c{"no unicode map", {}, 5, {{0, 58}, {1, 58}, {4, 58}}, {}, {}};
    cases.push_back(c);
  }
  {
    // A character mapped to glyph 0 counts as unmapped: 'A' does not make glyph 0 Latin, and '0'
    // does not mark it as a digit.
    CmapCase c{"glyph 0 from A", {}, 3, {{0, 58}, {1, 58}}, {}, {}};
    c.cmap.format4.push_back(format4_of({{'A', 0}, {'0', 0}}));
    cases.push_back(c);
  }
  {
    // U+0301 shares the glyph of a Greek letter: Greek, and not a Latin mark.
    CmapCase c{"accent shared with greek", {}, 4, {{1, 21}, {2, 32}}, {2}, {}};
    c.cmap.format4.push_back(format4_of({{0x0301, 1}, {0x03B1, 1}, {0x0300, 2}}));
    cases.push_back(c);
  }
  {
    // Format 12 first; code points above 0xFFFF only through it.
    CmapCase c{"format 12 before format 4", {}, 9, {{1, 32}, {2, 0}, {5, 58}, {6, 13}}, {}, {}};
    // 'A' is answered by format 12 with glyph 1, so glyph 5 is never reached and falls back to 58.
    // U+0410 is absent there, so format 4 still supplies glyph 6.
    c.cmap.format12.push_back(format12_of({{'A', 'A', 1}, {0x1E900, 0x1E900, 2}}));
    c.cmap.format4.push_back(format4_of({{'A', 5}, {0x0410, 6}}));
    cases.push_back(c);
  }
  {
    // An unsorted group list stops at the first group starting above the code.
    CmapCase c{"unsorted groups", {}, 9, {{1, 13}, {2, 58}, {3, 58}}, {}, {}};
    // Looking up 'A' meets the group at 0x0500 first and ends there, which leaves glyphs 2 and 3
    // on the fallback. U+0500 itself is found and makes glyph 1 Cyrillic.
    c.cmap.format12.push_back(format12_of({{0x0500, 0x0500, 1}, {0x0041, 0x0041, 2}, {0x0042, 0x0042, 3}}));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    const StyleCoverage cov = compute_coverage(c.cmap, c.glyph_count);
    ASSERT_EQ(cov.glyph_styles.size(), c.glyph_count) << c.name;
    for (auto [g, s] : c.styles) EXPECT_EQ(cov.glyph_styles[g], s) << c.name << " glyph " << g;
    // The short lists are spread into full flag vectors, so that an unexpected flag on an unlisted
    // glyph fails too.
    std::vector<std::uint8_t> nonbase(c.glyph_count), digits(c.glyph_count);
    for (auto g : c.nonbase) nonbase[g] = 1;
    for (auto g : c.digits) digits[g] = 1;
    EXPECT_EQ(cov.nonbase, nonbase) << c.name;
    EXPECT_EQ(cov.digits, digits) << c.name;
  }
}

// The walk over the map agrees with looking up every code point of every range.
TEST(AutohintCoverage, WalkMatchesLookupOnAwkwardMaps) {
  tt::CmapTable cmap;
  // By the rule of the unsorted groups case, 0x0385 stops at the first group (0x0390), and 0x0041
  // and 0x0400 stop at a group starting above them as well. In this map just the groups at 0x0390
  // and 0x1E900 can answer, and a walk that took group after group would credit the others
  // wrongly.
  cmap.format12.push_back(format12_of({{0x0390, 0x03A0, 40}, {0x0380, 0x0395, 20}, {0x0041, 0x005A, 65535},
                                       {0x1E900, 0x1E920, 70}, {0x0400, 0x04FF, 0x1FFF0}}));
  // A damaged group that claims a billion codes; past the glyph count its
  // glyphs wrap at 16 bits and come round again inside later scripts.
  cmap.format12.push_back(format12_of({{0x0030, 0x0045, 100}, {0x3000, 0x3010, 200}, {0x3020, 0x40003020, 120}}));
  auto f4 = format4_of({{0x05D0, 12}, {0x0E01, 13}, {0x0301, 14}});
  // One segment through the glyph array, with holes that let the next map answer.
  f4.startCode.insert(f4.startCode.begin(), 0x0020);
  f4.endCode.insert(f4.endCode.begin(), 0x0027);
  f4.idDelta.insert(f4.idDelta.begin(), 0);
  // Counted after the new segment went into startCode. An idRangeOffset is in bytes from its own
  // entry, so from entry 0 the value 2 * n skips all n entries and lands on glyphIdArray[0]. Code
  // 0x21 then reads index 1, glyph 31, while 0x22 reads 0 and is left to the next map, which gives
  // 52.
  const auto n = f4.startCode.size();
  f4.idRangeOffset.insert(f4.idRangeOffset.begin(), static_cast<std::uint16_t>(2 * n));
  f4.glyphIdArray = {0, 31, 0, 33, 34, 0, 36, 37};
  cmap.format4.push_back(f4);
  cmap.format4.push_back(format4_of({{0x0020, 50}, {0x0022, 52}, {0x0E02, 53}, {0x2000, 54}}));
  const std::uint16_t glyph_count = 300;

  // The reference result, found by plain lookup. SIZE_MAX marks a glyph without a style yet; 58
  // could not serve as the mark because it is a real row. Rows are visited in ascending order, so
  // the first one to reach a glyph keeps it.
  StyleCoverage slow;
  slow.glyph_styles.assign(glyph_count, SIZE_MAX);
  slow.nonbase.assign(glyph_count, 0);
  slow.digits.assign(glyph_count, 0);
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const auto& r : STYLE_CLASSES[s].ranges) {
      for (std::uint32_t c = r.first; c <= r.last; ++c) {
        const auto g = char_glyph(cmap, c);
        if (g != 0 && g < glyph_count && slow.glyph_styles[g] == SIZE_MAX) slow.glyph_styles[g] = s;
      }
    }
  }
  // This has to come before the nonbase pass, which compares styles: a glyph on the fallback can
  // then still be flagged by the nonbase ranges of row 58.
  for (auto& s : slow.glyph_styles) s = s == SIZE_MAX ? 58 : s;
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    const auto g = char_glyph(cmap, d);
    if (g != 0 && g < glyph_count) slow.digits[g] = 1;
  }
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const auto& r : STYLE_CLASSES[s].nonbase_ranges) {
      for (std::uint32_t c = r.first; c <= r.last; ++c) {
        const auto g = char_glyph(cmap, c);
        if (g != 0 && g < glyph_count && slow.glyph_styles[g] == s) slow.nonbase[g] = 1;
      }
    }
  }
  EXPECT_EQ(compute_coverage(cmap, glyph_count), slow);
}

TEST(AutohintGlobals, PropertyArrayReplacesCoverageAndKeepsMetrics) {
  auto data = std::make_shared<FontData>();
  data->maxp.numGlyphs = 10;
  data->head.units_per_em = 1000;
  FaceGlobals globals(data, 0);
  // Bit 0x4000 makes glyph 0 nonbase, 57 leads to row 32 through PROPERTY_STYLE_MAP, and 0x1FFF
  // ends on the fallback, as do the seven glyphs beyond the array.
  const std::uint16_t props[] = {0x4020, 57, 0x1FFF};
  globals.set_property_state(props, 12);
  auto cov = globals.coverage();
  ASSERT_TRUE(cov);
  const std::vector<std::size_t> styles = {58, 32, 58, 58, 58, 58, 58, 58, 58, 58};
  EXPECT_EQ(cov->glyph_styles, styles);
  EXPECT_EQ(cov->nonbase, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(globals.increase_x_height(), 12);

  auto metrics = globals.get_metrics_for_style(32);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->nonbase, cov->nonbase);
  globals.set_property_state(props, 0);
  EXPECT_EQ(globals.coverage(), cov);  // the same array keeps the coverage
  EXPECT_EQ(globals.increase_x_height(), 0);
  // Bit 0x8000 marks a digit and leaves the style number below it intact, so glyph 0 is a digit
  // and Latin at once.
  const std::uint16_t other[] = {0x8000 | 57};
  globals.set_property_state(other, 0);
  EXPECT_NE(globals.coverage(), cov);
  EXPECT_EQ(globals.coverage()->digits[0], 1);
  EXPECT_EQ(globals.coverage()->glyph_styles[0], 32u);
  EXPECT_EQ(globals.get_metrics_for_style(32), metrics);  // cached metrics stay
  // Row 59 is one past the last style, and default-made globals have no face data; both yield
  // null.
  EXPECT_EQ(globals.get_metrics_for_style(59), nullptr);
  EXPECT_EQ(FaceGlobals().get_metrics_for_style(32), nullptr);

  // Globals over the same data share one computed coverage; a copy shares the state.
  FaceGlobals a(data, 0), b(data, 0);
  a.ensure_coverage();
  b.ensure_coverage();
  ASSERT_TRUE(a.coverage());
  EXPECT_EQ(a.coverage(), b.coverage());
  FaceGlobals copy = globals;
  copy.set_property_state(props, 3);
  EXPECT_EQ(globals.increase_x_height(), 3);
}

TEST(AutohintCoverage, DejaVuSans) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font) << error_text(font);
  font->autohint_globals.ensure_coverage();
  auto cov = font->autohint_globals.coverage();
  ASSERT_TRUE(cov);
  const auto& cmap = font->data->cmap;
  const std::pair<char32_t, std::size_t> cases[] = {{U'A', 32}, {0x0410, 13}, {0x0391, 21}, {0x05D0, 24}};
  for (auto [c, style] : cases) {
    const auto g = char_glyph(cmap, c);
    ASSERT_NE(g, 0) << std::hex << unsigned(c);
    EXPECT_EQ(cov->glyph_styles[g], style) << std::hex << unsigned(c);
  }
  // The expected flags come from the font's own map, and the whole vector is compared, so a flag
  // on a glyph that is not a digit fails too.
  std::vector<std::uint8_t> digits(cov->digits.size());
  for (char32_t d = U'0'; d <= U'9'; ++d) digits[char_glyph(cmap, d)] = 1;
  EXPECT_EQ(cov->digits, digits);
  // Ten set flags also prove that the ten digits lead to ten different glyphs; two digits sharing
  // one would leave nine.
  EXPECT_EQ(std::count(cov->digits.begin(), cov->digits.end(), 1), 10);
  EXPECT_EQ(cov->nonbase[char_glyph(cmap, 0x0301)], 1);
  // A new size gives fresh globals over the same coverage.
  ASSERT_TRUE(font->request_size({SizeRequestType::Nominal, 0, 20 * 64, 0, 0}));
  font->autohint_globals.ensure_coverage();
  EXPECT_EQ(font->autohint_globals.coverage(), cov);
}

}  // namespace

namespace {

// A face varied in place measures its new outlines, not the old ones.
TEST(AutohintGlobals, VariedFaceGetsGlobalsOverItsNewData) {
  const ByteVec bytes = read_file(INTER_ROMAN);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font) << error_text(font);
  Face face{*font, {}};
  // Measured before the variation, so that the cache is filled; a cache carried over by mistake
  // would hand back this same object below.
  const auto regular = face.font.autohint_globals.get_metrics_for_style(32);
  ASSERT_TRUE(regular);
  // Design coordinates are 16.16 fixed point, so this is 900.0.
  const std::int32_t heavy = 900 << 16;
  auto code = face.set_var_design_coordinates(std::span(&heavy, 1));
  ASSERT_TRUE(code) << error_text(code);
  ASSERT_EQ(*code, 1);
  const auto bold = face.font.autohint_globals.get_metrics_for_style(32);
  ASSERT_TRUE(bold);
  // A new object alone would not prove a new measurement, so the stem width has to grow as well.
  EXPECT_NE(bold, regular);
  EXPECT_GT(bold->axis[0].standard_width, regular->axis[0].standard_width);
}

}  // namespace
}  // namespace autohint_coverage_test
