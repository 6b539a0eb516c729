// Shape rasterisers on a canvas that logs every write.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "quarne/compute/pool_cpu/ops/draw/arcs.h"
#include "quarne/compute/pool_cpu/ops/draw/ellipse.h"
#include "quarne/draw/straight.h"

namespace quarne::draw {
namespace {

using Px = std::pair<std::int32_t, std::int32_t>;  // (x, y)
using Counts = std::map<Px, int>;

// Keeps a log instead of pixels, so that double writes and the order of writes stay visible; a
// plain image would hide both.
class Recorder final : public DrawCanvas {
 public:
  Recorder(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  // Coordinates are unsigned, so a negative one that slipped past the clipping arrives as a huge
  // number and fails these checks. A failed ASSERT leaves only this function: the write is not
  // logged and the test goes on.
  void put_rgba(std::uint32_t x, std::uint32_t y, Ink v) override {
    ASSERT_LT(x, w_);
    ASSERT_LT(y, h_);
    log.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), v});
  }
  Counts counts() const {
    Counts c;
    for (const auto& [x, y, v] : log) ++c[{x, y}];
    return c;
  }
  std::vector<Px> order() const {
    std::vector<Px> o;
    for (const auto& [x, y, v] : log) o.push_back({x, y});
    return o;
  }
  std::vector<std::tuple<std::int32_t, std::int32_t, Ink>> log;

 private:
  std::uint32_t w_, h_;
};

// Both ends belong to the run: {1, 0, 3} is four pixels on row 1.
struct Run {
  std::int32_t y, xa, xb;
};
// Each pixel of the runs written once (a run listed twice counts twice).
Counts runs(std::initializer_list<Run> rs) {
  Counts c;
  for (const Run& r : rs)
    for (std::int32_t x = r.xa; x <= r.xb; ++x) ++c[{x, r.y}];
  return c;
}

