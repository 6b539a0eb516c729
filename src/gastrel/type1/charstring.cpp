// Type 1 glyph programs: the charstring interpreter (drawing and metric
// operators only; subroutines, OtherSubrs, hints and accent composition are
// not run) and the scaled and autohinted Type 1 glyph loaders.
#include <algorithm>
#include <limits>

#include "common/checked.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/scaler.h"

namespace gastrel {

namespace {

FontError format_error(const char* text) { return FontError(FontError::Kind::InvalidFileFormat, text); }
FontError outline_error(const char* text) { return FontError(FontError::Kind::InvalidOutline, text); }

std::int32_t sat_add(std::int32_t a, std::int32_t b) { return saturate32(std::int64_t{a} + b); }

class Interpreter {
 public:
  explicit Interpreter(Bytes program) : code_(program) {}

  FontResult<Type1Outline> run() {
    std::size_t pos = 0;
    while (pos < code_.size()) {
      const std::uint8_t v = code_[pos++];
      if (v >= 32) {
        auto n = number(v, pos);
        if (!n) return std::unexpected(std::move(n.error()));
        stack_.push_back(*n);
        continue;
      }
      if (v == 14) break;  // endchar
      FontResult<void> r;
      if (v == 12) {
        if (pos >= code_.size()) break;
        r = escape(code_[pos++]);
      } else {
        r = op(v);
      }
      if (!r) return std::unexpected(std::move(r.error()));
      stack_.clear();
    }
    if (auto r = close_contour(); !r) return std::unexpected(std::move(r.error()));
    out_.contour_count = out_.contour_ends.size();
    return std::move(out_);
  }

 private:
  FontResult<std::int32_t> number(std::uint8_t v, std::size_t& pos) {
    if (v <= 246) return std::int32_t{v} - 139;
    const std::size_t need = v == 255 ? 4 : 1;
    if (code_.size() - pos < need) return std::unexpected(outline_error("Type 1 number truncated"));
    if (v == 255) {
      const auto n = static_cast<std::int32_t>(be32_at(code_, pos));
      pos += 4;
      return n;
    }
    const std::int32_t w = code_[pos++];
    return v <= 250 ? (v - 247) * 256 + w + 108 : -(v - 251) * 256 - w - 108;
  }

  void emit_pending_move() {
    if (!move_pending_) return;
    append(start_x_, start_y_, 1);
    move_pending_ = false;
  }

  void append(std::int32_t x, std::int32_t y, std::uint8_t tag) {
    out_.points.push_back({x, y, static_cast<std::uint8_t>(tag == 1 ? 1 : 0)});
    out_.tags.push_back(tag);
  }

  FontResult<void> close_contour() {
    if (!contour_open_ || move_pending_ || out_.points.empty()) return {};
    const std::size_t last = out_.points.size() - 1;
    if (last > 32767) return std::unexpected(outline_error("Type 1 contour endpoint out of range"));
    out_.contour_ends.push_back(static_cast<std::uint16_t>(last));
    return {};
  }

  FontResult<void> move_to(std::int32_t dx, std::int32_t dy) {
    if (auto r = close_contour(); !r) return r;
    x_ = sat_add(x_, dx);
    y_ = sat_add(y_, dy);
    start_x_ = x_;
    start_y_ = y_;
    move_pending_ = contour_open_ = true;
    return {};
  }

  void line_to(std::int32_t dx, std::int32_t dy) {
    x_ = sat_add(x_, dx);
    y_ = sat_add(y_, dy);
    append(x_, y_, 1);
  }

  void curve_to(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, std::int32_t x3, std::int32_t y3) {
    append(x1, y1, 2);
    append(x2, y2, 2);
    append(x3, y3, 1);
    x_ = x3;
    y_ = y3;
  }

  std::int32_t top(std::size_t from_top) const { return stack_[stack_.size() - 1 - from_top]; }

