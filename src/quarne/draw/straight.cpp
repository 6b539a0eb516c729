#include "quarne/draw/straight.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "common/checked.h"
#include "common/format.h"

namespace quarne::draw {

using line_detail::abs_diff;
using line_detail::i64;

void for_each_bresenham_point(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                              const PointAction& action) {
  const std::uint32_t dx = abs_diff(x1, x0), dy = abs_diff(y1, y0);
  const int sx = x1 >= x0 ? 1 : -1, sy = y1 >= y0 ? 1 : -1;
  if (x0 == x1) {
    i64 y = y0;
    for (std::uint32_t k = 0; k < dy; ++k, y += sy) action(x0, static_cast<std::int32_t>(y));
  } else if (y0 == y1) {
    i64 x = x0;
    for (std::uint32_t k = 0; k < dx; ++k, x += sx) action(static_cast<std::int32_t>(x), y0);
  } else {
    const bool x_major = dx > dy;
    const i64 big = x_major ? dx : dy, small = x_major ? dy : dx;
    i64 x = x0, y = y0;
    i64 err = 2 * small - big;
    for (i64 k = 0; k < big; ++k) {
      action(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      if (err >= 0) {
        if (x_major) y += sy; else x += sx;
        err -= 2 * big;
      }
      err += 2 * small;
      if (x_major) x += sx; else y += sy;
    }
  }
  action(x1, y1);
}

std::optional<Quad> wide_line_polygon_points(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                             std::int32_t y1, std::uint32_t width) {
  if (x0 == x1 && y0 == y1) return std::nullopt;
  const i64 dx = i64{x1} - x0, dy = i64{y1} - y0;
  constexpr i64 MAX = std::numeric_limits<i64>::max();
  auto sq = [](i64 v) {
    i64 r;
    return __builtin_mul_overflow(v, v, &r) ? MAX : r;
  };
  i64 sum;
  if (__builtin_add_overflow(sq(dx), sq(dy), &sum)) sum = MAX;
  const double len = std::sqrt(static_cast<double>(sum));
  const double half = (static_cast<double>(width) - 1.0) * 0.5;
  const double big =
      static_cast<double>(common::saturating_cast<std::int32_t>(std::floor(half + 0.5))) / len;
  const double small =
      static_cast<double>(common::saturating_cast<std::int32_t>(std::ceil(half - 0.5))) / len;
  auto r = [](double v) {
    return common::saturating_cast<std::int32_t>(v >= 0 ? std::ceil(v - 0.5) : -std::ceil(-v - 0.5));
  };
  const auto fdx = static_cast<double>(dx), fdy = static_cast<double>(dy);
  const std::int32_t A = r(small * fdy), B = r(big * fdy), C = r(small * fdx), D = r(big * fdx);
  return Quad{IntPoint{sat_sub(x0, A), sat_add(y0, D)}, IntPoint{sat_sub(x1, A), sat_add(y1, D)},
              IntPoint{sat_add(x1, B), sat_sub(y1, C)}, IntPoint{sat_add(x0, B), sat_sub(y0, C)}};
}

namespace {

struct Edge {
  std::int32_t x0, y0, xmin, xmax, ymin, ymax;
  float slope;
};

Edge make_edge(IntPoint p, IntPoint q) {
  Edge e{p.x, p.y, std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y),
         std::max(p.y, q.y), 0.0f};
  if (p.y != q.y)
    e.slope = static_cast<float>(wrap_sub(q.x, p.x)) / static_cast<float>(wrap_sub(q.y, p.y));
  return e;
}

float crossing(const Edge& e, i64 j) {
  return (static_cast<float>(j) - static_cast<float>(e.y0)) * e.slope + static_cast<float>(e.x0);
}

// The live edges that have a vertex on the scan row, keyed for the search
// of adjust_vertex: whether the edge ends on the row (else it starts there),
// its rounded crossing, its place in the live list.
struct VertexEdge {
  bool ends;
  float r;
  std::uint32_t pos;
  auto operator<=>(const VertexEdge&) const = default;
};

// A stable sort for the few items of one scan step: insertion in place for
// short lists (no buffer to allocate), the library's stable sort for long.
template <class T, class Less>
void stable_sort_few(std::vector<T>& v, std::size_t from, Less less) {
  T* const first = v.data() + from;
  T* const last = v.data() + v.size();
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (T* i = first + 1; i < last; ++i) {
    const T item = *i;
    T* j = i;
    for (; j > first && less(item, j[-1]); --j) *j = j[-1];
    *j = item;
  }
}

void vertex_edges(const std::vector<Edge>& act, const std::vector<std::uint32_t>& live,
                  std::int32_t j, std::vector<VertexEdge>& out) {
  out.clear();
  for (std::size_t q = 0; q < live.size(); ++q) {
    const Edge& e = act[live[q]];
    if (!(j == e.ymin || j == e.ymax) || e.slope == 0.0f) continue;
    // + 0.0f folds -0 into 0, which compare equal anyway.
    out.push_back({j == e.ymax, std::round(crossing(e, j)) + 0.0f, static_cast<std::uint32_t>(q)});
  }
  // The keys are distinct (pos is): any sort gives this order.
  stable_sort_few(out, 0, std::less<>{});
}

// Keeps a crossing at a shared vertex from leaving a gap or a spike against
// the earliest live edge before it that meets it there: one with the same
// rounded crossing that also covers the row beyond the vertex (V).
float adjust_vertex(const std::vector<Edge>& act, const std::vector<std::uint32_t>& live,
                    const std::vector<VertexEdge>& at_row, std::size_t pos, std::int32_t j,
                    float x) {
  const std::uint32_t k = live[pos];
  const Edge& ek = act[k];
  if (k == 0 || ek.slope == 0.0f) return x;
  const float r = std::round(x);
  const std::int32_t V = j == ek.ymax ? j - 1 : j + 1;
  // An edge with a vertex on row j covers row j - 1 exactly when it ends
  // there, row j + 1 exactly when it starts there.
  const bool ends = V < j;
  auto it = std::lower_bound(at_row.begin(), at_row.end(), VertexEdge{ends, r + 0.0f, 0});
  if (it == at_row.end() || it->ends != ends || it->r != r || it->pos >= pos) return x;
  const Edge& em = act[live[it->pos]];
  const float S = em.slope * static_cast<float>(wrap_sub(V, em.y0)) + static_cast<float>(em.x0);
  const float N = static_cast<float>(ek.x0) + ek.slope * static_cast<float>(wrap_sub(V, ek.y0));
  if (x > S + 1 && x > N + 1) return std::round(std::fmax(N, S)) + 1;
  if (x < S - 1 && x < N - 1) return std::round(std::fmin(N, S)) - 1;
  return x;
}

// The scan's working lists. Each thread keeps one between shapes, so a run
// of small shapes allocates nothing; a scan started from inside another's
// callback gets its own.
struct ScanLists {
  std::vector<Edge> edges, act;
  std::vector<std::uint32_t> by_top, live;
  std::vector<float> xs;
  std::vector<VertexEdge> at_row;
  bool busy = false;

  // Lists grown past this many items are let go after the shape.
  static constexpr std::size_t KEEP = 4096;
  void release_large() {
    auto drop = [](auto& v) {
      if (v.capacity() > KEEP) std::remove_reference_t<decltype(v)>{}.swap(v);
    };
    drop(edges), drop(act), drop(by_top), drop(live), drop(xs), drop(at_row);
  }
};

// What those lists take for each point of the polygon, reserved up front.
constexpr std::size_t SCAN_BYTES_PER_POINT = 2 * sizeof(Edge) + sizeof(std::uint32_t);

void scan_polygon(std::span<const IntPoint> p, std::uint32_t W, std::uint32_t H,
                  const SpanAction& action, ScanLists& L) {
  const std::size_t n = p.size();
  std::vector<Edge>& edges = L.edges;
  edges.clear();
  // The lists every point may enter, taken before any is filled: a polygon
  // too large for memory stops here, not half-way through its scan.
  edges.reserve(n);
  L.act.reserve(n);
  L.by_top.reserve(n);
  edges.push_back(make_edge(p[0], p[1]));
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i].y == p[i - 1].y && p[i - 1].y == p[i - 2].y) {
      if (p[i - 2].x < p[i - 1].x && p[i - 1].x < p[i].x) {
        edges.back().xmax = p[i].x;
        continue;
      }
      if (p[i].x < p[i - 1].x && p[i - 1].x < p[i - 2].x) {
        edges.back().xmin = p[i].x;
        continue;
      }
    }
    edges.push_back(make_edge(p[i - 1], p[i]));
  }
  if (p[n - 1] != p[0]) edges.push_back(make_edge(p[n - 1], p[0]));

  auto span = [&](i64 y, i64 xa, i64 xb) {
    if (y < 0 || y >= H) return;
    xa = std::max<i64>(xa, 0);
    xb = std::min<i64>(xb, i64{W} - 1);
    if (xa <= xb)
      action(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xa),
             static_cast<std::uint32_t>(xb));
  };

  i64 ymin = I32_MAX, ymax = I32_MIN;
  std::vector<Edge>& act = L.act;
  act.clear();
  for (const Edge& e : edges) {
    ymin = std::min<i64>(ymin, e.ymin);
    ymax = std::max<i64>(ymax, e.ymax);
    if (e.ymin == e.ymax) span(e.ymin, e.xmin, e.xmax);
    else act.push_back(e);
  }
  const i64 first = std::max<i64>(ymin, 0), last = std::min<i64>(ymax, H);
  if (first > last || act.empty() || W == 0) return;

  // Edges enter the live list (kept in list order) when the scan reaches
  // their top row and leave after their bottom row.
  std::vector<std::uint32_t>& by_top = L.by_top;
  by_top.resize(act.size());
  for (std::uint32_t k = 0; k < by_top.size(); ++k) by_top[k] = k;
  stable_sort_few(by_top, 0, [&](std::uint32_t a, std::uint32_t b) { return act[a].ymin < act[b].ymin; });
  std::size_t next = 0;
  std::vector<std::uint32_t>& live = L.live;
  std::vector<float>& xs = L.xs;
  std::vector<VertexEdge>& at_row = L.at_row;
  live.clear();
  const i64 stop = std::min<i64>(last, i64{H} - 1);
  // The crossings of a row in order, and the spans between their pairs.
  auto spans_between = [&](i64 jj) {
    if (xs.size() < 2) return;
    stable_sort_few(xs, 0, std::less<>{});
    for (std::size_t q = 0; q + 1 < xs.size(); q += 2) {
      const double c0 = xs[q], c1 = xs[q + 1];
      const auto xa = common::saturating_cast<std::int32_t>(c0 >= 0 ? std::floor(c0 + 0.5)
                                                                    : -std::floor(0.5 - c0));
      const auto xb = common::saturating_cast<std::int32_t>(c1 >= 0 ? std::ceil(c1 - 0.5)
                                                                    : -std::ceil(-0.5 - c1));
      if (xa < i64{W} && xb >= 0) span(jj, xa, xb);
    }
  };
  for (i64 jj = first; jj <= stop; ++jj) {
    const auto j = static_cast<std::int32_t>(jj);
    std::erase_if(live, [&](std::uint32_t k) { return act[k].ymax < j; });
    // The live list stays in list order: the entering edges are sorted
    // among themselves and merged in, linear in the live count.
    const std::size_t kept = live.size();
    for (; next < by_top.size() && act[by_top[next]].ymin <= j; ++next) {
      const std::uint32_t k = by_top[next];
      if (act[k].ymax >= j) live.push_back(k);
    }
    if (live.size() > kept) {
      // The indices are distinct: any sort gives this order.
      if (live.size() <= 32) {
        stable_sort_few(live, 0, std::less<>{});
      } else {
        stable_sort_few(live, kept, std::less<>{});
        std::inplace_merge(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(kept),
                           live.end());
      }
    }
    vertex_edges(act, live, j, at_row);
    xs.clear();
    // The rows after this one up to calm hold no vertex of a live edge and
    // change no live list: each is only its crossings, the rest of the step
    // would leave them as they are.
    i64 calm = stop;
    if (next < by_top.size()) calm = std::min<i64>(calm, i64{act[by_top[next]].ymin} - 1);
    for (std::size_t pos = 0; pos < live.size(); ++pos) {
      const Edge& e = act[live[pos]];
      calm = std::min<i64>(calm, i64{e.ymax} - 1);
      const float x = crossing(e, j);
      xs.push_back(x);
      if (jj < last && j == e.ymax) xs.push_back(x);
      else if (j == e.ymax || j == e.ymin) xs.back() = adjust_vertex(act, live, at_row, pos, j, x);
    }
    spans_between(jj);
    for (; jj < calm; ++jj) {
      const auto r = static_cast<std::int32_t>(jj + 1);
      xs.clear();
      for (const std::uint32_t k : live) xs.push_back(crossing(act[k], r));
      spans_between(jj + 1);
    }
  }
}

}  // namespace