TEST(DrawLines, WalkOrderAndEnds) {
  std::vector<Px> got;
  auto log = [&](std::int32_t x, std::int32_t y) { got.push_back({x, y}); };
  for_each_bresenham_point(0, 0, 3, 1, log);
  // Both ends are part of the walk, so a line has max(|dx|, |dy|) + 1 points, here 3 + 1.
  EXPECT_EQ(got, (std::vector<Px>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
  got.clear();
  for_each_bresenham_point(2, 2, 0, 0, log);
  // The walk starts at the first point given, even when that is the lower right one. Sorting the
  // ends first would fail here, because the order is compared.
  EXPECT_EQ(got, (std::vector<Px>{{2, 2}, {1, 1}, {0, 0}}));
  // A line with equal ends is one pixel whatever its width. The wide form has no quad to fill in
  // that case and must still leave its dot, once.
  for (std::uint32_t width : {1u, 5u}) {
    Recorder r(8, 8);
    draw_line_on_canvas(r, 3, 4, 3, 4, 7, width);
    EXPECT_EQ(r.counts(), (Counts{{{3, 4}, 1}})) << width;
  }
}

TEST(DrawLines, ClippedWalkEqualsThePlainWalk) {
  // The seed fixes the engine's sequence, but the standard leaves the distribution's method open,
  // so the lines may differ between standard libraries. That does no harm here, since the two
  // walks must agree for any line.
  std::mt19937 rng(53);
  std::uniform_int_distribution<std::int32_t> end(-100000, 100000), small(-40, 140);
  for (int t = 0; t < 3000; ++t) {
    // Even rounds take both ends from -40 to 140, around the 97 × 61 canvas; odd rounds reach out
    // to 100000 on either side.
    const bool near = t % 2 == 0;
    std::int32_t c[4];
    for (auto& v : c) v = near ? small(rng) : end(rng);
    // Far lines get one end near the canvas so they cross it sometimes.
    if (!near && t % 4 == 1) c[0] = small(rng), c[1] = small(rng);
    // The plain walk visits the whole line and filters, while the clipped one may skip what lies
    // outside. It must enter the canvas with the stepping state the full walk would have there:
    // cutting the line at the border and starting afresh could shift where the minor axis steps.
    std::vector<Px> plain, clipped;
    for_each_bresenham_point(c[0], c[1], c[2], c[3], [&](std::int32_t x, std::int32_t y) {
      if (x >= 0 && y >= 0 && x < 97 && y < 61) plain.push_back({x, y});
    });
    for_each_bresenham_point_clipped(c[0], c[1], c[2], c[3], 97, 61,
                                     [&](std::int32_t x, std::int32_t y) { clipped.push_back({x, y}); });
    ASSERT_EQ(plain, clipped) << c[0] << "," << c[1] << " -> " << c[2] << "," << c[3];
  }
}

TEST(DrawLines, ExtremeCoordinatesFinishOnTheCanvas) {
  Recorder r(16, 16);
  // I32_MAX - I32_MIN is 4294967295, which does not fit a signed 32-bit difference, and visiting
  // that many points one by one would take far too long. The part off the canvas has to be skipped
  // by arithmetic.
  draw_line_on_canvas(r, I32_MIN, 5, I32_MAX, 5, 1, 1);
  EXPECT_EQ(r.counts(), runs({{5, 0, 15}}));
  Recorder d(16, 16);
  draw_line_on_canvas(d, I32_MIN, I32_MIN, I32_MAX, I32_MAX, 1, 1);
  Counts diag;
  for (int i = 0; i < 16; ++i) diag[{i, i}] = 1;
  EXPECT_EQ(d.counts(), diag);
  Recorder w(16, 16);
  draw_line_on_canvas(w, I32_MIN, I32_MIN, I32_MAX, I32_MAX, 1, 9);
  // Which pixels a wide line this long covers is left open; the test asks that it finishes and
  // reaches the canvas.
  EXPECT_FALSE(w.log.empty());
}

TEST(DrawLines, WideLineQuads) {
  EXPECT_EQ(wide_line_polygon_points(0, 0, 10, 0, 3),
            (Quad{IntPoint{0, 1}, IntPoint{10, 1}, IntPoint{10, -1}, IntPoint{0, -1}}));
  // Width 3 covers rows -1 to 1 evenly. An even width cannot be centred, so for this direction the
  // fourth row goes to the positive side: rows -1 to 2.
  EXPECT_EQ(wide_line_polygon_points(0, 0, 10, 0, 4),
            (Quad{IntPoint{0, 2}, IntPoint{10, 2}, IntPoint{10, -1}, IntPoint{0, -1}}));
  // A line without length has no direction to set the width against, so there is no quad and
  // callers must handle the point themselves.
  EXPECT_EQ(wide_line_polygon_points(4, 4, 4, 4, 4), std::nullopt);
}

TEST(DrawPolygons, FillRules) {
  struct Case {
    std::vector<IntPoint> pts;
    Counts want;
  };
  const Case cases[] = {
      // Row 0 comes twice: the horizontal edge and its crossing pair.
      {{{0, 0}, {4, 0}, {0, 4}}, runs({{0, 0, 4}, {0, 0, 4}, {1, 0, 3}, {2, 0, 2}, {3, 0, 1}, {4, 0, 0}})},
      // The side vertices pair with themselves as well as with each other.
      {{{5, 0}, {9, 4}, {5, 8}, {1, 4}},
       runs({{0, 5, 5}, {1, 4, 6}, {2, 3, 7}, {3, 2, 8}, {4, 1, 9}, {4, 1, 1}, {4, 9, 9}, {5, 2, 8},
             {6, 3, 7}, {7, 4, 6}, {8, 5, 5}})},
      // A horizontal run continuing one way is one edge: x 2 is not written twice by it.
      {{{0, 0}, {2, 0}, {5, 0}, {5, 5}}, {}},
  };
  for (const Case& c : cases) {
    Recorder r(20, 20);
    draw_polygon_on_canvas(r, c.pts, 1, std::nullopt, 1);
    // An empty want marks the merged-edge case, which compares two pixels instead of the whole
    // shape. Were the edges 0-2 and 2-5 kept apart, both would write x 2, and its count would
    // exceed that of x 3.
    if (!c.want.empty()) EXPECT_EQ(r.counts(), c.want);
    else EXPECT_EQ(r.counts().at({2, 0}), r.counts().at({3, 0}));
  }
}

TEST(DrawPolygons, OutlinesWriteVerticesTwiceAndWideOnesStayInside) {
  Recorder r(20, 20);
  const std::vector<IntPoint> tri{{2, 2}, {12, 2}, {2, 12}};
  draw_polygon_on_canvas(r, tri, std::nullopt, 5, 1);
  const Counts c = r.counts();
  // Each vertex ends one edge and starts the next, and an edge includes both of its ends. With a
  // blending ink the second write would matter, so the count is fixed.
  for (const IntPoint& p : tri) EXPECT_EQ(c.at({p.x, p.y}), 2);
  Recorder fill(20, 20), wide(20, 20);
  draw_polygon_on_canvas(fill, tri, 1, std::nullopt, 1);
  draw_polygon_on_canvas(wide, tri, std::nullopt, 2, 3);
  const Counts inside = fill.counts();
  ASSERT_FALSE(wide.log.empty());
  // The plain fill serves as the mask: a wide outline may grow inward only, so none of its pixels
  // may lie outside the filled ones.
  for (const auto& [p, n] : wide.counts()) EXPECT_TRUE(inside.count(p)) << p.first << "," << p.second;
}

TEST(DrawPolygons, WideOutlinesWriteEveryInsidePixelOfTheirQuads) {
  // Each edge's quad (width 2w − 1) writes its pixels that the fill covers,
  // once per quad, even where fill spans overlap (self-crossing, repeats).
  std::mt19937 rng(70);
  for (int round = 0; round < 40; ++round) {
    std::vector<IntPoint> pts;
    // Two to seven points, so polygons without area are among the rounds.
    const int n = 2 + static_cast<int>(rng() % 6);
    // x runs from -5 to 34 and y from -5 to 24, so vertices can fall past all four sides of the 32
    // × 24 canvas.
    for (int k = 0; k < n; ++k)
      pts.push_back({static_cast<std::int32_t>(rng() % 40) - 5, static_cast<std::int32_t>(rng() % 30) - 5});
    const std::uint32_t width = 2 + rng() % 3;
    Recorder fill(32, 24), wide(32, 24);
    draw_polygon_on_canvas(fill, pts, 1, std::nullopt, 1);
    draw_polygon_on_canvas(wide, pts, std::nullopt, 2, width);
    const Counts inside = fill.counts();
    Counts want;
    for (int k = 0; k < n; ++k) {
      const IntPoint a = pts[k], b = pts[(k + 1) % n];
      // The quad is centred on the edge and the outer half is masked away, so 2w - 1 leaves w
      // pixels on the inner side, counting the edge itself: w = 3 gives a quad of 5, two pixels
      // each way plus the centre.
      if (auto quad = wide_line_polygon_points(a.x, a.y, b.x, b.y, 2 * width - 1)) {
        for_each_polygon_span(*quad, 32, 24, [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
          for (std::uint32_t x = xa; x <= xb; ++x)
            if (inside.count({x, y})) ++want[{x, y}];
        });
      } else if (inside.count({a.x, a.y})) {
        // Equal neighbouring vertices give no quad; such an edge adds its single pixel if the fill
        // covers it.
        ++want[{a.x, a.y}];
      }
    }
    EXPECT_EQ(wide.counts(), want) << "round " << round;
  }
}

TEST(DrawPolygons, HugeVerticesFinish) {
  Recorder r(32, 32);
  const std::vector<IntPoint> pts{{I32_MIN, I32_MIN}, {I32_MAX, I32_MIN}, {I32_MAX, I32_MAX}, {I32_MIN, I32_MAX}};
  draw_polygon_on_canvas(r, pts, 1, 2, 4);
  // size() counts distinct pixels, and the Recorder logs none outside the canvas, so 1024 is the
  // highest possible value as well as the lowest allowed.
  EXPECT_GE(r.counts().size(), 32u * 32u);
}

TEST(DrawRectangles, OutlinesKeepTheirDoubleWrites) {
  Recorder fill(10, 10);
  draw_rect_on_canvas(fill, 2, 2, 2, 2, 1, std::nullopt, 1);
  EXPECT_EQ(fill.counts(), (Counts{{{2, 2}, 1}}));
  Recorder dot(10, 10);
  draw_rect_on_canvas(dot, 2, 2, 2, 2, std::nullopt, 1, 1);
  // On a one-pixel box the top and bottom bands both fall on row 2, and the left and right side
  // runs both on row 3, one row below the box. Hence two writes at each of the two pixels.
  EXPECT_EQ(dot.counts(), (Counts{{{2, 2}, 2}, {{2, 3}, 2}}));
  // Width 3 on a box 3 rows tall: bands twice over, side runs from row 3 up to 1.
  Recorder thick(12, 6);
  draw_rect_on_canvas(thick, 0, 0, 9, 2, std::nullopt, 1, 3);
  // The top bands go down from row 0 and the bottom bands up from row 2, so each row is covered
  // twice. The side runs add one more: pixel (0, 1) ends with three writes.
  Counts want = runs({{0, 0, 9}, {0, 0, 9}, {1, 0, 9}, {1, 0, 9}, {2, 0, 9}, {2, 0, 9}});
  for (int x : {9, 8, 7, 0, 1, 2})
    for (int y : {3, 2, 1}) ++want[{x, y}];
  EXPECT_EQ(thick.counts(), want);
}

TEST(DrawRectangles, HugeBoxesAreClippedArithmetically) {
  Recorder r(8, 8);
  // The width is the largest 32-bit unsigned value, so a loop over every step of the outline would
  // run about four billion times. Only the steps that touch the canvas may be visited.
  draw_rect_on_canvas(r, I32_MIN, I32_MIN, I32_MAX, I32_MAX, std::nullopt, 1, 4294967295u);
  // Every step i whose band or side lands on the canvas writes; nothing else runs.
  EXPECT_FALSE(r.log.empty());
  Recorder f(8, 8);
  draw_rect_on_canvas(f, -5, 3, I32_MAX, 4, 2, std::nullopt, 1);
  EXPECT_EQ(f.counts(), runs({{3, 0, 7}, {4, 0, 7}}));
}

TEST(DrawEllipses, SmallBoxes) {
  struct Case {
    std::int32_t x1, y1, width;
    Counts want;
  };
  // x1 and y1 are included, so {2, 2} is a box of 3 × 3 pixels. Width 1 leaves its centre open, a
  // width beyond the radius fills it, and width 0 draws nothing.
  const Case cases[] = {
      {2, 2, 4, runs({{1, 0, 2}, {0, 1, 1}, {2, 1, 1}})},
      {2, 2, 1, runs({{0, 1, 1}, {1, 0, 0}, {1, 2, 2}, {2, 1, 1}})},
      {6, 4, 1, runs({{0, 2, 4}, {1, 0, 1}, {1, 5, 6}, {2, 0, 0}, {2, 6, 6}, {3, 0, 1}, {3, 5, 6}, {4, 2, 4}})},
      {6, 4, 10, runs({{0, 2, 4}, {1, 0, 6}, {2, 0, 6}, {3, 0, 6}, {4, 2, 4}})},
      {0, 0, 1, runs({{0, 0, 0}})},
      {0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Recorder r(10, 10);
    for_each_ellipse_span(r, 0, 0, c.x1, c.y1, c.width, 1);
    EXPECT_EQ(r.counts(), c.want) << c.x1 << "x" << c.y1 << " w" << c.width;
  }
}

TEST(DrawEllipses, TooLargeBoxesAreRefused) {
  Recorder r(8, 8);
  // The box is 2^28 pixels wide, above the limit of 2^26 that the message names. The function
  // hands back no result, so the refusal is read from the canvas.
  for_each_ellipse_span(r, -(1 << 27), 0, 1 << 27, 4, 1, 1);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->message,
            "curved shape too large to draw: a box side may not exceed 67108864 pixels");
}

TEST(DrawClip, IntervalsAndAngles) {
  // Intervals include both ends, so 3 and 4 are neighbours and the two merge, whatever their order
  // in the input. In the next check 4 is missing, and they stay apart but come out sorted.
  EXPECT_EQ(union_intervals({{4, 9}, {0, 3}}), (Intervals{{0, 9}}));
  EXPECT_EQ(union_intervals({{5, 9}, {0, 3}}), (Intervals{{0, 3}, {5, 9}}));
  // The half-plane keeps points with 0·x + 1·y - 2 ≥ 0: row 2 gives 0 and is kept whole, row 1
  // gives -1 and is dropped.
  const ClipNode flat{ClipNode::HalfPlane{0, 1, -2}};
  EXPECT_EQ(clip_intervals(&flat, -3, 2, 3), (Intervals{{-3, 3}}));
  EXPECT_EQ(clip_intervals(&flat, -3, 1, 3), Intervals{});
  struct A {
    float s, e;
    AngleRange r;
    float ns, ne;
  };
  // A partial range has its start moved into one turn and its end kept above it: -30 to 30 becomes
  // 330 to 390, still 60 degrees. Ends exactly 360 apart mean a full turn in either direction,
  // while equal ends mean nothing at all.
  for (A a : {A{-30, 30, AngleRange::Partial, 330, 390}, A{10, 10, AngleRange::Empty, 10, 10},
              A{0, 360, AngleRange::Full, 0, 0}, A{40, -320, AngleRange::Full, 40, 400}}) {
    // normalize_angles rewrites its arguments, so it works on copies and the failure message can
    // show the original angles.
    float s = a.s, e = a.e;
    EXPECT_EQ(normalize_angles(s, e), a.r) << a.s << " " << a.e;
    // For full and empty ranges the rewritten angles are not compared; only the kind is fixed.
    if (a.r == AngleRange::Partial) {
      EXPECT_EQ(s, a.ns);
      EXPECT_EQ(e, a.ne);
    }
  }
}

TEST(DrawArcs, RowsOfTheEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> draw;
    Counts want;
  };
  // Angles start at the right and grow toward larger y, so 0 to 90 is the lower right quarter. 300
  // to 60 passes through 0 and joins both sides of row 4. The pie reaches the centre (4, 4), while
  // the chord from 0 to 180 is cut along row 4.
  const Case cases[] = {
      {"arc 0-90", [](Recorder& r) { draw_arc_on_canvas(r, 0, 0, 8, 8, 1, 0, 90, 1); },
       runs({{4, 8, 8}, {5, 8, 8}, {6, 7, 7}, {7, 6, 7}, {8, 4, 5}})},
      {"arc 300-60", [](Recorder& r) { draw_arc_on_canvas(r, 0, 0, 8, 8, 1, 300, 60, 1); },
       runs({{1, 6, 7}, {2, 7, 7}, {3, 8, 8}, {4, 8, 8}, {5, 8, 8}, {6, 7, 7}, {7, 6, 7}})},
      {"tall arc", [](Recorder& r) { draw_arc_on_canvas(r, 0, 0, 4, 8, 1, 0, 90, 1); },
       runs({{4, 4, 4}, {5, 4, 4}, {6, 4, 4}, {7, 3, 3}, {8, 2, 2}})},
      {"pie", [](Recorder& r) { draw_pieslice_on_canvas(r, 0, 0, 8, 8, 1, 0, 90, std::nullopt, 1); },
       runs({{4, 4, 8}, {5, 4, 8}, {6, 4, 7}, {7, 4, 7}, {8, 4, 5}})},
      {"chord", [](Recorder& r) { draw_chord_on_canvas(r, 0, 0, 8, 8, 1, 0, 180, std::nullopt, 1); },
       runs({{4, 0, 8}, {5, 0, 8}, {6, 1, 7}, {7, 1, 7}, {8, 3, 5}})},
      {"dot", [](Recorder& r) { for_each_ellipse_span(r, 4, 4, 6, 6, 4, 1); },
       runs({{4, 5, 5}, {5, 4, 6}, {6, 5, 5}})},
      {"empty arc", [](Recorder& r) { draw_arc_on_canvas(r, 0, 0, 8, 8, 1, 30, 30, 1); }, {}},
  };
  for (const Case& c : cases) {
    Recorder r(12, 12);
    c.draw(r);
    EXPECT_EQ(r.counts(), c.want) << c.name;
  }
  Recorder full(12, 12), turned(12, 12), plain(12, 12);
  draw_arc_on_canvas(full, 0, 0, 8, 8, 1, 0, 360, 1);
  draw_arc_on_canvas(turned, 0, 0, 8, 8, 1, 40, -320, 1);
  for_each_ellipse_span(plain, 0, 0, 8, 8, 1, 1);
  // A full turn must not leave a seam or write a pixel twice where the start and end meet, so both
  // forms have to match the plain ellipse in their counts.
  EXPECT_EQ(full.counts(), plain.counts());
  EXPECT_EQ(turned.counts(), plain.counts());
}

TEST(DrawArcs, ChordsWithEqualInksDrawOnlyTheFill) {
  Recorder both(12, 12), fill(12, 12);
  draw_chord_on_canvas(both, 0, 0, 8, 8, 3, 20, 200, 3, 2);
  draw_chord_on_canvas(fill, 0, 0, 8, 8, 3, 20, 200, std::nullopt, 2);
  // The logs are compared whole, with order and ink. If the outline were drawn over the fill in
  // the same ink, its pixels would appear a second time.
  EXPECT_EQ(both.log, fill.log);
}

TEST(DrawRoundedRects, Roads) {
  auto draw = [](std::int32_t x1, std::int32_t y1, double radius, OptInk fill, OptInk outline) {
    Recorder r(120, 40);
    draw_rounded_rect_on_canvas(r, 0, 0, x1, y1, fill, radius, outline, 1);
    return r.counts();
  };
  auto rect = [](std::int32_t x1, std::int32_t y1, OptInk fill, OptInk outline) {
    Recorder r(120, 40);
    draw_rect_on_canvas(r, 0, 0, x1, y1, fill, outline, 1);
    return r.counts();
  };
  auto ellipse = [](std::int32_t x1, std::int32_t y1, std::int32_t width) {
    Recorder r(120, 40);
    for_each_ellipse_span(r, 0, 0, x1, y1, width, 1);
    return r.counts();
  };
  EXPECT_EQ(draw(10, 6, 0, 1, 1), rect(10, 6, 1, 1));
  EXPECT_EQ(draw(10, 10, 5, std::nullopt, 1), ellipse(10, 10, 1));
  // A filled ellipse is compared with an outline of width 20, which is wide enough to close the 10
  // × 10 ring.
  EXPECT_EQ(draw(10, 10, 5, 1, std::nullopt), ellipse(10, 10, 20));
  // Radius 6 on a 10 × 30 box: half-ellipses over rows 0-5 and 25-30, a band between.
  const Counts tall = draw(10, 30, 6, 1, std::nullopt);
  // Twice the radius is 12 but the box is only 10 wide, so the rounding is held to the width and
  // the caps are halves of a 10 × 10 ellipse.
  const Counts top = ellipse(10, 10, 20);
  // Only presence is compared, not the number of writes, and the rows stop at 4, short of where
  // cap and band meet.
  for (int y = 0; y <= 4; ++y)
    for (int x = 0; x <= 10; ++x) EXPECT_EQ(tall.count({x, y}), top.count({x, y})) << x << "," << y;
  for (int y = 6; y <= 24; ++y) EXPECT_EQ(tall.at({0, y}) >= 1 && tall.at({10, y}) >= 1, true) << y;
  // A radius reaching the height but not the width rounds the two ends and
  // draws nothing below the box.
  for (OptInk f : {OptInk{1}, OptInk{}}) {
    const Counts wide = draw(100, 10, 20, f, 1);
    // The 120 × 40 canvas is larger than the shape, so a stray write beside or below the box is
    // logged and found here rather than clipped away.
    for (const auto& [p, n] : wide) {
      EXPECT_LE(p.second, 10);
      EXPECT_LE(p.first, 100);
    }
    EXPECT_TRUE(wide.count({50, 0}));
    EXPECT_TRUE(wide.count({50, 10}));
    EXPECT_TRUE(wide.count({0, 5}));
    EXPECT_FALSE(wide.count({0, 0}));
  }
}

// ---- the scan and walker outputs, held to digests of their spans ---------------
// The digests were taken from the first, plainest forms of the scan and the
// walker: a faster form must give every span, in the same order.

// FNV-1a over 32-bit words, in the order they come.
struct Digest {
  std::uint64_t h = 1469598103934665603u;
  void add(std::uint32_t v) {
    // Takes the lowest byte first by shifting, so the result does not depend on the byte order of
    // the machine. The product wraps modulo 2^64, which is well defined for unsigned values.
    for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xFF)) * 1099511628211u;
  }
};

