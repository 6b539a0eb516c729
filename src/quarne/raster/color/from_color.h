// Per-sample and per-pixel conversions between sample types. Every rule is
// exact: single precision, products and sums rounded separately.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

#include "quarne/raster/color/types.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::raster::color {

// 16-bit to 8-bit, scaled.
constexpr std::uint8_t narrow16(std::uint16_t v) {
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}
// 16-bit grey of single-channel 16-bit storage to 8-bit: clamped, not scaled.
constexpr std::uint8_t clamp16(std::uint16_t v) {
  return static_cast<std::uint8_t>(v < 255 ? v : 255);
}
// 8-bit to 16-bit.
constexpr std::uint16_t widen8(std::uint8_t v) { return static_cast<std::uint16_t>(v * 257u); }

// Float to 8 or 16 bits: at or above 1.0, and NaN, give the full scale;
// otherwise max(x, 0) × scale, rounded half away from zero. Branch-free so
// that loops over it vectorise: clamping 1.0 and NaN to 1.0 gives exactly
// the full scale, and for 0 <= v < 2^23 the fraction v - trunc(v) is exact.
inline std::int32_t scale_unit_float(float x, float scale) {
  const float c = x < 1.0f ? (x > 0.0f ? x : 0.0f) : 1.0f;
  const float v = c * scale;
  const auto i = static_cast<std::int32_t>(v);
  return i + (v - static_cast<float>(i) >= 0.5f ? 1 : 0);
}
inline std::uint8_t float_to_u8(float x) {
  return static_cast<std::uint8_t>(scale_unit_float(x, 255.0f));
}
inline std::uint16_t float_to_u16(float x) {
  return static_cast<std::uint16_t>(scale_unit_float(x, 65535.0f));
}

// Grey weights per 65536, each exact in single precision.
inline constexpr float WEIGHT_R = 19595.0f / 65536.0f;
inline constexpr float WEIGHT_G = 38470.0f / 65536.0f;
inline constexpr float WEIGHT_B = 7471.0f / 65536.0f;

// Grey in single precision in the fixed association (R·wR + G·wG), then B·wB + t.
inline float weighted_grey(float r, float g, float b) {
  float t = r * WEIGHT_R + g * WEIGHT_G;
  t = b * WEIGHT_B + t;
  return t;
}

// Saturating truncation of a non-NaN-producing grey value to an unsigned 32-bit integer.
inline std::uint32_t truncate_u32(float y) {
  if (!(y >= 1.0f)) return 0;
  if (y >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(y);
}

// For 8-bit samples the single-precision rule, truncate(t + 0.5) capped at 255,
// equals this integer form for every input (a test checks all 2^24), and the
// integer form vectorises.
constexpr std::uint8_t grey8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
inline std::uint16_t grey16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  const std::uint32_t y = truncate_u32(weighted_grey(r, g, b) + 0.5f);
  return static_cast<std::uint16_t>(y < 65535 ? y : 65535);
}
inline float grey_float(float r, float g, float b) {
  double y = weighted_grey(r, g, b) + 0.0f;
  constexpr double LIMIT = 3.4028234663852886e38;
  if (y > LIMIT) y = LIMIT;
  else if (y < -LIMIT) y = -LIMIT;
  return traits::f64_to_f32(y);
}

// FromColor into 8-bit RGBA from float pixels.
inline void copy_from_color(Rgba<std::uint8_t>& out, const Rgb<float>& in) {
  out = {{float_to_u8(in[0]), float_to_u8(in[1]), float_to_u8(in[2]), 255}};
}
inline void copy_from_color(Rgba<std::uint8_t>& out, const Rgba<float>& in) {
  out = {{float_to_u8(in[0]), float_to_u8(in[1]), float_to_u8(in[2]), float_to_u8(in[3])}};
}

}  // namespace quarne::raster::color
