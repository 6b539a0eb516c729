// Type 1 glyph programs: the charstring interpreter (subroutines, the
// standard OtherSubrs for flex and hint replacement, seac accents and div;
// hints are read and dropped) and the scaled and autohinted Type 1 loaders.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "common/checked.h"
#include "gastrel/cff/cff.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/scaler.h"
#include "gastrel/type1/face.h"

namespace gastrel {

namespace {

// The format promises 24 operands; room for twice that costs nothing.
constexpr std::size_t STACK_LIMIT = 48;
constexpr std::size_t SUBR_DEPTH_LIMIT = 10;
// Bounds on hostile programs: subroutines may call each other ten deep, so
// the work a glyph may do is capped rather than trusted.
constexpr std::size_t OPERATION_LIMIT = std::size_t{1} << 20;
constexpr std::size_t POINT_LIMIT = 65536;
constexpr std::size_t FLEX_POINTS = 7;

FontError outline_error(std::string text) { return FontError(FontError::Kind::InvalidOutline, std::move(text)); }

std::int32_t unit(double v) { return common::saturating_cast<std::int32_t>(std::round(v)); }

// A stack value read as an integer; fractions and huge values are kept
// distinguishable by saturating far outside every valid range.
std::int64_t integer(double v) { return common::saturating_cast<std::int64_t>(std::trunc(v)); }

class Interpreter {
 public:
  explicit Interpreter(const Font& font) : font_(font) {}

  FontResult<Type1Outline> run(std::uint16_t glyph) {
    if (auto r = execute(font_.type1_glyphs[glyph].second); !r) return std::unexpected(std::move(r.error()));
    if (auto r = close_contour(); !r) return std::unexpected(std::move(r.error()));
    out_.contour_count = out_.contour_ends.size();
    return std::move(out_);
  }

 private:
  struct Frame {
    Bytes code;
    std::size_t pos = 0;
  };

  // Runs one charstring (a glyph's or a seac component's) to its endchar or
  // its last byte.
  FontResult<void> execute(Bytes program) {
    std::array<Frame, SUBR_DEPTH_LIMIT + 1> frames;
    std::size_t depth = 0;
    frames[0] = {program, 0};
    while (true) {
      Frame& f = frames[depth];
      if (f.pos >= f.code.size()) {
        if (depth == 0) return {};
        --depth;  // a subroutine that ends without return
        continue;
      }
      const std::uint8_t v = f.code[f.pos++];
      if (v >= 32) {
        auto n = number(f.code, v, f.pos);
        if (!n) return std::unexpected(std::move(n.error()));
        if (auto r = push(*n); !r) return r;
        continue;
      }
      if (++operations_ > OPERATION_LIMIT) return std::unexpected(outline_error("Type 1 charstring runs too long"));
      if (v == 10) {  // callsubr
        if (stack_size_ < 1) return std::unexpected(outline_error("Type 1 callsubr stack underflow"));
        const std::int64_t index = integer(stack_[--stack_size_]);
        if (index < 0 || static_cast<std::uint64_t>(index) >= font_.type1_subrs.size() ||
            static_cast<double>(index) != stack_[stack_size_]) {
          return std::unexpected(outline_error("Type 1 subroutine " + std::to_string(index) + " out of range"));
        }
        if (depth == SUBR_DEPTH_LIMIT) {
          return std::unexpected(outline_error("Type 1 subroutines nest deeper than 10"));
        }
        frames[++depth] = {font_.type1_subrs[static_cast<std::size_t>(index)], 0};
        continue;
      }
      if (v == 11) {  // return
        if (depth == 0) return std::unexpected(outline_error("Type 1 return outside a subroutine"));
        --depth;
        continue;
      }
      if (v == 14) return {};  // endchar
      FontResult<bool> r;
      if (v == 12) {
        if (f.pos >= f.code.size()) {
          f.pos = f.code.size();  // a missing escape code ends the program as its last byte would
          continue;
        }
        r = escape(f.code[f.pos++]);
      } else {
        r = op(v);
      }
      if (!r) return std::unexpected(std::move(r.error()));
      if (out_.points.size() > POINT_LIMIT) {
        return std::unexpected(outline_error("Type 1 contour endpoint out of range"));
      }
      if (!*r) return {};  // seac drew the whole glyph
    }
  }

  static FontResult<double> number(Bytes code, std::uint8_t v, std::size_t& pos) {
    if (v <= 246) return double(std::int32_t{v} - 139);
    const std::size_t need = v == 255 ? 4 : 1;
    if (code.size() - pos < need) return std::unexpected(outline_error("Type 1 number truncated"));
    if (v == 255) {
      const auto n = static_cast<std::int32_t>(be32_at(code, pos));
      pos += 4;
      return double(n);
    }
    const std::int32_t w = code[pos++];
    return double(v <= 250 ? (v - 247) * 256 + w + 108 : -(v - 251) * 256 - w - 108);
  }

