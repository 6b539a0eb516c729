// The latin writing system: measuring a style's stem widths and blue zones,
// scaling them to a size, and turning a glyph's points into segments and edges.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gastrel/autohint/style_types.h"
#include "gastrel/autohint/loader.h"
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

// Scales blue zone z and returns the scaled distance from reference to
// overshoot. Within 48/64 pixel the zone is active (BLUE_ACTIVE) and its
// reference fitted to the pixel grid; its overshoot fit is the caller's.
std::int32_t scale_blue(AfLatinBlue& z, std::int32_t scale);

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
// Gives every edge the link and serif its segments point to, and the round
// flag when round segments are at least as many as straight ones.
void link_edges(AxisHints& axis);

// Starts a new edge for segment `si` at its place in position order (after
// edges at the same position for the major direction, before them for the
// other), renumbering the edges of segments already placed.
void open_edge(AxisHints& axis, std::size_t si, std::int32_t scale);

// The switches the loaders hand the hinter.
struct HintSwitches {
  bool italic = false, light = false, stem_adjust = false, horz_snap = false, vert_snap = false, mono = false;
};

struct HintAdvance {
  bool valid = false;
  std::int32_t advance = 0;  // 26.6
  bool operator==(const HintAdvance&) const = default;
};

// Hints the scaled points of one glyph in place with its style's metrics and
// returns the hinted advance. Without metrics nothing changes and the result
// is (false, 0); a glyph that cannot be hinted keeps its points and reports
// (false, x_scale). The face data, when given, supplies the character map
// for the accent repairs and the hmtx advance unless one is given.
HintAdvance apply_hints_with_advance(std::span<ScaledPoint> points, const GlyphOutline& outline, std::int32_t x_scale,
                                     std::int32_t y_scale, std::uint16_t glyph, const AfLatinMetrics* metrics,
                                     const HintSwitches& switches, FontData* data, std::int32_t offset,
                                     std::optional<std::int32_t> given_advance);

// Places the dimension's edges on the grid: blue stems, stems, serifs and
// lone edges, with the hints' metrics and flags at the given ppem.
void hint_edges(GlyphHints& hints, Dimension dim, std::int32_t ppem);

// The hinted width of a stem (26.6, sign kept).
std::int32_t compute_stem_width(std::uint32_t other_flags, std::int32_t ppem, bool vertical, std::int32_t width,
                                std::int32_t base_delta, std::uint8_t base_flags, std::uint8_t stem_flags,
                                std::span<const AfWidth> widths, std::size_t count, std::uint8_t extra_light);

// The width snapped to the nearest standard width (by cur) within reach.
std::int32_t snap_to_width(std::int32_t d, std::span<const AfWidth> widths, std::size_t count);

// Three evenly spaced stems among six or twelve vertical edges stay evenly
// spaced: the third moves to mirror the first about the second when their
// spans differ by less than max_difference (and, when asked, each of the
// three is linked to the edge after it).
void keep_three_stems_even(std::vector<Edge>& edges, std::int64_t max_difference, bool linked_to_next);

// Interpolates the u of points first..last (inclusive) from their v between two references.
void iup_interp(std::span<HintPoint> points, std::size_t first, std::size_t last, const HintPoint& ref1,
                const HintPoint& ref2);

// Contour helpers on the current y of the points.
std::pair<std::int32_t, std::int32_t> contour_y_bounds(const GlyphHints& hints, std::size_t contour);
void recompute_vertical_extrema(GlyphHints& hints);
std::size_t find_highest_contour(const GlyphHints& hints);
std::size_t find_second_highest_contour(const GlyphHints& hints);
bool contour_horizontal_overlap(const GlyphHints& hints, std::size_t contour);
void move_contours_up(GlyphHints& hints, std::int32_t threshold, std::int32_t amount);
void move_contours_down(GlyphHints& hints, std::int32_t threshold, std::int32_t amount);
// Stretches a top tilde to its wave thickness plus a pixel; returns the stretch.
std::int32_t stretch_top_tilde(GlyphHints& hints, std::size_t contour);
std::int32_t vertical_separation_accent_height_limit(const AfLatinMetrics& metrics, std::uint16_t flags);
// The accent flags of a glyph: those of the first listed character that maps to it.
std::uint16_t accent_flags(FontData& data, std::uint16_t glyph);

}  // namespace latin
}  // namespace gastrel::autohint
