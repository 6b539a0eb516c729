// Straight-edged rasterisers: the line walk, the wide-line quad, the polygon
// scan rule, and lines, rectangles and polygons on a canvas.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>

#include "quarne/draw/canvas.h"
#include "quarne/ops/params.h"

namespace quarne::draw {

using PointAction = std::function<void(std::int32_t x, std::int32_t y)>;

// A run of pixels xa..xb (inclusive, already clipped to the canvas) on row y,
// passed to a callable the caller keeps alive: one indirect call a span, no
// copy of the callable.
class SpanAction {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, SpanAction>)
  SpanAction(F&& f)  // NOLINT: converts from any span callable, as a function would
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* t, std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
          (*static_cast<std::remove_reference_t<F>*>(t))(y, xa, xb);
        }) {}
  void operator()(std::uint32_t y, std::uint32_t xa, std::uint32_t xb) const { call_(target_, y, xa, xb); }

 private:
  void* target_;
  void (*call_)(void*, std::uint32_t, std::uint32_t, std::uint32_t);
};

// Every point of the line from (x0, y0) to (x1, y1), both ends included, in
// walking order from the first end.
void for_each_bresenham_point(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                              const PointAction& action);
namespace line_detail {
using i64 = std::int64_t;
using i128 = __int128;
inline std::uint32_t abs_diff(std::int32_t a, std::int32_t b) {
  return a >= b ? static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)
                : static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a);
}
// Steps k in [0, n) for which p0 + s·k lies in [0, extent): [lo, hi], or
// lo > hi when there are none.
inline std::pair<i64, i64> linear_range(i64 p0, int s, i64 n, i64 extent) {
  i64 lo = s > 0 ? -p0 : p0 - (extent - 1);
  i64 hi = s > 0 ? extent - 1 - p0 : p0;
  return {std::max<i64>(lo, 0), std::min<i64>(hi, n - 1)};
}

inline i128 floor_div(i128 a, i128 b) {  // b > 0
  // Most walks stay within 64 bits, where the division is a single
  // instruction instead of a library call.
  if (a == static_cast<i64>(a) && b == static_cast<i64>(b)) {
    const i64 x = static_cast<i64>(a), y = static_cast<i64>(b);
    const i64 q = x / y;
    return (x % y != 0 && x < 0) ? q - 1 : q;
  }
  i128 q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
inline i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }
inline i64 clamp64(i128 v) {
  constexpr i64 lim = i64{1} << 62;
  return v < -lim ? -lim : v > lim ? lim : static_cast<i64>(v);
}

}  // namespace line_detail

// A line's walk clipped to 0 <= x < w, 0 <= y < h, along its major axis (x
// when |dx| > |dy|, else y): step k in [0, big) is the point (major, minor) =
// (maj0 + smaj·k, min0 + smin·n_k), n_k = floor((2·small·k + big) / (2·big)),
// and the far end is step big. Steps lo..hi (below big) are those inside
// the box, none when lo > hi.
struct ClippedLine {
  bool x_major;
  std::int64_t big, small, maj0, min0;
  int smaj, smin;
  std::int64_t lo, hi;
};

// The clip of the line from (x0, y0) to (x1, y1) to a w × h box (w, h > 0).
inline ClippedLine clip_bresenham_line(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                       std::int32_t y1, std::uint32_t w, std::uint32_t h) {
  using namespace line_detail;
  const std::uint32_t dx = abs_diff(x1, x0), dy = abs_diff(y1, y0);
  const int sx = x1 >= x0 ? 1 : -1, sy = y1 >= y0 ? 1 : -1;
  const bool x_major = dx > dy;
  ClippedLine c{x_major, x_major ? dx : dy, x_major ? dy : dx, x_major ? x0 : y0, x_major ? y0 : x0,
                x_major ? sx : sy, x_major ? sy : sx, 0, -1};
  const i64 maj_extent = x_major ? w : h, min_extent = x_major ? h : w;
  if (c.small == 0) {
    // A straight run that stops before its far end.
    if (c.big > 0 && c.min0 >= 0 && c.min0 < min_extent)
      std::tie(c.lo, c.hi) = linear_range(c.maj0, c.smaj, c.big, maj_extent);
    return c;
  }
  auto [lo, hi] = linear_range(c.maj0, c.smaj, c.big, maj_extent);
  // Bound k so that min0 + smin·n_k stays inside.
  const i64 n_lo = c.smin > 0 ? -c.min0 : c.min0 - (min_extent - 1);
  const i64 n_hi = c.smin > 0 ? min_extent - 1 - c.min0 : c.min0;
  const i128 M2 = i128{2} * c.big, m2 = i128{2} * c.small;
  if (n_hi < 0) lo = hi + 1;
  if (n_lo > 0) lo = std::max<i64>(lo, clamp64(ceil_div(M2 * n_lo - c.big, m2)));
  if (n_hi >= 0) hi = std::min<i64>(hi, clamp64(floor_div(M2 * n_hi + c.big - 1, m2)));
  c.lo = lo;
  c.hi = hi;
  return c;
}

// The same points, in the same order, restricted to 0 <= x < w, 0 <= y < h;
// the walk starts at its first point inside that box and stops after its last.
template <class F>
void for_each_bresenham_point_clipped(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                      std::int32_t y1, std::uint32_t w, std::uint32_t h,
                                      F&& action) {
  using namespace line_detail;
  if (w == 0 || h == 0) return;
  const ClippedLine c = clip_bresenham_line(x0, y0, x1, y1, w, h);
  if (c.lo <= c.hi && c.small == 0) {
    for (i64 k = c.lo; k <= c.hi; ++k) {
      const auto p = static_cast<std::int32_t>(c.maj0 + c.smaj * k);
      if (c.x_major) action(p, y0); else action(x0, p);
    }
  } else if (c.lo <= c.hi) {
    const bool x_major = c.x_major;
    const i64 big = c.big, small = c.small;
    const int smaj = c.smaj, smin = c.smin;
    const i128 M2 = i128{2} * big, m2 = i128{2} * small;
    const i64 nk = static_cast<i64>(floor_div(m2 * c.lo + big, M2));
    i64 maj = c.maj0 + smaj * c.lo, mnr = c.min0 + smin * nk;
    i64 err = static_cast<i64>(m2 - big + m2 * c.lo - M2 * nk);
    for (i64 k = c.lo; k <= c.hi; ++k) {
      if (x_major) action(static_cast<std::int32_t>(maj), static_cast<std::int32_t>(mnr));
      else action(static_cast<std::int32_t>(mnr), static_cast<std::int32_t>(maj));
      if (err >= 0) {
        mnr += smin;
        err -= 2 * big;
      }
      err += 2 * small;
      maj += smaj;
    }
  }
  if (x1 >= 0 && y1 >= 0 && static_cast<i64>(x1) < w && static_cast<i64>(y1) < h) action(x1, y1);
}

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
