// Advances corrected for variations, and slot metrics from a scaled glyph.
#include <algorithm>

#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "gastrel/glyph/scaler.h"

namespace gastrel {

namespace {

std::int32_t wsub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wadd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t round_fu(std::int32_t d) { return static_cast<std::int32_t>((std::int64_t{d} + 0x8000) >> 16); }

}  // namespace

FontResult<std::int32_t> FontData::hmtx_hori_advance_with_gvar_delta(std::uint32_t glyph_index,
                                                                     std::size_t point_count) const {
  const auto glyph = static_cast<std::uint16_t>(glyph_index);
  const std::int32_t base = hmtx_advance(glyph);
  if (!is_varied()) return base;
  if (hvar) {
    std::uint16_t outer = 0, inner = glyph;
    if (hvar->advance_map && !hvar->advance_map->empty()) {
      const auto& map = *hvar->advance_map;
      const auto& e = map[std::min<std::size_t>(glyph, map.size() - 1)];
      outer = e.outer;
      inner = e.inner;
    }
    return wadd(base, hvar->store.item_delta(outer, inner, normalized_coords));
  }
  if (gvar) {
    std::vector<std::int32_t> coords(normalized_coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i) coords[i] = std::int32_t{normalized_coords[i]} * 4;
    auto deltas = gvar->glyph_deltas_fixed_inner(glyph, point_count + 4, coords, nullptr, {});
    if (!deltas) return std::unexpected(std::move(deltas.error()));
    if (!*deltas) return base;
    const auto& d = **deltas;
    auto dx = [&](std::size_t i) { return i < d.size() ? round_fu(d[i].x) : 0; };
    return wadd(base, wsub(dx(point_count + 1), dx(point_count)));
  }
  return base;
}

std::int32_t FontData::hmtx_hori_advance_with_gvar_delta_or_hmtx(std::uint32_t glyph, std::size_t n) const {
  auto a = hmtx_hori_advance_with_gvar_delta(glyph, n);
  return a ? *a : hmtx_advance(static_cast<std::uint16_t>(glyph));
}

namespace {

std::size_t advance_point_count(const GlyphOutline& o) { return o.is_composite ? o.components.size() : o.points.size(); }

}  // namespace

FontResult<std::int32_t> Font::glyph_index_hori_advance_font_units_for_advance(std::uint32_t glyph) const {
  auto outline = data->load_glyph_outline(glyph);
  if (data->is_varied()) {
    if (!outline) return std::unexpected(std::move(outline.error()));
    return data->hmtx_hori_advance_with_gvar_delta(glyph, advance_point_count(**outline));
  }
  if (!outline) return std::int32_t{data->hmtx_advance(static_cast<std::uint16_t>(glyph))};
  return data->hmtx_hori_advance_with_gvar_delta_or_hmtx(glyph, advance_point_count(**outline));
}

std::int32_t Font::glyph_index_hori_advance_26dot6(std::uint32_t glyph) const {
  auto outline = data->load_glyph_outline(glyph);
  const std::int32_t a = outline ? data->hmtx_hori_advance_with_gvar_delta_or_hmtx(glyph, advance_point_count(**outline))
                                 : data->hmtx_advance(static_cast<std::uint16_t>(glyph));
  return fix_mul(a, data->active_size.x_scale);
}

std::int32_t Face::glyph_hori_advance_16dot16(const Font& font, std::uint32_t glyph) {
  auto outline = font.data->load_glyph_outline(glyph);
  const std::int32_t a = outline
                             ? font.data->hmtx_hori_advance_with_gvar_delta_or_hmtx(glyph, advance_point_count(**outline))
                             : font.data->hmtx_advance(static_cast<std::uint16_t>(glyph));
  return fix_mul(static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * 1024), font.data->active_size.x_scale);
}

scaler::AutohintVerticalMetrics scaler::autohint_vertical_metrics(const FontData& d, std::span<const OutlinePoint> pts,
                                                                  std::int32_t aw, std::int32_t sy,
                                                                  std::int32_t cbox_x_min, std::int32_t cbox_y_max,
                                                                  bool vertical, std::int32_t pp3_y,
                                                                  std::int32_t pp4_y) {
  std::int32_t x_min = 0, y_min = 0, y_max = 0;
  if (!pts.empty()) {
    x_min = pts[0].x, y_min = pts[0].y, y_max = pts[0].y;
    for (const auto& p : pts) {
      x_min = std::min(x_min, p.x);
      y_min = std::min(y_min, p.y);
      y_max = std::max(y_max, p.y);
    }
  }
  const std::int64_t h = std::int64_t{y_max} - y_min;
  const bool cff = d.has_cff_outlines();
  std::int64_t big_h, top;
  if (d.vmtx) {
    top = std::int64_t{pp3_y} - y_max;
    big_h = std::int64_t{pp3_y} - pp4_y;
  } else {
    big_h = d.ascender_minus_descender();
    top = (big_h - (cff ? h : std::int64_t{static_cast<std::int16_t>(h)})) / 2;
  }
  const std::int32_t sx = d.active_size.fitted_x_scale;
  auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  AutohintVerticalMetrics m{};
  const std::int32_t left = floor64(wsub(floor64(cbox_x_min), fix_mul(aw / 2, sx)));
  if (d.vmtx || !cff) {
    m.vert_bearing_x = left;
    m.vert_bearing_y = floor64(wadd(ceil64(cbox_y_max), fix_mul(i32(top - y_max), sy)));
  } else if (!vertical) {
    m.vert_bearing_x = floor64(wsub(floor64(cbox_x_min), fix_mul(x_min, sx)));
    m.vert_bearing_y = floor64(wsub(ceil64(cbox_y_max), fix_mul(y_max, sy)));
  } else {
    const std::int64_t q = y_max >= 0 ? -std::int64_t{y_min} : std::max<std::int64_t>(h, y_max);
    m.vert_bearing_x = left;
    m.vert_bearing_y = floor64(wadd(ceil64(cbox_y_max), fix_mul(i32((big_h - q) / 2 - y_max), sy)));
  }
  m.vert_advance = round64(fix_mul(i32(big_h), sy));
  return m;
}

