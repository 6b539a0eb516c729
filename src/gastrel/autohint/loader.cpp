/*
 * Turns a glyph's outline and its scaled points into the point record that hinting works on. The
 * passes of reload depend on their order: coordinates are copied, contours are linked into rings,
 * the signed area gives the orientation, each point gets the directions of its two steps, and then
 * directions over longer runs replace those and decide which points are weak. The weak passes
 * share one table of far neighbours and edit it as they go. Separately, glyf_outline reads an
 * unscaled outline straight from the font's tables.
 */
#include "gastrel/autohint/loader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gastrel/tables.h"

namespace gastrel::autohint::loader {

namespace {

std::int16_t clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// The direction of a step: along an axis only when it leans that way more than 14 to 1.
std::int8_t direction_of(std::int32_t dx, std::int32_t dy) {
  // A step of (5, 71) is up because 14 * 5 = 70 < 71, while (5, 70) has no direction. Both tests
  // are strict, so a zero step gives DIR_NONE too.
  const std::int64_t ax = std::abs(std::int64_t{dx}), ay = std::abs(std::int64_t{dy});
  if (14 * ax < ay) return dy > 0 ? DIR_UP : DIR_DOWN;
  if (14 * ay < ax) return dx > 0 ? DIR_RIGHT : DIR_LEFT;
  return DIR_NONE;
}

std::int32_t manhattan(const HintPoint& a, const HintPoint& b) {
  return std::abs(std::int32_t{a.fx} - b.fx) + std::abs(std::int32_t{a.fy} - b.fy);
}

// A cheap length: the longer side plus three eighths of the shorter.
std::int32_t approx_length(const HintPoint& a, const HintPoint& b) {
  // Differences of 40 and 16 give 40 + (48 >> 3) = 46.
  const std::int32_t dx = std::abs(std::int32_t{a.fx} - b.fx), dy = std::abs(std::int32_t{a.fy} - b.fy);
  return std::max(dx, dy) + ((3 * std::min(dx, dy)) >> 3);
}

bool acceptable(const GlyphOutline& outline, std::size_t scaled_count) {
  if (scaled_count < outline.points.size()) return false;
  // Starting at -1 lets the first contour end at point 0. Equal ends pass, so ends 3, 3 describe a
  // second contour without points.
  std::int64_t prev = -1;
  for (auto e : outline.contour_ends) {
    if (std::int64_t{e} < prev || e >= outline.points.size()) return false;
    prev = e;
  }
  return true;
}

}  // namespace

bool reload(GlyphHints& hints, const GlyphOutline& outline, std::span<const ScaledPoint> scaled,
            std::int32_t units_per_em, std::int32_t offset) {
  // Clearing ahead of the check leaves a refused outline empty, and makes the later resize build
  // every point afresh, without flags or links from the previous glyph.
  hints.points.clear();
  hints.contours.clear();
  hints.contour_y_min.clear();
  hints.contour_y_max.clear();
  hints.reversed = 0;
  if (!acceptable(outline, scaled.size())) return false;

  const std::size_t n = outline.points.size();
  auto& pts = hints.points;
  pts.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    HintPoint& p = pts[k];
    const auto& src = outline.points[k];
    p.ox = p.x = scaled[k].x;
    p.oy = p.y = scaled[k].y;
    if (scaled[k].on_curve == 0) p.flags = (outline.is_cubic && (src.flags & 3) == 2) ? POINT_CUBIC : POINT_CONIC;
    p.fx = clamp16(std::int64_t{src.x} - offset);
    p.fy = clamp16(src.y);
  }

  // Contour rings.
  struct Ring {
    std::size_t first, last;
  };
  std::vector<Ring> rings;
  std::size_t start = 0;
  for (auto e : outline.contour_ends) {
    hints.contours.push_back(start);
    // An empty contour gets no ring but still an entry in contours and in both y lists, which
    // keeps the three parallel. Its range stays inverted, minimum above maximum.
    if (start <= e) {
      for (std::size_t k = start; k <= e; ++k) {
        pts[k].next = k == e ? start : k + 1;
        pts[k].prev = k == start ? e : k - 1;
      }
      rings.push_back({start, e});
    }
    std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = std::numeric_limits<std::int32_t>::min();
    for (std::size_t k = start; k <= e; ++k) {
      lo = std::min<std::int32_t>(lo, pts[k].fy);
      hi = std::max<std::int32_t>(hi, pts[k].fy);
    }
    hints.contour_y_min.push_back(lo);
    hints.contour_y_max.push_back(hi);
    start = std::size_t{e} + 1;
  }

  // Orientation from the signed area.
  std::int64_t area = 0;
  for (const Ring& r : rings) {
    for (std::size_t k = r.first; k <= r.last; ++k) {
      const HintPoint& p = pts[k];
      const HintPoint& q = pts[p.next];
      // The shoelace sum, twice the area: positive for a counter-clockwise contour with y up. A 10
      // by 10 square run that way adds 200.
      area += std::int64_t{q.fy} * p.fx - std::int64_t{p.fy} * q.fx;
    }
  }
  hints.reversed = area < 0 ? 1 : 0;