void for_each_polygon_span(std::span<const IntPoint> p, std::uint32_t W, std::uint32_t H,
                           const SpanAction& action) {
  if (p.size() < 2) return;
  thread_local ScanLists kept;
  if (kept.busy) {
    ScanLists own;
    scan_polygon(p, W, H, action, own);
    return;
  }
  kept.busy = true;
  struct Done {
    ScanLists& lists;
    ~Done() {
      lists.release_large();
      lists.busy = false;
    }
  } done{kept};
  scan_polygon(p, W, H, action, kept);
}

void for_each_polygon_fill_span(std::span<const IntPoint> points, std::uint32_t w,
                                std::uint32_t h, DrawCanvas& canvas, Ink ink) {
  try {
    for_each_polygon_span(points, w, h, [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
      canvas.put_span(y, xa, xb, ink);
    });
  } catch (const std::bad_alloc&) {
    // Say which shape ran out: the scan needs its lists in proportion to the
    // point count, which the caller chose.
    canvas.refuse(ZudError::memory(common::format(
        "polygon of {} points is too large to fill: memory allocation of {} bytes for its "
        "edges failed",
        points.size(), SCAN_BYTES_PER_POINT * points.size())));
  }
}

namespace {

// The clipped line walk writing the ink at every point.
void walk_points(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                 std::int32_t y1, Ink ink) {
  const std::uint32_t W = canvas.width(), H = canvas.height();
  unsigned bpp = 0;
  if (std::uint8_t* base = canvas.plain_pixels(bpp)) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &ink, 4);
    const std::size_t row = std::size_t{W} * bpp;
    auto walk = [&]<unsigned N>() {
      for_each_bresenham_point_clipped(x0, y0, x1, y1, W, H, [&](std::int32_t x, std::int32_t y) {
        std::memcpy(base + std::size_t(y) * row + std::size_t(x) * N, bytes, N);
      });
    };
    switch (bpp) {
      case 1: walk.template operator()<1>(); return;
      case 2: walk.template operator()<2>(); return;
      case 3: walk.template operator()<3>(); return;
      default: walk.template operator()<4>(); return;
    }
  }
  for_each_bresenham_point_clipped(x0, y0, x1, y1, W, H, [&](std::int32_t x, std::int32_t y) {
    canvas.put_rgba(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), ink);
  });
}

}  // namespace

