// IUP: untouched points follow the touched points of their contour.
#include <algorithm>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel::tt::iup {

namespace {

// Works on one axis at a time, reading touch flags and writing cur alone. iup_impl walks the
// contours and hands the run of points between two neighbouring touched points to seg, which
// places them relative to those two. The run that closes the contour uses the last and first
// touched points, and a lone touched point shifts its whole contour.
struct Axis {
  std::vector<std::int32_t>& cur;
  const std::vector<std::int32_t>& org;
  const std::vector<std::int32_t>& orus;
};

void seg(Axis a, std::uint32_t first, std::uint32_t last, std::uint32_t r1, std::uint32_t r2) {
  // Adjacent touched points give an empty run.
  if (first > last) return;
  std::uint32_t lo = r1, hi = r2;
  if (a.orus[r1] > a.orus[r2]) std::swap(lo, hi);
  const std::int32_t o_lo = a.org[lo], o_hi = a.org[hi];
  const std::int32_t c_lo = a.cur[lo], c_hi = a.cur[hi];
  const std::int32_t u_lo = a.orus[lo], u_hi = a.orus[hi];
  const std::int32_t d_lo = wrap::sub(c_lo, o_lo), d_hi = wrap::sub(c_hi, o_hi);
  std::int32_t scale = 0;
  const bool flat = u_lo == u_hi || c_lo == c_hi;
  // Equal font-unit references would make span zero and the division below fail.
  if (!flat) {
    const std::uint64_t span = static_cast<std::uint64_t>(std::int64_t{u_hi} - u_lo);
    // Pixels per font unit in 16.16, rounded: references at 100 and 300 now at 64 and 192 give
    // about 0.64, so a point at 150 lands near 96.
    const std::uint64_t m = ((wrap::mag(std::int64_t{c_hi} - c_lo) << 16) + span / 2) / span;
    scale = wrap::signed_mag(m, c_hi < c_lo);
  }
  for (std::uint32_t i = first; i <= last; ++i) {
    const std::int32_t v = a.org[i];
    // Points outside the two references move rigidly with the nearer one; interpolation applies
    // strictly between them.
    if (v <= o_lo) {
      a.cur[i] = wrap::add(v, d_lo);
    } else if (v >= o_hi) {
      a.cur[i] = wrap::add(v, d_hi);
    } else if (flat) {
      a.cur[i] = c_lo;
    } else {
      a.cur[i] = wrap::add(c_lo, fix_mul(wrap::sub(a.orus[i], u_lo), scale));
    }
  }
}

}  // namespace

void iup_impl(ExecContext&, GlyphZone& z, bool x_axis) {
  if (z.contour_ends.empty()) return;
  Axis a{x_axis ? z.cur_x : z.cur_y, x_axis ? z.org_x : z.org_y, x_axis ? z.orus_x : z.orus_y};
  const std::uint8_t bit = x_axis ? TOUCH_X : TOUCH_Y;
  // Contour ends beyond the zone are clamped to its last point.
  const std::size_t size = std::min({a.cur.size(), a.org.size(), a.orus.size(), z.touch.size(),
                                     static_cast<std::size_t>(z.n_points)});
  if (size == 0) return;
  std::uint32_t start = 0;
  for (const std::uint16_t raw_end : z.contour_ends) {
    const std::uint32_t end = std::min<std::uint32_t>(raw_end, static_cast<std::uint32_t>(size - 1));
    // Empty contours, or ones past the clamped zone, are skipped, while start still advances from
    // the unclamped end.
    if (start > end) {
      start = std::uint32_t{raw_end} + 1;
      continue;
    }
    std::uint32_t f = start;
    while (f <= end && !(z.touch[f] & bit)) ++f;
    if (f <= end) {
      std::uint32_t h = f;
      for (std::uint32_t j = f + 1; j <= end; ++j) {
        if (!(z.touch[j] & bit)) continue;
        seg(a, h + 1, j - 1, h, j);
        h = j;
      }
      if (h == f) {
        const std::int32_t d = wrap::sub(a.cur[f], a.org[f]);
        if (d != 0) {
          for (std::uint32_t i = start; i <= end; ++i) {
            if (i != f) a.cur[i] = wrap::add(a.cur[i], d);
          }
        }
      } else {
        // The closing run wraps past the contour end, so it takes two calls with the same
        // references. The f > start test also keeps f - 1 from wrapping at point 0.
        if (h + 1 <= end) seg(a, h + 1, end, h, f);
        if (f > start) seg(a, start, f - 1, h, f);
      }
    }
    start = std::uint32_t{raw_end} + 1;
  }
}

}  // namespace gastrel::tt::iup
