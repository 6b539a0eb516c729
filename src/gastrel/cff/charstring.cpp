// The Type 2 charstring decoder: operands, hints skipped with their masks,
// moves, lines, curves and flexes, subroutines, arithmetic and, for CFF2,
// blends over the variation store.
#include <algorithm>
#include <cstdlib>

#include "gastrel/cff/cff.h"
#include "gastrel/fixed.h"

namespace gastrel {

namespace {

using K = FontError::Kind;

std::unexpected<FontError> fail(K kind, const char* text) { return std::unexpected(FontError(kind, text)); }

constexpr std::size_t MAX_CALL_DEPTH = 10;
// Real glyphs use a few hundred operators and operands; nested subroutines
// can otherwise multiply the work without bound.
constexpr std::uint32_t OPERATION_BUDGET = 1000000;

std::int32_t wadd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t neg(std::int32_t a) { return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)); }

struct Operand {
  std::int32_t value;
  bool is_fixed;
  std::int32_t fixed() const { return is_fixed ? value : static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16); }
};

std::int32_t subr_bias(std::size_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

class Type2Decoder {
 public:
  Type2Decoder(Bytes table, const cff::Programs& programs, std::uint16_t fd, cff::RandomState& random, bool cff2)
      : table_(table), programs_(programs), random_(random), cff2_(cff2), width_seen_(cff2) {
    local_ = fd < programs.local_subrs.size() ? &programs.local_subrs[fd] : nullptr;
    max_operands_ = cff2 ? 513 : 48;
  }

  // CFF2 blends: the scalars of each ItemVariationData's regions.
  void set_variation(const tt::ItemVariationStore* store, std::span<const std::int16_t> coords, std::uint16_t vsindex) {
    store_ = store;
    coords_ = coords;
    vsindex_ = vsindex;
  }

  FontResult<GlyphOutline> decode(Bytes charstring);

 private:
  FontResult<void> run();
  FontResult<void> push(Operand o) {
    if (operands_.size() >= max_operands_) return std::unexpected(FontError(K::CffStackOverflow));
    operands_.push_back(o);
    return {};
  }
  std::int32_t arg(std::size_t i) const { return operands_[i].fixed(); }
  // The width rule: an extra leading operand before the first drawing or stem.
  std::size_t take_width(std::size_t expected_parity_extra) {
    std::size_t first = 0;
    if (!width_seen_ && expected_parity_extra) first = 1;
    width_seen_ = true;
    return first;
  }
  void open_contour() {
    contour_open_ = true;
    contour_start_ = points_.size();
    append(current_x_, current_y_, true);
  }
  void append(std::int32_t x, std::int32_t y, bool on) {
    points_.push_back({x >> 16, y >> 16, static_cast<std::uint8_t>(on ? 1 : 2), static_cast<std::uint8_t>(on ? 1 : 0)});
    exact_.push_back({x, y});
  }
  FontResult<void> close_contour();
  FontResult<void> move(std::int32_t dx, std::int32_t dy) {
    if (auto r = close_contour(); !r) return r;
    current_x_ = wadd(current_x_, dx);
    current_y_ = wadd(current_y_, dy);
    open_contour();
    return {};
  }
  void line_to(std::int32_t dx, std::int32_t dy) {
    if (!contour_open_) open_contour();
    current_x_ = wadd(current_x_, dx);
    current_y_ = wadd(current_y_, dy);
    append(current_x_, current_y_, true);
  }
  void curve_to(std::int32_t dx1, std::int32_t dy1, std::int32_t dx2, std::int32_t dy2, std::int32_t dx3,
                std::int32_t dy3) {
    if (!contour_open_) open_contour();
    const std::int32_t x1 = wadd(current_x_, dx1), y1 = wadd(current_y_, dy1);
    const std::int32_t x2 = wadd(x1, dx2), y2 = wadd(y1, dy2);
    current_x_ = wadd(x2, dx3);
    current_y_ = wadd(y2, dy3);
    append(x1, y1, false);
    append(x2, y2, false);
    append(current_x_, current_y_, true);
  }
  void hv_line(bool horizontal) {
    width_seen_ = true;
    for (std::size_t i = 0; i < operands_.size(); ++i, horizontal = !horizontal) {
      horizontal ? line_to(arg(i), 0) : line_to(0, arg(i));
    }
  }
  FontResult<void> alternating_curve(bool horizontal);
  FontResult<void> stems(bool is_mask);
  FontResult<void> call(bool global);
  FontResult<void> blend();
  FontResult<void> escape(std::uint8_t op, bool& keep_operands);
  FontResult<void> charge(std::uint32_t n = 1) {
    operations_ += n;
    if (operations_ > OPERATION_BUDGET) return fail(K::InvalidOutline, "CFF: charstring operation limit");
    return {};
  }

  Bytes table_;
  const cff::Programs& programs_;
  const std::vector<cff::Span>* local_ = nullptr;
  cff::RandomState& random_;
  const tt::ItemVariationStore* store_ = nullptr;
  std::span<const std::int16_t> coords_;
  std::uint16_t vsindex_ = 0;
  bool cff2_;
  std::size_t max_operands_;

  struct Frame {
    Bytes code;
    std::size_t pos;
  };
  std::vector<Frame> call_stack_;
  Bytes code_;
  std::size_t pos_ = 0;
  std::vector<Operand> operands_;
  std::vector<OutlinePoint> points_;
  std::vector<tt::FixedPoint> exact_;
  std::vector<std::uint16_t> contour_ends_;
  std::int32_t current_x_ = 0, current_y_ = 0;
  std::size_t contour_start_ = 0;
  std::uint32_t stem_count_ = 0;
  std::uint32_t operations_ = 0;
  bool contour_open_ = false;
  bool width_seen_;
  bool ended_ = false;
};

FontResult<void> Type2Decoder::close_contour() {
  if (!contour_open_) return {};
  contour_open_ = false;
  const std::size_t count = points_.size() - contour_start_;
  if (count >= 2 && points_.back().x == points_[contour_start_].x && points_.back().y == points_[contour_start_].y) {
    points_.pop_back();
    exact_.pop_back();
  }
  if (points_.size() - contour_start_ == 1) {
    points_.pop_back();
    exact_.pop_back();
    return {};
  }
  if (points_.empty() || points_.size() > 65536) return fail(K::InvalidOutline, "CFF: too many points");
  contour_ends_.push_back(static_cast<std::uint16_t>(points_.size() - 1));
  return {};
}

FontResult<void> Type2Decoder::alternating_curve(bool horizontal) {
  const std::size_t n = operands_.size();
  // A count of the form 4k + 2 or 4k + 3 starts after two operands.
  std::size_t i = n & 2;
  const std::size_t b = n & ~std::size_t{2};
  while (i < b) {
    if (n < i + 4) return fail(K::InvalidFileFormat, "CFF: hvcurveto/vhcurveto argument count");
    const bool fifth = b - i == 5;
    const std::int32_t e = fifth ? arg(i + 4) : 0;
    if (horizontal) {
      curve_to(arg(i), 0, arg(i + 1), arg(i + 2), e, arg(i + 3));
    } else {
      curve_to(0, arg(i), arg(i + 1), arg(i + 2), arg(i + 3), e);
    }
    i += fifth ? 5 : 4;
    horizontal = !horizontal;
  }
  return {};
}

FontResult<void> Type2Decoder::stems(bool is_mask) {
  const std::size_t first = take_width(operands_.size() % 2);
  stem_count_ += static_cast<std::uint32_t>((operands_.size() - first) / 2);
  if (stem_count_ > 0xFFFF) stem_count_ = 0xFFFF;
  if (is_mask) pos_ = std::min(code_.size(), pos_ + (stem_count_ + 7) / 8);
  return {};
}

FontResult<void> Type2Decoder::call(bool global) {
  if (operands_.empty()) return std::unexpected(FontError(K::CffTooFewArguments));
  const Operand o = operands_.back();
  operands_.pop_back();
  const std::vector<cff::Span> empty;
  const auto& subrs = global ? programs_.global_subrs : (local_ ? *local_ : empty);
  if (o.is_fixed) {
    return fail(K::InvalidFileFormat, global ? "CFF: global subroutine operand is not an integer"
                                             : "CFF: local subroutine operand is not an integer");
  }
  const std::int64_t index = std::int64_t{subr_bias(subrs.size())} + o.value;
  if (index < 0 || index >= static_cast<std::int64_t>(subrs.size())) {
    return fail(K::InvalidFileFormat, global ? "CFF: global subroutine index out of range"
                                             : "CFF: local subroutine index out of range");
  }
  if (call_stack_.size() >= MAX_CALL_DEPTH) {
    return fail(K::InvalidFileFormat, global ? "CFF: global subroutine recursion limit"
                                             : "CFF: local subroutine recursion limit");
  }
  call_stack_.push_back({code_, pos_});
  const cff::Span s = subrs[static_cast<std::size_t>(index)];
  code_ = table_.subspan(s.offset, s.length);
  pos_ = 0;
  return {};
}

FontResult<void> Type2Decoder::blend() {
  if (operands_.empty()) return std::unexpected(FontError(K::CffTooFewArguments));
  const Operand last = operands_.back();
  operands_.pop_back();
  std::size_t regions = 0;
  if (store_ && vsindex_ < store_->data.size()) regions = store_->data[vsindex_].region_indexes.size();
  if (last.is_fixed || last.value < 0) return std::unexpected(FontError(K::CffTooFewArguments));
  const std::size_t n = static_cast<std::size_t>(last.value);
  if (n * (regions + 1) > operands_.size()) return std::unexpected(FontError(K::CffTooFewArguments));
  if (auto r = charge(static_cast<std::uint32_t>(n * (regions + 1))); !r) return r;
  const std::size_t base = operands_.size() - n * (regions + 1);
  std::vector<std::int32_t> scalars(regions, 0);
  for (std::size_t k = 0; k < regions; ++k) {
    scalars[k] = tt::region_scalar(store_->regions[store_->data[vsindex_].region_indexes[k]], coords_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t v = operands_[base + i].fixed();
    for (std::size_t k = 0; k < regions; ++k) {
      const std::int32_t delta = operands_[base + n + i * regions + k].fixed();
      v = wadd(v, fix_mul(delta, scalars[k]));
    }
    operands_[base + i] = {v, true};
  }
  operands_.resize(base + n);
  return {};
}

FontResult<void> Type2Decoder::escape(std::uint8_t op, bool& keep_operands) {
  const std::size_t n = operands_.size();
  const auto flex_args = [&](std::size_t need) -> FontResult<void> {
    if (n < need) return std::unexpected(FontError(K::CffTooFewArguments));
    return {};
  };
  switch (op) {
    case 10: case 15: case 24: {
      if (n < 2) return std::unexpected(FontError(K::CffTooFewArguments));
      const Operand a = operands_[n - 2], b = operands_[n - 1];
      operands_.pop_back();
      if (op == 10) {
        operands_.back() = (!a.is_fixed && !b.is_fixed) ? Operand{wadd(a.value, b.value), false}
                                                        : Operand{wadd(a.fixed(), b.fixed()), true};
      } else if (op == 15) {
        operands_.back() = {a.fixed() == b.fixed() ? 1 : 0, false};
      } else {
        operands_.back() = {fix_mul(a.fixed(), b.fixed()), true};
      }
      keep_operands = true;
      return {};
    }
    case 23:
      operands_.push_back({static_cast<std::int32_t>((random_.next() & 0xFFFF) + 1), true});
      keep_operands = true;
      return {};
    case 35:  // flex
      if (auto r = flex_args(12); !r) return r;
      curve_to(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5));
      curve_to(arg(6), arg(7), arg(8), arg(9), arg(10), arg(11));
      return {};
    case 34:  // hflex
      if (auto r = flex_args(7); !r) return r;
      curve_to(arg(0), 0, arg(1), arg(2), arg(3), 0);
      curve_to(arg(4), 0, arg(5), neg(arg(2)), arg(6), 0);
      return {};
    case 36: {  // hflex1
      if (auto r = flex_args(9); !r) return r;
      curve_to(arg(0), arg(1), arg(2), arg(3), arg(4), 0);
      curve_to(arg(5), 0, arg(6), arg(7), arg(8), neg(wadd(wadd(arg(1), arg(3)), arg(7))));
      return {};
    }
    case 37: {  // flex1
      if (auto r = flex_args(11); !r) return r;
      std::int64_t dx = 0, dy = 0;
      for (std::size_t i = 0; i < 10; i += 2) dx += arg(i), dy += arg(i + 1);
      const std::int32_t start_x = current_x_, start_y = current_y_;
      curve_to(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5));
      const std::int32_t x1 = wadd(current_x_, arg(6)), y1 = wadd(current_y_, arg(7));
      const std::int32_t x2 = wadd(x1, arg(8)), y2 = wadd(y1, arg(9));
      std::int32_t ex, ey;
      if (std::llabs(dx) > std::llabs(dy)) {
        ex = wadd(x2, arg(10));
        ey = start_y;
      } else {
        ex = start_x;
        ey = wadd(y2, arg(10));
      }
      curve_to(arg(6), arg(7), arg(8), arg(9), static_cast<std::int32_t>(std::uint32_t(ex) - std::uint32_t(x2)),
               static_cast<std::int32_t>(std::uint32_t(ey) - std::uint32_t(y2)));
      return {};
    }
    default:
      return {};
  }
}

