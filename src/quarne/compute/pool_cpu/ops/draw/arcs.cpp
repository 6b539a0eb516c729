#include "quarne/compute/pool_cpu/ops/draw/arcs.h"

#include <cmath>

#include "common/checked.h"
#include "quarne/compute/pool_cpu/ops/draw/ellipse.h"
#include "quarne/draw/straight.h"

namespace quarne::draw {

namespace {

std::int32_t clamp_width(std::uint32_t width) {
  return width > static_cast<std::uint32_t>(I32_MAX) ? I32_MAX : static_cast<std::int32_t>(width);
}

bool outline_drawn(OptInk fill, OptInk outline, std::uint32_t width) {
  return outline && width != 0 && !(fill && *fill == *outline);
}

// The complete ellipse: the fill as an outline too wide to leave a hole.
void full_turn(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
               std::int32_t y1, OptInk fill, OptInk outline, std::uint32_t width) {
  const auto w = checked_sub(x1, x0), h = checked_sub(y1, y0);
  if (!w || !h) return;
  if (fill) for_each_ellipse_span(canvas, x0, y0, x1, y1, sat_add(*w, *h), *fill);
  if (outline_drawn(fill, outline, width))
    for_each_ellipse_span(canvas, x0, y0, x1, y1, clamp_width(width), *outline);
}

// The box extents of a partial shape: none when they overflow or are negative.
bool extents(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t& w,
             std::int32_t& h) {
  const auto a = checked_sub(x1, x0), b = checked_sub(y1, y0);
  if (!a || !b || *a < 0 || *b < 0) return false;
  w = *a;
  h = *b;
  return true;
}

std::int32_t round_half_away(double v) {
  return common::saturating_cast<std::int32_t>(std::round(v));
}

// What chord and pieslice share: the angles, the full turn, the box, the fill
// clipped by fill_state(w, h, s, e) and, when an outline shows, the outline
// drawn by outline_parts(w, h, wp, s, e, ink).
template <class FillState, class OutlineParts>
void sector(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
            std::int32_t y1, OptInk fill, double start, double end, OptInk outline,
            std::uint32_t width, FillState fill_state, OutlineParts outline_parts) {
  float s = static_cast<float>(start), e = static_cast<float>(end);
  const AngleRange range = normalize_angles(s, e);
  if (range == AngleRange::Full) return full_turn(canvas, x0, y0, x1, y1, fill, outline, width);
  std::int32_t w, h;
  if (range == AngleRange::Empty || !extents(x0, y0, x1, y1, w, h)) return;
  if (fill) for_each_clipped_ellipse_span(canvas, x0, y0, w, h, fill_state(w, h, s, e), *fill);
  if (outline_drawn(fill, outline, width)) outline_parts(w, h, clamp_width(width), s, e, *outline);
}

}  // namespace

void draw_ellipse_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                            std::int32_t y1, OptInk fill, OptInk outline, std::uint32_t width) {
  full_turn(canvas, x0, y0, x1, y1, fill, outline, width);
}

void draw_arc_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                        std::int32_t y1, Ink ink, double start, double end, std::uint32_t width) {
  const std::int32_t wp = clamp_width(width);
  float s = static_cast<float>(start), e = static_cast<float>(end);
  const AngleRange range = normalize_angles(s, e);
  if (range == AngleRange::Full) {
    for_each_ellipse_span(canvas, x0, y0, x1, y1, wp, ink);
    return;
  }
  std::int32_t w, h;
  if (range == AngleRange::Empty || !extents(x0, y0, x1, y1, w, h)) return;
  for_each_clipped_ellipse_span(canvas, x0, y0, w, h, arc_clip_state(w, h, wp, s, e), ink);
}

void draw_chord_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                          std::int32_t y1, OptInk fill, double start, double end, OptInk outline,
                          std::uint32_t width) {
  sector(canvas, x0, y0, x1, y1, fill, start, end, outline, width,
         [](std::int32_t w, std::int32_t h, float s, float e) {
           return chord_clip_state(w, h, sat_add(sat_add(w, h), 1), s, e);
         },
         [&](std::int32_t w, std::int32_t h, std::int32_t wp, float s, float e, Ink ink) {
           for_each_clipped_ellipse_span(canvas, x0, y0, w, h,
                                         chord_line_clip_state(w, h, wp, s, e), ink);
           for_each_clipped_ellipse_span(canvas, x0, y0, w, h, chord_clip_state(w, h, wp, s, e),
                                         ink);
         });
}

void draw_pieslice_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                             std::int32_t x1, std::int32_t y1, OptInk fill, double start,
                             double end, OptInk outline, std::uint32_t width) {
  sector(canvas, x0, y0, x1, y1, fill, start, end, outline, width,
         [](std::int32_t w, std::int32_t h, float s, float e) {
           return pie_clip_state(w, h, sat_add(w, h), s, e);
         },
         [&](std::int32_t w, std::int32_t h, std::int32_t wp, float s, float e, Ink ink) {
           for_each_clipped_ellipse_span(canvas, x0, y0, w, h, pie_side_clip_state(w, h, wp, s),
                                         ink);
           for_each_clipped_ellipse_span(canvas, x0, y0, w, h, pie_side_clip_state(w, h, wp, e),
                                         ink);
           // The centre dot: a filled ellipse of wp × wp pixels.
           const std::int32_t cx0 =
               round_half_away((static_cast<double>(x1) + static_cast<double>(x0) - wp) * 0.5);
           const std::int32_t cy0 =
               round_half_away((static_cast<double>(y1) + static_cast<double>(y0) - wp) * 0.5);
           const std::int32_t dot = width > 1073741823u ? I32_MAX : 2 * wp - 2;
           for_each_ellipse_span(canvas, cx0, cy0, sat_add(cx0, std::int64_t{wp} - 1),
                                 sat_add(cy0, std::int64_t{wp} - 1), dot, ink);
           for_each_clipped_ellipse_span(canvas, x0, y0, w, h, pie_clip_state(w, h, wp, s, e),
                                         ink);
         });
}

