// Latin hint application: blue edges, stem placement, serifs, the points
// between edges, tilde and accent repair and the hinted advance.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/format.h"
#include "gastrel/autohint/accents.h"
#include "gastrel/autohint/cjk.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/autohint/loader.h"
#include "gastrel/autohint/trace.h"
#include "gastrel/fixed.h"
#include "gastrel/tables.h"

namespace gastrel::autohint::latin {

namespace {

// Hexadecimal digits for the trace, padded with zeros: hex(10, 2) gives "0a". The do loop makes
// sure that 0 still yields one digit.
std::string hex(std::uint32_t v, int min_digits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), DIGITS[v & 15]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(s.size()) < min_digits) s.insert(s.begin(), '0');
  return s;
}

// Starting values for a running minimum and maximum. Left unchanged they give a minimum above the
// maximum, which the contour code uses as the sign of "no extent".
constexpr std::int32_t NO_MIN = 0x7FFFFFFF;
constexpr std::int32_t NO_MAX = -0x7FFFFFFF - 1;

// Rounds 26.6 values to whole pixels of 64 units, halves upwards: 31 gives 0, 32 gives 64 and -32
// gives 0. The sum is formed in 64 bits before it is narrowed.
std::int32_t round_px(std::int64_t v) { return clamp32((v + 32) & ~std::int64_t{63}); }
std::int32_t sadd(std::int64_t a, std::int64_t b) { return clamp32(a + b); }

int axis_index(Dimension d) { return static_cast<int>(d); }

// Calls fn(point index) for every point of a segment, first to last along the ring.
template <class Fn>
void for_segment_points(const GlyphHints& h, const Segment& s, Fn fn) {
  // Follows the next links instead of counting indices, because a segment may run across the
  // contour's start. The guard ends the walk if the links do not reach s.last.
  std::size_t p = s.first;
  for (std::size_t guard = 0; guard <= h.points.size(); ++guard) {
    fn(p);
    if (p == s.last) break;
    p = h.points[p].next;
  }
}

// Calls fn(segment index) for every segment of an edge.
template <class Fn>
void for_edge_segments(const AxisHints& axis, const Edge& e, Fn fn) {
  // Walks the chain from e.first through edge_next, ending at e.last or at a negative link; the
  // guard bounds the walk on a chain that loops.
  std::size_t si = e.first;
  for (std::size_t guard = 0; guard <= axis.segments.size(); ++guard) {
    fn(si);
    const Segment& s = axis.segments[si];
    if (si == e.last || s.edge_next < 0) break;
    si = static_cast<std::size_t>(s.edge_next);
  }
}

// The per-contour point ranges of the outline, inclusive; empty contours have last < first.
struct ContourRange {
  // last is signed so that an empty contour starting at point 0 can be stored as last = -1.
  std::size_t first;
  std::ptrdiff_t last;
  bool empty() const { return last < static_cast<std::ptrdiff_t>(first); }
};

// Works on one glyph for the length of one call. It holds references to the hints and metrics, so
// both must outlive it, and the metrics object must not be replaced meanwhile.
struct Hinter {
  GlyphHints& h;
  // Read by align_weak_points; a Hinter that just places edges can leave it empty.
  std::vector<ContourRange> ranges;
  const AfLatinMetrics& m;
  std::int32_t ppem;

  std::int32_t& coord(HintPoint& p, Dimension d) { return d == Dimension::Horz ? p.x : p.y; }
  // The scaled position before hinting, from which shifts are measured; coord gives the position
  // being changed and font the one in font units.
  std::int32_t orig(const HintPoint& p, Dimension d) const { return d == Dimension::Horz ? p.ox : p.oy; }
  std::int32_t font(const HintPoint& p, Dimension d) const { return d == Dimension::Horz ? p.fx : p.fy; }
  std::uint16_t touch(Dimension d) const { return d == Dimension::Horz ? POINT_TOUCH_X : POINT_TOUCH_Y; }

  std::int32_t stem_width(Dimension dim, std::int32_t width, std::int32_t base_delta, std::uint8_t base_flags,
                          std::uint8_t stem_flags) const {
    const AfLatinAxis& a = m.axis[axis_index(dim)];
    return compute_stem_width(h.other_flags, ppem, dim == Dimension::Vert, width, base_delta, base_flags, stem_flags,
                              a.widths, a.width_count, a.extra_light);
  }

  // --- edges ---------------------------------------------------------------

