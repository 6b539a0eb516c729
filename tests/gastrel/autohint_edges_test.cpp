// Loading outlines into the autohinter, and its segments and edges.
#include "autohint_support.h"
#include "gastrel/autohint/latin.h"

namespace autohint_edges_test {
namespace {

using namespace gastrel;
using namespace gastrel::autohint;
using namespace gastrel_test;

// Loads an outline at scale 1.0 (0x10000 in 16.16), so that scaled positions equal font units and
// the tests can state both with the same numbers. The units per em matter because the limit for
// short steps depends on them.
GlyphHints loaded(const GlyphOutline& o, std::int32_t upem = 2048) {
  GlyphHints h;
  h.x_scale = h.y_scale = 0x10000;
  EXPECT_TRUE(loader::reload(h, o, unscaled(o), upem, 0));
  return h;
}

// From the first point the sides run up at x0, right at y1, down at x1 and left at y0. A box thus
// gives two vertical and two horizontal sides with opposite directions, the pairs that linking
// looks for.
std::vector<Pt> box(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};  // clockwise
}

TEST(AutohintReload, OrientationNearAndWeak) {
  GlyphOutline cw = outline_of({box(0, 0, 400, 600)});
  EXPECT_EQ(loaded(cw).reversed, 1);
  GlyphOutline ccw = outline_of({{{0, 0}, {400, 0}, {400, 600}, {0, 600}}});
  EXPECT_EQ(loaded(ccw).reversed, 0);
  const auto h = loaded(cw);
  // A contour is stored as the index of its first point, and prev and next close the ring: point 0
  // follows point 3.
  EXPECT_EQ(h.contours, std::vector<std::size_t>{0});
  EXPECT_EQ(h.contour_y_min[0], 0);
  EXPECT_EQ(h.contour_y_max[0], 600);
  EXPECT_EQ(h.points[0].in_dir, DIR_LEFT);
  EXPECT_EQ(h.points[0].out_dir, DIR_UP);
  EXPECT_EQ(h.points[1].prev, 0u);
  EXPECT_EQ(h.points[3].next, 0u);

  // 49 units from the previous point in both directions is near; 50 in either is not.
  auto near = loaded(outline_of({{{0, 0}, {49, 49}, {99, 98}, {148, 148}, {1000, 1000}, {1000, 0}}}));
  EXPECT_TRUE(near.points[1].flags & POINT_NEAR);
  // The steps into points 2 and 3 are (50, 49) and (49, 50), so one axis reaching 50 is enough to
  // lose the flag.
  EXPECT_FALSE(near.points[2].flags & POINT_NEAR);
  EXPECT_FALSE(near.points[3].flags & POINT_NEAR);

  // At 1000 units N is 9: a 4-unit square is all weak and keeps its plain directions.
  auto tiny = loaded(outline_of({box(0, 0, 4, 4)}), 1000);
  for (const auto& p : tiny.points) EXPECT_TRUE(p.flags & POINT_WEAK);
  EXPECT_EQ(tiny.points[0].out_dir, DIR_UP);
  EXPECT_EQ(tiny.points[1].out_dir, DIR_RIGHT);
  // A 10-unit square links each corner to the next one and none is weak.
  auto small = loaded(outline_of({box(0, 0, 10, 10)}), 1000);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(small.points[k].u, static_cast<std::int32_t>((k + 1) % 4)) << k;
    EXPECT_EQ(small.points[(k + 1) % 4].v, static_cast<std::int32_t>(k)) << k;
    EXPECT_FALSE(small.points[k].flags & POINT_WEAK) << k;
  }
  // Off-curve points and points inside a straight run are weak; corners are not.
  auto mixed = loaded(outline_of({{{0, 0}, {0, 300}, {0, 600}, {200, 700, false}, {400, 600}, {400, 0}}}));
  EXPECT_FALSE(mixed.points[0].flags & POINT_WEAK);
  EXPECT_TRUE(mixed.points[1].flags & POINT_WEAK);
  EXPECT_TRUE(mixed.points[3].flags & POINT_WEAK);
  // The mask keeps the bits for the kind of off-curve point, and they must equal POINT_CONIC
  // exactly.
  EXPECT_EQ(mixed.points[3].flags & POINT_OFF_CURVE, POINT_CONIC);
}

