// Type 1 faces: PFB opening with Private values, encodings and glyph
// programs, the charstring interpreter and its loaders, multiple masters.
#include <string>

#include "gastrel/fixed.h"
#include "gastrel/glyph/face.h"
#include "gastrel/type1/face.h"
#include "support.h"

namespace type1_test {

using namespace gastrel;
using gastrel_test::ByteVec;
using gastrel_test::error_text;

namespace {

const char* NIMBUS_SANS = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb";

ByteVec nimbus() { return gastrel_test::read_file(NIMBUS_SANS); }

ByteVec le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

ByteVec segment(std::uint8_t type, const ByteVec& body) {
  ByteVec out{0x80, type};
  const ByteVec len = le32(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The clear text of a PFB, and the same file with it replaced.
std::string clear_text_of(const ByteVec& pfb) {
  const std::uint32_t len = pfb[2] | (pfb[3] << 8) | (pfb[4] << 16) | (pfb[5] << 24);
  return std::string(pfb.begin() + 6, pfb.begin() + 6 + len);
}
ByteVec with_clear_text(const ByteVec& pfb, const std::string& text) {
  const std::size_t old_len = clear_text_of(pfb).size();
  ByteVec out = segment(1, ByteVec(text.begin(), text.end()));
  out.insert(out.end(), pfb.begin() + 6 + old_len, pfb.end());
  return out;
}
ByteVec replaced(const ByteVec& pfb, const std::string& from, const std::string& to) {
  std::string text = clear_text_of(pfb);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return with_clear_text(pfb, text);
}

ByteVec eexec_encrypt(const std::string& plain) {
  std::uint16_t r = 55665;
  ByteVec out;
  for (unsigned char p : std::string("\0\0\0\0", 4) + plain) {
    const auto c = static_cast<std::uint8_t>(p ^ (r >> 8));
    r = static_cast<std::uint16_t>((c + r) * 52845u + 22719u);
    out.push_back(c);
  }
  return out;
}

const std::string SMALL_CLEAR = "%!PS-AdobeFont-1.0: Small\n/FontName /Small def /FontBBox {0 -200 900 800} readonly def\n"
                                "/Encoding StandardEncoding def currentfile eexec\n";

// A face over Nimbus Sans whose glyph programs are the given plain charstrings.
Font face_with_programs(std::vector<ByteVec> programs, float size = 12.0f) {
  auto font = Font::memory_face(nimbus(), 0, size);
  EXPECT_TRUE(font) << error_text(font);
  font->type1_glyphs.clear();
  for (auto& p : programs) font->type1_glyphs.emplace_back("g", std::move(p));
  return std::move(*font);
}

std::string program_error(ByteVec program) {
  return error_text(face_with_programs({std::move(program)}).type1_glyph_program(0));
}

}  // namespace

TEST(Type1Face, NimbusSansOpensWithItsDictionaries) {
  auto font = Font::memory_face(nimbus(), 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  const FaceInfo info = font->face_info();
  EXPECT_EQ(info.format, "Type 1");
  EXPECT_EQ(info.family_name, "Nimbus Sans");
  EXPECT_EQ(info.style_name, "Regular");
  EXPECT_EQ(info.postscript_name, "NimbusSans-Regular");
  EXPECT_EQ(info.units_per_em, 1000);
  EXPECT_EQ(info.num_glyphs, 855);
  EXPECT_EQ(font->type1_glyphs.size(), 855u);
  EXPECT_EQ(info.face_flags, 0xA11u);
  const std::vector<CharmapEntry> maps{{0, 0, 3, 1, 0}, {1, 0, 7, 0, 0}};
  EXPECT_EQ(font->charmaps(), maps);
  ASSERT_TRUE(font->type1_private);
  const auto& p = *font->type1_private;
  const std::vector<std::int16_t> blues(p.blue_values.values, p.blue_values.values + p.blue_values.count);
  EXPECT_EQ(blues, (std::vector<std::int16_t>{-23, 0, 524, 539, 729, 741, 709, 723}));
  EXPECT_EQ(p.blue_scale, 0x27A000);
  EXPECT_EQ(p.std_hw, 81);
  EXPECT_EQ(p.std_vw, 93);
  EXPECT_EQ(p.stem_snap_h.count, 12);
  EXPECT_EQ(p.len_iv, 4);
  EXPECT_EQ(font->type1_glyphs[0].first, "A");
}

TEST(Type1Face, HexadecimalEexecHasNoPrivateDictionary) {
  const ByteVec pfa = gastrel_test::command_bytes(std::string("t1ascii < ") + NIMBUS_SANS);
  ASSERT_GT(pfa.size(), 1000u);
  EXPECT_EQ(error_text(Font::memory_face(pfa, 0, 12.0f)),
            "Invalid TrueType font: Type 1 eexec private dictionary is missing");
}

TEST(Type1Face, CustomEncodings) {
  const std::string standard = "/Encoding StandardEncoding def";
  auto custom = [&](const std::string& dups) {
    return replaced(nimbus(), standard, "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n" + dups +
                                            "readonly def");
  };
  auto font = Font::memory_face(custom("dup 65 /A put\ndup 300 /B put\n"), 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  ASSERT_TRUE(font->type1_encoding);
  EXPECT_EQ(font->type1_encoding->kind, Type1EncodingInfo::Custom);
  ASSERT_EQ(font->type1_encoding->codes.size(), 256u);
  EXPECT_EQ(font->type1_encoding->codes[65], "A");
  EXPECT_EQ(font->type1_encoding->codes[66], ".notdef");
  EXPECT_EQ(font->charmaps().back(), (CharmapEntry{1, 0, 7, 2, 0}));
  EXPECT_EQ(error_text(Font::memory_face(custom("dup x /A put\n"), 0, 12.0f)),
            "Invalid argument: Type 1 encoding index is invalid");
}

TEST(Type1Face, ShortEncryptedSegments) {
  const ByteVec clear(SMALL_CLEAR.begin(), SMALL_CLEAR.end());
  for (const auto& [size, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {4, "Invalid TrueType font: Type 1 CharStrings dictionary is missing"},
           {3, "Invalid TrueType font: Type 1 eexec private dictionary is missing"}}) {
    ByteVec pfb = segment(1, clear);
    const ByteVec enc = segment(2, ByteVec(size, 0x5A));
    pfb.insert(pfb.end(), enc.begin(), enc.end());
    EXPECT_EQ(error_text(Font::memory_face(pfb, 0, 12.0f)), expected) << size;
  }
}

TEST(Type1Face, PrivateValuesAndCharStringsFromHandBuiltFont) {
  // lenIV -1 keeps the charstrings as written; the last one has no newline before end.
  const std::string priv = "dup /Private 8 dict dup begin /lenIV -1 def /BlueValues [-15 0 480.5 500] def\n"
                           "/StdHW [-40] def /BlueScale 0.039625 def /ExpansionFactor 1e20 def\n"
                           "2 index /CharStrings 2 dict dup begin\n/a 3 RD \x8B\x8B\x0E ND\n/b 1 RD \x0E ND end end";
  ByteVec pfb = segment(1, ByteVec(SMALL_CLEAR.begin(), SMALL_CLEAR.end()));
  const ByteVec enc = segment(2, eexec_encrypt(priv));
  pfb.insert(pfb.end(), enc.begin(), enc.end());
  auto font = Font::memory_face(pfb, 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  const auto& p = *font->type1_private;
  EXPECT_EQ(p.blue_values.count, 3);
  EXPECT_EQ((std::vector<std::int16_t>(p.blue_values.values, p.blue_values.values + 4)),
            (std::vector<std::int16_t>{-15, 0, 500, 0}));
  EXPECT_EQ(p.std_hw, 0);
  EXPECT_EQ(p.blue_scale, 0x27A000);
  EXPECT_EQ(p.expansion_factor, 0xF5C);
  ASSERT_EQ(font->type1_glyphs.size(), 2u);
  EXPECT_EQ(font->type1_glyphs[0].second, (ByteVec{0x8B, 0x8B, 0x0E}));
  EXPECT_EQ(font->face_info().num_glyphs, 2);
  EXPECT_EQ(error_text(Font::memory_face(pfb, 1, 12.0f)), "Invalid TrueType font: face index 1 out of range for 1 face(s)");
}

TEST(Type1Charstring, DrawingOperators) {
  // rmoveto(100, 0) rlineto(0, 100) closepath endchar
  auto font = face_with_programs({{239, 139, 21, 139, 239, 5, 9, 14},
                                  {139, 139, 21, 149, 159, 169, 5},          // rlineto with three values
                                  {139, 139, 21, 140, 140, 140, 140, 140, 8},  // rrcurveto with five
                                  {139, 255, 0, 0, 1, 0, 13},               // hsbw 0 256
                                  {139, 239, 13, 139, 139, 139, 140, 141, 12, 6}});  // hsbw 0 100, seac
  auto square = font.type1_glyph_program(0);
  ASSERT_TRUE(square) << error_text(square);
  EXPECT_EQ(square->points, (std::vector<Type1Outline::Point>{{100, 0, 1}, {100, 100, 1}}));
  EXPECT_EQ(square->contour_ends, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(font.type1_glyph_program(1)->points, (std::vector<Type1Outline::Point>{{0, 0, 1}, {10, 20, 1}}));
  EXPECT_TRUE(font.type1_glyph_program(2)->points.empty());
  EXPECT_EQ(font.type1_glyph_program(3)->advance, 256);
  auto seac = font.glyph_slot_load_type1_scaled(4, false);
  ASSERT_TRUE(seac) << error_text(seac);
  EXPECT_TRUE(seac->outline->points.empty());
  EXPECT_EQ(seac->metrics.hori_advance, fix_mul(100, font.data->active_size.x_scale));
  EXPECT_EQ(error_text(font.type1_glyph_program(5)), "Invalid argument: Type 1 glyph index out of range");
}

TEST(Type1Charstring, Errors) {
  EXPECT_EQ(program_error({255, 0, 0}), "Invalid glyph outline: Type 1 number truncated");
  EXPECT_EQ(program_error({139, 140, 139, 12, 16}), "Invalid file format: Type 1 callothersubr procedure is invalid");
  EXPECT_EQ(program_error({139, 139, 144, 141, 12, 16}), "Invalid file format: Type 1 callothersubr arguments are missing");
  EXPECT_EQ(error_text(face_with_programs({{139, 139, 139, 142, 139, 12, 16, 14}}).type1_glyph_program(0)), "<ok>");
  ByteVec many{139, 139, 21};
  for (int i = 0; i < 32768; ++i) many.insert(many.end(), {140, 139});
  many.insert(many.end(), {5, 9});
  EXPECT_EQ(program_error(many), "Invalid glyph outline: Type 1 contour endpoint out of range");
}

TEST(Type1Charstring, GridFittedScaleAt12Pixels) {
  // rmoveto(500, 0) rlineto(0, 100) closepath
  auto font = face_with_programs({{248, 136, 139, 21, 139, 239, 5, 9}}, 12.0f);
  EXPECT_EQ(font.data->active_size.x_scale, 50332);
  auto grid = font.glyph_slot_load_type1_scaled(0, true);
  auto plain = font.glyph_slot_load_type1_scaled(0, false);
  ASSERT_TRUE(grid && plain);
  EXPECT_EQ(grid->outline->points[0].x, 383);
  EXPECT_EQ(plain->outline->points[0].x, 384);
}

TEST(Type1Loading, EveryLoaderAnswersForNimbusSans) {
  auto font = Font::memory_face(nimbus(), 0, 16.0f);
  ASSERT_TRUE(font) << error_text(font);
  for (std::uint32_t flags : {0x0u, LOAD_NO_HINTING, LOAD_FORCE_AUTOHINT, LOAD_FORCE_AUTOHINT | LOAD_TARGET_LIGHT,
                              LOAD_NO_SCALE, LOAD_RENDER}) {
    for (std::uint32_t g : {0u, 2u, 100u, 854u}) {
      GlyphTransform off;
      auto slot = Face::load_glyph_from_font(*font, g, flags, off);
      ASSERT_TRUE(slot) << flags << " " << g << " " << error_text(slot);
      EXPECT_GT(slot->metrics.hori_advance, 0) << flags << " " << g;
    }
  }
  GlyphTransform off;
  EXPECT_EQ(error_text(Face::load_glyph_from_font(*font, 855, LOAD_FORCE_AUTOHINT, off)),
            "Invalid argument: Type 1 glyph index out of range");
}

TEST(Type1MultipleMasters, BlendDictionaries) {
  const std::string blend = "/BlendAxisTypes [/Weight] def /BlendDesignPositions [[0] [1]] def\n"
                            "/BlendDesignMap [[[0 0] [1000 1]]] def /WeightVector [0.5 0.5] def\n";
  auto with = [&](const std::string& extra) { return replaced(nimbus(), "/FontName", extra + "/FontName"); };
  auto font = Font::memory_face(with(blend), 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  ASSERT_TRUE(font->mm);
  ASSERT_EQ(font->mm->axes.size(), 1u);
  EXPECT_EQ(font->mm->axes[0].name, "Weight");
  EXPECT_EQ(font->mm->axes[0].minimum, 0);
  EXPECT_EQ(font->mm->axes[0].maximum, 1000);
  EXPECT_EQ(font->mm_weights, (std::vector<std::int32_t>{0x8000, 0x8000}));
  EXPECT_EQ(font->face_flags() & FACE_FLAG_MULTIPLE_MASTERS, FACE_FLAG_MULTIPLE_MASTERS);

  Face face{*font, {}};
  const std::int32_t design[] = {250 << 16};
  EXPECT_EQ(face.set_var_design_coordinates(design), 2);
  EXPECT_EQ(face.font.mm_weights, (std::vector<std::int32_t>{0xC000, 0x4000}));
  EXPECT_TRUE(face.font.face_flags() & FACE_FLAG_VARIATION);

  EXPECT_EQ(error_text(Font::memory_face(with("/BlendAxisTypes [/Weight /Width /Optical /Size /Serif] def\n" + blend), 0, 12.0f)),
            "Invalid file format: Type 1 MM axis count is outside the scalable limit");
  const std::string two_axes = "/BlendAxisTypes [/Weight /Width] def /BlendDesignMap [[[0 0] [1000 1]] [[0 0] [10 1]]] def\n";
  EXPECT_EQ(error_text(Font::memory_face(
                with(two_axes + "/BlendDesignPositions [[0 0] [1 0] [0 1] [1 1]] def /WeightVector [0.3 0.3 0.4] def\n"),
                0, 12.0f)),
            "Invalid file format: Type 1 MM dictionary array lengths disagree");
  auto plain = Font::memory_face(
      with(two_axes + "/BlendDesignPositions [[0 0] [1 0] [0 1]] def /WeightVector [0.3 0.3 0.4] def\n"), 0, 12.0f);
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_FALSE(plain->mm);
  EXPECT_EQ(error_text(plain->set_type1_mm_design_coordinates_long({}, 1)),
            "Invalid argument: face has no Type 1 MM design coordinates");
}

TEST(Type1MultipleMasters, DesignMapsAndWeights) {
  struct Case {
    std::string map;
    std::vector<std::int64_t> design;
    std::vector<std::int32_t> weights;
  };
  const std::vector<Case> cases = {
      {"[[[500.5 0.25] [1000 1]]]", {500}, {0xC000, 0x4000}},
      {"[[[0 0] [500 0.5] [1000 1]]]", {750}, {0x4000, 0xC000}},  // offset by the 500 point's value
      {"[[[100 0] [900 1]]]", {}, {0x8000, 0x8000}},            // no coordinate: the middle, 500
  };
  for (const auto& c : cases) {
    const std::string blend = "/BlendAxisTypes [/Weight] def /BlendDesignPositions [[0] [1]] def /BlendDesignMap " +
                              c.map + " def /WeightVector [0.5 0.5] def\n";
    auto font = Font::memory_face(replaced(nimbus(), "/FontName", blend + "/FontName"), 0, 12.0f);
    ASSERT_TRUE(font) << error_text(font);
    ASSERT_TRUE(font->set_type1_mm_design_coordinates_long(c.design, 1)) << c.map;
    EXPECT_EQ(font->mm_weights, c.weights) << c.map;
  }
  EXPECT_EQ(type1_mm_fixed_as_real("12.5abc"), 12.5);
  EXPECT_EQ(type1_mm_fixed_as_real("-.5"), -0.5);
  EXPECT_EQ(type1_mm_fixed_as_real("1e"), 1.0);
  EXPECT_EQ(type1_mm_fixed_as_real("+"), 0.0);
}

}  // namespace type1_test
