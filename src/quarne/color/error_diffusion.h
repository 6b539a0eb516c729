// Floyd-Steinberg error diffusion of RGB pixels onto a palette: 7/16 of a
// pixel's error to the right, 3/16, 5/16 and 1/16 to the row below, summed
// before one division by 16 that truncates toward zero.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>

#include "quarne/error.h"
#include "quarne/raster/buffer.h"

namespace quarne::color {

// nearest(r, g, b) returns index | red << 8 | green << 16 | blue << 24 of
// the chosen entry; out receives width × height indices from rgb, which
// holds as many pixels.
template <class Nearest>
Result<void> diffuse_onto_palette(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                  std::uint32_t height, std::uint8_t* out, Nearest nearest) {
  auto err_row = raster::zeroed_samples<std::int32_t>((std::size_t{width} + 1) * 3);
  if (!err_row) return fail(std::move(err_row.error()));
  auto& err = *err_row;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::int32_t carry[3] = {}, p0[3] = {}, p1[3] = {};
    const std::uint8_t* s = rgb.data() + std::size_t{y} * width * 3;
    std::uint8_t* d = out + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::int32_t v[3];
      for (int c = 0; c < 3; ++c)
        v[c] = std::clamp(s[3 * x + c] + (carry[c] + err[3 * (x + 1) + c]) / 16, 0, 255);
      const std::uint32_t hit = nearest(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                                        static_cast<std::uint8_t>(v[2]));
      d[x] = static_cast<std::uint8_t>(hit & 0xFF);
      for (int c = 0; c < 3; ++c) {
        const std::int32_t e = v[c] - static_cast<std::int32_t>((hit >> (8 * (c + 1))) & 0xFF);
        err[3 * x + c] = 3 * e + p0[c];
        p0[c] = 5 * e + p1[c];
        p1[c] = e;
        carry[c] = 7 * e;
      }
    }
    for (int c = 0; c < 3; ++c) err[3 * std::size_t{width} + c] = p0[c];
  }
  return {};
}

}  // namespace quarne::color