// Every span of the polygon scan over a w × h canvas, in its order.
void scan_into(Digest& d, std::span<const IntPoint> pts, std::uint32_t w, std::uint32_t h) {
  // The marker is added for shapes without spans as well, so a span that moved from one shape to
  // the next would change the digest.
  d.add(0xFFFFFFFFu);  // between shapes
  for_each_polygon_span(pts, w, h, [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
    d.add(y);
    d.add(xa);
    d.add(xb);
  });
}

// Polygons that reach the scan's corner cases: no area, one row, collinear
// horizontal runs (merged either way), shared vertices, crossings, canvas
// edges and coordinates at the ends of the integer range.
std::vector<std::vector<IntPoint>> scan_table() {
  const std::int32_t L = I32_MIN, M = I32_MAX;
  return {
      {},
      {{5, 5}},
      {{5, 5}, {5, 5}},
      {{3, 4}, {20, 4}},
      {{3, 4}, {3, 20}},
      {{2, 2}, {9, 9}},
      {{4, 4}, {4, 4}, {4, 4}},
      {{0, 3}, {5, 3}, {9, 3}, {9, 10}, {0, 10}},
      {{9, 3}, {5, 3}, {0, 3}, {0, 10}, {9, 10}},
      {{0, 3}, {5, 3}, {2, 3}, {9, 3}, {9, 10}},
      {{1, 1}, {30, 1}, {30, 20}, {1, 20}},
      {{1, 1}, {30, 1}, {30, 20}, {1, 20}, {1, 1}},
      {{10, 0}, {20, 10}, {10, 20}, {0, 10}},
      {{0, 0}, {20, 20}, {20, 0}, {0, 20}},            // bow tie
      {{15, 0}, {19, 28}, {0, 9}, {30, 9}, {11, 28}},  // star
      {{5, 5}, {25, 5}, {25, 15}, {15, 5}, {5, 15}},
      {{0, 0}, {10, 5}, {0, 10}, {10, 15}, {0, 20}, {20, 10}},
      {{3, 3}, {7, 3}, {7, 7}, {3, 7}, {3, 3}, {12, 3}, {12, 12}, {3, 12}},  // repeated vertex
      {{-10, -10}, {50, -5}, {45, 60}, {-20, 40}},
      {{-100, 5}, {-50, 5}, {-50, 8}, {-100, 8}},
      {{5, -100}, {8, -100}, {8, -50}, {5, -50}},
      {{40, 5}, {60, 5}, {60, 8}, {40, 8}},
      {{L, L}, {M, L}, {M, M}, {L, M}},
      {{L, 3}, {M, 5}, {0, 20}},
      {{3, L}, {5, M}, {20, 0}},
      {{M, M}, {M - 1, M}, {M, M - 1}},
      {{L, L}, {L + 1, L}, {L, L + 1}},
      {{0, L}, {31, M}, {0, M}, {31, L}},
      {{1, 1}, {1000000, 2}, {2, 1000000}},
      {{0, 0}, {1, 7}, {2, 0}, {3, 7}, {4, 0}, {5, 7}, {6, 0}, {7, 7}, {8, 0}, {8, 9}, {0, 9}},
  };
}