GlyphSlotLoad Font::slot_load_from_scaled(std::uint32_t glyph_index, ScaledGlyph s, std::uint8_t kind) const {
  const FontData& d = *data;
  const auto glyph = static_cast<std::uint16_t>(glyph_index);
  std::int32_t h = s.metric_box.x_min, l = s.metric_box.y_min, m = s.metric_box.x_max, o = s.metric_box.y_max;
  const std::int32_t t = s.advance, u = s.vertical_origin_advance;
  std::int32_t width, height, vbx = 0, vby = 0, vadv = 0;
  const bool cff = d.has_cff_outlines();
  if (s.autohinted) {
    h = floor64(h);
    o = ceil64(o);
    width = wsub(ceil64(m), h);
    height = wsub(o, floor64(l));
    vbx = s.ah_vert_bearing_x;
    vby = s.ah_vert_bearing_y;
    vadv = s.ah_vert_advance;
  } else {
    width = wsub(m, h);
    height = wsub(o, l);
    const std::int32_t ys = d.active_size.y_scale;
    if (s.native_vertical) {
      vby = s.native_vertical->first;
      vadv = s.native_vertical->second;
    } else if (d.vmtx) {
      const auto v = d.vmtx->get(glyph);
      vadv = fix_mul(v.advance_height, ys);
      vby = fix_mul(v.tsb, ys);
    } else if (!cff) {
      const std::int32_t a = d.ascender_minus_descender();
      if (ys != 0) {
        std::int32_t hfu = fix_div(height, ys);
        if ((height < 0) == (ys < 0)) hfu = -hfu;
        vadv = fix_mul(a, ys);
        const std::int64_t half = (std::int64_t{hfu} + a) / 2;
        const std::int64_t p = std::int64_t{ys} * half;
        vby = static_cast<std::int32_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16);
      }
    } else {
      vadv = fix_mul(d.ascender_minus_descender(), ys);
      if (kind == 2) {
        const std::int32_t q = o >= 0 ? -l : std::max(o, height);
        if (vadv == 0) vadv = static_cast<std::int32_t>(std::int64_t{q} * 12 / 10);
        vby = static_cast<std::int32_t>((std::int64_t{vadv} - q) / 2);
        vbx = static_cast<std::int32_t>(std::int64_t{h} - t / 2);
      }
    }
    if (!cff || kind == 2 || d.vmtx) vbx = static_cast<std::int32_t>(std::int64_t{h} - u / 2);
  }

  GlyphSlotLoad out;
  GlyphMetrics& g = out.metrics;
  if (kind == 0) {
    g = {width, height, h, o, t, vbx, vby, vadv};
  } else {
    g.width = kind == 1 ? wsub(ceil64(wadd(width, h)), floor64(h)) : wsub(ceil64(wadd(width, vbx)), floor64(vbx));
    g.height = kind == 1 ? wsub(ceil64(o), floor64(l)) : wsub(ceil64(wadd(height, vby)), floor64(vby));
    g.hori_bearing_x = floor64(h);
    g.hori_bearing_y = ceil64(o);
    g.hori_advance = round64(t);
    g.vert_bearing_x = floor64(vbx);
    g.vert_bearing_y = floor64(vby);
    g.vert_advance = round64(vadv);
  }

  SlotOutline so;
  const std::int32_t ox = floor64(s.cbox.x_min), oy = floor64(s.cbox.y_min);
  so.contour_ends = s.contour_ends;
  so.points.reserve(s.points.size());
  for (const auto& p : s.points) so.points.push_back({wadd(p.x, ox), wadd(p.y, oy), p.tag});
  so.tags = s.tags;
  so.hinter_bytes = s.hinter_bytes;
  so.contour_count = s.contour_count;
  so.outline_flags = s.outline_flags;
  so.cbox = s.cbox;
  out.outline = std::move(so);

  LoadedOutline lo;
  lo.contour_ends = std::move(s.contour_ends);
  lo.points = std::move(s.points);
  lo.tags = std::move(s.tags);
  lo.hinter_bytes = std::move(s.hinter_bytes);
  lo.contour_count = s.contour_count;
  lo.outline_flags = s.outline_flags;
  lo.width_px = s.width_px;
  lo.rows_px = s.rows_px;
  lo.left_px = s.left_px;
  lo.bottom_px = s.bottom_px;
  lo.top_px = s.top_px;
  out.render_outline = std::move(lo);
  out.cbox = s.cbox;
  out.bbox = s.bbox;
  return out;
}

}  // namespace gastrel
