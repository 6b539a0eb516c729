#include "gastrel/size.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "gastrel/fixed.h"
#include "gastrel/font.h"

namespace gastrel {

namespace {

constexpr std::int32_t NO_UPEM_SCALE = 0x7FFFFFFF;

// (ppem × 64 × 65536 + upem/2) / upem in unsigned 32-bit arithmetic.
std::int32_t scale_from_ppem(std::uint32_t ppem, std::uint16_t upem) {
  if (upem == 0) return NO_UPEM_SCALE;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ppem * 64u * 65536u + upem / 2u) / upem);
}

// Scale from a 26.6 size of at least one pixel.
std::int32_t scale_from_26_6(std::int64_t size, std::uint16_t upem) {
  if (upem == 0) return NO_UPEM_SCALE;
  return static_cast<std::int32_t>((std::max<std::int64_t>(size, 64) * 65536 + upem / 2) / upem);
}

// sign × ((|s| × 72 + 36) / 72): a character size at 72 dpi.
std::int64_t at_72_dpi(std::int64_t s) {
  const std::int64_t m = (std::llabs(s) * 72 + 36) / 72;
  return s < 0 ? -m : m;
}

// 16.16 division rounded, keeping the sign of a; the extent's sign is ignored.
std::int64_t div_round(std::int64_t a, std::int64_t b) {
  const std::int64_t ub = std::llabs(b);
  const std::int64_t q = (std::llabs(a) * 65536 + ub / 2) / ub;
  return a < 0 ? -q : q;
}

std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Resolution-scaled request value: (v × r + 36) / 72, truncating.
std::optional<std::int64_t> at_resolution(std::int64_t v, std::uint32_t r) {
  if (r == 0) return v;
  std::int64_t p = 0;
  if (__builtin_mul_overflow(v, std::int64_t{r}, &p) || __builtin_add_overflow(p, 36, &p)) return std::nullopt;
  return p / 72;
}

bool has_cff(const FontData& d) { return d.cff.has_value() || d.cff2.has_value(); }

bool is_colour_bitmap_face(const FontData& d) { return d.sbit && d.sbit->is_color && !d.sbit->strikes.empty(); }

// A colour bitmap face's size: the line metrics of its strike of exactly these ppems.
std::optional<SizeMetrics> colour_strike_size(const FontData& d, std::uint16_t x_ppem, std::uint16_t y_ppem) {
  const auto strike = d.sbit->strike_metrics_for_ppem(x_ppem, y_ppem);
  if (!strike) return std::nullopt;
  SizeMetrics m;
  m.x_scale = scale_from_ppem(x_ppem, d.head.units_per_em);
  m.y_scale = scale_from_ppem(y_ppem, d.head.units_per_em);
  m.ascender = strike->ascender;
  m.descender = strike->descender;
  m.height = std::int32_t{static_cast<std::int16_t>(strike->height)} * 64;
  m.max_advance = strike->max_advance;
  m.x_resolution = m.y_resolution = 72;
  m.char_width = x_ppem * 64;
  m.char_height = y_ppem * 64;
  m.x_ppem = x_ppem;
  m.y_ppem = y_ppem;
  return m;
}

}  // namespace

SizeMetrics SizeMetrics::with_face_metrics(const FontData& d) const {
  std::int32_t asc = 0;
  std::int32_t desc = 0;
  std::int32_t line = 0;
  const auto typo = [&](const tt::Os2Table& o) {
    asc = o.sTypoAscender;
    desc = o.sTypoDescender;
    line = std::int32_t{o.sTypoAscender} - o.sTypoDescender + o.sTypoLineGap;
  };
  if (d.os2 && (d.os2->fsSelection & 0x80)) {
    typo(*d.os2);
  } else if (d.hhea.ascender != 0 || d.hhea.descender != 0) {
    asc = d.hhea.ascender;
    desc = d.hhea.descender;
    line = std::int32_t{d.hhea.ascender} - d.hhea.descender + d.hhea.lineGap;
  } else if (d.os2) {
    if (d.os2->sTypoAscender != 0 || d.os2->sTypoDescender != 0) {
      typo(*d.os2);
    } else {
      const std::int32_t wa = static_cast<std::int16_t>(d.os2->usWinAscent);
      const std::int32_t wd = static_cast<std::int16_t>(d.os2->usWinDescent);
      asc = wa;
      desc = -wd;
      line = wa + wd;
    }
  }
  SizeMetrics m = *this;
  // Rounded in 64 bits: a scale near the 32-bit limit must not overflow.
  const auto round_up = [](std::int64_t v) { return low32((v + 63) & ~std::int64_t{63}); };
  const auto round_down = [](std::int64_t v) { return low32(v & ~std::int64_t{63}); };
  const auto round_near = [](std::int64_t v) { return low32((v + 32) & ~std::int64_t{63}); };
  m.ascender = round_up(fix_mul(asc, y_scale));
  m.descender = round_down(fix_mul(desc, y_scale));
  m.height = round_near(fix_mul(line, y_scale));
  m.max_advance = round_near(fix_mul(d.hhea.advanceWidthMax, x_scale));
  return m;
}

