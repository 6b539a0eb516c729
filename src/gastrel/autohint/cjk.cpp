/*
 * Fits ideographic glyph outlines to the pixel grid by finding their stems and alignment zones and
 * moving the edges. Zones are first measured in font units from sample characters, then scaled for
 * the current size. For a glyph, opposite segments are paired into stems, segments are gathered
 * into edges, edges near an active zone are tied to it, and the edges are finally placed. That
 * order matters, because each step reads links, edges or zone fits left in the shared hints and
 * metrics by the one before. Final positions are in 1/64 pixel, and sums are clamped to 32 bits
 * rather than left to overflow.
 */
#include "gastrel/autohint/cjk.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/autohint/loader.h"
#include "gastrel/fixed.h"
#include "gastrel/tables.h"

namespace gastrel::autohint::cjk {

namespace {

int axis_index(Dimension d) { return static_cast<int>(d); }

// Nearest whole pixel with halves going up: 32 gives 64, and -32 gives 0.
std::int32_t round_px(std::int64_t v) { return clamp32((v + 32) & ~std::int64_t{63}); }
std::int32_t sadd(std::int64_t a, std::int64_t b) { return clamp32(a + b); }

std::int32_t dimension_scale(const GlyphHints& h, Dimension dim) {
  return dim == Dimension::Horz ? h.x_scale : h.y_scale;
}

// The separator between the fill and the unfill half of a blue string.
constexpr char32_t SEPARATOR = U'|';

}  // namespace

// Each character contributes one extreme y, the highest point for a top zone and the lowest for a
// bottom one. The median of the characters before the separator becomes the reference, and the
// median of those after it the overshoot. If one half yields nothing, the other supplies both
// values; if both do, no zone is added.
void compute_blues(FontData& data, AfLatinMetrics& m, std::span<const BlueStringDef> strings) {
  auto& blues = m.axis[1].blues;
  for (const BlueStringDef& s : strings) {
    if (s.flags & BLUE_STRING_SUB_TOP) continue;  // a horizontal zone
    const bool top = (s.flags & BLUE_STRING_TOP) != 0;
    std::vector<std::int32_t> fills, unfills;
    bool unfill = false;
    for (char32_t ch : s.chars) {
      if (ch == SEPARATOR) {
        unfill = true;
        continue;
      }
      const std::uint16_t g = char_glyph(data.cmap, ch);
      if (g == 0) continue;
      const auto outline = loader::glyf_outline(data, g);
      if (!outline) continue;
      const GlyphOutline& o = **outline;
      // Such outlines enclose no area, so their extremes would only distort the median.
      if (o.contour_ends.empty() || o.points.size() < 3) continue;
      std::int32_t y = o.points[0].y;
      for (const auto& p : o.points) y = top ? std::max(y, p.y) : std::min(y, p.y);
      (unfill ? unfills : fills).push_back(y);
    }
    if (fills.empty() && unfills.empty()) continue;
    std::sort(fills.begin(), fills.end());
    std::sort(unfills.begin(), unfills.end());
    std::int32_t ref, shoot;
    if (unfills.empty()) {
      ref = shoot = fills[fills.size() / 2];
    } else if (fills.empty()) {
      ref = shoot = unfills[unfills.size() / 2];
    } else {
      ref = fills[fills.size() / 2];
      shoot = unfills[unfills.size() / 2];
    }
    // The overshoot stays on the inner side: below a top reference, above a bottom one.
    if (shoot != ref && (shoot < ref) != top) {
      // For a top zone with reference 800 and overshoot 820, both become 810; an overshoot of 790
      // is kept.
      ref = shoot = static_cast<std::int32_t>((std::int64_t{ref} + shoot) / 2);
    }
    AfLatinBlue z;
    z.ref_org = ref;
    z.shoot_org = shoot;
    // Doubling moves the string flags up one bit, to where the zone flags such as BLUE_TOP are
    // later tested, so the two sets of constants must stay aligned.
    z.flags = static_cast<std::uint32_t>(2 * s.flags);
    blues.push_back(z);
  }
  m.axis[1].blue_count = blues.size();
}

// Widths are scaled without rounding, and no offset is applied. For active zones the overshoot fit
// is recomputed here, so this must follow scale_blue, which supplies ref_fit.
void scale_metrics(AfLatinMetrics& m, std::int32_t x_scale, std::int32_t y_scale) {
  for (Dimension dim : {Dimension::Horz, Dimension::Vert}) {
    AfLatinAxis& a = m.axis[axis_index(dim)];
    const std::int32_t scale = dim == Dimension::Horz ? x_scale : y_scale;
    a.scale = a.org_scale = scale;
    a.delta = a.org_delta = 0;
    for (auto& w : a.widths) w.cur = w.fit = fix_mul(w.org, scale);
    for (auto& z : a.blues) {
      latin::scale_blue(z, scale);
      if (!(z.flags & BLUE_ACTIVE)) continue;
      // The overshoot in font units once the reference is fitted, kept when
      // it reaches half a pixel.
      const std::int64_t d1 = std::int64_t{fix_div(z.ref_fit, scale)} - z.shoot_org;
      // At scale 1.0 with ref_fit 640, a shoot_org of 600 is 40 away and rounds to 64, giving 576.
      // A shoot_org of 620 is only 20 away, so the overshoot collapses onto 640.
      std::int64_t d2 = fix_mul(clamp32(std::llabs(d1)), scale);
      d2 = d2 < 32 ? 0 : round_px(d2);
      z.shoot_fit = clamp32(d1 < 0 ? z.ref_fit + d2 : z.ref_fit - d2);
    }
  }
}

// Works in three passes: each segment picks its best opposite partner, nested stems are thinned
// out, and links that are not returned are dropped or turned into serifs. A stem that survives is
// a pair whose links point at each other.
void cjk_link_segments(GlyphHints& h, Dimension dim) {
  auto& segs = h.axis[axis_index(dim)].segments;
  const std::int8_t major = h.axis[axis_index(dim)].major_dir;
  const std::int64_t len_threshold = h.metrics ? std::int64_t{h.metrics->units_per_em} * 8 / 2048 : 8;
  // Three pixels in font units.
  const std::int64_t scale = dimension_scale(h, dim);
  std::int64_t three_px = 0x7FFFFFFF;
  if (scale != 0) {
    // 0xC00000 is 192 in 16.16, three pixels of 64 units. At scale 0.5 this gives 384 font units.
    three_px = (0xC00000 + std::llabs(scale) / 2) / std::llabs(scale);
    if (scale < 0) three_px = -three_px;
  }
  const std::size_t n = segs.size();
  std::vector<std::int64_t> best_overlap(n, 0);
  for (auto& s : segs) {
    s.score = 32000;
    s.link = s.serif = -1;
  }
  auto consider = [&](std::size_t a, std::size_t b, std::int64_t dist, std::int64_t overlap) {
    Segment& s = segs[a];
    // A clearly closer partner wins outright; one of similar distance needs a longer overlap.
    // Against a score of 80, a distance up to 69 always replaces it, 70 to 89 only with more
    // overlap, and 90 or more never.
    if (8 * dist < 9 * std::int64_t{s.score} && (8 * dist < 7 * std::int64_t{s.score} || best_overlap[a] < overlap)) {
      s.score = static_cast<std::int32_t>(dist);
      best_overlap[a] = overlap;
      s.link = static_cast<std::ptrdiff_t>(b);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (segs[i].dir != major) continue;
    for (std::size_t j = 0; j < n; ++j) {
      // The segment in the major direction must have the lower or equal position, so each pair is
      // considered once and offered to both sides.
      if (j == i || segs[j].dir != -major || segs[j].pos < segs[i].pos) continue;
      const std::int64_t overlap =
          std::int64_t{std::min(segs[i].max_coord, segs[j].max_coord)} - std::max(segs[i].min_coord, segs[j].min_coord);
      if (overlap < len_threshold) continue;
      const std::int64_t dist = std::int64_t{segs[j].pos} - segs[i].pos;
      consider(i, j, dist, overlap);
      consider(j, i, dist, overlap);
    }
  }

  auto mutual = [&](std::size_t i) {
    const std::ptrdiff_t k = segs[i].link;
    return k >= 0 && segs[k].link == static_cast<std::ptrdiff_t>(i);
  };
  // A narrow stem inside a wider one: the weaker pair gives way.
  for (std::size_t i = 0; i < n; ++i) {
    if (!mutual(i)) continue;
    const auto k = static_cast<std::size_t>(segs[i].link);
    if (segs[i].pos >= segs[k].pos || segs[i].score >= three_px) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !mutual(j)) continue;
      const auto l = static_cast<std::size_t>(segs[j].link);
      // Pair j must enclose pair i; two pairs at identical positions do not count as nested.
      if (segs[j].pos > segs[i].pos || segs[l].pos < segs[k].pos) continue;
      if (segs[j].pos == segs[i].pos && segs[l].pos == segs[k].pos) continue;
      const std::int64_t si = segs[i].score, sj = segs[j].score;
      // Only an outer stem wider than the inner one but less than four times as wide competes with
      // it: 40 against 100 does, 40 against 160 does not.
      if (!(si < sj && sj < 4 * si)) continue;
      // The inner stem is given up unless its overlap is at least three times that of the outer
      // one. Otherwise the outer pair is dissolved, and its segments become serifs of the inner
      // segment on their own side.
      if (best_overlap[i] < 3 * best_overlap[j]) {
        segs[i].link = segs[k].link = -1;
      } else {
        for (auto& s : segs) {
          if (s.link == static_cast<std::ptrdiff_t>(j)) {
            s.link = -1;
            s.serif = static_cast<std::ptrdiff_t>(k);
          } else if (s.link == static_cast<std::ptrdiff_t>(l)) {
            s.link = -1;
            s.serif = static_cast<std::ptrdiff_t>(i);
          }
        }
      }
      break;
    }
  }

