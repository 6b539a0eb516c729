// Autohinter hint application: stem widths, interpolation, the driver's
// refusals and accent rules, and whole fonts through the glyph loaders.
#include <span>

#include "autohint_support.h"
#include "gastrel/autohint/globals.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "gastrel/glyph/scaler.h"

namespace autohint_hints_test {
namespace {

using namespace gastrel;
using namespace gastrel::autohint;
using namespace gastrel_test;

constexpr std::uint32_t MODE_FLAGS[4] = {0, LOAD_TARGET_MONO, LOAD_TARGET_LCD, LOAD_TARGET_LCD_V};

TEST(AutohintStems, SnappedAndAdjustedWidths) {
  struct Case {
    std::uint32_t flags;
    bool vertical;
    std::int32_t in, out;
  };
  const Case cases[] = {
      {HINTS_STEM_ADJUST | HINTS_VERT_SNAP, true, 70, 64},
      {HINTS_STEM_ADJUST | HINTS_VERT_SNAP, true, 120, 128},
      {HINTS_STEM_ADJUST | HINTS_VERT_SNAP, true, -70, -64},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP | HINTS_MONO, false, 40, 64},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP | HINTS_MONO, false, 100, 128},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 40, 52},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 75, 64},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 100, 100},
      {HINTS_STEM_ADJUST | HINTS_HORZ_SNAP, false, 130, 128},
      {HINTS_VERT_SNAP | HINTS_HORZ_SNAP, true, 70, 70},
      {HINTS_VERT_SNAP | HINTS_HORZ_SNAP, false, 40, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latin::compute_stem_width(c.flags, 16, c.vertical, c.in, 0, 0, 0, {}, 0, 0), c.out)
        << c.flags << " " << c.vertical << " " << c.in;
  }
  // Extra light keeps the width.
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST | HINTS_VERT_SNAP, 16, true, 70, 0, 0, 0, {}, 0, 1), 70);
  // Smooth widths: a standard width nearby wins, else the fraction is quantized.
  std::array<AfWidth, 1> w{{{0, 90, 90}}};
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST, 16, false, 100, 0, 0, 0, w, 1, 0), 90);
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST, 16, false, 150, 0, 0, 0, w, 1, 0), 128 + 10);
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST, 16, false, 180, 0, 0, 0, w, 1, 0), 128 + 54);
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST, 16, false, 20, 0, EDGE_ROUND, 0, {}, 0, 0), 64);
  EXPECT_EQ(latin::compute_stem_width(HINTS_STEM_ADJUST, 16, true, 100, 0, 0, EDGE_SERIF, {}, 0, 0), 100);
}

TEST(AutohintPoints, InterpolationBetweenReferences) {
  std::vector<HintPoint> pts(5);
  const std::int32_t v[5] = {0, 50, 100, 150, 200};
  for (int i = 0; i < 5; ++i) pts[i].v = v[i], pts[i].u = v[i];
  HintPoint a, b;
  a.v = 50, a.u = 60;
  b.v = 150, b.u = 140;
  latin::iup_interp(pts, 0, 4, b, a);  // reference order does not matter
  EXPECT_EQ(pts[0].u, 10);             // below: shifted with the low reference
  EXPECT_EQ(pts[2].u, 100);            // between: scaled
  EXPECT_EQ(pts[4].u, 190);            // above: shifted with the high reference
  // Equal references shift both sides and flatten nothing in between.
  b.v = 50, b.u = 60;
  latin::iup_interp(pts, 0, 4, a, b);
  EXPECT_EQ(pts[0].u, 10);
  EXPECT_EQ(pts[4].u, 210);
  latin::iup_interp(pts, 3, 2, a, b);  // an empty range is left alone
}

std::vector<ScaledPoint> scaled_of(const GlyphOutline& o, std::int32_t scale) {
  std::vector<ScaledPoint> s;
  for (const auto& p : o.points) s.push_back({fix_mul(p.x, scale), fix_mul(p.y, scale), p.on_curve});
  return s;
}

TEST(AutohintDriver, RefusalsLeavePointsAlone) {
  const GlyphOutline o = outline_of({{{0, 0}, {0, 700}, {100, 700}, {100, 0}}});
  auto pts = scaled_of(o, 0x8000);
  const auto before = pts;
  EXPECT_EQ(latin::apply_hints_with_advance(pts, o, 0x8000, 0x8000, 1, nullptr, {}, nullptr, 0, 500),
            (latin::HintAdvance{false, 0}));
  // A glyf outline whose style measured no blue zone is not hinted.
  AfLatinMetrics m;
  m.units_per_em = 1000;
  m.axis[0].scale = m.axis[1].scale = 0x8000;
  EXPECT_EQ(latin::apply_hints_with_advance(pts, o, 0x8000, 0x8000, 1, &m, {}, nullptr, 0, 500),
            (latin::HintAdvance{false, 0x8000}));
  for (std::size_t k = 0; k < pts.size(); ++k) EXPECT_TRUE(pts[k].x == before[k].x && pts[k].y == before[k].y);
}

