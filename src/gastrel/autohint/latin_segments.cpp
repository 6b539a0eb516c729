// Latin segments and edges: runs of points moving along a dimension's stem
// direction, paired into stems and serifs, grouped by position into edges.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "gastrel/autohint/latin.h"
#include "gastrel/fixed.h"

namespace gastrel::autohint::latin {

namespace {

// Bounds the work of link_segments_inner, which compares segments pairwise.
constexpr std::size_t MAX_SEGMENTS = 1000;

int axis_index(Dimension d) { return static_cast<int>(d); }

// Clamps instead of wrapping, so coordinates beyond 16 bits keep their side of zero.
std::int16_t sat16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// What building a segment needs beyond the record itself.
struct Extent {
  // Here u runs across the stem and v along it. The on-curve bounds are tracked apart from the
  // full ones because roundness depends on how far on-curve points reach.
  std::int32_t min_u, max_u, min_v, max_v;
  std::int32_t min_on = 32000, max_on = -32000;
  std::size_t min_v_point, max_v_point;

  void start(const HintPoint& p, std::size_t k) {
    min_u = max_u = p.u;
    min_v = max_v = p.v;
    // Inverted bounds mean no on-curve point yet. Left that way, their span is -64000, which set_v
    // counts as short.
    min_on = 32000;
    max_on = -32000;
    if (!(p.flags & POINT_OFF_CURVE)) min_on = max_on = p.v;
    min_v_point = max_v_point = k;
  }
  void add(const HintPoint& p, std::size_t k) {
    min_u = std::min(min_u, p.u);
    max_u = std::max(max_u, p.u);
    // The index of the extreme point is kept along with its value, since set_v needs to know
    // whether that point is off-curve.
    if (p.v < min_v) min_v = p.v, min_v_point = k;
    if (p.v > max_v) max_v = p.v, max_v_point = k;
    if (!(p.flags & POINT_OFF_CURVE)) min_on = std::min(min_on, p.v), max_on = std::max(max_on, p.v);
  }
  void unite(const Extent& o) {
    min_u = std::min(min_u, o.min_u);
    max_u = std::max(max_u, o.max_u);
    if (o.min_v < min_v) min_v = o.min_v, min_v_point = o.min_v_point;
    if (o.max_v > max_v) max_v = o.max_v, max_v_point = o.max_v_point;
    // Inverted bounds from a side without on-curve points lose to any real ones, so no special
    // case is needed.
    min_on = std::min(min_on, o.min_on);
    max_on = std::max(max_on, o.max_on);
  }
};

// The position is the middle of the range across the stem and delta is half its width: 100 to 105
// gives 102 and 2.
void set_u(Segment& s, const Extent& e) {
  s.pos = sat16((std::int64_t{e.min_u} + e.max_u) >> 1);
  s.delta = sat16((std::int64_t{e.max_u} - e.min_u) >> 1);
}

void set_v(Segment& s, const Extent& e, const std::vector<HintPoint>& pts, std::int32_t flat_threshold) {
  s.min_coord = sat16(e.min_v);
  s.max_coord = sat16(e.max_v);
  s.height = sat16(std::int64_t{e.max_v} - e.min_v);
  const bool off = (pts[e.min_v_point].flags & POINT_OFF_CURVE) || (pts[e.max_v_point].flags & POINT_OFF_CURVE);
  // Round needs both a short on-curve span and an off-curve point at one of the two ends. A long
  // straight part keeps the segment straight even if its ends curve. The assignment replaces any
  // earlier flags.
  s.flags = (std::int64_t{e.max_on} - e.min_on < flat_threshold && off) ? EDGE_ROUND : 0;
}

// Whether k starts a contour ring of its own (and not an empty contour's place).
bool ring_start(const GlyphHints& h, std::size_t ci) {
  const std::size_t s = h.contours[ci];
  if (s >= h.points.size()) return false;
  // Two contours with the same start mean the first is empty. Skipping it keeps the points from
  // being walked twice.
  if (ci + 1 < h.contours.size() && h.contours[ci + 1] == s) return false;
  const std::size_t e = h.points[s].prev;
  // The last point must lead back to the start, since the walk in compute_segments ends only when
  // it returns there.
  return e >= s && h.points[e].next == s;
}

// Font units of a 26.6 distance at a 16.16 scale, with the scale's sign.
std::int32_t font_units(std::int64_t amount_26_6_shifted, std::int32_t scale) {
  // A zero scale has no finite answer, so the largest value stands in for it.
  if (scale == 0) return 0x7FFFFFFF;
  const std::int64_t a = std::abs(std::int64_t{scale});
  // The amount is a 26.6 distance shifted left by 16, and division rounds to nearest. Half a
  // pixel, 0x200000, at a scale of 0x8000 gives 64 font units.
  const std::int64_t v = (std::abs(amount_26_6_shifted) + a / 2) / a;
  const bool negative = (amount_26_6_shifted < 0) != (scale < 0);
  return clamp32(negative ? -v : v);
}

}  // namespace

// Walks each contour once around, opening a segment where a point leaves along the stem direction
// and closing it where that direction changes. Segments that touch are merged. Points must already
// have their in and out directions. Links and edges are left to the later steps, which work on the
// list built here.
void compute_segments(GlyphHints& hints, Dimension dim) {
  auto& pts = hints.points;
  AxisHints& axis = hints.axis[axis_index(dim)];
  const std::int32_t flat_threshold = hints.metrics ? hints.metrics->units_per_em / 14 : 146;
  // Fills u and v for this dimension; they are overwritten by the next call, so both must be read
  // before switching dimensions.
  for (auto& p : pts) {
    p.u = dim == Dimension::Horz ? p.fx : p.fy;
    p.v = dim == Dimension::Horz ? p.fy : p.fx;
  }
  const bool horz = dim == Dimension::Horz;
  const std::int8_t major = horz ? (hints.reversed ? DIR_UP : DIR_DOWN) : (hints.reversed ? DIR_LEFT : DIR_RIGHT);
  axis.major_dir = major;
  // Up and down have magnitude 2, left and right magnitude 1, so the sign is ignored and both ways
  // along the stem qualify.
  auto on_axis = [&](std::int8_t d) { return d != 0 && std::abs(d) == (horz ? 2 : 1); };
  auto& segs = axis.segments;
  segs.clear();
  // Every push to segs needs a matching push here, because merging takes the back of both lists as
  // the same segment.
  std::vector<Extent> extents;  // parallel to segs

  for (std::size_t ci = 0; ci < hints.contours.size(); ++ci) {
    if (!ring_start(hints, ci)) continue;
    std::size_t start = hints.contours[ci];
    // A stem running through the contour's first point stays one segment.
    if (!(pts[start].flags & POINT_NO_SEGMENT) && on_axis(pts[start].out_dir) &&
        on_axis(pts[pts[start].prev].out_dir)) {
      std::size_t p = start;
      for (;;) {
        const std::size_t q = pts[p].prev;
        // Goes back until the preceding point no longer leaves along the axis. A contour that runs
        // along it everywhere ends the loop on returning to its start.
        if (!on_axis(pts[q].out_dir)) break;
        p = q;
        if (p == start) break;
      }
      start = p;
    }

    const std::size_t contour_first_segment = segs.size();
    bool open = false;
    Segment cur;
    Extent ext{};
    int visits = 0;
    for (std::size_t p = start;; p = pts[p].next) {
      const HintPoint& pt = pts[p];
      // The start point is visited twice: first to open a segment, then to close the one still
      // open when the contour comes round.
      const bool second_visit = p == start && ++visits == 2;
      if (open) {
        ext.add(pt, p);
        // The closing point has already been added to the extent, so a segment includes both its
        // ends.
        if ((pt.flags & POINT_NO_SEGMENT) || p == start || pt.out_dir != cur.dir) {
          open = false;
          const bool first_of_contour = segs.size() == contour_first_segment;
          // A segment stands alone if it is the contour's first, ends at a point barred from
          // segments, or does not begin where the last one ended. Otherwise it is merged into that
          // last one.
          if (first_of_contour || (pt.flags & POINT_NO_SEGMENT) || cur.first != segs.back().last) {
            cur.last = p;
            set_u(cur, ext);
            set_v(cur, ext, pts, flat_threshold);
            segs.push_back(cur);
            extents.push_back(ext);
          } else {
            Segment& prev = segs.back();
            Extent& pe = extents.back();
            prev.last = p;
            // The same incoming direction at both ends lets the two count as one run, with their
            // extents simply joined.
            if (pts[cur.first].in_dir == pt.in_dir) {
              pe.unite(ext);
              set_u(prev, pe);
              set_v(prev, pe, pts, flat_threshold);
            } else {
              const std::int64_t new_range = std::int64_t{ext.max_v} - ext.min_v;
              const std::int64_t old_range = std::int64_t{pe.max_v} - pe.min_v;
              Extent u_union = pe;
              u_union.min_u = std::min(pe.min_u, ext.min_u);
              u_union.max_u = std::max(pe.max_u, ext.max_u);
              // Otherwise the longer part along the stem decides direction and length, and the
              // shorter one only widens the position range. A new part of 20 units after one of
              // 300 leaves the old coordinates; on a tie the new part wins.
              if (new_range < old_range) {
                pe.min_u = u_union.min_u;
                pe.max_u = u_union.max_u;
              } else {
                prev.first = cur.first;
                prev.dir = cur.dir;
                pe = ext;
                pe.min_u = u_union.min_u;
                pe.max_u = u_union.max_u;
                set_v(prev, pe, pts, flat_threshold);
              }
              set_u(prev, pe);
            }
          }
        }
      }
      // Leaves after closing but before opening, so the start point does not begin a second
      // segment.
      if (second_visit) break;
      // The same point may close one segment and open the next. A contour of a single point
      // qualifies through pt.prev == p, even without a direction along the axis.
      if (!open && !(pt.flags & POINT_NO_SEGMENT) && (on_axis(pt.out_dir) || pt.prev == p)) {
        // At most MAX_SEGMENTS; a glyph with more gets none.
        if (segs.size() >= MAX_SEGMENTS) {
          segs.clear();
          return;
        }
        open = true;
        cur = Segment{};
        cur.first = p;
        cur.dir = pt.out_dir;
        ext.start(pt, p);
      }
    }
  }

  // Lengthen each segment by half its neighbouring steps along the stem.
  for (auto& s : segs) {
    const std::int32_t vf = pts[s.first].v, vl = pts[s.last].v;
    // The points just outside the segment, one step before its first and one after its last.
    const std::int32_t vp = pts[pts[s.first].prev].v, vn = pts[pts[s.last].next].v;
    std::int64_t add = 0;
    // Only steps that continue the segment's own direction count. For v from 100 to 500 with
    // neighbours at 60 and 540, the height grows by 20 + 20 = 40, while min_coord and max_coord
    // stay.
    if (vf < vl) {
      if (vp < vf) add += (std::int64_t{vf} - vp) >> 1;
      if (vn > vl) add += (std::int64_t{vn} - vl) >> 1;
    } else {
      if (vp > vf) add += (std::int64_t{vp} - vf) >> 1;
      if (vn < vl) add += (std::int64_t{vl} - vn) >> 1;
    }
    s.height = sat16(std::int64_t{s.height} + add);
  }
}

// Finds for each segment the best partner of opposite direction; a mutual choice becomes a stem
// and a one-sided one a serif. Needs major_dir and the segments from compute_segments, and fills
// what compute_edges reads. Widths must be ascending, since the last one is taken as the largest.
void link_segments_inner(GlyphHints& hints, Dimension dim, std::size_t width_count, std::span<const AfWidth> widths) {
  AxisHints& axis = hints.axis[axis_index(dim)];
  auto& segs = axis.segments;
  const std::int64_t upem = hints.metrics ? hints.metrics->units_per_em : 2048;
  // At least 1, so the overlap that passes this test can safely divide len_score.
  const std::int64_t len_threshold = std::max<std::int64_t>(1, upem * 8 / 2048);
  const std::int64_t len_score = upem * 6000 / 2048;
  width_count = std::min(width_count, widths.size());
  const std::int64_t max_width = width_count > 0 ? widths[width_count - 1].org : 0;
  for (auto& s : segs) {
    // The starting score is also the limit: a pair scoring 32000 or more never links.
    s.score = 32000;
    s.link = s.serif = -1;
  }
  const std::int8_t major = axis.major_dir;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].dir != major) continue;
    for (std::size_t j = 0; j < segs.size(); ++j) {
      Segment& s1 = segs[i];
      Segment& s2 = segs[j];
      // Only a major segment with an opposite one at a higher position makes a pair, so each pair
      // is scored once and distances are positive.
      if (s2.dir != -major || s1.pos >= s2.pos) continue;
      const std::int64_t overlap = std::int64_t{std::min(s1.max_coord, s2.max_coord)} - std::max(s1.min_coord, s2.min_coord);
      if (overlap < len_threshold) continue;
      const std::int64_t dist = std::int64_t{s2.pos} - s1.pos;
      std::int64_t score;
      if (max_width < 1) {
        // Close and long-overlapping pairs score lowest. For an em of 2048 and a distance of 100,
        // an overlap of 600 gives 100 + 10 = 110 and one of 60 gives 200.
        score = dist + len_score / overlap;
      } else {
        // The distance relative to the largest known width, with 1024 for equal. Anything up to
        // that costs nothing; twice the width gives 1024 * 1024 / 3000 = 349. Beyond 11024 the
        // pair is ruled out.
        const std::int64_t q = (dist << 10) / max_width;
        const std::int64_t demerit = q > 11024 ? 32000 : q < 1025 ? 0 : (q - 1024) * (q - 1024) / 3000;
        score = demerit + len_score / overlap;
      }
      if (score < s1.score) {
        s1.score = static_cast<std::int32_t>(score);
        s1.link = static_cast<std::ptrdiff_t>(j);
      }
      if (score < s2.score) {
        s2.score = static_cast<std::int32_t>(score);
        s2.link = static_cast<std::ptrdiff_t>(i);
      }
    }
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    Segment& s = segs[i];
    if (s.link < 0) continue;
    const std::ptrdiff_t back = segs[s.link].link;
    // If A picked B but B picked C, A is no stem side: it loses its link and becomes a serif of C.
    if (back != static_cast<std::ptrdiff_t>(i)) {
      s.link = -1;
      s.serif = back;
    }
  }
}