FontResult<void> Type2Decoder::run() {
  while (true) {
    if (pos_ >= code_.size()) {
      // A charstring that ends without endchar still closes its last
      // contour, so no point is left outside every contour.
      if (call_stack_.empty()) return close_contour();
      code_ = call_stack_.back().code;
      pos_ = call_stack_.back().pos;
      call_stack_.pop_back();
      continue;
    }
    if (auto r = charge(); !r) return r;
    const std::uint8_t b = code_[pos_];
    if (b >= 32 || b == 28) {
      std::int32_t v = 0;
      bool is_fixed = false;
      auto byte = [&](std::size_t k) -> std::uint32_t { return pos_ + k < code_.size() ? code_[pos_ + k] : 0; };
      std::size_t len = 1;
      if (b == 28) {
        v = static_cast<std::int16_t>((byte(1) << 8) | byte(2));
        len = 3;
      } else if (b == 255) {
        v = static_cast<std::int32_t>((byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4));
        is_fixed = true;
        len = 5;
      } else if (b <= 246) {
        v = b - 139;
      } else if (b <= 250) {
        v = static_cast<std::int32_t>((b - 247) * 256 + byte(1) + 108);
        len = 2;
      } else {
        v = -static_cast<std::int32_t>((b - 251) * 256 + byte(1) + 108);
        len = 2;
      }
      pos_ = std::min(code_.size(), pos_ + len);
      if (auto r = push({v, is_fixed}); !r) return r;
      continue;
    }
    ++pos_;
    bool keep = false;
    const std::size_t n = operands_.size();
    switch (b) {
      case 1: case 3: case 18: case 23:
        if (auto r = stems(false); !r) return r;
        break;
      case 19: case 20:
        if (auto r = stems(true); !r) return r;
        break;
      case 4: case 21: case 22: {
        const std::size_t want = b == 21 ? 2 : 1;
        const std::size_t first = take_width(n > want);
        if (n - first != want) {
          return fail(K::InvalidOutline, b == 4 ? "CFF: vmoveto argument count"
                                         : b == 21 ? "CFF: rmoveto argument count" : "CFF: hmoveto argument count");
        }
        const std::int32_t a0 = arg(first), a1 = want == 2 ? arg(first + 1) : 0;
        auto r = b == 4 ? move(0, a0) : b == 21 ? move(a0, a1) : move(a0, 0);
        if (!r) return r;
        break;
      }
      case 5:
        if (n % 2) return fail(K::InvalidOutline, "CFF: rlineto argument count");
        for (std::size_t i = 0; i + 1 < n; i += 2) line_to(arg(i), arg(i + 1));
        break;
      case 6: case 7: hv_line(b == 6); break;
      case 8:
        for (std::size_t i = 0; i + 6 <= n; i += 6) curve_to(arg(i), arg(i + 1), arg(i + 2), arg(i + 3), arg(i + 4), arg(i + 5));
        break;
      case 10: case 29:
        if (auto r = call(b == 29); !r) return r;
        keep = true;
        break;
      case 11:
        if (call_stack_.empty()) return fail(K::InvalidFileFormat, "CFF: return outside global subroutine");
        code_ = call_stack_.back().code;
        pos_ = call_stack_.back().pos;
        call_stack_.pop_back();
        keep = true;
        break;
      case 12: {
        if (pos_ >= code_.size()) {
          pos_ = code_.size();
          keep = true;
          break;
        }
        const std::uint8_t e = code_[pos_++];
        if (auto r = escape(e, keep); !r) return r;
        break;
      }
      case 14: {
        if (!width_seen_ && n == 1) operands_.clear();
        width_seen_ = true;
        if (auto r = close_contour(); !r) return r;
        ended_ = true;
        return {};
      }
      case 15:
        if (!cff2_) return fail(K::InvalidOutline, "CFF: Type2 op 15 unsupported");
        if (n < 1) return std::unexpected(FontError(K::CffTooFewArguments));
        if (operands_.back().is_fixed || operands_.back().value < 0 || !store_ ||
            static_cast<std::size_t>(operands_.back().value) >= store_->data.size()) {
          return fail(K::InvalidTable, "CFF2: vsindex out of range");
        }
        vsindex_ = static_cast<std::uint16_t>(operands_.back().value);
        break;
      case 16:
        if (!cff2_) return fail(K::InvalidOutline, "CFF: Type2 op 16 unsupported");
        if (auto r = blend(); !r) return r;
        keep = true;
        break;
      case 24:  // rcurveline
        if (n < 2) break;
        for (std::size_t i = 0; i + 6 <= n - 2; i += 6) {
          curve_to(arg(i), arg(i + 1), arg(i + 2), arg(i + 3), arg(i + 4), arg(i + 5));
        }
        line_to(arg(n - 2), arg(n - 1));
        break;
      case 25: {  // rlinecurve
        const std::size_t lines_end = n >= 6 ? n - 6 : 0;
        for (std::size_t i = 0; i + 2 <= lines_end; i += 2) line_to(arg(i), arg(i + 1));
        if (n >= 6) curve_to(arg(n - 6), arg(n - 5), arg(n - 4), arg(n - 3), arg(n - 2), arg(n - 1));
        break;
      }
      case 26: case 27: {  // vvcurveto, hhcurveto
        std::size_t i = 0;
        std::int32_t lead = 0;
        if (n % 2) lead = arg(i++);
        for (; i + 4 <= n; i += 4) {
          if (b == 26) {
            curve_to(lead, arg(i), arg(i + 1), arg(i + 2), 0, arg(i + 3));
          } else {
            curve_to(arg(i), lead, arg(i + 1), arg(i + 2), arg(i + 3), 0);
          }
          lead = 0;
        }
        break;
      }
      case 30: case 31:
        if (auto r = alternating_curve(b == 31); !r) return r;
        break;
      default:
        return std::unexpected(FontError(K::InvalidOutline, "CFF: Type2 op " + std::to_string(b) + " unsupported"));
    }
    if (!keep) operands_.clear();
  }
}

