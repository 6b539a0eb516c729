#include "gastrel/tt/glyf.h"

#include <algorithm>
#include <limits>

#include "gastrel/fixed.h"

namespace gastrel::glyf {

namespace {

constexpr std::uint8_t MAX_DEPTH = 100;

FontError bad(const char* text) { return FontError(FontError::Kind::InvalidOutline, text); }
FontError bad_composite() { return FontError(FontError::Kind::InvalidComposite); }

std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t round_fixed(std::int32_t d) { return static_cast<std::int32_t>((std::int64_t{d} + 0x8000) >> 16); }

// Reads one coordinate of every point, each a delta from the one before: a
// byte whose sign a flag gives, nothing (the same value), or a signed word.
// Returns the offset after them.
FontResult<std::size_t> read_coordinates(std::vector<OutlinePoint>& points, Bytes g, std::size_t o, bool y_axis) {
  const std::uint8_t short_bit = y_axis ? 0x04 : 0x02;
  const std::uint8_t same_bit = y_axis ? 0x20 : 0x10;
  std::int32_t v = 0;
  for (auto& p : points) {
    const std::uint8_t f = p.flags;
    if (f & short_bit) {
      if (o >= g.size()) return std::unexpected(bad(y_axis ? "glyf: y short overflow" : "glyf: x short overflow"));
      v = (f & same_bit) ? wrap_add(v, g[o]) : wrap_sub(v, g[o]);
      o += 1;
    } else if (!(f & same_bit)) {
      if (o + 2 > g.size()) return std::unexpected(bad(y_axis ? "glyf: y long overflow" : "glyf: x long overflow"));
      v = wrap_add(v, be16s_at(g, o));
      o += 2;
    }
    (y_axis ? p.y : p.x) = v;
  }
  return o;
}

FontResult<GlyphOutline> load_simple(Bytes g, std::int32_t n, std::uint16_t glyph, const tt::HmtxTable& hmtx,
                                     const GlyfLoadContext& ctx) {
  const std::size_t len = g.size();
  const std::size_t nc = static_cast<std::size_t>(n);
  if (10 + 2 * nc + 2 > len) return std::unexpected(bad("glyf: end_pts overflow"));
  GlyphOutline out;
  out.contour_ends.resize(nc);
  for (std::size_t i = 0; i < nc; ++i) {
    const std::uint16_t e = be16_at(g, 10 + 2 * i);
    if (i > 0 && e <= out.contour_ends[i - 1]) {
      return std::unexpected(bad("glyf: contour endpoints are not strictly increasing"));
    }
    out.contour_ends[i] = e;
  }
  const std::size_t points = nc == 0 ? 0 : std::size_t{out.contour_ends.back()} + 1;
  const std::size_t ins_len = be16_at(g, 10 + 2 * nc);
  if (12 + 2 * nc + ins_len > len) return std::unexpected(bad("glyf: simple instructions overflow"));
  out.instructions.assign(g.begin() + 12 + 2 * nc, g.begin() + 12 + 2 * nc + ins_len);

  std::size_t o = 12 + 2 * nc + ins_len;
  out.points.resize(points);
  std::size_t got = 0;
  while (got < points) {
    if (o >= len) return std::unexpected(bad("glyf: flags overflow"));
    const std::uint8_t f = g[o];
    out.points[got++].flags = f;
    if (f & 0x08) {
      if (o + 1 >= len) return std::unexpected(bad("glyf: repeat count overflow"));
      const std::size_t r = g[o + 1];
      if (got + r > points) return std::unexpected(bad("glyf: repeat count exceeds point count"));
      for (std::size_t k = 0; k < r; ++k) out.points[got++].flags = f;
      o += 2;
    } else {
      o += 1;
    }
  }
  auto x_end = read_coordinates(out.points, g, o, false);
  if (!x_end) return std::unexpected(std::move(x_end.error()));
  if (auto y_end = read_coordinates(out.points, g, *x_end, true); !y_end)
    return std::unexpected(std::move(y_end.error()));
  for (auto& p : out.points) p.on_curve = p.flags & 1;
  out.x_min = be16s_at(g, 2);
  out.y_min = be16s_at(g, 4);
  out.x_max = be16s_at(g, 6);
  out.y_max = be16s_at(g, 8);
  out.header_x_min = out.x_min;
  out.header_y_max = out.y_max;
  out.left_side_bearing = hmtx.get(glyph);
  out.outline_flags = points == 0 ? 0 : out.points[0].flags & 0x40;
  out.contour_count = static_cast<std::uint16_t>(nc);

  if (ctx.gvar) {
    auto varied = apply_simple_variation(std::move(out), glyph, *ctx.gvar, ctx.coords);
    if (!varied) return std::unexpected(std::move(varied.error()));
    out = std::move(*varied);
  }
  if (ctx.scale_points) {
    for (auto& p : out.points) {
      if (ctx.precise_scaling) {
        p.x = (fix_mul(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) * 64), ctx.x_scale) + 32) >> 6;
        p.y = (fix_mul(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) * 64), ctx.y_scale) + 32) >> 6;
      } else {
        p.x = fix_mul(p.x, ctx.x_scale);
        p.y = fix_mul(p.y, ctx.y_scale);
      }
    }
  }
  return out;
}

