// Instructions that move, align, interpolate, shift, touch or flip points,
// and DELTAP.
#include <algorithm>
#include <optional>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/ops.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel::tt::hinter {

namespace {

using Kind = FontError::Kind;
using wrap::add;
using wrap::sub;

// Carries out the point instructions as short-lived operations on the execution context.
// exec_point_instruction selects a handler, which pops its arguments, measures distances along the
// projection or dual vector and usually passes the difference from the wanted distance to move.
// That turns it into a shift along the freedom vector and marks the point as touched, which IUP
// later relies on. Reference points, zone pointers and the loop count live in the graphics state,
// so one instruction sets up the next.
Vec2 diff(Vec2 a, Vec2 b) { return {sub(a.x, b.x), sub(a.y, b.y)}; }

// Projects v on a 2.14 unit vector. The products are summed in 64 bits before rounding, so large
// coordinates do not overflow.
std::int32_t dot(Vec2 v, Vec2 onto) { return wrap::round14(std::int64_t{onto.x} * v.x + std::int64_t{onto.y} * v.y); }

// g refers to the graphics state inside c, so changes to reference points or the loop count
// persist after this object is gone.
struct Points {
  ExecContext& c;
  GraphicsState& g = c.gs;

  std::int32_t proj(Vec2 v) const { return dot(v, g.proj_vector); }
  // Original distances use the dual vector and current ones the projection vector; the two can
  // differ, so they must not be swapped.
  std::int32_t dual(Vec2 v) const { return dot(v, g.dual_vector); }

  // Marks the axes the freedom vector has a component in, so a diagonal vector marks both. Points
  // past the zone are ignored.
  void touch(std::uint8_t zone, std::uint32_t p) {
    auto& t = c.zone(zone).touch;
    if (p >= t.size()) return;
    if (g.free_vector.x != 0) t[p] |= TOUCH_X;
    if (g.free_vector.y != 0) t[p] |= TOUCH_Y;
  }

  // d is the wanted change in projection, not the length of the step. With x projection and a 45
  // degree freedom vector, d = 32 gives {32, 32}.
  Vec2 shift_of(std::int32_t d) const { return {fix_mul(g.move_vector.x, d), fix_mul(g.move_vector.y, d)}; }

  // Touches the point even when d is 0; MDAP without rounding depends on that.
  void move(std::uint8_t zone, std::uint32_t p, std::int32_t d) {
    const Vec2 cur = c.cur_in(zone, p), s = shift_of(d);
    c.set_cur_in(zone, p, {add(cur.x, s.x), add(cur.y, s.y)});
    touch(zone, p);
  }

  // The distance before hinting between two points, in 26.6 pixels. Glyph
  // points measure their font-unit positions, scaled after projection on a
  // square size and per axis on a stretched one.
  std::int32_t original_distance(std::uint32_t p, std::uint8_t zp, std::uint32_t r, std::uint8_t zr,
                                 bool unscaled) const {
    if (unscaled) {
      const Vec2 d = diff(c.orus_in(zp, p), c.orus_in(zr, r));
      if (c.x_scale == c.y_scale) return fix_mul(dual(d), c.x_scale);
      return dual({fix_mul(d.x, c.x_scale), fix_mul(d.y, c.y_scale)});
    }
    return dual(diff(c.org_in(zp, p), c.org_in(zr, r)));
  }

  // The same in font units where both are glyph points on a square size: IP
  // takes only the ratio of two such distances, which scaling would blur.
  std::int32_t original_ratio_term(std::uint32_t p, std::uint8_t zp, std::uint32_t r, std::uint8_t zr,
                                   bool unscaled) const {
    if (unscaled && c.x_scale == c.y_scale) return dual(diff(c.orus_in(zp, p), c.orus_in(zr, r)));
    return original_distance(p, zp, r, zr, unscaled);
  }