  void hint_edges(Dimension dim) {
    // Four passes, each leaving alone the edges that an earlier one marked EDGE_DONE. Blue zones
    // go first because they are fixed heights, stems follow relative to the anchor, and serifs and
    // lone edges are fitted last around what is already placed.
    auto& edges = h.axis[axis_index(dim)].edges;
    const std::size_t n = edges.size();
    const bool vert = dim == Dimension::Vert;
    // A top-to-bottom style has its vertical edges in descending order, so the neighbour
    // comparisons are reversed through `below`.
    const bool descending = vert && m.top_to_bottom;
    // The index of the first edge placed, or -1. Its shift is the reference that carries the other
    // stems along.
    std::ptrdiff_t anchor = -1;
    bool some_unlinked = false;

    auto below = [&](std::int32_t a, std::int32_t b) { return descending ? a > b : a < b; };
    // Keeps an edge from crossing a neighbour when its stem is not thin against it.
    auto keep_order = [&](std::size_t i) {
      if (i == 0) return;
      Edge& e = edges[i];
      const Edge& prev = edges[i - 1];
      auto link_far = [&] {
        // Moving the edge onto prev leaves its stem with exactly this distance as width, so the
        // move is made just when more than 16 units, a quarter pixel, would remain.
        return e.link >= 0 && std::abs(std::int64_t{edges[e.link].pos} - prev.pos) > 16;
      };
      if (below(e.pos, prev.pos) && link_far()) e.pos = prev.pos;
      // The following edge counts once it is done, since until then its position is not final.
      if (i + 1 < n && (edges[i + 1].flags & EDGE_DONE) && below(edges[i + 1].pos, e.pos) && link_far()) {
        e.pos = edges[i + 1].pos;
      }
    };

    // a. Stems touching a blue zone.
    if (vert) {
      for (std::size_t i = 0; i < n; ++i) {
        Edge* e1 = &edges[i];
        if (e1->flags & EDGE_DONE) continue;
        Edge* e2 = e1->link >= 0 ? &edges[e1->link] : nullptr;
        if (e2 && e1->blue_edge && e2->blue_edge) {
          // A stem cannot sit on a neutral zone and another zone at once, so the neutral side
          // gives way. If neither side is neutral, both keep their zone and each is fitted on its
          // own turn.
          if (e2->flags & EDGE_NEUTRAL) {
            e2->blue_edge.reset();
            e2->flags &= ~EDGE_NEUTRAL;
          } else if (e1->flags & EDGE_NEUTRAL) {
            e1->blue_edge.reset();
            e1->flags &= ~(EDGE_NEUTRAL | EDGE_DONE);
          }
        }
        if (!e1->blue_edge) {
          if (!e2 || !e2->blue_edge) continue;
          // From here on e1 is the edge with a zone, whichever side of the stem the loop arrived
          // at.
          std::swap(e1, e2);
        }
        e1->pos = e1->blue_edge->fit;
        e1->flags |= EDGE_DONE;
        if (trace_on()) trace("[P1] E{}: snap to blue.fit={}", e1 - edges.data(), e1->pos);
        // The partner has no zone of its own, so it is set at the hinted width from the fitted
        // edge. The difference of the original positions keeps its sign and so puts the partner on
        // the correct side.
        if (e2 && !e2->blue_edge) {
          e2->pos = sadd(e1->pos, stem_width(dim, e2->opos - e1->opos, e1->pos - e1->opos, e1->flags, e2->flags));
          e2->flags |= EDGE_DONE;
        }
        if (anchor < 0) anchor = e1 - edges.data();
      }
    }

    // b. Stems.
    for (std::size_t i = 0; i < n; ++i) {
      Edge& e = edges[i];
      if (e.flags & EDGE_DONE) {
        if (vert && trace_on()) trace("[P2] E{} dim=Vert: DONE → skip", i);
        continue;
      }
      if (e.link < 0) {
        // Remembers that the last pass still has work; when all edges were linked and an anchor
        // exists, that pass is skipped.
        some_unlinked = true;
        continue;
      }
      Edge& l = edges[e.link];
      const std::int32_t org_len = clamp32(std::int64_t{l.opos} - e.opos);
      const std::int32_t cur_len = stem_width(dim, org_len, 0, e.flags, l.flags);
      // Picks the centre for a stem of up to 95 units from two places around the rounded centre,
      // the nearer one winning. With a centre of 70 and a width of 60, the rounded centre is 64,
      // the choices are 32 and 96, and 96 is nearer, so the stem covers 66 to 126, inside one
      // pixel.
      auto centred = [&](std::int64_t org_center) {
        const std::int64_t c = round_px(org_center);
        std::int64_t u1, u2;
        if (cur_len <= 64) {
          u1 = c - 32, u2 = c + 32;
        } else {
          u1 = c - 38, u2 = c + 26;
        }
        return std::llabs(u1 - org_center) < std::llabs(u2 - org_center) ? u1 : u2;
      };
      // The first stem without a placed edge before it has nothing to be relative to, so it is
      // fitted by its own original position and becomes the anchor.
      if (anchor < 0) {
        const std::int64_t org_center = std::int64_t{e.opos} + (org_len >> 1);
        if (cur_len <= 64) {
          e.pos = clamp32(centred(org_center) - cur_len / 2);
        } else if (cur_len <= 95) {
          e.pos = clamp32(centred(org_center) - (cur_len >> 1));
        } else {
          // From a pixel and a half upwards the edge itself goes to the grid instead of the
          // centre.
          e.pos = round_px(e.opos);
        }
        e.flags |= EDGE_DONE;
        anchor = static_cast<std::ptrdiff_t>(i);
        // The partner gets its position but no EDGE_DONE. On its own turn, if it links back, it
        // takes the branch for a finished partner, with a negative width that puts it on the far
        // side of this edge.
        l.pos = sadd(e.pos, stem_width(dim, org_len, e.pos - e.opos, e.flags, l.flags));
        continue;
      }
      const Edge& a = edges[anchor];
      // The original position carried along by the anchor's shift: if the anchor went from 100 to
      // 128, an edge at 300 is expected at 328.
      const std::int64_t org_pos = std::int64_t{e.opos} + a.pos - a.opos;
      if (trace_on()) {
        trace("[P2_REL] E{}↔E{} dim={}: anchor={} org_pos={} org_len={} el={}", i, e.link, dimension_name(dim),
              anchor, org_pos, org_len, int{m.axis[axis_index(dim)].extra_light});
      }
      if (l.flags & EDGE_DONE) {
        // With the partner fixed, the edge follows from the width alone. cur_len has the sign of
        // link minus edge, so the subtraction holds on either side.
        e.pos = clamp32(std::int64_t{l.pos} - cur_len);
      } else {
        const std::int64_t org_center = org_pos + (org_len >> 1);
        if (cur_len > 95) {
          // A wide stem can have one side on the grid, so both are tried and the one that moves
          // the centre less is kept. For org_pos 110, org_len 140 and cur_len 138, p1 is 128 and
          // p2 is 256 - 138 = 118; their centres miss 180 by 17 and 7, so 118 wins and the far
          // edge lands on 256.
          const std::int64_t p1 = round_px(org_pos), p2 = std::int64_t{round_px(org_pos + org_len)} - cur_len;
          const std::int64_t d1 = std::llabs(p1 + cur_len / 2 - org_center), d2 = std::llabs(p2 + cur_len / 2 - org_center);
          e.pos = clamp32(d1 < d2 ? p1 : p2);
          l.pos = sadd(e.pos, cur_len);
        } else {
          // Both edges are measured out from the fitted centre, so the pair is placed together and
          // the partner can be marked done.
          const std::int64_t centre = centred(org_center);
          e.pos = clamp32(centre - cur_len / 2);
          l.pos = clamp32(centre + cur_len / 2);
        }
        l.flags |= EDGE_DONE;
      }
      // Looks back alone, because the following edges may not have been placed yet.
      keep_order_back(edges, i, below);
      e.flags |= EDGE_DONE;
    }

    // c. Three evenly spaced stems stay even.
    if (!vert) keep_three_stems_even(edges, 8, false);

    // d. Serifs and lone edges.
    if (anchor >= 0 && !some_unlinked) return;
    const AxisHints& ax = h.axis[axis_index(dim)];
    // Widens lo..hi by the v of the end points of the edge's first and last segments; segments
    // between them in the chain are not looked at.
    auto span_of = [&](const Edge& e, std::int32_t& lo, std::int32_t& hi) {
      for (std::size_t si : {e.first, e.last}) {
        const Segment& s = ax.segments[si];
        for (std::size_t p : {s.first, s.last}) {
          lo = std::min(lo, h.points[p].v);
          hi = std::max(hi, h.points[p].v);
        }
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      Edge& e = edges[i];
      if (e.flags & EDGE_DONE) continue;
      bool placed = false;
      if (e.serif >= 0) {
        const Edge& s = edges[e.serif];
        const std::int64_t gap = std::llabs(std::int64_t{s.opos} - e.opos);
        // A serif more than 95 units from its base is too far to follow it and is placed like a
        // lone edge below.
        if (gap <= 95) {
          const std::size_t si = static_cast<std::size_t>(e.serif);
          const bool e_first = e.opos <= s.opos;
          const std::size_t pi = e_first ? i : si, qi = e_first ? si : i;
          bool left = false;
          // Looks for edges listed between the serif and its base. The search needs the list order
          // to agree with the original positions, so it is skipped when the indices run the other
          // way.
          if (pi < qi) {
            std::int32_t lo = NO_MIN, hi = NO_MAX;
            span_of(e, lo, hi);
            span_of(s, lo, hi);
            for (std::size_t k = pi + 1; k < qi && !left; ++k) {
              std::int32_t a = NO_MIN, b = NO_MAX;
              span_of(edges[k], a, b);
              // Two closed spans overlap when each begins no later than the other ends; touching
              // ends count.
              left = a <= hi && lo <= b;
            }
          }
          // The edge keeps the position it came with and stays unmarked, so later edges do not
          // take it as a placed neighbour.
          if (left) continue;
          if (gap < 80) {
            // The serif keeps its exact original distance: a serif at 60 whose base went from 100
            // to 128 is set to 88. Distances of 80 to 95 fall through to the general placement.
            e.pos = sadd(s.pos, std::int64_t{e.opos} - s.opos);
            placed = true;
          }
        }
      }
      if (!placed) {
        if (anchor < 0) {
          e.pos = round_px(e.opos);
          anchor = static_cast<std::ptrdiff_t>(i);
        } else {
          // Looks for the nearest finished edge on each side, passing over those still waiting.
          std::ptrdiff_t before = -1, after = -1;
          for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) - 1; k >= 0; --k) {
            if (edges[k].flags & EDGE_DONE) {
              before = k;
              break;
            }
          }
          for (std::size_t k = i + 1; k < n; ++k) {
            if (edges[k].flags & EDGE_DONE) {
              after = static_cast<std::ptrdiff_t>(k);
              break;
            }
          }
          if (before >= 0 && after >= 0) {
            const Edge &b = edges[before], &nx = edges[after];
            // Both neighbours started at the same place, so there is no span to divide by and the
            // edge joins them.
            if (b.opos == nx.opos) {
              e.pos = b.pos;
            } else {
              // Linear interpolation between the two neighbours. With 100 moved to 128 and 300 to
              // 320, an edge at 150 gets 128 + 50 * 192 / 200 = 176. The division works on
              // magnitudes, so the sign is worked out apart from it.
              const std::int64_t f1 = std::int64_t{e.opos} - b.opos, f2 = std::int64_t{nx.pos} - b.pos,
                                 f3 = std::int64_t{nx.opos} - b.opos;
              const std::int64_t q = fixed::gt_mul_div_long(std::llabs(f1), std::llabs(f2), std::llabs(f3));
              const bool negative = ((f1 < 0) != (f2 < 0)) != (f3 < 0);
              e.pos = sadd(b.pos, negative ? -q : q);
            }
          } else {
            // With a finished edge on one side at most, the distance from the anchor is rounded to
            // half pixels: an offset of 50 becomes 64.
            const Edge& a = edges[anchor];
            e.pos = sadd(a.pos, (std::int64_t{e.opos} - a.opos + 16) & ~std::int64_t{31});
          }
        }
      }
      e.flags |= EDGE_DONE;
      keep_order(i);
    }
  }

  template <class Below>
  static void keep_order_back(std::vector<Edge>& edges, std::size_t i, Below below) {
    // The backward half of keep_order, under the same condition that more than 16 units of stem
    // must remain.
    if (i == 0) return;
    Edge& e = edges[i];
    const Edge& prev = edges[i - 1];
    if (below(e.pos, prev.pos) && e.link >= 0 && std::abs(std::int64_t{edges[e.link].pos} - prev.pos) > 16) {
      e.pos = prev.pos;
    }
  }

  // --- points --------------------------------------------------------------

  // Every point of an edge takes its position; the CJK rules without the
  // dimension's snap flag move the points by the edge's shift instead.
  void align_edge_points(Dimension dim) {
    const AxisHints& ax = h.axis[axis_index(dim)];
    const std::uint32_t snap = dim == Dimension::Horz ? HINTS_HORZ_SNAP : HINTS_VERT_SNAP;
    const bool shift = m.cjk_class != 0 && !(h.other_flags & snap);
    for (const Edge& e : ax.edges) {
      const std::int64_t moved = std::int64_t{e.pos} - e.opos;
      for_edge_segments(ax, e, [&](std::size_t si) {
        for_segment_points(h, ax.segments[si], [&](std::size_t p) {
          HintPoint& pt = h.points[p];
          coord(pt, dim) = shift ? sadd(orig(pt, dim), moved) : e.pos;
          // The touch mark makes the strong pass skip the point and the weak pass use it as a
          // reference.
          pt.flags |= touch(dim);
        });
      });
    }
  }

  void align_strong_points(Dimension dim) {
    const AxisHints& ax = h.axis[axis_index(dim)];
    if (ax.edges.empty()) return;
    // Edges may be stored in descending order, while the search below needs ascending font
    // positions; sorting pointers leaves the edges and their link indices alone.
    std::vector<const Edge*> sorted;
    sorted.reserve(ax.edges.size());
    for (const Edge& e : ax.edges) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Edge* a, const Edge* b) { return a->fpos < b->fpos; });
    const Edge& first = *sorted.front();
    const Edge& last = *sorted.back();
    const std::uint16_t t = touch(dim);
    for (HintPoint& p : h.points) {
      // Touched points already have their place, and weak ones are left for interpolation along
      // the contour.
      if (p.flags & (t | POINT_WEAK)) continue;
      const std::int32_t u = font(p, dim);
      std::int64_t c;
      // Outside the outermost edges nothing gives a scale, so the point moves by the shift of the
      // nearest edge.
      if (u <= first.fpos) {
        c = std::int64_t{orig(p, dim)} + first.pos - first.opos;
      } else if (u > last.fpos) {
        c = std::int64_t{orig(p, dim)} + last.pos - last.opos;
      } else {
        // The earlier branches leave first.fpos < u <= last.fpos, so the search finds an edge that
        // is neither the end nor the first one, and `it - 1` below is valid.
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), u,
                                         [](const Edge* e, std::int32_t v) { return e->fpos < v; });
        const Edge& next = **it;
        if (next.fpos == u) {
          c = next.pos;
        } else {
          const Edge& prev = **(it - 1);
          // Hinted distance over font distance between the two edges. The font distance is
          // positive here, since u lies strictly between them.
          const std::int32_t ratio = fix_div(clamp32(std::int64_t{next.pos} - prev.pos), next.fpos - prev.fpos);
          c = std::int64_t{prev.pos} + fix_mul(u - prev.fpos, ratio);
        }
      }
      coord(p, dim) = clamp32(c);
      p.flags |= t;
    }
  }

  void align_weak_points(Dimension dim) {
    auto& pts = h.points;
    const std::uint16_t t = touch(dim);
    // Loads u with the current and v with the unhinted coordinate, so that iup_interp need not
    // know the dimension. Earlier contents of u and v are overwritten; u is written back at the
    // end.
    for (auto& p : pts) {
      p.u = coord(p, dim);
      p.v = orig(p, dim);
    }
    std::vector<std::size_t> touched;
    for (const ContourRange& r : ranges) {
      if (r.empty()) continue;
      const auto last = static_cast<std::size_t>(r.last);
      touched.clear();
      for (std::size_t k = r.first; k <= last; ++k) {
        if (pts[k].flags & t) touched.push_back(k);
      }
      // Without a touched point there is no reference, and the contour keeps its coordinates.
      if (touched.empty()) continue;
      if (touched.size() == 1) {
        const HintPoint& ref = pts[touched[0]];
        // One reference gives a shift but no scale, so the whole contour moves rigidly with it.
        const std::int64_t shift = std::int64_t{ref.u} - ref.v;
        for (std::size_t k = r.first; k <= last; ++k) {
          if (k != touched[0]) pts[k].u = sadd(pts[k].v, shift);
        }
        continue;
      }
      for (std::size_t j = 0; j + 1 < touched.size(); ++j) {
        // For neighbouring touched points first exceeds last, and iup_interp returns at once.
        iup_interp(pts, touched[j] + 1, touched[j + 1] - 1, pts[touched[j]], pts[touched[j + 1]]);
      }
      // The stretch from the last touched point round to the first crosses the contour's start, so
      // it is handled as up to two index ranges with the same pair of references.
      const HintPoint &a = pts[touched.back()], &b = pts[touched.front()];
      if (touched.back() < last) iup_interp(pts, touched.back() + 1, last, a, b);
      if (touched.front() > r.first) iup_interp(pts, r.first, touched.front() - 1, a, b);
    }
    for (auto& p : pts) coord(p, dim) = p.u;
  }

  void hint_dimension(Dimension dim) {
    // The order matters: edges are placed first, their points then take the positions, strong
    // points follow the edges, and weak points need the touch marks of both earlier steps.
    if (m.cjk_class) cjk::hint_edges(h, dim);
    else hint_edges(dim);
    align_edge_points(dim);
    align_strong_points(dim);
    align_weak_points(dim);
  }
};

}  // namespace

