// One-to-one text layout on a scalable font: every character is one glyph
// through the selected charmap, glyphs follow a horizontal 26.6 pen with the
// face's pair kerning between neighbours, and lines are measured as boxes
// (whole pixels, y down from the ascender line) and lengths.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quarne/font/scalable_font.h"

namespace quarne::font {

struct GlyphPlacement {
  std::int64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // 26.6, y up, from the glyph origin
  std::uint32_t glyph_index = 0;
  std::int32_t pen_x = 0;    // 26.6
  std::int32_t advance = 0;  // 26.6
};

struct GlyphRun {
  std::vector<GlyphPlacement> glyphs;
  std::int32_t pen_x = 0;
  std::int32_t max_pen_x = 0;
};

using PixelBox = std::array<std::int32_t, 4>;

namespace imagingfont {

Result<GlyphRun> glyph_run(const ScalableFont& font, std::string_view text, std::int32_t load_flags);
// The box of a laid-out run.
PixelBox run_box(const ScalableFont& font, const GlyphRun& run);
Result<PixelBox> bbox_from_run_with_flags(const ScalableFont& font, std::string_view text, std::int32_t load_flags);
Result<PixelBox> getbbox(const ScalableFont& font, std::string_view text);
// The line's advance in 26.6 through the font's layout cache.
Result<std::int32_t> length_from_basic_layout_with_flags(ScalableFont& font, std::string_view text,
                                                         std::int32_t load_flags);
Result<float> getlength(ScalableFont& font, std::string_view text);
Result<std::array<float, 4>> anchored_bbox(const ScalableFont& font, const PixelBox& box,
                                           const std::optional<std::string>& anchor, bool multiline);

}  // namespace imagingfont

// a + b held to the 32-bit range.
std::int32_t sat_add(std::int32_t a, std::int64_t b);

}  // namespace quarne::font
