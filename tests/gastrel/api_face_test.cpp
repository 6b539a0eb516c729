// Opening faces through the handle API and the records it builds, checked
// against fontTools and against the formats' own header fields.
#include <cstring>

#include "api_support.h"
#include "gastrel/api/convert.h"
#include "gastrel/autohint/style_table.h"

namespace api_face_test {
namespace {

using namespace gastrel;
using namespace gastrel::api;
using namespace gastrel_test;

const std::string TEX_GYRE = "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyretermes-regular.otf";
const std::string URW_OTF = "/usr/share/fonts/opentype/urw-base35/C059-Roman.otf";
const std::string NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string NOTO_EMOJI = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

struct RecordCase {
  std::string path;
  int index;
};

// The engine wants glyph locations beside colour strikes: the emoji font
// gets an empty 'loca' and 'glyf', which change nothing the record shows.
ByteVec font_bytes(const std::string& path) {
  ByteVec bytes = read_file(path);
  if (path != NOTO_EMOJI) return bytes;
  TableList tables = tables_of(bytes);
  const std::uint16_t glyphs = be16_at(table_of(bytes, "maxp"), 4);
  set_table(tables, "loca", ByteVec(2 * (glyphs + 1u), 0));
  set_table(tables, "glyf", {});
  return sfnt_of(tables);
}

class RecordFields : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordFields, MatchFontToolsAndTheFaceSummary) {
  const auto& [path, index] = GetParam();
  auto record = open_record(font_bytes(path), index);
  ASSERT_TRUE(record) << record.error();
  expect_same_lines(record_lines(*record), fonttools_record(path, index));
  const FaceInfo info = record->face->font.face_info();
  EXPECT_EQ(record->face_flags, info.face_flags);
  EXPECT_EQ(record->style_flags, info.style_flags);
  if (record->maxp && record->maxp->version >= 0x10000) { EXPECT_GE(record->maxp->max_function_defs, 64); }
}

INSTANTIATE_TEST_SUITE_P(Fonts, RecordFields,
                         testing::Values(RecordCase{DEJAVU_SANS, 0}, RecordCase{TEX_GYRE, 0}, RecordCase{URW_OTF, 0},
                                         RecordCase{NOTO_CJK, 1}, RecordCase{NOTO_EMOJI, 0},
                                         RecordCase{INTER_ROMAN, 0}, RecordCase{fixture("cff2-variable.otf"), 0}));

TEST(FaceRecord, FreshRecordState) {
  auto record = open_record(read_file(DEJAVU_SANS));
  ASSERT_TRUE(record);
  const auto& r = *record;
  EXPECT_EQ(std::vector<std::int64_t>({r.xx, r.xy, r.yx, r.yy, r.delta_x, r.delta_y}),
            std::vector<std::int64_t>({0x10000, 0, 0, 0x10000, 0, 0}));
  EXPECT_EQ(r.charmap_index, *tt::default_unicode_charmap_index(r.face->font.data->cmap.records));
  ASSERT_EQ(r.sizes->entries.size(), 1u);
  EXPECT_EQ(r.sizes->active, r.sizes->entries[0].handle());
  EXPECT_EQ(r.size_handle, r.sizes->entries[0].handle());
  EXPECT_EQ(r.family_name, "DejaVu Sans");
  EXPECT_EQ(r.style_name, "Book");
  EXPECT_EQ(r.postscript_name, "DejaVuSans");
  EXPECT_EQ(r.stream.base, reinterpret_cast<std::uintptr_t>(r.font_bytes->data()));
  EXPECT_FALSE(*r.foreground_set);
  EXPECT_EQ(r.property_word, 0u);
  // A size was never chosen.
  EXPECT_EQ(r.size_metrics.x_ppem, 0);
  EXPECT_FALSE(r.has_ot_validator);
  GT_EngineLibrary with_validator = GT_EngineLibrary::standard();
  with_validator.properties[3] = {"gx-validator", 1};
  auto validated = GT_New_Memory_Face_Owned(with_validator, shared_bytes(read_file(DEJAVU_SANS)), 0, 0);
  ASSERT_TRUE(validated);
  EXPECT_TRUE(validated->has_gx_validator);
  EXPECT_FALSE(validated->has_ot_validator);
}

TEST(FaceRecord, CidAndCffInformation) {
  auto cjk = open_record(read_file(NOTO_CJK), 1);
  ASSERT_TRUE(cjk);
  EXPECT_EQ(cjk->face_index, 1);
  EXPECT_EQ(cjk->num_faces, 10);
  EXPECT_EQ(cjk->cid_registry, "Adobe");
  EXPECT_EQ(cjk->cid_ordering, "Identity");
  EXPECT_TRUE(cjk->face_flags & FACE_FLAG_CID_KEYED || !(cjk->face_flags & FACE_FLAG_GLYPH_NAMES));
  auto high_bit = open_record(read_file(DEJAVU_SANS), 0x80000000u);
  ASSERT_TRUE(high_bit) << high_bit.error();
  EXPECT_EQ(high_bit->face_index, 0);
}

TEST(FaceRecord, OpeningErrors) {
  const ByteVec dejavu = read_file(DEJAVU_SANS);
  // An hmtx record one byte longer than the data holds.
  ByteVec long_hmtx = dejavu;
  auto dir = tt::parse_table_directory_at(dejavu, 0);
  ASSERT_TRUE(dir);
  for (std::size_t i = 0; i < dir->size(); ++i) {
    if ((*dir)[i].tag == tt::make_tag("hmtx")) {
      Be patch;
      patch.b = long_hmtx;
      patch.put32(12 + 16 * i + 12, static_cast<std::uint32_t>(dejavu.size() - (*dir)[i].offset + 1));
      long_hmtx = patch.b;
    }
  }
  EXPECT_EQ(open_record(long_hmtx).error(), UNKNOWN_FILE_FORMAT);

  TableList no_vhea = tables_of(read_file(fixture("dejavu-subset.ttf")));
  drop_table(no_vhea, "vhea");
  drop_table(no_vhea, "vmtx");
  EXPECT_TRUE(open_record(sfnt_of(no_vhea)));

  const ByteVec sixteen(16, 'A'), forty(40, 'A');
  EXPECT_EQ(open_record(sixteen).error(), INVALID_STREAM_OPERATION);
  EXPECT_EQ(open_record(forty).error(), BROKEN_FILE);
  ByteVec marked(40, 'A');
  marked[0] = 0x80;
  auto direct = Font::memory_face(marked, 0, 0);
  ASSERT_FALSE(direct);
  EXPECT_EQ(open_record(marked).error(), error_to_ft(direct.error()));
  EXPECT_EQ(open_record(marked).error(), UNKNOWN_FILE_FORMAT);
  EXPECT_EQ(open_record({}).error(), INVALID_STREAM_OPERATION);
  EXPECT_EQ(open_record(read_file(fixture("pair.ttc")), 2).error(), INVALID_ARGUMENT);
  EXPECT_TRUE(open_record(read_file(fixture("pair.ttc")), 0x80000001u));
}

TEST(FaceRecord, TruncatedAndFlippedFilesOpenOrFailWithANumber) {
  const std::string fixtures = QUARNE_FIXTURES;
  for (const std::string& path :
       {fixture("dejavu-subset.ttf"), fixture("inter-subset.ttf"), fixture("cff2-variable.otf"),
        fixture("sbix-strikes.ttf"), fixtures + "/type1/small.pfb", fixtures + "/type1/small-mm.pfb",
        fixtures + "/type1/small-cid.ps", fixtures + "/type1/small.t42", fixtures + "/fnt_pfr/courier.fnt",
        fixtures + "/fnt_pfr/two-fonts.pfr"}) {
    const ByteVec whole = read_file(path);
    for (std::size_t cut = 0; cut < whole.size(); cut += 1 + whole.size() / 97) {
      auto r = open_record(ByteVec(whole.begin(), whole.begin() + cut));
      if (!r) {
        EXPECT_GT(r.error(), 0);
      }
    }
    for (std::size_t at = 0; at < whole.size(); at += 1 + whole.size() / 211) {
      ByteVec flipped = whole;
      flipped[at] ^= 0x5A;
      auto r = open_record(flipped);
      if (!r) {
        EXPECT_GT(r.error(), 0);
        EXPECT_FALSE(error_message(r.error()).empty()) << r.error();
      }
    }
  }
}

TEST(FromSource, PlainTrueTypeGetsItsOwnFaceAndSizes) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto first = open_record(bytes);
  ASSERT_TRUE(first);
  auto second = GT_New_Memory_Face_From_Source(GT_EngineLibrary::standard(), *first, bytes, 0);
  ASSERT_TRUE(second);
  EXPECT_NE(second->face, first->face);
  EXPECT_NE(second->sizes, first->sizes);
  EXPECT_NE(second->foreground_colour, first->foreground_colour);
  EXPECT_EQ(second->font_bytes, first->font_bytes);  // equal contents: one buffer
  EXPECT_EQ(second->charmap_index, first->charmap_index);
  ASSERT_EQ(GT_Apply_Char_Size(*second, 20), 0);
  EXPECT_EQ(second->face->font.size_metrics.x_ppem, 20);
  EXPECT_EQ(first->face->font.size_metrics.x_ppem, 0);
  ASSERT_EQ(GT_Apply_Char_Size(*first, 10), 0);
  EXPECT_EQ(second->face->font.size_metrics.x_ppem, 20);

