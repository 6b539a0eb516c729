// BDF faces: the structural errors of the validating pass, the values the
// collecting pass reads (names, sizes, boxes, properties, codes), the BDF
// that pcf2bdf makes of a system font, and the sfnt 'BDF ' table.
#include <filesystem>

#include "gastrel/bitmap/bdf.h"
#include "gastrel/font.h"
#include "support.h"

namespace bdf_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// Tests append glyph() blocks and an ENDFONT line to this header, or edit a copy of it by
// searching for its keywords, so changing a keyword or a number here shifts expectations further
// down. CHARS 2 binds nothing: the tests open it with one block and with three.
const std::string HEAD =
    "STARTFONT 2.1\n"
    "FONT -misc-tiny-medium-r-normal--10-100-75-75-c-60-iso10646-1\n"
    "SIZE 10 75 75\n"
    "FONTBOUNDINGBOX 6 10 0 -2\n"
    "STARTPROPERTIES 4\n"
    "WEIGHT_NAME \"Medium\"\n"
    "WEIGHT 10\n"
    "PIXEL_SIZE -12\n"
    "CHARSET_REGISTRY \"ISO10646\"\n"
    "CHARSET_ENCODING \"1\"\n"
    "ENDPROPERTIES\n"
    "CHARS 2\n";

// The default box of 6 by 2 needs one byte per row, hence the two rows FC and 84. Each row must
// end in a newline, because ENDCHAR is joined on directly; an empty rows string gives a glyph with
// no bitmap rows.
std::string glyph(const std::string& encoding, const std::string& bbx = "6 2 0 0",
                  const std::string& rows = "FC\n84\n") {
  return "STARTCHAR g\nENCODING " + encoding + "\nSWIDTH 600 0\nDWIDTH 6 0\nBBX " + bbx + "\nBITMAP\n" + rows +
         "ENDCHAR\n";
}

FontResult<Font> open(const std::string& text, std::uint64_t index = 0) {
  return Font::memory_face(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), index, 12);
}

// error_text turns a successful open into "<ok>", so good and bad inputs share one table.
TEST(Bdf, StructuralErrors) {
  // The fourth SIZE number sets 8 bits per pixel, so a row of 65535 pixels takes 65535 bytes. One
  // such row opens, while two rows, 131070 bytes, are refused as too large.
  const std::string eight_bit = "STARTFONT 2.1\nFONT x\nSIZE 10 75 75 8\nFONTBOUNDINGBOX 6 10 0 -2\nCHARS 1\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FONT x\n" + HEAD, "BDF stream is missing STARTFONT"},
      {"\n  STARTCHAR a\n", "BDF stream is missing STARTFONT"},
      {"STARTFONT 2.1\nFONT x\nCHARS 1\n", "BDF header is missing SIZE field"},
      {"STARTFONT 2.1\nSIZE 10 75 75\nCHARS 1\n", "BDF header is missing FONT field"},
      {"STARTFONT 2.1\nFONT x\nSIZE 10 75 75\nCHARS 1\n", "BDF header is missing FONTBOUNDINGBOX field"},
      {"STARTFONT 2.1\nFONT x\nSIZE 10 75 75\nFONTBOUNDINGBOX 6 10 0 -2\n" + glyph("65"),
       "Invalid file format: BDF STARTCHAR appeared before CHARS"},
      {HEAD + glyph("65", "0 8 0 0", "00\n"), "Invalid file format: BDF bitmap row follows a zero-sized bitmap"},
      {HEAD + glyph("65", "0 8 0 0", "") + "ENDFONT\n", "<ok>"},
      {eight_bit + glyph("65", "65535 1 0 0", "00\n"), "<ok>"},
      {eight_bit + glyph("65", "65535 2 0 0", "00\n00\n"), "BDF glyph bitmap is too large"},
      {HEAD + glyph("65", "6 3 0 0", "FC\n84\n") + glyph("66"), "BDF glyph is missing STARTCHAR field"},
      {HEAD + "ENCODING 65\n", "BDF glyph is missing STARTCHAR field"},
      {HEAD + "STARTCHAR g\nBBX 6 2 0 0\n", "BDF glyph is missing ENCODING field"},
      {HEAD + "STARTCHAR g\nENCODING 65\nBITMAP\n", "BDF glyph is missing BBX field"},
      {HEAD + "STARTCHAR g\nENCODING 65\nENDFONT\n", "BDF font glyphs are corrupted"},
      {HEAD + "STARTCHAR g\nENCODING 65\n", "BDF font glyphs are corrupted"},
      {"STARTFONT 2.1\nFONT x\n", "BDF font header is corrupted"},
      // Lines after ENDFONT are not checked.
      {HEAD + glyph("65") + "ENDFONT\nENCODING 1\n", "<ok>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_text(open(text)), expected) << text;
}

