// The cross-colour transform on the encoder's side: per tile, the three
// multipliers that best decorrelate red and blue from green (and blue from
// red), searched by an entropy estimate and applied in place.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"
#include "kestrine/codecs/webp/native/encoder/entropy.h"

namespace kestrine::codecs::webp::native::cross_color {

struct Multipliers {
  std::int8_t green_to_red = 0, green_to_blue = 0, red_to_blue = 0;
  std::uint32_t entry() const {
    return 0xFF000000u | std::uint32_t{static_cast<std::uint8_t>(red_to_blue)} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(green_to_blue)} << 8 | static_cast<std::uint8_t>(green_to_red);
  }
};

// A tile of an image: its first pixel, the image's row stride and its size.
struct TileView {
  const std::uint32_t* first;
  std::size_t stride;
  std::uint32_t width, height;
};

// An accumulated population with its precomputed terms.
struct Accumulated {
  std::array<std::uint32_t, 256> counts{};
  AccumulatedTerms terms;
};

// The low bytes of (p >> shift) - delta(to_green, green) - delta(to_red,
// red) for n pixels, with delta(t, c) = (t * c) >> 5 on signed bytes: the
// red channel's residual (shift 16, to_red 0) or the blue one's (shift 0).
// Four pixels a step, and the pixel-by-pixel form beside it.
void transformed_bytes(const std::uint32_t* pixels, std::uint32_t n, unsigned shift, int to_green, int to_red,
                       std::uint8_t* out);
void transformed_bytes_scalar(const std::uint32_t* pixels, std::uint32_t n, unsigned shift, int to_green,
                              int to_red, std::uint8_t* out);

// Costs of one candidate for the tile; a failed work check is left in stop.
std::int64_t red_cost(const TileView& tile, Multipliers prev_x, Multipliers prev_y, int green_to_red,
                      const Accumulated& red, const WorkToken* token, EncodeStep& stop);
std::int64_t blue_cost(const TileView& tile, Multipliers prev_x, Multipliers prev_y, int green_to_blue,
                       int red_to_blue, const Accumulated& blue, const WorkToken* token, EncodeStep& stop);

// Chooses and applies the multipliers of every tile; `image` receives the
// multiplier image. Returns its final tile bits.
CodecResult<unsigned> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                       unsigned bits, std::vector<std::uint32_t>& image, const WorkToken* token);

}  // namespace kestrine::codecs::webp::native::cross_color
