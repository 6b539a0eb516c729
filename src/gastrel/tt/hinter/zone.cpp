// Execution contexts: creation, zone access and control values.
#include <algorithm>
#include <new>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel {

namespace {

FontError invalid_point() { return FontError(FontError::Kind::InvalidPointReference); }

// value / s as a rounded 16.16 quotient; a zero divisor gives the largest magnitude.
std::int32_t unstretch(std::int32_t value, std::int32_t s) {
  const bool neg = (value < 0) != (s < 0);
  if (s == 0) return value < 0 ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::uint64_t m = ((wrap::mag(value) << 16) + wrap::mag(s) / 2) / wrap::mag(s);
  return wrap::signed_mag(m, neg);
}

}  // namespace

void GlyphZone::set_cur(std::uint32_t p, std::int32_t x, std::int32_t y) {
  if (p >= cur_x.size() || p >= cur_y.size()) return;
  cur_x[p] = x;
  cur_y[p] = y;
}

Vec2 GlyphZone::org(std::uint32_t p) const {
  if (p >= org_x.size() || p >= org_y.size()) return {};
  return {org_x[p], org_y[p]};
}

GlyphZone ExecContext::new_twilight_zone(std::uint64_t n) {
  GlyphZone z;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, 0xFFFF));
  z.cur_x.assign(count, 0);
  z.cur_y.assign(count, 0);
  z.org_x.assign(count, 0);
  z.org_y.assign(count, 0);
  z.orus_x.assign(count, 0);
  z.orus_y.assign(count, 0);
  z.touch.assign(count, 0);
  z.n_points = static_cast<std::uint16_t>(count);
  return z;
}

FontResult<ExecContext> ExecContext::new_with_context_allocation(const ContextConfig& c,
                                                                 std::span<const std::int32_t> cvt,
                                                                 std::span<const std::uint8_t> fpgm) {
  ExecContext ctx;
  try {
    ctx.call_stack.reserve(10);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FontError(FontError::Kind::ContextAllocationFailed));
  }
  try {
    ctx.fpgm = std::make_shared<const std::vector<std::uint8_t>>(fpgm.begin(), fpgm.end());
    ctx.prep = std::make_shared<const std::vector<std::uint8_t>>();
    ctx.stack.reserve(512);
    ctx.storage.assign(static_cast<std::size_t>(std::max<std::uint64_t>(1, c.max_storage)), 0);
    ctx.cvt.assign(cvt.begin(), cvt.end());
    ctx.defs = std::make_shared<Definitions>();
    ctx.twilight = new_twilight_zone(c.max_twilight_points);
  } catch (const std::bad_alloc&) {
    // maxp limits are 16-bit, so this is genuine exhaustion; report it rather than abort.
    return std::unexpected(FontError(FontError::Kind::ContextAllocationFailed));
  }
  ctx.stack_limit = c.max_stack + std::max<std::uint64_t>(c.max_stack / 2, 128);
  ctx.glyph_count = c.glyph_count;
  ctx.max_function_defs = c.max_function_defs;
  ctx.max_instruction_defs = c.max_instruction_defs;
  ctx.x_scale = c.x_scale;
  ctx.y_scale = c.y_scale;
  ctx.cvt_scale = c.cvt_scale;
  ctx.ppem = c.ppem;
  ctx.x_ratio = c.x_ratio;
  ctx.y_ratio = c.y_ratio;
  ctx.point_size = c.point_size;
  ctx.version = c.version;
  ctx.mode = c.mode;
  ctx.pedantic = c.pedantic;
  return ctx;
}

Vec2 ExecContext::cur_in(std::uint8_t g, std::uint32_t p) const {
  const GlyphZone& z = zone(g);
  if (p >= z.cur_x.size() || p >= z.cur_y.size()) return {};
  return {z.cur_x[p], z.cur_y[p]};
}

Vec2 ExecContext::org_in(std::uint8_t g, std::uint32_t p) const { return zone(g).org(p); }