void draw_rounded_rect_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                                 std::int32_t x1, std::int32_t y1, OptInk fill, double radius,
                                 OptInk outline, std::uint32_t width) {
  struct Corner {
    double start;
    std::int32_t x0, y0, x1, y1;
    double end;
  };
  const double d = radius + radius;
  const std::int32_t wx = wrap_sub(x1, x0), hy = wrap_sub(y1, y0);
  const bool full_x = d >= static_cast<double>(wx) - 1;
  // A radius reaching the height (not the width) rounds the left and right
  // ends into half-ellipses, as full_x does for the top and bottom.
  bool full_y = false;
  Corner corners[4];
  int n = 0;
  std::int32_t u = 0;
  if (full_x) {
    if (static_cast<double>(wx) >= static_cast<double>(hy) - 1)
      return full_turn(canvas, x0, y0, x1, y1, fill, outline, width);
    if (x1 == x0) return draw_rect_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
    u = wx;
    corners[n++] = {180, x0, y0, wrap_add(x0, u), wrap_add(y0, u), 360};
    corners[n++] = {0, x0, wrap_sub(y1, u), wrap_add(x0, u), y1, 180};
  } else if (d == 0) {
    return draw_rect_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
  } else if (d >= static_cast<double>(hy) - 1) {
    full_y = true;
    u = hy;
    corners[n++] = {90, x0, y0, wrap_add(x0, u), wrap_add(y0, u), 270};
    corners[n++] = {270, wrap_sub(x1, u), y0, x1, wrap_add(y0, u), 90};
  } else {
    u = common::saturating_cast<std::int32_t>(d);
    corners[n++] = {180, x0, y0, wrap_add(x0, u), wrap_add(y0, u), 270};
    corners[n++] = {270, wrap_sub(x1, u), y0, x1, wrap_add(y0, u), 360};
    corners[n++] = {0, wrap_sub(x1, u), wrap_sub(y1, u), x1, y1, 90};
    corners[n++] = {90, x0, wrap_sub(y1, u), wrap_add(x0, u), y1, 180};
  }
  const std::int32_t r = u / 2;
  auto band = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t e, Ink ink) {
    draw_rect_on_canvas(canvas, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                        static_cast<std::int32_t>(c), static_cast<std::int32_t>(e), ink,
                        std::nullopt, 1);
  };
  // Wrapping 32-bit sums, as the corner boxes use.
  auto W = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  if (fill) {
    for (int k = 0; k < n; ++k) {
      const Corner& c = corners[k];
      draw_pieslice_on_canvas(canvas, c.x0, c.y0, c.x1, c.y1, fill, c.start, c.end, std::nullopt, 1);
    }
    if (full_x) {
      band(x0, W(std::int64_t{y0} + r + 1), x1, W(std::int64_t{y1} - r - 1), *fill);
    } else if (full_y) {
      band(W(std::int64_t{x0} + r + 1), y0, W(std::int64_t{x1} - r - 1), y1, *fill);
    } else {
      if (W(std::int64_t{x1} - r - 1) >= W(std::int64_t{x0} + r + 1))
        band(W(std::int64_t{x0} + r + 1), y0, W(std::int64_t{x1} - r - 1), y1, *fill);
      band(x0, W(std::int64_t{y0} + r + 1), W(std::int64_t{x0} + r), W(std::int64_t{y1} - r - 1),
           *fill);
      band(W(std::int64_t{x1} - r), W(std::int64_t{y0} + r + 1), x1, W(std::int64_t{y1} - r - 1),
           *fill);
    }
  }
  if (!outline_drawn(fill, outline, width)) return;
  const Ink ink = *outline;
  const std::int64_t t = width < 0x80000000u ? std::int64_t{width} - 1 : 2147483646;
  for (int k = 0; k < n; ++k) {
    const Corner& c = corners[k];
    draw_arc_on_canvas(canvas, c.x0, c.y0, c.x1, c.y1, ink, c.start, c.end, width);
  }
  if (!full_x) {
    band(W(std::int64_t{x0} + r + 1), y0, W(std::int64_t{x1} - r - 1), sat_add(y0, t), ink);
    band(W(std::int64_t{x0} + r + 1), sat_sub(y1, t), W(std::int64_t{x1} - r - 1), y1, ink);
  }
  if (!full_y) {
    band(x0, W(std::int64_t{y0} + r + 1), sat_add(x0, t), W(std::int64_t{y1} - r - 1), ink);
    band(sat_sub(x1, t), W(std::int64_t{y0} + r + 1), x1, W(std::int64_t{y1} - r - 1), ink);
  }
}

}  // namespace quarne::draw