// Groups segments at nearly the same position into edges, then connects the edges. Segments must
// be linked already, because the serif index affects which are dropped and link_edges carries
// links over to edges.
void compute_edges(GlyphHints& hints, Dimension dim, const AfLatinMetrics* metrics) {
  AxisHints& axis = hints.axis[axis_index(dim)];
  auto& segs = axis.segments;
  auto& edges = axis.edges;
  edges.clear();
  const bool horz = dim == Dimension::Horz;
  const std::int32_t scale = horz ? hints.x_scale : hints.y_scale;
  // One pixel of length in font units. The length of a segment in the horizontal dimension runs
  // vertically, hence y_scale; the other dimension has no minimum.
  const std::int32_t len_threshold = horz ? font_units(0x400000, hints.y_scale) : 0;
  const std::int32_t width_threshold = font_units(0x200000, scale);
  const std::int32_t edt = metrics ? metrics->axis[axis_index(dim)].edge_distance_threshold : 0;
  // The joining distance is capped at 16/64, a quarter pixel, then turned back into font units. A
  // threshold of 10 at scale 2.0 scales to 20, is capped to 16 and becomes 8 units.
  const std::int32_t capped = std::min(fix_mul(edt, scale), 16);
  const std::int32_t dist_threshold = font_units(std::int64_t{capped} * 0x10000, scale);

  auto attach = [&](std::size_t si, std::size_t ei) {
    Edge& e = edges[ei];
    // The segments of an edge form a ring through edge_next: the new one follows the old last and
    // points back to the first.
    segs[e.last].edge_next = static_cast<std::ptrdiff_t>(si);
    segs[si].edge_next = static_cast<std::ptrdiff_t>(e.first);
    segs[si].edge = static_cast<std::ptrdiff_t>(ei);
    e.last = si;
  };
  auto near_edge = [&](const Segment& s, bool same_dir) -> std::ptrdiff_t {
    for (std::size_t ei = 0; ei < edges.size(); ++ei) {
      if (same_dir && edges[ei].dir != s.dir) continue;
      // The comparison is strict, so a zero threshold, as without metrics, joins nothing and every
      // accepted segment opens its own edge.
      if (std::abs(std::int32_t{edges[ei].fpos} - s.pos) < dist_threshold) return static_cast<std::ptrdiff_t>(ei);
    }
    return -1;
  };

  for (std::size_t si = 0; si < segs.size(); ++si) {
    Segment& s = segs[si];
    if (s.dir == 0) continue;
    // Drops segments that are too short, spread over more than half a pixel, or are serifs under
    // one and a half times the minimum length.
    if (s.height < len_threshold || s.delta > width_threshold ||
        (s.serif >= 0 && 2 * std::int64_t{s.height} < 3 * std::int64_t{len_threshold})) {
      continue;
    }
    if (const auto ei = near_edge(s, true); ei >= 0) {
      attach(si, static_cast<std::size_t>(ei));
      continue;
    }
    open_edge(axis, si, scale);
  }
  // Segments without a direction come last, when all edges exist. They may join an edge of either
  // direction but never open one.
  for (std::size_t si = 0; si < segs.size(); ++si) {
    if (segs[si].dir != 0) continue;
    if (const auto ei = near_edge(segs[si], false); ei >= 0) attach(si, static_cast<std::size_t>(ei));
  }

  if (edges.size() >= 2) {
    // open_edge already keeps edges ascending, so the sort changes the order only for
    // top-to-bottom styles in the vertical dimension.
    const bool descending = !horz && metrics && metrics->top_to_bottom;
    std::vector<std::size_t> order(edges.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return descending ? edges[a].fpos > edges[b].fpos : edges[a].fpos < edges[b].fpos;
    });
    std::vector<std::ptrdiff_t> new_index(edges.size());
    std::vector<Edge> sorted;
    sorted.reserve(edges.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      new_index[order[k]] = static_cast<std::ptrdiff_t>(k);
      sorted.push_back(edges[order[k]]);
    }
    edges = std::move(sorted);
    for (auto& s : segs) {
      // Segments store edge indices, which the sort has changed. The edges' own first and last are
      // segment indices and stay valid.
      if (s.edge >= 0) s.edge = new_index[static_cast<std::size_t>(s.edge)];
    }
  }

  // Has to follow the sort, as it stores edge indices in the edges themselves.
  link_edges(axis);
}

