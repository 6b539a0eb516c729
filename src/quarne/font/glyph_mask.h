// Rendering a line of text into a grey or colour mask: glyph bitmaps pasted
// at their pens with the union of coverages, colour glyphs composited over
// each other, stroked outlines, a fractional start offset and the mask's
// place relative to the text origin.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "gastrel/api/glyph_slot.h"
#include "quarne/font/text_layout.h"

namespace quarne::font {

// One rendered glyph waiting to be pasted.
struct RenderedBitmap {
  gastrel::api::GT_Bitmap bitmap;
  std::int32_t pen_x = 0;  // 26.6
  std::int32_t left = 0;   // pixels from the glyph origin
  std::int32_t top = 0;    // pixels above the baseline
};

namespace imagingfont {

// A grey mask with the run box it was sized from.
struct BoxedMask {
  TextMask mask;
  PixelBox box{0, 0, 0, 0};
};

Result<TextMask> getmask(const ScalableFont& font, std::string_view text);
Result<TextMask> getmask2(const ScalableFont& font, std::string_view text);
Result<TextMask> getmask2_with_start(const ScalableFont& font, std::string_view text, double sx, double sy);
Result<BoxedMask> mask_from_run_with_start_and_bbox(const ScalableFont& font, std::string_view text,
                                                    std::int32_t load_flags, double sx, double sy);
Result<TextMask> mask_from_run_with_start(const ScalableFont& font, std::string_view text, std::int32_t load_flags,
                                          double sx, double sy);
// Pastes grey coverage at 26.6 offsets (ox, oy) into a width x height mask.
void paste_rendered_bitmaps(const std::vector<RenderedBitmap>& bitmaps, std::vector<std::uint8_t>& mask,
                            std::int32_t width, std::int32_t height, std::int32_t ox, std::int32_t oy);
Result<TextMask> color_mask_from_run_with_start(ScalableFont& font, std::string_view text, std::int32_t load_flags,
                                                std::uint32_t ink, double sx, double sy);
TextMask grayscale_mask_to_rgba(const TextMask& grey, std::uint32_t ink);
Result<TextMask> getmask2_with_options(ScalableFont& font, std::string_view text, const ImageFontTextOptions& o);

// Composites one pixel of a glyph bitmap over an RGBA mask pixel: colour
// (premultiplied BGRA) pixels with their own colour, others in the ink.
void paste_colour_pixel(std::uint8_t* rgba, const gastrel::api::GT_Bitmap& b, std::size_t row_start,
                        std::uint32_t x, std::uint32_t ink);

// The coverage of a pixel of a glyph bitmap (0 beyond its buffer).
std::uint8_t bitmap_coverage(const gastrel::api::GT_Bitmap& b, std::size_t row_start, std::uint32_t x);

}  // namespace imagingfont

}  // namespace quarne::font
