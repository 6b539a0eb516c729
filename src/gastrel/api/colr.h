// Colour glyph tables: CPAL palettes, COLR version 0 layer lists and COLR
// version 1 paint graphs, read into immutable records for the face record.
//
// Nothing here fails: a part of a table that does not read cleanly is left
// out, or a single paint becomes `Unsupported` or an incomplete kind.
//
// Hostile tables may reference the same bytes many times (palettes over one
// run of colour records, base glyphs over one layer run, paints reached from
// many parents, colour lines shared by many gradients). Every such repeat is
// shared rather than copied, so work and memory stay linear in the table
// size: palettes and version 0 layer lists are ranges of one record array,
// a paint is parsed once per (position, depth) and shared by reference
// count, colour lines are parsed once per position, and the layers of a
// `ColrLayers` paint are a range of one row per depth. Graphs are parsed
// with an explicit stack and dropped without recursion, so long child
// chains need no call stack.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/tt/varstore.h"

namespace gastrel::api {

// ---- CPAL ----

// One colour in the file's byte order.
struct PaletteColor {
  std::uint8_t blue, green, red, alpha;
  bool operator==(const PaletteColor&) const = default;
};

struct PaletteState {
  // The colour records up to the last one any palette uses.
  std::vector<PaletteColor> color_records;
  // First colour record of each palette, in file order.
  std::vector<std::uint16_t> first_indices;
  std::uint16_t num_palette_entries = 0;
  std::vector<std::uint16_t> palette_types;
  std::vector<std::uint16_t> palette_labels;
  std::vector<std::uint16_t> palette_entry_labels;
  // Palette 0 at first; selecting another palette replaces it.
  std::vector<PaletteColor> current;

  std::size_t palette_count() const { return first_indices.size(); }
  std::span<const PaletteColor> palette(std::size_t i) const {
    // Palettes without entries may name any first record; none is kept.
    if (num_palette_entries == 0) return {};
    return std::span(color_records).subspan(first_indices[i], num_palette_entries);
  }
};

std::optional<PaletteState> parse_cpal(Bytes table);

// ---- COLR version 0 ----

struct ColrV0Layer {
  std::uint32_t glyph_index;
  std::uint32_t palette_index;
  bool operator==(const ColrV0Layer&) const = default;
};

struct ColrV0Data {
  std::vector<ColrV0Layer> layer_records;
  // Base glyph -> (first layer record, layer count); the later record wins.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> base_glyphs;