  // Runs body for each of loop_count popped points, then resets the loop.
  template <typename F>
  FontResult<void> each_point(F body) {
    const std::int32_t n = g.loop_count;
    // The count is saved and reset before the first pop, so an error halfway through still leaves
    // the loop at 1. A count of zero or less runs nothing.
    g.loop_count = 1;
    for (std::int32_t i = 0; i < n; ++i) {
      if (auto r = c.charge(1); !r) return r;
      auto p = c.pop_extra();
      if (!p) return std::unexpected(p.error());
      if (auto r = body(static_cast<std::uint32_t>(*p)); !r) return r;
    }
    return {};
  }

  // Rounds the point's own coordinate: at 70 with grid rounding the target is 64 and the move is
  // -6. Without rounding the move is 0, and the point is just touched and made the reference.
  FontResult<void> mdap(bool round) {
    const auto p = static_cast<std::uint32_t>(pop(c));
    const std::int32_t d = proj(c.cur_in(g.gep0, p));
    const std::int32_t t = round ? g.round(d) : d;
    move(g.gep0, p, sub(t, d));
    g.rp0 = g.rp1 = static_cast<std::int32_t>(p);
    return {};
  }

  FontResult<void> miap(bool round) {
    const std::int32_t cv = pop(c);
    const auto p = static_cast<std::uint32_t>(pop(c));
    auto v = c.get_cvt(cv);
    if (!v) return std::unexpected(v.error());
    // A twilight point has no outline position, so the control value places it along the freedom
    // vector. Multiplying by 4 turns 2.14 into 16.16 for fix_mul.
    if (g.gep0 == 0) {
      const Vec2 o{fix_mul(4 * g.free_vector.x, *v), fix_mul(4 * g.free_vector.y, *v)};
      c.set_org_in(0, p, o);
      c.set_cur_in(0, p, o);
    }
    const std::int32_t d = proj(c.cur_in(g.gep0, p));
    std::int32_t t = *v;
    // The control value wins unless the point is further from it than the cut-in. With a value of
    // 128 and a cut-in of 68, a point at 140 rounds 128, while one at 200 rounds its own 200.
    if (round) t = g.round(static_cast<std::int64_t>(wrap::mag(std::int64_t{d} - *v)) > g.control_value_cutin ? d : *v);
    move(g.gep0, p, sub(t, d));
    g.rp0 = g.rp1 = static_cast<std::int32_t>(p);
    return {};
  }

  // r is the rp0 value from before the instruction, so rp1 gets the old reference even when bit
  // 0x10 moves rp0 to p.
  void finish_relative(std::uint8_t op, std::uint32_t p, std::int32_t r) {
    g.rp1 = r;
    g.rp2 = static_cast<std::int32_t>(p);
    if (op & 0x10) g.rp0 = static_cast<std::int32_t>(p);
  }

  // The sign comes from the original distance, not from the rounded one: o = -20 rounded to 0 with
  // a minimum of 64 gives -64, keeping the point on its side.
  std::int32_t keep_min_distance(std::uint8_t op, std::int32_t o, std::int32_t t) const {
    if (!(op & 0x08)) return t;
    return o >= 0 ? std::max(t, g.min_distance) : std::min(t, wrap::neg32(g.min_distance));
  }

  FontResult<void> mdrp(std::uint8_t op) {
    const auto p = static_cast<std::uint32_t>(pop(c));
    const auto r = static_cast<std::uint32_t>(g.rp0);
    std::int32_t o = original_distance(p, g.gep1, r, g.gep0, g.gep0 == 1 && g.gep1 == 1);
    // Distances strictly within the cut-in of the single width snap to it: width 100 and cut-in 10
    // turn 95 into 100 but leave 110. The 64-bit operands keep the sums from overflowing.
    if (g.single_width_cutin > 0 && o > std::int64_t{g.single_width_value} - g.single_width_cutin &&
        o < std::int64_t{g.single_width_value} + g.single_width_cutin) {
      o = o >= 0 ? g.single_width_value : wrap::neg32(g.single_width_value);
    }
    std::int32_t t = (op & 0x04) ? g.round(o) : o;
    t = keep_min_distance(op, o, t);
    // Moves p by the gap between the target and the present distance from the reference, so
    // movement made earlier is accounted for.
    move(g.gep1, p, sub(t, proj(diff(c.cur_in(g.gep1, p), c.cur_in(g.gep0, r)))));
    finish_relative(op, p, static_cast<std::int32_t>(r));
    return {};
  }