FontResult<GlyphOutline> Type2Decoder::decode(Bytes charstring) {
  code_ = charstring;
  pos_ = 0;
  if (auto r = run(); !r) return std::unexpected(std::move(r.error()));
  GlyphOutline o;
  if (points_.empty()) return o;
  if (contour_ends_.size() > 65535) return fail(K::InvalidOutline, "CFF: too many contours");
  o.x_min = o.x_max = points_[0].x;
  o.y_min = o.y_max = points_[0].y;
  for (const auto& p : points_) {
    o.x_min = std::min(o.x_min, p.x), o.x_max = std::max(o.x_max, p.x);
    o.y_min = std::min(o.y_min, p.y), o.y_max = std::max(o.y_max, p.y);
  }
  o.header_x_min = o.x_min;
  o.header_y_max = o.y_max;
  o.contour_count = static_cast<std::uint16_t>(contour_ends_.size());
  o.contour_ends = std::move(contour_ends_);
  o.points = std::move(points_);
  o.exact_points = std::move(exact_);
  o.is_cubic = 1;
  return o;
}

FontResult<std::uint16_t> font_dict_of(const cff::Programs& p, std::uint16_t glyph) {
  if (p.fd_select.empty()) return 0;
  if (glyph >= p.fd_select.size() || p.fd_select[glyph] >= p.local_subrs.size()) {
    return fail(K::InvalidTable, "CFF: FDSelect out of range");
  }
  return p.fd_select[glyph];
}

}  // namespace

