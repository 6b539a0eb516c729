// The latin writing system: measuring a style's stem widths and blue zones,
// scaling them to a size, and turning a glyph's points into segments and edges.
#pragma once
#include <cstdint>
#include <span>
#include <utility>

#include "gastrel/autohint/style_types.h"
#include "gastrel/autohint/types.h"

namespace gastrel {
struct FontData;
}

namespace gastrel::autohint {

// The metrics of one style: measured in font units, then scaled with the
// data's active scale pair (with the x-height rule up to the given ppem).
AfLatinMetrics compute_style_metrics(FontData& data, const StyleCoverage& coverage, std::size_t style,
                                     std::int32_t increase_x_height);

namespace latin {

// Sorts widths by size and merges runs closer than the threshold; n is updated.
void sort_and_quantize_widths(std::size_t& n, std::span<AfWidth, MAX_WIDTHS> widths, std::int32_t threshold);

// Measures the blue zones of the strings on the vertical axis (font units),
// their bounds kept from overlapping.
void compute_blues(FontData& data, AfLatinMetrics& metrics, std::span<const BlueStringDef> strings);

// Scales both axes in place; returns the horizontal and the vertical scale used.
std::pair<std::int32_t, std::int32_t> metrics_scale_dim_with_increase_x_height(AfLatinMetrics& metrics,
                                                                               std::int32_t x_scale,
                                                                               std::int32_t y_scale,
                                                                               std::uint32_t limit,
                                                                               std::int32_t ppem);

// Rebuilds the dimension's segments from the loaded points.
void compute_segments(GlyphHints& hints, Dimension dim);
// Pairs segments into stems and serifs, scoring against the known widths.
void link_segments_inner(GlyphHints& hints, Dimension dim, std::size_t width_count,
                         std::span<const AfWidth> widths);
// Groups the dimension's segments into edges.
void compute_edges(GlyphHints& hints, Dimension dim, const AfLatinMetrics* metrics);

}  // namespace latin
}  // namespace gastrel::autohint