TEST(DrawScanDigests, PolygonSpansKeepTheirOrder) {
  Digest table;
  auto shapes = scan_table();
  // Long lists: a comb of 50 teeth (100 crossings a row, its edges entering
  // together) and a 300-point random polygon.
  std::vector<IntPoint> comb{{0, 30}};
  // Tooth t runs from (5t + 2, 0) down to (5t + 4, 25): the first starts at x 2, the last at x
  // 247. Each tooth has two slanted sides, which makes the 100 crossings.
  for (std::int32_t t = 0; t < 50; ++t) comb.insert(comb.end(), {{5 * t + 2, 0}, {5 * t + 4, 25}});
  comb.push_back({252, 30});
  shapes.push_back(comb);
  // The standard fixes this engine's output, and the values are reduced with % rather than a
  // distribution, because the digests need the same coordinates with every standard library.
  std::mt19937 rng(1070);
  std::vector<IntPoint> many(300);
  for (IntPoint& p : many) p = {static_cast<std::int32_t>(rng() % 280) - 10, static_cast<std::int32_t>(rng() % 220) - 10};
  shapes.push_back(many);
  for (const auto& pts : shapes)
    for (const auto& [w, h] : {std::pair{32u, 24u}, std::pair{256u, 200u}, std::pair{1u, 1u}, std::pair{0u, 5u}})
      scan_into(table, pts, w, h);
  // Random polygons, many with vertices on shared rows and edges crossing.
  Digest random;
  // The engine carries on from the 300-point polygon and later feeds the quads, so one extra draw
  // anywhere shifts all the shapes after it and changes their digests.
  for (int round = 0; round < 3000; ++round) {
    std::vector<IntPoint> pts(1 + rng() % 12);
    // Every third round uses coordinates from -1 to 10, where up to twelve points often share rows
    // and columns; the others spread from -37 to 262, past the canvas on all sides.
    const std::int32_t span = round % 3 == 0 ? 12 : 300;
    for (IntPoint& p : pts)
      p = {static_cast<std::int32_t>(rng() % span) - span / 8,
           static_cast<std::int32_t>(rng() % span) - span / 8};
    scan_into(random, pts, 256, 200);
  }
  // The quads of wide lines, any direction, widths up to far past the canvas.
  Digest quads;
  for (int round = 0; round < 3000; ++round) {
    const auto c = [&](int r) { return static_cast<std::int32_t>(rng() % r) - r / 4; };
    // Every fiftieth width is at least 2^31, which no signed 32-bit value can hold; the others run
    // from 2 to 13.
    const std::uint32_t width = round % 50 == 0 ? 0x80000000u + rng() % 7 : 2 + rng() % 12;
    if (auto q = wide_line_polygon_points(c(300), c(300), c(300), c(300), width))
      scan_into(quads, *q, 256, 200);
  }
  // One digest per group tells which kind of shape changed, though not which shape. Adding,
  // removing or reordering rows of scan_table changes the first value even when the scan is
  // unchanged.
  EXPECT_EQ(table.h, 0x6daebdbb63639f64u);
  EXPECT_EQ(random.h, 0x20dea647d1facd26u);
  EXPECT_EQ(quads.h, 0x4abaa8239bb33aa7u);
}

