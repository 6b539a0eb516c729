/*
 * Renders a line of text into one mask, either a byte of coverage or four bytes of RGBA per pixel.
 * The ScalableFont methods at the end send plain requests straight to the grey path and the rest
 * through the option handling. Each path lays out the glyph run, takes its box, sizes and zeroes
 * the mask, loads the glyphs and pastes their bitmaps in run order. Pens and paste offsets are
 * 26.6 fixed point, 64 units to a pixel, while boxes and bitmap edges are whole pixels. A colour
 * request also sets the ink on the font's face before loading glyphs.
 */
#include "quarne/font/glyph_mask.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/format.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/stroker.h"
#include "quarne/checked_dims.h"

namespace quarne::font {

namespace api = gastrel::api;
using i64 = std::int64_t;

namespace {

constexpr std::int32_t LOAD_RENDER = 0x4;
constexpr std::int32_t LOAD_NO_BITMAP = 0x8;
// Exclusive bound on a glyph's advance in either direction; stroked_mask fails on a glyph that
// reaches it.
constexpr i64 MAX_ADVANCE = 0x200000;

// Rounds up so that a fractional start still gets a whole extra column or row: 0.25 widens the
// mask by 1, while -0.5 takes nothing away.
std::int32_t ceil_i32(double v) { return common::saturating_cast<std::int32_t>(std::ceil(v)); }
// v x 64, rounded half away from zero.
std::int32_t fixed_26_6(double v) { return common::saturating_cast<std::int32_t>(std::round(v * 64.0)); }

ZudError bad_size() { return ZudError::value("bad image size"); }

// The mask size for a box of bw x bh pixels widened by the start offset.
Result<std::pair<std::int32_t, std::int32_t>> mask_size(std::int32_t bw, std::int32_t bh, double sx, double sy) {
  const std::int32_t w = sat_add(bw, ceil_i32(sx)), h = sat_add(bh, ceil_i32(sy));
  // A negative start may shrink the box but not past nothing: a width of 10 with a start of -12.5
  // gives 10 - 12 = -2 and fails. A box that was empty to begin with is clamped to 0 instead.
  if ((bw > 0 && w < 0) || (bh > 0 && h < 0)) return fail(bad_size());
  const std::int32_t W = std::max(w, 0), H = std::max(h, 0);
  // A mask too large only because of the start offset is the start's fault.
  const auto pixels = [](std::int32_t a, std::int32_t b) {
    // Negative sides count as 0, since converting them to unsigned would give a huge product.
    return std::uint64_t(std::max(a, 0)) * std::uint64_t(std::max(b, 0));
  };
  // A box that is over the limit on its own passes through here and is refused by zero_mask with
  // the general message.
  if (pixels(W, H) > MAX_PIXELS && pixels(bw, bh) <= MAX_PIXELS)
    return fail(ZudError::value(common::format(
        "start widens the mask to {}\u00d7{} pixels, more than MAX_PIXELS ({})", W, H,
        MAX_PIXELS)));
  return std::pair{W, H};
}

// Zero bytes for a w x h mask; masks above the pixel limit are refused
// before anything is allocated.
Result<std::vector<std::uint8_t>> zero_mask(std::int32_t w, std::int32_t h, unsigned channels) {
  // Neither side may be negative; mask_size and the callers see to that. Two 31-bit sides cannot
  // overflow the 64-bit product, and the limit is tested before the product is multiplied by the
  // channel count.
  const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  auto bytes = common::try_zeroed<std::uint8_t>(static_cast<std::size_t>(pixels * channels));
  if (!bytes) return fail(ZudError::memory("cannot allocate a text mask"));
  return std::move(*bytes);
}

// Loads every glyph of the run rendered; the bitmaps, the leftmost bitmap
// edge and the highest bitmap top (both starting at 0).
struct RenderedRun {
  // May hold fewer entries than the run has glyphs, because glyphs without a bitmap, such as
  // spaces, are left out. Each entry therefore carries its own pen position.
  std::vector<RenderedBitmap> bitmaps;
  std::int32_t min_left = 0, max_top = 0;
};

Result<RenderedRun> render_run(const ScalableFont& font, const GlyphRun& run, std::int32_t load_flags) {
  RenderedRun out;
  out.bitmaps.reserve(run.glyphs.size());
  for (const GlyphPlacement& g : run.glyphs) {
    auto slot = api::GT_Load_Glyph(font.face, g.glyph_index, load_flags | LOAD_RENDER);
    if (!slot) return fail(gt_error_to_zud(slot.error()));
    // Rounds the pen to the nearest pixel: 95 units give 127 >> 6 = 1, and 96 give 128 >> 6 = 2.
    const std::int32_t px = static_cast<std::int32_t>((i64{g.pen_x} + 32) >> 6);
    // The edges count even for a glyph that has no bitmap, unlike in stroked_mask.
    out.min_left = std::min(out.min_left, sat_add(slot->bitmap_left, px));
    out.max_top = std::max(out.max_top, slot->bitmap_top);
    if (slot->has_bitmap) {
      out.bitmaps.push_back({std::move(slot->bitmap), g.pen_x, slot->bitmap_left, slot->bitmap_top});
    }
  }
  return out;
}

// Calls f(bitmap, source row start, source column, mask pixel index) for
// every bitmap pixel that lands inside the mask, bitmap by bitmap in order.
template <class F>
void for_each_placed(const std::vector<RenderedBitmap>& bitmaps, std::int32_t W, std::int32_t H, std::int32_t ox,
                     std::int32_t oy, F f) {
  // oy is normally negative, the distance from the mask's top down to the baseline. With oy = -640
  // the shift is -10, so a bitmap with top 7 gets yt = -3 and its first row lands on mask row 3.
  const i64 y_shift = (i64{oy} + 32) >> 6;
  for (const RenderedBitmap& r : bitmaps) {
    const api::GT_Bitmap& b = r.bitmap;
    // The offset and the pen are added before rounding, so their fractions combine: 16 + 16 units
    // make (32 + 32) >> 6 = 1 pixel, though each alone would round to 0.
    const i64 x = ((i64{sat_add(ox, r.pen_x)} + 32) >> 6) + r.left;
    // Source columns cut off at the mask's left edge: a bitmap placed at x = -3 is read from its
    // column 3.
    const i64 s = std::max<i64>(-x, 0);
    if (i64{b.width} <= s) continue;
    // Capping at W makes n zero or negative for a bitmap that starts right of the mask, and it is
    // skipped. For x = -3, a bitmap 8 wide and W = 4, c0 is 0 and n is min(4, 5) = 4.
    const i64 c0 = std::min<i64>(std::max<i64>(x, 0), W);
    const i64 n = std::min<i64>(W - c0, i64{b.width} - s);
    if (n <= 0) continue;
    const i64 yt = r.top + y_shift;
    const i64 pitch = b.pitch < 0 ? -i64{b.pitch} : b.pitch;
    // A positive yt means the bitmap reaches above the mask, and that many of its top rows are
    // skipped.
    for (i64 i = std::max<i64>(yt, 0); i < b.rows; ++i) {
      const i64 dy = i - yt;
      if (dy < 0) continue;
      if (dy >= H) break;
      // With a negative pitch the buffer begins with the bottom row, so the top row of five is
      // read from stored row 4.
      const i64 src_row = b.pitch >= 0 ? i : i64{b.rows} - 1 - i;
      const auto row_start = static_cast<std::size_t>(src_row * pitch);
      // Counts pixels, not bytes; a caller with a four-byte mask has to multiply it by 4.
      const std::size_t dst = static_cast<std::size_t>(dy * W + c0);
      for (i64 k = 0; k < n; ++k) f(b, row_start, static_cast<std::uint32_t>(s + k), dst + std::size_t(k));
    }
  }
}

// A bitmap byte, 0 beyond the buffer.
std::uint8_t byte_at(const api::GT_Bitmap& b, std::size_t i) {
  // Also gives 0 for a missing buffer, so a bitmap shorter than its stated size adds nothing where
  // its data ends.
  return b.buffer && i < b.buffer->size() ? (*b.buffer)[i] : 0;
}

// Computes v + d * (255 - v) / 255 with shifts in place of the division. Two samples of 128 give f
// = 16256, then 128 + 64 = 192, so overlapping glyphs add up smoothly and never pass 255.
std::uint8_t union_coverage(std::uint8_t v, std::uint8_t d) {
  const std::uint32_t f = (255u - v) * d;
  const std::uint32_t sum = v + ((f + ((f + 128) >> 8) + 128) >> 8);
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(sum, 255));
}

// Source-over of a straight-alpha colour onto a mask pixel.
void composite_over(std::uint8_t* d, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  // The source alpha a must be above 0, or ao could be 0 and the division below would fail;
  // paste_colour_pixel checks this first. For example, 200 at a = 128 over an opaque 100 gives t =
  // 32385, ao = 255 and c = 38427 / 255 = 150.
  const std::uint32_t t = d[3] * (255 - a);
  const std::uint32_t ao = a + (t + 127) / 255;
  const std::uint32_t src[3] = {r, g, b};
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t c = (src[k] * a + (d[k] * t + 127) / 255 + ao / 2) / ao;
    d[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c, 255));
  }
  d[3] = static_cast<std::uint8_t>(ao);
}