  FontResult<void> op(std::uint8_t v) {
    const std::size_t n = stack_.size();
    switch (v) {
      case 4:  // vmoveto
      case 22:  // hmoveto
        if (n < 1) return std::unexpected(format_error("Type 1 charstring stack underflow"));
        return v == 4 ? move_to(0, top(0)) : move_to(top(0), 0);
      case 5:  // rlineto
        if (n >= 2) emit_pending_move();
        for (std::size_t i = 0; i + 1 < n; i += 2) line_to(stack_[i], stack_[i + 1]);
        return {};
      case 6:  // hlineto
      case 7:  // vlineto
        if (n >= 1) emit_pending_move();
        for (std::size_t i = 0; i < n; ++i) v == 6 ? line_to(stack_[i], 0) : line_to(0, stack_[i]);
        return {};
      case 8:  // rrcurveto
        if (n >= 6) emit_pending_move();
        for (std::size_t i = 0; i + 5 < n; i += 6) {
          const std::int32_t x1 = sat_add(x_, stack_[i]), y1 = sat_add(y_, stack_[i + 1]);
          const std::int32_t x2 = sat_add(x1, stack_[i + 2]), y2 = sat_add(y1, stack_[i + 3]);
          curve_to(x1, y1, x2, y2, sat_add(x2, stack_[i + 4]), sat_add(y2, stack_[i + 5]));
        }
        return {};
      case 9:  // closepath
        if (auto r = close_contour(); !r) return r;
        move_pending_ = contour_open_ = false;
        return {};
      case 13:  // hsbw
        if (n < 2) return std::unexpected(format_error("Type 1 hsbw stack underflow"));
        x_ = stack_[0];
        y_ = 0;
        out_.advance = stack_[1];
        return {};
      case 21:  // rmoveto
        if (n < 2) return std::unexpected(format_error("Type 1 rmoveto stack underflow"));
        return move_to(top(1), top(0));
      case 30:  // vhcurveto
      case 31:  // hvcurveto
        return alternating_curve(v == 31);
      default: return {};  // hints, subroutine calls and unused codes
    }
  }

  FontResult<void> alternating_curve(bool horizontal_first) {
    const std::size_t n = stack_.size();
    if (n == 1) return std::unexpected(format_error("Type 1 alternating curve stack underflow"));
    if (n >= 4) emit_pending_move();
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
      const std::int32_t d1 = stack_[i], d2 = stack_[i + 1], d3 = stack_[i + 2], d4 = stack_[i + 3];
      if (horizontal_first) {
        const std::int32_t x1 = sat_add(x_, d1), y1 = y_;
        const std::int32_t x2 = sat_add(x1, d2), y2 = sat_add(y_, d3);
        curve_to(x1, y1, x2, y2, x2, sat_add(y2, d4));
      } else {
        const std::int32_t x1 = x_, y1 = sat_add(y_, d1);
        const std::int32_t x2 = sat_add(x_, d2), y2 = sat_add(y1, d3);
        curve_to(x1, y1, x2, y2, sat_add(x2, d4), y2);
      }
    }
    if (i < n) {
      const std::int32_t last = stack_[n - 1];
      if (horizontal_first) {
        x_ = sat_add(x_, last);
      } else {
        y_ = sat_add(y_, last);
      }
      if (!out_.points.empty()) {
        out_.points.back().x = x_;
        out_.points.back().y = y_;
      }
    }
    return {};
  }

  FontResult<void> escape(std::uint8_t code) {
    const std::size_t n = stack_.size();
    switch (code) {
      case 7:  // sbw
        if (n < 4) return std::unexpected(format_error("Type 1 sbw stack underflow"));
        x_ = stack_[0];
        y_ = stack_[1];
        out_.advance = stack_[2];
        return {};
      case 16: {  // callothersubr: validated, never run
        if (n < 2) return std::unexpected(format_error("Type 1 callothersubr stack underflow"));
        const std::int32_t args = top(1), k = top(0);
        if (args < 0) return std::unexpected(format_error("Type 1 callothersubr argument count is invalid"));
        if (static_cast<std::size_t>(args) > n - 2) {
          return std::unexpected(format_error("Type 1 callothersubr arguments are missing"));
        }
        if (k < 0 || (k == 0 && args != 3) || (k == 1 && args != 0)) {
          return std::unexpected(format_error("Type 1 callothersubr procedure is invalid"));
        }
        return {};
      }
      case 33:  // setcurrentpoint
        if (n < 2) return std::unexpected(format_error("Type 1 setcurrentpoint stack underflow"));
        x_ = top(1);
        y_ = top(0);
        if (move_pending_) {
          start_x_ = x_;
          start_y_ = y_;
        }
        return {};
      default: return {};
    }
  }