  FontResult<void> push(double v) {
    if (stack_size_ == STACK_LIMIT) return std::unexpected(outline_error("Type 1 charstring stack overflow"));
    stack_[stack_size_++] = v;
    return {};
  }

  double top(std::size_t from_top) const { return stack_[stack_size_ - 1 - from_top]; }

  // Every line or curve extends an open contour: a pending moveto places its
  // first point, and with none open (before any moveto, after closepath) the
  // contour starts at (x, y), the point the segment leaves from.
  void open_contour(double x, double y) {
    if (move_pending_) {
      append(start_x_, start_y_, 1);
      move_pending_ = false;
    } else if (!contour_open_) {
      append(x, y, 1);
      contour_open_ = true;
    }
  }

  void open_contour() { open_contour(x_, y_); }

  void append(double x, double y, std::uint8_t tag) {
    out_.points.push_back({unit(x), unit(y), static_cast<std::uint8_t>(tag == 1 ? 1 : 0)});
    out_.tags.push_back(tag);
  }

  FontResult<void> close_contour() {
    if (!contour_open_ || move_pending_ || out_.points.empty()) return {};
    const std::size_t last = out_.points.size() - 1;
    if (last > 32767) return std::unexpected(outline_error("Type 1 contour endpoint out of range"));
    out_.contour_ends.push_back(static_cast<std::uint16_t>(last));
    return {};
  }

  FontResult<void> move_to(double dx, double dy) {
    x_ += dx;
    y_ += dy;
    // Inside a flex the moves only place its reference points.
    if (flexing_) return {};
    if (auto r = close_contour(); !r) return r;
    start_x_ = x_;
    start_y_ = y_;
    move_pending_ = contour_open_ = true;
    return {};
  }

  void line_to(double dx, double dy) {
    x_ += dx;
    y_ += dy;
    append(x_, y_, 1);
  }

  void curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
    append(x1, y1, 2);
    append(x2, y2, 2);
    append(x3, y3, 1);
    x_ = x3;
    y_ = y3;
  }

  // The origin of the charstring being run: a seac accent's is shifted.
  void set_point(double x, double y) {
    x_ = x + origin_x_;
    y_ = y + origin_y_;
  }

  // Operators answer whether the program goes on; every operator but the
  // subroutine and OtherSubr ones consumes the whole stack.
  FontResult<bool> op(std::uint8_t v) {
    const std::size_t n = stack_size_;
    FontResult<void> r;
    switch (v) {
      case 4:   // vmoveto
      case 22:  // hmoveto
        if (n < 1) return std::unexpected(outline_error("Type 1 charstring stack underflow"));
        r = v == 4 ? move_to(0, top(0)) : move_to(top(0), 0);
        break;
      case 5:  // rlineto
        if (n >= 2) open_contour();
        for (std::size_t i = 0; i + 1 < n; i += 2) line_to(stack_[i], stack_[i + 1]);
        break;
      case 6:  // hlineto
      case 7:  // vlineto
        if (n >= 1) open_contour();
        for (std::size_t i = 0; i < n; ++i) v == 6 ? line_to(stack_[i], 0) : line_to(0, stack_[i]);
        break;
      case 8:  // rrcurveto
        if (n >= 6) open_contour();
        for (std::size_t i = 0; i + 5 < n; i += 6) {
          const double x1 = x_ + stack_[i], y1 = y_ + stack_[i + 1];
          const double x2 = x1 + stack_[i + 2], y2 = y1 + stack_[i + 3];
          curve_to(x1, y1, x2, y2, x2 + stack_[i + 4], y2 + stack_[i + 5]);
        }
        break;
      case 9:  // closepath
        r = close_contour();
        move_pending_ = contour_open_ = false;
        break;
      case 13:  // hsbw
        if (n < 2) return std::unexpected(outline_error("Type 1 hsbw stack underflow"));
        set_metrics(stack_[0], 0, stack_[1]);
        break;
      case 21:  // rmoveto
        if (n < 2) return std::unexpected(outline_error("Type 1 rmoveto stack underflow"));
        r = move_to(top(1), top(0));
        break;
      case 30:  // vhcurveto
      case 31:  // hvcurveto
        r = alternating_curve(v == 31);
        break;
      default: break;  // hints and unused codes
    }
    if (!r) return std::unexpected(std::move(r.error()));
    stack_size_ = 0;
    return true;
  }

  void set_metrics(double sbx, double sby, double wx) {
    set_point(sbx, sby);
    // A seac component draws at the composite's width.
    if (in_component_) return;
    sbx_ = sbx;
    out_.advance = unit(wx);
  }