TEST(DrawScanDigests, AScanInsideAnotherKeepsItsOwnLists) {
  // The outer scan's callback scans another polygon at every span: both
  // give the spans they give alone.
  using Spans = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;
  const std::vector<IntPoint> outer{{0, 0}, {30, 5}, {12, 29}, {2, 14}},
      inner{{15, 0}, {19, 28}, {0, 9}, {30, 9}, {11, 28}};
  auto alone = [](std::span<const IntPoint> pts) {
    Spans out;
    for_each_polygon_span(pts, 32, 32, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
      out.emplace_back(y, a, b);
    });
    return out;
  };
  const Spans want_outer = alone(outer), want_inner = alone(inner);
  Spans got_outer;
  int nested = 0;
  for_each_polygon_span(outer, 32, 32, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
    got_outer.emplace_back(y, a, b);
    // The inner scan runs while the outer one is halfway through a row. If both used the same edge
    // or crossing lists, this scan or the rest of the outer one would go wrong.
    EXPECT_EQ(alone(inner), want_inner);
    ++nested;
  });
  EXPECT_EQ(got_outer, want_outer);
  // Without spans the callback would not run and the nested comparison would pass without testing
  // anything.
  EXPECT_GT(nested, 10);
}

TEST(DrawScanDigests, EllipseSpansKeepTheirOrder) {
  // Doubled-coordinate spans of the walker for boxes of every small size and
  // outline width, radii past the 64-bit shortcut, and walks cut short.
  Digest small, large;
  auto walk = [](Digest& d, std::int32_t w, std::int32_t h, std::int32_t width,
                 std::int64_t stop) {
    d.add(0xFFFFFFFFu);
    EllipseState e(w, h, width);
    // A negative stop means the walk runs to its end; otherwise the limit has to be set before the
    // first call of next.
    if (stop >= 0) e.stop_at_row(stop);
    Span s;
    while (e.next(s)) {
      // Coordinates may be negative; the cast wraps them modulo 2^32, so distinct 32-bit values
      // stay distinct in the digest.
      d.add(static_cast<std::uint32_t>(s.x_from));
      d.add(static_cast<std::uint32_t>(s.y));
      d.add(static_cast<std::uint32_t>(s.x_to));
    }
  };
  for (std::int32_t w = 0; w < 24; ++w)
    for (std::int32_t h = 0; h < 24; ++h)
      for (std::int32_t width : {1, 2, 3, 5, 9, 100})
        walk(small, w, h, width, (w + h) % 5 == 0 ? h / 2 : -1);
  // Degenerate input: an outline of width 0 and a box of negative width. The marker still enters
  // the digest, so an unexpected span from either would show.
  walk(small, 5, 5, 0, -1);
  walk(small, -1, 5, 1, -1);
  std::mt19937 rng(2070);
  for (int round = 0; round < 200; ++round) {
    const std::int32_t w = static_cast<std::int32_t>(rng() % 600), h = static_cast<std::int32_t>(rng() % 600);
    walk(small, w, h, 1 + static_cast<std::int32_t>(rng() % 40), -1);
  }
  // 65535 × 65537 is 2^32 - 1, just inside 32 bits, and the squares of the larger sides go well
  // past them. The two largest boxes are given a stop row, which also tests walks that end early
  // on large radii.
  for (const auto& [w, h, width, stop] :
       {std::tuple{70000, 40, 1, std::int64_t{-1}}, std::tuple{40, 70000, 3, std::int64_t{-1}},
        std::tuple{65535, 65537, 2, std::int64_t{-1}}, std::tuple{100000, 90000, 5, std::int64_t{3000}},
        std::tuple{3000000, 2000000, 1, std::int64_t{1999000}}})
    walk(large, w, h, width, stop);
  EXPECT_EQ(small.h, 0x56b16fa2302aa8ebu);
  EXPECT_EQ(large.h, 0xde63200c1b31f9f7u);
}

}  // namespace
}  // namespace quarne::draw
