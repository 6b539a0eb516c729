// Straight-edged rasterisers: the line walk, the wide-line quad, the polygon
// scan rule, and lines, rectangles and polygons on a canvas.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quarne/draw/canvas.h"
#include "quarne/ops/params.h"

namespace quarne::draw {

using PointAction = std::function<void(std::int32_t x, std::int32_t y)>;
// A run of pixels xa..xb (inclusive, already clipped to the canvas) on row y.
using SpanAction = std::function<void(std::uint32_t y, std::uint32_t xa, std::uint32_t xb)>;

// Every point of the line from (x0, y0) to (x1, y1), both ends included, in
// walking order from the first end.
void for_each_bresenham_point(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                              const PointAction& action);
// The same points, in the same order, restricted to 0 <= x < w, 0 <= y < h;
// the walk starts at its first point inside that box and stops after its last.
void for_each_bresenham_point_clipped(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                      std::int32_t y1, std::uint32_t w, std::uint32_t h,
                                      const PointAction& action);

using Quad = std::array<IntPoint, 4>;
// The four corners of a line of the given width (>= 2); none for a
// zero-length line.
std::optional<Quad> wide_line_polygon_points(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                             std::int32_t y1, std::uint32_t width);

// The polygon scan rule over a w × h canvas: horizontal edges first, then
// the crossing pairs of every canvas row.
void for_each_polygon_span(std::span<const IntPoint> points, std::uint32_t w, std::uint32_t h,
                           const SpanAction& action);
void for_each_polygon_fill_span(std::span<const IntPoint> points, std::uint32_t w,
                                std::uint32_t h, DrawCanvas& canvas, Ink ink);

void draw_line_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, Ink ink, std::uint32_t width);
void draw_rect_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, OptInk fill, OptInk outline, std::uint32_t width);
void draw_polygon_on_canvas(DrawCanvas& canvas, std::span<const IntPoint> points, OptInk fill,
                            OptInk outline, std::uint32_t width);

}  // namespace quarne::draw
