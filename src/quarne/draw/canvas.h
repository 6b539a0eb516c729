// The pixel sink every shape rasteriser writes through, and the small
// wrapping and saturating integer helpers the rasterisers share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "quarne/error.h"

namespace quarne::draw {

using Ink = std::uint32_t;
using OptInk = std::optional<Ink>;

inline constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Curved shapes walk their box row by row; a side longer than this is refused
// instead of walked, so no shape costs more than about this many steps.
inline constexpr std::int64_t MAX_CURVE_SIDE = std::int64_t{1} << 26;

constexpr std::int32_t clamp_i32(std::int64_t v) {
  return v < I32_MIN ? I32_MIN : v > I32_MAX ? I32_MAX : static_cast<std::int32_t>(v);
}
constexpr std::int32_t sat_add(std::int32_t a, std::int64_t b) { return clamp_i32(a + b); }
constexpr std::int32_t sat_sub(std::int32_t a, std::int64_t b) { return clamp_i32(a - b); }
constexpr std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// a - b when it fits in 32 bits.
constexpr std::optional<std::int32_t> checked_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - b;
  if (d < I32_MIN || d > I32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

// Pixels xa..xb (inclusive) of row y.
struct SpanRow {
  std::uint32_t y, xa, xb;
};

// Writes pixels. Every caller clips first: x < width(), y < height().
class DrawCanvas {
 public:
  virtual ~DrawCanvas() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual void put_rgba(std::uint32_t x, std::uint32_t y, Ink value) = 0;
  // Pixels xa..xb (inclusive, xa <= xb) of row y, left to right.
  virtual void put_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb, Ink value) {
    for (std::uint32_t x = xa;; ++x) {
      put_rgba(x, y, value);
      if (x == xb) break;
    }
  }

  // Spans in one ink, written in order as put_span writes them. Walkers
  // that make many short spans hand them over a batch at a time.
  virtual void put_spans(const SpanRow* spans, std::size_t n, Ink value) {
    for (std::size_t k = 0; k < n; ++k) put_span(spans[k].y, spans[k].xa, spans[k].xb, value);
  }

  // Where a write is a plain store of the ink's low bytes (no blending, no
  // channel picking): the first sample and the bytes per pixel; else null.
  // Point-by-point writers use it to skip the per-pixel dispatch.
  virtual std::uint8_t* plain_pixels(unsigned& bytes_per_pixel) {
    bytes_per_pixel = 0;
    return nullptr;
  }

  // A shape the rasterisers refuse (too large to walk, out of memory) leaves
  // its reason here; the first one is kept.
  void refuse(ZudError e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<ZudError>& error() const { return error_; }

  // Writes the clipped span [xa, xb] of row y (any i64 values).
  void clipped_span(std::int64_t y, std::int64_t xa, std::int64_t xb, Ink value) {
    if (y < 0 || y >= height()) return;
    if (xa < 0) xa = 0;
    if (xb > std::int64_t{width()} - 1) xb = std::int64_t{width()} - 1;
    if (xa > xb) return;
    put_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xa),
             static_cast<std::uint32_t>(xb), value);
  }
  void clipped_point(std::int64_t x, std::int64_t y, Ink value) {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return;
    put_rgba(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), value);
  }

 private:
  std::optional<ZudError> error_;
};

}  // namespace quarne::draw