  Bytes code_;
  std::vector<std::int32_t> stack_;
  Type1Outline out_;
  std::int32_t x_ = 0, y_ = 0, start_x_ = 0, start_y_ = 0;
  bool move_pending_ = false, contour_open_ = false;
};

}  // namespace

FontResult<Type1Outline> Font::type1_glyph_program(std::uint16_t glyph) const {
  if (glyph >= type1_glyphs.size()) {
    return std::unexpected(FontError(FontError::Kind::InvalidArgument, "Type 1 glyph index out of range"));
  }
  return Interpreter(type1_glyphs[glyph].second).run();
}

FontResult<GlyphSlotLoad> Font::glyph_slot_load_type1_scaled(std::uint32_t glyph, bool grid) const {
  auto program = type1_glyph_program(static_cast<std::uint16_t>(glyph));
  if (!program) return std::unexpected(std::move(program.error()));
  const Type1Outline& o = *program;
  const std::int32_t sx = data->active_size.x_scale, sy = data->active_size.y_scale;
  // Grid-fitted loads scale by the 26.6 scale reduced to 1/1024 steps.
  const std::int64_t qx = (std::int64_t{sx} + 32) / 64, qy = (std::int64_t{sy} + 32) / 64;
  auto scale_x = [&](std::int32_t v) {
    return grid ? static_cast<std::int32_t>((v * qx) >> 10) : fix_mul(v, sx);
  };
  auto scale_y = [&](std::int32_t v) {
    return grid ? static_cast<std::int32_t>((v * qy) >> 10) : fix_mul(v, sy);
  };
  std::int32_t advance = grid ? static_cast<std::int32_t>((qx * static_cast<std::int16_t>(o.advance)) >> 10)
                              : fix_mul(o.advance, sx);
  if (grid) advance = round64(advance);

  GlyphSlotLoad out;
  out.outline = SlotOutline{};
  out.render_outline = LoadedOutline{};
  if (o.points.empty() || o.contour_ends.empty()) {
    out.metrics.hori_advance = advance;
    return out;
  }
  SlotOutline& so = *out.outline;
  so.points.reserve(o.points.size());
  for (std::size_t i = 0; i < o.points.size(); ++i) so.points.push_back({scale_x(o.points[i].x), scale_y(o.points[i].y), o.tags[i]});
  so.tags = o.tags;
  so.contour_ends = o.contour_ends;
  so.contour_count = static_cast<std::uint32_t>(o.contour_count);
  const Box box = box_of(so.points);
  so.cbox = box;
  out.render_outline = render_copy(so, box);

  GlyphMetrics& m = out.metrics;
  if (grid) {
    m.width = ceil64(box.x_max) - floor64(box.x_min);
    m.height = ceil64(box.y_max) - floor64(box.y_min);
    m.hori_bearing_x = floor64(box.x_min);
    m.hori_bearing_y = ceil64(box.y_max);
  } else {
    m.width = box.x_max - box.x_min;
    m.height = box.y_max - box.y_min;
    m.hori_bearing_x = box.x_min;
    m.hori_bearing_y = box.y_max;
  }
  m.hori_advance = advance;
  out.cbox = out.bbox = box;
  return out;
}