FontResult<GlyphOutline> load_composite(Bytes glyf, Bytes loca, std::uint16_t loc_format, Bytes g,
                                        std::uint16_t glyph, const tt::HmtxTable& hmtx, const GlyfLoadContext& ctx) {
  auto parsed = parse_composite_components(g);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  GlyphOutline out;
  out.components = std::move(parsed->components);
  if (ctx.gvar) {
    if (auto r = apply_composite_variation(glyph, out.components, *ctx.gvar, ctx.coords); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  out.outline_flags = (!out.components.empty() && (out.components[0].flags & 0x0400)) ? 0x40 : 0;

  ComponentBudget local;
  GlyfLoadContext child = ctx;
  child.depth = static_cast<std::uint8_t>(ctx.depth + 1);
  child.budget = ctx.budget ? ctx.budget : &local;
  std::uint32_t contours = 0;
  std::vector<OutlinePoint> transformed;
  for (const auto& c : out.components) {
    if (auto r = child.budget->charge(); !r) return std::unexpected(std::move(r.error()));
    auto sub = load_glyph_inner(glyf, loca, loc_format, c.glyph_index, hmtx, child);
    if (!sub) return std::unexpected(std::move(sub.error()));
    transformed.clear();
    transformed.reserve(sub->points.size());
    for (std::size_t i = 0; i < sub->points.size(); ++i) {
      const auto& p = sub->points[i];
      std::int32_t x = p.x, y = p.y;
      if (ctx.scale_points && sub->unrounded && i < sub->unrounded->size()) {
        x = (fix_mul((*sub->unrounded)[i].x, ctx.x_scale) + 32) >> 6;
        y = (fix_mul((*sub->unrounded)[i].y, ctx.y_scale) + 32) >> 6;
      }
      transformed.push_back({wrap_add(fix_mul(c.xy, y), fix_mul(c.xx, x)), wrap_add(fix_mul(c.yy, y), fix_mul(c.yx, x)),
                             p.flags, p.on_curve});
    }
    std::int32_t dx, dy;
    if (c.args_are_xy_values) {
      if (ctx.scale_points) {
        dx = fix_mul(c.argument1, ctx.x_scale);
        dy = fix_mul(c.argument2, ctx.y_scale);
      } else {
        std::tie(dx, dy) = component_xy_offset(c, ctx.snap_offsets, ctx.snap_x_scale, ctx.snap_y_scale);
      }
    } else {
      const auto parent = static_cast<std::uint32_t>(c.argument1);
      const auto own = static_cast<std::uint32_t>(c.argument2);
      if (parent >= out.points.size() || own >= transformed.size()) return std::unexpected(bad_composite());
      dx = wrap_sub(out.points[parent].x, transformed[own].x);
      dy = wrap_sub(out.points[parent].y, transformed[own].y);
    }
    if (out.points.size() + transformed.size() > 65535) return std::unexpected(FontError::array_too_large());
    if (contours + sub->contour_count > 0xFFFF) return std::unexpected(FontError::array_too_large());
    const auto base = static_cast<std::uint16_t>(out.points.size());
    for (const auto& p : transformed) {
      out.points.push_back({wrap_add(p.x, dx), wrap_add(p.y, dy), p.flags, static_cast<std::uint8_t>(p.on_curve & 1)});
    }
    for (const std::uint16_t e : sub->contour_ends) out.contour_ends.push_back(static_cast<std::uint16_t>(e + base));
    contours += sub->contour_count;
    out.x_min = sub->x_min;
    out.left_side_bearing = sub->left_side_bearing;
  }

  if (ctx.keep_instructions && parsed->has_instructions && !out.points.empty()) {
    const std::size_t at = parsed->instructions_offset;
    if (at + 2 > g.size()) return std::unexpected(bad("glyf: composite instruction length overflow"));
    const std::size_t n = be16_at(g, at);
    if (at + 2 + n > g.size()) return std::unexpected(bad("glyf: composite instructions overflow"));
    out.instructions.assign(g.begin() + at + 2, g.begin() + at + 2 + n);
  }
  out.y_min = be16s_at(g, 4);
  out.x_max = be16s_at(g, 6);
  out.y_max = be16s_at(g, 8);
  out.header_x_min = be16s_at(g, 2);
  out.header_y_max = out.y_max;
  out.contour_count = static_cast<std::uint16_t>(contours);
  out.is_composite = 1;
  return out;
}

}  // namespace

std::optional<GlyphRange> locate_glyph(Bytes glyf, Bytes loca, std::uint16_t loc_format, std::uint16_t glyph) {
  const std::uint64_t gi = glyph;
  std::uint64_t start, end, entries;
  if (loc_format == 0) {
    if (2 * gi + 4 > loca.size()) return std::nullopt;
    start = 2 * std::uint64_t{be16_at(loca, 2 * gi)};
    end = 2 * std::uint64_t{be16_at(loca, 2 * gi + 2)};
    entries = loca.size() / 2;
  } else {
    if (4 * gi + 8 > loca.size()) return std::nullopt;
    start = be32_at(loca, 4 * gi);
    end = be32_at(loca, 4 * gi + 4);
    entries = loca.size() / 4;
  }
  const std::uint64_t limit = std::min<std::uint64_t>(glyf.size(), 0xFFFFFFFFu);
  if (start > limit) return GlyphRange{};
  if (end > limit) {
    if (gi + 2 != entries) return GlyphRange{};
    end = glyf.size();
  }
  const std::uint64_t length = end >= start ? end - start : limit - start;
  return GlyphRange{start, length};
}

FontResult<GlyphOutline> load_glyph_inner(Bytes glyf, Bytes loca, std::uint16_t loc_format, std::uint16_t glyph,
                                          const tt::HmtxTable& hmtx, const GlyfLoadContext& ctx) {
  if (ctx.depth > MAX_DEPTH) return std::unexpected(bad("glyf: composite recursion too deep"));
  const auto range = locate_glyph(glyf, loca, loc_format, glyph);
  if (!range) {
    if (ctx.depth == 0) return std::unexpected(FontError(FontError::Kind::InvalidArgument, "loca: glyph index out of range"));
    return std::unexpected(bad_composite());
  }
  if (range->length == 0) return GlyphOutline{};
  if (range->start + range->length > glyf.size()) return std::unexpected(bad("glyf: data out of range"));
  if (range->length < 10) return std::unexpected(bad("glyf: glyph too short"));
  const Bytes g = glyf.subspan(range->start, range->length);
  const std::int32_t n = be16s_at(g, 0);
  if (n < 0) return load_composite(glyf, loca, loc_format, g, glyph, hmtx, ctx);
  return load_simple(g, n, glyph, hmtx, ctx);
}

FontResult<CompositeParse> parse_composite_components(Bytes g) {
  CompositeParse out;
  std::size_t o = 10;
  std::uint16_t flags = 0;
  do {
    if (o + 4 > g.size()) return std::unexpected(bad("glyf: composite header overflow"));
    flags = be16_at(g, o);
    GlyphComponent c;
    c.flags = flags;
    c.glyph_index = be16_at(g, o + 2);
    const std::size_t a = (flags & 0x0001) ? 4 : 2;
    const std::size_t e = (flags & 0x0008) ? 2 : (flags & 0x0040) ? 4 : (flags & 0x0080) ? 8 : 0;
    if (o + 4 + a + e > g.size()) return std::unexpected(bad("glyf: composite component overflow"));
    o += 4;
    if (flags & 0x0001) {
      c.argument1 = be16s_at(g, o);
      c.argument2 = be16s_at(g, o + 2);
    } else if (flags & 0x0002) {
      c.argument1 = static_cast<std::int8_t>(g[o]);
      c.argument2 = static_cast<std::int8_t>(g[o + 1]);
    } else {
      c.argument1 = g[o];
      c.argument2 = g[o + 1];
    }
    o += a;
    auto f214 = [&](std::size_t at) { return std::int32_t{be16s_at(g, at)} * 4; };
    if (flags & 0x0008) {
      c.xx = c.yy = f214(o);
    } else if (flags & 0x0040) {
      c.xx = f214(o);
      c.yy = f214(o + 2);
    } else if (flags & 0x0080) {
      c.xx = f214(o);
      c.yx = f214(o + 2);
      c.xy = f214(o + 4);
      c.yy = f214(o + 6);
    }
    o += e;
    c.args_are_xy_values = (flags & 0x0002) ? 1 : 0;
    c.snap_xy_to_grid = (flags & 0x0004) ? 1 : 0;
    c.use_my_metrics = (flags & 0x0200) ? 1 : 0;
    out.components.push_back(c);
  } while (flags & 0x0020);
  out.has_instructions = (flags & 0x0100) != 0;
  out.instructions_offset = o;
  return out;
}

FontResult<void> apply_composite_variation(std::uint16_t glyph, std::vector<GlyphComponent>& components,
                                           const tt::GvarTable& gvar, std::span<const std::int32_t> coords) {
  if (components.empty()) return {};
  std::vector<tt::FixedPoint> source;
  std::vector<std::uint16_t> ends;
  source.reserve(components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    const auto& c = components[k];
    source.push_back({static_cast<std::int32_t>(static_cast<std::uint32_t>(c.argument1) << 16),
                      static_cast<std::int32_t>(static_cast<std::uint32_t>(c.argument2) << 16)});
    ends.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(k, 65535)));
  }
  auto deltas = gvar.glyph_deltas_fixed_inner(glyph, components.size() + 4, coords, &source, ends);
  if (!deltas) return std::unexpected(std::move(deltas.error()));
  if (!*deltas) return {};
  const std::size_t n = std::min((*deltas)->size(), components.size());
  for (std::size_t k = 0; k < n; ++k) {
    auto& c = components[k];
    if (!c.args_are_xy_values) continue;
    c.argument1 = wrap_add(c.argument1, round_fixed((**deltas)[k].x));
    c.argument2 = wrap_add(c.argument2, round_fixed((**deltas)[k].y));
  }
  return {};
}

