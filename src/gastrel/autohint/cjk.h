// The CJK writing system (ideographs, and the indic styles that share its
// rules): blue zones from the fill and unfill halves of each blue string,
// stems paired by a relative score, edges grouped by the stems they link
// to, and stems placed by their centre with a small allowed distortion.
#pragma once
#include <cstdint>
#include <span>

#include "gastrel/autohint/style_types.h"
#include "gastrel/autohint/types.h"

namespace gastrel {
struct FontData;
}

namespace gastrel::autohint::cjk {

// Measures the zones of the blue strings (font units) on the vertical axis,
// from glyf outlines only; strings of horizontal zones are not measured.
void compute_blues(FontData& data, AfLatinMetrics& metrics, std::span<const BlueStringDef> strings);

// Scales the widths and zones of both axes and fits the active zones.
void scale_metrics(AfLatinMetrics& metrics, std::int32_t x_scale, std::int32_t y_scale);

// Pairs the dimension's segments into stems; nested and lone links become serifs.
void cjk_link_segments(GlyphHints& hints, Dimension dim);
// Groups the dimension's segments into edges by position and by the edges they link to.
void cjk_compute_edges(GlyphHints& hints, Dimension dim);
// Gives every edge near an active zone that zone's nearer edge.
void cjk_compute_blue_edges(GlyphHints& hints, const AfLatinMetrics& metrics, Dimension dim);

// The hinted width of a stem (26.6, sign kept).
std::int32_t compute_stem_width(std::uint32_t other_flags, bool vertical, std::int32_t width,
                                std::span<const AfWidth> widths, std::size_t count);

// The shift that moves a stem of width s starting at a (26.6) onto the grid,
// with k the distortion threshold.
std::int32_t stem_shift(std::int64_t a, std::int64_t s, std::int64_t k, bool stem_adjust);

// Places the dimension's edges: blue stems, stems, left-over edges.
void hint_edges(GlyphHints& hints, Dimension dim);

}  // namespace gastrel::autohint::cjk