  FontResult<void> alternating_curve(bool horizontal_first) {
    const std::size_t n = stack_size_;
    if (n == 1) return std::unexpected(outline_error("Type 1 alternating curve stack underflow"));
    if (n >= 4) open_contour();
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
      const double d1 = stack_[i], d2 = stack_[i + 1], d3 = stack_[i + 2], d4 = stack_[i + 3];
      if (horizontal_first) {
        const double x1 = x_ + d1, y1 = y_;
        const double x2 = x1 + d2, y2 = y_ + d3;
        curve_to(x1, y1, x2, y2, x2, y2 + d4);
      } else {
        const double x1 = x_, y1 = y_ + d1;
        const double x2 = x_ + d2, y2 = y1 + d3;
        curve_to(x1, y1, x2, y2, x2 + d4, y2);
      }
    }
    if (i < n) {
      const double last = stack_[n - 1];
      if (horizontal_first) {
        x_ += last;
      } else {
        y_ += last;
      }
      if (!out_.points.empty()) {
        out_.points.back().x = unit(x_);
        out_.points.back().y = unit(y_);
      }
    }
    return {};
  }

  FontResult<bool> escape(std::uint8_t code) {
    const std::size_t n = stack_size_;
    switch (code) {
      case 6:  // seac
        if (n < 5) return std::unexpected(outline_error("Type 1 seac stack underflow"));
        if (auto r = seac(stack_[0], stack_[1], stack_[2], stack_[3], stack_[4]); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return false;
      case 7:  // sbw
        if (n < 4) return std::unexpected(outline_error("Type 1 sbw stack underflow"));
        set_metrics(stack_[0], stack_[1], stack_[2]);
        break;
      case 12:  // div
        if (n < 2) return std::unexpected(outline_error("Type 1 div stack underflow"));
        if (top(0) == 0) return std::unexpected(outline_error("Type 1 div by zero"));
        stack_[n - 2] = top(1) / top(0);
        stack_size_ = n - 1;
        return true;
      case 16:  // callothersubr
        if (auto r = call_other_subr(); !r) return std::unexpected(std::move(r.error()));
        return true;
      case 17:  // pop: an OtherSubr result back onto the charstring stack
        if (results_.empty()) return std::unexpected(outline_error("Type 1 pop without an OtherSubr result"));
        if (auto r = push(results_.back()); !r) return std::unexpected(std::move(r.error()));
        results_.pop_back();
        return true;
      case 33:  // setcurrentpoint
        if (n < 2) return std::unexpected(outline_error("Type 1 setcurrentpoint stack underflow"));
        set_point(top(1), top(0));
        if (move_pending_) {
          start_x_ = x_;
          start_y_ = y_;
        }
        break;
      default: break;  // dotsection, vstem3, hstem3 and unused codes
    }
    stack_size_ = 0;
    return true;
  }

  // The OtherSubrs every Type 1 font carries: 0 to 2 draw flex, 3 hands its
  // subroutine number back for hint replacement. The arguments of any other
  // (multiple-master blending among them) come back unchanged through pop,
  // so a blended font draws its first master.
  FontResult<void> call_other_subr() {
    const std::size_t n = stack_size_;
    if (n < 2) return std::unexpected(outline_error("Type 1 callothersubr stack underflow"));
    const std::int64_t args = integer(top(1)), k = integer(top(0));
    if (args < 0) return std::unexpected(outline_error("Type 1 callothersubr argument count is invalid"));
    if (static_cast<std::uint64_t>(args) > n - 2) {
      return std::unexpected(outline_error("Type 1 callothersubr arguments are missing"));
    }
    if (k < 0 || (k == 0 && args != 3) || ((k == 1 || k == 2) && args != 0) || (k == 3 && args != 1)) {
      return std::unexpected(outline_error("Type 1 callothersubr procedure is invalid"));
    }
    stack_size_ -= 2;
    // The arguments move to the PostScript stack in reverse order; pop takes
    // them back from its top.
    results_.clear();
    for (std::int64_t i = 0; i < args; ++i) results_.push_back(stack_[--stack_size_]);
    switch (k) {
      case 0: return end_flex();
      case 1:
        flexing_ = true;
        flex_count_ = 0;
        flex_start_ = {x_, y_};
        return {};
      case 2:
        if (!flexing_) return std::unexpected(outline_error("Type 1 flex point outside a flex"));
        if (flex_count_ == FLEX_POINTS) return std::unexpected(outline_error("Type 1 flex has more than 7 points"));
        flex_[flex_count_++] = {x_, y_};
        return {};
      default: return {};
    }
  }

  // Flex: a reference point and the six points of two curves; the result
  // left for the two pops is the end point (x then y).
  FontResult<void> end_flex() {
    if (!flexing_) return std::unexpected(outline_error("Type 1 flex ends without starting"));
    if (flex_count_ != FLEX_POINTS) {
      return std::unexpected(outline_error("Type 1 flex has " + std::to_string(flex_count_) + " points, not 7"));
    }
    flexing_ = false;
    open_contour(flex_start_.first, flex_start_.second);
    curve_to(flex_[1].first, flex_[1].second, flex_[2].first, flex_[2].second, flex_[3].first, flex_[3].second);
    curve_to(flex_[4].first, flex_[4].second, flex_[5].first, flex_[5].second, flex_[6].first, flex_[6].second);
    results_.pop_back();  // the flex height
    return {};
  }

  // An accented glyph: the base, then the accent shifted by
  // (adx - asb + sbx, ady), both named by StandardEncoding codes.
  FontResult<void> seac(double asb, double adx, double ady, double bchar, double achar) {
    if (in_component_) return std::unexpected(outline_error("Type 1 seac inside a seac component"));
    auto base = component(bchar);
    if (!base) return std::unexpected(std::move(base.error()));
    auto accent = component(achar);
    if (!accent) return std::unexpected(std::move(accent.error()));
    if (auto r = close_contour(); !r) return r;
    in_component_ = true;
    for (const auto& [program, ox, oy] : {std::tuple{*base, 0.0, 0.0}, std::tuple{*accent, adx - asb + sbx_, ady}}) {
      stack_size_ = 0;
      results_.clear();
      flexing_ = move_pending_ = contour_open_ = false;
      origin_x_ = ox;
      origin_y_ = oy;
      set_point(0, 0);
      if (auto r = execute(program); !r) return r;
      if (auto r = close_contour(); !r) return r;
    }
    contour_open_ = false;
    return {};
  }

  FontResult<Bytes> component(double code) {
    const std::int64_t c = integer(code);
    const std::string_view name =
        c >= 0 && c <= 255 && double(c) == code ? cff::STANDARD_ENCODING[static_cast<std::size_t>(c)] : "";
    if (name.empty()) {
      return std::unexpected(outline_error("Type 1 seac code " + std::to_string(c) + " is not in the standard encoding"));
    }
    for (const auto& [glyph_name, program] : font_.type1_glyphs) {
      if (glyph_name == name) return Bytes(program);
    }
    return std::unexpected(outline_error("Type 1 seac component " + std::string(name) + " is missing"));
  }

  const Font& font_;
  std::array<double, STACK_LIMIT> stack_{};
  std::size_t stack_size_ = 0;
  std::vector<double> results_;  // OtherSubr results waiting for pop
  std::array<std::pair<double, double>, FLEX_POINTS> flex_{};
  std::pair<double, double> flex_start_{};  // where the flex's first curve leaves from
  std::size_t flex_count_ = 0;
  std::size_t operations_ = 0;
  Type1Outline out_;
  double x_ = 0, y_ = 0, start_x_ = 0, start_y_ = 0;
  double origin_x_ = 0, origin_y_ = 0, sbx_ = 0;
  bool move_pending_ = false, contour_open_ = false, flexing_ = false, in_component_ = false;
};

}  // namespace