std::int32_t snap_to_width(std::int32_t d, std::span<const AfWidth> widths, std::size_t n) {
  if (n == 0) return d;
  // Widths 98 units or more away are not considered; if none is nearer, the reference is d itself
  // and d comes back unchanged.
  std::int32_t best = 64 + 32 + 2, reference = d;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t dist = clamp32(std::llabs(std::int64_t{d} - widths[i].cur));
    if (dist < best) {
      best = dist;
      reference = widths[i].cur;
    }
  }
  // The width is replaced while it is within 48 units of the rounded reference on its own side.
  // For a reference of 70, which rounds to 64, a width of 100 is below 112 and becomes 70, while
  // 120 stays as it is.
  const std::int64_t r = round_px(reference);
  if (d < reference) {
    if (d > r - 48) d = reference;
  } else if (d < r + 48) {
    d = reference;
  }
  return d;
}

void keep_three_stems_even(std::vector<Edge>& edges, std::int64_t max_difference, bool linked_to_next) {
  const std::size_t n = edges.size();
  if (n != 6 && n != 12) return;
  // Picks the same edge of each of the three stems: 0, 2 and 4 when the glyph has stem edges
  // alone, 1, 5 and 9 when each stem has four edges.
  const std::size_t i1 = n == 6 ? 0 : 1, i2 = n == 6 ? 2 : 5, i3 = n == 6 ? 4 : 9;
  if (linked_to_next) {
    for (std::size_t i : {i1, i2, i3}) {
      if (edges[i].link != static_cast<std::ptrdiff_t>(i + 1)) return;
    }
  }
  Edge &e1 = edges[i1], &e2 = edges[i2], &e3 = edges[i3];
  const std::int64_t d1 = std::int64_t{e2.opos} - e1.opos, d2 = std::int64_t{e3.opos} - e2.opos;
  // Compares the original distances, so hinting cannot make uneven stems pass as even.
  if (std::llabs(d1 - d2) >= max_difference) return;
  // Mirrors the first stem about the second: positions 64 and 256 put the third at 448.
  const std::int32_t target = clamp32(2 * std::int64_t{e2.pos} - e1.pos);
  const std::int64_t shift = std::int64_t{target} - e3.pos;
  e3.pos = target;
  e3.flags |= EDGE_DONE;
  if (e3.link >= 0) {
    // The partner moves by the same amount, which keeps the third stem's width.
    edges[e3.link].pos = sadd(edges[e3.link].pos, shift);
    edges[e3.link].flags |= EDGE_DONE;
  }
  // The outermost two edges of the last group of four follow as well, keeping their distance to
  // the stem.
  if (n == 12) {
    edges[8].pos = sadd(edges[8].pos, shift);
    edges[11].pos = sadd(edges[11].pos, shift);
  }
}