void draw_line_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, Ink ink, std::uint32_t width) {
  const std::uint32_t W = canvas.width(), H = canvas.height();
  if (width <= 1) {
    walk_points(canvas, x0, y0, x1, y1, ink);
    return;
  }
  if (auto quad = wide_line_polygon_points(x0, y0, x1, y1, width)) {
    for_each_polygon_fill_span(*quad, W, H, canvas, ink);
  } else {
    canvas.clipped_point(x0, y0, ink);
  }
}

void draw_rect_on_canvas(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, OptInk fill, OptInk outline, std::uint32_t width) {
  if (x1 < x0 || y1 < y0) return;
  const i64 W = canvas.width(), H = canvas.height();
  const bool cols = x1 >= 0 && W > 0 && x0 < W;
  const i64 xs = std::max<i64>(x0, 0), xe = std::min<i64>(x1, W - 1);
  if (fill && H > 0 && cols) {
    for (i64 y = std::max<i64>(y0, 0), ye = std::min<i64>(y1, H - 1); y <= ye; ++y)
      canvas.put_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xs),
                      static_cast<std::uint32_t>(xe), *fill);
  }
  if (!outline || width == 0) return;
  const Ink ink = *outline;
  const i64 wd = width;
  // The side run of one column: rows from y0 + width towards y1 - width + 1.
  const i64 ya = i64{y0} + wd, e = i64{y1} - wd + 1;
  auto side = [&](i64 x) {
    if (x < 0 || x >= W) return;
    const auto ux = static_cast<std::uint32_t>(x);
    if (ya < e) {
      for (i64 y = std::max<i64>(ya, 0), end = std::min<i64>(e - 1, H - 1); y <= end; ++y)
        canvas.put_rgba(ux, static_cast<std::uint32_t>(y), ink);
    } else if (ya > e) {
      for (i64 y = std::min<i64>(ya, H - 1), end = std::max<i64>(e + 1, 0); y >= end; --y)
        canvas.put_rgba(ux, static_cast<std::uint32_t>(y), ink);
    }
  };
  auto row = [&](i64 y) {
    if (cols && y >= 0 && y < H)
      canvas.put_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xs),
                      static_cast<std::uint32_t>(xe), ink);
  };
  // Only the steps i whose band row or side column lies on the canvas write
  // anything; visit those, in order.
  std::vector<std::pair<i64, i64>> ranges = {
      {-i64{y0}, H - 1 - y0}, {i64{y1} - H + 1, y1}, {i64{x1} - W + 1, x1}, {-i64{x0}, W - 1 - x0}};
  for (auto& r : ranges) {
    r.first = std::max<i64>(r.first, 0);
    r.second = std::min<i64>(r.second, wd - 1);
  }
  std::sort(ranges.begin(), ranges.end());
  i64 i = 0;
  for (const auto& [lo, hi] : ranges) {
    if (lo > hi) continue;
    for (i = std::max(i, lo); i <= hi; ++i) {
      row(i64{y0} + i);
      row(i64{y1} - i);
      side(i64{x1} - i);
      side(i64{x0} + i);
    }
  }
}