std::optional<SizeMetrics> SizeMetrics::try_from_char_size(std::int32_t w, std::int32_t h, const FontData& d) {
  if (w == 0) w = h;
  if (h == 0) h = w;
  const std::int64_t pw = at_72_dpi(w);
  const std::int64_t ph = at_72_dpi(h);
  const std::int64_t x_ppem = std::max<std::int64_t>((pw + 32) >> 6, 1);
  const std::int64_t y_ppem = std::max<std::int64_t>((ph + 32) >> 6, 1);
  if (x_ppem >= 65536 || y_ppem >= 65536) return std::nullopt;
  if (is_colour_bitmap_face(d)) {
    return colour_strike_size(d, static_cast<std::uint16_t>(x_ppem), static_cast<std::uint16_t>(y_ppem));
  }
  SizeMetrics m;
  m.x_scale = scale_from_26_6(pw, d.head.units_per_em);
  m.y_scale = scale_from_26_6(ph, d.head.units_per_em);
  m.x_resolution = m.y_resolution = 72;
  m.char_width = w;
  m.char_height = h;
  m.x_ppem = static_cast<std::uint16_t>(x_ppem);
  m.y_ppem = static_cast<std::uint16_t>(y_ppem);
  return m.with_face_metrics(d);
}

SizeMetrics SizeMetrics::from_char_size(std::int32_t w, std::int32_t h, const FontData& d) {
  if (auto m = try_from_char_size(w, h, d)) return *m;
  return from_pixel_size(1, 1, d);
}

SizeMetrics SizeMetrics::from_pixel_size(std::uint16_t pw, std::uint16_t ph, const FontData& d) {
  if (is_colour_bitmap_face(d)) {
    if (auto m = colour_strike_size(d, pw, ph)) return *m;
  }
  SizeMetrics m;
  m.x_scale = scale_from_ppem(pw, d.head.units_per_em);
  m.y_scale = scale_from_ppem(ph, d.head.units_per_em);
  m.x_resolution = m.y_resolution = 72;
  m.char_width = pw * 64;
  m.char_height = ph * 64;
  m.x_ppem = pw;
  m.y_ppem = ph;
  return m.with_face_metrics(d);
}

std::expected<SizeMetrics, SizeRequestError> sfnt_size_for_request(const FontData& d, const SizeRequest& req) {
  using E = SizeRequestError;
  const auto err = [](E e) { return std::unexpected(e); };
  std::int64_t w = 0;
  std::int64_t e = 0;
  switch (req.request_type) {
    case SizeRequestType::Nominal: w = e = d.head.units_per_em; break;
    case SizeRequestType::RealDim: w = e = std::int64_t{d.hhea.ascender} - d.hhea.descender; break;
    case SizeRequestType::Bbox:
      w = std::int64_t{d.head.x_max} - d.head.x_min;
      e = std::int64_t{d.head.y_max} - d.head.y_min;
      break;
    case SizeRequestType::Cell:
      w = d.hhea.advanceWidthMax;
      e = std::int64_t{d.hhea.ascender} - d.hhea.descender;
      break;
    case SizeRequestType::Scales: break;
  }
  std::int64_t x_scale = 0;
  std::int64_t y_scale = 0;
  std::int64_t sw = 0;
  std::int64_t sh = 0;
  if (req.request_type == SizeRequestType::Scales) {
    x_scale = req.width != 0 ? req.width : req.height;
    y_scale = req.height != 0 ? req.height : req.width;
  } else {
    const auto rw = at_resolution(req.width, req.horizontal_resolution);
    const auto rh = at_resolution(req.height, req.vertical_resolution);
    if (!rw || !rh) return err(E::OutOfRange);
    sw = *rw;
    sh = *rh;
    if (sh == 0 && sw != 0) {
      if (w == 0) return err(E::ZeroExtent);
      if (!fits_i32(sw)) return err(E::OutOfRange);
      x_scale = low32(div_round(sw, w));
      const std::int64_t q = (std::llabs(sw) * std::llabs(e) + std::llabs(w) / 2) / std::llabs(w);
      sh = low32(sw < 0 ? -q : q);
      y_scale = x_scale;
    } else {
      if (e == 0) return err(E::ZeroExtent);
      if (!fits_i32(sh)) return err(E::OutOfRange);
      y_scale = low32(div_round(sh, e));
      if (sw != 0) {
        if (w == 0) return err(E::ZeroExtent);
        if (!fits_i32(sw)) return err(E::OutOfRange);
        x_scale = low32(div_round(sw, w));
      } else {
        const std::int64_t q = (std::llabs(sh) * std::llabs(w) + std::llabs(e) / 2) / std::llabs(e);
        sw = low32(sh < 0 ? -q : q);
        x_scale = y_scale;
      }
    }
    if (req.request_type == SizeRequestType::Cell) x_scale = y_scale = std::min(x_scale, y_scale);
  }
  if (req.request_type != SizeRequestType::Nominal) {
    if (!fits_i32(x_scale) || !fits_i32(y_scale)) return err(E::OutOfRange);
    sw = fix_mul(static_cast<std::int32_t>(x_scale), d.head.units_per_em);
    sh = fix_mul(static_cast<std::int32_t>(y_scale), d.head.units_per_em);
  }
  const std::int64_t x_ppem = (sw + 32) >> 6;
  const std::int64_t y_ppem = (sh + 32) >> 6;
  if (x_ppem < 0 || x_ppem > 65535 || y_ppem < 0 || y_ppem > 65535) return err(E::OutOfRange);
  if (!has_cff(d) && (x_ppem == 0 || y_ppem == 0)) return err(E::ZeroPpem);
  if (is_colour_bitmap_face(d)) {
    auto strike = colour_strike_size(d, static_cast<std::uint16_t>(x_ppem), static_cast<std::uint16_t>(y_ppem));
    if (!strike) return err(E::OutOfRange);
    return *strike;
  }
  SizeMetrics m;
  m.x_scale = static_cast<std::int32_t>(x_scale);
  m.y_scale = static_cast<std::int32_t>(y_scale);
  m.x_resolution = req.horizontal_resolution != 0 ? req.horizontal_resolution : 72;
  m.y_resolution = req.vertical_resolution != 0 ? req.vertical_resolution : 72;
  m.char_width = fits_i32(req.width) ? static_cast<std::int32_t>(req.width) : 0;
  m.char_height = fits_i32(req.height) ? static_cast<std::int32_t>(req.height) : 0;
  m.x_ppem = static_cast<std::uint16_t>(x_ppem);
  m.y_ppem = static_cast<std::uint16_t>(y_ppem);
  return m.with_face_metrics(d);
}