// A one-zone style: baseline at 0 and a top zone at 700, scaled by half.
AfLatinMetrics box_metrics() {
  AfLatinMetrics m;
  m.units_per_em = 1000;
  for (auto& a : m.axis) a.scale = 0x8000;
  AfLatinBlue top{700, 350, 384, 700, 350, 384, 0, 0, BLUE_ACTIVE | BLUE_TOP};
  AfLatinBlue base{0, 0, 0, 0, 0, 0, 0, 0, BLUE_ACTIVE};
  m.axis[1].blues = {top, base};
  m.axis[1].blue_count = 2;
  return m;
}

TEST(AutohintDriver, ItalicAndLightKeepXAndRoundTheAdvance) {
  const GlyphOutline o = outline_of({{{10, 0}, {10, 690}, {110, 690}, {110, 0}}});
  const AfLatinMetrics m = box_metrics();
  for (const bool italic : {true, false}) {
    auto pts = scaled_of(o, 0x8000);
    latin::HintSwitches sw;
    sw.italic = italic;
    sw.light = !italic;
    TraceCapture trace;
    const auto r = latin::apply_hints_with_advance(pts, o, 0x8000, 0x8000, 1, &m, sw, nullptr, 0, 601);
    EXPECT_TRUE(trace.has("[BLU] E1: assigned=true org=700"));
    EXPECT_TRUE(trace.has("[P1] E1: snap to blue.fit=384"));
    EXPECT_EQ(r, (latin::HintAdvance{true, 320})) << italic;  // round(300.5 * 64 / 64)
    for (std::size_t k = 0; k < pts.size(); ++k) EXPECT_EQ(pts[k].x, fix_mul(o.points[k].x, 0x8000)) << k;
    // The top snaps to the zone's fitted height, the bottom to the baseline.
    EXPECT_EQ(pts[1].y, 384);
    EXPECT_EQ(pts[0].y, 0);
  }
}

TEST(AutohintDriver, OptionWordSwitches) {
  // Byte 0 is italic and byte 1 light: both keep every x. Without them the
  // stem's edges move to the grid; vertical snap (byte 4) keeps the heights fitted.
  const GlyphOutline o = outline_of({{{10, 0}, {10, 690}, {110, 690}, {110, 0}}});
  const AfLatinMetrics m = box_metrics();
  struct Case {
    HintOptions word;
    bool x_kept;
  };
  for (const Case c : {Case{0x1, true}, Case{0x100, true}, Case{0x0, false}, Case{HintOptions{1} << 32, false}}) {
    std::vector<ScaledPoint> pts;
    for (const auto& p : o.points) pts.push_back({fix_mul(p.x, 0x8000), fix_mul(p.y, 0x8000), 1});
    scaler::autohint_glyph(pts, o, 0x8000, 0x10000, 1, &m, c.word, nullptr, false, 0);
    EXPECT_EQ(pts[0].x == 5 && pts[2].x == 55, c.x_kept) << c.word;
    EXPECT_EQ(pts[1].y, 384) << c.word;  // the metrics' own vertical scale, not the one passed
  }
}

TEST(AutohintDriver, ExclamationStrokeNeverMovesTowardsItsDot) {
  // '!' maps to glyph 1: a tall stroke and a dot just below it.
  FontData d;
  d.cmap.format4.push_back(format4_of({{'!', 1}}));
  const AfLatinMetrics m = box_metrics();
  for (const std::int32_t gap : {10, 40, 120}) {
    const GlyphOutline o = outline_of({{{40, 200 + gap}, {40, 700}, {100, 700}, {100, 200 + gap}},
                                       {{40, 0}, {40, 200}, {100, 200}, {100, 0}}});
    auto hinted = scaled_of(o, 0x8000);
    latin::apply_hints_with_advance(hinted, o, 0x8000, 0x8000, 1, &m, {}, &d, 0, 500);
    // Without the character the same outline is hinted identically: no contour moved.
    FontData plain;
    auto reference = scaled_of(o, 0x8000);
    latin::apply_hints_with_advance(reference, o, 0x8000, 0x8000, 1, &m, {}, &plain, 0, 500);
    for (std::size_t k = 0; k < hinted.size(); ++k) EXPECT_EQ(hinted[k].y, reference[k].y) << gap << " " << k;
  }
  EXPECT_EQ(latin::accent_flags(d, 1), 0x1001);
}