// Sets the size only; the byte vector stays empty until a caller fills it, and remains so for
// masks without area.
TextMask empty_mask(std::int32_t w = 0, std::int32_t h = 0) {
  TextMask m;
  m.width = w;
  m.height = h;
  return m;
}

// Releases the stroker on every way out of stroked_mask, including its many early error returns. A
// handle must belong to one guard only.
struct StrokerGuard {
  api::GT_Stroker handle;
  ~StrokerGuard() { api::GT_Stroker_Done(handle); }
};

// The stroked outline of a loaded glyph: the outside border alone when
// filled, else both borders (a ring along the glyph's edges).
Result<api::GT_Outline> stroke_outline(api::GT_Stroker stroker, const api::GT_Outline& outline, bool filled) {
  if (const std::int32_t e = api::GT_Stroker_ParseOutline(stroker, outline)) return fail(gt_error_to_zud(e));
  // Called for its failure alone; the counts themselves are not used.
  if (auto counted = api::GT_Stroker_CountBorders(stroker); !counted) return fail(gt_error_to_zud(counted.error()));
  api::GT_Outline out;
  if (filled) {
    // Which of the two borders lies outside depends on the outline, so it is worked out for each
    // glyph.
    api::GT_Stroker_ExportBorder(stroker, api::outline_outside_border(outline), out);
  } else {
    api::GT_Stroker_ExportBorder(stroker, 0, out);
    api::GT_Stroker_ExportBorder(stroker, 1, out);
  }
  return out;
}

