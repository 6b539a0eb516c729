// The anti-aliased rasterizer: worked examples, curve flattening and an
// exact-area model of axis-aligned outlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "raster_support.h"

namespace raster_grey_test {
namespace {

using namespace raster_test;
using gastrel::RasterScratch;
using gastrel::raster::Worker;

struct Example {
  const char* name;
  LoadedOutline outline;
  std::vector<Rect> expected;  // exact model of the result
  bool even_odd;
};

TEST(GreyRaster, WorkedExamples) {
  const std::vector<Example> examples = {
      {"unit square on (2, 3)", outline_of({{128, 192, 192, 256, true}}), {{128, 192, 192, 256, true}}, false},
      {"right half clockwise", outline_of({{32, 0, 64, 64, true}}), {{32, 0, 64, 64, true}}, false},
      {"right half counter-clockwise", outline_of({{32, 0, 64, 64, false}}), {{32, 0, 64, 64, false}}, false},
      {"overlap, non-zero", outline_of({{0, 0, 192, 192, true}, {64, 64, 256, 256, true}}),
       {{0, 0, 192, 192, true}, {64, 64, 256, 256, true}}, false},
      {"overlap, even-odd", outline_of({{0, 0, 192, 192, true}, {64, 64, 256, 256, true}}, 0x2),
       {{0, 0, 192, 192, true}, {64, 64, 256, 256, true}}, true},
      // Cover left of the clip lands in column -1 and still fills column 0.
      {"left of the clip", outline_of({{-128, 64, 64, 128, true}}), {{0, 64, 64, 128, true}}, false},
      {"above the clip", outline_of({{64, 400, 192, 600, true}}), {}, false},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    RasterScratch scratch;
    EXPECT_EQ(grey(e.outline, 6, 6, &scratch), exact_coverage(e.expected, 6, 6, e.even_odd));
    if (e.expected.empty()) {
      for (const auto& row : scratch.rows) EXPECT_TRUE(row.empty());
    }
  }
  // The values the examples stand for.
  EXPECT_EQ(grey(outline_of({{128, 192, 192, 256, true}}), 6, 6)[2 * 6 + 2], 255);
  EXPECT_EQ(grey(outline_of({{32, 0, 64, 64, true}}), 1, 1)[0], 128);
  EXPECT_EQ(grey(outline_of({{32, 0, 64, 64, false}}), 1, 1)[0], 127);
  const auto overlap = outline_of({{0, 0, 192, 192, true}, {64, 64, 256, 256, true}});
  EXPECT_EQ(grey(overlap, 6, 6)[4 * 6 + 1], 255);
  auto eo = overlap;
  eo.outline_flags = 0x2;
  EXPECT_EQ(grey(eo, 6, 6)[4 * 6 + 1], 0);
  EXPECT_EQ(grey(outline_of({{-128, 0, 64, 64, true}}), 2, 1)[0], 255);
}

TEST(GreyRaster, ConicsFlattenIntoPowersOfTwo) {
  // The pen starts at (d, 0) in 1/256 pixel; control and end sit on x = 0,
  // so d is the size of the second difference.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {{64, 1},   {65, 2},   {259, 2},  {260, 4},
                                                          {1039, 4}, {1040, 8}, {4160, 16}};
  for (auto [d, lines] : cases) {
    SCOPED_TRACE(d);
    RasterScratch scratch;
    std::vector<std::uint8_t> buf(64 * 64);
    Worker w(scratch, {buf.data(), buf.size(), 64, 64, 1, 0}, {0, 64, 0, 64}, 0, 0, 0);
    w.render_line(d, 0);
    const std::uint64_t before = w.lines_drawn();
    w.render_conic({0, 10}, {0, 20});
    EXPECT_EQ(w.lines_drawn() - before, lines);
  }
}

TEST(GreyRaster, AxisAlignedOutlinesMatchExactArea) {
  std::mt19937 rng(49);
  constexpr int W = 9, R = 7;
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> coord_x(0, W * 64), coord_y(0, R * 64), count(1, 4);
    std::vector<Rect> rects;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      int x0 = coord_x(rng), x1 = coord_x(rng), y0 = coord_y(rng), y1 = coord_y(rng);
      if (x0 == x1 || y0 == y1) continue;
      Rect r{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1), bool(rng() & 1)};
      rects.push_back(r);
      if (rng() % 3 == 0 && r.x1 - r.x0 > 4 && r.y1 - r.y0 > 4) {
        // A hole of the other winding inside it.
        rects.push_back({r.x0 + 2, r.y0 + 2, r.x1 - 2, r.y1 - 2, !r.clockwise});
      }
    }
    for (bool even_odd : {false, true}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (even_odd ? " even-odd" : " non-zero"));
      const auto o = outline_of(rects, even_odd ? 0x2 : 0);
      const auto expected = exact_coverage(rects, W, R, even_odd);
      ASSERT_EQ(grey(o, W, R), expected);
      // A clip too large for the dense grid takes the per-row cell lists.
      if (round % 10 == 0) {
        constexpr int TALL = gastrel::raster::DENSE_GRID_CELLS / (W + 1) + 1;
        const auto tall = grey(o, W, TALL);
        ASSERT_TRUE(std::all_of(tall.begin(), tall.end() - W * R, [](std::uint8_t v) { return v == 0; }));
        ASSERT_EQ(std::vector<std::uint8_t>(tall.end() - W * R, tall.end()), expected);
      }
    }
  }
}

}  // namespace
}  // namespace raster_grey_test