std::int32_t compute_stem_width(std::uint32_t other_flags, std::int32_t ppem, bool vertical, std::int32_t width,
                                std::int32_t base_delta, std::uint8_t base_flags, std::uint8_t stem_flags,
                                std::span<const AfWidth> widths, std::size_t count, std::uint8_t extra_light) {
  // Without stem adjustment, or for an extra light face, widths pass through unchanged.
  if (!(other_flags & HINTS_STEM_ADJUST) || extra_light) return width;
  count = std::min(count, widths.size());
  // The rules work on the magnitude; finish puts the sign of width back.
  std::int64_t d = std::llabs(std::int64_t{width});
  const auto finish = [&](std::int64_t v) { return clamp32(width < 0 ? -v : v); };
  if (vertical && (other_flags & HINTS_VERT_SNAP)) {
    d = snap_to_width(clamp32(d), widths, count);
    // At least one pixel, and rounding up starts at 48 units past a whole pixel: 111 gives 64 and
    // 112 gives 128.
    d = d < 64 ? 64 : (d + 16) & ~std::int64_t{63};
    return finish(d);
  }
  if (!vertical && (other_flags & HINTS_HORZ_SNAP)) {
    const std::int64_t o = snap_to_width(clamp32(d), widths, count);
    if (other_flags & HINTS_MONO) {
      d = o < 64 ? 64 : (o + 32) & ~std::int64_t{63};
    } else if (o < 48) {
      // Halfway between the width and a full pixel, so a thin stem is strengthened without
      // becoming solid: 40 gives 52.
      d = (o + 64) >> 1;
    } else if (o > 127) {
      d = (o + 32) & ~std::int64_t{63};
    } else {
      // From 48 to 127 the result is one or two pixels, 106 being the first to give two, but just
      // when the width before snapping is less than 16 units from it. So 70 becomes 64, while 110
      // is 18 away from 128 and stays.
      const std::int64_t r = (o + 22) & ~std::int64_t{63};
      if (std::llabs(d - r) < 16) d = r;
      else if (d < 48) d = (d + 64) >> 1;
    }
    return finish(d);
  }
  // Vertical serifs thinner than three pixels keep their scaled thickness.
  if (vertical && (stem_flags & EDGE_SERIF) && d < 192) return width;
  // Sets a minimum: a round stem under 80 units becomes one pixel, a straight one is raised to 56.
  if (base_flags & EDGE_ROUND) {
    if (d < 80) d = 64;
  } else if (d < 56) {
    d = 56;
  }
  // Widths less than 40 units from the first standard width all take it, which makes the stems of
  // a glyph match; the result is not less than 48.
  if (count > 0 && std::llabs(std::int64_t{widths[0].cur} - d) < 40) {
    return finish(std::max<std::int64_t>(widths[0].cur, 48));
  }
  if (d < 192) {
    // Below three pixels just the fraction is adjusted: 10 to 31 becomes 10, 32 to 53 becomes 54,
    // and others stay. So 90 gives 74 and 100 gives 118.
    const std::int64_t r = d & 63, base = d & ~std::int64_t{63};
    if (r < 10) {
    } else if (r < 32) {
      d = base + 10;
    } else if (r < 54) {
      d = base + 54;
    }
  } else {
    std::int64_t b = 0;
    // When the base edge moved in the direction of the stem, part of that shift is taken off the
    // width to hold the far edge back: all of it below 10 ppem, fading to none at 30. With width
    // 230, shift 20 and 20 ppem, b is 10 and the result is 192 instead of 256.
    if ((width < 0) == (base_delta < 0)) {
      const std::int64_t bd = std::llabs(std::int64_t{base_delta});
      if (ppem < 10) b = bd;
      else if (ppem < 30) b = bd * (30 - ppem) / 20;
    }
    d = (d - b + 32) & ~std::int64_t{63};
  }
  return finish(d);
}

void iup_interp(std::span<HintPoint> pts, std::size_t first, std::size_t last, const HintPoint& ref1,
                const HintPoint& ref2) {
  // Adjacent references give an empty range, with last before first.
  if (last < first || last >= pts.size()) return;
  // Orders the references by original coordinate, so the comparisons below can speak of a low and
  // a high one.
  const bool swap = ref1.v > ref2.v;
  const std::int64_t vl = swap ? ref2.v : ref1.v, ul = swap ? ref2.u : ref1.u;
  const std::int64_t vh = swap ? ref1.v : ref2.v, uh = swap ? ref1.u : ref2.u;
  // References that coincide before or after hinting give no usable slope, and equal v would make
  // the divisor zero.
  if (vl == vh || ul == uh) {
    for (std::size_t k = first; k <= last; ++k) {
      const std::int64_t v = pts[k].v;
      pts[k].u = clamp32(v > vl && v < vh ? ul : v > vh ? v + (uh - vh) : v + (ul - vl));
    }
    return;
  }
  // Between the references a point is scaled, outside them it moves with the nearer one. With 100
  // moved to 110 and 200 to 220, a point at 150 gets 110 + 55 = 165.
  const std::int32_t s = fix_div(clamp32(uh - ul), clamp32(vh - vl));
  for (std::size_t k = first; k <= last; ++k) {
    const std::int64_t v = pts[k].v;
    if (v <= vl) pts[k].u = clamp32(v + (ul - vl));
    else if (v >= vh) pts[k].u = clamp32(v + (uh - vh));
    else pts[k].u = clamp32(ul + fix_mul(s, clamp32(v - vl)));
  }
}

}  // namespace gastrel::autohint::latin