  FontResult<void> mirp(std::uint8_t op) {
    const std::int32_t cv = pop(c);
    const auto p = static_cast<std::uint32_t>(pop(c));
    const auto r = static_cast<std::uint32_t>(g.rp0);
    std::int32_t v = 0;
    // A negative index skips the table and leaves the distance at 0.
    if (cv >= 0) {
      auto got = c.get_cvt(cv);
      if (!got) return std::unexpected(got.error());
      v = *got;
    }
    if (static_cast<std::int64_t>(wrap::mag(std::int64_t{v} - g.single_width_value)) < g.single_width_cutin) {
      v = v >= 0 ? g.single_width_value : wrap::neg32(g.single_width_value);
    }
    // Builds the twilight point at distance v from the reference's original position, so that the
    // original distance measured below already reflects v.
    if (g.gep1 == 0) {
      const Vec2 o = c.org_in(g.gep0, r), s = shift_of(v);
      c.set_org_in(0, p, {add(o.x, s.x), add(o.y, s.y)});
      c.set_cur_in(0, p, {add(o.x, s.x), add(o.y, s.y)});
    }
    const std::int32_t o = dual(diff(c.org_in(g.gep1, p), c.org_in(g.gep0, r)));
    // The sign bit of the XOR is set when the signs differ. A control value of 64 for an original
    // distance of -60 becomes -64, so the point is not thrown to the other side.
    if (((v ^ o) < 0) && g.auto_flip) v = wrap::neg32(v);
    if (op & 0x04) {
      // The cut-in test applies when both points share a zone and rounding is requested; otherwise
      // the control value stands however far off it is.
      if (g.gep0 == g.gep1 && static_cast<std::int64_t>(wrap::mag(std::int64_t{o} - v)) > g.control_value_cutin) v = o;
      v = g.round(v);
    }
    v = keep_min_distance(op, o, v);
    move(g.gep1, p, sub(v, proj(diff(c.cur_in(g.gep1, p), c.cur_in(g.gep0, r)))));
    finish_relative(op, p, static_cast<std::int32_t>(r));
    return {};
  }

  FontResult<void> scfs() {
    const std::int32_t k = pop(c);
    const auto p = static_cast<std::uint32_t>(pop(c));
    if (p >= c.zone(g.gep2).n_points) {
      if (c.pedantic) return std::unexpected(FontError(Kind::InvalidPointReference));
      return {};
    }
    move(g.gep2, p, sub(k, proj(c.cur_in(g.gep2, p))));
    // Twilight points take the new place as their original one too, so later distances start from
    // it.
    if (g.gep2 == 0) c.set_org_in(0, p, c.cur_in(0, p));
    return {};
  }

  FontResult<void> msirp(bool set_rp0) {
    const std::int32_t d = pop(c);
    const auto p = static_cast<std::uint32_t>(pop(c));
    const auto r = static_cast<std::uint32_t>(g.rp0);
    if (g.gep1 == 0) {
      const Vec2 o = c.org_in(g.gep0, r);
      const Vec2 at{add(o.x, fix_mul(4 * g.free_vector.x, d)), add(o.y, fix_mul(4 * g.free_vector.y, d))};
      c.set_org_in(0, p, at);
      c.set_cur_in(0, p, at);
    }
    move(g.gep1, p, sub(d, proj(diff(c.cur_in(g.gep1, p), c.cur_in(g.gep0, r)))));
    // rp1 must take the old rp0 before the line below may replace it.
    g.rp1 = g.rp0;
    g.rp2 = static_cast<std::int32_t>(p);
    if (set_rp0) g.rp0 = static_cast<std::int32_t>(p);
    return {};
  }

