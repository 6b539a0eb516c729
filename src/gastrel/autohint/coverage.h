// Which script style every glyph of a face belongs to, found by walking the
// character map against the styles' ranges, or imposed by the caller.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "gastrel/autohint/types.h"
#include "gastrel/tt/cmap.h"

namespace gastrel::autohint {

// The glyph of c through the format-12 groups, then (up to 0xFFFF) the
// format-4 segments; 0 when unmapped.
std::uint16_t char_glyph(const tt::CmapTable& cmap, std::uint32_t c);

// The styles' character ranges cut into disjoint ascending pieces, each
// with the first style (in table order) whose ranges hold it.
struct StylePiece {
  std::uint32_t first, last;
  std::uint8_t style;
};
const std::vector<StylePiece>& style_pieces();

// Whether c lies in the combining-mark ranges of a style.
bool in_nonbase_ranges(std::size_t style, std::uint32_t c);

// The codes of every style's ranges, and of every style's combining-mark
// ranges, as ascending disjoint ranges: the only codes the walks below ask
// the character map about.
const std::vector<tt::UnicodeRange>& styled_codes();
const std::vector<tt::UnicodeRange>& nonbase_codes();

// Calls fn(code, glyph, style) for every code the map answers that lies in
// a style's ranges, in ascending order, with the first style holding it.
template <class Fn>
void for_each_styled_mapping(const tt::CmapTable& cmap, Fn&& fn) {
  const auto& pieces = style_pieces();
  std::size_t p = 0;
  cmap.for_each_mapping_in(styled_codes(), [&](std::uint32_t c, std::uint32_t glyph) {
    while (p < pieces.size() && pieces[p].last < c) ++p;
    if (p < pieces.size() && pieces[p].first <= c) fn(c, glyph, pieces[p].style);
  });
}

// Every glyph below glyph_count gets the lowest style whose ranges reach it
// (glyph 0 never), the rest the fallback style; digits and combining marks
// are flagged. Work is in proportion to the character map.
StyleCoverage compute_coverage(const tt::CmapTable& cmap, std::uint16_t glyph_count);

// The coverage a caller's per-glyph style numbers give (bit 14 marks a
// combining glyph, bit 15 a digit).
StyleCoverage coverage_from_properties(std::span<const std::uint16_t> properties, std::uint16_t glyph_count);

}  // namespace gastrel::autohint
