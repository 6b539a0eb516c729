// Glyph loads of real fonts against an integer model over fontTools' glyph
// records (tests/gastrel/fonttools_glyphs.py).
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "support.h"

namespace glyph_peer_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// Joins the points as x,y,tag with single spaces. An outline without points gives an empty string,
// which the line formats below rely on.
std::string points_text(const SlotOutline& o) {
  std::string s;
  for (const auto& p : o.points) {
    if (!s.empty()) s += ' ';
    s += std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.tag);
  }
  return s;
}

std::string box_text(const Box& b) {
  return std::to_string(b.x_min) + " " + std::to_string(b.y_min) + " " + std::to_string(b.x_max) + " " +
         std::to_string(b.y_max);
}

// Takes face 0 of the file. A failed open is reported with its error text, and the font is moved
// out of the result, not copied.
Font open_at(const ByteVec& bytes, float size) {
  auto font = Font::memory_face(bytes, 0, size);
  EXPECT_TRUE(font) << error_text(font);
  return std::move(*font);
}

FontResult<GlyphSlot> load(Font& font, std::uint32_t glyph, std::uint32_t flags) {
  GlyphTransform off;
  return Face::load_glyph_from_font(font, glyph, flags, off);
}

TEST(GlyphPeer, DejaVuEveryGlyphUnscaledAndUnhinted) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  Font font = open_at(bytes, 16);
  std::vector<std::string> ours;
  // Each glyph adds two lines, first unscaled, then scaled without hinting, so the reference must
  // print them in the same order. A failed load ends the test before any comparison.
  for (std::uint32_t g = 0; g < font.data->maxp.numGlyphs; ++g) {
    auto ns = load(font, g, LOAD_NO_SCALE);
    ASSERT_TRUE(ns) << g << ": " << error_text(ns);
    std::string ends;
    for (auto e : ns->outline->contour_ends) ends += (ends.empty() ? "" : " ") + std::to_string(e);
    ours.push_back("ns " + std::to_string(g) + " " + ends + " | " + points_text(*ns->outline) + " | " +
                   box_text(ns->cbox) + " " + std::to_string(ns->metrics.hori_advance));
    const auto& m = ns->metrics;
    EXPECT_EQ(m.width, ns->cbox.x_max - ns->cbox.x_min);
    EXPECT_EQ(m.hori_bearing_y, ns->cbox.y_max);

    auto px = load(font, g, LOAD_NO_HINTING);
    ASSERT_TRUE(px) << g << ": " << error_text(px);
    // A glyph without points gets "px 3 | ..." with one space before the bar, while its "ns" line
    // keeps the spaces around the empty fields. The comparison is of text, so this spacing counts.
    const bool empty = px->outline->points.empty();
    ours.push_back("px " + std::to_string(g) + (empty ? "" : " " + points_text(*px->outline)) + " | " +
                   box_text(px->cbox) + " | " + box_text(px->bbox) + " | " + std::to_string(px->metrics.hori_advance));
    // Kind 0 keeps the exact values of the box.
    EXPECT_EQ(px->metrics.width, px->cbox.x_max - px->cbox.x_min);
    EXPECT_EQ(px->metrics.hori_bearing_x, px->cbox.x_min);
    EXPECT_EQ(px->outline->outline_flags & 0x100, 0x100u);
  }
  // The script gets the scale factors this font really uses, so both sides scale from the same
  // integers and a difference lies in the glyph arithmetic, not in deriving the scale.
  const auto& a = font.data->active_size;
  expect_same_lines(ours, command_lines("python3 '" + std::string(QUARNE_FIXTURES) +
                                        "/../gastrel/fonttools_glyphs.py' '" + DEJAVU_SANS + "' " +
                                        std::to_string(a.x_scale) + " " + std::to_string(a.y_scale)));
}

TEST(GlyphPeer, DejaVuFixedValues) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  Font font = open_at(bytes, 16);
  // The numbers check each other: 571 - 57 is the width 514, and 574 + 15 is the height 589, in
  // 64ths of a pixel.
  auto o = load(font, 82, LOAD_NO_HINTING);
  ASSERT_TRUE(o) << error_text(o);
  EXPECT_EQ(o->cbox, (Box{57, -15, 571, 574}));
  EXPECT_EQ(o->metrics.hori_advance, 627);
  EXPECT_EQ(o->metrics.width, 514);
  EXPECT_EQ(o->metrics.height, 589);
  // A glyph with no points has zero boxes but still its advance.
  auto space = load(font, 3, LOAD_NO_HINTING);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->cbox, Box{});
  EXPECT_EQ(space->bbox, Box{});
  EXPECT_EQ(space->metrics.hori_advance, 326);
  EXPECT_EQ(space->advance[0], 326);

  // Outline flag 0x100 depends on the size: set for each glyph at 16, clear here at 24.
  Font big = open_at(bytes, 24);
  auto o24 = load(big, 82, LOAD_NO_HINTING);
  ASSERT_TRUE(o24);
  EXPECT_EQ(o24->outline->outline_flags & 0x100, 0u);
  // Hinted by the font's bytecode, the advance is whole pixels.
  auto hinted = load(font, 82, 0);
  ASSERT_TRUE(hinted) << error_text(hinted);
  // 640 is 10 pixels of 64 units, where the unhinted advance was 627, about 9.8 pixels.
  EXPECT_EQ(hinted->metrics.hori_advance, 640);
}

}  // namespace
}  // namespace glyph_peer_test