  // Other index, other bytes, a library with another interpreter: declined.
  EXPECT_FALSE(GT_New_Memory_Face_From_Source(GT_EngineLibrary::standard(), *first, bytes, 1));
  ByteVec changed = bytes;
  changed[100] ^= 1;
  EXPECT_FALSE(GT_New_Memory_Face_From_Source(GT_EngineLibrary::standard(), *first, changed, 0));
  GT_EngineLibrary v35 = GT_EngineLibrary::standard();
  v35.interpreter_version = 35;
  EXPECT_FALSE(GT_New_Memory_Face_From_Source(v35, *first, bytes, 0));
}

TEST(FromSource, DeclinesVariableAndCffFaces) {
  for (const std::string& path : {fixture("cff2-variable.otf"), TEX_GYRE, std::string(INTER_ROMAN)}) {
    const ByteVec bytes = read_file(path);
    auto first = open_record(bytes);
    ASSERT_TRUE(first) << path;
    EXPECT_FALSE(GT_New_Memory_Face_From_Source(GT_EngineLibrary::standard(), *first, bytes, 0)) << path;
  }
}

TEST(FromSource, TheNewRecordNeverPointsAtFreedCallerBytes) {
  // A source record without a buffer of its own.
  auto font = Font::memory_face(read_file(DEJAVU_SANS), 0, 0);
  ASSERT_TRUE(font);
  GT_Face source = face_to_ffi(Face{std::move(*font), {}});
  auto caller = std::make_unique<ByteVec>(read_file(DEJAVU_SANS));
  auto second = GT_New_Memory_Face_From_Source(GT_EngineLibrary::standard(), source, *caller, 0);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->font_bytes);
  EXPECT_NE(second->font_bytes->data(), caller->data());
  const ByteVec expected = *caller;
  caller.reset();
  EXPECT_EQ(*second->font_bytes, expected);
  EXPECT_EQ(second->stream.base, reinterpret_cast<std::uintptr_t>(second->font_bytes->data()));
}

