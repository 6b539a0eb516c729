// Cuts the contours of an outline into moves, lines, conics and cubics. Both
// rasterizers walk outlines this way, so they agree on start points, implied
// on-curve midpoints and on which tag sequences are refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "gastrel/error.h"
#include "gastrel/glyph/loaded_outline.h"

namespace gastrel::raster {

struct WalkPoint {
  std::int64_t x;
  std::int64_t y;
};

enum class PointKind : std::uint8_t { Conic, On, Cubic };

inline FontError outline_error(const char* text) { return FontError(FontError::Kind::InvalidOutline, text); }

// The tag list's entry where there is one, else the point's own kind.
inline PointKind point_kind(const LoadedOutline& o, std::size_t i) {
  const std::uint8_t t = i < o.tags.size() ? o.tags[i] & 3 : o.points[i].tag;
  if (t == 1) return PointKind::On;
  return t == 0 ? PointKind::Conic : PointKind::Cubic;
}

// Contour ends must match the contour count and stay inside the point list.
inline FontResult<void> check_contour_ends(const LoadedOutline& o) {
  if (o.contour_count != o.contour_ends.size()) return std::unexpected(outline_error("outline: contour end out of range"));
  for (std::uint16_t end : o.contour_ends) {
    if (end >= o.points.size()) return std::unexpected(outline_error("outline: contour end out of range"));
  }
  return {};
}

// Walks contour `c` whose first point is `first`. The sink maps a point to its
// working coordinates (map) and takes move_to, line_to, conic_to, cubic_to;
// midpoints are taken on mapped values, truncated toward zero.
template <class Sink>
FontResult<void> walk_contour(const LoadedOutline& o, std::size_t first, std::size_t last, Sink& sink) {
  auto mid = [](WalkPoint a, WalkPoint b) { return WalkPoint{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  auto at = [&](std::size_t i) { return sink.map(o.points[i]); };
  std::size_t limit = last;
  WalkPoint start = at(first);
  std::size_t p = first;  // the last point consumed
  const PointKind first_kind = point_kind(o, first);
  if (first_kind == PointKind::Cubic) return std::unexpected(outline_error("outline: contour starts with cubic"));
  bool conic_start = first_kind == PointKind::Conic;
  if (conic_start) {
    if (point_kind(o, last) == PointKind::On) {
      if (last == 0) return std::unexpected(outline_error("outline: conic start underflow"));
      start = at(last);
      limit = last - 1;
    } else {
      start = mid(start, at(last));
    }
  }
  sink.move_to(start);
  // With a conic first point the walk begins at that control.
  bool pending_first = conic_start;
  while (pending_first || p < limit) {
    if (pending_first) {
      pending_first = false;
    } else {
      ++p;
    }
    const PointKind kind = point_kind(o, p);
    if (kind == PointKind::On) {
      sink.line_to(at(p));
      continue;
    }
    if (kind == PointKind::Conic) {
      WalkPoint control = at(p);
      for (;;) {
        if (p >= limit) {
          sink.conic_to(control, start);
          return {};
        }
        ++p;
        const PointKind next = point_kind(o, p);
        const WalkPoint v = at(p);
        if (next == PointKind::On) {
          sink.conic_to(control, v);
          break;
        }
        if (next != PointKind::Conic) return std::unexpected(outline_error("outline: expected conic tag"));
        sink.conic_to(control, mid(control, v));
        control = v;
      }
      continue;
    }
    // A cubic control pairs with the next point, then takes an end point.
    if (p + 1 > limit || point_kind(o, p + 1) != PointKind::Cubic) {
      return std::unexpected(outline_error("outline: bad cubic tag sequence"));
    }
    const WalkPoint c1 = at(p), c2 = at(p + 1);
    p += 2;
    if (p <= limit) {
      sink.cubic_to(c1, c2, at(p));
      continue;
    }
    sink.cubic_to(c1, c2, start);
    return {};
  }
  sink.line_to(start);
  return {};
}

// Walks every contour, calling sink.end_contour() after each.
template <class Sink>
FontResult<void> walk_outline(const LoadedOutline& o, Sink& sink) {
  if (auto ok = check_contour_ends(o); !ok) return ok;
  std::size_t first = 0;
  for (std::size_t c = 0; c < o.contour_ends.size(); ++c) {
    const std::size_t last = o.contour_ends[c];
    if (last < first) return std::unexpected(outline_error("outline: contour end before start"));
    sink.begin_contour(c);
    if (auto ok = walk_contour(o, first, last, sink); !ok) return ok;
    sink.end_contour();
    first = last + 1;
  }
  return {};
}

}  // namespace gastrel::raster