// Loads each glyph twice: rendered without a stroke, to find the run's left and top edges, and as
// an outline, to stroke and rasterise it. The stroke width is added to those edges only when the
// paste offset is computed.
Result<TextMask> stroked_mask(const ScalableFont& font, std::string_view text, const ImageFontTextOptions& o,
                              std::int32_t flags, double sx, double sy) {
  const float s = o.stroke_width;
  if (text.empty()) {
    // Empty text still yields a blank square as wide as the stroke on both sides: a width of 1.5
    // gives a 3 x 3 mask of zeros.
    const std::int32_t w = common::saturating_cast<std::int32_t>(std::ceil(2.0f * s));
    if (w < 0) return fail(bad_size());
    auto bytes = zero_mask(w, w, 1);
    if (!bytes) return fail(bytes.error());
    TextMask m = empty_mask(w, w);
    m.bytes = std::move(*bytes);
    return m;
  }
  auto run1 = imagingfont::glyph_run(font, text, flags);
  if (!run1) return fail(run1.error());
  StrokerGuard stroker{api::GT_Stroker_Create()};
  api::GT_Stroker_Configure(stroker.handle, api::stroke_radius_for_width(s), api::STROKER_JOIN_ROUND, 0x10000);

  std::vector<RenderedBitmap> bitmaps;
  bitmaps.reserve(run1->glyphs.size());
  std::int32_t min_left = 0, max_top = 0;
  for (const GlyphPlacement& g : run1->glyphs) {
    auto rendered = api::GT_Load_Glyph(font.face, g.glyph_index, flags | LOAD_RENDER | LOAD_NO_BITMAP);
    if (!rendered) return fail(gt_error_to_zud(rendered.error()));
    if (rendered->has_bitmap) {
      const std::int32_t px = static_cast<std::int32_t>((i64{g.pen_x} + 32) >> 6);
      min_left = std::min(min_left, sat_add(rendered->bitmap_left, px));
      max_top = std::max(max_top, rendered->bitmap_top);
    }
    // Loaded again without rendering, because stroking needs the outline and not the bitmap of the
    // first load. Anything other than an outline ends the whole request with an error.
    auto slot = api::GT_Load_Glyph(font.face, g.glyph_index, flags | LOAD_NO_BITMAP);
    if (!slot) return fail(gt_error_to_zud(slot.error()));
    if (slot->has_bitmap) return fail(gt_error_to_zud(api::INVALID_ARGUMENT));
    if (!slot->outline || slot->format != api::GLYPH_FORMAT_OUTLINE) return fail(gt_error_to_zud(18));
    const auto big = [](i64 v) { return v >= MAX_ADVANCE || v <= -MAX_ADVANCE; };
    if (big(slot->advance.x) || big(slot->advance.y)) return fail(gt_error_to_zud(api::INVALID_ARGUMENT));
    auto outline = stroke_outline(stroker.handle, *slot->outline, o.stroke_filled);
    if (!outline) return fail(outline.error());
    auto bitmap = api::outline_glyph_to_bitmap(*outline);
    if (!bitmap) return fail(gt_error_to_zud(bitmap.error()));
    // Repacked in the form render_run produces, so stroked and plain glyphs share the same paste
    // code. Left and top come from the stroked bitmap and already include the border.
    RenderedBitmap r;
    r.bitmap.rows = static_cast<std::uint32_t>(bitmap->rows);
    r.bitmap.width = static_cast<std::uint32_t>(bitmap->width);
    r.bitmap.pitch = bitmap->pitch;
    r.bitmap.pixel_mode = api::PIXEL_MODE_GRAY;
    r.bitmap.buffer = std::move(bitmap->buffer);
    r.pen_x = g.pen_x;
    r.left = bitmap->left;
    r.top = bitmap->top;
    bitmaps.push_back(std::move(r));
  }

  // Glyph boxes of the outlines, pens of the first run.
  auto run2 = imagingfont::glyph_run(font, text, flags | LOAD_NO_BITMAP);
  if (!run2) return fail(run2.error());
  GlyphRun merged;
  merged.max_pen_x = run1->max_pen_x;
  // The two runs are laid out with different flags; pairing up to the shorter one keeps both
  // indexes in range.
  const std::size_t n = std::min(run1->glyphs.size(), run2->glyphs.size());
  for (std::size_t i = 0; i < n; ++i) {
    GlyphPlacement p = run2->glyphs[i];
    p.pen_x = run1->glyphs[i].pen_x;
    p.advance = run1->glyphs[i].advance;
    merged.glyphs.push_back(p);
  }
  const PixelBox box = imagingfont::run_box(font, merged);
  const auto grown = [&](i64 extent) {
    // The stroke adds its width on both sides and the sum is rounded up: an extent of 20 with a
    // stroke of 1.25 needs ceil(22.5) = 23 pixels.
    const float v = std::ceil(2.0f * s + static_cast<float>(extent));
    return std::max(common::saturating_cast<std::int32_t>(v), 0);
  };
  const std::int32_t hb = grown(i64{box[3]} - box[1]), wb = grown(i64{box[2]} - box[0]);
  auto size = mask_size(wb, hb, sx, sy);
  if (!size) return fail(size.error());
  const auto [W, H] = *size;
  auto bytes = zero_mask(W, H, 1);
  if (!bytes) return fail(bytes.error());
  TextMask m = empty_mask(W, H);
  m.bytes = std::move(*bytes);
  // Moves the leftmost unstroked edge plus one stroke width to the start position: min_left = -2,
  // a stroke of 2 and no start give 4 pixels, or 256 units.
  const std::int32_t ox = fixed_26_6(sx + (-static_cast<double>(min_left) + s));
  // The same for the top edge, negated because bitmap tops count upwards: max_top = 10 with a
  // stroke of 2 gives -768 units, so a stroked bitmap with top 12 begins on mask row 0.
  const std::int32_t oy = fixed_26_6(-static_cast<double>(max_top) - s - sy);
  imagingfont::paste_rendered_bitmaps(bitmaps, m.bytes, W, H, ox, oy);
  if (o.uses_color_mask()) return imagingfont::grayscale_mask_to_rgba(m, static_cast<std::uint32_t>(o.ink.value_or(0)));
  return m;
}

}  // namespace