TEST(AutohintReload, RefusesMalformedOutlines) {
  GlyphOutline o = outline_of({box(0, 0, 100, 100), box(200, 0, 300, 100)});
  const auto pts = unscaled(o);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ends;
    std::size_t scaled;
  };
  // The sound values are ends {3, 7} with 8 scaled points; each case breaks one of them. An end of
  // 8 is one past the last point, index 7.
  const Case cases[] = {{"ends descend", {7, 3}, 8}, {"end past the points", {3, 8}, 8}, {"too few scaled", {3, 7}, 7}};
  for (const auto& c : cases) {
    GlyphOutline bad = o;
    bad.contour_ends = c.ends;
    // The hints start with a good load, so the checks below show that a refused reload also drops
    // the old points and contours.
    GlyphHints h = loaded(o);
    EXPECT_FALSE(loader::reload(h, bad, std::span(pts).first(c.scaled), 2048, 0)) << c.name;
    EXPECT_TRUE(h.points.empty() && h.contours.empty()) << c.name;
    // Computing segments on the emptied hints must do nothing, as a caller may go on after a
    // refused reload.
    latin::compute_segments(h, Dimension::Horz);
    EXPECT_TRUE(h.axis[0].segments.empty()) << c.name;
  }
}

// Keeps the stored order of the edges, because the tests check that order too. Axis 0 is Horz and
// axis 1 is Vert.
std::vector<std::int16_t> edge_positions(const GlyphHints& h, Dimension d) {
  std::vector<std::int16_t> v;
  for (const auto& e : h.axis[static_cast<int>(d)].edges) v.push_back(e.fpos);
  return v;
}

AfLatinMetrics metrics_with_threshold(std::int32_t threshold) {
  AfLatinMetrics m;
  m.units_per_em = 2048;
  m.axis[0].edge_distance_threshold = m.axis[1].edge_distance_threshold = threshold;
  return m;
}

TEST(AutohintSegments, StemsAndSegmentCap) {
  // A stem crossing the contour's first point stays one segment.
  auto h = loaded(outline_of({{{0, 300}, {0, 600}, {200, 600}, {200, 0}, {0, 0}}}));
  // The horizontal dimension collects vertical sides: pos is an x, and min_coord and max_coord are
  // y values. The left side is split by the first point at y 300, so a range of 0 to 600 proves
  // that both parts were joined.
  latin::compute_segments(h, Dimension::Horz);
  const auto& segs = h.axis[0].segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].pos, 0);
  EXPECT_EQ(segs[0].min_coord, 0);
  EXPECT_EQ(segs[0].max_coord, 600);
  EXPECT_EQ(segs[0].dir, DIR_UP);
  EXPECT_EQ(segs[1].pos, 200);
  EXPECT_EQ(segs[1].dir, DIR_DOWN);
  EXPECT_EQ(h.axis[0].major_dir, DIR_UP);

  // At most 1000 segments per dimension: a 1001st start leaves none.
  for (auto [extra, expected] : {std::pair{false, 1000}, std::pair{true, 0}}) {
    GlyphOutline many;
    auto add = [&](const std::vector<Pt>& contour) {
      for (auto p : contour) many.points.push_back({p.x, p.y, 0, 1});
      many.contour_ends.push_back(static_cast<std::uint16_t>(many.points.size() - 1));
    };
    // 500 boxes with two vertical sides each fill the limit of 1000 exactly. The triangle's
    // upright side is the 1001st, and it empties the list instead of being left out alone.
    for (int i = 0; i < 500; ++i) add(box(i * 30, 0, i * 30 + 20, 500));
    if (extra) add({{20000, 0}, {20000, 500}, {20020, 250}});  // one more vertical side
    auto mh = loaded(many);
    latin::compute_segments(mh, Dimension::Horz);
    EXPECT_EQ(mh.axis[0].segments.size(), static_cast<std::size_t>(expected)) << extra;
  }
}

