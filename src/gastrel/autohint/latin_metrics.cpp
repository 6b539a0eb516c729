// Measuring a latin style: stem widths on its standard character, blue zones
// on its blue strings, and the scaling of both to the active size.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "gastrel/autohint/cjk.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/autohint/loader.h"
#include "gastrel/autohint/styles.h"
#include "gastrel/autohint/trace.h"
#include "gastrel/fixed.h"
#include "gastrel/tables.h"

namespace gastrel::autohint {

namespace {

// A character as trace text.
std::string char_text(char32_t c) {
  // Encodes the code point as UTF-8, each following byte carrying six bits. U+00E9 becomes 0xC3
  // (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
  std::string s;
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else if (v < 0x800) {
    s += static_cast<char>(0xC0 | (v >> 6));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (v >> 18));
    s += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  }
  return s;
}

// An outline the measuring can walk: contour ends ascending within the points.
bool walkable(const GlyphOutline& o) {
  std::int64_t prev = -1;
  for (auto e : o.contour_ends) {
    // An end equal to the one before it is accepted and stands for an empty contour. The bound
    // against the point count is what lets the walkers index points without checks of their own.
    if (std::int64_t{e} < prev || e >= o.points.size()) return false;
    prev = e;
  }
  return true;
}

// Coordinates stay in font units; only the curve flag changes, any nonzero value becoming 1.
std::vector<ScaledPoint> unscaled_points(const GlyphOutline& o) {
  std::vector<ScaledPoint> pts;
  pts.reserve(o.points.size());
  for (const auto& p : o.points) pts.push_back({p.x, p.y, p.on_curve != 0 ? std::uint8_t{1} : std::uint8_t{0}});
  return pts;
}

// Fallback for a style whose standard character is unmapped or has an empty outline. Both values
// grow with the em and truncate: an em of 2048 gives 50 and 10, an em of 1000 gives 24 and 4.
void default_widths(AfLatinMetrics& m) {
  for (auto& a : m.axis) {
    a.width_count = 0;
    a.standard_width = m.units_per_em * 50 / 2048;
    a.edge_distance_threshold = m.units_per_em * 50 / 10240;
  }
}

// Stem widths measured on the style's first mapped standard character. The
// CJK rules measure with bare metrics and fall back to the default width
// when the character gives none.
void measure_widths(FontData& data, AfLatinMetrics& m, const StyleClass& style, bool cjk) {
  std::uint16_t glyph = 0;
  for (char32_t c : style.standard_chars) {
    glyph = char_glyph(data.cmap, c);
    // Glyph 0 counts as unmapped, so the search goes on to the next standard character and settles
    // on the first that has a glyph.
    if (glyph != 0) break;
  }
  if (glyph == 0) return default_widths(m);
  auto loaded = data.load_glyph_outline(glyph);
  if (!loaded) return;  // every axis keeps zero widths
  const GlyphOutline& o = **loaded;
  if (o.contour_ends.empty() || o.points.empty()) return default_widths(m);

  GlyphHints hints;
  // A 16.16 scale of 1.0 leaves positions in font units, the unit in which widths are stored.
  hints.x_scale = hints.y_scale = 0x10000;
  hints.other_flags = HINTS_HORZ_SNAP | HINTS_VERT_SNAP | HINTS_STEM_ADJUST;
  if (cjk) {
    hints.metrics.emplace();
    // The em size is the one metric that compute_segments and link_segments_inner read, for their
    // thresholds, so it must be set even on bare metrics.
    hints.metrics->units_per_em = m.units_per_em;
  } else {
    hints.metrics = m;
  }
  const auto pts = unscaled_points(o);
  loader::reload(hints, o, pts, m.units_per_em, 0);
  for (Dimension dim : {Dimension::Horz, Dimension::Vert}) {
    AfLatinAxis& axis = m.axis[static_cast<int>(dim)];
    latin::compute_segments(hints, dim);
    // The empty width table makes linking score pairs by distance and overlap alone, since the
    // widths it could compare against are what is being measured here.
    latin::link_segments_inner(hints, dim, 0, {});
    const auto& segs = hints.axis[static_cast<int>(dim)].segments;
    std::size_t n = 0;
    for (std::size_t i = 0; i < segs.size() && n < MAX_WIDTHS; ++i) {
      const std::ptrdiff_t l = segs[i].link;
      // Takes a stem only when both segments link to each other, and only from the lower index, so
      // each pair gives one width. With segments 2 and 5 linked, i = 2 records it and i = 5 skips
      // it.
      if (l <= static_cast<std::ptrdiff_t>(i) || segs[l].link != static_cast<std::ptrdiff_t>(i)) continue;
      const std::int32_t dist = std::abs(std::int32_t{segs[l].pos} - segs[i].pos);
      axis.widths[n++].org = static_cast<std::uint16_t>(dist);
    }
    // Widths within about a hundredth of the em merge, 10 units for an em of 1000. The call lowers
    // n to the number of values left, so width_count must be taken after it.
    latin::sort_and_quantize_widths(n, axis.widths, m.units_per_em / 100);
    axis.width_count = n;
    if (n > 0) {
      // The widths are ascending now, so the standard width is the thinnest stem. A width of 60
      // gives an edge distance threshold of 12.
      axis.standard_width = axis.widths[0].org;
      axis.edge_distance_threshold = axis.standard_width / 5;
    } else if (cjk) {
      axis.standard_width = m.units_per_em * 50 / 2048;
      axis.edge_distance_threshold = m.units_per_em * 50 / 10240;
    } else {
      axis.standard_width = axis.edge_distance_threshold = 0;
    }
    axis.extra_light = 0;
  }
}

// The unscaled outline of a blue character: the cached loader for CFF
// faces, the glyf data directly otherwise.
std::optional<std::shared_ptr<const GlyphOutline>> blue_outline(FontData& d, std::uint16_t glyph) {
  // An empty result means the outline could not be loaded, and compute_blues then skips the
  // character.
  if (d.has_cff_outlines()) {
    auto o = d.load_glyph_outline(glyph);
    if (!o) return std::nullopt;
    return *o;
  }
  return loader::glyf_outline(d, glyph);
}

// Inclusive point range of one contour. Stepping wraps at both ends, so a walk that starts inside
// the range stays inside it and comes back to its start.
struct Contour {
  std::size_t first, last;
  std::size_t prev(std::size_t p) const { return p == first ? last : p - 1; }
  std::size_t next(std::size_t p) const { return p == last ? first : p + 1; }
};

// Outline coordinates may span the whole 32-bit range: differences are 64-bit.
std::int64_t diff(std::int32_t a, std::int32_t b) { return std::int64_t{a} - b; }
std::int64_t dist(std::int32_t a, std::int32_t b) { return std::abs(diff(a, b)); }

// Whether a point this far from the reference leaves the flat run.
bool stops(std::int64_t dx, std::int64_t dy) {
  // Up to 5 units of height difference never end a run. From 6 on, the point must lie more than 20
  // times as far sideways: with dy = 6, dx = 120 stops the walk and dx = 121 does not.
  const std::int64_t d = std::abs(dy);
  return d >= 6 && std::abs(dx) <= 20 * d;
}

// The height one character of a blue string gives, and whether it is round.
struct BlueHeight {
  std::int32_t y;
  bool round;
};

// Finds the highest point for a top zone or the lowest otherwise, grows a nearly level run around
// it, and judges roundness from that run. The outline must have passed walkable. The ascender and
// descender are widened in place, so they build up over all characters of one blue string, even
// when no height is returned.
std::optional<BlueHeight> measure_blue_char(const GlyphOutline& o, char32_t ch, std::uint64_t flags,
                                            std::int32_t units_per_em, std::int32_t& ascender,
                                            std::int32_t& descender) {
  const bool top = (flags & (BLUE_STRING_TOP | BLUE_STRING_SUB_TOP)) != 0;
  const auto& pts = o.points;
  auto on = [&](std::size_t p) { return pts[p].on_curve != 0; };

  // The extremum, and the contour holding it.
  std::optional<std::size_t> best;
  Contour c{0, 0};
  std::size_t start = 0;
  for (auto end : o.contour_ends) {
    for (std::size_t p = start; p <= end; ++p) {
      const std::int32_t y = pts[p].y;
      // The strict comparison keeps the first of several equally extreme points, and the later
      // walks start from that one.
      if (!best || (top ? y > pts[*best].y : y < pts[*best].y)) {
        best = p;
        c = {start, end};
        if (top) ascender = std::max(ascender, y);
        else descender = std::min(descender, y);
      } else if (top) {
        descender = std::min(descender, y);
      } else {
        ascender = std::max(ascender, y);
      }
    }
    // After a repeated contour end, start lies beyond the next end and the inner loop does not
    // run.
    start = std::size_t{end} + 1;
  }
  if (!best) return std::nullopt;
  const std::size_t b = *best;
  std::int32_t best_x = pts[b].x, best_y = pts[b].y;
  const bool walk_trace = trace_on() && (ch == U'e' || ch == U'c') && best_y > 1000;

  // The flat run around the extremum.
  std::size_t seg_first = b, seg_last = b;
  std::optional<std::size_t> on_first, on_last;
  // An on-curve extremum already serves as both ends of the on-curve span; the walks then move
  // each end outward.
  if (on(b)) on_first = on_last = b;
  // Walks one way round the contour until a point leaves the run: seg_end
  // and the on-curve point `near` follow the walk, `far` takes the first
  // on-curve point when the other way found none.
  auto walk = [&](bool forward, std::size_t& seg_end, std::optional<std::size_t>& near,
                  std::optional<std::size_t>& far) {
    const auto step = [&](std::size_t p) { return forward ? c.next(p) : c.prev(p); };
    // Stopping on the return to b keeps the walk finite when the whole contour is level.
    for (std::size_t p = step(b); p != b; p = step(p)) {
      const std::int64_t d = dist(pts[p].y, best_y), xd = dist(pts[p].x, best_x);
      const bool stop = stops(diff(pts[p].x, best_x), diff(pts[p].y, best_y));
      if (walk_trace) {
        trace("[BLUE_WALK] ch={} {}={} x={} y={} dist={} x_diff={} stop={}", char_text(ch), forward ? "next" : "prev",
              p, pts[p].x, pts[p].y, d, xd, stop);
      }
      if (stop) break;
      seg_end = p;
      if (on(p)) {
        near = p;
        // Lets a run whose on-curve points all lie on one side of an off-curve extremum still have
        // both a first and a last on-curve point.
        if (!far) far = p;
      }
    }
  };
  // The backward walk goes first. The forward walk then finds on_first set if the backward one met
  // an on-curve point, and leaves it alone.
  walk(false, seg_first, on_first, on_last);
  walk(true, seg_last, on_last, on_first);

  if (flags & BLUE_STRING_LONG) {
    // A run shorter than a twenty-fifth of the em is too short for a long string, and a
    // replacement may lie up to a quarter of the em away in height: 40 and 250 units for an em of
    // 1000.
    const std::int32_t long_min = units_per_em / 25, far = units_per_em / 4;
    const auto span_pts = static_cast<std::int64_t>(seg_last) - static_cast<std::int64_t>(seg_first);
    // The search needs contour points beyond the short run, which the second condition checks by
    // index.
    if (dist(pts[seg_last].x, pts[seg_first].x) < long_min &&
        span_pts + 2 <= static_cast<std::int64_t>(c.last) - static_cast<std::int64_t>(c.first)) {
      std::optional<bool> left_to_right;
      // The nearest earlier point with another x tells which way the contour passes the extremum.
      // A contour with a single x has no such direction and the character gives no height.
      for (std::size_t p = c.prev(b); p != b; p = c.prev(p)) {
        if (pts[p].x != best_x) {
          left_to_right = pts[p].x < best_x;
          break;
        }
      }
      if (!left_to_right) return std::nullopt;
      std::size_t f = seg_last;
      std::optional<std::size_t> run_first_on, run_last_on;
      if (on(f)) run_first_on = run_last_on = f;
      std::optional<std::size_t> found;
      for (std::size_t p = c.next(seg_last);; p = c.next(p)) {
        // Drops the candidate run and starts again at p when its first point is too far from the
        // extremum in height, or when p leaves its level. The on-curve ends restart with it, so
        // they never mix two runs.
        if (dist(pts[f].y, best_y) > far || stops(diff(pts[p].x, pts[f].x), diff(pts[p].y, pts[f].y))) {
          f = p;
          run_first_on.reset();
          run_last_on.reset();
          if (on(p)) run_first_on = run_last_on = p;
        } else {
          if (on(p)) {
            run_last_on = p;
            if (!run_first_on) run_first_on = p;
          }
          // The run must head the same way as the contour does at the extremum, and be at least
          // long_min wide, before it is taken.
          const bool their_way = *left_to_right ? pts[p].x > pts[f].x : pts[p].x <= pts[f].x;
          if (their_way && dist(pts[p].x, pts[f].x) >= long_min) {
            found = p;
            break;
          }
        }
        // Having reached the short run again, the whole rest of the contour is searched; without a
        // find the original run stands.
        if (p == seg_first) break;
      }
      if (found) {
        std::size_t end = *found;
        // The search stopped as soon as the run was long enough, so it is now followed to its real
        // end, measured against its first point f.
        while (end != seg_first) {
          const std::size_t q = c.next(end);
          if (stops(diff(pts[q].x, pts[f].x), diff(pts[q].y, pts[f].y))) break;
          end = q;
          run_last_on = q;
          if (on(q) && !run_first_on) run_first_on = q;
        }
        // The height now comes from the long run and not from the extremum; both ends move with it
        // so that the roundness test looks at the same run.
        best_y = pts[f].y;
        best_x = pts[f].x;
        seg_first = f;
        seg_last = end;
        on_first = run_first_on;
        on_last = run_last_on;
      }
    }
  }

  const std::int32_t flat_threshold = units_per_em / 14;
  bool round;
  // A wide span between on-curve points is flat even if the run's ends are off-curve. For an em of
  // 1000 the span must exceed 71 units. A narrower run is flat only when both its end points are
  // on-curve.
  if (on_first && on_last && dist(pts[*on_last].x, pts[*on_first].x) > flat_threshold) {
    round = false;
  } else {
    round = !(on(seg_first) && on(seg_last));
  }
  if (trace_on()) {
    trace("[BLUE_ROUND] ch={} round={} best_x={} best_y={} on_first={} on_last={} seg_first={} seg_last={} "
          "on_curve={}",
          char_text(ch), round, best_x, best_y, on_first.has_value(), on_last.has_value(), seg_first,
          seg_last, on(seg_first));
  }
  return BlueHeight{best_y, round};
}

// Fills the current widths from the font-unit ones, so the axis must have been measured first.
void scale_widths(AfLatinAxis& a, std::int32_t scale) {
  a.scale = scale;
  a.delta = 0;
  for (auto& w : a.widths) w.cur = w.fit = fix_mul(w.org, scale);
  // Scaled values are in 64ths of a pixel, so an axis is extra light when its standard width is
  // under 40/64, or five eighths, of a pixel.
  a.extra_light = fix_mul(a.standard_width, scale) < 40 ? 1 : 0;
}

}  // namespace

