// Graphics state: vectors, the move vector and the rounding rules.
#include <cstdlib>

#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel {

namespace {

// The move component along an axis whose projection is p (2.14).
std::int32_t axis_move(std::int32_t p) {
  // Values above 16381 are within rounding of 1.0 (0x4000), so the move is exactly 1.0 in 16.16.
  if (p > 16381) return 0x10000;
  if (p >= -1024 && p < 1024) return 0;
  // Gives 1/p in 16.16: p = 8192 (0.5) yields 131072, or 2.0. The test above keeps p away from
  // zero, so the result stays within 16.0 in size.
  return static_cast<std::int32_t>(std::int64_t{0x40000000} / p);
}

}  // namespace

void GraphicsState::set_proj_to_x() {
  proj_vector = {0x4000, 0};
  const Vec2 f = free_vector;
  if (f.x > 16381) {
    move_vector = {f.x * 4, f.y * 4};
  } else if (f.x >= -1024 && f.x < 1024) {
    move_vector = {0, 0};
  } else {
    // One unit of projection needs a full unit of x, with y following the slope of the free
    // vector: a 45 degree vector gives {0x10000, 0x10000}.
    move_vector = {0x10000, static_cast<std::int32_t>(std::int64_t{f.y} * 0x10000 / f.x)};
  }
}

void GraphicsState::set_proj_to_y() {
  proj_vector = {0, 0x4000};
  const Vec2 f = free_vector;
  if (f.y > 16381) {
    move_vector = {f.x * 4, f.y * 4};
  } else if (f.y >= -1024 && f.y < 1024) {
    move_vector = {0, 0};
  } else {
    move_vector = {static_cast<std::int32_t>(std::int64_t{f.x} * 0x10000 / f.y), 0x10000};
  }
}

void GraphicsState::set_free_to_x() {
  free_vector = {0x4000, 0};
  move_vector = {axis_move(proj_vector.x), 0};
}

void GraphicsState::set_free_to_y() {
  free_vector = {0, 0x4000};
  move_vector = {0, axis_move(proj_vector.y)};
}

// Divides free_vector by d, its projection on proj_vector, so that scaling the result by a
// distance changes the projection by that distance. When d is near zero the vectors are almost
// perpendicular and the move is zero instead of a huge jump.
void GraphicsState::compute_move_vector() {
  const Vec2 p = proj_vector, f = free_vector;
  const std::int64_t d = (std::int64_t{p.x} * f.x + std::int64_t{p.y} * f.y + 8192) >> 14;
  if (d > 16381) {
    move_vector = {f.x * 4, f.y * 4};
  } else if (d >= -1024 && d < 1024) {
    move_vector = {0, 0};
  } else {
    move_vector = {static_cast<std::int32_t>(std::int64_t{f.x} * 0x10000 / d),
                   static_cast<std::int32_t>(std::int64_t{f.y} * 0x10000 / d)};
  }
}

void GraphicsState::reset_vectors() {
  proj_vector = dual_vector = free_vector = {0x4000, 0};
  move_vector = {0x10000, 0};
}

// Decodes n into period (bits 6-7), phase (bits 4-5) and threshold (bits 0-3). With g = 0x4000 and
// n = 0x48 the period is 64, the phase 0 and the threshold 32, which is plain rounding to the
// grid.
void GraphicsState::set_super_round(std::int32_t g, std::int32_t n) {
  std::int32_t p = 0;
  switch ((n >> 6) & 3) {
    case 0: p = g / 2; break;
    case 2: p = g * 2; break;
    default: p = g; break;
  }
  switch ((n >> 4) & 3) {
    case 0: phase = 0; break;
    case 1: phase = p >> 10; break;
    case 2: phase = p >> 9; break;
    default: phase = (3 * p) >> 10; break;
  }
  threshold = (n & 15) == 0 ? (p - 1) >> 8 : ((((n & 15) - 4) * p) / 8) >> 8;
  // A period of at least 1 keeps the mask and the remainder in round usable.
  period = (p >> 8) >= 2 ? p >> 8 : 1;
}

// Negative distances are rounded by magnitude and negated again, so both signs behave alike: in
// state 1, -40 becomes -64 just as 40 becomes 64.
std::int32_t GraphicsState::round(std::int32_t d) const {
  using namespace wrap;
  const bool neg = d < 0;
  switch (round_state) {
    case 0:
      return neg ? neg32(add(static_cast<std::int32_t>(static_cast<std::uint32_t>(neg32(d)) & 0x7FFFFFC0u), 32))
                 : add(static_cast<std::int32_t>(static_cast<std::uint32_t>(d) & 0x7FFFFFC0u), 32);
    case 1:
      return neg ? neg32(mask(sub(32, d), ~63u)) : mask(add(d, 32), ~63u);
    case 2:
      return neg ? neg32(mask(sub(16, d), ~31u)) : mask(add(d, 16), ~31u);
    case 3:
      return neg ? neg32(mask(neg32(d), 0x7FFFFFC0u)) : mask(d, 0x7FFFFFC0u);
    case 4:
      if (neg) return neg32(mask(sub(63, d), ~63u));
      return d == 0 ? 0 : mask(add(d, 63), ~63u);
    case 6: {
      // Masking with -period finds multiples only for a power of two; state 7 takes a remainder
      // for other periods.
      const std::int32_t m = -period;
      if (!neg) {
        const std::int32_t r = add(mask(add(sub(d, phase), threshold), static_cast<std::uint32_t>(m)), phase);
        // Rounding must not carry a distance across zero, so a result of the wrong sign becomes
        // the phase.
        return r < 0 ? phase : r;
      }
      const std::int32_t r = sub(neg32(mask(add(sub(neg32(d), phase), threshold), static_cast<std::uint32_t>(m))), phase);
      return r > 0 ? neg32(phase) : r;
    }
    case 7: {
      const std::int32_t per = period == 0 ? 1 : period;
      if (!neg) {
        const std::int32_t t = add(sub(d, phase), threshold);
        const std::int32_t r = add(sub(t, t % per), phase);
        return r < 0 ? phase : r;
      }
      const std::int32_t t = add(sub(neg32(d), phase), threshold);
      const std::int32_t r = sub(neg32(sub(t, t % per)), phase);
      return r > 0 ? neg32(phase) : r;
    }
    default:
      return d;
  }
}

}  // namespace gastrel