  std::span<const ColrV0Layer> layers(std::uint32_t base_glyph) const;
};

std::shared_ptr<const ColrV0Data> parse_colr_v0(Bytes table);

// ---- COLR version 1 ----

struct ColrV1Paint;
using PaintRef = std::shared_ptr<const ColrV1Paint>;

struct ColorStop {
  std::int64_t stop_offset;  // 16.16
  std::uint16_t palette_index;
  std::int16_t alpha;  // F2DOT14 as read
  bool has_variation;
  std::uint32_t var_index_base;
  bool operator==(const ColorStop&) const = default;
};

struct ColorLine {
  std::vector<ColorStop> stops;
  std::uint8_t extend;
  bool variable;
  bool operator==(const ColorLine&) const = default;
};
using ColorLineRef = std::shared_ptr<const ColorLine>;

struct ClipRecord {
  std::uint16_t start_glyph, end_glyph;
  std::int16_t x_min, y_min, x_max, y_max;
  bool variable;
  std::uint32_t var_index_base;
  bool var_index_cut_short;
  bool operator==(const ClipRecord&) const = default;
};

// Paint kinds; the alternative index of `ColrV1Paint::value` is the tag.
// Lengths, positions, scales and angles are 16.16 (angles in half-turns).
namespace paint {
struct Unsupported { std::uint8_t format; };
struct IncompleteComposite { PaintRef source; std::uint8_t mode; };
struct IncompleteWithChild { std::uint8_t format; PaintRef child; };
struct IncompleteGradient { std::uint8_t format; ColorLineRef line; };
struct IncompleteSkew { std::uint8_t format; PaintRef child; };
struct ColrLayers {
  // A range of the shared row of layer paints at the layers' depth.
  std::shared_ptr<const std::vector<PaintRef>> row;
  std::uint32_t first, count;
  std::span<const PaintRef> layers() const { return std::span(*row).subspan(first, count); }
};
struct Solid { std::uint16_t palette_index; std::int16_t alpha; };
struct Glyph { PaintRef child; std::uint16_t glyph; };
struct ColrGlyph { std::uint16_t glyph; };
struct LinearGradient {
  ColorLineRef line;
  std::int64_t x0, y0, x1, y1, x2, y2;
  std::optional<std::uint32_t> var_index_base;
};
struct RadialGradient { ColorLineRef line; std::int64_t x0, y0, r0, x1, y1, r1; };
struct SweepGradient { ColorLineRef line; std::int64_t center_x, center_y, start_angle, end_angle; };
struct Transform { PaintRef child; std::int64_t xx, yx, xy, yy, dx, dy; };
struct Translate { PaintRef child; std::int64_t dx, dy; };
struct Scale { PaintRef child; std::int64_t scale_x, scale_y, center_x, center_y; };
struct Rotate { PaintRef child; std::int64_t angle, center_x, center_y; };
struct Skew { PaintRef child; std::int64_t x_angle, y_angle, center_x, center_y; };
struct Composite { PaintRef source; std::uint8_t mode; PaintRef backdrop; };
}  // namespace paint

struct ColrV1Paint {
  using Value = std::variant<paint::Unsupported, paint::IncompleteComposite, paint::IncompleteWithChild,
                             paint::IncompleteGradient, paint::IncompleteSkew, paint::ColrLayers,
                             paint::Solid, paint::Glyph, paint::ColrGlyph, paint::LinearGradient,
                             paint::RadialGradient, paint::SweepGradient, paint::Transform,
                             paint::Translate, paint::Scale, paint::Rotate, paint::Skew,
                             paint::Composite>;
  Value value;

  explicit ColrV1Paint(Value v) : value(std::move(v)) {}
  ColrV1Paint(const ColrV1Paint&) = default;
  ColrV1Paint& operator=(const ColrV1Paint&) = default;
  // Releases the graph below with a work list instead of recursion.
  ~ColrV1Paint();

  std::size_t tag() const { return value.index(); }
};

struct ColrV1Data {
  std::map<std::uint32_t, PaintRef> paints;
  std::vector<ClipRecord> clips;
  std::optional<tt::ItemVariationStore> store;
};

// Deepest level of layer and composite nesting that still parses.
inline constexpr std::uint32_t COLR_MAX_DEPTH = 32;

std::shared_ptr<const ColrV1Data> parse_colr_v1_table(Bytes table, std::uint64_t axis_count);

// One paint graph; nullptr when depth exceeds the limit or position lies at
// or past the table end. layer_list is 0 when the table has none.
PaintRef parse_colr_v1_paint(Bytes table, std::uint64_t position, std::uint32_t depth,
                             std::uint64_t layer_list, std::span<const std::uint64_t> layer_positions);

// p + the Offset24 at p + distance, when non-zero and inside the table.
std::optional<std::uint64_t> parse_colr_v1_child_start(Bytes table, std::uint64_t p, std::uint64_t distance);

// Absolute layer paint positions; an empty list for offset 0.
std::optional<std::vector<std::uint64_t>> parse_colr_v1_layer_offsets(Bytes table, std::uint64_t offset);
// Clip records; an empty list for offset 0.
std::optional<std::vector<ClipRecord>> parse_colr_v1_clip_boxes(Bytes table, std::uint64_t offset);
std::optional<ColorLine> parse_colr_v1_colorline(Bytes table, std::uint64_t position, bool variable);

std::optional<std::int32_t> read_i32_be(Bytes table, std::uint64_t position);

}  // namespace gastrel::api