FontResult<GlyphOutline> CffTable::load_glyph(Bytes table, std::uint16_t glyph) const {
  if (glyph >= programs.charstrings.size()) return fail(K::InvalidArgument, "CFF: glyph index out of range");
  auto fd = font_dict_of(programs, glyph);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Type2Decoder decoder(table, programs, *fd, random_state, false);
  const cff::Span s = programs.charstrings[glyph];
  return decoder.decode(table.subspan(s.offset, s.length));
}

FontResult<GlyphOutline> Cff2Table::load_glyph(Bytes table, std::uint16_t glyph,
                                               std::span<const std::int16_t> coords) const {
  if (glyph >= programs.charstrings.size()) return fail(K::InvalidArgument, "CFF2: glyph index out of range");
  auto fd = font_dict_of(programs, glyph);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Type2Decoder decoder(table, programs, *fd, random_state, true);
  const std::uint16_t vsindex = *fd < font_dict_vsindex.size() ? font_dict_vsindex[*fd] : 0;
  decoder.set_variation(vstore ? &*vstore : nullptr, coords, vsindex);
  const cff::Span s = programs.charstrings[glyph];
  const Bytes code = table.subspan(s.offset, s.length);
  std::vector<std::uint8_t> with_end(code.begin(), code.end());
  with_end.push_back(14);
  return decoder.decode(with_end);
}

}  // namespace gastrel
