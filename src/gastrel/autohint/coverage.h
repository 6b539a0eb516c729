// Which script style every glyph of a face belongs to, found by walking the
// character map against the styles' ranges, or imposed by the caller.
#pragma once
#include <cstdint>
#include <span>

#include "gastrel/autohint/types.h"
#include "gastrel/tt/cmap.h"

namespace gastrel::autohint {

// The glyph of c through the format-12 groups, then (up to 0xFFFF) the
// format-4 segments; 0 when unmapped.
std::uint16_t char_glyph(const tt::CmapTable& cmap, std::uint32_t c);

// Every glyph below glyph_count gets the lowest style whose ranges reach it
// (glyph 0 never), the rest the fallback style; digits and combining marks
// are flagged. Work is in proportion to the character map.
StyleCoverage compute_coverage(const tt::CmapTable& cmap, std::uint16_t glyph_count);

// The coverage a caller's per-glyph style numbers give (bit 14 marks a
// combining glyph, bit 15 a digit).
StyleCoverage coverage_from_properties(std::span<const std::uint16_t> properties, std::uint16_t glyph_count);

}  // namespace gastrel::autohint
