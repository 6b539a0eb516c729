// The bitmap face builder on hand-made summaries: cell clamping and
// saturation, the character map's order and duplicates, glyph counts, the
// face index, and the size the face opens at.
#include "gastrel/font.h"
#include "support.h"

namespace bitmap_face_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// A valid summary from which each test changes what it needs. The cell is 7 by 12 with 3 rows
// below the baseline, which leaves an ascent of 9.
BitmapFaceSummary summary() {
  BitmapFaceSummary s;
  s.family_name = "Cells";
  s.cell_width = 7;
  s.cell_height = 12;
  s.pixel_size = 12;
  s.x_min = -1;
  s.descent = -3;
  s.glyph_count = 3;
  s.glyph_count_check = 3;
  return s;
}

// The three bytes are no font: the metrics come from the summary alone. They are static, so they
// outlive the faces built on them. The last argument becomes initial_size.
FontResult<Font> build(BitmapFaceSummary s, std::uint64_t index = 0) {
  static const ByteVec bytes = {1, 2, 3};
  return Font::bitmap_face(bytes, index, std::move(s), FaceKind::Bdf, 30);
}

TEST(BitmapFace, HeadHheaMetricsAndSize) {
  auto f = build(summary());
  ASSERT_TRUE(f);
  const FontData& d = *f->data;
  EXPECT_EQ(d.font_bytes, (ByteVec{1, 2, 3}));
  EXPECT_EQ(d.head.units_per_em, 12);
  // The right edge is -1 + 7 = 6 and the top is -3 + 12 = 9.
  EXPECT_EQ(std::make_tuple(d.head.x_min, d.head.y_min, d.head.x_max, d.head.y_max), std::make_tuple(-1, -3, 6, 9));
  EXPECT_EQ(std::make_tuple(d.hhea.ascender, d.hhea.descender, d.hhea.lineGap, d.hhea.advanceWidthMax),
            std::make_tuple(9, -3, 0, 7));
  // One entry serves all glyphs, since hmtx repeats its last advance for the glyphs after it.
  ASSERT_EQ(d.hmtx.long_metrics.size(), 1u);
  EXPECT_EQ(d.hmtx.long_metrics[0].advance_width, 7);
  EXPECT_EQ(d.hmtx.long_metrics[0].lsb, -1);
  // The three counted glyphs plus glyph 0.
  EXPECT_EQ(d.maxp.numGlyphs, 4);
  EXPECT_EQ(f->style_name, "Regular");
  EXPECT_EQ(f->initial_size, 30.0f);
  EXPECT_EQ(f->default_charmap, 0);
  // Open at the cell, whatever size was asked for.
  EXPECT_EQ(f->size_metrics.x_ppem, 7);
  EXPECT_EQ(f->size_metrics.y_ppem, 12);
  EXPECT_EQ(d.active_size.ppem, 12u);
}

TEST(BitmapFace, Limits) {
  struct Case {
    std::int16_t width, height, descent;
    std::uint16_t glyphs;
    std::int16_t check, pixel;
    // units per em, y_max, glyph count, lowest recommended size, x ppem
    std::array<int, 5> expect;
  };
  // Cell sizes of 0 and -3 both become 1. The top is descent plus height, so 32000 + 1000 stops at
  // 32767, and the glyph count plus one stops at 0xFFFF. In these rows pixel_size matters only
  // when the check count is 0, and then -5 is raised to 1.
  const std::vector<Case> cases = {
      {0, -3, 0, 3, 3, 12, {1, 1, 4, 0, 1}},
      {7, 1000, 32000, 3, 3, 12, {1000, 32767, 4, 0, 7}},
      {7, 12, -3, 0xFFFF, 3, 12, {12, 9, 0xFFFF, 0, 7}},
      {7, 12, -3, 0xFFFE, 0, -5, {12, 9, 0xFFFF, 1, 7}},
      {7, 12, -3, 0, 0, 20, {12, 9, 1, 20, 7}},
  };
  for (const auto& c : cases) {
    BitmapFaceSummary s = summary();
    s.cell_width = c.width, s.cell_height = c.height, s.descent = c.descent;
    s.glyph_count = c.glyphs, s.glyph_count_check = c.check, s.pixel_size = c.pixel;
    auto f = build(std::move(s));
    ASSERT_TRUE(f);
    const FontData& d = *f->data;
    EXPECT_EQ((std::array<int, 5>{d.head.units_per_em, d.head.y_max, d.maxp.numGlyphs, d.head.lowest_rec_ppem,
                                  f->size_metrics.x_ppem}),
              c.expect)
        << c.width << " x " << c.height;
    // The ascender must follow the top after it was limited, not the raw sum.
    EXPECT_EQ(d.hhea.ascender, d.head.y_max);
  }
}

TEST(BitmapFace, CharacterMap) {
  BitmapFaceSummary s = summary();
  // The entries are out of order on purpose. Code 65 keeps glyph 5, its first entry, and code 70
  // is dropped because it maps to glyph 0.
  s.char_map = {{66, 2}, {65, 5}, {70, 0}, {65, 7}, {0x10FFFF, 3}};
  s.unicode = true;
  auto f = build(std::move(s));
  ASSERT_TRUE(f);
  const auto& cmap = f->data->cmap;
  ASSERT_EQ(cmap.records.size(), 1u);
  EXPECT_EQ(std::make_tuple(cmap.records[0].platformID, cmap.records[0].encodingID, cmap.records[0].format),
            std::make_tuple(3, 1, 12));
  EXPECT_EQ(cmap.format12.at(0).startCharCode, (std::vector<std::uint32_t>{65, 66, 0x10FFFF}));
  EXPECT_EQ(cmap.format12.at(0).glyphID, (std::vector<std::uint32_t>{5, 2, 3}));
  EXPECT_FALSE(cmap.char_index(70));

  // Many entries: the first of equal codes still wins, and an empty map keeps its record.
  s = summary();
  // Integer division gives neighbours the same code: glyphs 98 and 99 both get 200 - 49 = 151, and
  // 2 and 3 both get 199. The codes also fall as glyphs rise, so sorting has to reverse the pairs
  // without swapping equals.
  for (std::uint16_t g = 1; g <= 100; ++g) s.char_map.push_back({std::uint32_t(200 - g / 2), g});
  f = build(std::move(s));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data->cmap.char_index(151), 98u);
  EXPECT_EQ(f->data->cmap.char_index(199), 2u);
  f = build(summary());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data->cmap.records.at(0).platformID, 0);
  EXPECT_TRUE(f->data->cmap.format12.at(0).startCharCode.empty());
}

TEST(BitmapFace, OnlyFaceIndexZero) {
  EXPECT_EQ(error_text(build(summary(), 1)), "Invalid TrueType font: face index 1 out of range for 1 face(s)");
  // 0x10000 has its low 16 bits clear, so an index cut to 16 bits would pass as face 0.
  EXPECT_EQ(error_text(build(summary(), 0x10000)),
            "Invalid TrueType font: face index 65536 out of range for 1 face(s)");
}

}  // namespace
}  // namespace bitmap_face_test
