// Text drawing: the font renders the line's mask, which is composited at
// once into the target's pixels where they lie, over the mask's box only.
#include <bit>
#include <cmath>

#include "common/checked.h"
#include "quarne/draw/context.h"
#include "quarne/draw/coverage.h"
#include "quarne/font/scalable_font.h"
#include "quarne/font/text_layout.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"

namespace quarne::draw {

namespace {

using raster::DynamicVariant;

// Truncates towards zero, so 2.9 gives 2 and -1.7 gives -1; a coordinate beyond 32 bits saturates
// instead of wrapping.
std::int32_t whole(double v) { return common::saturating_cast<std::int32_t>(std::trunc(v)); }

// The mask's coverage (its alpha for a colour mask) over a W x H target.
Coverage coverage_of(const font::TextMask& mask, std::int32_t x, std::int32_t y, std::uint32_t W, std::uint32_t H) {
  // A grey mask has one sample byte per pixel. A colour mask has four, and offset 3 with stride 4
  // walks its alpha bytes, so the same covering loops serve both kinds.
  Coverage c;
  c.samples = mask.bytes;
  c.bw = static_cast<std::uint32_t>(mask.width);
  c.bh = static_cast<std::uint32_t>(mask.height);
  c.stride = mask.colour ? 4 : 1;
  c.offset = mask.colour ? 3 : 0;
  c.clip(x, y, W, H);
  return c;
}

}  // namespace

// Runs before any glyph is rendered, so a refused request leaves the image untouched.
Result<void> Draw::validate_text_options(bool embedded_color) const {
  const Mode m = effective_mode();
  if (embedded_color && m != Mode::RGB && m != Mode::RGBA)
    return fail(ZudError::value("Embedded color supported only in RGB and RGBA modes"));
  return {};
}

// A given colour is resolved by color_with_input; without one, the default depends on the mode the
// image is drawn in.
Result<Ink> Draw::text_color_with_input(const DrawColorInput& color) const {
  if (color.kind != DrawColorInput::Kind::None) return color_with_input(color);
  const Mode m = effective_mode();
  // Ink holds the raw four bytes of a stored pixel, so an F image needs the bit pattern of 1.0f;
  // the integer 1 would read back as a tiny float.
  if (m == Mode::F) return std::bit_cast<Ink>(1.0f);
  if (m == Mode::I) return Ink{1};
  if (mode_in(m, {Mode::LA, Mode::PA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::RGBa, Mode::CMYK, Mode::YCbCr})) return Ink{0xFFFFFFFFu};
  // The remaining modes, L among them, get 0 in the low three bytes and 255 in the top one.
  return Ink{0xFF000000u};
}

// Renders one line into a mask, then picks a compositing path by the effective mode. The result is
// the mask's size, which multiline_text_with_options uses as the line height for plain requests.
Result<std::pair<std::uint32_t, std::uint32_t>> Draw::text_with_options_inner(
    double x_arg, double y_arg, std::string_view text, font::ScalableFont& font, Ink ink,
    const font::ImageFontTextOptions& options) {
  if (auto ok = validate_text_options(options.embedded_color); !ok) return fail(ok.error());
  const Mode M = effective_mode();
  // Copied because the mode, the stroke filling and the ink may be changed below, while the
  // caller's options stay as they were for the next line.
  font::ImageFontTextOptions o = options;
  // Built in place: assigning the literal trips a false -Wrestrict in GCC 12.
  if (mode_in(M, {Mode::One, Mode::I, Mode::P, Mode::F}) && !o.mode) o.mode.emplace(1, '1');
  // Filling makes stroke_outline export the outside border alone, so the glyph's body is covered
  // together with its stroke and not left as a hollow ring.
  if (o.stroke_width != 0.0f) o.stroke_filled = true;
  const bool colour = (o.mode && *o.mode == "RGBA") || (o.stroke_width == 0.0f && o.embedded_color);
  // A colour mask carries its own RGB, so the renderer has to know the ink; only the low three
  // bytes are passed on. An ink already set in the options wins.
  if (colour && !o.ink) o.ink = ink & 0xFFFFFF;

  auto mask = font.getmask2_with_options(text, o);
  if (!mask) return fail(mask.error());
  const auto size = std::pair{static_cast<std::uint32_t>(mask->width), static_cast<std::uint32_t>(mask->height)};
  // An empty mask, as blank text can give, still reports its size but never touches the image.
  if (mask->width == 0 || mask->height == 0) return size;
  // The mask's own x and y are the offset of its top left corner from the text position; adding
  // them with saturation keeps extreme coordinates from wrapping round.
  const std::int32_t x = font::sat_add(whole(x_arg), mask->x);
  const std::int32_t y = font::sat_add(whole(y_arg), mask->y);

  auto target_size = image_.size();
  if (!target_size) return fail(target_size.error());
  const auto [W, H] = *target_size;
  const bool rgba_on_rgb = alpha_blend_rgb();
  const Coverage cov = coverage_of(*mask, x, y, W, H);
  const auto each = [&](auto f) { for_each_covered(cov, x, y, f); };

  // These two cases write three-byte pixels and leave no alpha behind: RGB without alpha blending,
  // and RGBA with it.
  if ((M == Mode::RGB && !rgba_on_rgb) || (M == Mode::RGBA && rgba_on_rgb)) {
    auto rgb = own_rgb8();
    if (!rgb) return fail(rgb.error());
    // A null pointer without an error means there is no three-byte buffer to draw in; control then
    // falls through to text_compose_rgba, which takes both modes.
    if (std::uint8_t* p = *rgb) {
      const std::uint8_t* m = mask->bytes.data();
      each([&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t i) {
        // Rows are packed without padding: with W = 100, the pixel at column 5 of row 2 starts at
        // byte 3 * 205 = 615.
        std::uint8_t* q = p + 3 * (py * W + px);
        for (int k = 0; k < 3; ++k) q[k] = blend(mask->colour ? m[4 * i + k] : channel(ink, k), q[k], v);
      });
      return size;
    }
  }
  if (M == Mode::RGBA || M == Mode::RGB) {
    if (auto ok = text_compose_rgba(x, y, *mask, ink, rgba_on_rgb, mask->colour); !ok) return fail(ok.error());
    return size;
  }

  if (mode_in(M, {Mode::CMYK, Mode::F, Mode::I})) {
    auto rgba = own_bytes(DynamicVariant::ImageRgba8, M);
    if (!rgba) return fail(rgba.error());
    std::uint8_t* p = *rgba;
    Ink stored = ink;
    const bool opaque_grey = channel(ink, 0) == channel(ink, 1) && channel(ink, 1) == channel(ink, 2) &&
                             channel(ink, 3) == 255;
    // Such an ink keeps its grey value in the low byte and 0 in the others: 0xFF808080 is stored
    // as 0x00000080.
    if (M == Mode::CMYK && opaque_grey) stored = channel(ink, 0);
    each([&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
      std::uint8_t* q = p + 4 * (py * W + px);
      for (int k = 0; k < 4; ++k) q[k] = M != Mode::CMYK || v == 255 ? channel(stored, k) : blend(channel(stored, k), q[k], v);
    });
    return size;
  }
  if (M == Mode::LA) {
    auto la = own_bytes(DynamicVariant::ImageLumaA8, Mode::LA);
    if (!la) return fail(la.error());
    blend_la(*la, W, cov, x, y, ink);
    return size;
  }
  if (mode_in(M, {Mode::L, Mode::One, Mode::P})) {
    auto plane = own_grey_plane(M);
    if (!plane) return fail(plane.error());
    // Only L blends; 1 and P take the ink wherever the glyph covers.
    const std::uint8_t c0 = channel(ink, 0);
    on_grey_plane(*plane, W, cov, x, y, [&](std::uint8_t& d, std::uint32_t v) {
      d = M == Mode::L ? blend(c0, d, v) : M == Mode::One ? (c0 ? 255 : 0) : c0;
    });
    return size;
  }
  // Every other mode keeps its own storage and mode.
  if (auto ok = blend_in_own_storage(cov, x, y, ink); !ok) return fail(ok.error());
  return size;
}

// Composites onto four-byte pixels. Alpha is mixed only for an RGBA image drawn without alpha
// blending onto RGB; in the other cases each covered pixel ends with alpha 255.
Result<void> Draw::text_compose_rgba(std::int32_t x, std::int32_t y, const font::TextMask& mask, Ink ink,
                                     bool rgba_on_rgb, bool colour) {
  auto target_size = image_.size();
  if (!target_size) return fail(target_size.error());
  const auto [W, H] = *target_size;
  // An image without pixels stays as it is.
  if (auto stored = storage(); !stored) return fail(stored.error());
  // Tested after storage(), so an image whose pixels cannot be obtained reports that error even
  // when its size is zero.
  if (W == 0 || H == 0) return {};
  const Mode M = effective_mode();
  auto rgba = own_bytes(DynamicVariant::ImageRgba8, rgba_mode());
  if (!rgba) return fail(rgba.error());
  const Coverage cov = coverage_of(mask, x, y, W, H);
  const bool keep_alpha = M == Mode::RGBA && !rgba_on_rgb;
  // With a single ink on a kept alpha channel, covered pixels take the ink's colour outright and
  // only alpha is blended. A half-covered edge pixel over transparency thus has the pure ink
  // colour and a partial alpha, with no dark fringe.
  const bool unblended = keep_alpha && !colour;
  std::uint8_t* p = *rgba;
  for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t i) {
    std::uint8_t* q = p + 4 * (py * W + px);
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t s = colour && mask.colour ? mask.bytes[4 * i + k] : channel(ink, k);
      q[k] = unblended ? s : blend(s, q[k], v);
    }
    q[3] = keep_alpha ? blend(channel(ink, 3), q[3], v) : 255;
  });
  return {};
}

