// The 26.6 outline the glyph loader hands to the rasterizers, moved so that
// its pixel box starts at the grid origin, and the bitmap they hand back.
#pragma once
#include <cstdint>
#include <vector>

namespace gastrel {

struct SlotPoint {
  std::int32_t x;
  std::int32_t y;
  std::uint8_t tag;  // 1 on-curve, 0 conic control, 2 cubic control
  bool operator==(const SlotPoint&) const = default;
};

struct LoadedOutline {
  std::vector<std::uint16_t> contour_ends;
  std::vector<SlotPoint> points;
  std::vector<std::uint8_t> tags;          // empty when the points' own tags stand
  std::vector<std::uint8_t> hinter_bytes;  // one dropout mode per contour, or none
  std::uint32_t contour_count = 0;
  std::uint32_t outline_flags = 0;
  std::uint32_t reserved[2] = {0, 0};
  std::int32_t width_px = 0;
  std::int32_t rows_px = 0;
  std::int32_t left_px = 0;
  std::int32_t bottom_px = 0;
  std::int32_t top_px = 0;
  bool operator==(const LoadedOutline&) const = default;
};

enum class BitmapPixelMode : std::uint8_t { Gray = 0, Mono = 1, Gray2 = 2, Gray4 = 3, Lcd = 4, LcdV = 5, Bgra = 6 };

struct SlotBitmap {
  std::vector<std::uint8_t> buffer;
  std::int32_t width = 0;
  std::int32_t rows = 0;
  std::int32_t pitch = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint16_t num_grays = 0;
  BitmapPixelMode pixel_mode = BitmapPixelMode::Gray;
  bool operator==(const SlotBitmap&) const = default;
};

// The pixel box of a 26.6 control box, whole pixels, arithmetic shifts.
struct PixelBox {
  std::int32_t width_px, rows_px, left_px, bottom_px, top_px;
};
inline PixelBox pixel_box_of(std::int32_t x_min, std::int32_t y_min, std::int32_t x_max, std::int32_t y_max) {
  const std::int32_t left = x_min >> 6, bottom = y_min >> 6;
  const std::int32_t right = static_cast<std::int32_t>((std::int64_t{x_max} + 63) >> 6);
  const std::int32_t top = static_cast<std::int32_t>((std::int64_t{y_max} + 63) >> 6);
  return {right - left, top - bottom, left, bottom, top};
}

}  // namespace gastrel
