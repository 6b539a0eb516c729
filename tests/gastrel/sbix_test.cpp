// sbix tables built byte by byte: which tables are read, why a strike gives
// no image for a glyph, and what faces with sbix report and load.
#include "gastrel/bitmap/sbix.h"
#include "gastrel/glyph/face.h"
#include "support.h"

namespace sbix_test {
namespace {

using namespace gastrel;
using namespace gastrel::tt;
using namespace gastrel_test;
using Kind = FontError::Kind;

// A record: origin (0, 0), the graphic type, then the data.
ByteVec record(const char (&type)[5], ByteVec data = {}) {
  Be b;
  b.u16(0).u16(0).text(std::string_view(type, 4));
  b.b.insert(b.b.end(), data.begin(), data.end());
  return b.b;
}

ByteVec dupe_of(std::uint16_t g) { return record("dupe", {std::uint8_t(g >> 8), std::uint8_t(g)}); }

// One strike at ppem 20 over the glyph records (empty: no image).
ByteVec sbix_table(const std::vector<ByteVec>& glyphs, std::uint16_t flags = 1, std::uint16_t version = 1) {
  Be b;
  b.u16(version).u16(flags).u32(1).u32(12);
  b.u16(20).u16(72);
  std::uint32_t o = 4 + 4 * (glyphs.size() + 1);
  for (const auto& g : glyphs) b.u32(o), o += g.size();
  b.u32(o);
  for (const auto& g : glyphs) b.b.insert(b.b.end(), g.begin(), g.end());
  b.zeros(4);
  return b.b;
}

std::optional<SbixTable> parse(const ByteVec& t) {
  return parse_sbix({{make_tag("sbix"), 0, std::uint32_t(t.size())}}, t);
}

TEST(Sbix, TablesRead) {
  EXPECT_TRUE(parse(sbix_table({}, 1)));
  EXPECT_TRUE(parse(sbix_table({}, 3)));
  EXPECT_FALSE(parse(sbix_table({}, 2)));
  EXPECT_FALSE(parse(sbix_table({}, 1, 0)));
  // Length 16 with five strikes: two offsets fit.
  Be b;
  b.u16(1).u16(1).u32(5).u32(8).u32(4);
  auto two = parse(b.b);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->strikes.size(), 2u);
  // A strike offset without 4 bytes after it.
  b.put32(12, 13);
  EXPECT_FALSE(parse(b.b));
}

TEST(Sbix, GlyphChecks) {
  // 0 empty, 1 png, 2 dupe of 1, 3..7 a chain of dupes to 8 (PNG upper case), 9 jpg, 10 dupe of 0.
  std::vector<ByteVec> g = {{},          record("png ", {1, 2}), dupe_of(1), dupe_of(4), dupe_of(5), dupe_of(6),
                            dupe_of(7),  dupe_of(8),            record("PNG "), record("jpg "), dupe_of(0)};
  auto t = parse(sbix_table(g));
  ASSERT_TRUE(t);
  const std::uint16_t n = std::uint16_t(g.size());
  struct Case {
    std::uint16_t glyph;
    Kind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {0, Kind::MissingBitmap, ""},
           {1, Kind::Unimplemented, "sbix PNG decoding is disabled in the pinned build"},
           {2, Kind::Unimplemented, "sbix PNG decoding is disabled in the pinned build"},
           {3, Kind::InvalidFileFormat, "sbix duplicate/flip recursion too deep"},
           {4, Kind::Unimplemented, "unsupported sbix graphic type"},  // 4 -> 5 -> 6 -> 7 -> 8 'PNG '
           {8, Kind::Unimplemented, "unsupported sbix graphic type"},
           {9, Kind::UnknownFileFormat, "sbix graphic type requires an unavailable decoder"},
           {10, Kind::MissingBitmap, ""},
           {n, Kind::InvalidArgument, "glyph index out of range"},
       }) {
    const FontError e = t->load_glyph_error(c.glyph, n, 20);
    EXPECT_EQ(e.kind(), c.kind) << c.glyph;
    EXPECT_EQ(e.text(), c.text) << c.glyph;
  }
  // Offsets past the table's end.
  EXPECT_EQ(t->load_glyph_error(0, 200, 20).kind(), Kind::MissingBitmap);
  EXPECT_EQ(t->load_glyph_error(190, 200, 20).text(), "sbix glyph range too short");
}


FontResult<GlyphSlot> load(Font& font, std::uint32_t glyph) {
  GlyphTransform off;
  return Face::load_glyph_from_font(font, glyph, 0, off);
}

TEST(SbixFace, FlagsSizesAndPlaceholders) {
  const ByteVec base = read_file(fixture("dejavu-subset.ttf"));
  const ByteVec sbix = sbix_table({{}, record("png ", {1}), {}, {}, {}});
  TableList tables = tables_of(base);
  set_table(tables, "sbix", sbix);
  const ByteVec with_glyf = sfnt_of(tables);
  auto font = Font::memory_face(with_glyf, 0, 20);
  ASSERT_TRUE(font) << font.error().display();
  const std::uint32_t mask = FACE_FLAG_SCALABLE | FACE_FLAG_COLOR | FACE_FLAG_SBIX | FACE_FLAG_FIXED_SIZES;
  EXPECT_EQ(font->face_flags() & mask, FACE_FLAG_COLOR | FACE_FLAG_SBIX | FACE_FLAG_FIXED_SIZES);
  // Glyph 0 has no image in the 20 ppem strike: advances only.
  auto slot = load(*font, 0);
  ASSERT_TRUE(slot) << slot.error().display();
  EXPECT_EQ(slot->format, GlyphFormat::Bitmap);
  EXPECT_FALSE(slot->bitmap);
  EXPECT_NE(slot->metrics.hori_advance, 0);
  EXPECT_EQ(slot->metrics.width, 0);

  drop_table(tables, "glyf");
  drop_table(tables, "loca");
  const ByteVec only = sfnt_of(tables);
  auto bare = Font::memory_face(only, 0, 20);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->face_flags() & mask, FACE_FLAG_COLOR | FACE_FLAG_FIXED_SIZES);
  ASSERT_TRUE(bare->request_size({SizeRequestType::Nominal, 14 * 64, 15 * 64, 0, 0}));
  EXPECT_EQ(load(*bare, 0).error().kind(), Kind::InvalidPixelSize);

  // Embedded bitmap strikes win over sbix.
  Be eblc;
  eblc.u32(0x00020000).u32(0);
  set_table(tables, "EBLC", eblc.b);
  set_table(tables, "EBDT", {0, 2, 0, 0});
  set_table(tables, "loca", {});
  set_table(tables, "glyf", {});
  const ByteVec both = sfnt_of(tables);
  auto mixed = Font::memory_face(both, 0, 20);
  ASSERT_TRUE(mixed) << mixed.error().display();
  EXPECT_TRUE(mixed->data->sbit);
  EXPECT_FALSE(mixed->data->sbix);
}

}  // namespace
}  // namespace sbix_test