// Sorts the widths, replaces clusters of close values by their mean, and closes the gaps. With a
// threshold of 10, the values 50, 52, 80 become 51, 80 and n drops from 3 to 2.
void latin::sort_and_quantize_widths(std::size_t& n, std::span<AfWidth, MAX_WIDTHS> w, std::int32_t threshold) {
  n = std::min(n, MAX_WIDTHS);
  if (n <= 1) return;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && w[j].org < w[j - 1].org; --j) std::swap(w[j], w[j - 1]);
  }
  std::size_t b = 0;
  std::int64_t v = w[0].org;
  for (std::size_t i = 1; i < n; ++i) {
    const bool last = i == n - 1;
    // The distance is taken from the cluster's first value, not its neighbour, so a chain of small
    // steps cannot stretch a cluster past the threshold.
    const bool beyond = w[i].org - v > threshold;
    if (!last && !beyond) continue;
    // The last value joins the open cluster if it is close enough; otherwise the cluster ends
    // before it.
    const std::size_t e = (last && !beyond) ? i + 1 : i;
    std::int64_t sum = 0;
    for (std::size_t k = b; k < e; ++k) sum += w[k].org;
    // Zero marks a merged slot, which the compaction below removes. The mean goes into the
    // cluster's first slot, so the order stays ascending.
    for (std::size_t k = b + 1; k < e; ++k) w[k].org = 0;
    w[b].org = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(e - b));
    if (!last) {
      b = i + 1;
      v = w[i + 1].org;
    }
  }
  // Slot 0 is kept whatever it holds, so a non-empty table never becomes empty.
  std::size_t kept = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (w[i].org != 0) w[kept++] = w[i];
  }
  n = kept;
}