  // One-sided links are dropped; a close enough pair they point at becomes a serif.
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t t = segs[i].link;
    if (t < 0 || segs[t].link == static_cast<std::ptrdiff_t>(i)) continue;
    segs[i].link = -1;
    // Links are cleared as the loop runs, so a target that has already lost its own link yields no
    // serif.
    const std::ptrdiff_t tl = segs[t].link;
    if (tl >= 0 && (segs[t].score < three_px || std::int64_t{segs[i].score} < 4 * std::int64_t{segs[t].score})) {
      segs[i].serif = tl;
    }
  }
}

// Each segment joins the nearest edge of its direction within the threshold, or opens a new one.
// Joining does not move fpos, so distances are measured from where the edge was opened, and the
// result depends on segment order.
void cjk_compute_edges(GlyphHints& h, Dimension dim) {
  AxisHints& axis = h.axis[axis_index(dim)];
  auto& segs = axis.segments;
  auto& edges = axis.edges;
  edges.clear();
  const std::int32_t scale = dimension_scale(h, dim);
  std::int64_t threshold = h.metrics ? h.metrics->axis[axis_index(dim)].edge_distance_threshold : 50;
  // At scale 0.5 a threshold of 50 measures 25, so it is cut to 32 font units. A zero scale fails
  // the test, which keeps it out of the division.
  if (fix_mul(clamp32(threshold), scale) >= 17) threshold = fix_div(16, scale);  // a quarter pixel

  auto distance = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b); };
  // Whether every segment of the edge links within the threshold of the given position.
  auto links_agree = [&](const Edge& e, std::int64_t link_pos) {
    // The segments of an edge form a ring through edge_next; guard bounds the walk if the ring
    // does not close.
    std::size_t si = e.first;
    for (std::size_t guard = 0; guard <= segs.size(); ++guard) {
      const Segment& s = segs[si];
      if (s.link < 0 || distance(segs[s.link].pos, link_pos) >= threshold) return false;
      if (si == e.last || s.edge_next < 0) break;
      si = static_cast<std::size_t>(s.edge_next);
    }
    return true;
  };

  for (std::size_t si = 0; si < segs.size(); ++si) {
    Segment& s = segs[si];
    std::ptrdiff_t found = -1;
    std::int64_t best = threshold;
    for (std::size_t ei = 0; ei < edges.size(); ++ei) {
      const Edge& e = edges[ei];
      if (e.dir != s.dir) continue;
      const std::int64_t d = distance(e.fpos, s.pos);
      if (d >= best) continue;
      // Keeps stems of different widths apart even when one side lines up. A segment without a
      // link skips this check.
      if (s.link >= 0 && !links_agree(e, segs[s.link].pos)) continue;
      best = d;
      found = static_cast<std::ptrdiff_t>(ei);
    }
    if (found >= 0) {
      Edge& e = edges[found];
      // Splices the segment in between the last and the first; e.last must be read before it is
      // overwritten below.
      segs[e.last].edge_next = static_cast<std::ptrdiff_t>(si);
      s.edge_next = static_cast<std::ptrdiff_t>(e.first);
      s.edge = found;
      e.last = si;
      continue;
    }
    latin::open_edge(axis, si, scale);
  }
  latin::link_edges(axis);
}

