// TrueType glyph outlines: the loca lookup, simple glyphs, composite glyphs
// with their transforms, offsets and point matching, and the glyph
// variations applied to both.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/gvar.h"
#include "gastrel/tt/hinter/budget.h"
#include "gastrel/tt/metrics.h"

namespace gastrel {

struct OutlinePoint {
  std::int32_t x;
  std::int32_t y;
  std::uint8_t flags;
  std::uint8_t on_curve;
  bool operator==(const OutlinePoint&) const = default;
};

struct GlyphComponent {
  std::int32_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;
  std::int32_t argument1 = 0, argument2 = 0;
  std::uint16_t glyph_index = 0;
  std::uint16_t flags = 0;
  std::uint8_t args_are_xy_values = 0;
  std::uint8_t snap_xy_to_grid = 0;
  std::uint8_t use_my_metrics = 0;
};

// One glyph in font units (or 26.6 when the loader scaled its points).
struct GlyphOutline {
  std::vector<std::uint16_t> contour_ends;
  std::vector<OutlinePoint> points;
  std::optional<std::vector<tt::FixedPoint>> unrounded;     // 26.6 font units of a varied simple glyph
  std::optional<std::vector<tt::FixedPoint>> exact_points;  // 16.16, from the CFF decoders only
  std::vector<std::uint8_t> instructions;
  std::vector<GlyphComponent> components;
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::int32_t header_x_min = 0, header_y_max = 0;
  std::int32_t left_side_bearing = 0;
  std::uint32_t outline_flags = 0;
  std::uint16_t contour_count = 0;
  std::uint8_t is_composite = 0;
  std::uint8_t is_cubic = 0;
};

// Component loads allowed for one requested glyph: depth alone does not
// bound the work of a tree that fans out at every level.
struct ComponentBudget {
  static constexpr std::uint32_t LIMIT = 65535;
  std::uint32_t loads = 0;
  HintBudget hints;
  FontResult<void> charge() {
    if (++loads > LIMIT) return std::unexpected(FontError(FontError::Kind::InvalidComposite));
    return {};
  }
};

struct GlyfLoadContext {
  const tt::GvarTable* gvar = nullptr;  // set only when some coordinate is non-zero
  std::span<const std::int32_t> coords;
  bool snap_offsets = false;
  std::int32_t snap_x_scale = 0, snap_y_scale = 0;
  bool scale_points = false;
  std::int32_t x_scale = 0, y_scale = 0;
  std::uint8_t depth = 0;
  bool keep_instructions = false;
  bool precise_scaling = false;
  ComponentBudget* budget = nullptr;  // shared by the whole component tree
};

namespace glyf {

FontResult<GlyphOutline> load_glyph_inner(Bytes glyf, Bytes loca, std::uint16_t index_to_loc_format,
                                          std::uint16_t glyph, const tt::HmtxTable& hmtx,
                                          const GlyfLoadContext& ctx);

struct CompositeParse {
  bool has_instructions = false;
  std::size_t instructions_offset = 0;
  std::vector<GlyphComponent> components;
};
FontResult<CompositeParse> parse_composite_components(Bytes glyph);

FontResult<void> apply_composite_variation(std::uint16_t glyph, std::vector<GlyphComponent>& components,
                                           const tt::GvarTable& gvar, std::span<const std::int32_t> coords);

std::pair<std::int32_t, std::int32_t> component_xy_offset(const GlyphComponent& c, bool snap_offsets,
                                                          std::int32_t snap_x_scale, std::int32_t snap_y_scale);

FontResult<GlyphOutline> apply_simple_variation(GlyphOutline outline, std::uint16_t glyph,
                                                const tt::GvarTable& gvar, std::span<const std::int32_t> coords);

// Where a glyph's bytes lie in glyf; an empty range means an empty glyph.
struct GlyphRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
// Fails only when loca lacks the glyph's two entries.
std::optional<GlyphRange> locate_glyph(Bytes glyf, Bytes loca, std::uint16_t index_to_loc_format,
                                       std::uint16_t glyph);

}  // namespace glyf
}  // namespace gastrel
