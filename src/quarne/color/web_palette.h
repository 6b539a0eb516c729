// The fixed 226-entry web palette and mapping whole images onto it, with
// optional Floyd-Steinberg error diffusion.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/alloc.h"
#include "quarne/error.h"

namespace quarne::color {

inline constexpr std::size_t WEB_PALETTE_ENTRIES = 226;

// 10 black entries, then the 6 × 6 × 6 cube of 0, 51, ..., 255, red fastest.
constexpr std::array<std::uint8_t, 3 * WEB_PALETTE_ENTRIES> make_web_palette() {
  std::array<std::uint8_t, 3 * WEB_PALETTE_ENTRIES> p{};
  for (std::size_t i = 10; i < WEB_PALETTE_ENTRIES; ++i) {
    const std::size_t k = i - 10;
    p[3 * i] = static_cast<std::uint8_t>(51 * (k % 6));
    p[3 * i + 1] = static_cast<std::uint8_t>(51 * (k / 6 % 6));
    p[3 * i + 2] = static_cast<std::uint8_t>(51 * (k / 36));
  }
  return p;
}
inline constexpr auto WEB_PALETTE = make_web_palette();

// index | red << 8 | green << 16 | blue << 24 of the lowest nearest entry to
// (r & 0xFC, g & 0xFC, b & 0xFC).
std::uint32_t find_nearest_web(std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct WebQuantized {
  common::Samples<std::uint8_t> indices;  // width × height, row-major
  std::vector<std::uint8_t> palette;  // the 678 bytes of WEB_PALETTE
};

// rgb must hold width × height pixels.
Result<WebQuantized> web_palette_quantize(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                          std::uint32_t height, bool dither);

}  // namespace quarne::color