void cjk_compute_blue_edges(GlyphHints& h, const AfLatinMetrics& m, Dimension dim) {
  const AfLatinAxis& a = m.axis[axis_index(dim)];
  AxisHints& axis = h.axis[axis_index(dim)];
  const std::size_t zones = std::min(a.blue_count, a.blues.size());
  if (zones == 0) return;
  // An edge must lie closer than a fortieth of the em, capped at half a pixel. With 1000 units per
  // em the limit is 25 at scale 1.0 and 32 at scale 2.0.
  const std::int32_t best0 = std::min(fix_mul(m.units_per_em / 40, a.scale), 32);
  for (Edge& e : axis.edges) {
    const bool major = e.dir == axis.major_dir;
    std::int32_t best = best0;
    std::optional<BlueEdge> candidate;
    for (std::size_t i = 0; i < zones; ++i) {
      const AfLatinBlue& z = a.blues[i];
      // Edges in the major direction match only bottom zones, and the others only top zones.
      if (!(z.flags & BLUE_ACTIVE) || ((z.flags & BLUE_TOP) != 0) == major) continue;
      const std::int64_t to_ref = std::llabs(std::int64_t{z.ref_org} - e.fpos);
      const std::int64_t to_shoot = std::llabs(std::int64_t{z.shoot_org} - e.fpos);
      const bool shoot = to_shoot < to_ref;
      const std::int32_t d = fix_mul(clamp32(shoot ? to_shoot : to_ref), a.scale);
      if (d < best) {
        best = d;
        candidate = shoot ? BlueEdge{z.shoot_org, z.shoot_cur, z.shoot_fit} : BlueEdge{z.ref_org, z.ref_cur, z.ref_fit};
      }
    }
    if (candidate) e.blue_edge = candidate;
  }
}

