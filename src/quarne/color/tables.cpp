// The colour tables: YCbCr coefficients, made at compile time, and the row
// kernels' forms of them and the HSV factors, published on first use
// without a guard (the HSV table is 768 KB, the forms a search of some
// milliseconds: neither belongs in the module's load).
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/checked.h"
#include "common/lazy.h"
#include "quarne/color/kernel_support.h"
#include "quarne/color/kernels.h"

namespace quarne::color {

namespace rgb_to_ycbcr {
namespace {
constexpr Table build(double c) {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = common::saturating_cast<std::int32_t>(i * c * 64 + 0.5);
  return t;
}
}  // namespace

#define QUARNE_YCBCR_TABLE(NAME, COEFF)             \
  namespace {                                       \
  constexpr Table NAME##_TABLE = build(COEFF);      \
  }                                                 \
  const Table& NAME() { return NAME##_TABLE; }
QUARNE_YCBCR_TABLE(Y_R, 0.299)
QUARNE_YCBCR_TABLE(Y_G, 0.587)
QUARNE_YCBCR_TABLE(Y_B, 0.114)
QUARNE_YCBCR_TABLE(CB_R, -0.16874)
QUARNE_YCBCR_TABLE(CB_G, -0.33126)
QUARNE_YCBCR_TABLE(CB_B, 0.5)
QUARNE_YCBCR_TABLE(CR_G, -0.41869)
QUARNE_YCBCR_TABLE(CR_B, -0.08131)
#undef QUARNE_YCBCR_TABLE

namespace {
// The k whose fixed-point form gives every entry of t, or nullopt. t[255]
// (less the 1 of negative tables) is within one of 255·c·64, so k lies
// within about 257 of its estimate.
std::optional<std::int32_t> fixed_form(const Table& t) {
  const auto entry = [](std::int64_t i, std::int64_t k) {
    return ((i * k + 32768) >> 16) + (k < 0 && i > 0 ? 1 : 0);
  };
  const std::int64_t guess = (t[255] - (t[255] < 0 ? 1 : 0)) * std::int64_t{65536} / 255;
  for (std::int64_t k = guess - 300; k <= guess + 300; ++k) {
    bool all = true;
    for (std::int64_t i = 0; i < 256 && all; ++i) all = entry(i, k) == t[i];
    if (all) return static_cast<std::int32_t>(k);
  }
  return std::nullopt;
}

// The short form of a table whose fixed form is k: a is k's whole part
// (rounded down), c near half its fraction in 2^-16 steps; the one that
// gives every entry, or nullopt.
std::optional<rows::YcbcrShortForm> short_form(const Table& t, std::int32_t k) {
  const std::int64_t a = k >> 16, half = (k & 0xFFFF) / 2;
  if (a < -128 || a > 127) return std::nullopt;
  for (int plus_one = 0; plus_one < 2; ++plus_one) {
    for (std::int64_t c = std::max<std::int64_t>(half - 256, 0); c <= std::min<std::int64_t>(half + 256, 32767); ++c) {
      bool all = true;
      for (std::int64_t i = 0; i < 256 && all; ++i)
        all = i * a + ((i * c + 16384) >> 15) + (plus_one && i > 0 ? 1 : 0) == t[i];
      if (all)
        return rows::YcbcrShortForm{static_cast<std::int8_t>(a), static_cast<std::int16_t>(c),
                                    plus_one == 1};
    }
  }
  return std::nullopt;
}

struct RowTables {
  rows::YcbcrTables tables;
  std::array<std::int32_t, 8> fixed{};
  std::array<rows::YcbcrShortForm, 8> short_form{};
};

std::unique_ptr<const RowTables> build_row_tables() {
  auto r = std::make_unique<RowTables>();
  const Table* all[8] = {&Y_R(), &Y_G(), &Y_B(), &CB_R(), &CB_G(), &CB_B(), &CR_G(), &CR_B()};
  bool exact = true;
  for (std::size_t j = 0; j < 8; ++j) {
    r->tables.t[j] = all[j]->data();
    const auto k = fixed_form(*all[j]);
    if (k) r->fixed[j] = *k;
    exact = exact && k.has_value();
  }
  r->tables.fixed = exact ? &r->fixed : nullptr;
  bool short_all = exact;
  for (std::size_t j = 0; j < 8 && short_all; ++j) {
    const auto f = short_form(*all[j], r->fixed[j]);
    if (f) r->short_form[j] = *f;
    short_all = f.has_value();
  }
  r->tables.short_form = short_all ? &r->short_form : nullptr;
  return r;
}
}  // namespace

const rows::YcbcrTables& row_tables() {
  static constinit common::Lazy<const RowTables> r;
  return r.get(build_row_tables).tables;
}
}  // namespace rgb_to_ycbcr

namespace {
std::unique_ptr<const rows::HsvFactors> build_hsv_factors() {
  auto t = std::make_unique<rows::HsvFactors>();
  for (int h = 0; h < 256; ++h) {
    const float hf = (static_cast<float>(h) * 6.0f) / 255.0f;
    const float fl = std::floor(hf);
    const int sector = static_cast<int>(fl) % 6;
    const float f = hf - fl;
    for (int s = 0; s < 256; ++s) {
      const float ss = static_cast<float>(s) / 255.0f;
      const float p = 1.0f - ss, q = 1.0f - f * ss, u = 1.0f - ss * (1.0f - f);
      static constexpr int PICK[6][3] = {{0, 3, 1}, {2, 0, 1}, {1, 0, 3},
                                         {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};
      const float v[4] = {1.0f, p, q, u};  // indices of PICK: 1, p, q, t
      auto& e = (*t)[(static_cast<std::size_t>(h) << 8) | static_cast<std::size_t>(s)];
      for (int c = 0; c < 3; ++c) e[c] = v[PICK[sector][c]];
    }
  }
  return t;
}
}  // namespace

const rows::HsvFactors& hsv_factors() {
  static constinit common::Lazy<const rows::HsvFactors> t;
  return t.get(build_hsv_factors);
}

Result<raster::DynamicImage> hsv_to_rgb(const raster::DynamicImage& img) {
  const auto& factors = hsv_factors();
  return detail::map_dynamic<raster::Rgb8Buffer, raster::Rgb8Buffer>(
      img, [&factors](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
        rows::hsv_to_rgb(s, d, n, factors);
      });
}

}  // namespace quarne::color