std::pair<std::int32_t, std::int32_t> component_xy_offset(const GlyphComponent& c, bool snap_offsets,
                                                          std::int32_t sx, std::int32_t sy) {
  if (!c.snap_xy_to_grid || !snap_offsets) return {c.argument1, c.argument2};
  auto snap = [](std::int32_t v, std::int32_t s) {
    const std::int32_t px = static_cast<std::int32_t>(static_cast<std::uint32_t>(wrap_add(fix_mul(v, s), 32)) & ~63u);
    return fix_div(px, s);
  };
  return {snap(c.argument1, sx), snap(c.argument2, sy)};
}

FontResult<GlyphOutline> apply_simple_variation(GlyphOutline outline, std::uint16_t glyph, const tt::GvarTable& gvar,
                                                std::span<const std::int32_t> coords) {
  const std::size_t count = outline.points.size();
  std::vector<tt::FixedPoint> source;
  source.reserve(count);
  for (const auto& p : outline.points) {
    source.push_back({static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) << 16),
                      static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) << 16)});
  }
  auto deltas = gvar.glyph_deltas_fixed_inner(glyph, count + 4, coords, &source, outline.contour_ends);
  if (!deltas) return std::unexpected(std::move(deltas.error()));
  if (!*deltas) return outline;
  const auto& d = **deltas;
  const std::size_t n = std::min(d.size(), count);
  std::vector<tt::FixedPoint> unrounded(count);
  for (std::size_t k = 0; k < count; ++k) {
    auto& p = outline.points[k];
    if (k >= n) {
      unrounded[k] = {wrap_add(0, static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) * 64)),
                      static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) * 64)};
      continue;
    }
    unrounded[k] = {wrap_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) * 64),
                             static_cast<std::int32_t>((std::int64_t{d[k].x} + 0x200) >> 10)),
                    wrap_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) * 64),
                             static_cast<std::int32_t>((std::int64_t{d[k].y} + 0x200) >> 10))};
    p.x = wrap_add(p.x, round_fixed(d[k].x));
    p.y = wrap_add(p.y, round_fixed(d[k].y));
  }
  outline.unrounded = std::move(unrounded);
  if (count == 0) {
    outline.x_min = outline.y_min = outline.x_max = outline.y_max = outline.header_x_min = 0;
  } else {
    outline.x_min = outline.x_max = outline.points[0].x;
    outline.y_min = outline.y_max = outline.points[0].y;
    for (const auto& p : outline.points) {
      outline.x_min = std::min(outline.x_min, p.x);
      outline.x_max = std::max(outline.x_max, p.x);
      outline.y_min = std::min(outline.y_min, p.y);
      outline.y_max = std::max(outline.y_max, p.y);
    }
  }
  return outline;
}

}  // namespace gastrel::glyf
