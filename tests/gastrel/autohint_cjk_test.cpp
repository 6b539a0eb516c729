// The autohinter's CJK rules: stem widths and stem placement, blue zones
// from fill and unfill ideographs, indic styles without zones, and whole
// fonts through the glyph loaders.
#include "autohint_support.h"
#include "gastrel/autohint/cjk.h"
#include "gastrel/autohint/globals.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "gastrel/glyph/scaler.h"

namespace autohint_cjk_test {
namespace {

using namespace gastrel;
using namespace gastrel::autohint;
using namespace gastrel_test;

constexpr std::uint32_t MODE_FLAGS[4] = {0, LOAD_TARGET_MONO, LOAD_TARGET_LCD, LOAD_TARGET_LCD_V};
constexpr const char* IPA_GOTHIC = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
constexpr std::size_t HANI = FALLBACK_STYLE;
constexpr std::size_t ORYA = 55;

TEST(AutohintCjkStems, WidthsAndShifts) {
  // Stem adjust without snapping, first standard width 70: a width near it
  // takes it, a thin one grows half-way to 54, the fraction is quantized.
  std::array<AfWidth, 1> w{{{0, 70, 70}}};
  struct Case {
    std::uint32_t flags;
    bool vertical;
    std::int32_t in, out;
  };
  const Case cases[] = {
      {HINTS_STEM_ADJUST, false, 80, 70},   {HINTS_STEM_ADJUST, false, 30, 42},
      {HINTS_STEM_ADJUST, false, 150, 150}, {HINTS_STEM_ADJUST, false, 140, 138},
      {HINTS_STEM_ADJUST, true, -140, -138}, {HINTS_STEM_ADJUST, false, 180, 182},
      {0, false, 80, 80},  // without stem adjust nothing changes
      {HINTS_STEM_ADJUST | HINTS_VERT_SNAP, true, 100, 64},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 100, 64},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 150, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cjk::compute_stem_width(c.flags, c.vertical, c.in, w, 1), c.out) << c.flags << " " << c.in;
  }
  // A 70-wide stem at 100 with k = 59: m1 = 17, m2 = 22, o = 17 clamped to 14.
  EXPECT_EQ(cjk::stem_shift(100, 70, 59, false), 14);
  EXPECT_EQ(cjk::stem_shift(100, 70, 64, true), 22);  // m1 = m2 = 22
  EXPECT_EQ(cjk::stem_shift(128, 70, 59, false), 0);  // already on the grid
  // A stem narrower than k moves to the nearer grid line its end or start can reach.
  EXPECT_EQ(cjk::stem_shift(100, 40, 64, true), -12);
  EXPECT_EQ(cjk::stem_shift(120, 40, 64, true), 8);

  // Placed through the edge hinter (horizontal, straight edges, no stem
  // adjust: k = 59): the 70-wide stem at 100 starts at 114.
  GlyphHints h;
  h.metrics.emplace();
  h.metrics->units_per_em = 1000;
  for (const auto& [opos, link] : {std::pair{100, 1}, std::pair{170, 0}}) {
    Edge e;
    e.opos = e.pos = opos;
    e.fpos = static_cast<std::int16_t>(opos);
    e.link = link;
    h.axis[0].edges.push_back(e);
  }
  cjk::hint_edges(h, Dimension::Horz);
  EXPECT_EQ(h.axis[0].edges[0].pos, 114);
  EXPECT_EQ(h.axis[0].edges[1].pos, 184);
}

// Segments of one dimension: (direction, pos, min, max).
GlyphHints segment_hints(std::initializer_list<std::array<std::int32_t, 4>> segs) {
  GlyphHints h;
  h.metrics.emplace();
  h.metrics->units_per_em = 1000;
  h.x_scale = h.y_scale = 0x10000;  // three pixels are 192 units
  h.axis[1].major_dir = DIR_RIGHT;
  for (const auto& [dir, pos, lo, hi] : segs) {
    Segment s;
    s.dir = static_cast<std::int8_t>(dir);
    s.pos = static_cast<std::int16_t>(pos);
    s.min_coord = static_cast<std::int16_t>(lo);
    s.max_coord = static_cast<std::int16_t>(hi);
    h.axis[1].segments.push_back(s);
  }
  return h;
}