TEST(FaceRecord, CharmapTags) {
  const auto tag = [](const char (&t)[5]) { return tt::make_tag(t); };
  struct Case {
    std::uint16_t platform, encoding;
    bool bitmap;
    std::uint32_t tag;
  };
  const Case cases[] = {{3, 1, false, tag("unic")},  {3, 10, false, tag("unic")}, {3, 0, false, tag("symb")},
                        {1, 0, false, tag("armn")},  {1, 1, false, 0},            {0, 3, false, tag("unic")},
                        {2, 1, false, tag("unic")},  {0, 0, true, 0},             {3, 1, true, tag("unic")},
                        {3, 3, false, tag("gb  ")},  {3, 7, false, 0},            {3, 11, false, 0},
                        {7, 2, false, tag("ADBC")},  {7, 4, false, 0},            {4, 0, false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(charmap_encoding_tag(c.platform, c.encoding, c.bitmap), c.tag) << c.platform << "," << c.encoding;
  }
  auto record = open_record(read_file(fixture("cmap-formats.ttf")));
  ASSERT_TRUE(record);
  std::vector<std::uint32_t> tags;
  for (const auto& c : record->charmaps) tags.push_back(c.encoding);
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{tag("unic"), tag("unic"), tag("armn"), tag("unic"), tag("unic")}));
}

