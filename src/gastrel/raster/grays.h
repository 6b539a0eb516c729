// The anti-aliased rasterizer: walks an outline in 1/256 pixel, accumulating
// signed cover and area per touched cell, then sweeps each row of cells into
// coverage bytes written straight into the caller's buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gastrel/error.h"
#include "gastrel/glyph/loaded_outline.h"
#include "gastrel/raster/contour_walk.h"
#include "gastrel/raster/scratch.h"

namespace gastrel::raster {

// Clips up to this many cells (width + 1 per row) use the dense grid.
inline constexpr std::int64_t DENSE_GRID_CELLS = 1 << 14;

struct ClipBox {
  std::int32_t min_x, max_x, min_y, max_y;  // whole pixels, max exclusive
};

class Worker {
 public:
  // Pixel (x, y) of the clip, y from the bottom, goes to
  // byte_offset + (rows - 1 - y) * pitch + x * step; bytes outside the buffer are skipped.
  struct Target {
    std::uint8_t* buffer;
    std::size_t size;
    std::int64_t rows;
    std::int64_t pitch;
    std::int64_t step;
    std::int64_t byte_offset;
  };

  // Empties the scratch rows of the clip (growing the scratch as needed).
  Worker(RasterScratch& scratch, Target target, ClipBox clip, std::int64_t origin_x, std::int64_t origin_y,
         std::uint32_t flags);

  // Rasterizes the outline's contours into the target.
  FontResult<void> convert_glyph(const LoadedOutline& outline);

  // Lines drawn so far, curves counting their flattened pieces.
  std::uint64_t lines_drawn() const { return lines_; }

  // The walk's sink interface (26.6 points; the origin is added inside).
  WalkPoint map(const SlotPoint& p) const { return {p.x, p.y}; }
  void begin_contour(std::size_t) {}
  void end_contour() {}
  void move_to(WalkPoint p);
  void line_to(WalkPoint p) { render_line(to_subpixel(p.x, origin_x_), to_subpixel(p.y, origin_y_)); }
  void conic_to(WalkPoint control, WalkPoint end) { render_conic(control, end); }
  void cubic_to(WalkPoint c1, WalkPoint c2, WalkPoint end) { render_cubic(c1, c2, end); }

  void set_cell(std::int64_t x, std::int64_t y);
  void render_line(std::int64_t x2, std::int64_t y2);
  void render_conic(WalkPoint control, WalkPoint end);
  void render_cubic(WalkPoint c1, WalkPoint c2, WalkPoint end);

 private:
  static std::int64_t to_subpixel(std::int64_t v, std::int64_t origin) { return (v + origin) * 4; }
  bool rows_outside(std::int64_t a, std::int64_t b) const;
  void add(std::int64_t cover, std::int64_t area) {
    if (cell_) cell_->cover += cover, cell_->area += area;
  }
  void sweep();
  void sweep_grid();
  void paint(std::int64_t y, std::int64_t x0, std::int64_t x1, std::int64_t value);
  std::uint8_t coverage(std::int64_t value) const;

  RasterScratch& scratch_;
  Target target_;
  ClipBox clip_;
  std::int64_t origin_x_, origin_y_;
  std::uint32_t flags_;
  std::int64_t x_ = 0, y_ = 0;  // pen position, 24.8
  RasterCell* cell_ = nullptr;  // current cell, none when outside the clip
  bool dense_ = false;
  std::int64_t grid_width_ = 0;
  std::vector<RasterCell>* cell_row_ = nullptr;
  std::size_t cell_index_ = 0;
  std::uint64_t lines_ = 0;
  std::vector<WalkPoint> cubic_stack_;
};

}  // namespace gastrel::raster
