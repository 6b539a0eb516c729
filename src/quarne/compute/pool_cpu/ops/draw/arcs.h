// Arcs, chords, pie slices, rounded rectangles and the full ellipse, built
// from the ellipse walker and its clip trees.
#pragma once
#include <cstdint>

#include "quarne/draw/canvas.h"

namespace quarne::draw {

// The filled and outlined ellipse over a box (also the circle's).
void draw_ellipse_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                            std::int32_t y1, OptInk fill, OptInk outline, std::uint32_t width);
void draw_arc_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                        std::int32_t y1, Ink ink, double start, double end, std::uint32_t width);
void draw_chord_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                          std::int32_t y1, OptInk fill, double start, double end, OptInk outline,
                          std::uint32_t width);
void draw_pieslice_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                             std::int32_t x1, std::int32_t y1, OptInk fill, double start,
                             double end, OptInk outline, std::uint32_t width);
// The caller guarantees x1 >= x0 and y1 >= y0.
void draw_rounded_rect_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                                 std::int32_t x1, std::int32_t y1, OptInk fill, double radius,
                                 OptInk outline, std::uint32_t width);

}  // namespace quarne::draw
