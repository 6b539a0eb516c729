// What stamping and text drawing share: the coverage of a mask over the
// part of it that lands on the target, the 8-bit blend, and the kernels that
// blend an ink into the target's pixels where they lie.
#pragma once
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "quarne/draw/canvas.h"
#include "quarne/raster/dynamic.h"

namespace quarne::draw {

constexpr std::uint8_t blend(std::uint32_t s, std::uint32_t d, std::uint32_t v) {
  return static_cast<std::uint8_t>((s * v + d * (255 - v) + 127) / 255);
}
constexpr std::uint16_t blend16(std::uint32_t s, std::uint32_t d, std::uint32_t v) {
  return static_cast<std::uint16_t>((std::uint64_t{s} * v + std::uint64_t{d} * (255 - v) + 127) / 255);
}
inline std::uint8_t channel(Ink ink, int k) { return static_cast<std::uint8_t>(ink >> (8 * k)); }

struct Coverage {
  std::vector<std::uint8_t> samples;  // the mask's bytes, row by row
  std::uint32_t bw = 0, bh = 0;
  unsigned stride = 1;     // bytes per mask pixel
  unsigned offset = 0;     // which byte holds the coverage
  bool any_set = false;    // "1": any non-zero byte is full coverage
  bool full = false;       // "RGBa": every pixel is full coverage
  std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;  // covered mask columns and rows

  std::uint32_t at(std::uint32_t i, std::uint32_t j) const {
    if (full) return 255;
    const std::uint8_t b = samples[(std::size_t{j} * bw + i) * stride + offset];
    return any_set ? (b ? 255u : 0u) : b;
  }
  // Limits the mask's columns and rows to those over a W x H target at (x, y).
  void clip(std::int64_t x, std::int64_t y, std::int64_t W, std::int64_t H) {
    std::tie(i0, i1) = covered(x, W, bw);
    std::tie(j0, j1) = covered(y, H, bh);
    if (i0 >= i1 || j0 >= j1) i1 = i0, j1 = j0;
  }

 private:
  // Mask columns i with 0 <= pos + i < extent, i < size: [lo, hi).
  static std::pair<std::int64_t, std::int64_t> covered(std::int64_t pos, std::int64_t extent, std::int64_t size) {
    const std::int64_t lo = pos > 0 ? 0 : std::min(-pos, size);
    const std::int64_t hi = extent - pos < 0 ? 0 : std::min(extent - pos, size);
    return {lo, hi};
  }
};

// Calls f(image x, image y, v, mask pixel index) for every covered pixel with v != 0.
template <class F>
void for_each_covered(const Coverage& c, std::int32_t x, std::int32_t y, F f) {
  for (std::int64_t j = c.j0; j < c.j1; ++j)
    for (std::int64_t i = c.i0; i < c.i1; ++i) {
      const std::uint32_t v = c.at(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
      if (v)
        f(static_cast<std::size_t>(x + i), static_cast<std::size_t>(y + j), v,
          static_cast<std::size_t>(j) * c.bw + static_cast<std::size_t>(i));
    }
}

// Sets each covered byte of a W-wide one-byte plane through set(byte, v).
template <class Set>
void on_grey_plane(std::uint8_t* plane, std::uint32_t W, const Coverage& cov, std::int32_t x, std::int32_t y,
                   Set set) {
  for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
    set(plane[py * W + px], v);
  });
}

// Blends the ink through the coverage into W-wide grey-alpha pixels: a
// clear pixel takes the ink's grey as it is, alpha blends with the ink's alpha.
void blend_la(std::uint8_t* la, std::uint32_t W, const Coverage& cov, std::int32_t x, std::int32_t y, Ink ink);

}  // namespace quarne::draw