// ---- Strikes ----

std::string bdf_with(const std::string& props, const std::string& size_lines = "SIZE 12 75 75\n") {
  std::string out = "STARTFONT 2.1\nFONT -x-tiny-medium-r-normal--13-120-75-75-c-60-iso8859-1\n" + size_lines +
                    "FONTBOUNDINGBOX 6 13 0 -2\n";
  std::size_t count = 0;
  for (char c : props) count += c == '\n';
  out += "STARTPROPERTIES " + std::to_string(count) + "\n" + props + "ENDPROPERTIES\nCHARS 1\n";
  out += "STARTCHAR A\nENCODING 65\nSWIDTH 600 0\nDWIDTH 6 0\nBBX 6 2 0 0\nBITMAP\nFC\n84\nENDCHAR\nENDFONT\n";
  return out;
}

GT_Face open_text(const std::string& text) {
  auto r = open_record(ByteVec(text.begin(), text.end()));
  EXPECT_TRUE(r) << (r ? 0 : r.error());
  return r ? std::move(*r) : GT_Face{};
}

TEST(Strikes, BdfFromItsProperties) {
  const std::string full = "FONT_ASCENT 11\nFONT_DESCENT 2\nAVERAGE_WIDTH 60\nPOINT_SIZE 120\nPIXEL_SIZE 13\n"
                           "RESOLUTION_X 75\nRESOLUTION_Y 75\n";
  GT_Face r = open_text(bdf_with(full));
  ASSERT_EQ(r.available_sizes.size(), 1u);
  EXPECT_EQ(r.available_sizes[0], (GT_StrikeSize{13, 6, 765, 832, 832}));
  EXPECT_EQ(r.charmaps, (std::vector<GT_CharmapEntry>{{0, 0, 0}}));  // not Unicode: platform 0, no tag
  EXPECT_EQ(std::string(GT_Face_Format_Name(r)), "BDF");

  // Without POINT_SIZE and PIXEL_SIZE the last SIZE line decides, its resolutions too.
  GT_Face from_line = open_text(bdf_with("FONT_ASCENT 11\nFONT_DESCENT 2\n", "SIZE 12 75 75\nSIZE 10 100 50\n"));
  ASSERT_EQ(from_line.available_sizes.size(), 1u);
  const GT_StrikeSize& s = from_line.available_sizes[0];
  EXPECT_EQ(s.height, 13);
  EXPECT_EQ(s.width, (2 * 13 + 1) / 3);
  EXPECT_EQ(s.size, 640);
  EXPECT_EQ(s.y_ppem, (640 * 50 + 36) / 72);
  EXPECT_EQ(s.x_ppem, (50 / 2 + 100 * s.y_ppem) / 50);

  // Missing ascent and descent come from the bounding box; a huge width saturates.
  GT_Face boxed = open_text(bdf_with("AVERAGE_WIDTH 400000\nPOINT_SIZE 400000\n"));
  ASSERT_EQ(boxed.available_sizes.size(), 1u);
  EXPECT_EQ(boxed.available_sizes[0].height, 13);
  EXPECT_EQ(boxed.available_sizes[0].width, 0x7FFF);
  EXPECT_EQ(boxed.available_sizes[0].size, 0x7FFF);
}