TEST(AutohintSegments, LinkScores) {
  // Two facing stems 110 apart, overlapping over 600 units.
  auto h = loaded(outline_of({{{0, 0}, {0, 600}, {110, 600}, {110, 0}}}));
  h.metrics = metrics_with_threshold(0);
  latin::compute_segments(h, Dimension::Horz);
  const AfWidth widths[] = {{100, 0, 0}};
  latin::link_segments_inner(h, Dimension::Horz, 1, widths);
  const auto& segs = h.axis[0].segments;
  ASSERT_EQ(segs.size(), 2u);
  const std::int32_t length_score = 6000 / 600;
  // The overlap of 600 costs 6000 / 600 = 10. Against a standard width of 100, the distance 110
  // adds just 3, which makes 13; without widths the distance counts in full, which makes 120.
  EXPECT_EQ(segs[0].score, 3 + length_score);
  EXPECT_EQ(segs[0].link, 1);
  EXPECT_EQ(segs[1].link, 0);
  // This runs on the segments already scored above, so the earlier 13 must not survive into the
  // second result.
  latin::link_segments_inner(h, Dimension::Horz, 0, {});
  EXPECT_EQ(segs[0].score, 110 + length_score);
}

// The threshold is 10. Left sides at 100 and 110 are 10 apart and stay two edges, while 100 and
// 109 are 9 apart and become one. The right sides, both at 300, share an edge in either case.
TEST(AutohintEdges, GroupingAndOrder) {
  for (auto [second, expected] : {std::pair{110, std::vector<std::int16_t>{100, 110, 300}},
                                  std::pair{109, std::vector<std::int16_t>{100, 300}}}) {
    auto h = loaded(outline_of({box(100, 0, 300, 400), box(second, 500, 300, 900)}));
    const auto m = metrics_with_threshold(10);
    h.metrics = m;
    latin::compute_segments(h, Dimension::Horz);
    latin::link_segments_inner(h, Dimension::Horz, 0, {});
    latin::compute_edges(h, Dimension::Horz, &m);
    EXPECT_EQ(edge_positions(h, Dimension::Horz), expected) << second;
    for (const auto& s : h.axis[0].segments) {
      ASSERT_GE(s.edge, 0);
      // A merged edge keeps the position of the segment that opened it, so the segment at 109
      // belongs to the edge at 100.
      EXPECT_EQ(h.axis[0].edges[s.edge].fpos, s.pos == 109 ? 100 : s.pos) << second;
    }
    const auto& left = h.axis[0].edges.front();
    EXPECT_EQ(left.link, static_cast<std::ptrdiff_t>(h.axis[0].edges.size() - 1));
    EXPECT_EQ(left.opos, 100);
  }

  // Horizontal edges come out top first for a headline script, bottom first otherwise.
  const GlyphOutline bars = outline_of({box(0, 0, 600, 100), box(0, 500, 600, 600)});
  for (std::uint8_t top_first : {0, 1}) {
    auto h = loaded(bars);
    auto m = metrics_with_threshold(10);
    m.top_to_bottom = top_first;
    h.metrics = m;
    latin::compute_segments(h, Dimension::Vert);
    latin::link_segments_inner(h, Dimension::Vert, 0, {});
    latin::compute_edges(h, Dimension::Vert, &m);
    std::vector<std::int16_t> want = {0, 100, 500, 600};
    if (top_first) std::reverse(want.begin(), want.end());
    EXPECT_EQ(edge_positions(h, Dimension::Vert), want) << int(top_first);
    // Whichever order the edges are stored in, the index kept in a segment has to lead to the edge
    // at its own position.
    for (const auto& s : h.axis[1].segments) EXPECT_EQ(h.axis[1].edges[s.edge].fpos, s.pos);
  }
}

}  // namespace