// Works on the magnitude and restores the sign at the end, so a caller can add the result to
// either edge of a stem. Without HINTS_STEM_ADJUST the width passes through unchanged.
std::int32_t compute_stem_width(std::uint32_t flags, bool vertical, std::int32_t width, std::span<const AfWidth> widths,
                                std::size_t count) {
  if (!(flags & HINTS_STEM_ADJUST)) return width;
  count = std::min(count, widths.size());
  std::int64_t d = std::llabs(std::int64_t{width});
  const auto finish = [&](std::int64_t v) { return clamp32(width < 0 ? -v : v); };
  if (vertical && (flags & HINTS_VERT_SNAP)) {
    d = latin::snap_to_width(clamp32(d), widths, count);
    // Vertical snapping rounds up only from 48/64 of a pixel: 111 gives 64, 112 gives 128.
    return finish(d < 64 ? 64 : (d + 16) & ~std::int64_t{63});
  }
  if (!vertical && (flags & HINTS_HORZ_SNAP)) {
    d = latin::snap_to_width(clamp32(d), widths, count);
    return finish(d < 64 ? 64 : (d + 32) & ~std::int64_t{63});
  }
  if (count > 0 && std::llabs(std::int64_t{widths[0].cur} - d) < 40) {
    return finish(std::max<std::int64_t>(widths[0].cur, 48));
  }
  // Thin stems move halfway towards 54, so 30 becomes 42.
  if (d < 54) return finish(d + (54 - d) / 2);
  if (d < 192) {
    const std::int64_t r = d & 63, base = d & ~std::int64_t{63};
    // Below three pixels, fractions of 10 to 21 drop to 10 and 42 to 53 rise to 54; the rest stay.
    // So 79 becomes 74, and 109 becomes 118.
    if (r < 10 || (r >= 22 && r < 42) || r >= 54) return finish(d);
    return finish(r < 22 ? base + 10 : base + 54);
  }
  return finish(d);
}