// Returns the scaled reference minus overshoot, negative when the overshoot lies above the
// reference. The active flag is cleared first, so a zone can be scaled again for another size.
std::int32_t latin::scale_blue(AfLatinBlue& z, std::int32_t scale) {
  z.ref_cur = z.ref_fit = fix_mul(z.ref_org, scale);
  z.shoot_cur = z.shoot_fit = fix_mul(z.shoot_org, scale);
  z.flags &= ~BLUE_ACTIVE;
  const std::int32_t dist = fix_mul(clamp32(std::int64_t{z.ref_org} - z.shoot_org), scale);
  // A zone taller than 48/64 of a pixel stays inactive, with its fitted values left equal to the
  // scaled ones.
  if (dist < -48 || dist > 48) return dist;
  z.flags |= BLUE_ACTIVE;
  // Rounds the reference to the nearest whole pixel: 100 becomes 132 & ~63 = 128.
  z.ref_fit = clamp32((std::int64_t{z.ref_cur} + 32) & ~std::int64_t{63});
  return dist;
}

// Fits the vertical scale to the x-height zone before anything vertical is scaled, then scales
// widths and zones with the result. The horizontal scale is returned unchanged. Blue zones must be
// computed beforehand.
std::pair<std::int32_t, std::int32_t> latin::metrics_scale_dim_with_increase_x_height(AfLatinMetrics& m,
                                                                                      std::int32_t x_scale,
                                                                                      std::int32_t y_scale,
                                                                                      std::uint32_t limit,
                                                                                      std::int32_t ppem) {
  scale_widths(m.axis[0], x_scale);
  auto& blues = m.axis[1].blues;
  std::int32_t v = y_scale;
  for (std::size_t ai = 0; ai < blues.size(); ++ai) {
    const AfLatinBlue& z = blues[ai];
    if (!(z.flags & BLUE_ADJUSTMENT)) continue;
    const std::int32_t scaled = fix_mul(z.shoot_org, v);
    // Sets how early the height rounds up. A scaled height of 590 gives 630 & ~63 = 576 with 40,
    // but 642 & ~63 = 640 with 52. The larger value applies only from 6 ppem up to the limit.
    const std::int32_t threshold =
        (limit != 0 && ppem >= 6 && static_cast<std::uint32_t>(ppem) <= limit) ? 52 : 40;
    const std::int32_t fitted = clamp32((std::int64_t{scaled} + threshold) & ~std::int64_t{63});
    if (trace_on()) trace("[XHT] ai={} shoot_org={} scaled={} fitted={} v_in={}", ai, z.shoot_org, scaled, fitted, v);
    // A scaled height of zero also fits to zero, so the division by it below is not reached.
    if (fitted != scaled) {
      const std::int32_t scaled_v = clamp32(fixed::gt_mul_div_long(v, fitted, scaled));
      std::int64_t max_height = m.units_per_em;
      // The tallest extent of the em and of all zones shows the worst effect of the new scale.
      for (const auto& b : blues) max_height = std::max({max_height, std::int64_t{b.ascender}, -std::int64_t{b.descender}});
      const std::int32_t dist = fix_mul(clamp32(max_height),
                                        clamp32(std::int64_t{scaled_v} - v));
      // The new scale is taken only if that extent moves by less than two pixels (128/64);
      // otherwise the original scale remains.
      if (dist >= -127 && dist <= 127) {
        v = scaled_v;
        if (trace_on()) trace("[XHT] adjusted v_scale={} dist={}", v, dist);
      }
    }
    // Only the first zone flagged for adjustment decides the scale.
    break;
  }
  if (trace_on()) trace("[XHT] VERT v_out={} base={}", v, y_scale);

  // Must follow the adjustment, so that vertical widths and zones share the same scale.
  scale_widths(m.axis[1], v);
  for (auto& z : blues) {
    const std::int32_t dist = latin::scale_blue(z, v);
    if (!(z.flags & BLUE_ACTIVE)) continue;
    const std::int32_t ad = std::abs(dist);
    // Rounds the overshoot to none, half a pixel or a whole one. With ref_fit = 640 and dist =
    // -40, delta is 32 and shoot_fit becomes 672. Active zones have at most 48 here, so 64 arises
    // only at exactly 48.
    const std::int32_t delta = ad < 32 ? 0 : ad < 48 ? 32 : 64;
    z.shoot_fit = clamp32(dist < 0 ? std::int64_t{z.ref_fit} + delta : std::int64_t{z.ref_fit} - delta);
  }
  // A sub-top zone that an ordinary active zone overlaps gives way to it.
  for (auto& z : blues) {
    if ((z.flags & (BLUE_ACTIVE | BLUE_SUB_TOP)) != (BLUE_ACTIVE | BLUE_SUB_TOP)) continue;
    for (const auto& o : blues) {
      if (&o == &z || !(o.flags & BLUE_ACTIVE) || (o.flags & BLUE_SUB_TOP)) continue;
      // Compares the fitted ranges, so this has to wait until every zone has its shoot_fit. Ranges
      // that merely touch count as overlapping.
      if (o.ref_fit <= z.shoot_fit && o.shoot_fit >= z.ref_fit) {
        z.flags &= ~BLUE_ACTIVE;
        break;
      }
    }
  }
  return {x_scale, v};
}