// Here parse_bdf_bbx is called without a face. 65519 is kept but 65520 and above become 65535; a
// signed number such as -2 or +3 reads as 0, a missing number is 0, and reading stops at the first
// character that is no digit, so 12x gives 12.
TEST(Bdf, BoundingBoxNumbers) {
  const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
      {"BBX 65519 7 0 0", {65519, 7}}, {"BBX 65520 1", {65535, 1}}, {"BBX 70000 12", {65535, 12}},
      {"BBX -2 +3", {0, 0}},           {"BBX 8", {8, 0}},           {"BBX 12x 5", {12, 5}},
  };
  for (const auto& [line, wh] : cases) {
    const auto [w, h] = parse_bdf_bbx(line);
    EXPECT_EQ(std::make_pair(int(w), int(h)), wh) << line;
  }
}

TEST(Bdf, CollectedValues) {
  // Three blocks in a row become glyphs 1, 2 and 3.
  auto f = open(HEAD + glyph("65") + glyph("-1") + glyph("65") + "ENDFONT\n");
  ASSERT_TRUE(f) << f.error().display();
  const FaceInfo info = f->face_info();
  EXPECT_EQ(info.family_name, "-misc-tiny-medium-r-normal--10-100-75-75-c-60-iso10646-1");
  EXPECT_EQ(info.format, "BDF");
  // The three blocks plus glyph 0, which the face puts in front of them.
  EXPECT_EQ(info.num_glyphs, 4);
  EXPECT_EQ(info.units_per_em, 10);
  EXPECT_EQ(info.face_flags, 0x12u);
  // FONTBOUNDINGBOX 6 10 0 -2 gives width, height and lower left corner, so the right edge is 0 +
  // 6 = 6 and the top is -2 + 10 = 8.
  EXPECT_EQ(std::make_tuple(info.bbox[0], info.bbox[1], info.bbox[2], info.bbox[3]), std::make_tuple(0, -2, 6, 8));
  // The two glyphs with code 65: the earlier one wins; -1 maps nothing.
  ASSERT_EQ(f->data->cmap.format12.size(), 1u);
  EXPECT_EQ(f->data->cmap.format12[0].startCharCode, std::vector<std::uint32_t>{65});
  EXPECT_EQ(f->data->cmap.format12[0].glyphID, std::vector<std::uint32_t>{1});
  // Platform 3 is the Windows platform of the cmap table; the charset properties in HEAD name
  // ISO10646-1, which is Unicode.
  EXPECT_EQ(f->data->cmap.records[0].platformID, 3);
  // Two complete glyphs: no lowest recommended size.
  EXPECT_EQ(f->data->head.lowest_rec_ppem, 0);

  // HEAD declares 4 properties but lists five, and five are kept: the list ends at ENDPROPERTIES,
  // not at the declared count.
  ASSERT_EQ(f->properties.size(), 5u);
  EXPECT_EQ(f->properties[0].name.view(), "WEIGHT_NAME");
  EXPECT_STREQ(f->properties[0].c_string(), "Medium");
  // std::get throws when the variant holds another type, so these lines check that WEIGHT is
  // stored unsigned and PIXEL_SIZE signed as well as their values.
  EXPECT_EQ(std::get<std::uint32_t>(f->properties[1].value), 10u);
  EXPECT_EQ(std::get<std::int32_t>(f->properties[2].value), -12);
  EXPECT_EQ(f->properties[1].c_string(), nullptr);

  // Without FONT the family is "BDF"; PIXEL_SIZE -12 is a 12-pixel size when no glyph is complete.
  std::string text = HEAD;
  // The search is for "FONT -misc" because a plain "FONT" would first match inside STARTFONT. The
  // first "SIZE" is the SIZE line itself, as PIXEL_SIZE comes later, so exactly the FONT line is
  // removed.
  text.erase(text.find("FONT -misc"), text.find("SIZE") - text.find("FONT -misc"));
  text.replace(text.find("CHARS"), 0, "FONT\n");  // keeps the header valid, gives no name
  // The glyph has no BBX or BITMAP, yet its ENDCHAR lets the face open; StructuralErrors shows the
  // same lines without ENDCHAR being refused.
  f = open(text + "STARTCHAR g\nENCODING 65\nENDCHAR\nENDFONT\n");
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->family_name, "BDF");
  EXPECT_EQ(f->data->head.lowest_rec_ppem, 12);
}