namespace gastrel::autohint::latin {

namespace {

// The inclusive point range of contour c; last < first when it is empty.
ContourRange contour_range(const GlyphHints& h, std::size_t c) {
  const std::size_t s = h.contours[c];
  const std::size_t next = c + 1 < h.contours.size() ? h.contours[c + 1] : h.points.size();
  // A start beyond the points, or a next start that is not later, gives the empty range {s, s -
  // 1}.
  if (s >= h.points.size() || next <= s) return {s, static_cast<std::ptrdiff_t>(s) - 1};
  std::size_t e = next - 1;
  // The first point's prev link names the end of the ring; when that comes before the next
  // contour's start, the points after it are left out.
  const std::size_t ring_end = h.points[s].prev;
  if (ring_end >= s && ring_end < e) e = ring_end;
  return {s, static_cast<std::ptrdiff_t>(e)};
}

template <class Fn>
void for_contour_points(const GlyphHints& h, std::size_t c, Fn fn) {
  const ContourRange r = contour_range(h, c);
  for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(r.first); k <= r.last; ++k) fn(static_cast<std::size_t>(k));
}

std::size_t contour_size(const GlyphHints& h, std::size_t c) {
  const ContourRange r = contour_range(h, c);
  return r.empty() ? 0 : static_cast<std::size_t>(r.last) - r.first + 1;
}

void move_contour(GlyphHints& h, std::size_t c, std::int64_t amount) {
  // Moves the current y alone. The stored extrema are stale afterwards, so callers recompute them
  // before reading heights or bounds.
  for_contour_points(h, c, [&](std::size_t k) { h.points[k].y = sadd(h.points[k].y, amount); });
}

std::int32_t height_of(const GlyphHints& h, std::size_t c) {
  return clamp32(std::int64_t{h.contour_y_max[c]} - h.contour_y_min[c]);
}

std::size_t find_lowest_contour(const GlyphHints& h) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < h.contours.size(); ++c) {
    // The lowest bottom wins, and on a tie the lower top.
    if (h.contour_y_min[c] < h.contour_y_min[best] ||
        (h.contour_y_min[c] == h.contour_y_min[best] && h.contour_y_max[c] < h.contour_y_max[best])) {
      best = c;
    }
  }
  return best;
}

// The thickness of a tilde's wave: the thinnest of its turning points.
std::int32_t tilde_thickness(const GlyphHints& h, std::size_t t, std::int32_t a, std::int32_t b) {
  const auto& pts = h.points;
  const std::int64_t height = std::int64_t{b} - a;
  std::int64_t w = -1;
  auto on = [&](std::size_t k) { return !(pts[k].flags & POINT_OFF_CURVE); };
  // Finds the y of the nearest on-curve point in one direction, or of k itself when the ring has
  // no other.
  auto nearest_on = [&](std::size_t k, bool forward) {
    std::size_t q = k;
    for (std::size_t guard = 0; guard < pts.size(); ++guard) {
      q = forward ? pts[q].next : pts[q].prev;
      if (on(q) || q == k) break;
    }
    return pts[q].y;
  };
  for_contour_points(h, t, [&](std::size_t k) {
    const HintPoint& p = pts[k];
    const HintPoint &pr = pts[p.prev], &nx = pts[p.next];
    // Accepts an on-curve point between two off-curve ones at the same height, a flat turning
    // point of the curve, unless it lies on the outline's top or bottom.
    if (!on(k) || on(p.prev) || on(p.next) || pr.y != p.y || nx.y != p.y || p.y == a || p.y == b) return;
    const std::int32_t before = nearest_on(k, false), after = nearest_on(k, true);
    std::int64_t thick;
    // A local low point is measured from the bottom of the contour and a local high point from its
    // top.
    if (p.y < before && p.y < after) thick = std::int64_t{p.y} - a;
    else if (p.y > before && p.y > after) thick = std::int64_t{b} - p.y;
    else return;
    // Dips of less than an eighth of the height are ignored, since they would make the wave look
    // far too thin.
    if (thick < height / 8) return;
    if (w < 0 || thick < w) w = thick;
  });
  // With no turning point found the thickness is 0, and the stretch functions then aim at a height
  // of one pixel.
  return w < 0 ? 0 : clamp32(w);
}

void mark_fixed_contours(GlyphHints& h, bool above, std::int32_t bound) {
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    const std::int32_t lo = h.contour_y_min[c], hi = h.contour_y_max[c];
    // Flat or tiny contours are passed over. The bound is inclusive, so the tilde whose own bottom
    // or top is passed in gets marked too.
    if (lo >= hi || (above ? lo < bound : hi > bound)) continue;
    for_contour_points(h, c, [&](std::size_t k) {
      HintPoint& p = h.points[k];
      p.flags |= POINT_NO_SEGMENT;
      // Touched on-curve points are skipped by the strong pass and serve as references in the weak
      // pass, so the off-curve points between them follow.
      if (!(p.flags & POINT_OFF_CURVE)) p.flags |= POINT_TOUCH_Y;
    });
  }
}

// Stretches a bottom tilde to its wave thickness plus a pixel, anchored at its top.
void stretch_bottom_tilde(GlyphHints& h, std::size_t t) {
  const auto [a, b] = contour_y_bounds(h, t);
  if (a >= b) return;
  const std::int64_t height = std::int64_t{b} - a;
  const std::int64_t f = std::int64_t{tilde_thickness(h, t, a, b)} + 64;
  // Comes before the height test, so the contours are marked even when no stretch is needed.
  mark_fixed_contours(h, false, b);
  if (height >= f) return;
  for_contour_points(h, t, [&](std::size_t k) {
    HintPoint& p = h.points[k];
    p.y = clamp32(b + f * (std::int64_t{p.y} - b) / height);
  });
}

std::int32_t zone_shoot(const AfLatinMetrics& m, std::uint32_t flag, bool& found) {
  const AfLatinAxis& a = m.axis[1];
  for (std::size_t i = 0; i < std::min(a.blue_count, a.blues.size()); ++i) {
    const AfLatinBlue& z = a.blues[i];
    // The first active zone with the flag supplies the value. The 0 returned otherwise is a
    // possible height too, so callers must look at found.
    if ((z.flags & BLUE_ACTIVE) && (z.flags & flag)) {
      found = true;
      return z.shoot_cur;
    }
  }
  found = false;
  return 0;
}

void grid_fit_tilde(GlyphHints& h, std::size_t t, bool top, std::int32_t stretch, bool second) {
  const auto [lo, hi] = contour_y_bounds(h, t);
  if (lo > hi) return;
  const std::int64_t height = std::int64_t{hi} - lo;
  std::int64_t move;
  if (top) {
    // Moves the bottom to the grid, then centres a tilde lower than three pixels within its
    // rounded height. With lo 500 and height 84 the move is 12 - 10 = 2, giving 502 to 586, whose
    // middle is that of 512 to 576.
    move = std::int64_t{round_px(lo)} - lo + (height < 192 ? (round_px(height) - height) / 2 : 0);
  } else {
    move = std::int64_t{round_px(hi)} - hi + (height < 192 ? (round_px(height) - height) / -2 : 0);
  }
  move_contour(h, t, move);
  recompute_vertical_extrema(h);
  if (second) {
    // Contours above the tilde rise by the stretch and the move together, so they keep their
    // distance from its top. The comparison is strict, so the tilde is not moved twice.
    move_contours_up(h, h.contour_y_min[t], clamp32(std::int64_t{stretch} + move));
    recompute_vertical_extrema(h);
  }
}

