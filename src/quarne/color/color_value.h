// The value an image of a given mode stores for an RGBA colour, palette
// text, and finding or adding a colour in a palette.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"

namespace quarne::color {

struct ColorValue {
  enum class Shape : std::uint8_t { Single, Pair, Triple, Quad, Hsv };
  Shape shape = Shape::Single;
  std::array<std::int32_t, 4> v{};  // the first size() are used

  std::size_t size() const {
    switch (shape) {
      case Shape::Single: return 1;
      case Shape::Pair: return 2;
      case Shape::Quad: return 4;
      default: return 3;
    }
  }
  bool operator==(const ColorValue&) const = default;
};

// KeyError carrying the mode text for a mode it does not know.
Result<ColorValue> getcolor(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t a,
                            std::string_view mode);

// "# Palette", "# Mode: {mode}", then 256 lines "i v..." (missing bytes 0).
std::string palette_to_text(std::span<const std::uint8_t> palette, std::string_view mode);

// The index of the colour in the palette, appending it when new; or the
// message of the refusal, with the palette unchanged.
using PaletteIndex = std::expected<std::size_t, std::string>;
PaletteIndex palette_getcolor_append(std::vector<std::uint8_t>& palette, std::uint8_t r,
                                     std::uint8_t g, std::uint8_t b, std::uint8_t a,
                                     std::string_view mode);
PaletteIndex palette_getcolor_validate_impl(std::vector<std::uint8_t>& palette,
                                            std::span<const std::uint8_t> color,
                                            std::string_view mode);

}  // namespace quarne::color