  for (auto& p : pts) {
    const HintPoint& pr = pts[p.prev];
    const HintPoint& nx = pts[p.next];
    p.in_dir = direction_of(std::int32_t{p.fx} - pr.fx, std::int32_t{p.fy} - pr.fy);
    p.out_dir = direction_of(std::int32_t{nx.fx} - p.fx, std::int32_t{nx.fy} - p.fy);
    if (std::abs(std::int32_t{p.fx} - pr.fx) < 50 && std::abs(std::int32_t{p.fy} - pr.fy) < 50) p.flags |= POINT_NEAR;
  }

  // Far neighbours: directions over runs of at least N units, short steps marked weak.
  std::vector<std::size_t> far_next(n), far_prev(n);
  for (std::size_t k = 0; k < n; ++k) far_next[k] = far_prev[k] = k;
  // Rounded down: 2048 units per em give 20, 1000 give 9.
  const std::int32_t near_limit = static_cast<std::int32_t>(std::int64_t{units_per_em} * 20 / 2048);
  for (const Ring& r : rings) {
    std::size_t l = r.first;
    for (;;) {
      const std::size_t back = pts[l].prev;
      // Walks back to a start point with a long step into it. With a limit of 9 that step is at
      // least 17, and its other end lies at most 8 from the last run's origin, so the closing run
      // measures at least 9 and does not mark the start weak. The second test stops the walk on a
      // ring of short steps.
      if (manhattan(pts[l], pts[back]) >= 2 * near_limit - 1 || back == r.first) break;
      l = back;
    }
    std::size_t o = l;
    for (std::size_t p = pts[o].next;; p = pts[p].next) {
      const std::int32_t dx = std::int32_t{pts[p].fx} - pts[o].fx, dy = std::int32_t{pts[p].fy} - pts[o].fy;
      // Measured from the run's origin, not from the previous point, so short steps add up until
      // they reach the limit.
      if (std::abs(dx) + std::abs(dy) < near_limit) {
        pts[p].flags |= POINT_WEAK;
        if (p == l) break;
        continue;
      }
      const std::int8_t dir = direction_of(dx, dy);
      pts[o].out_dir = dir;
      for (std::size_t q = pts[o].next; q != p; q = pts[q].next) pts[q].in_dir = pts[q].out_dir = dir;
      pts[p].in_dir = dir;
      far_next[o] = p;
      far_prev[p] = o;
      o = p;
      if (o == l) break;
    }
  }

  // Points on a monotonic turn between their far neighbours are weak.
  for (std::size_t k = 0; k < n; ++k) {
    HintPoint& p = pts[k];
    if ((p.flags & POINT_WEAK) || p.in_dir != DIR_NONE || p.out_dir != DIR_NONE) continue;
    const HintPoint& pp = pts[far_prev[k]];
    const HintPoint& ps = pts[far_next[k]];
    if ((ps.fx < p.fx) == (p.fx < pp.fx) && (ps.fy < p.fy) == (p.fy < pp.fy)) {
      p.flags |= POINT_WEAK;
      // Unlinking the point lets later points be compared with the neighbours beyond it.
      far_next[far_prev[k]] = far_next[k];
      far_prev[far_next[k]] = far_prev[k];
    }
  }

  for (std::size_t k = 0; k < n; ++k) {
    HintPoint& p = pts[k];
    if (p.flags & POINT_WEAK) continue;
    bool weak = false;
    if (p.flags & POINT_OFF_CURVE) {
      weak = true;
    } else if (p.in_dir != p.out_dir) {
      // Opposite directions are negatives of each other, so this catches a contour that doubles
      // back.
      weak = p.out_dir == -p.in_dir;
    } else if (p.in_dir != DIR_NONE) {
      weak = true;
    } else {
      const std::size_t pk = std::min(far_prev[k], n - 1), sk = std::min(far_next[k], n - 1);
      const std::int32_t span = approx_length(pts[pk], pts[sk]);
      // Weak when the detour through the point adds less than a sixteenth. For (0, 0), (80, 8),
      // (160, 0) it adds 83 + 83 - 160 = 6, below 10; with a height of 16 it adds 12 and the point
      // stays strong.
      if (approx_length(pts[pk], p) + approx_length(p, pts[sk]) - span < (span >> 4)) {
        weak = true;
        far_next[pk] = sk;
        far_prev[sk] = pk;
      }
    }
    if (weak) p.flags |= POINT_WEAK;
  }

  // The far links stay in the scratch fields as point indices: u forward, v backward.
  for (std::size_t k = 0; k < n; ++k) {
    pts[k].u = static_cast<std::int32_t>(far_next[k]);
    pts[k].v = static_cast<std::int32_t>(far_prev[k]);
  }
  return true;
}

std::optional<std::shared_ptr<const GlyphOutline>> glyf_outline(FontData& d, std::uint16_t glyph) {
  if (d.glyf_bytes.empty() || d.loca_bytes.empty()) return std::nullopt;
  ComponentBudget budget;
  // The context only points at the budget, so the budget must outlive the load; each call starts
  // with a new one.
  GlyfLoadContext ctx;
  ctx.budget = &budget;
  auto o = glyf::load_glyph_inner(d.glyf_bytes, d.loca_bytes, static_cast<std::uint16_t>(d.head.index_to_loc_format),
                                  glyph, d.hmtx, ctx);
  if (!o) return std::nullopt;
  return std::make_shared<const GlyphOutline>(std::move(*o));
}

}  // namespace gastrel::autohint::loader