namespace {

// Random outlines, degenerate ones included, keep every index in range.
TEST(AutohintEdges, RandomOutlinesStayConsistent) {
  std::uint32_t seed = 12345;
  // Returns a number from 0 to n - 1, so n must not be 0. The fixed seed gives the same outlines
  // on each run, and the shift drops the low bits, which repeat quickly in a generator of this
  // kind.
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 300; ++round) {
    GlyphOutline o;
    const std::uint32_t contours = 1 + next(4);
    for (std::uint32_t c = 0; c < contours; ++c) {
      // Contours of one or two points enclose no area; these are the degenerate cases.
      const std::uint32_t points = 1 + next(12);
      for (std::uint32_t k = 0; k < points; ++k) {
        const bool snap = next(3) != 0;  // many axis-aligned steps
        std::int32_t x = static_cast<std::int32_t>(next(1200)) - 100, y = static_cast<std::int32_t>(next(1200)) - 100;
        if (snap && !o.points.empty()) (next(2) ? x : y) = next(2) ? o.points.back().x : o.points.back().y;
        o.points.push_back({x, y, 0, static_cast<std::uint8_t>(next(4) != 0)});
      }
      o.contour_ends.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
    }
    GlyphHints h;
    h.x_scale = h.y_scale = 0x8000;
    AfLatinMetrics m;
    m.units_per_em = 1000;
    m.axis[0].edge_distance_threshold = m.axis[1].edge_distance_threshold = 20;
    // Alternating rounds cover both orders of the horizontal edges.
    m.top_to_bottom = round % 2;
    h.metrics = m;
    ASSERT_TRUE(loader::reload(h, o, unscaled(o), 1000, 0));
    for (Dimension d : {Dimension::Horz, Dimension::Vert}) {
      // The order matters: linking works on the segments just computed, and the edges take their
      // link and serif from the segments' links.
      latin::compute_segments(h, d);
      latin::link_segments_inner(h, d, 0, {});
      latin::compute_edges(h, d, &m);
      const auto& ax = h.axis[static_cast<int>(d)];
      const auto ns = static_cast<std::ptrdiff_t>(ax.segments.size());
      const auto ne = static_cast<std::ptrdiff_t>(ax.edges.size());
      for (std::ptrdiff_t i = 0; i < ns; ++i) {
        const Segment& s = ax.segments[i];
        ASSERT_LT(s.first, h.points.size());
        ASSERT_LT(s.last, h.points.size());
        // -1 stands for no partner. These are assertions because the ring walk below uses such
        // indices to read the arrays.
        ASSERT_TRUE(s.link >= -1 && s.link < ns && s.serif >= -1 && s.serif < ns);
        ASSERT_TRUE(s.edge >= -1 && s.edge < ne);
        if (s.edge >= 0) { EXPECT_GE(s.edge_next, 0); }
      }
      for (std::ptrdiff_t e = 0; e < ne; ++e) {
        const Edge& edge = ax.edges[e];
        ASSERT_TRUE(edge.link >= -1 && edge.link < ne && edge.serif >= -1 && edge.serif < ne);
        // The ring from first reaches last, every member pointing back at the edge.
        std::size_t si = edge.first, steps = 0;
        // The bound ends the walk if the ring misses its last segment. steps then finishes at size
        // + 1, which the check after the loop reports.
        for (; steps <= ax.segments.size(); ++steps) {
          EXPECT_EQ(ax.segments[si].edge, e);
          if (si == edge.last) break;
          si = static_cast<std::size_t>(ax.segments[si].edge_next);
        }
        EXPECT_LE(steps, ax.segments.size());
        if (e > 0) {
          // Equal neighbours are allowed. The reversed order applies to the vertical dimension
          // alone; horizontal positions ascend even when top_to_bottom is set.
          EXPECT_TRUE(d == Dimension::Vert && m.top_to_bottom ? ax.edges[e - 1].fpos >= edge.fpos
                                                               : ax.edges[e - 1].fpos <= edge.fpos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace autohint_edges_test