TEST(AutohintDriver, TopTildeStretchedToThicknessPlusPixel) {
  // A wave 40 high whose trough point sits 30 above its bottom: stretched to 30 + 64.
  // A trough thinner than an eighth of the height counts as none, so a 200-high
  // wave only needs 64 and keeps its shape.
  struct Case {
    std::int32_t top, trough, stretch, height;
  };
  for (const Case c : {Case{40, 30, 54, 94}, Case{200, 10, 0, 200}}) {
    const GlyphOutline o = outline_of({{{0, 0},
                                        {0, c.top},
                                        {10, c.trough, false},
                                        {20, c.trough},
                                        {30, c.trough, false},
                                        {40, c.top},
                                        {40, 0}}});
    GlyphHints h;
    ASSERT_TRUE(loader::reload(h, o, unscaled(o), 1000, 0));
    latin::recompute_vertical_extrema(h);
    EXPECT_EQ(latin::stretch_top_tilde(h, 0), c.stretch) << c.top;
    latin::recompute_vertical_extrema(h);
    EXPECT_EQ(h.contour_y_max[0] - h.contour_y_min[0], c.height) << c.top;
    EXPECT_TRUE(h.points[0].flags & POINT_NO_SEGMENT);
  }
}

GlyphHints edge_hints(std::initializer_list<std::pair<std::int32_t, std::ptrdiff_t>> edges, std::uint32_t flags) {
  GlyphHints h;
  h.metrics.emplace();
  h.metrics->units_per_em = 1000;
  h.other_flags = flags;
  for (const auto& [opos, link] : edges) {
    Edge e;
    e.opos = e.pos = opos;
    e.link = link;
    h.axis[0].edges.push_back(e);
  }
  return h;
}

TEST(AutohintEdges, StemPlacement) {
  // The first stem anchors the rest; a 60/64 px stem whose centre lies at
  // 100.5 px keeps its centre (c - 32 with c = 101 px) and its width.
  GlyphHints h = edge_hints({{0, 1}, {200, 0}, {6402, 3}, {6462, 2}}, 0);
  latin::hint_edges(h, Dimension::Horz, 16);
  const auto& e = h.axis[0].edges;
  EXPECT_EQ(e[0].pos, 0);
  EXPECT_EQ(e[1].pos, 200);
  EXPECT_EQ(e[2].pos, 6402);
  EXPECT_EQ(e[3].pos, 6462);
  for (const auto& edge : e) EXPECT_TRUE(edge.flags & EDGE_DONE);

  // The first stem's second edge is placed again when the loop reaches it:
  // 64 + 256 from the first stem's base delta, then 64 + 320 against its done link.
  GlyphHints again = edge_hints({{40, 1}, {340, 0}}, HINTS_STEM_ADJUST);
  latin::hint_edges(again, Dimension::Horz, 16);
  EXPECT_EQ(again.axis[0].edges[0].pos, 64);
  EXPECT_EQ(again.axis[0].edges[1].pos, 384);
}

// DejaVu Sans at 16 px: x-height 1120 and cap height 1493 font units.
struct Loaded {
  std::vector<SlotPoint> points;
  std::int32_t advance = 0;
  bool operator==(const Loaded&) const = default;
};

Loaded load(Font& font, std::uint32_t glyph, std::uint32_t flags) {
  GlyphTransform off;
  auto slot = Face::load_glyph_from_font(font, glyph, flags, off);
  EXPECT_TRUE(slot) << glyph << ": " << (slot ? "" : slot.error().display());
  if (!slot || !slot->outline) return {};
  return {slot->outline->points, slot->advance[0]};
}