namespace imagingfont {

// Brings each pixel format to the range 0 to 255. row_start is the byte offset of the row, and x
// counts pixels, not bytes.
std::uint8_t bitmap_coverage(const api::GT_Bitmap& b, std::size_t row_start, std::uint32_t x) {
  switch (b.pixel_mode) {
    // The highest bit is the leftmost pixel: x = 10 reads byte 1 and shifts it by 5.
    case api::PIXEL_MODE_MONO: return (byte_at(b, row_start + x / 8) >> (7 - x % 8)) & 1 ? 255 : 0;
    // Four pixels share a byte, leftmost in the top bits; multiplying by 85 maps the levels 0 to 3
    // onto 0 to 255.
    case api::PIXEL_MODE_GRAY2: return static_cast<std::uint8_t>(((byte_at(b, row_start + x / 4) >> (6 - 2 * (x % 4))) & 3) * 85);
    // Two pixels share a byte, the even one in the upper half; 15 * 17 = 255.
    case api::PIXEL_MODE_GRAY4: return static_cast<std::uint8_t>(((byte_at(b, row_start + x / 2) >> (x % 2 ? 0 : 4)) & 15) * 17);
    case api::PIXEL_MODE_BGRA: {
      const std::size_t p = row_start + std::size_t{x} * 4;
      const std::uint32_t blue = byte_at(b, p), green = byte_at(b, p + 1), red = byte_at(b, p + 2);
      const std::uint32_t a = byte_at(b, p + 3);
      if (a == 0) return 0;
      // The weights add up to 65536, so even opaque white fits in 32 bits. Opaque white gives a
      // luma of 255 and coverage 0, while opaque black gives 255: the darker the pixel, the more
      // it covers. The test for a == 0 must come first because of the division.
      const std::uint32_t luma = ((blue * blue * 4731 + green * green * 46868 + red * red * 13937) >> 16) / a;
      return static_cast<std::uint8_t>(a - luma);
    }
    default: return byte_at(b, row_start + x);
  }
}

void paste_colour_pixel(std::uint8_t* d, const api::GT_Bitmap& b, std::size_t row_start, std::uint32_t x,
                        std::uint32_t ink) {
  if (b.pixel_mode == api::PIXEL_MODE_BGRA) {
    const std::size_t p = row_start + std::size_t{x} * 4;
    const std::uint32_t a = byte_at(b, p + 3);
    if (a == 0) return;
    // Bitmap colours are premultiplied by alpha while the mask holds straight ones, so each is
    // divided back: 64 at alpha 128 becomes 127. The cap catches a colour larger than its alpha.
    const auto straight = [&](std::uint32_t c) { return std::min<std::uint32_t>(255, c * 255 / a); };
    composite_over(d, straight(byte_at(b, p + 2)), straight(byte_at(b, p + 1)), straight(byte_at(b, p)), a);
  } else if (const std::uint8_t v = bitmap_coverage(b, row_start, x)) {
    // The ink keeps red in its lowest byte, then green and blue; its top byte is ignored and the
    // coverage serves as alpha.
    composite_over(d, ink & 0xFF, (ink >> 8) & 0xFF, (ink >> 16) & 0xFF, v);
  }
}

// The mask must already hold width x height bytes, as only the pixel positions are clipped here.
// Where glyphs overlap, their coverages are merged rather than overwritten.
void paste_rendered_bitmaps(const std::vector<RenderedBitmap>& bitmaps, std::vector<std::uint8_t>& mask,
                            std::int32_t width, std::int32_t height, std::int32_t ox, std::int32_t oy) {
  for_each_placed(bitmaps, width, height, ox, oy,
                  [&](const api::GT_Bitmap& b, std::size_t row_start, std::uint32_t x, std::size_t dst) {
                    const std::uint8_t v = bitmap_coverage(b, row_start, x);
                    if (v) mask[dst] = union_coverage(v, mask[dst]);
                  });
}

// Returns the box along with the mask so that a caller can place it. A run without glyphs gives a
// default result, which is not an error.
Result<BoxedMask> mask_from_run_with_start_and_bbox(const ScalableFont& font, std::string_view text,
                                                    std::int32_t load_flags, double sx, double sy) {
  auto run = glyph_run(font, text, load_flags);
  if (!run) return fail(run.error());
  BoxedMask out;
  if (run->glyphs.empty()) return out;
  out.box = run_box(font, *run);
  const auto [x0, y0, x1, y1] = out.box;
  // The lower edge is widened to 64 bits before it is negated, since the smallest 32-bit value has
  // no positive counterpart.
  auto size = mask_size(sat_add(x1, -i64{x0}), sat_add(y1, -i64{y0}), sx, sy);
  if (!size) return fail(size.error());
  const auto [W, H] = *size;
  out.mask = empty_mask(W, H);
  // A box without area returns early with its size and position, before any glyph is loaded.
  if (W == 0 || H == 0) return out;
  auto bytes = zero_mask(W, H, 1);
  if (!bytes) return fail(bytes.error());
  out.mask.bytes = std::move(*bytes);
  auto rendered = render_run(font, *run, load_flags);
  if (!rendered) return fail(rendered.error());
  // Brings the leftmost bitmap edge to column 0 and then adds the start: min_left = -2 with a
  // start of 0.5 gives 2.5 * 64 = 160 units.
  const std::int32_t ox = fixed_26_6(sx - rendered->min_left);
  const std::int32_t oy = fixed_26_6(-static_cast<double>(rendered->max_top) - sy);
  paste_rendered_bitmaps(rendered->bitmaps, out.mask.bytes, W, H, ox, oy);
  return out;
}

Result<TextMask> mask_from_run_with_start(const ScalableFont& font, std::string_view text, std::int32_t load_flags,
                                          double sx, double sy) {
  auto m = mask_from_run_with_start_and_bbox(font, text, load_flags, sx, sy);
  if (!m) return fail(m.error());
  return std::move(m->mask);
}

Result<TextMask> getmask2_with_start(const ScalableFont& font, std::string_view text, double sx, double sy) {
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  auto m = mask_from_run_with_start_and_bbox(font, text, 0, sx, sy);
  if (!m) return fail(m.error());
  // The box corner is the mask's offset from the text position; the drawing code adds it to the
  // requested coordinates.
  m->mask.x = m->box[0];
  m->mask.y = m->box[1];
  return std::move(m->mask);
}

Result<TextMask> getmask2(const ScalableFont& font, std::string_view text) {
  return getmask2_with_start(font, text, 0, 0);
}

// Unlike getmask2, leaves the mask's x and y unset, for callers that want only the pixels.
Result<TextMask> getmask(const ScalableFont& font, std::string_view text) {
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  return mask_from_run_with_start(font, text, 0, 0, 0);
}

// Takes the font as non-const because the ink is set on its face, before any glyph is loaded.
Result<TextMask> color_mask_from_run_with_start(ScalableFont& font, std::string_view text, std::int32_t load_flags,
                                                std::uint32_t ink, double sx, double sy) {
  api::GT_Set_Foreground_Colour(font.face, ink);
  auto run = glyph_run(font, text, load_flags);
  if (!run) return fail(run.error());
  if (run->glyphs.empty()) {
    TextMask m = empty_mask();
    // Marked as colour even when empty, so callers treat both outcomes alike.
    m.colour = true;
    return m;
  }
  const auto [x0, y0, x1, y1] = run_box(font, *run);
  auto size = mask_size(sat_add(x1, -i64{x0}), sat_add(y1, -i64{y0}), sx, sy);
  if (!size) return fail(size.error());
  const auto [W, H] = *size;
  TextMask m = empty_mask(W, H);
  m.colour = true;
  if (W == 0 || H == 0) return m;
  auto bytes = zero_mask(W, H, 4);
  if (!bytes) return fail(bytes.error());
  m.bytes = std::move(*bytes);
  auto rendered = render_run(font, *run, load_flags);
  if (!rendered) return fail(rendered.error());
  const std::int32_t ox = fixed_26_6(sx - rendered->min_left);
  const std::int32_t oy = fixed_26_6(-static_cast<double>(rendered->max_top) - sy);
  for_each_placed(rendered->bitmaps, W, H, ox, oy,
                  [&](const api::GT_Bitmap& bm, std::size_t row_start, std::uint32_t x, std::size_t dst) {
                    paste_colour_pixel(m.bytes.data() + dst * 4, bm, row_start, x, ink);
                  });
  return m;
}

// Keeps the grey mask's size and position. Pixels without coverage stay zero in all four bytes;
// the others get the ink's colour with the coverage as alpha, so ink 0x0000FF at 128 becomes 255,
// 0, 0, 128.
TextMask grayscale_mask_to_rgba(const TextMask& grey, std::uint32_t ink) {
  TextMask m = empty_mask(grey.width, grey.height);
  m.x = grey.x;
  m.y = grey.y;
  m.colour = true;
  m.bytes.assign(grey.bytes.size() * 4, 0);
  const std::uint8_t r = ink & 0xFF, g = (ink >> 8) & 0xFF, b = (ink >> 16) & 0xFF;
  for (std::size_t i = 0; i < grey.bytes.size(); ++i) {
    if (const std::uint8_t v = grey.bytes[i]) {
      std::uint8_t* d = m.bytes.data() + i * 4;
      d[0] = r, d[1] = g, d[2] = b, d[3] = v;
    }
  }
  return m;
}

// Checks the request before rendering: first the text length, then shaping options, then the type
// of the start. The mask is drawn next, and its position is worked out separately from the
// anchored box.
Result<TextMask> getmask2_with_options(ScalableFont& font, std::string_view text, const ImageFontTextOptions& o) {
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  if (o.wants_shaping()) return fail(ZudError::unsupported_libraqm());
  if (o.start_is_float) return fail(ZudError::type("render() argument 11 must be 2-item sequence, not float"));
  if ((!o.mode || o.mode->empty()) && o.stroke_width == 0.0f && !o.anchor && !o.embedded_color && !o.has_ink() &&
      !o.start) {
    return getmask2(font, text);
  }
  const std::int32_t flags = o.mode_load_flags();
  const auto ink = static_cast<std::uint32_t>(o.ink.value_or(0));
  const auto [sx, sy] = o.start.value_or(std::pair{0.0, 0.0});
  const float s = o.stroke_width;
  const bool stroking = s != 0.0f;
  // A stroke takes precedence over the colour cases; stroked_mask turns its result into RGBA
  // itself when a colour mask is wanted.
  Result<TextMask> mask = stroking ? stroked_mask(font, text, o, flags, sx, sy)
                          : (o.mode && *o.mode == "RGBA") || o.embedded_color
                              ? color_mask_from_run_with_start(font, text, flags, ink, sx, sy)
                              : mask_from_run_with_start(font, text, flags, sx, sy);
  if (!mask) return mask;
  // Measured with the flags used for drawing; a stroked text is measured by its outlines, as its
  // mask was.
  auto box = bbox_from_run_with_flags(font, text, flags | (stroking ? LOAD_NO_BITMAP : 0));
  if (!box) return fail(box.error());
  auto anchored = anchored_bbox(font, *box, o.anchor, o.multiline);
  if (!anchored) return fail(anchored.error());
  float fx = (*anchored)[0] - s, fy = (*anchored)[1] - s;
  // With a stroke, the left edge is rounded down and the top edge away from zero: a top of -2.5
  // becomes -3 and 2.5 becomes 3. Without one, the truncation below rounds both towards zero.
  if (stroking) {
    fx = std::floor(fx);
    fy = fy < 0 ? std::floor(fy) : std::ceil(fy);
  }
  mask->x = common::saturating_cast<std::int32_t>(std::trunc(fx));
  mask->y = common::saturating_cast<std::int32_t>(std::trunc(fy));
  return mask;
}

}  // namespace imagingfont

