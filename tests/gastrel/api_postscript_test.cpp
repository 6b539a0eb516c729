// The handle API's records of Type 1, CID-keyed Type 1, Windows FNT and PFR
// faces: record fields against t1disasm and the .afm for Type 1 and against
// the headers read here for FNT and PFR; glyph-name lookups and multiple
// masters on real Type 1 files.
#include <cctype>
#include <map>
#include <string>

#include "api_support.h"
#include "gastrel/api/convert.h"

namespace api_postscript_test {
namespace {

using namespace gastrel;
using namespace gastrel::api;
using namespace gastrel_test;

// The engine reads Type 1 in the segmented form: the X11 copies of the URW
// fonts, with the metrics files of the base-35 folder.
const std::string URW_PFB = "/usr/share/fonts/X11/Type1/";
const std::string URW_AFM = "/usr/share/fonts/type1/urw-base35/";

std::string type1_fixture(const std::string& name) { return std::string(QUARNE_FIXTURES) + "/type1/" + name; }

// The fuzz seeds end with one byte the harness reads as the face index.
ByteVec seed_bytes(const std::string& name) {
  ByteVec b = read_file(std::string(QUARNE_FIXTURES) + "/fnt_pfr/" + name);
  b.pop_back();
  return b;
}

GT_Face must_open(ByteVec bytes, std::uint32_t index = 0) {
  auto r = open_record(std::move(bytes), index);
  EXPECT_TRUE(r) << (r ? 0 : r.error());
  return r ? std::move(*r) : GT_Face{};
}

std::vector<std::string> type1_lines(const GT_Face& r) {
  std::vector<std::string> out;
  for (std::string& line : record_lines(r)) {
    if (!line.starts_with("charmap")) out.push_back(std::move(line));
  }
  out.push_back("psname " + r.postscript_name.value_or(""));
  out.push_back("underline " + std::to_string(r.underline_position) + " " + std::to_string(r.underline_thickness));
  out.push_back("flags " + std::to_string(r.face_flags));
  return out;
}

std::vector<std::string> type1_oracle(const std::string& path, const std::string& second) {
  const std::string script = std::string(QUARNE_FIXTURES) + "/../gastrel/type1_face_record.py";
  return command_lines("python3 '" + script + "' '" + path + "' '" + second + "'");
}

}  // namespace

TEST(PostScriptRecord, UrwType1MatchesDisassemblyAndAfm) {
  for (const std::string name : {"NimbusMonoPS-Regular", "C059-Roman", "URWGothic-BookOblique"}) {
    const std::string path = URW_PFB + name + ".pfb";
    const GT_Face r = must_open(read_file(path));
    ASSERT_TRUE(r.face) << name;
    expect_same_lines(type1_lines(r), type1_oracle(path, URW_AFM + name + ".afm"));
    EXPECT_EQ(r.face_flags, r.face->font.face_info().face_flags) << name;
    EXPECT_EQ(std::string(GT_Face_Format_Name(r)), "Type 1");
    // A synthesised Unicode map, then the font's own standard encoding.
    EXPECT_EQ(r.charmaps, (std::vector<GT_CharmapEntry>{{tt::make_tag("unic"), 3, 1}, {tt::make_tag("ADOB"), 7, 0}}));
    EXPECT_EQ(r.charmap_index, 0);
    EXPECT_TRUE(r.available_sizes.empty());
    EXPECT_FALSE(r.head || r.maxp || r.hhea || r.os2 || r.post);
    EXPECT_EQ(GT_Count_MM_Axes(r), std::nullopt) << "no masters";
  }
}

TEST(PostScriptRecord, Type1NamesMapTheirCodesLowestGlyphFirst) {
  const std::string path = URW_PFB + "NimbusSans-Regular.pfb";
  const GT_Face r = must_open(read_file(path));
  ASSERT_TRUE(r.face);
  const std::vector<std::string> names = type1_oracle(path, "names");
  ASSERT_EQ(names.size(), static_cast<std::size_t>(r.num_glyphs));
  // Single letters and uniXXXX names, read here from the disassembly: the
  // answer is that glyph or a lower one whose name (a fixed name such as
  // "Delta") stands for the same code.
  std::map<std::uint32_t, std::uint32_t> expected;
  for (std::uint32_t g = 0; g < names.size(); ++g) {
    const std::string base = names[g].substr(0, names[g].find('.'));
    std::optional<std::uint32_t> code;
    if (base.size() == 1 && std::isalpha(static_cast<unsigned char>(base[0]))) code = std::uint8_t(base[0]);
    if (base.size() == 7 && base.starts_with("uni")) code = std::stoul(base.substr(3), nullptr, 16);
    if (code) expected.emplace(*code, g);  // the first, lowest glyph stays
  }
  ASSERT_GT(expected.size(), 60u);
  for (const auto& [code, glyph] : expected) {
    const std::uint32_t got = GT_Get_Char_Index(r, code);
    EXPECT_LE(got, glyph) << std::hex << code;
    EXPECT_EQ(type1_glyph_name_code(names.at(got)), code) << names.at(got);
  }
  EXPECT_EQ(GT_Get_Char_Index(r, 0x394), 420u) << "Delta comes before uni0394";
  // A code the font lacks draws ".notdef", not glyph 0 (which is "A" here).
  ASSERT_EQ(names.at(0), "A");
  EXPECT_EQ(names.at(GT_Get_Char_Index(r, 0x1F600)), ".notdef");
}

TEST(PostScriptRecord, Type1MultipleMasterCoordinates) {
  GT_Face r = must_open(read_file(type1_fixture("small-mm.pfb")));
  ASSERT_TRUE(r.face);
  EXPECT_EQ(r.mm_axis_names, std::vector<std::string>{"Weight"});
  EXPECT_EQ(GT_Count_MM_Axes(r), 1u);
  EXPECT_EQ(r.face_flags, 0xA11 | FACE_FLAG_MULTIPLE_MASTERS);
  GT_MM_Var var;
  GT_VarAxis axis[1];
  ASSERT_EQ(GT_Get_MM_Var(r, var, axis, 1), 0);
  EXPECT_EQ(axis[0].def, 500 * 65536);  // the font's weights 0.5 / 0.5 on the map 0..1000
  EXPECT_EQ(axis[0].tag, tt::make_tag("wght"));

  const GT_Face clone_before = r;
  const std::int64_t quarter[] = {250 * 65536};
  ASSERT_EQ(GT_Set_Var_Design_Coordinates(r, 1, quarter, 1), 0);
  EXPECT_EQ(r.face->font.mm_weights, (std::vector<std::int32_t>{0xC000, 0x4000}));
  EXPECT_EQ(r.face_flags, 0xA11 | FACE_FLAG_MULTIPLE_MASTERS | FACE_FLAG_VARIATION);
  EXPECT_EQ(r.face_flags, r.face->font.face_info().face_flags);
  ASSERT_EQ(GT_Get_MM_Var(r, var, axis, 1), 0);
  EXPECT_EQ(axis[0].def, 250 * 65536);
  EXPECT_EQ(r.font_bytes, clone_before.font_bytes);
  EXPECT_EQ(r.charmaps, clone_before.charmaps);

  ASSERT_EQ(GT_Set_Named_Instance(r, 0), 0);
  EXPECT_EQ(r.face->font.mm_weights, (std::vector<std::int32_t>{0x8000, 0x8000}));
  EXPECT_EQ(r.face_flags & FACE_FLAG_VARIATION, 0);

  const std::int64_t too_far[] = {std::int64_t{1} << 31};
  EXPECT_EQ(GT_Set_Var_Design_Coordinates(r, 1, too_far, 1), INVALID_ARGUMENT);
  // No coordinates: the middle of the axis, no variation applied.
  ASSERT_EQ(GT_Set_Var_Design_Coordinates(r, 0, nullptr, 0), 0);
  EXPECT_EQ(r.face->font.mm_weights, (std::vector<std::int32_t>{0x8000, 0x8000}));
  EXPECT_EQ(r.face_flags & FACE_FLAG_VARIATION, 0);
}

TEST(PostScriptRecord, CidType1RegistryOrderingSupplement) {
  const GT_Face fixture_face = must_open(read_file(type1_fixture("small-cid.ps")));
  ASSERT_TRUE(fixture_face.face);
  EXPECT_EQ(fixture_face.cid_registry, "Adobe");
  EXPECT_EQ(fixture_face.cid_ordering, "Identity");
  EXPECT_EQ(fixture_face.cid_supplement, 0);

  const std::string text =
      "%!PS-Adobe-3.0 Resource-CIDFont\n/CIDFontName /T def /FontName /T-CID def\n/FontBBox {0 -120 1000 880} def"
      " /Registry (Adobe) def /Ordering (Japan1) def /Supplement 6 def\n/CIDCount 10 /FDBytes 1 /GDBytes 2\n"
      "%%BeginData: 100 Binary Bytes\n(Hex) 100 StartData " + std::string(60, '0');
  const GT_Face r = must_open(ByteVec(text.begin(), text.end()));
  ASSERT_TRUE(r.face);
  EXPECT_EQ(std::string(GT_Face_Format_Name(r)), "CID Type 1");
  EXPECT_EQ(r.cid_registry, "Adobe");
  EXPECT_EQ(r.cid_ordering, "Japan1");
  EXPECT_EQ(r.cid_supplement, 6);
  EXPECT_EQ(r.face_flags, 0x1811);
  EXPECT_EQ(r.face_flags, r.face->font.face_info().face_flags);
  EXPECT_EQ(r.num_glyphs, 10);
  EXPECT_EQ(r.bbox, (std::array<std::int64_t, 4>{0, -120, 1000, 880}));
  EXPECT_FALSE(r.has_ps_info);
  EXPECT_EQ(GT_Count_MM_Axes(r), std::nullopt);
}

namespace {

// The header fields of a Windows FNT resource (little-endian, at their
// fixed offsets).
struct FntHeader {
  std::uint16_t points, vert_res, horiz_res, ascent, external_leading, pix_width, pix_height, avg_width, max_width;
  std::uint8_t italic, first_char, last_char;
  std::string face_name;
  explicit FntHeader(const ByteVec& b) {
    auto u16 = [&](std::size_t at) { return std::uint16_t(b.at(at) | (b.at(at + 1) << 8)); };
    points = u16(68), vert_res = u16(70), horiz_res = u16(72), ascent = u16(74), external_leading = u16(78);
    italic = b.at(80), pix_width = u16(86), pix_height = u16(88), avg_width = u16(91), max_width = u16(93);
    first_char = b.at(95), last_char = b.at(96);
    const std::size_t face = u16(105) | std::size_t(u16(107)) << 16;
    for (std::size_t p = face; p < b.size() && b[p] != 0; ++p) face_name.push_back(char(b[p]));
  }
};

}  // namespace

TEST(BitmapRecord, WindowsFntResourceFields) {
  const ByteVec bytes = seed_bytes("courier.fnt");
  const FntHeader h(bytes);
  const GT_Face r = must_open(bytes);
  ASSERT_TRUE(r.face);
  EXPECT_EQ(std::string(GT_Face_Format_Name(r)), "Windows FNT");
  EXPECT_EQ(r.num_glyphs, h.last_char - h.first_char + 1);
  EXPECT_EQ(r.units_per_em, h.pix_height);
  EXPECT_EQ(r.bbox, (std::array<std::int64_t, 4>{0, 0, h.max_width, h.pix_height}));
  EXPECT_EQ(r.ascender, h.ascent);
  EXPECT_EQ(r.descender, h.ascent - h.pix_height);
  EXPECT_EQ(r.height, h.pix_height + h.external_leading);
  EXPECT_EQ(r.max_advance_width, h.max_width);
  EXPECT_EQ(r.family_name, h.face_name);
  EXPECT_EQ(r.style_name, "Regular");
  EXPECT_EQ(r.style_flags, h.italic ? 1 : 0);
  const bool fixed = h.pix_width != 0 || h.avg_width == h.max_width;
  EXPECT_EQ(r.face_flags, FACE_FLAG_FIXED_SIZES | FACE_FLAG_HORIZONTAL | (fixed ? FACE_FLAG_FIXED_WIDTH : 0));
  EXPECT_EQ(r.face_flags, r.face->font.face_info().face_flags);
  EXPECT_EQ(r.available_sizes, (std::vector<GT_StrikeSize>{fnt_strike(
                                   {h.points, h.vert_res, h.horiz_res, h.external_leading, h.pix_height, h.avg_width})}));
  EXPECT_FALSE(r.has_ps_info || r.head || r.os2);
  EXPECT_EQ(GT_Count_MM_Axes(r), std::nullopt);
}

TEST(OutlineRecord, PfrLogicalFonts) {
  const ByteVec bytes = seed_bytes("two-fonts.pfr");
  for (std::uint32_t index : {0u, 1u}) {
    const GT_Face r = must_open(bytes, index);
    ASSERT_TRUE(r.face);
    EXPECT_EQ(std::string(GT_Face_Format_Name(r)), "PFR");
    EXPECT_EQ(r.num_faces, 2);
    EXPECT_EQ(r.face_index, index);
    // Three characters and the glyph before them, in a 1000-unit outline
    // space with the box the physical font gives.
    EXPECT_EQ(r.num_glyphs, 4);
    EXPECT_EQ(r.units_per_em, 1000);
    EXPECT_EQ(r.bbox, (std::array<std::int64_t, 4>{0, -100, 900, 800}));
    const PfrFont& pfr = *r.face->font.pfr_info;
    const std::int64_t flags = 0x51 + 16 * pfr.vertical + 4 * (1 - pfr.proportional);
    EXPECT_EQ(r.face_flags, flags);
    EXPECT_EQ(r.face_flags, r.face->font.face_info().face_flags);
    EXPECT_TRUE(r.face_flags & FACE_FLAG_KERNING);
    EXPECT_TRUE(r.available_sizes.empty());
  }
  EXPECT_EQ(open_record(bytes, 2).error(), INVALID_ARGUMENT);
}

}  // namespace api_postscript_test
