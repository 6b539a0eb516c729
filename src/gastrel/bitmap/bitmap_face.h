// What the PCF and BDF readers hand to the bitmap face builder: the few
// values a fixed-size bitmap face is made of.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gastrel/bitmap/properties.h"

namespace gastrel {

struct BitmapCharCode {
  std::uint32_t code = 0;
  std::uint16_t glyph = 0;  // 0: no glyph
  bool operator==(const BitmapCharCode&) const = default;
};

struct BitmapFaceSummary {
  std::string family_name;
  // As the file gives it: unsorted, duplicates allowed.
  std::vector<BitmapCharCode> char_map;
  std::vector<BdfPropertyEntry> properties;
  std::int16_t cell_width = 0;
  std::int16_t cell_height = 0;
  std::int16_t pixel_size = 0;
  std::int16_t x_min = 0;
  std::int16_t descent = 0;  // bottom of the cell relative to the baseline
  std::uint16_t glyph_count = 0;
  // Only whether it is zero matters.
  std::int16_t glyph_count_check = 0;
  bool unicode = false;
};

// Signed 16-bit saturating addition, as the bitmap readers compute cells.
constexpr std::int16_t add16_saturating(std::int32_t a, std::int32_t b) {
  const std::int32_t s = a + b;
  return static_cast<std::int16_t>(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
}

}  // namespace gastrel