// Turns each blue string into at most one zone: flat characters give the reference height, round
// ones the overshoot, each by its median. Zones are appended in string order and then trimmed
// against each other. Strings without a usable character add nothing, so a zone's index need not
// match its string's.
void latin::compute_blues(FontData& data, AfLatinMetrics& m, std::span<const BlueStringDef> strings) {
  auto& blues = m.axis[1].blues;
  for (const BlueStringDef& s : strings) {
    std::vector<std::int32_t> flats, rounds;
    // Both bounds start at the baseline for every string, so the ascender is never negative and
    // the descender never positive.
    std::int32_t ascender = 0, descender = 0;
    for (char32_t ch : s.chars) {
      const std::uint16_t g = char_glyph(data.cmap, ch);
      if (g == 0) continue;
      auto outline = blue_outline(data, g);
      if (!outline) continue;
      const GlyphOutline& o = **outline;
      if (o.contour_ends.empty() || o.points.size() < 3 || !walkable(o)) continue;
      auto h = measure_blue_char(o, ch, s.flags, m.units_per_em, ascender, descender);
      if (!h) continue;
      // Neutral strings use flat characters only.
      if (h->round && (s.flags & BLUE_STRING_NEUTRAL)) continue;
      (h->round ? rounds : flats).push_back(h->y);
      if (trace_on()) trace("[BLUE_METRIC] ch={} round={} y={}", char_text(ch), h->round, h->y);
    }
    if (flats.empty() && rounds.empty()) continue;
    std::sort(flats.begin(), flats.end());
    std::sort(rounds.begin(), rounds.end());
    std::size_t ref_idx, shoot_idx;
    std::int32_t ref, shoot;
    // With one kind missing, both heights take the other kind's median and the zone has no
    // overshoot. An even count picks the upper of the two middle values: four heights use index 2.
    if (flats.empty()) {
      ref_idx = shoot_idx = rounds.size() / 2;
      ref = shoot = rounds[ref_idx];
    } else if (rounds.empty()) {
      ref_idx = shoot_idx = flats.size() / 2;
      ref = shoot = flats[ref_idx];
    } else {
      ref_idx = flats.size() / 2;
      shoot_idx = rounds.size() / 2;
      ref = flats[ref_idx];
      shoot = rounds[shoot_idx];
    }
    if (trace_on()) {
      trace("[BLUE_FINAL] entry={} flats={} rounds={} ref_idx={} shoot_idx={} ref={} shoot={}",
            s.chars.empty() ? std::string() : char_text(s.chars[0]), flats.size(), rounds.size(), ref_idx,
            shoot_idx, ref, shoot);
    }
    const bool top = (s.flags & (BLUE_STRING_TOP | BLUE_STRING_SUB_TOP)) != 0;
    // An overshoot must lie beyond the reference, above it for top zones and below it for the
    // others. If the medians disagree, both move to the middle: a top zone with 700 and 690 gets
    // 695 twice.
    if (shoot != ref && (top ? shoot < ref : shoot > ref)) ref = shoot = static_cast<std::int32_t>((std::int64_t{ref} + shoot) / 2);
    AfLatinBlue z;
    z.ref_org = ref;
    z.shoot_org = shoot;
    z.ascender = ascender;
    z.descender = descender;
    // Bits 0 to 3 of the string's flags move up one place while bits 5 and 6 keep theirs, which
    // leaves bit 0 of the zone's flags clear.
    z.flags = static_cast<std::uint32_t>((s.flags & 0x60) + 2 * (s.flags & 0xF));
    blues.push_back(z);
  }
  m.axis[1].blue_count = blues.size();

  // Zones must not overlap: each one's outer bound stops at the next one's inner bound.
  if (blues.size() < 2) return;
  auto is_top = [](const AfLatinBlue& z) { return (z.flags & (BLUE_TOP | BLUE_SUB_TOP)) != 0; };
  // A top zone runs from its reference up to its overshoot, any other zone from its overshoot up
  // to its reference.
  auto lower = [&](const AfLatinBlue& z) { return is_top(z) ? z.ref_org : z.shoot_org; };
  std::vector<std::size_t> order(blues.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than zones, so the blues vector keeps its string order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lower(blues[a]) < lower(blues[b]); });
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    AfLatinBlue& z = blues[order[i]];
    const std::int32_t next_lower = lower(blues[order[i + 1]]);
    std::int32_t& upper = is_top(z) ? z.shoot_org : z.ref_org;
    // Only upper bounds change, so the order by lower bounds holds throughout. A top zone from 700
    // to 715 followed by one starting at 710 ends at 710. It cannot fall below its own lower
    // bound, since the next one is no lower.
    if (upper > next_lower) upper = next_lower;
  }
}

