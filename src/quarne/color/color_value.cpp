#include "quarne/color/color_value.h"

#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "common/format.h"

namespace quarne::color {

namespace {

constexpr std::string_view SINGLE_MODES[] = {
    "1",     "L",      "I",      "F",      "La",     "I;16",   "I;32",
    "I;16S", "I;16L",  "I;16B",  "I;16N",  "I;32B",  "I;32L",  "I;32S",
    "I;16LS", "I;16BS", "I;16NS", "I;32BS", "I;32LS"};
constexpr std::string_view TRIPLE_MODES[] = {"P", "RGB", "LAB", "YCbCr", "RGBX", "RGBa", "CMYK"};

template <std::size_t N>
bool one_of(std::string_view mode, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), mode) != std::end(set);
}

// Products and sums wrap as 32-bit two's complement; the shift is arithmetic.
std::int32_t grey(std::int32_t r, std::int32_t g, std::int32_t b) {
  const std::uint32_t s = 19595u * static_cast<std::uint32_t>(r) +
                          38470u * static_cast<std::uint32_t>(g) +
                          7471u * static_cast<std::uint32_t>(b) + 32768u;
  return static_cast<std::int32_t>(s) >> 16;
}

std::int32_t to_i32(double v) { return common::saturating_cast<std::int32_t>(v); }

std::array<std::int32_t, 3> hsv(std::int32_t R, std::int32_t G, std::int32_t B) {
  const double r = R / 255.0, g = G / 255.0, b = B / 255.0;
  const double mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b);
  const std::int32_t v = to_i32(255 * mx);
  if (mn == mx) return {0, 0, v};
  const double span = mx - mn;
  const std::int32_t s = to_i32((span / mx) * 255);
  const double rc = (mx - r) / span, gc = (mx - g) / span, bc = (mx - b) / span;
  double h = r == mx ? bc - gc : g == mx ? (rc + 2) - bc : (gc + 4) - rc;
  h = std::fmod(h / 6, 1.0);
  if (h < 0) h += 1;
  return {to_i32(255 * h), s, v};
}

std::size_t entry_width(std::string_view mode) { return mode == "RGBA" ? 4 : 3; }

}  // namespace

Result<ColorValue> getcolor(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t a,
                            std::string_view mode) {
  using S = ColorValue::Shape;
  if (one_of(mode, SINGLE_MODES)) return ColorValue{S::Single, {grey(r, g, b)}};
  if (mode == "LA") return ColorValue{S::Pair, {grey(r, g, b), a}};
  if (one_of(mode, TRIPLE_MODES)) return ColorValue{S::Triple, {r, g, b}};
  if (mode == "PA" || mode == "RGBA") return ColorValue{S::Quad, {r, g, b, a}};
  if (mode == "HSV") {
    const auto h = hsv(r, g, b);
    return ColorValue{S::Hsv, {h[0], h[1], h[2]}};
  }
  return fail(ZudError::make(ZudError::Kind::KeyError, std::string(mode)));
}

std::string palette_to_text(std::span<const std::uint8_t> palette, std::string_view mode) {
  const std::size_t width = mode == "RGBA" ? 4 : (mode == "L" || mode == "P") ? 1 : 3;
  std::string out = common::format("# Palette\n# Mode: {}\n", mode);
  for (std::size_t i = 0; i < 256; ++i) {
    out += std::to_string(i);
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t at = i * width + k;
      out += ' ';
      out += std::to_string(at < palette.size() ? palette[at] : 0);
    }
    out += '\n';
  }
  return out;
}

PaletteIndex palette_getcolor_append(std::vector<std::uint8_t>& palette, std::uint8_t r,
                                     std::uint8_t g, std::uint8_t b, std::uint8_t a,
                                     std::string_view mode) {
  const std::uint8_t rgba[4] = {r, g, b, a};
  return palette_getcolor_validate_impl(palette, std::span(rgba, mode == "RGBA" ? 4 : 3), mode);
}

PaletteIndex palette_getcolor_validate_impl(std::vector<std::uint8_t>& palette,
                                            std::span<const std::uint8_t> color,
                                            std::string_view mode) {
  const std::size_t width = entry_width(mode);
  if (mode == "RGB" && color.size() >= 4) {
    if (color[3] != 255) return std::unexpected("cannot add non-opaque RGBA color to RGB palette");
    color = color.first(3);
  }
  const std::size_t count = palette.size() / width;
  if (color.empty()) return count;
  std::array<std::uint8_t, 4> entry{};
  const std::size_t len = std::min(mode == "RGBA" && color.size() == 3 ? 4 : color.size(), width);
  std::copy_n(color.begin(), std::min(color.size(), len), entry.begin());
  if (mode == "RGBA" && color.size() == 3) entry[3] = 255;
  for (std::size_t i = 0; i < count; ++i)
    if (std::equal(entry.begin(), entry.begin() + len, palette.begin() + i * width)) return i;
  if (count >= 256) return std::unexpected("cannot allocate more than 256 colors");
  // A colour shorter than an entry is stored padded with zeros, so that the
  // palette stays a whole number of entries.
  palette.insert(palette.end(), entry.begin(), entry.begin() + width);
  return count;
}

}  // namespace quarne::color