// Draws the text line by line, split at '\n'. The first failure ends the loop, and lines drawn
// before it stay in the image.
Result<void> Draw::multiline_text_with_options(std::string_view text, font::ScalableFont& font, Ink ink, double x,
                                               double y, double spacing,
                                               const font::ImageFontTextOptions& options) {
  const Mode M = effective_mode();
  // For these plain requests the mask is exactly as high as the text's box, so its height can be
  // reused. A stroke, a start offset or another mode may change the mask's height, and the line is
  // then measured separately.
  const bool by_mask = options.is_plain() && !options.embedded_color && !options.start_is_float &&
                       !options.start && !options.has_ink() && !mode_in(M, {Mode::One, Mode::F, Mode::I, Mode::P});
  const std::int32_t x0 = whole(x);
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.empty()) {
      y += 10 + spacing;
    } else {
      // y stays fractional between lines and is truncated only here: from 0, with height 10 and
      // spacing 0.5, the lines start at 0, 10 and 21.
      auto drawn = text_with_options_inner(x0, whole(y), line, font, ink, options);
      if (!drawn) return fail(drawn.error());
      double h = drawn->second;
      if (!by_mask) {
        if (auto ok = font::check_text_length(line); !ok) return fail(ok.error());
        auto box = font::imagingfont::bbox_from_run_with_flags(font, line, 0);
        if (!box) return fail(box.error());
        // Bottom minus top, taken in 64 bits so that extreme edges cannot overflow, and never
        // below 0, so a line cannot move the next one upwards.
        h = std::max<std::int64_t>(0, std::int64_t{(*box)[3]} - (*box)[1]);
      }
      y += h + spacing;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

}  // namespace quarne::draw