namespace {

// Plain requests, with or without a start, go straight to the grey mask.
bool takes_short_road(const ImageFontTextOptions& o) {
  // A start alone does not rule out the short road, since getmask2_with_start accepts it. A float
  // start does, so that the longer path can report it as a type error.
  return (!o.mode || o.mode->empty()) && !o.wants_shaping() && !o.embedded_color && !o.start_is_float &&
         o.stroke_width == 0.0f && !o.anchor && !o.has_ink();
}

}  // namespace

Result<TextMask> ScalableFont::getmask2_with_options(std::string_view text, const ImageFontTextOptions& o) {
  if (takes_short_road(o)) {
    const auto [sx, sy] = o.start.value_or(std::pair{0.0, 0.0});
    return imagingfont::getmask2_with_start(*this, text, sx, sy);
  }
  return imagingfont::getmask2_with_options(*this, text, o);
}

Result<TextMask> ScalableFont::getmask_with_options(std::string_view text, const ImageFontTextOptions& o) {
  Result<TextMask> m = !takes_short_road(o) ? imagingfont::getmask2_with_options(*this, text, o)
                       : o.start          ? imagingfont::getmask2_with_start(*this, text, o.start->first, o.start->second)
                                          : imagingfont::getmask(*this, text);
  // This form gives the pixels without a placement, so any offset set on the way is cleared.
  if (m) m->x = m->y = 0;
  return m;
}

// Takes Latin-1 bytes, each one a character, and converts them first: byte 0xE9 becomes two bytes
// of UTF-8. Empty input returns a default mask without using the font.
Result<TextMask> ScalableFont::getmask2_bytes_with_start(std::span<const std::uint8_t> text, double sx, double sy) {
  if (text.empty()) return TextMask{};
  return imagingfont::getmask2_with_start(*this, latin1_to_utf8(text), sx, sy);
}

}  // namespace quarne::font