TEST(AutohintFonts, DejaVuZonesFitAndLightKeepsX) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font);
  const std::int32_t xs = scaler::unrounded_record(*font->data).x_scale;
  struct Want {
    char32_t ch;
    std::int32_t top_fu, top_px;
  };
  for (const Want w : {Want{'x', 1120, 576}, Want{'z', 1120, 576}, Want{'H', 1493, 768}, Want{'T', 1493, 768}}) {
    const auto g = font->data->cmap.char_index(w.ch).value_or(0);
    auto outline = font->data->load_glyph_outline_no_hinting(g);
    ASSERT_TRUE(outline);
    const GlyphOutline& o = **outline;
    const std::int32_t pp1x = o.header_x_min - font->data->hmtx.get(static_cast<std::uint16_t>(g));
    for (const std::uint32_t flags : {LOAD_FORCE_AUTOHINT, LOAD_FORCE_AUTOHINT | LOAD_TARGET_LIGHT, LOAD_TARGET_LIGHT}) {
      const Loaded l = load(*font, g, flags);
      ASSERT_EQ(l.points.size(), o.points.size());
      for (std::size_t k = 0; k < o.points.size(); ++k) {
        if (!o.points[k].on_curve) continue;
        if (o.points[k].y == w.top_fu) {
          EXPECT_EQ(l.points[k].y, w.top_px) << char(w.ch) << " " << k;
        } else if (o.points[k].y == 0) {
          EXPECT_EQ(l.points[k].y, 0) << char(w.ch) << " " << k;
        }
      }
      if (flags & LOAD_TARGET_LIGHT) {
        for (std::size_t k = 0; k < o.points.size(); ++k) {
          EXPECT_EQ(l.points[k].x, fix_mul(o.points[k].x - pp1x, xs)) << char(w.ch) << " " << k;
        }
      }
    }
  }
}

TEST(AutohintFonts, EveryGlyphInEveryModeAndOrder) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    auto forward = Font::memory_face(bytes, 0, 16);
    auto backward = Font::memory_face(bytes, 0, 16);
    ASSERT_TRUE(forward && backward);
    const std::uint32_t n = forward->data->maxp.numGlyphs;
    const std::uint32_t flags = LOAD_FORCE_AUTOHINT | MODE_FLAGS[mode];
    std::vector<Loaded> a(n), b(n);
    for (std::uint32_t g = 0; g < n; ++g) a[g] = load(*forward, g, flags);
    for (std::uint32_t g = n; g-- > 0;) b[g] = load(*backward, g, flags);
    for (std::uint32_t g = 0; g < n; ++g) ASSERT_EQ(a[g], b[g]) << "mode " << int(mode) << " glyph " << g;
  }
}

TEST(AutohintLoader, MetricsByGlyphAndRange) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font);
  auto zero = font->autohint_metrics_for_glyph_checked(0);
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ((*zero)->style, FALLBACK_STYLE);
  const std::uint32_t n = font->data->maxp.numGlyphs;
  auto past = font->autohint_metrics_for_glyph_checked(n);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Invalid argument: autohinter glyph index out of range");
  auto last = font->autohint_metrics_for_glyph_checked(n - 1);
  EXPECT_TRUE(last);
}

TEST(AutohintLoader, RoutesWithoutBytecode) {
  // An empty 'fpgm', no 'cvt ': a 7-byte 'prep' is no bytecode, so the default
  // loader autohints; an 8-byte one is, and the default loader takes the plain call.
  for (const int prep : {7, 8}) {
    const ByteVec bytes = read_file(fixture("prep-" + std::to_string(prep) + ".ttf"));
    auto font = Font::memory_face(bytes, 0, 16);
    ASSERT_TRUE(font);
    ASSERT_EQ(font->data->prep->size(), static_cast<std::size_t>(prep));
    const Loaded plain = load(*font, 1, LOAD_NO_HINTING);
    const Loaded forced = load(*font, 1, LOAD_FORCE_AUTOHINT);
    ASSERT_FALSE(plain == forced);  // the frame's off-grid stems move
    const Loaded loaded = load(*font, 1, 0);
    EXPECT_EQ(loaded == forced, prep == 7) << prep;
    EXPECT_EQ(loaded.points == plain.points, prep == 8) << prep;
  }

  // Without bytecode the scaler picks the autohinter itself: glyph 0 with
  // the fallback style's metrics, even in a Latin face, the rest by coverage.
  const ByteVec bytes = read_file(fixture("prep-7.ttf"));
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font);
  ASSERT_FALSE(font->data->has_bytecode());
  for (const auto& [glyph, style] : {std::pair<std::uint32_t, std::size_t>{0, FALLBACK_STYLE}, {1, 32}}) {
    auto own = scaler::scale_glyph_impl(*font->data, glyph, {});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->autohinted, 1u);
    FaceGlobals globals = font->autohint_globals;
    ScaleOptions opt;
    opt.style_metrics = globals.get_metrics_for_style(style);
    auto given = scaler::scale_glyph_impl(*font->data, glyph, opt);
    ASSERT_TRUE(given);
    EXPECT_EQ(own->points, given->points) << glyph;
  }
}

}  // namespace
}  // namespace autohint_hints_test