TEST(Strikes, WindowsFntRule) {
  // 9 points at 96 x 96 dpi, 12 pixels high, 8 wide: the nominal size holds.
  EXPECT_EQ(fnt_strike({9, 96, 96, 0, 12, 8}), (GT_StrikeSize{12, 8, 576, 768, 768}));
  // A pixel height below the nominal size wins, and the size follows it.
  const GT_StrikeSize s = fnt_strike({10, 0, 120, 2, 8, 5});
  EXPECT_EQ(s.height, 10);
  EXPECT_EQ(s.y_ppem, 8 * 64);
  EXPECT_EQ(s.size, (8 * 4608 + 36) / 72);
  EXPECT_EQ(s.x_ppem, ((s.size * 120 + 36) / 72 + 32) & ~63);
}

TEST(Strikes, PcfRecord) {
  const ByteVec pcf = x11_font("misc/6x13");
  ASSERT_FALSE(pcf.empty());
  auto r = open_record(pcf);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(GT_Face_Format_Name(*r)), "PCF");
  EXPECT_EQ(r->face_flags, 0x12);
  ASSERT_EQ(r->available_sizes.size(), 1u);
  const GT_StrikeSize& s = r->available_sizes[0];
  EXPECT_EQ(s.height, 13);  // FONT_ASCENT 11 + FONT_DESCENT 2
  EXPECT_EQ(s.width, 6);    // AVERAGE_WIDTH 60
  EXPECT_EQ(s.size, (120 * 460800 + 36135) / 72270);
  EXPECT_EQ(s.y_ppem, 13 * 64);
  ASSERT_FALSE(r->charmaps.empty());
  EXPECT_EQ(r->charmaps[0].encoding, r->charmaps[0].platform_id == 0 ? 0u : tt::make_tag("unic"));
}

TEST(Strikes, ColourBitmapsFollowTheirBitmapSizeRecords) {
  EXPECT_EQ(open_record(read_file(NOTO_EMOJI)).error(), LOCA_TABLE_MISSING);
  auto r = open_record(font_bytes(NOTO_EMOJI));
  ASSERT_TRUE(r) << r.error();
  const auto lines = command_lines(
      "python3 -c \"from fontTools.ttLib import TTFont; f=TTFont('" + NOTO_EMOJI +
      "'); o=f['OS/2']; u=f['head'].unitsPerEm\n"
      "for s in f['CBLC'].strikes:\n"
      " b=s.bitmapSizeTable; h=b.hori; a,d=h.ascender,h.descender\n"
      " print(a-d if a-d else b.ppemY, (b.ppemX*o.xAvgCharWidth+u//2)//u, b.ppemY*64, b.ppemX*64, b.ppemY*64)\"");
  ASSERT_EQ(r->available_sizes.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& s = r->available_sizes[i];
    EXPECT_EQ(std::to_string(s.height) + " " + std::to_string(s.width) + " " + std::to_string(s.size) + " " +
                  std::to_string(s.x_ppem) + " " + std::to_string(s.y_ppem),
              lines[i]);
  }
}