// Inserts an edge in ascending position. At equal positions a major edge goes after the existing
// ones and any other before them.
void open_edge(AxisHints& axis, std::size_t si, std::int32_t scale) {
  auto& segs = axis.segments;
  auto& edges = axis.edges;
  Segment& s = segs[si];
  const bool major = s.dir == axis.major_dir;
  std::size_t at = 0;
  while (at < edges.size() && (major ? edges[at].fpos <= s.pos : edges[at].fpos < s.pos)) ++at;
  for (auto& other : segs) {
    // Inserting moves later edges up by one, so segments pointing at them must follow before the
    // new edge is put in.
    if (other.edge >= static_cast<std::ptrdiff_t>(at)) ++other.edge;
  }
  Edge e;
  e.first = e.last = si;
  e.fpos = s.pos;
  e.opos = e.pos = fix_mul(s.pos, scale);
  e.dir = s.dir;
  edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(at), e);
  s.edge = static_cast<std::ptrdiff_t>(at);
  // A ring of one: the segment follows itself until attach adds another.
  s.edge_next = static_cast<std::ptrdiff_t>(si);
}

// Derives each edge's link, serif and roundness from its segments. Every edge index in the
// segments must be final by now.
void link_edges(AxisHints& axis) {
  auto& segs = axis.segments;
  auto& edges = axis.edges;
  for (std::size_t ei = 0; ei < edges.size(); ++ei) {
    Edge& e = edges[ei];
    const auto self = static_cast<std::ptrdiff_t>(ei);
    int round = 0, straight = 0;
    std::size_t si = e.first;
    // The count bounds the walk to the number of segments even if the ring does not lead back to
    // its last member.
    for (std::size_t guard = 0; guard <= segs.size(); ++guard) {
      const Segment& s = segs[si];
      if (s.flags & EDGE_ROUND) ++round;
      else ++straight;
      // A serif relation counts only if the base segment made it into a different edge, and it
      // then goes before a link.
      const bool is_serif = s.serif >= 0 && segs[s.serif].edge >= 0 && segs[s.serif].edge != self;
      const bool linked = s.link >= 0 && segs[s.link].edge >= 0;
      if (is_serif || linked) {
        const Segment& other = segs[is_serif ? s.serif : s.link];
        std::ptrdiff_t cand = is_serif ? e.serif : e.link;
        if (cand < 0) {
          cand = other.edge;
        } else {
          const auto seg_dist = static_cast<std::uint16_t>(std::abs(std::int32_t{s.pos} - other.pos));
          const auto edge_dist = static_cast<std::uint16_t>(std::abs(std::int32_t{e.fpos} - edges[cand].fpos));
          // Among several candidates the nearer wins: the new one replaces the old if its segment
          // distance is smaller than the current edge distance.
          if (seg_dist < edge_dist) cand = other.edge;
        }
        if (cand >= 0 && cand != self) {
          if (is_serif) {
            e.serif = cand;
            e.flags |= EDGE_SERIF;
          } else {
            e.link = cand;
          }
        }
      }
      if (si == e.last || s.edge_next < 0) break;
      si = static_cast<std::size_t>(s.edge_next);
    }
    // The majority of segments decides, with a tie going to round: one round and one straight
    // segment make a round edge.
    e.flags = (round > 0 && straight <= round) ? EDGE_ROUND : 0;
    // An edge that is part of a stem is not treated as a serif as well.
    if (e.link >= 0 && e.serif >= 0) e.serif = -1;
  }
}

}  // namespace gastrel::autohint::latin