void sync_active_size_metrics(FontData& d, const SizeMetrics& m) {
  ActiveSize& a = d.active_size;
  a.x_scale = m.x_scale;
  a.y_scale = m.y_scale;
  a.fitted_x_scale = m.x_scale;
  a.fitted_y_scale = m.y_scale;
  if (!has_cff(d) && (d.head.flags & 0x8)) {
    // Integer ppem: (ppem × 4194304 + upem/2) / upem for every u16 ppem.
    const auto fitted = [&](std::uint16_t ppem) -> std::int32_t {
      if (d.head.units_per_em == 0) return NO_UPEM_SCALE;
      return static_cast<std::int32_t>((std::uint64_t{ppem} * 4194304 + d.head.units_per_em / 2) /
                                       d.head.units_per_em);
    };
    a.fitted_x_scale = fitted(m.x_ppem);
    a.fitted_y_scale = fitted(m.y_ppem);
  }
  a.cvt_scale = m.y_ppem > m.x_ppem ? a.fitted_y_scale : a.fitted_x_scale;
  a.ppem = std::max(m.x_ppem, m.y_ppem);
  a.x_ratio = a.y_ratio = 0x10000;
  if (m.x_ppem > m.y_ppem) {
    a.y_ratio = static_cast<std::int32_t>((std::uint32_t{m.y_ppem} * 65536 + m.x_ppem / 2) / m.x_ppem);
  } else if (m.x_ppem < m.y_ppem) {
    a.x_ratio = static_cast<std::int32_t>((std::uint32_t{m.x_ppem} * 65536 + m.y_ppem / 2) / m.y_ppem);
  }
  a.point_size = m.char_height != 0 ? m.char_height : m.char_width;
}

std::expected<void, SizeRequestError> Font::request_size(const SizeRequest& request) {
  auto m = kind.variant == FaceKind::WinFnt ? winfnt_size_for_request(kind.winfnt, request)
                                            : sfnt_size_for_request(*data, request);
  if (!m) return std::unexpected(m.error());
  size_metrics = *m;
  initial_size = static_cast<float>(m->y_ppem);
  data->initial_size = initial_size;
  sync_active_size_metrics(*data, size_metrics);
  autohint_globals = FaceGlobals(data, italic);
  bytecode_contexts = BytecodeContextCache{};
  return {};
}

void Font::reset_size_to_undefined() {
  initial_size = 0;
  size_metrics = SizeMetrics{};
  data->initial_size = 0;
  sync_active_size_metrics(*data, size_metrics);
  autohint_globals = FaceGlobals(data, italic);
  bytecode_contexts = BytecodeContextCache{};
}

}  // namespace gastrel
