// The caller-facing record of one loaded glyph and the call that loads it.
//
// A slot owns every buffer it shows (outline, bitmap, SVG document); the
// engine slot it came from and a share of the face it was loaded from are
// kept for later engine calls on the same glyph.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "gastrel/api/convert.h"
#include "gastrel/api/face.h"
#include "gastrel/api/outline.h"
#include "gastrel/glyph/slot.h"

namespace gastrel::api {

// Glyph format tags.
inline constexpr std::uint32_t GLYPH_FORMAT_NONE = 0;
inline constexpr std::uint32_t GLYPH_FORMAT_OUTLINE = 0x6F75746C;    // 'outl'
inline constexpr std::uint32_t GLYPH_FORMAT_COMPOSITE = 0x636F6D70;  // 'comp'
inline constexpr std::uint32_t GLYPH_FORMAT_BITMAP = 0x62697473;     // 'bits'
inline constexpr std::uint32_t GLYPH_FORMAT_SVG = 0x53564720;        // 'SVG '

// Caller-facing pixel modes.
inline constexpr std::uint32_t PIXEL_MODE_MONO = 1;
inline constexpr std::uint32_t PIXEL_MODE_GRAY = 2;
inline constexpr std::uint32_t PIXEL_MODE_GRAY2 = 3;
inline constexpr std::uint32_t PIXEL_MODE_GRAY4 = 4;
inline constexpr std::uint32_t PIXEL_MODE_LCD = 5;
inline constexpr std::uint32_t PIXEL_MODE_LCD_V = 6;
inline constexpr std::uint32_t PIXEL_MODE_BGRA = 7;

struct GT_SvgDocument {
  std::vector<std::uint8_t> document;
  std::uint16_t x_ppem = 0, y_ppem = 0;
  std::int64_t x_scale = 0, y_scale = 0;  // 16.16
  std::int64_t ascender = 0, descender = 0, height = 0, max_advance = 0;  // 26.6
  std::int64_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;  // 16.16
  std::int64_t delta_x = 0, delta_y = 0;  // 26.6
  std::uint16_t units_per_em = 0;
  std::uint16_t start_glyph_id = 0, end_glyph_id = 0;
};

struct GT_Bitmap {
  std::uint32_t rows = 0;
  std::uint32_t width = 0;
  std::int32_t pitch = 0;  // positive: the first row is the top row
  std::optional<std::vector<std::uint8_t>> buffer;
  std::uint16_t num_grays = 0;
  std::uint32_t pixel_mode = 0;
};

struct GT_GlyphMetrics {
  std::int64_t width = 0, height = 0;
  std::int64_t hori_bearing_x = 0, hori_bearing_y = 0, hori_advance = 0;
  std::int64_t vert_bearing_x = 0, vert_bearing_y = 0, vert_advance = 0;
  bool operator==(const GT_GlyphMetrics&) const = default;
};

struct GT_BBox {
  std::int64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  bool operator==(const GT_BBox&) const = default;
};

struct GT_GlyphSlot {
  // The loaded engine slot and the face it came from (shared, not cloned:
  // the slot's size does not depend on the font's).
  GlyphSlot core;
  std::shared_ptr<Face> face;

  std::optional<GT_Outline> outline;
  std::optional<GT_SvgDocument> svg;
  GT_Bitmap bitmap;
  GT_GlyphMetrics metrics;
  GT_Vector advance;
  GT_BBox cbox;
  GT_BBox bbox;
  std::uint32_t glyph_index = 0;
  std::uint32_t format = GLYPH_FORMAT_NONE;
  std::uint32_t num_subglyphs = 0;
  std::int32_t bitmap_left = 0, bitmap_top = 0;
  std::uint32_t load_flags = 0;  // core bits
  bool has_bitmap = false;
  bool image_ready = false;
};

// The caller-facing number of an engine pixel mode.
std::uint32_t pixel_mode_to_ffi(BitmapPixelMode mode);
// The tag of an engine glyph format.
std::uint32_t glyph_format_tag(GlyphFormat format);

// The record of a loaded engine slot; copies every buffer.
GT_GlyphSlot slot_to_ffi(const GT_Face& face, const GlyphSlot& core, std::uint32_t core_bits);
// The same, keeping the engine slot by moving it in.
GT_GlyphSlot slot_to_ffi(const GT_Face& face, GlyphSlot&& core, std::uint32_t core_bits);

// Loads a glyph of the face's active size with caller load flags.
std::expected<GT_GlyphSlot, GT_Error> GT_Load_Glyph(const GT_Face& face, std::uint32_t glyph_index,
                                                    std::int32_t load_flags);

// A glyph's advance under caller load flags, without building a slot: 26.6,
// or font units with NO_SCALE. Unhinted and light loads read the metrics
// tables; every other load runs the glyph loader.
std::expected<std::int64_t, GT_Error> query_glyph_advance(const GT_Face& face, std::uint32_t glyph_index,
                                                          std::int32_t load_flags);

}  // namespace gastrel::api