// Returns the shift for a stem that starts at a and has width s; k separates narrow stems from
// wide ones. A stem with either edge already on a grid line stays put.
std::int32_t stem_shift(std::int64_t a, std::int64_t s, std::int64_t k, bool stem_adjust) {
  std::int64_t o = 0;
  const std::int64_t fa = a & 63, fe = (a + s) & 63, to = 64 - fa;
  if (fa != 0 && fe != 0) {
    if (k < s) {
      if (stem_adjust || (fa < k && to < k && fe < k && 64 - fe < k)) {
        const std::int64_t b1 = k, b2 = (s & 32) ? 64 - k : s & 63;
        if ((s & 32) || ((s & 63) < to && (s & 63) < fe)) {
          // m1 brings the end edge's fraction to the nearer of b1 and b2, and m2 does the same for
          // the start edge's distance to its next grid line. The smaller move wins. With a = 10, s
          // = 80 and k = 64 the shift is -10, giving 0 to 80.
          const std::int64_t m1 = (b1 - fe < fe - b2 ? b1 : b2) - fe;
          const std::int64_t m2 = (to - b2 < b1 - to) ? to - b2 : to - b1;
          o = std::llabs(m1) < std::llabs(m2) ? m1 : m2;
        }
      }
    } else if (fe < s) {
      // A grid line runs through the narrow stem, so the nearer edge moves onto it. With a = 50
      // and s = 40 the end is 26 past the line and the start 14 short, so the shift is 14.
      o = fe < to ? -fe : to;
    }
  }
  if (!stem_adjust) o = std::clamp<std::int64_t>(o, -14, 14);
  return static_cast<std::int32_t>(o);
}