  FontResult<void> alignrp() {
    const Vec2 r = c.cur_in(g.gep0, static_cast<std::uint32_t>(g.rp0));
    return each_point([&](std::uint32_t p) -> FontResult<void> {
      // Moving by the negated distance brings the projected distance to the reference to zero.
      move(g.gep1, p, wrap::neg32(proj(diff(c.cur_in(g.gep1, p), r))));
      return {};
    });
  }

  FontResult<void> alignpts() {
    const auto p2 = static_cast<std::uint32_t>(pop(c));
    const auto p1 = static_cast<std::uint32_t>(pop(c));
    // Both points meet halfway: p1 at 100 and p2 at 40 give h = 30, and both end at 70. The
    // division drops an odd unit.
    const std::int32_t h = proj(diff(c.cur_in(g.gep0, p1), c.cur_in(g.gep1, p2))) / 2;
    move(g.gep1, p2, h);
    move(g.gep0, p1, wrap::neg32(h));
    return {};
  }

  // Keeps each point's original ratio between the references: with an original range of 1000, a
  // current range of 640 and a point at 250, the target is 160. The ranges and the base are read
  // before the loop, so moving points does not alter them.
  FontResult<void> ip() {
    const auto r1 = static_cast<std::uint32_t>(g.rp1), r2 = static_cast<std::uint32_t>(g.rp2);
    const bool unscaled = g.gep0 == 1 && g.gep1 == 1 && g.gep2 == 1;
    const std::int32_t range = original_ratio_term(r2, g.gep1, r1, g.gep0, unscaled);
    const std::int32_t current = proj(diff(c.cur_in(g.gep1, r2), c.cur_in(g.gep0, r1)));
    const Vec2 base = c.cur_in(g.gep0, r1);
    return each_point([&](std::uint32_t p) -> FontResult<void> {
      const std::int32_t o = original_ratio_term(p, g.gep2, r1, g.gep0, unscaled);
      // Without a range the point keeps its original distance, in pixels.
      std::int32_t target = range == 0 ? original_distance(p, g.gep2, r1, g.gep0, unscaled) : o;
      if (o != 0 && range != 0) {
        const bool neg = ((o < 0) + (current < 0) + (range < 0)) % 2 == 1;
        // Adding half the range rounds to nearest. Magnitudes are used here, and the sign comes
        // from the parity of negative factors above.
        const std::uint64_t m = (wrap::mag(o) * wrap::mag(current) + wrap::mag(range) / 2) / wrap::mag(range);
        target = wrap::signed_mag(m, neg);
      }
      move(g.gep2, p, sub(target, proj(diff(c.cur_in(g.gep2, p), base))));
      return {};
    });
  }

  // The callers unpack this by position, so the member order matters.
  struct Displacement {
    Vec2 shift;
    std::uint8_t ref_zone = 0;
    std::uint32_t ref = 0;
  };

  // The shift of SHP, SHC and SHZ and the point it is taken from; none when
  // the reference is out of range.
  FontResult<std::optional<Displacement>> point_displacement(std::uint8_t op) {
    Displacement d;
    // Bit 0 of the opcode picks rp1 in the zone of gep0; when clear, rp2 in the zone of gep1.
    d.ref_zone = (op & 1) ? g.gep0 : g.gep1;
    d.ref = static_cast<std::uint32_t>((op & 1) ? g.rp1 : g.rp2);
    if (d.ref >= c.zone(d.ref_zone).n_points) {
      if (c.pedantic) return std::unexpected(FontError(Kind::InvalidPointReference));
      return std::nullopt;
    }
    // Projects how far the reference has moved since the start, then turns that into a shift along
    // the freedom vector.
    d.shift = shift_of(proj(diff(c.cur_in(d.ref_zone, d.ref), c.org_in(d.ref_zone, d.ref))));
    return d;
  }

  void shift_point(std::uint8_t zone, std::uint32_t p, Vec2 s, bool touching) {
    const Vec2 cur = c.cur_in(zone, p);
    c.set_cur_in(zone, p, {add(cur.x, s.x), add(cur.y, s.y)});
    if (touching) touch(zone, p);
  }

