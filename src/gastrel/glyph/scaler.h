// The outline scaler: one glyph from font units to a 26.6 outline with its
// advance, phantom points, boxes and vertical metrics, hinted or not.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gastrel/autohint/latin.h"
#include "gastrel/glyph/slot.h"
#include "gastrel/tables.h"
#include "gastrel/tt/hinter/context.h"

namespace gastrel {

struct ScaleRecord {
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t scale = 0;  // of the larger ppem direction
  std::uint32_t ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;
};

struct ScaleOptions {
  std::shared_ptr<const autohint::AfLatinMetrics> style_metrics;
  HintOptions hint_options = 0;
  bool hinting = false;
  bool mono = false;
  std::uint8_t mode = 0;
  bool native_outline = false;
  bool take_autohint_advance = false;
  bool skip_hdmx = false;
  bool use_hdmx = false;
  const ExecContext* context = nullptr;
};

struct ScaledGlyph {
  std::vector<std::uint16_t> contour_ends;
  std::vector<SlotPoint> points;  // bitmap-relative
  std::vector<std::uint8_t> tags;
  std::vector<std::uint8_t> hinter_bytes;
  std::uint32_t contour_count = 0;
  std::uint32_t outline_flags = 0;
  std::int32_t width_px = 0, rows_px = 0;
  std::uint32_t autohinted = 0;
  std::int32_t ah_vert_bearing_x = 0, ah_vert_bearing_y = 0, ah_vert_advance = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> native_vertical;  // top side bearing, advance height
  std::int32_t linear_advance = 0, advance = 0;
  std::int32_t pp1_x = 0, pp2_x = 0, pp3_y = 0, pp4_y = 0;
  std::int32_t vertical_origin_advance = 0;
  std::int32_t scaled_lsb = 0;
  Box metric_box, cbox, bbox;
  std::int32_t left_px = 0, bottom_px = 0, right_px = 0, top_px = 0;
};

namespace scaler {

FontResult<ScaledGlyph> scale_glyph_impl_with_scale(FontData& data, std::uint32_t glyph, const ScaleRecord& record,
                                                    const ScaleOptions& options, ComponentBudget& budget);
// Picks the scale pair and hints; the bytecode context never leaves.
FontResult<ScaledGlyph> scale_glyph_impl(FontData& data, std::uint32_t glyph, ScaleOptions options);

// The autohinter's fit of a glyph's scaled points, in place, with its style
// metrics and the switches of the option word; reports the hinted advance.
autohint::latin::HintAdvance autohint_glyph(std::span<autohint::ScaledPoint> points, const GlyphOutline& outline,
                                            std::int32_t x_scale, std::int32_t y_scale, std::uint32_t glyph,
                                            const autohint::AfLatinMetrics* metrics, HintOptions options,
                                            FontData* data, bool mono, std::int32_t offset);

// A context for the mode prepared from the face's programs at the record's
// size; uncached.
FontResult<ExecContext> prepare_native_bytecode_context(const FontData& data, const ScaleRecord& record,
                                                        std::uint8_t mode);
// The face's limits and the record's size as the interpreter takes them.
ContextConfig bytecode_config(const FontData& data, const ScaleRecord& record, std::uint8_t mode);

// The face's unrounded scale pair and the bytecode pair.
ScaleRecord unrounded_record(const FontData& data);
ScaleRecord bytecode_record(const FontData& data);

// Whether a bytecode-hinted result stays within 256 pixels everywhere the
// default loader looks; beyond that it is autohinted instead.
bool bytecode_result_within_limits(const ScaledGlyph& scaled);

// The exact box of a 26.6 outline, curve extrema included.
Box exact_bbox(std::span<const SlotPoint> points, std::span<const std::uint8_t> tags,
               std::span<const std::uint16_t> contour_ends, const Box& cbox);
void bbox_conic_to(SlotPoint last, SlotPoint control, SlotPoint to, Box& box);
void bbox_cubic_check(std::int32_t p1, std::int32_t p2, std::int32_t p3, std::int32_t p4, std::int32_t& min,
                      std::int32_t& max);
std::optional<std::pair<std::int32_t, std::int32_t>> native_vertical_metrics(bool has_vmtx, std::int32_t y_scale,
                                                                              std::int32_t pp3, std::int32_t pp4,
                                                                              std::int32_t y_max);

struct AutohintVerticalMetrics {
  std::int32_t vert_bearing_x, vert_bearing_y, vert_advance;
  bool operator==(const AutohintVerticalMetrics&) const = default;
};
// Vertical metrics of an autohinted glyph from its font-unit points, its
// advance width, the autohinter's y scale and the fitted control box.
AutohintVerticalMetrics autohint_vertical_metrics(const FontData& data, std::span<const OutlinePoint> points,
                                                  std::int32_t advance_width, std::int32_t y_scale,
                                                  std::int32_t cbox_x_min, std::int32_t cbox_y_max, bool vertical,
                                                  std::int32_t pp3_y, std::int32_t pp4_y);

// The glyph's left phantom x in font units, following use-my-metrics components.
FontResult<std::int32_t> effective_composite_pp1x_fu(const FontData& data, std::uint16_t glyph,
                                                     ComponentBudget& budget);

struct VerticalPhantoms {
  std::int32_t pp3, pp4;      // font units
  std::int32_t pp3_64, pp4_64;  // 26.6 of font units
};
FontResult<VerticalPhantoms> vertical_phantom_font_units(const FontData& data, std::uint16_t glyph,
                                                         const GlyphOutline& outline,
                                                         ComponentBudget& budget);

}  // namespace scaler
}  // namespace gastrel