void repair_tildes(GlyphHints& h, std::uint16_t f) {
  if (!(f & 0x70) || h.contours.empty()) return;
  recompute_vertical_extrema(h);
  if (f & 0x40) {
    // With bit 0x40 the tilde is the second highest contour, with 0x10 the highest, and otherwise
    // the lowest.
    const std::size_t t = find_second_highest_contour(h);
    const std::int32_t stretch = stretch_top_tilde(h, t);
    // Recomputing after the stretch is needed before anything is compared with the tilde's new
    // bounds.
    recompute_vertical_extrema(h);
    grid_fit_tilde(h, t, true, stretch, true);
  } else if (f & 0x10) {
    const std::size_t t = find_highest_contour(h);
    stretch_top_tilde(h, t);
    recompute_vertical_extrema(h);
    grid_fit_tilde(h, t, true, 0, false);
  } else {
    const std::size_t t = find_lowest_contour(h);
    stretch_bottom_tilde(h, t);
    recompute_vertical_extrema(h);
    grid_fit_tilde(h, t, false, 0, false);
  }
}

// Marks attached to a letter's body keep off the blue zones beyond the body.
void mark_attached_edges(GlyphHints& h, const AfLatinMetrics& m, std::uint16_t f) {
  auto& edges = h.axis[1].edges;
  if (edges.empty()) return;
  bool has_t, has_c, has_x, has_s;
  const std::int64_t T = zone_shoot(m, BLUE_TOP, has_t), C = zone_shoot(m, BLUE_CAPITAL_BOTTOM, has_c);
  const std::int64_t X = zone_shoot(m, BLUE_ADJUSTMENT, has_x), S = zone_shoot(m, BLUE_SMALL_BOTTOM, has_s);
  auto mark = [&](bool wanted, bool above, std::int64_t limit) {
    if (!wanted) return;
    for (Edge& e : edges) {
      if (above ? e.pos > limit : e.pos < limit) e.flags |= EDGE_NO_BLUE;
    }
  };
  // The limit lies a seventh of the zone distance plus a quarter pixel beyond the zone: T 640 and
  // C 0 give 640 + 91 + 16 = 747. Edges past it are marked before compute_blue_edges runs, which
  // then skips them.
  mark((f & 0x100) && has_t && has_c, true, T + (T - C) / 7 + 16);
  mark((f & 0x200) && has_t && has_c, false, C - (T - C) / 7 - 16);
  mark((f & 0x400) && has_x && has_s, true, X + (X - S) / 7 + 16);
  mark((f & 0x800) && has_x && has_s, false, S - (X - S) / 7 - 16);
}

void compute_blue_edges(GlyphHints& h, const AfLatinMetrics& m) {
  const AfLatinAxis& a = m.axis[1];
  AxisHints& ax = h.axis[1];
  const std::int32_t scale = a.scale;
  // The reach of a zone: a fortieth of the em, scaled, but no more than half a pixel.
  const std::int32_t best0 = std::min(fix_mul(m.units_per_em / 40, scale), 32);
  const std::size_t zones = std::min(a.blue_count, a.blues.size());
  const bool tracing = trace_on();
  for (std::size_t ei = 0; ei < ax.edges.size(); ++ei) {
    Edge& e = ax.edges[ei];
    if (tracing && ei < 4) {
      trace("[BLU_FLAGS] E{}: flags=0x{} round={}", ei, hex(e.flags, 2), (e.flags & EDGE_ROUND) != 0);
    }
    if (e.flags & EDGE_NO_BLUE) {
      if (tracing) trace("[BLU] E{}: assigned={} org={}", ei, false, 0);
      continue;
    }
    std::int32_t best = best0;
    std::optional<BlueEdge> candidate;
    bool candidate_neutral = false;
    const bool major = e.dir == ax.major_dir;
    for (std::size_t i = 0; i < zones; ++i) {
      const AfLatinBlue& z = a.blues[i];
      if (!(z.flags & BLUE_ACTIVE)) continue;
      const bool top = (z.flags & (BLUE_TOP | BLUE_SUB_TOP)) != 0;
      const bool neutral = (z.flags & BLUE_NEUTRAL) != 0;
      // Edge direction tells upper from lower sides: a top zone accepts edges against the major
      // direction, a bottom zone those along it, and a neutral zone either.
      const bool enter = top != major || neutral;
      if (tracing && ei == 2) {
        trace("[BLU2] E2 b{}: flags=0x{} top={} neut={} major={} enter={}", i, hex(z.flags, 1), top, neutral, major,
              enter);
      }
      if (!enter) continue;
      const std::int32_t d = fix_mul(clamp32(std::llabs(std::int64_t{e.fpos} - z.ref_org)), scale);
      if (tracing && ei < 4) trace("[BLU] E{} b{}: f={} ref={} dist={} best={}", ei, i, e.fpos, z.ref_org, d, best);
      // A strict comparison, so of two equally near zones the earlier one is kept.
      if (d < best) {
        best = d;
        candidate = BlueEdge{z.ref_org, z.ref_cur, z.ref_fit};
        candidate_neutral = neutral;
      }
      // A round edge beyond the flat reference, above it for a top zone and below it for others,
      // may fit the overshoot better. It takes the overshoot position when that is strictly nearer
      // than the best so far.
      if ((e.flags & EDGE_ROUND) && d != 0 && !neutral && (e.fpos < z.ref_org) != top) {
        const std::int32_t d2 = fix_mul(clamp32(std::llabs(std::int64_t{e.fpos} - z.shoot_org)), scale);
        if (d2 < best) {
          best = d2;
          candidate = BlueEdge{z.shoot_org, z.shoot_cur, z.shoot_fit};
          candidate_neutral = false;
        }
      }
    }
    if (candidate) {
      e.blue_edge = candidate;
      if (candidate_neutral) e.flags |= EDGE_NEUTRAL;
    }
    if (tracing) trace("[BLU] E{}: assigned={} org={}", ei, candidate.has_value(), candidate ? candidate->org : 0);
  }
}

void separate_accents(GlyphHints& h, const AfLatinMetrics& m, std::uint16_t f) {
  const std::size_t count = h.contours.size();
  if (count < 2) return;
  recompute_vertical_extrema(h);
  const std::int32_t limit = vertical_separation_accent_height_limit(m, f);
  if ((f & 1) || ((f & 4) && count >= 3)) {
    // With bit 4 another mark sits on top, so the accent to separate is the second highest
    // contour.
    const std::size_t acc = (f & 4) ? find_second_highest_contour(h) : find_highest_contour(h);
    const std::int32_t height = height_of(h, acc);
    // A contour beside the others, or one taller than the limit, is not treated as an accent and
    // stays.
    if (contour_horizontal_overlap(h, acc) && height <= limit) {
      const std::int64_t acc_min = h.contour_y_min[acc], acc_max = h.contour_y_max[acc];
      // Starting at 64 caps the measured gap at one pixel, so up is never negative. A gap of 30
      // gives up = 34, which opens it to a full pixel.
      std::int64_t gap = 64;
      for (std::size_t c = 0; c < count; ++c) {
        if (c != acc && h.contour_y_min[c] < acc_min) gap = std::min(gap, acc_min - h.contour_y_max[c]);
      }
      const std::int64_t up = 64 - gap;
      std::int64_t r = 0;
      if (f & 0x50) {
        const std::size_t hc = (f & 0x41) ? acc : find_highest_contour(h);
        const std::int64_t hh = height_of(h, hc);
        const std::int64_t base = (f & 0x14) == 0x14 ? acc_max : acc_min;
        if (hh <= 191 && (base - gap) % 64 == 0) r = (round_px(hh) - hh) / 2;
      }
      const bool counted = (f & 0x11) == 0x11 || (f & 0x44) == 0x44;
      const std::int64_t g = up + (counted ? r : 0);
      // Leaves the accent when nothing is to be gained, or when both sums exceed 66: then the
      // contours overlap by more than 2 units, as a joined mark does.
      if (!(g < -2 || g == 0 || (up > 66 && g > 66))) {
        // The threshold sits an eighth of the height below the accent's bottom, so the accent and
        // the marks above it move together.
        move_contours_up(h, clamp32(acc_min - height / 8), clamp32(up));
        recompute_vertical_extrema(h);
        if ((f & 0x14) == 0x14) {
          // A second move with the threshold near the accent's top lifts just what lies above it.
          move_contours_up(h, clamp32(std::int64_t{h.contour_y_max[acc]} - height / 8), clamp32(r));
          recompute_vertical_extrema(h);
        }
      }
    }
  }
  if (f & 2) {
    const std::size_t acc = find_lowest_contour(h);
    const std::int32_t height = height_of(h, acc);
    if (contour_horizontal_overlap(h, acc) && height <= limit) {
      const std::int64_t acc_max = h.contour_y_max[acc];
      std::int64_t gap = 64;
      for (std::size_t c = 0; c < count; ++c) {
        // The mirror of the case above: the gap runs from the mark's top to the bottoms of the
        // contours that reach higher, again capped at one pixel.
        if (c != acc && h.contour_y_max[c] > acc_max) gap = std::min(gap, h.contour_y_min[c] - acc_max);
      }
      const std::int64_t down = 64 - gap;
      std::int64_t sum = down;
      if (f & 0x20) {
        const std::int64_t hh = height;
        if ((acc_max + gap) % 64 == 0 && hh < 192) sum += (round_px(hh) - hh) / 2;
      }
      if (sum != 0 && sum >= -2 && !(down > 66 && sum > 66)) {
        move_contours_down(h, clamp32(acc_max + height / 8), clamp32(down));
        recompute_vertical_extrema(h);
      }
    }
  }
}

}  // namespace