  FontResult<void> shp(std::uint8_t op) {
    auto d = point_displacement(op);
    if (!d) return std::unexpected(d.error());
    if (!*d) return {};
    const auto [s, rz, ref] = **d;
    return each_point([&](std::uint32_t p) -> FontResult<void> {
      if (p >= c.zone(g.gep2).n_points && c.pedantic) return std::unexpected(FontError(Kind::InvalidPointReference));
      shift_point(g.gep2, p, s, true);
      return {};
    });
  }

  FontResult<void> shc(std::uint8_t op) {
    const auto contour = static_cast<std::uint32_t>(pop(c));
    const auto& ends = c.glyph->contour_ends;
    if (contour >= ends.size()) return {};
    auto d = point_displacement(op);
    if (!d) return std::unexpected(d.error());
    if (!*d) return {};
    const auto [s, rz, ref] = **d;
    // A contour starts after the previous end: with ends {3, 7}, contour 1 covers points 4 to 7.
    const std::uint32_t first = contour > 0 ? std::uint32_t{ends[contour - 1]} + 1 : 0;
    const std::uint32_t last = ends[contour];
    if (contour > 0 && ends[contour - 1] >= ends[contour]) return {};
    // Points beyond the zone cannot move; stop there rather than walk them.
    const std::uint32_t end = std::min<std::uint32_t>(last, static_cast<std::uint32_t>(c.zone(g.gep2).cur_x.size()));
    if (auto r = c.charge(last >= first ? last - first + 1 : 0); !r) return r;
    for (std::uint32_t p = first; p <= end && p <= last; ++p) {
      // The reference has already made this movement and would otherwise be shifted twice.
      if (rz == g.gep2 && p == ref) continue;
      shift_point(g.gep2, p, s, true);
    }
    return {};
  }

  FontResult<void> shz(std::uint8_t op) {
    // The popped argument is discarded; gep2 decides which zone is shifted.
    pop(c);
    auto d = point_displacement(op);
    if (!d) return std::unexpected(d.error());
    if (!*d) return {};
    const auto [s, rz, ref] = **d;
    const GlyphZone& z = c.zone(g.gep2);
    std::uint32_t n = z.n_points;
    // Leaves out the four phantom points at the end of the glyph zone, without letting a smaller
    // count wrap below zero.
    if (g.gep2 == 1) n = z.n_contours == 0 ? 0 : (n >= 4 ? n - 4 : 0);
    if (auto r = c.charge(n); !r) return r;
    for (std::uint32_t p = 0; p < n; ++p) {
      if (rz == g.gep2 && p == ref) continue;
      // Shifts without touching, so a later IUP still treats these points as it did before.
      shift_point(g.gep2, p, s, false);
    }
    return {};
  }

  FontResult<void> shpix() {
    const std::int32_t d = pop(c);
    // d is a length along the freedom vector itself, so move_vector and the projection play no
    // part.
    const std::int32_t dx = fix_mul(4 * g.free_vector.x, d), dy = fix_mul(4 * g.free_vector.y, d);
    const bool twilight = g.gep0 == 0 || g.gep1 == 0 || g.gep2 == 0;
    return each_point([&](std::uint32_t p) -> FontResult<void> {
      const Vec2 cur = c.cur_in(g.gep2, p);
      Vec2 to{add(cur.x, dx), add(cur.y, dy)};
      // With compatibility flags set, x movement is dropped. Outside twilight, y moves for points
      // already touched in y, or in a composite whose freedom vector has a y part, and not at all
      // once the flags reach 7.
      if (c.compat_flags != 0) {
        to.x = cur.x;
        if (!twilight) {
          const auto& t = c.zone(g.gep2).touch;
          const bool touched_y = p < t.size() && (t[p] & TOUCH_Y);
          if (c.compat_flags == 7) return {};
          if (!(c.is_composite == 1 && g.free_vector.y != 0) && !touched_y) return {};
        }
      }
      c.set_cur_in(g.gep2, p, to);
      touch(g.gep2, p);
      return {};
    });
  }