TEST(Bdf, PropertyValues) {
  // The property's name decides how its value is read: FOUNDRY as text, WEIGHT as an unsigned
  // number and PIXEL_SIZE as a signed one. Each line tries an awkward spelling of such a value.
  const std::string props =
      "STARTPROPERTIES 9\n"
      "COPYRIGHT \"\"quoted\" inside\"\"\n"
      "FOUNDRY Misc\n"
      "WEIGHT 18446744073709551616\n"
      "PIXEL_SIZE -\n"
      "X_HEIGHT 99999999999999999999\n"
      "RESOLUTION_X -75\n"
      "EMPTY\n"
      "FOUNDRY \"Again\"\n"
      "CAP_HEIGHT 4294967305\n"
      "ENDPROPERTIES\n";
  std::string text = HEAD;
  text.replace(text.find("STARTPROPERTIES"), text.find("CHARS") - text.find("STARTPROPERTIES"), props);
  auto f = open(text + glyph("65") + "ENDFONT\n");
  ASSERT_TRUE(f) << f.error().display();
  const auto& p = f->properties;
  // Nine lines give eight properties, since the second FOUNDRY overwrites the first.
  ASSERT_EQ(p.size(), 8u);
  // The doubled quotes at both ends are stripped, while the single quote inside the text stays.
  EXPECT_EQ(p[0].text()->view(), "quoted\" inside");
  // Redefinition replaces in place.
  EXPECT_EQ(p[1].name.view(), "FOUNDRY");
  EXPECT_STREQ(p[1].c_string(), "Again");
  // The text is 2^64, one more than 64 bits can hold. It stops at 2^64 - 1, whose low 32 bits are
  // all ones.
  EXPECT_EQ(std::get<std::uint32_t>(p[2].value), 0xFFFFFFFFu);                      // saturated at 2^64 - 1
  EXPECT_EQ(std::get<std::int32_t>(p[3].value), 0);                                 // just a sign
  // Twenty nines exceed the signed 64-bit range too, and the low half of 2^63 - 1, read as a
  // signed number, is -1.
  EXPECT_EQ(std::get<std::int32_t>(p[4].value), -1);                                // 2^63 - 1, low 32 bits
  EXPECT_EQ(std::get<std::uint32_t>(p[5].value), 0u);                               // cardinals take no sign
  EXPECT_EQ(p[6].text()->view(), "");
  // An empty value has a text but no C string, unlike an empty text in the sfnt table, which gives
  // "".
  EXPECT_EQ(p[6].c_string(), nullptr);
  // 4294967305 is 2^32 + 9, so 9 is left.
  EXPECT_EQ(std::get<std::int32_t>(p[7].value), 9);                                 // low 32 bits
}