void hint_edges(GlyphHints& h, Dimension dim, std::int32_t ppem) {
  if (!h.metrics) return;
  // Needs no contour ranges, because the passes over the points are not run.
  Hinter{h, {}, *h.metrics, ppem}.hint_edges(dim);
}

std::pair<std::int32_t, std::int32_t> contour_y_bounds(const GlyphHints& h, std::size_t c) {
  // Contours of one or two points enclose nothing. Their reversed bounds fail the min < max tests
  // of the moving functions and lose the searches for the highest and lowest contour.
  if (c >= h.contours.size() || contour_size(h, c) <= 2) return {NO_MIN, NO_MAX};
  std::int32_t lo = NO_MIN, hi = NO_MAX;
  for_contour_points(h, c, [&](std::size_t k) {
    lo = std::min(lo, h.points[k].y);
    hi = std::max(hi, h.points[k].y);
  });
  return {lo, hi};
}

void recompute_vertical_extrema(GlyphHints& h) {
  h.contour_y_min.resize(h.contours.size());
  h.contour_y_max.resize(h.contours.size());
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    std::tie(h.contour_y_min[c], h.contour_y_max[c]) = contour_y_bounds(h, c);
  }
}

std::size_t find_highest_contour(const GlyphHints& h) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < h.contours.size(); ++c) {
    // The highest top wins; on a tie the higher bottom does, so an inner contour is preferred over
    // one reaching further down.
    if (h.contour_y_max[c] > h.contour_y_max[best] ||
        (h.contour_y_max[c] == h.contour_y_max[best] && h.contour_y_min[c] > h.contour_y_min[best])) {
      best = c;
    }
  }
  return best;
}

std::size_t find_second_highest_contour(const GlyphHints& h) {
  if (h.contours.size() < 3) return 0;
  const std::size_t top = find_highest_contour(h);
  std::ptrdiff_t best = -1;
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    // A contour whose bottom is not below that of the highest one belongs to the same mark, such
    // as the other dot of a pair, and does not count as second.
    if (c == top || h.contour_y_min[c] >= h.contour_y_min[top]) continue;
    if (best < 0 || h.contour_y_max[c] > h.contour_y_max[best]) best = static_cast<std::ptrdiff_t>(c);
  }
  // Index 0 also stands for "none found", so callers cannot tell the two apart.
  return best < 0 ? 0 : static_cast<std::size_t>(best);
}

bool contour_horizontal_overlap(const GlyphHints& h, std::size_t c) {
  if (c >= h.contours.size()) return false;
  std::int32_t lo = NO_MIN, hi = NO_MAX, others_lo = NO_MIN, others_hi = NO_MAX;
  for_contour_points(h, c, [&](std::size_t k) {
    lo = std::min(lo, h.points[k].x);
    hi = std::max(hi, h.points[k].x);
  });
  // The other contours are merged into one x range, so a mark over the space between two of them
  // counts as overlapping.
  for (std::size_t o = 0; o < h.contours.size(); ++o) {
    if (o == c || contour_size(h, o) < 3) continue;
    for_contour_points(h, o, [&](std::size_t k) {
      others_lo = std::min(others_lo, h.points[k].x);
      others_hi = std::max(others_hi, h.points[k].x);
    });
  }
  if (lo > hi || others_lo > others_hi) return false;
  return lo <= others_hi && others_lo <= hi;
}

void move_contours_up(GlyphHints& h, std::int32_t threshold, std::int32_t amount) {
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    // Judged by the stored extrema, which stay unchanged during the loop, so moving one contour
    // does not affect the choice of the next.
    if (h.contour_y_min[c] > threshold && h.contour_y_min[c] < h.contour_y_max[c]) move_contour(h, c, amount);
  }
}

void move_contours_down(GlyphHints& h, std::int32_t threshold, std::int32_t amount) {
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    if (h.contour_y_max[c] < threshold && h.contour_y_min[c] < h.contour_y_max[c]) {
      move_contour(h, c, -std::int64_t{amount});
    }
  }
}

std::int32_t stretch_top_tilde(GlyphHints& h, std::size_t t) {
  if (t >= h.contours.size()) return 0;
  const auto [a, b] = contour_y_bounds(h, t);
  if (a >= b) return 0;
  const std::int64_t height = std::int64_t{b} - a;
  const std::int64_t f = std::int64_t{tilde_thickness(h, t, a, b)} + 64;
  mark_fixed_contours(h, true, a);
  if (height >= f) return 0;
  for_contour_points(h, t, [&](std::size_t k) {
    HintPoint& p = h.points[k];
    // Scales about the bottom, which stays in place. With bottom 500, height 40 and thickness 20,
    // f is 84: the middle at 520 goes to 542, the top to 584, and 44 is returned.
    p.y = clamp32(a + f * (std::int64_t{p.y} - a) / height);
  });
  return clamp32(f - height);
}

std::int32_t vertical_separation_accent_height_limit(const AfLatinMetrics& m, std::uint16_t flags) {
  if (flags & 0x1000) return 0;
  bool has_x, has_s, has_t, has_c;
  const std::int64_t x = zone_shoot(m, BLUE_ADJUSTMENT, has_x), s = zone_shoot(m, BLUE_SMALL_BOTTOM, has_s);
  // Two thirds of the small letters' height, or failing those zones half the capitals' height, or
  // else 0.4 em scaled. Heights of 400 and 0 give a limit of 266.
  if (has_x && has_s) return clamp32(2 * (x - s) / 3);
  const std::int64_t t = zone_shoot(m, BLUE_TOP, has_t), c = zone_shoot(m, BLUE_CAPITAL_BOTTOM, has_c);
  if (has_t && has_c) return clamp32((t - c) / 2);
  return fix_mul(clamp32(std::int64_t{m.units_per_em} * 4 / 10), m.axis[1].scale);
}

