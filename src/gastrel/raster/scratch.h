// Working memory of the anti-aliased rasterizer: one sorted list of touched
// cells per clip row. A face keeps one and lends it to each render call;
// the lists keep their storage from call to call and only grow.
#pragma once
#include <cstdint>
#include <vector>

namespace gastrel {

struct RasterCell {
  std::int32_t x;
  // Wider than the per-glyph sums need, so that no outline can overflow them.
  std::int64_t cover;
  std::int64_t area;
};

struct RasterScratch {
  std::vector<std::vector<RasterCell>> rows;
  // Small clips use a dense grid instead: width + 1 cells per row, the first
  // one gathering the cover left of the clip. Present-but-empty cells sweep
  // exactly like absent ones, so both forms give the same bytes.
  std::vector<RasterCell> grid;
};

}  // namespace gastrel