  // Multiplies two 26.6 values and rounds the magnitude: 64 times 96 (1.0 times 1.5) gives 96.
  static std::int32_t mul26(std::int32_t u, std::int32_t v) {
    if (u == 0 || v == 0) return 0;
    const std::uint64_t m = (wrap::mag(u) * wrap::mag(v) + 32) >> 6;
    return wrap::signed_mag(m, (u < 0) != (v < 0));
  }

  FontResult<void> isect() {
    // Arguments come off the stack in reverse. Line A is read in the zone of gep1 and line B in
    // that of gep0.
    const auto b1 = static_cast<std::uint32_t>(pop(c));
    const auto b0 = static_cast<std::uint32_t>(pop(c));
    const auto a1 = static_cast<std::uint32_t>(pop(c));
    const auto a0 = static_cast<std::uint32_t>(pop(c));
    const auto p = static_cast<std::uint32_t>(pop(c));
    const GlyphZone &z0 = c.zone(g.gep0), &z1 = c.zone(g.gep1), &z2 = c.zone(g.gep2);
    if (b0 >= z0.cur_x.size() || b1 >= z0.cur_x.size() || a0 >= z1.cur_x.size() || a1 >= z1.cur_x.size() ||
        p >= z2.cur_x.size()) {
      return {};
    }
    const Vec2 A0 = c.cur_in(g.gep1, a0), A1 = c.cur_in(g.gep1, a1);
    const Vec2 B0 = c.cur_in(g.gep0, b0), B1 = c.cur_in(g.gep0, b1);
    const Vec2 da = diff(A1, A0), db = diff(B1, B0);
    const std::int32_t disc = sub(mul26(db.x, da.y), mul26(db.y, da.x));
    const std::int32_t dt = add(mul26(da.y, db.y), mul26(da.x, db.x));
    Vec2 at;
    // Compares dot and cross products to see whether the lines meet at more than about 3 degrees,
    // since tan 3 is near 1/19. A zero disc fails the test, so the division below has a nonzero
    // divisor. Nearly parallel lines use the average of the four end points.
    if (wrap::mag(dt) < 19 * wrap::mag(disc)) {
      const Vec2 e = diff(B0, A0);
      const std::int32_t val = sub(mul26(db.x, e.y), mul26(db.y, e.x));
      at = {add(A0.x, wrap::low32(fixed::gt_mul_div_long(val, da.x, disc))),
            add(A0.y, wrap::low32(fixed::gt_mul_div_long(val, da.y, disc)))};
    } else {
      at = {add(add(A0.x, A1.x), add(B0.x, B1.x)) / 4, add(add(A0.y, A1.y), add(B0.y, B1.y)) / 4};
    }
    GlyphZone& target = c.zone(g.gep2);
    target.set_cur(p, at.x, at.y);
    // Both axes are marked whatever the freedom vector, because the point is placed in x and y
    // together.
    if (p < target.touch.size()) target.touch[p] |= TOUCH_X | TOUCH_Y;
    return {};
  }

  FontResult<void> utp() {
    const auto p = static_cast<std::uint32_t>(pop(c));
    GlyphZone& z = c.zone(g.gep0);
    if (p >= z.n_points && c.pedantic) return std::unexpected(FontError(Kind::InvalidPointReference));
    // Clears just the axes the freedom vector has a component in, which lets IUP move the point on
    // them again.
    if (p < z.touch.size()) {
      if (g.free_vector.x != 0) z.touch[p] &= static_cast<std::uint8_t>(~TOUCH_X);
      if (g.free_vector.y != 0) z.touch[p] &= static_cast<std::uint8_t>(~TOUCH_Y);
    }
    return {};
  }

  FontResult<void> flippt() {
    return each_point([&](std::uint32_t p) -> FontResult<void> {
      auto& t = c.glyph->touch;
      if (p < t.size()) {
        // Toggles the on-curve bit in the glyph zone whatever the zone pointers say, and touches
        // the point as well.
        t[p] ^= ON_CURVE;
        touch(1, p);
      }
      return {};
    });
  }