TEST(Bdf, InvalidBoundingBoxGivesOnePixelCell) {
  std::string text = HEAD;
  // The 25 is the length of the replaced text. 40000 does not fit a signed 16-bit number, whose
  // largest value is 32767; the face still opens, with a cell of 1 by 1.
  text.replace(text.find("FONTBOUNDINGBOX 6 10 0 -2"), 25, "FONTBOUNDINGBOX 6 40000 0 -2");
  auto f = open(text + glyph("65") + "ENDFONT\n");
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->data->head.units_per_em, 1);
  EXPECT_EQ(f->data->hhea.advanceWidthMax, 1);
  EXPECT_EQ(f->size_metrics.x_ppem, 1);
  EXPECT_EQ(f->size_metrics.y_ppem, 1);
}

TEST(BdfFonts, Pcf2bdfOutputMatchesThePcfFace) {
  // The command lookup prints nothing when the tool is absent, so an empty result means the test
  // cannot run.
  if (!std::filesystem::exists(X11_FONT_DIR) || command_lines("command -v pcf2bdf").empty()) {
    GTEST_SKIP() << "xfonts-base or pcf2bdf is not installed";
  }
  const ByteVec pcf = x11_font("misc/6x13");
  const std::string path = testing::TempDir() + "/6x13.pcf";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before pcf2bdf reads it on the next line.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcf.data()), pcf.size());
  const ByteVec bdf = command_bytes("pcf2bdf '" + path + "'");
  auto from_pcf = Font::memory_face(pcf, 0, 12);
  auto from_bdf = Font::memory_face(bdf, 0, 12);
  ASSERT_TRUE(from_pcf && from_bdf);
  EXPECT_EQ(from_bdf->family_name, "-Misc-Fixed-Medium-R-SemiCondensed--13-120-75-75-C-60-ISO10646-1");
  EXPECT_EQ(from_bdf->data->maxp.numGlyphs, from_pcf->data->maxp.numGlyphs);
  // Both faces come from the same font, so codes, glyph numbers and metrics are compared with each
  // other instead of with fixed numbers.
  const auto& a = from_bdf->data->cmap.format12.at(0);
  const auto& b = from_pcf->data->cmap.format12.at(0);
  EXPECT_EQ(a.startCharCode, b.startCharCode);
  EXPECT_EQ(a.glyphID, b.glyphID);
  EXPECT_EQ(from_bdf->size_metrics, from_pcf->size_metrics);
  EXPECT_EQ(from_bdf->data->hhea.ascender, from_pcf->data->hhea.ascender);
  EXPECT_EQ(from_bdf->data->head.x_min, from_pcf->data->head.x_min);
}

// A 'BDF ' table: strikes of (ppem, items), items of (name, type, value), and the strings.
ByteVec bdf_table(const std::vector<std::pair<std::uint16_t, std::vector<std::array<std::uint32_t, 3>>>>& strikes,
                  const std::string& strings, std::uint16_t version = 1) {
  // The items are counted first because the header, written before them, must already hold the
  // offset of the strings.
  Be t;
  std::size_t items = 0;
  for (const auto& s : strikes) items += s.second.size();
  // The strings start after 8 header bytes, 4 bytes per strike and 10 per item. Two strikes of
  // three items each give 8 + 8 + 60 = 76.
  t.u16(version).u16(strikes.size()).u32(8 + 4 * strikes.size() + 10 * items);
  // The records of all strikes come first, then the items of all strikes in the same order.
  for (const auto& s : strikes) t.u16(s.first).u16(s.second.size());
  for (const auto& s : strikes) {
    for (const auto& [name, type, value] : s.second) t.u32(name).u16(type).u32(value);
  }
  t.text(strings);
  return t.b;
}