TEST(AutohintCjkSegments, StemInsideStem) {
  // A stem 100 wide (segments 0, 1) and one 30 wide (2, 3) lying inside it
  // without overlapping it along the stem. When the narrow stem's overlap is
  // below three times the wide one's, the narrow pair loses its links.
  GlyphHints weak = segment_hints({{1, 0, 0, 1000}, {-1, 100, 0, 1000}, {1, 30, 2000, 2100}, {-1, 60, 2000, 2100}});
  cjk::cjk_link_segments(weak, Dimension::Vert);
  const auto& w = weak.axis[1].segments;
  EXPECT_EQ(w[0].link, 1);
  EXPECT_EQ(w[1].link, 0);
  EXPECT_EQ(w[2].link, -1);
  EXPECT_EQ(w[3].link, -1);
  // Otherwise the wide pair gives way and serves the narrow one as serifs.
  GlyphHints strong = segment_hints({{1, 0, 0, 100}, {-1, 100, 0, 100}, {1, 30, 1000, 1400}, {-1, 60, 1000, 1400}});
  cjk::cjk_link_segments(strong, Dimension::Vert);
  const auto& s = strong.axis[1].segments;
  EXPECT_EQ(s[2].link, 3);
  EXPECT_EQ(s[3].link, 2);
  EXPECT_EQ(s[2].score, 30);
  EXPECT_EQ(s[0].link, -1);
  EXPECT_EQ(s[0].serif, 2);
  EXPECT_EQ(s[1].link, -1);
  EXPECT_EQ(s[1].serif, 3);

  // Edges: the pairs' segments group by position, and the edges link up.
  cjk::cjk_compute_edges(strong, Dimension::Vert);
  const auto& e = strong.axis[1].edges;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].fpos, 30);
  EXPECT_EQ(e[1].link, 2);
  EXPECT_EQ(e[2].link, 1);
  EXPECT_EQ(e[0].serif, 1);
  EXPECT_EQ(e[3].serif, 2);
}

struct OpenFont {
  ByteVec bytes;
  std::optional<Font> font;
};

OpenFont open_font(const std::string& path, float size) {
  OpenFont f{read_file(path), std::nullopt};
  auto font = Font::memory_face(f.bytes, 0, size);
  EXPECT_TRUE(font) << path;
  if (font) f.font.emplace(std::move(*font));
  return f;
}

std::shared_ptr<const AfLatinMetrics> style_metrics(Font& font, std::size_t style) {
  FaceGlobals globals = font.autohint_globals;
  return globals.get_metrics_for_style(style);
}

TEST(AutohintCjkMetrics, ZonesFromFillsAndUnfills) {
  OpenFont f = open_font(fixture("cjk-boxes.ttf"), 16);
  ASSERT_TRUE(f.font);
  ASSERT_EQ(f.font->data->active_size.y_scale, 67109);  // 16 px at 1000 units
  const auto m = style_metrics(*f.font, HANI);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cjk_class, 1);
  // U+7530's frame has 80-unit stems both ways.
  for (const auto& a : m->axis) {
    ASSERT_EQ(a.width_count, 1u);
    EXPECT_EQ(a.widths[0].org, 80);
    EXPECT_EQ(a.widths[0].cur, 82);
    EXPECT_EQ(a.standard_width, 80);
    EXPECT_EQ(a.edge_distance_threshold, 16);
    EXPECT_EQ(a.extra_light, 0);
  }
  EXPECT_EQ(m->axis[0].org_scale, m->axis[0].scale);
  EXPECT_EQ(m->axis[1].org_scale, 67109);
  // The string of horizontal zones (U+5979 at 990 and -300) is not measured.
  const auto& z = m->axis[1].blues;
  ASSERT_EQ(z.size(), 2u);
  ASSERT_EQ(m->axis[1].blue_count, 2u);
  // Tops: fills 860, 880, 900, unfills 830, 840, 850. The overshoot stays
  // below the reference. ref 880 -> 901 -> fitted 896; d1 = 896 / scale - 840
  // = 875 - 840 = 35 units, d2 = 35 * scale = 36 >= 32, rounded to 64.
  EXPECT_EQ(z[0].ref_org, 880);
  EXPECT_EQ(z[0].shoot_org, 840);
  EXPECT_EQ(z[0].flags, BLUE_ACTIVE | BLUE_TOP);
  EXPECT_EQ(z[0].ref_cur, 901);
  EXPECT_EQ(z[0].ref_fit, 896);
  EXPECT_EQ(z[0].shoot_cur, 860);
  EXPECT_EQ(z[0].shoot_fit, 832);
  // Bottoms: fills -120, -110, -100 give -110; unfills -140, -130 give -130,
  // below a bottom reference, so both become the average.
  EXPECT_EQ(z[1].ref_org, -120);
  EXPECT_EQ(z[1].shoot_org, -120);
  EXPECT_EQ(z[1].flags, BLUE_ACTIVE);
  EXPECT_EQ(z[1].ref_fit, -128);
  EXPECT_EQ(z[1].shoot_fit, -128);

  // The same glyphs as CFF outlines measure no zones, only widths.
  OpenFont cff = open_font(fixture("cjk-boxes.otf"), 16);
  ASSERT_TRUE(cff.font);
  const auto cm = style_metrics(*cff.font, HANI);
  ASSERT_TRUE(cm);
  EXPECT_TRUE(cm->axis[1].blues.empty());
  EXPECT_EQ(cm->axis[1].blue_count, 0u);
  EXPECT_EQ(cm->axis[0].widths[0].org, 80);

  // Indic styles measure widths on 'o' and have no zones.
  const auto im = style_metrics(*f.font, ORYA);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->cjk_class, 1);
  EXPECT_TRUE(im->axis[1].blues.empty());
  EXPECT_EQ(im->axis[1].widths[0].org, 70);
}