Vec2 ExecContext::orus_in(std::uint8_t g, std::uint32_t p) const {
  const GlyphZone& z = zone(g);
  if (p >= z.orus_x.size() || p >= z.orus_y.size()) return {};
  return {z.orus_x[p], z.orus_y[p]};
}

void ExecContext::set_org_in(std::uint8_t g, std::uint32_t p, Vec2 v) {
  GlyphZone& z = zone(g);
  if (p >= z.org_x.size() || p >= z.org_y.size()) return;
  z.org_x[p] = v.x;
  z.org_y[p] = v.y;
}

void ExecContext::set_cur_in(std::uint8_t g, std::uint32_t p, Vec2 v) {
  GlyphZone& z = zone(g);
  if (p >= z.cur_x.size() || p >= z.cur_y.size()) return;
  if ((g & 1) && compat_flags != 0) {
    // Backward compatibility: no horizontal moves, and none at all once both IUPs ran.
    if (gs.move_vector.x != 0) v.x = z.cur_x[p];
    if (compat_flags == 7 && gs.move_vector.y != 0) v.y = z.cur_y[p];
  }
  z.cur_x[p] = v.x;
  z.cur_y[p] = v.y;
}

std::int32_t ExecContext::stretch_factor() const {
  if (x_ratio == 0x10000 && y_ratio == 0x10000) return 0x10000;
  if (gs.proj_vector.y == 0) return x_ratio;
  if (gs.proj_vector.x == 0) return y_ratio;
  return static_cast<std::int32_t>(fixed::gt_vector_length_long(fix_mul14(gs.proj_vector.x, x_ratio),
                                                                fix_mul14(gs.proj_vector.y, y_ratio)));
}

std::int32_t ExecContext::current_ppem() const { return fix_mul(ppem, stretch_factor()); }

FontResult<std::int32_t> ExecContext::get_cvt(std::int64_t index) const {
  if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) {
    if (pedantic) return std::unexpected(invalid_point());
    return 0;
  }
  return fix_mul(cvt[static_cast<std::size_t>(index)], stretch_factor());
}

FontResult<void> ExecContext::set_cvt(std::int64_t index, std::int32_t value) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) {
    if (pedantic) return std::unexpected(invalid_point());
    return {};
  }
  cvt[static_cast<std::size_t>(index)] = unstretch(value, stretch_factor());
  return {};
}

FontResult<void> ExecContext::move_cvt(std::int64_t index, std::int32_t delta) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) {
    if (pedantic) return std::unexpected(invalid_point());
    return {};
  }
  auto& e = cvt[static_cast<std::size_t>(index)];
  e = wrap::add(e, unstretch(delta, stretch_factor()));
  return {};
}

std::span<const std::uint8_t> ExecContext::code(std::uint8_t range) const {
  switch (range) {
    case 0: return prep ? std::span<const std::uint8_t>(*prep) : std::span<const std::uint8_t>();
    case 1: return fpgm ? std::span<const std::uint8_t>(*fpgm) : std::span<const std::uint8_t>();
    default: return glyph_program;
  }
}

std::int32_t ExecContext::get_info(std::uint32_t version, std::uint8_t mode, std::int32_t selector) {
  std::uint32_t r = (selector & 1) ? version : 0;
  if (mode == 1) return static_cast<std::int32_t>(r);
  if (selector & 0x40) r |= 0x2000;
  if (mode == 3 && (selector & 0x100)) r |= 0x8000;
  if (selector & 0x400) r |= 0x20000;
  if (selector & 0x800) r |= 0x40000;
  if (mode == 0 && (selector & 0x1000)) r |= 0x80000;
  return static_cast<std::int32_t>(r);
}

Vec2 ExecContext::line_vector(std::int32_t dx, std::int32_t dy, bool perpendicular) {
  std::int32_t a = dx, b = dy;
  if (perpendicular) {
    a = wrap::neg32(dy);
    b = dx;
  }
  if (a == 0 && b == 0) return {0x4000, 0};
  const auto u = fixed::gt_vector_norm_len(a, b);
  return {u.x / 4, u.y / 4};
}

}  // namespace gastrel