void hint_edges(GlyphHints& h, Dimension dim) {
  if (!h.metrics) return;
  auto& edges = h.axis[axis_index(dim)].edges;
  const std::size_t n = edges.size();
  const bool vert = dim == Dimension::Vert;
  const AfLatinAxis& ax = h.metrics->axis[axis_index(dim)];
  const bool adjust = (h.other_flags & HINTS_STEM_ADJUST) != 0;
  auto width = [&](std::int64_t w) { return compute_stem_width(h.other_flags, vert, clamp32(w), ax.widths, ax.width_count); };
  bool anchored = false;

  // 1. Stems touching a blue zone.
  for (std::size_t i = 0; i < n; ++i) {
    Edge* e1 = &edges[i];
    if (e1->flags & EDGE_DONE) continue;
    Edge* e2 = e1->link >= 0 ? &edges[e1->link] : nullptr;
    // After the swap e1 is the edge that has a zone. If both have one, the partner is left for its
    // own turn.
    if (!e1->blue_edge) {
      if (!e2 || !e2->blue_edge) continue;
      std::swap(e1, e2);
    }
    e1->pos = e1->blue_edge->fit;
    e1->flags |= EDGE_DONE;
    if (e2 && !e2->blue_edge) {
      e2->pos = sadd(e1->pos, width(std::int64_t{e2->opos} - e1->opos));
      e2->flags |= EDGE_DONE;
    }
    anchored = true;
  }

  // 2. Stems, each kept a pixel clear of the previous one.
  bool has_last = false;
  std::int64_t last = 0;
  // Without an anchor the horizontal stems all take the first one's shift.
  const bool share_shift = !vert && !anchored;
  bool first_placed = false;
  std::int64_t first_shift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Edge& e = edges[i];
    if ((e.flags & EDGE_DONE) || e.link < 0) continue;
    Edge& l = edges[e.link];
    // A stem too close to the last one is skipped here and picked up in step 4.
    if (has_last && (e.pos < last + 64 || l.pos < last + 64)) continue;
    if (e.link < static_cast<std::ptrdiff_t>(i) || l.blue_edge) {
      e.pos = sadd(l.pos, width(std::int64_t{e.opos} - l.opos));
      e.flags |= EDGE_DONE;
      last = e.pos;
      has_last = true;
      continue;
    }
    const bool both_round = (e.flags & EDGE_ROUND) && (l.flags & EDGE_ROUND);
    const std::int64_t k = adjust ? 64 : both_round ? (vert ? 55 : 49) : (vert ? 61 : 59);
    const std::int64_t s = width(std::int64_t{l.opos} - e.opos);
    const std::int64_t delta = share_shift && first_placed ? first_shift : 0;
    // Centres the hinted width on the middle of the unhinted stem: edges at 100 and 150 with width
    // 50 start at 100.
    const std::int64_t a = (std::int64_t{e.opos} + l.opos) / 2 + delta - s / 2;
    const std::int64_t o = stem_shift(a, s, k, adjust);
    if (share_shift && !first_placed) {
      first_placed = true;
      first_shift = o;
    }
    // The link may lie on either side, so the lower edge takes the start and the upper one the
    // end.
    if (e.opos < l.opos) {
      e.pos = clamp32(a + o);
      l.pos = clamp32(a + o + s);
    } else {
      e.pos = clamp32(a + o + s);
      l.pos = clamp32(a + o);
    }
    e.flags |= EDGE_DONE;
    l.flags |= EDGE_DONE;
    last = l.pos;
    has_last = true;
  }

  // 3. Three evenly spaced stems stay even.
  if (!vert) latin::keep_three_stems_even(edges, 8, true);

  // 4. Left-over edges follow their link, then their done neighbours.
  for (Edge& e : edges) {
    if ((e.flags & EDGE_DONE) || e.link < 0) continue;
    const Edge& l = edges[e.link];
    e.pos = sadd(l.pos, std::int64_t{e.opos} - l.opos);
    e.flags |= EDGE_DONE;
  }
  // Neighbours are looked up before the last loop, which sets no EDGE_DONE, so its estimated
  // positions never serve as references for other edges.
  std::vector<std::ptrdiff_t> done_before(n, -1), done_after(n, -1);
  for (std::size_t i = 1; i < n; ++i) {
    done_before[i] = (edges[i - 1].flags & EDGE_DONE) ? static_cast<std::ptrdiff_t>(i - 1) : done_before[i - 1];
  }
  for (std::size_t i = n; i-- > 1;) {
    done_after[i - 1] = (edges[i].flags & EDGE_DONE) ? static_cast<std::ptrdiff_t>(i) : done_after[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    Edge& e = edges[i];
    if (e.flags & EDGE_DONE) continue;
    const std::ptrdiff_t pi = done_before[i], ni = done_after[i];
    if (pi < 0 && ni < 0) continue;
    if (pi < 0 || ni < 0) {
      const Edge& r = edges[pi < 0 ? ni : pi];
      e.pos = sadd(r.pos, std::int64_t{e.opos} - r.opos);
      continue;
    }
    const Edge &p = edges[pi], &nx = edges[ni];
    // Equal font positions would make the divisor below zero.
    if (p.fpos == nx.fpos) {
      e.pos = p.pos;
    } else {
      // With neighbours at 100 and 300 placed at 64 and 192, an edge at 150 lands on 64 + 50 * 128
      // / 200 = 96.
      e.pos = sadd(p.pos, fixed::gt_mul_div_long(std::int64_t{e.fpos} - p.fpos, std::int64_t{nx.pos} - p.pos,
                                                 std::int64_t{nx.fpos} - p.fpos));
    }
  }
}

}  // namespace gastrel::autohint::cjk
