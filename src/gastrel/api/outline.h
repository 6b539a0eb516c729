// The handle API's vector and outline records, shared by kerning, glyph
// slots and the stroker.
#pragma once
#include <cstdint>
#include <vector>

namespace gastrel::api {

struct GT_Vector {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const GT_Vector&) const = default;
};

// The handle API's outline: the low two bits of a tag give the point kind
// (1 on-curve, 0 conic control, 2 cubic control); contour ends index each
// contour's last point.
struct GT_Outline {
  std::vector<GT_Vector> points;
  std::vector<std::uint8_t> tags;
  std::vector<std::uint16_t> contours;
  std::int32_t flags = 0;
  bool operator==(const GT_Outline&) const = default;
};

}  // namespace gastrel::api