TEST(Strikes, SbixHeightsUseTheScaleOf22Bits) {
  auto r = open_record(read_file(fixture("sbix-strikes.ttf")));
  ASSERT_TRUE(r) << r.error();
  const FontData& d = *r->face->font.data;
  ASSERT_EQ(r->available_sizes.size(), 2u);
  const std::int64_t upem = d.head.units_per_em;
  const std::int64_t extent = std::int64_t{d.hhea.ascender} - d.hhea.descender + d.hhea.lineGap;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t ppem = i == 0 ? 16 : 32;
    const std::int64_t y_scale = (ppem * 4194304 + upem / 2) / upem;
    EXPECT_EQ(r->available_sizes[i].height, (extent * y_scale + 0x8000) >> 22);
    EXPECT_EQ(r->available_sizes[i].size, ppem * 64);
    EXPECT_EQ(r->available_sizes[i].x_ppem, ppem * 64);
  }
  EXPECT_TRUE(r->face_flags & FACE_FLAG_SBIX);
}

// ---- Glyph-style map ----

TEST(GlyphStyles, DejaVuMatchesTheScriptTableOverFontToolsCmap) {
  auto r = open_record(read_file(DEJAVU_SANS));
  ASSERT_TRUE(r);
  const auto lines = command_lines("python3 -c \"from fontTools.ttLib import TTFont; f=TTFont('" +
                                   std::string(DEJAVU_SANS) +
                                   "'); g=f.getReverseGlyphMap()\nfor c,n in sorted(f.getBestCmap().items()): "
                                   "print(c, g[n])\"");
  ASSERT_GT(lines.size(), 1000u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cmap;
  for (const auto& l : lines) {
    const auto space = l.find(' ');
    cmap.emplace_back(std::stoul(l.substr(0, space)), std::stoul(l.substr(space + 1)));
  }
  const std::size_t count = static_cast<std::size_t>(r->num_glyphs);
  std::vector<std::uint16_t> expected(count, 0x1FFF);
  for (std::size_t e = 0; e < autohint::STYLE_COUNT; ++e) {
    const auto style = script_style_number(e);
    for (const auto& [c, g] : cmap) {
      bool in = false;
      for (const auto& range : autohint::STYLE_CLASSES[e].ranges) in = in || (c >= range.first && c <= range.last);
      if (in && g != 0 && g < count && expected[g] == 0x1FFF) expected[g] = style | 0x2000;
    }
    for (const auto& [c, g] : cmap) {
      bool in = false;
      for (const auto& range : autohint::STYLE_CLASSES[e].nonbase_ranges) in = in || (c >= range.first && c <= range.last);
      if (in && g < count && (expected[g] & 0x1FFF) == style && (expected[g] & 0x2000)) expected[g] |= 0x4000;
    }
  }
  for (const auto& [c, g] : cmap) {
    if (c >= '0' && c <= '9' && g != 0) expected[g] |= 0x8000;
  }
  for (auto& v : expected) {
    if ((v & 0x1FFF) == 0x1FFF) v = (v & 0xE000) | 86;
  }
  EXPECT_EQ(r->glyph_styles, expected);
  EXPECT_EQ(r->glyph_styles[cmap[0].second == 0 ? 1 : 0] & 0x1FFF, 86);
}

// A format-12 group whose end code was damaged to claim a billion codes:
// the codes it claims inside the scripts' ranges are mapped as the lookup
// maps them, and the rest cost nothing (opening once took seconds here).
TEST(GlyphStyles, DamagedGroupEndClaimsOnlyWhatTheLookupGives) {
  auto r = open_record(read_file(fixture("cmap-group-stall.ttf")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->num_glyphs, 40);
  EXPECT_EQ(GT_Get_Char_Index(*r, 0x1EC5), 25u);    // past the original end, still in the group
  EXPECT_EQ(GT_Get_Char_Index(*r, 0x1EC0 + 20), 0u);  // glyph 40 is past the count
  EXPECT_EQ(GT_Get_Char_Index(*r, 0x1F600), 0u);    // the damaged group hides the next one
  const std::uint16_t latin = script_style_number(32) | 0x2000;
  for (std::uint16_t g = 20; g < 40; ++g) EXPECT_EQ(r->glyph_styles[g], latin) << g;  // U+1EC0 + 0 .. 19
  EXPECT_EQ(r->glyph_styles[1], latin);  // 'A'
}

}  // namespace
}  // namespace api_face_test