struct Loaded {
  std::vector<SlotPoint> points;
  std::int32_t advance = 0;
};

Loaded load(Font& font, char32_t ch, std::uint32_t flags) {
  const auto g = font.data->cmap.char_index(ch).value_or(0);
  EXPECT_NE(g, 0u);
  GlyphTransform off;
  auto slot = Face::load_glyph_from_font(font, g, flags, off);
  EXPECT_TRUE(slot && slot->outline) << (slot ? "" : slot.error().display());
  if (!slot || !slot->outline) return {};
  return {slot->outline->points, slot->advance[0]};
}

TEST(AutohintCjkHinting, BoxesAndFramesAtSixteenPixels) {
  OpenFont f = open_font(fixture("cjk-boxes.ttf"), 16);
  ASSERT_TRUE(f.font);
  // U+6703, a box from 0 to 880 (points 1 and 2 on top): the top snaps to the
  // zone's fitted 896 and the bottom follows at the stem's unadjusted width
  // (wider than three pixels): 896 - 901 = -5. The advance is the rounded
  // scaled advance, 1010 units -> 1034 -> 1024.
  const Loaded box = load(*f.font, 0x6703, LOAD_FORCE_AUTOHINT);
  ASSERT_EQ(box.points.size(), 4u);
  EXPECT_EQ(box.points[1].y, 896);
  EXPECT_EQ(box.points[2].y, 896);
  EXPECT_EQ(box.points[0].y, -5);
  EXPECT_EQ(box.advance, 1024);

  // An Oriya frame, hinted without zones: stems 70 units (72 at this size)
  // with edges at 10, 82, 471, 543. With stem adjust (mode 0) the lower stem
  // starts at 10: fa 10, fe 18, m1 = m2 = -10, so it moves to 0..72; the upper
  // one starts at 471: m1 = m2 = -23, so 448..520.
  const Loaded frame = load(*f.font, 0x0B15, LOAD_FORCE_AUTOHINT);
  ASSERT_EQ(frame.points.size(), 8u);
  const std::int32_t want_y[8] = {0, 520, 520, 0, 72, 72, 448, 448};
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(frame.points[k].y, want_y[k]) << k;

  // Light mode leaves the x of latin styles alone but still hints CJK stems.
  const auto g = f.font->data->cmap.char_index(0x7530).value_or(0);
  auto outline = f.font->data->load_glyph_outline_no_hinting(g);
  ASSERT_TRUE(outline);
  const std::int32_t xs = scaler::unrounded_record(*f.font->data).x_scale;
  const Loaded light = load(*f.font, 0x7530, LOAD_TARGET_LIGHT);
  ASSERT_EQ(light.points.size(), (*outline)->points.size());
  std::size_t moved = 0;
  for (std::size_t k = 0; k < light.points.size(); ++k) {
    moved += light.points[k].x != fix_mul((*outline)->points[k].x - (*outline)->header_x_min, xs);
  }
  EXPECT_GT(moved, 0u);
}

TEST(AutohintCjkHinting, IpaGothicEveryGlyphEveryMode) {
  OpenFont f = open_font(IPA_GOTHIC, 16);
  ASSERT_TRUE(f.font);
  const auto m = style_metrics(*f.font, HANI);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->axis[1].blues.empty());
  const std::uint32_t n = f.font->data->maxp.numGlyphs;
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    for (std::uint32_t g = 0; g < n; ++g) {
      GlyphTransform off;
      auto slot = Face::load_glyph_from_font(*f.font, g, LOAD_FORCE_AUTOHINT | MODE_FLAGS[mode], off);
      ASSERT_TRUE(slot) << "mode " << int(mode) << " glyph " << g << ": " << slot.error().display();
    }
  }
}

}  // namespace
}  // namespace autohint_cjk_test