TEST(SfntBdf, Table) {
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end. The
  // names and texts start at 0 (FOUNDRY), 8 (Misc), 13 (WEIGHT) and 20 (PIXEL_SIZE).
  const std::string strings("FOUNDRY\0Misc\0WEIGHT\0PIXEL_SIZE\0", 31);
  // Bit 0x10 of the type marks an item as present and the low bits give its kind. Text items hold
  // a string offset, so 8 is Misc and 12, the zero byte that ends Misc, is an empty text.
  // 0xFFFFFFF4 is -12 as a signed number.
  const auto two = bdf_table({{12, {{0, 0x10, 8}, {13, 0x13, 10}, {20, 0x12, 0xFFFFFFF4}}},
                              {16, {{0, 0x11, 12}, {13, 0x03, 5}, {13, 0x17, 5}}}},
                             strings);
  auto t = parse_sfnt_bdf_table(two);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->strikes.size(), 2u);
  EXPECT_EQ(t->strikes[0].ppem, 12);
  ASSERT_EQ(t->strikes[0].properties.size(), 3u);
  EXPECT_STREQ(t->strikes[0].properties[0].c_string(), "Misc");
  EXPECT_EQ(std::get<std::uint32_t>(t->strikes[0].properties[1].value), 10u);
  EXPECT_EQ(t->strikes[0].properties[2].name.view(), "PIXEL_SIZE");
  EXPECT_EQ(std::get<std::int32_t>(t->strikes[0].properties[2].value), -12);
  // Items without the present bit or of an unknown kind are skipped; an empty text keeps its C string.
  ASSERT_EQ(t->strikes[1].properties.size(), 1u);
  EXPECT_STREQ(t->strikes[1].properties[0].c_string(), "");
  // Names pointing at one string share it.
  EXPECT_EQ(t->strikes[0].properties[0].name.c_str(), t->strikes[1].properties[0].name.c_str());

  ByteVec bad_name = two, past_strings = two;
  // The items start at 8 + 2 * 4 = 16 and the name offset is a big-endian 32-bit number, so byte
  // 19 is its low byte. 40 lies past the 31 string bytes.
  bad_name[16 + 3] = 40;     // first name offset past the strings
  // Byte 11 is the low byte of the first strike's item count. With 9 + 3 items, 120 bytes would be
  // needed from offset 16, more than the table has.
  past_strings[8 + 3] = 9;   // the first strike claims more items than fit
  // Strings are checked only where an item points at them: a stray 0xFF after the last string
  // passes, but the bytes C3 28 used as a name fail. The last case is one byte short of the 8-byte
  // header.
  const std::vector<std::pair<ByteVec, bool>> cases = {
      {bdf_table({}, strings, 2), false},
      {bdf_table({}, strings), true},
      {bdf_table({{12, {{0, 0x10, 40}}}}, strings), false},     // text offset past the strings
      {bdf_table({{12, {{8, 0x10, 0}}}}, strings + "\xFF"), true},
      {bdf_table({{12, {{31, 0x12, 0}}}}, strings + std::string("\xC3\x28\0", 3)), false},  // name not UTF-8
      {bad_name, false},
      {past_strings, false},
      {ByteVec(two.begin(), two.begin() + 7), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parse_sfnt_bdf_table(cases[i].first).has_value(), cases[i].second) << i;
  }

  // An sfnt face keeps the table; the engine's own copy of a face keeps it too.
  TableList tables = tables_of(read_file(fixture("dejavu-subset.ttf")));
  set_table(tables, "BDF ", two);
  auto f = Font::memory_face(sfnt_of(tables), 0, 12);
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_TRUE(f->sfnt_bdf);
  EXPECT_EQ(f->clone().sfnt_bdf->strikes.at(1).ppem, 16);
}

}  // namespace
}  // namespace bdf_test