std::uint16_t accent_flags(FontData& data, std::uint16_t glyph) {
  // Built on first use and kept with the font data, since it depends on the character map alone.
  // Later calls are a single lookup, and glyphs past the table's end have no flags.
  if (!data.autohint_accent_flags) {
    std::vector<std::uint16_t> table;
    for (const AccentRange& r : ACCENT_RANGES) {
      for (char32_t c = r.first; c <= r.last; ++c) {
        const std::uint16_t g = static_cast<std::uint16_t>(data.cmap.char_index(c).value_or(0));
        if (g >= table.size()) table.resize(std::size_t{g} + 1, 0);
        // A glyph reached by several listed characters keeps the first non-zero flags.
        if (table[g] == 0) table[g] = r.flags;
      }
    }
    data.autohint_accent_flags = std::make_shared<const std::vector<std::uint16_t>>(std::move(table));
  }
  const auto& t = *data.autohint_accent_flags;
  return glyph < t.size() ? t[glyph] : 0;
}

HintAdvance apply_hints_with_advance(std::span<ScaledPoint> points, const GlyphOutline& outline, std::int32_t x_scale,
                                     std::int32_t y_scale, std::uint16_t glyph, const AfLatinMetrics* metrics,
                                     const HintSwitches& sw, FontData* data, std::int32_t offset,
                                     std::optional<std::int32_t> given_advance) {
  if (!metrics) return {false, 0};
  const AfLatinMetrics& m = *metrics;
  const bool cjk = m.cjk_class != 0;
  const bool cubic = outline.is_cubic != 0 || (data && data->has_cff_outlines());
  // A quadratic glyph of a non-CJK style without blue zones is left unhinted.
  if (!cubic && !cjk && m.axis[1].blue_count == 0) return {false, x_scale};

  GlyphHints h;
  h.x_scale = x_scale;
  h.y_scale = y_scale;
  {
    AfLatinMetrics own;  // the per-glyph arrays stay with the shared metrics
    own.axis = m.axis;
    own.units_per_em = m.units_per_em;
    own.digits_have_same_width = m.digits_have_same_width;
    own.fixed_pitch = m.fixed_pitch;
    own.top_to_bottom = m.top_to_bottom;
    own.cjk_class = m.cjk_class;
    own.style = m.style;
    h.metrics = std::move(own);
  }
  if (sw.horz_snap) h.other_flags |= HINTS_HORZ_SNAP;
  if (sw.vert_snap) h.other_flags |= HINTS_VERT_SNAP;
  if (sw.stem_adjust) h.other_flags |= HINTS_STEM_ADJUST;
  if (sw.mono) h.other_flags |= HINTS_MONO;
  // Italic turns horizontal hinting off for every style, light mode for non-CJK styles alone.
  if (sw.italic || (sw.light && !cjk)) h.scaler_flags |= SCALER_NO_HORIZONTAL;
  const bool horizontal = !(h.scaler_flags & SCALER_NO_HORIZONTAL);
  // The scale turns font units into 26.6 in 16.16 fixed point, so scale times em is divided by
  // 65536 * 64: scale 65536 with an em of 1024 gives 16 ppem. The result is held within 1 to 100.
  const std::int64_t ppem64 = std::llabs(std::int64_t{x_scale}) * m.units_per_em / 0x400000;
  const auto ppem = static_cast<std::int32_t>(std::clamp<std::int64_t>(ppem64, 1, 100));

  // Nothing has been written to points yet, so a failed load leaves the caller's outline as it
  // was.
  if (!loader::reload(h, outline, points, m.units_per_em, offset) || h.points.empty()) return {false, x_scale};

  Hinter hinter{h, {}, *h.metrics, ppem};
  // Needs the contours that reload has just filled in.
  for (std::size_t c = 0; c < h.contours.size(); ++c) hinter.ranges.push_back(contour_range(h, c));

  // Segments paired into stems and grouped into edges, by the style's rules.
  auto build_edges = [&](Dimension dim) {
    compute_segments(h, dim);
    if (cjk) {
      cjk::cjk_link_segments(h, dim);
      cjk::cjk_compute_edges(h, dim);
    } else {
      const AfLatinAxis& a = m.axis[axis_index(dim)];
      link_segments_inner(h, dim, a.width_count, a.widths);
      compute_edges(h, dim, &*h.metrics);
    }
  };
  if (horizontal) build_edges(Dimension::Horz);

  const std::uint16_t f = data ? accent_flags(*data, glyph) : 0;
  if (data) repair_tildes(h, f);

  // Built after the tilde repair, so that the segments see the changed heights and the marks set
  // on fixed contours.
  build_edges(Dimension::Vert);
  if (data) mark_attached_edges(h, m, f);

  // Combining marks of non-CJK styles are kept off the blue zones, which describe the letters
  // themselves.
  const bool nonbase = glyph < m.nonbase.size() && m.nonbase[glyph] != 0;
  if (cjk) {
    if (horizontal) cjk::cjk_compute_blue_edges(h, m, Dimension::Horz);
    cjk::cjk_compute_blue_edges(h, m, Dimension::Vert);
  } else if (!nonbase) {
    compute_blue_edges(h, m);
  }

  if (horizontal) hinter.hint_dimension(Dimension::Horz);
  hinter.hint_dimension(Dimension::Vert);
  // Runs on the hinted heights, because the gaps that matter are those left after the edges have
  // been fitted.
  if (data) separate_accents(h, m, f);

  // The advance, with the side bearings rounded.
  std::int32_t advance_fu = 0;
  if (given_advance) advance_fu = *given_advance;
  else if (data) advance_fu = data->hmtx_hori_advance_with_gvar_delta_or_hmtx(glyph, outline.points.size());
  const std::int32_t a = fix_mul(advance_fu, x_scale);
  const bool digit = glyph < m.digits.size() && m.digits[glyph] != 0;
  // A width shared by the whole face or by its digits is kept, so hinting one glyph cannot break
  // the alignment of columns.
  const bool keep_width = (sw.vert_snap || sw.stem_adjust || sw.horz_snap || !sw.light) &&
                          (m.fixed_pitch || (m.digits_have_same_width && digit));
  const auto& edges = h.axis[0].edges;
  HintAdvance result;
  if (!horizontal || edges.size() < 2 || cjk) {
    result = {keep_width || a != 0, round_px(a)};
  } else {
    const Edge &e1 = edges.front(), &e2 = edges.back();
    const std::int64_t old_lsb = e1.opos;
    // The hinted origin, rounded. A bearing under 24 units is given 8 more so that it is less
    // likely to vanish.
    std::int64_t pp1 = round_px(std::int64_t{e1.pos} - old_lsb - (old_lsb < 24 ? 8 : 0));
    // If the origin still reaches the first edge, it steps back a pixel. An edge at 20 fitted to
    // 64 gives 36, which rounds to 64, and the step makes it 0, leaving a bearing of one pixel.
    if (pp1 >= e1.pos && old_lsb > 0) pp1 -= 64;
    if (pp1 != 0) {
      // Shifts the whole outline so that the new origin is at x = 0.
      for (auto& p : h.points) p.x = sadd(p.x, -pp1);
    }
    if (keep_width) {
      result = {true, round_px(a)};
    } else if (a != 0) {
      // The right side is treated the same way. With an advance of 600 and a last edge moved from
      // 580 to 576, 604 rounds to 576, which touches the edge, so pp2 becomes 640.
      const std::int64_t old_rsb = std::int64_t{a} - e2.opos;
      std::int64_t pp2 = round_px(std::int64_t{e2.pos} + old_rsb + (old_rsb < 24 ? 8 : 0));
      if (pp2 <= e2.pos && old_rsb > 0) pp2 += 64;
      result = {true, clamp32(pp2 - pp1)};
    } else {
      result = {false, 0};
    }
  }

  // Copies back no more points than both arrays hold.
  const std::size_t n = std::min(points.size(), h.points.size());
  for (std::size_t k = 0; k < n; ++k) {
    points[k].x = h.points[k].x;
    points[k].y = h.points[k].y;
  }
  return result;
}

}  // namespace gastrel::autohint::latin
