// The outline stroker of the handle API: turns every contour of an outline
// into two offset borders at the stroke radius, one on each side, with round,
// bevel or miter joins at the corners, and exports them as an outline that
// the rasterizers render once converted with outline_snapshot_to_core.
//
// Strokers are handles into a per-thread registry. Handles come from a
// counter that never repeats, so a handle kept after GT_Stroker_Done never
// reaches a stroker created later. Coordinates are 26.6, angles 16.16
// degrees, and all geometry is integer CORDIC arithmetic.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "gastrel/api/outline.h"
#include "gastrel/glyph/loaded_outline.h"

namespace gastrel::api {

using GT_Stroker = std::uint64_t;

// Join styles.
inline constexpr std::int32_t STROKER_JOIN_ROUND = 0;
inline constexpr std::int32_t STROKER_JOIN_BEVEL = 1;
inline constexpr std::int32_t STROKER_JOIN_MITER_CLIPPED = 2;
inline constexpr std::int32_t STROKER_JOIN_MITER_BEVELED = 3;  // any other value acts as this

struct GT_BorderCount {
  std::uint32_t points = 0;
  std::uint32_t contours = 0;
  bool operator==(const GT_BorderCount&) const = default;
};

GT_Stroker GT_Stroker_Create();
// Resets a stroker to these settings; radius 26.6, miter limit 16.16.
void GT_Stroker_Configure(GT_Stroker stroker, std::int64_t radius, std::int32_t join_style, std::int64_t miter_limit);
std::int32_t GT_Stroker_ParseOutline(GT_Stroker stroker, const GT_Outline& outline);
std::int32_t GT_Stroker_ConicTo(GT_Stroker stroker, GT_Vector control, GT_Vector to);
std::int32_t GT_Stroker_CubicTo(GT_Stroker stroker, GT_Vector control1, GT_Vector control2, GT_Vector to);
std::int32_t GT_Stroker_EndSubPath(GT_Stroker stroker);
// Border 0 lies left of the direction of travel; any other index selects border 1.
GT_BorderCount GT_Stroker_CountBorder(GT_Stroker stroker, std::int32_t border);
std::expected<GT_BorderCount, std::int32_t> GT_Stroker_CountBorders(GT_Stroker stroker);
// Appends one counted border; a border not counted since its last change adds nothing.
void GT_Stroker_ExportBorder(GT_Stroker stroker, std::int32_t border, GT_Outline& outline);
void GT_Stroker_Done(GT_Stroker stroker);

// The engine's 32-bit outline, or none when a coordinate leaves the 32-bit
// range, the outline holds more than 65,536 points or its contour ends do
// not strictly increase (an export whose ends saturated).
std::optional<LoadedOutline> outline_snapshot_to_core(const GT_Outline& outline);

// The border (0 or 1) that lies outside a closed outline, from the sign of
// its area: 0 for a clockwise outline, 1 for anything else (counter-clockwise,
// empty, degenerate, out of range or with bad contour ends).
std::int32_t outline_outside_border(const GT_Outline& outline);

// Renders an outline anti-aliased at the pixel grid of its control box, one
// byte per pixel, with the box's left and top in whole pixels. INVALID_OUTLINE
// for contour ends that do not close the point list or coordinates beyond 32
// bits; an outline without points and contours gives an empty bitmap.
std::expected<SlotBitmap, std::int32_t> outline_glyph_to_bitmap(const GT_Outline& outline);

// The stroke radius for a stroke width in pixels: 64 x width rounded, halves
// away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t stroke_radius_for_width(float width);

}  // namespace gastrel::api