FontResult<Type1Outline> Font::type1_glyph_program(std::uint16_t glyph) const {
  if (glyph >= type1_glyphs.size()) {
    return std::unexpected(FontError(FontError::Kind::InvalidArgument, "Type 1 glyph index out of range"));
  }
  return Interpreter(*this).run(glyph);
}

FontResult<GlyphSlotLoad> Font::glyph_slot_load_type1_scaled(std::uint32_t glyph, bool grid) const {
  auto program = type1_glyph_program(static_cast<std::uint16_t>(glyph));
  if (!program) return std::unexpected(std::move(program.error()));
  const Type1Outline& o = *program;
  const std::int32_t sx = data->active_size.x_scale, sy = data->active_size.y_scale;
  // Grid-fitted loads scale by the 26.6 scale reduced to 1/1024 steps.
  const std::int64_t qx = (std::int64_t{sx} + 32) / 64, qy = (std::int64_t{sy} + 32) / 64;
  // A coordinate beyond 32 bits once scaled saturates, as fix_mul does.
  auto scale_x = [&](std::int32_t v) { return grid ? saturate32((v * qx) >> 10) : fix_mul(v, sx); };
  auto scale_y = [&](std::int32_t v) { return grid ? saturate32((v * qy) >> 10) : fix_mul(v, sy); };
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
  // Extents of outlines that reach across the 32-bit range saturate.
  if (grid) {
    m.width = saturate32(std::int64_t{ceil64(box.x_max)} - floor64(box.x_min));
    m.height = saturate32(std::int64_t{ceil64(box.y_max)} - floor64(box.y_min));
    m.hori_bearing_x = floor64(box.x_min);
    m.hori_bearing_y = ceil64(box.y_max);
  } else {
    m.width = saturate32(std::int64_t{box.x_max} - box.x_min);
    m.height = saturate32(std::int64_t{box.y_max} - box.y_min);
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
