/*
 * Computes pixel coverage in two passes. convert_glyph hands the worker itself to walk_outline as
 * the sink; curves are cut into render_line calls, and each line adds to the cell set_cell last
 * selected. The sweep then turns running sums along the rows into bytes. The constructor picks a
 * dense grid for small clips or sorted cell lists per row, and both passes follow that choice.
 * Cells are emptied only in the constructor, so a second outline on the same worker adds to the
 * first.
 */
#include "gastrel/raster/grays.h"

#include <algorithm>
#include <cstdlib>

namespace gastrel::raster {

namespace {

constexpr std::int64_t ONE = 256;  // one pixel in 24.8

// The high 32 bits of a 64-bit product, as a signed value.
std::int64_t high32(std::int64_t v) { return v >> 32; }

}  // namespace

Worker::Worker(RasterScratch& scratch, Target target, ClipBox clip, std::int64_t origin_x, std::int64_t origin_y,
               std::uint32_t flags)
    : scratch_(scratch), target_(target), clip_(clip), origin_x_(origin_x), origin_y_(origin_y), flags_(flags) {
  const std::size_t clip_rows = clip_.max_y > clip_.min_y ? std::size_t(std::int64_t{clip_.max_y} - clip_.min_y) : 0;
  // The extra column on the left collects edges before min_x. A clip 100 pixels wide has 101
  // columns, so up to 162 rows fit the dense grid.
  grid_width_ = clip_.max_x > clip_.min_x ? std::int64_t{clip_.max_x} - clip_.min_x + 1 : 1;
  if (grid_width_ * std::int64_t(clip_rows) <= DENSE_GRID_CELLS) {
    dense_ = true;
    scratch_.grid.assign(std::size_t(grid_width_) * clip_rows, RasterCell{0, 0, 0});
    return;
  }
  if (scratch_.rows.size() < clip_rows) {
    const std::size_t old = scratch_.rows.size();
    scratch_.rows.resize(clip_rows);
    for (std::size_t r = old; r < clip_rows; ++r) scratch_.rows[r].reserve(4);
  }
  for (std::size_t r = 0; r < clip_rows; ++r) scratch_.rows[r].clear();
}

FontResult<void> Worker::convert_glyph(const LoadedOutline& outline) {
  cell_ = nullptr;
  cell_row_ = nullptr;
  if (auto ok = walk_outline(outline, *this); !ok) return ok;
  sweep();
  return {};
}

void Worker::move_to(WalkPoint p) {
  x_ = to_subpixel(p.x, origin_x_);
  y_ = to_subpixel(p.y, origin_y_);
  set_cell(x_ >> 8, y_ >> 8);
}

void Worker::set_cell(std::int64_t x, std::int64_t y) {
  // Sums run from left to right within a row, so edges above, below or right of the clip change no
  // pixel in it and are dropped.
  if (y < clip_.min_y || y >= clip_.max_y || x >= clip_.max_x) {
    cell_ = nullptr;
    cell_row_ = nullptr;
    return;
  }
  // Edges to the left do count: they are folded into column min_x - 1, whose cover carries into
  // the whole row.
  if (x < clip_.min_x) x = std::int64_t{clip_.min_x} - 1;
  if (dense_) {
    cell_ = &scratch_.grid[std::size_t((y - clip_.min_y) * grid_width_ + (x - clip_.min_x + 1))];
    return;
  }
  const auto cx = static_cast<std::int32_t>(x);
  auto& row = scratch_.rows[std::size_t(y - clip_.min_y)];
  std::size_t i;
  // Rows stay sorted by x without duplicates, which the binary search here and the sweep depend
  // on. The next two branches try the last used cell and its right neighbour before searching.
  if (row.empty() || row.back().x < cx) {
    row.push_back({cx, 0, 0});
    i = row.size() - 1;
  } else if (cell_row_ == &row && row[cell_index_].x == cx) {
    i = cell_index_;
  } else if (cell_row_ == &row && cell_index_ + 1 < row.size() && row[cell_index_ + 1].x == cx) {
    i = cell_index_ + 1;
  } else {
    auto it = std::lower_bound(row.begin(), row.end(), cx, [](const RasterCell& c, std::int32_t v) { return c.x < v; });
    if (it == row.end() || it->x != cx) it = row.insert(it, {cx, 0, 0});
    i = std::size_t(it - row.begin());
  }
  cell_row_ = &row;
  cell_index_ = i;
  // Good only until the next set_cell, as growing the row may move its cells.
  cell_ = &row[i];
}

bool Worker::rows_outside(std::int64_t a, std::int64_t b) const {
  const std::int64_t ra = a >> 8, rb = b >> 8;
  return (ra >= clip_.max_y && rb >= clip_.max_y) || (ra < clip_.min_y && rb < clip_.min_y);
}

// In each cell crossed, cover gains the height travelled and area gains that height times the sum
// of the entry and exit x fractions, which is twice the area left of the line.
void Worker::render_line(std::int64_t x2, std::int64_t y2) {
  ++lines_;
  const std::int64_t x1 = x_, y1 = y_;
  std::int64_t ey1 = y1 >> 8;
  const std::int64_t ey2 = y2 >> 8;
  if (rows_outside(y1, y2)) {
    x_ = x2, y_ = y2;
    // Both ends lie outside, so the current cell stays none.
    cell_ = nullptr;
    return;
  }
  std::int64_t ex1 = x1 >> 8;
  const std::int64_t ex2 = x2 >> 8;
  std::int64_t fx1 = x1 & 255, fy1 = y1 & 255;
  if (ex1 != ex2 || ey1 != ey2) {
    const std::int64_t dx = x2 - x1, dy = y2 - y1;
    if (dy == 0) {
      set_cell(ex2, ey2);
      x_ = x2, y_ = y2;
      return;
    }
    if (dx == 0) {
      const std::int64_t two_fx = fx1 * 2;
      if (dy > 0) {
        // The piece goes to the old cell before set_cell moves on. Going up from fy1 = 64 it adds
        // cover 192, and each full row after it adds 256.
        add(ONE - fy1, two_fx * (ONE - fy1));
        set_cell(ex1, ++ey1);
        while (ey1 != ey2) {
          add(ONE, two_fx * ONE);
          set_cell(ex1, ++ey1);
        }
        fy1 = 0;
      } else {
        add(-fy1, -two_fx * fy1);
        set_cell(ex1, --ey1);
        while (ey1 != ey2) {
          add(-ONE, -two_fx * ONE);
          set_cell(ex1, --ey1);
        }
        fy1 = ONE;
      }
    } else {
      // Scaled reciprocals replace a division per cell: high32(px * prod) is about prod / dx.
      const std::int64_t px = ex1 != ex2 ? std::int64_t{0xFFFFFFFF} / dx : 0;
      const std::int64_t py = ey1 != ey2 ? std::int64_t{0xFFFFFFFF} / dy : 0;
      // Comparing prod at the cell's corners tells which edge the line leaves through. It changes
      // by whole multiples of dx and dy, so the rounding in fx1 and fy1 does not reach it.
      std::int64_t prod = fy1 * dx - fx1 * dy;
      // Exact arithmetic reaches the end cell in this many steps; the bound only
      // guards against a fault ever turning this into an endless walk.
      std::int64_t budget = std::abs(ex2 - ex1) + std::abs(ey2 - ey1) + 2;
      while ((ex1 != ex2 || ey1 != ey2) && budget-- > 0) {
        if (prod <= 0 && prod - ONE * dx > 0) {  // leaves through the left edge
          const std::int64_t fy2 = high32(px * prod);
          add(fy2 - fy1, (fy2 - fy1) * fx1);
          prod -= ONE * dy;
          --ex1;
          fx1 = ONE, fy1 = fy2;
        } else if (prod - ONE * dx <= 0 && prod - ONE * dx + ONE * dy > 0) {  // top edge
          prod -= ONE * dx;
          const std::int64_t fx2 = high32(-(py * prod));
          add(ONE - fy1, (ONE - fy1) * (fx1 + fx2));
          ++ey1;
          fx1 = fx2, fy1 = 0;
        } else if (prod - ONE * dx + ONE * dy <= 0 && prod + ONE * dy >= 0) {  // right edge
          prod += ONE * dy;
          // From (128, 0) to (384, 128) prod becomes 16384 and fy2 is 63, just under the exact 64.
          // The next cell starts from the same 63, so the covers 63 and 65 still total 128.
          const std::int64_t fy2 = high32(px * prod);
          add(fy2 - fy1, (fy2 - fy1) * (fx1 + ONE));
          ++ex1;
          fx1 = 0, fy1 = fy2;
        } else {  // bottom edge
          const std::int64_t fx2 = high32(-(py * prod));
          add(-fy1, -fy1 * (fx1 + fx2));
          prod += ONE * dx;
          --ey1;
          fx1 = fx2, fy1 = ONE;
        }
        set_cell(ex1, ey1);
      }
    }
  }
  const std::int64_t fy2 = y2 & 255;
  add(fy2 - fy1, (fy2 - fy1) * (fx1 + (x2 & 255)));
  x_ = x2, y_ = y2;
}

void Worker::render_conic(WalkPoint control, WalkPoint end) {
  const std::int64_t x0 = x_, y0 = y_;
  const std::int64_t x1 = to_subpixel(control.x, origin_x_), y1 = to_subpixel(control.y, origin_y_);
  const std::int64_t x2 = to_subpixel(end.x, origin_x_), y2 = to_subpixel(end.y, origin_y_);
  const std::int64_t r0 = y0 >> 8, r1 = y1 >> 8, r2 = y2 >> 8;
  // A conic stays within the hull of its three points, so when all three lie beyond the same side
  // only the pen has to move.
  if ((r0 >= clip_.max_y && r1 >= clip_.max_y && r2 >= clip_.max_y) ||
      (r0 < clip_.min_y && r1 < clip_.min_y && r2 < clip_.min_y)) {
    x_ = x2, y_ = y2;
    cell_ = nullptr;
    return;
  }
  const std::int64_t ax = x0 + x2 - 2 * x1, ay = y0 + y2 - 2 * y1;
  const std::int64_t d = std::max(std::abs(ax), std::abs(ay));
  // The curve bows from its chord by a quarter of ax and ay, so 64 allows 16/256 pixel per axis.
  if (d <= 64) {
    render_line(x2, y2);
    return;
  }
  // Each halving divides the bow by four: d = 1000 gives 250, then 62, so m = 2 and four lines are
  // drawn.
  int m = 1;
  while ((d >> (2 * m)) > 64) ++m;
  // Forward differences in 32.32: each step is exact for these powers of two.
  const std::int64_t n = std::int64_t{1} << m;
  std::int64_t px = x0 * (std::int64_t{1} << 32), py = y0 * (std::int64_t{1} << 32);
  std::int64_t dx = (x1 - x0) * (std::int64_t{1} << (33 - m)) + ax * (std::int64_t{1} << (32 - 2 * m));
  std::int64_t dy = (y1 - y0) * (std::int64_t{1} << (33 - m)) + ay * (std::int64_t{1} << (32 - 2 * m));
  const std::int64_t ddx = ax * (std::int64_t{1} << (33 - 2 * m)), ddy = ay * (std::int64_t{1} << (33 - 2 * m));
  for (std::int64_t i = 1; i < n; ++i) {
    px += dx, py += dy;
    dx += ddx, dy += ddy;
    render_line(px >> 32, py >> 32);
  }
  render_line(x2, y2);
}

void Worker::render_cubic(WalkPoint c1, WalkPoint c2, WalkPoint end) {
  auto& st = cubic_stack_;
  st.clear();
  if (st.capacity() < 64 * 3 + 1) st.reserve(64 * 3 + 1);
  // Pieces share end points: a piece is four consecutive entries from the top,
  // its end deepest, so halving writes the second half below the first.
  st.push_back({to_subpixel(end.x, origin_x_), to_subpixel(end.y, origin_y_)});
  st.push_back({to_subpixel(c2.x, origin_x_), to_subpixel(c2.y, origin_y_)});
  st.push_back({to_subpixel(c1.x, origin_x_), to_subpixel(c1.y, origin_y_)});
  st.push_back({x_, y_});
  while (st.size() >= 4) {
    const std::size_t b = st.size() - 4;
    const WalkPoint p3 = st[b], q2 = st[b + 1], q1 = st[b + 2], p0 = st[b + 3];
    const std::int64_t r0 = p0.y >> 8, r1 = q1.y >> 8, r2 = q2.y >> 8, r3 = p3.y >> 8;
    const bool above = r0 >= clip_.max_y && r1 >= clip_.max_y && r2 >= clip_.max_y && r3 >= clip_.max_y;
    const bool below = r0 < clip_.min_y && r1 < clip_.min_y && r2 < clip_.min_y && r3 < clip_.min_y;
    if (above || below) {
      x_ = p3.x, y_ = p3.y;
      cell_ = nullptr;
      // Keeps the piece's end point, which is also the start of the next piece; a lone entry is
      // the end of the whole curve.
      st.resize(b + 1);
      if (st.size() == 1) break;
      continue;
    }
    auto flat = [](std::int64_t a0, std::int64_t a1, std::int64_t a2, std::int64_t a3) {
      // Compares the controls with the chord's third points; 128 on the tripled distance allows
      // about 43/256 pixel.
      return std::abs(a0 + 2 * a3 - 3 * a2) <= 128 && std::abs(a3 + 2 * a0 - 3 * a1) <= 128;
    };
    if (flat(p0.x, q1.x, q2.x, p3.x) && flat(p0.y, q1.y, q2.y, p3.y)) {
      render_line(p3.x, p3.y);
      st.resize(b + 1);
      if (st.size() == 1) break;
      continue;
    }
    // Split at the middle; the first half ends on top of the stack.
    auto half = [](std::int64_t a, std::int64_t bb, std::int64_t c, std::int64_t d, std::int64_t out[7]) {
      out[0] = a;
      out[1] = (a + bb) >> 1;
      out[2] = (a + 2 * bb + c) >> 2;
      out[3] = (a + 3 * bb + 3 * c + d) >> 3;
      out[4] = (bb + 2 * c + d) >> 2;
      out[5] = (c + d) >> 1;
      out[6] = d;
    };
    std::int64_t hx[7], hy[7];
    half(p0.x, q1.x, q2.x, p3.x, hx);
    half(p0.y, q1.y, q2.y, p3.y, hy);
    st.resize(b + 7);
    for (int k = 0; k < 7; ++k) st[b + k] = {hx[6 - k], hy[6 - k]};
  }
  st.clear();
}

std::uint8_t Worker::coverage(std::int64_t value) const {
  std::int64_t c = value >> 9;
  if (flags_ & 0x2) {
    // Overlaps cancel in this mode: 256 folds to 255, and 512, a pixel covered twice, gives 0.
    c &= 511;
    if (c >= 256) c = 511 - c;
    return static_cast<std::uint8_t>(c);
  }
  // The winding direction does not matter: a full pixel is 256 * 512 >> 9 = 256, capped to 255,
  // and -256 becomes 255 too.
  if (c < 0) c = -c - 1;
  return static_cast<std::uint8_t>(std::min<std::int64_t>(c, 255));
}

void Worker::paint(std::int64_t y, std::int64_t x0, std::int64_t x1, std::int64_t value) {
  const std::uint8_t c = coverage(value);
  const std::int64_t base = target_.byte_offset + (target_.rows - 1 - y) * target_.pitch;
  for (std::int64_t x = x0; x < x1; ++x) {
    const std::int64_t at = base + x * target_.step;
    if (at >= 0 && static_cast<std::uint64_t>(at) < target_.size) target_.buffer[at] = c;
  }
}

void Worker::sweep_grid() {
  for (std::int64_t y = clip_.min_y; y < clip_.max_y; ++y) {
    const RasterCell* row = scratch_.grid.data() + (y - clip_.min_y) * grid_width_;
    // The left column gives only its cover, since its area belongs to no pixel of the clip. The
    // factor 512 is twice 256, matching the doubled area.
    std::int64_t acc = row[0].cover * 512;
    const std::int64_t base = target_.byte_offset + (target_.rows - 1 - y) * target_.pitch;
    for (std::int64_t i = 1; i < grid_width_; ++i) {
      acc += row[i].cover * 512;
      const std::int64_t v = acc - row[i].area;
      // Pixels with no coverage are not written and keep what the buffer held.
      if (v == 0) continue;
      const std::int64_t at = base + (clip_.min_x + i - 1) * target_.step;
      if (at >= 0 && static_cast<std::uint64_t>(at) < target_.size) target_.buffer[at] = coverage(v);
    }
  }
}

void Worker::sweep() {
  if (dense_) {
    sweep_grid();
    return;
  }
  for (std::int64_t y = clip_.min_y; y < clip_.max_y; ++y) {
    const auto& row = scratch_.rows[std::size_t(y - clip_.min_y)];
    std::int64_t acc = 0, k = clip_.min_x;
    for (const RasterCell& cell : row) {
      // The sum is constant between two cells, so the gap is painted as one run.
      if (acc != 0 && cell.x > k) paint(y, k, cell.x, acc);
      acc += cell.cover * 512;
      if (acc != cell.area && cell.x >= clip_.min_x) paint(y, cell.x, std::int64_t{cell.x} + 1, acc - cell.area);
      k = std::int64_t{cell.x} + 1;
    }
    // Edges right of the clip were not stored, so a sum still open here fills the row up to max_x.
    if (acc != 0) paint(y, k, clip_.max_x, acc);
  }
}

}  // namespace gastrel::raster