FontResult<GlyphSlotLoad> Font::glyph_slot_load_type1_autohinted(std::uint32_t glyph, std::uint8_t layout,
                                                                 std::uint8_t mode) const {
  auto program = type1_glyph_program(static_cast<std::uint16_t>(glyph));
  if (!program) return std::unexpected(std::move(program.error()));
  const Type1Outline& o = *program;
  if (o.points.empty() || o.contour_ends.empty()) return glyph_slot_load_type1_scaled(glyph, true);
  if (o.contour_ends.size() > 65535) return std::unexpected(outline_error("Type 1 contour count is too large"));
  for (const auto e : o.contour_ends) {
    if (static_cast<std::int16_t>(e) < 0) return std::unexpected(outline_error("Type 1 contour endpoint is negative"));
  }

  GlyphOutline outline;
  const std::size_t count = std::min(o.points.size(), o.tags.size());
  outline.points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    outline.points.push_back({o.points[i].x, o.points[i].y, o.tags[i], o.points[i].on_curve});
  }
  outline.contour_ends = o.contour_ends;
  outline.contour_count = static_cast<std::uint16_t>(o.contour_ends.size());
  outline.is_cubic = 1;
  std::int32_t ux_min = outline.points[0].x, uy_max = outline.points[0].y;
  for (const auto& p : outline.points) {
    ux_min = std::min(ux_min, p.x);
    uy_max = std::max(uy_max, p.y);
  }
  outline.x_min = ux_min;
  outline.y_max = uy_max;

  auto metrics = autohint_metrics_for_glyph_checked(glyph);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  const autohint::AfLatinMetrics* style = metrics->get();
  const std::int32_t sx = data->active_size.x_scale;
  const std::int32_t sy = style ? style->axis[1].scale : data->active_size.y_scale;

  std::vector<autohint::ScaledPoint> pts(count);
  for (std::size_t i = 0; i < count; ++i) {
    pts[i] = {fix_mul(outline.points[i].x, sx), fix_mul(outline.points[i].y, sy), outline.points[i].on_curve};
  }
  autohint::latin::HintAdvance hinted;
  if (style && (style->axis[0].width_count != 0 || style->axis[1].width_count != 0)) {
    autohint::latin::HintSwitches sw;
    sw.italic = italic;
    sw.light = mode == 2;
    sw.stem_adjust = mode != 2;
    sw.horz_snap = mode == 1 || mode == 2;
    sw.vert_snap = (mode & 1) != 0;
    sw.mono = mode == 1;
    hinted = autohint::latin::apply_hints_with_advance(pts, outline, sx, sy, static_cast<std::uint16_t>(glyph), style,
                                                       sw, data.get(), 0, o.advance);
  }

  ScaledGlyph s;
  s.points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) s.points.push_back({pts[i].x, pts[i].y, outline.points[i].flags});
  const Box box = box_of(s.points);
  const std::int32_t ox = floor64(box.x_min), oy = floor64(box.y_min);
  for (auto& p : s.points) {
    p.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) - static_cast<std::uint32_t>(ox));
    p.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(oy));
  }
  const std::int32_t advance = hinted.valid ? hinted.advance : round64(fix_mul(o.advance, sx));
  s.contour_ends = o.contour_ends;
  s.tags.assign(o.tags.begin(), o.tags.begin() + static_cast<std::ptrdiff_t>(count));
  s.contour_count = static_cast<std::uint32_t>(o.contour_ends.size());
  const PixelBox px = pixel_box_of(box.x_min, box.y_min, box.x_max, box.y_max);
  s.width_px = px.width_px;
  s.rows_px = px.rows_px;
  s.left_px = px.left_px;
  s.bottom_px = px.bottom_px;
  s.right_px = px.left_px + px.width_px;
  s.top_px = px.top_px;
  s.autohinted = 1;
  const std::int32_t scaled_lsb = fix_mul(ux_min, sx);
  s.ah_vert_bearing_x = floor64(static_cast<std::int32_t>(static_cast<std::uint32_t>(floor64(box.x_min)) -
                                                          static_cast<std::uint32_t>(scaled_lsb)));
  s.ah_vert_bearing_y = floor64(static_cast<std::int32_t>(static_cast<std::uint32_t>(ceil64(box.y_max)) -
                                                          static_cast<std::uint32_t>(fix_mul(uy_max, sy))));
  s.linear_advance = s.advance = s.pp2_x = s.vertical_origin_advance = advance;
  s.scaled_lsb = scaled_lsb;
  s.metric_box = s.cbox = s.bbox = box;
  return slot_load_from_scaled(glyph, std::move(s), static_cast<std::uint8_t>(layout + 1));
}

}  // namespace gastrel