void draw_polygon_on_canvas(DrawCanvas& canvas, std::span<const IntPoint> points, OptInk fill,
                            OptInk outline, std::uint32_t width) {
  const std::size_t n = points.size();
  if (n == 0) return;
  const std::uint32_t W = canvas.width(), H = canvas.height();
  if (fill) for_each_polygon_fill_span(points, W, H, canvas, *fill);
  if (!outline || width == 0 || (fill && *fill == *outline)) return;
  const Ink ink = *outline;
  if (width == 1) {
    for (std::size_t i = 1; i <= n; ++i) {
      const IntPoint a = points[i - 1], b = points[i % n];
      walk_points(canvas, a.x, a.y, b.x, b.y, ink);
    }
    return;
  }
  // A wide outline stays inside the polygon: its segments, twice as wide,
  // write only where the fill would. The fill's pixels are kept as merged
  // column intervals per row, so the cost follows the polygon, not the canvas.
  // A span that meets the row's last one joins it as it comes: a row's scan
  // gives its spans left to right, so a row keeps at most half its width of
  // them however many edges cross it (a self-crossing outline of many points
  // crosses each row many times).
  using Cols = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  std::map<std::uint32_t, Cols> inside;
  if (n >= 2)
    for_each_polygon_span(points, W, H, [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
      Cols& cols = inside[y];
      if (!cols.empty() && i64{xa} <= i64{cols.back().second} + 1 &&
          i64{xb} + 1 >= i64{cols.back().first}) {
        cols.back().first = std::min(cols.back().first, xa);
        cols.back().second = std::max(cols.back().second, xb);
      } else {
        cols.push_back({xa, xb});
      }
    });
  for (auto& [y, cols] : inside) {
    std::sort(cols.begin(), cols.end());
    std::size_t k = 0;
    for (std::size_t i = 1; i < cols.size(); ++i) {
      if (i64{cols[i].first} <= i64{cols[k].second} + 1)
        cols[k].second = std::max(cols[k].second, cols[i].second);
      else
        cols[++k] = cols[i];
    }
    cols.resize(k + 1);
  }
  // Writes the parts of [xa, xb] on row y that lie inside, left to right.
  auto put_inside = [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
    const auto row = inside.find(y);
    if (row == inside.end()) return;
    const Cols& cols = row->second;
    auto it = std::lower_bound(cols.begin(), cols.end(), xa,
                               [](const auto& c, std::uint32_t x) { return c.second < x; });
    for (; it != cols.end() && it->first <= xb; ++it)
      canvas.put_span(y, std::max(it->first, xa), std::min(it->second, xb), ink);
  };
  const std::uint32_t w2 = width >= 0x80000000u ? 0xFFFFFFFEu : 2 * width - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const IntPoint a = points[i], b = points[(i + 1) % n];
    if (auto quad = wide_line_polygon_points(a.x, a.y, b.x, b.y, w2)) {
      for_each_polygon_span(*quad, W, H, put_inside);
    } else if (a.x >= 0 && a.y >= 0 && static_cast<i64>(a.x) < W && static_cast<i64>(a.y) < H) {
      put_inside(static_cast<std::uint32_t>(a.y), static_cast<std::uint32_t>(a.x),
                 static_cast<std::uint32_t>(a.x));
    }
  }
}

}  // namespace quarne::draw