// Measures first and scales last: widths, then blue zones, then scaling, which reads both. The em
// size must be set before measuring because all thresholds derive from it.
AfLatinMetrics compute_style_metrics(FontData& data, const StyleCoverage& coverage, std::size_t style,
                                     std::int32_t increase_x_height) {
  AfLatinMetrics m;
  const StyleClass& sc = STYLE_CLASSES[style];
  m.style = style;
  m.units_per_em = data.head.units_per_em;
  m.nonbase = coverage.nonbase;
  m.digits = coverage.digits;
  m.digits_have_same_width = 1;
  std::optional<std::uint16_t> ref_advance;
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    const std::uint16_t g = char_glyph(data.cmap, d);
    // Unmapped digits are passed over, so a font with none or one keeps the flag at 1.
    if (g == 0) continue;
    const std::uint16_t a = data.hmtx_advance(g);
    if (!ref_advance) {
      ref_advance = a;
    } else if (a != *ref_advance) {
      m.digits_have_same_width = 0;
      break;
    }
  }
  m.fixed_pitch = data.post && data.post->isFixedPitch != 0 ? 1 : 0;
  m.top_to_bottom = top_to_bottom(sc.tag) ? 1 : 0;
  const WritingSystem ws = writing_system(sc.tag);
  m.cjk_class = ws == WritingSystem::Latin ? 0 : 1;
  const std::int32_t x_scale = data.active_size.x_scale, y_scale = data.active_size.y_scale;
  measure_widths(data, m, sc, ws != WritingSystem::Latin);
  if (ws != WritingSystem::Latin) {
    // Indic styles have no blue zones.
    if (ws == WritingSystem::Cjk) cjk::compute_blues(data, m, sc.blue_strings);
    cjk::scale_metrics(m, x_scale, y_scale);
    return m;
  }
  latin::compute_blues(data, m, sc.blue_strings);
  // The em scaled to 64ths of a pixel and rounded to whole pixels: 768 gives 800 >> 6 = 12.
  // Without a limit the value is not used and stays 0.
  const std::int32_t ppem =
      increase_x_height != 0 ? static_cast<std::int32_t>((std::int64_t{fix_mul(m.units_per_em, x_scale)} + 32) >> 6) : 0;
  latin::metrics_scale_dim_with_increase_x_height(m, x_scale, y_scale,
                                                  static_cast<std::uint32_t>(increase_x_height), ppem);
  return m;
}

}  // namespace gastrel::autohint