  FontResult<void> flip_range(bool on) {
    const auto high = static_cast<std::uint32_t>(pop(c));
    const auto low = static_cast<std::uint32_t>(pop(c));
    auto& t = c.glyph->touch;
    // An inverted range, or one reaching past the zone, changes nothing, which also keeps the loop
    // bounds valid.
    if (low > high || high >= t.size()) return {};
    if (auto r = c.charge(high - low + 1); !r) return r;
    for (std::uint32_t p = low; p <= high; ++p) {
      t[p] = on ? static_cast<std::uint8_t>(t[p] | ON_CURVE) : static_cast<std::uint8_t>(t[p] & ~ON_CURVE);
    }
    return {};
  }

  FontResult<void> deltap(std::int32_t offset) {
    auto run = delta_run(c, offset);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!*run) return {};
    const auto [pairs, r, step] = **run;
    GlyphZone& z = *c.glyph;
    for (std::int32_t i = 0; i < pairs; ++i) {
      const auto p = static_cast<std::uint32_t>(pop(c));
      const std::int32_t a = pop(c);
      if (p >= z.n_points || (a & 0xF0) != (r << 4)) continue;
      // The low four bits select -8 to -1 or 1 to 8, leaving out zero. In row 5, an argument of
      // 0x59 gives k = 2; with a delta shift of 3 the step is 8, so the distance is 16, a quarter
      // pixel.
      const std::int32_t k = (a & 8) ? (a & 15) - 7 : (a & 15) - 8;
      const Vec2 s = shift_of(k * step);
      const bool in = p < z.cur_x.size();
      if (c.compat_flags == 0) {
        if (in) z.set_cur(p, add(z.cur_x[p], s.x), add(z.cur_y[p], s.y));
      } else {
        const bool touched_y = p < z.touch.size() && (z.touch[p] & TOUCH_Y);
        if (c.compat_flags == 7) continue;
        if (!(c.is_composite == 1 && g.free_vector.y != 0) && !touched_y) continue;
        // Holds x when compatibility flags are set; where move_vector.x is 0, the x shift is 0 as
        // well.
        if (in) z.set_cur(p, g.move_vector.x != 0 ? z.cur_x[p] : add(z.cur_x[p], s.x), add(z.cur_y[p], s.y));
      }
      touch(1, p);
    }
    return {};
  }
};

}  // namespace

// The ranges are tested from the top because MIRP opcodes would also pass the MDRP test. Those two
// receive op itself, whose low bits carry their rounding, minimum-distance and rp0 options.
FontResult<void> exec_point_instruction(ExecContext& c, std::uint8_t op) {
  Points pts{c};
  if (op >= 0xE0) return pts.mirp(op);
  if (op >= 0xC0) return pts.mdrp(op);
  switch (op) {
    case 0x0F: return pts.isect();
    case 0x27: return pts.alignpts();
    case 0x29: return pts.utp();
    case 0x2E: return pts.mdap(false);
    case 0x2F: return pts.mdap(true);
    case 0x32: case 0x33: return pts.shp(op);
    case 0x34: case 0x35: return pts.shc(op);
    case 0x36: case 0x37: return pts.shz(op);
    case 0x38: return pts.shpix();
    case 0x39: return pts.ip();
    case 0x3A: return pts.msirp(false);
    case 0x3B: return pts.msirp(true);
    case 0x3C: return pts.alignrp();
    case 0x3E: return pts.miap(false);
    case 0x3F: return pts.miap(true);
    case 0x48: return pts.scfs();
    case 0x5D: return pts.deltap(0);
    case 0x71: return pts.deltap(16);
    case 0x72: return pts.deltap(32);
    case 0x80: return pts.flippt();
    case 0x81: return pts.flip_range(true);
    case 0x82: return pts.flip_range(false);
    default: return std::unexpected(FontError(Kind::InvalidOpcode));
  }
}

}  // namespace gastrel::tt::hinter
