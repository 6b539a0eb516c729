/*
 * Decides, from sizes, modes and buffer lengths alone, whether a resize, reduce, thumbnail,
 * framing, transform, rotation or border expansion can take the vectorised path. A typical
 * predicate turns the storage kind and mode into a byte count per pixel, checks that an image's
 * buffer has exactly that length, then hands plain dimensions to a shared rule. The same templates
 * serve images and simulated shapes: image_of gives null for a shape, so the buffer tests drop
 * out. Resize, thumbnail and framing questions mostly end in
 * native_resize_supported_for_dimensions. No state is kept between calls, and an optional without
 * a value means refusal.
 */
#include "quarne/compute/pool_simd/geometry_admission.h"

#include <algorithm>
#include <cmath>

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/kernel_common.h"

namespace quarne::compute::pool_simd {
namespace {

using V = raster::DynamicVariant;
// These are the filter codes the callers pass. The 16-bit grey affine test accepts both with one
// comparison, filter <= BILINEAR, so the two must stay the lowest codes.
constexpr std::uint8_t NEAREST = 0;
constexpr std::uint8_t BILINEAR = 1;

bool float_mode(const ModeText& mode) { return mode_in(mode, {Mode::F, Mode::I}); }
// Rules that find one of these modes replace the requested filter by NEAREST before they test
// anything that depends on the filter.
bool index_mode(const ModeText& mode) { return mode_in(mode, {Mode::P, Mode::One}); }
// is_luma16_mode also accepts an absent mode, so the mode's presence is tested first; an untagged
// image then goes through the general channel lookup instead.
bool present_luma16(const ModeText& mode) { return mode && is_luma16_mode(mode); }

// Rounds up without forming a + b - 1, which could wrap near 2^32: 7 / 2 gives 3 + 1 = 4, and 6 /
// 2 stays 3. b must not be 0.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); }

// True for an empty span, so callers must test the number of coefficients themselves.
bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// What the predicates read of their subject: its shape, and for an image the
// buffer (none for a shape).
const SimdShape& shape_of(const SimdShape& shape) { return shape; }
const raster::DynamicImage* image_of(const raster::DynamicImage& image) { return &image; }
// Null tells the rules to skip their tests on the buffer, which lets one rule answer for both
// subjects.
const raster::DynamicImage* image_of(const SimdShape&) { return nullptr; }

// The subject's buffer holds exactly c bytes a pixel; a shape has no buffer.
bool holds(const raster::DynamicImage& image, std::uint64_t c) {
  return exact_length_for(image, c);
}
// Being true here keeps a shape's answer at least as permissive as that of an image with the same
// shape.
bool holds(const SimdShape&, std::uint64_t) { return true; }

// Bytes per pixel of a plain resize on a shape or image, by mode: "F"/"I"
// need the 4-byte storage, the "I;16" family the 16-bit grey one.
std::optional<std::uint64_t> resize_bytes_per_pixel(std::uint8_t kind, const ModeText& mode) {
  // The two special families are settled before the general lookup. A storage that does not match
  // such a mode ends in a refusal and does not fall through to shape_native_copy_channels.
  if (float_mode(mode)) return kind == 3 ? std::optional<std::uint64_t>(4) : std::nullopt;
  if (present_luma16(mode)) return kind == 4 ? std::optional<std::uint64_t>(2) : std::nullopt;
  const auto c = shape_native_copy_channels(kind, mode);
  return c ? std::optional<std::uint64_t>(*c) : std::nullopt;
}

// Bytes per pixel of a boxed resize, with the filter it really uses.
std::optional<std::uint64_t> boxed_bytes_per_pixel(std::uint8_t kind, const ModeText& mode,
                                                   std::uint8_t& filter) {
  if (index_mode(mode)) filter = NEAREST;
  if (float_mode(mode)) {
    if (kind != 3 || (mode == Mode::I && filter != NEAREST)) return std::nullopt;
    return 4;
  }
  const auto fit = native_fit_layout_for_shape(kind, mode);
  return fit ? std::optional<std::uint64_t>(fit->channels) : std::nullopt;
}

// The tolerance is absolute. It absorbs the rounding of the two divisions, so that equal ratios
// written with different numbers, such as 4:3 and 400:300, count as equal.
bool aspect_equal(double a, double b) { return std::fabs(a - b) < 1e-10; }

std::optional<Size2> framed_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                       std::uint32_t th, bool cover) {
  // A zero side would make one of the ratios below divide by zero, so it gives no size.
  if (w == 0 || h == 0 || tw == 0 || th == 0) return std::nullopt;
  const double target = static_cast<double>(tw) / th, source = static_cast<double>(w) / h;
  // Matching ratios return the target itself, so no side goes through the rounding below and ends
  // up one pixel off.
  if (aspect_equal(target, source)) return Size2{tw, th};
  // One side is fixed to the target and the other follows from the source ratio. For 400 × 300
  // into 200 × 200 the source ratio 1.33 exceeds the target's 1.0: contain keeps the width and
  // gets 0.75 · 200 = 150, so 200 × 150; cover keeps the height and gets 266.67, so 267 × 200.
  if (cover ? target > source : target < source) {
    // A very flat source can round to 0 here: 1000 × 1 into 10 × 10 gives 0.01 and so height 0.
    // The resize rule then refuses that size because a target side is zero.
    const auto nh = round_size_ties_even(static_cast<double>(h) / w * tw);
    if (!nh) return std::nullopt;
    return Size2{tw, *nh};
  }
  const auto nw = round_size_ties_even(static_cast<double>(w) / h * th);
  if (!nw) return std::nullopt;
  return Size2{*nw, th};
}

// The contain rule without the length test, shared by image and shape.
bool contain_rule(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                  std::uint8_t filter, std::uint64_t c) {
  if (tw == 0 || th == 0) return false;
  // An empty source gets no size here and would be refused; native_frame_supported answers that
  // case before it calls this rule.
  const auto size = native_pad_contained_dimensions(w, h, tw, th);
  return size && native_resize_supported_for_dimensions(w, h, size->first, size->second, filter, c);
}

bool cover_rule(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                std::uint8_t filter, std::uint64_t c) {
  // Unlike contain and pad, cover refuses an empty source outright.
  if (w == 0 || h == 0 || tw == 0 || th == 0) return false;
  const auto size = native_cover_dimensions(w, h, tw, th);
  return size && native_resize_supported_for_dimensions(w, h, size->first, size->second, filter, c);
}

bool pad_rule(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
              std::uint8_t filter, const ModeText& mode, std::uint64_t c) {
  // The filter must be replaced before the size tests, since the resize rule accepts NEAREST
  // without looking at the size of an intermediate.
  if (mode == Mode::P) filter = NEAREST;
  if (tw == 0 || th == 0) return false;
  // No ratio exists for an empty source, so the frame itself serves as the target; with both frame
  // sides non-zero the resize rule accepts it as a blank result.
  if (w == 0 || h == 0) return native_resize_supported_for_dimensions(w, h, tw, th, filter, c);
  const auto size = native_pad_contained_dimensions(w, h, tw, th);
  if (!size || size->first > tw || size->second > th) return false;
  // A source that already has the contained size needs no resize. Asking the resize rule would
  // refuse small ones: 2 × 2 with 3 channels is 12 bytes, below its minimum of 16 for equal sizes.
  if (*size == Size2{w, h}) return true;
  return native_resize_supported_for_dimensions(w, h, size->first, size->second, filter, c);
}

// Steps of the fit rule before the layout; true in `done` answers at once.
bool fit_rule(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
              std::uint8_t filter, const ModeText& mode, std::uint8_t kind, double bleed,
              double cx, double cy, const raster::DynamicImage* image) {
  if (th == 0 || h == 0) return false;
  // A zero target width passes only for a source of zero width, unchanged height and no bleed,
  // where nothing has to be sampled.
  if (tw == 0 && !(w == 0 && th == h && bleed == 0.0)) return false;
  // With a zero-width source and a non-zero target width, the target height may not be smaller
  // than the source height.
  if (tw != 0 && w == 0 && th < h) return false;
  // Past this point bleed and centring matter only by being finite; their values do not change the
  // answer.
  const bool finite = std::isfinite(bleed) && std::isfinite(cx) && std::isfinite(cy);
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // F on kind 3 is accepted here whatever the filter and without the layout lookup or the resize
  // rule. The bound of 2^62 pixels keeps 4 * pixels below 2^64, so the length comparison cannot
  // wrap.
  if (mode == Mode::F && kind == 3 && finite && pixels < (std::uint64_t{1} << 62) &&
      (image == nullptr || image_byte_length(*image) == 4 * pixels))
    return true;
  const auto fit = native_fit_layout_for_shape(kind, mode);
  if (!fit || !finite || !mul64(pixels, fit->channels)) return false;
  // A zero-width source has no pixel to sample, so the one thing left to check is that an image's
  // buffer is empty too.
  if (w == 0) return image == nullptr || image_byte_length(*image) == 0;
  if (image != nullptr && !exact_length_for(*image, fit->channels)) return false;
  if (index_mode(mode)) filter = NEAREST;
  return native_resize_supported_for_dimensions(w, h, std::max<std::uint32_t>(tw, 1), th, filter,
                                                fit->channels);
}

bool quarter_turn_taken(bool center_given, bool translate_given, bool expand, std::uint32_t w,
                        std::uint32_t h, double angle) {
  if (!std::isfinite(angle) || center_given || translate_given) return false;
  // The comparisons are exact. -90 becomes 270 and 450 becomes 90, but 90.001 stays a sampled
  // rotation. A half turn keeps both sides, while 90 and 270 swap them, which fits the output only
  // when it may expand or the source is square.
  const double r = rotate_turn(angle);
  return r == 180.0 || ((r == 90.0 || r == 270.0) && (expand || w == h));
}

std::optional<NativeRotateGeometry> arbitrary_rotation(std::uint32_t w, std::uint32_t h,
                                                       std::optional<std::uint8_t> layout,
                                                       double angle, bool expand,
                                                       const std::optional<FloatPair>& center,
                                                       const std::optional<FloatPair>& translate) {
  // A geometry is returned only when the layout is present, so callers may read *layout once they
  // have a result.
  if (!layout || w == 0 || h == 0) return std::nullopt;
  // Turns that quarter_turn_taken claims are refused here, so the sampled path and the discrete
  // path do not both accept the same rotation.
  if (quarter_turn_taken(center.has_value(), translate.has_value(), expand, w, h, angle))
    return std::nullopt;
  return simd_rotate_geometry(w, h, expand, center, translate, angle);
}

std::optional<std::uint8_t> expand_channels(V v, const ModeText& mode) {
  // The float family is kept out before the copy layout is asked, so a storage of matching width
  // cannot let it in.
  if (float_mode(mode)) return std::nullopt;
  return native_copy_layout(v, mode);
}

bool expand_sizes(std::uint32_t w, std::uint32_t h, std::int32_t border, std::uint64_t c,
                  NativeExpandContract& out) {
  if (border < 0) return false;
  // Widened to 64 bits before doubling, because twice a large border plus the side can pass 2^32 -
  // 1. A width of 100 with border 10 gives 120.
  const std::uint64_t nw = std::uint64_t{w} + 2 * std::uint64_t(border);
  const std::uint64_t nh = std::uint64_t{h} + 2 * std::uint64_t(border);
  if (nw > UINT32_MAX || nh > UINT32_MAX) return false;
  if (!mul64(std::uint64_t{w} * h, c)) return false;
  const auto n = mul64(nw * nh, c);
  // Only an empty result is refused, not an empty source: 0 × 5 with border 1 becomes 2 × 7 and
  // passes, while 0 × 5 with border 0 does not.
  if (!n || *n == 0) return false;
  // out is written only after all the tests have passed, so a refusal leaves the caller's value as
  // it was.
  out = {static_cast<std::uint8_t>(c), static_cast<std::uint32_t>(nw),
         static_cast<std::uint32_t>(nh)};
  return true;
}

}  // namespace

std::optional<std::uint32_t> round_size_ties_even(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double r = std::floor(x), frac = x - r;
  double v = r;
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and 2.6 gives 3. Working from floor
  // and the fraction keeps the result independent of the current floating-point rounding mode.
  if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) v = r + 1;
  // Tested after rounding, since 4294967295.5 rounds up to 2^32 and no longer fits. A negative
  // value is not an error and becomes 0.
  if (v > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(v, 0.0));
}

bool native_resize_supported_for_dimensions(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                                            std::uint32_t th, std::uint8_t filter,
                                            std::uint64_t bpp) {
  if (tw == 0 || th == 0) return false;
  if (sw == 0 || sh == 0) return true;  // a blank result of the target size
  // With equal sizes the filter plays no part, and the result must have a 32-bit byte count of at
  // least 16: 4 × 4 with one byte a pixel passes, 2 × 2 with three does not.
  if (sw == tw && sh == th) {
    const auto n = mul32(std::uint64_t{tw} * th, bpp);
    return n && *n >= 16;
  }
  // Nearest index maps exist for every pair of non-zero lengths.
  if (filter == NEAREST) return true;
  // The horizontal pass writes a target-width × source-height intermediate.
  return mul64(std::uint64_t{sh} * tw, bpp) && mul64(std::uint64_t{th} * tw, bpp);
}

template <class Subject>
bool native_resize_supported(const Subject& subject, std::uint32_t width, std::uint32_t height,
                             std::uint8_t filter, const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  const auto bpp = resize_bytes_per_pixel(s.kind, mode);
  if (!bpp) return false;
  if (const raster::DynamicImage* image = image_of(subject)) {
    // The 16-bit family is measured directly against two bytes a pixel, apart from the general
    // length test of the other modes.
    if (present_luma16(mode)) {
      if (image_byte_length(*image) != 2 * s.pixels()) return false;  // 2-byte samples
    } else if (!exact_length_for(*image, *bpp)) {
      return false;
    }
  }
  return native_resize_supported_for_dimensions(s.width, s.height, width, height, filter, *bpp);
}

bool native_resize_boxed_supported_for_dimensions(std::uint32_t w, std::uint32_t h,
                                                  std::uint32_t tw, std::uint32_t th,
                                                  std::uint8_t filter, const FloatBox& box,
                                                  std::uint64_t bpp) {
  if (tw == 0 || th == 0) return false;
  // The edges are narrowed to float first and the tests below see the narrowed values. A right
  // edge of 100.000001 becomes 100.0f and so passes for a width of 100.
  const float x0 = static_cast<float>(box.left), y0 = static_cast<float>(box.upper);
  const float x1 = static_cast<float>(box.right), y1 = static_cast<float>(box.lower);
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
    return false;
  // Compared as double because float cannot hold every integer above 2^24, and converting the side
  // to float could hide an edge that lies outside.
  if (double{y1} > h || double{x1} > w) return false;
  // Only reversed edges are refused; a box whose two edges coincide passes this test.
  if (x0 < 0.0f || y0 < 0.0f || x0 > x1 || y0 > y1) return false;
  // Refuses to shrink the height of a source more than 100 times as tall as wide: 1 × 101 to
  // height 50 is refused, 1 × 100 is not.
  if (std::uint64_t{100} * w < h && th < h) return false;
  // The whole image at its own size is accepted here, before the resize rule could apply its
  // 16-byte minimum for equal sizes.
  if (tw == w && th == h && x0 == 0.0f && y0 == 0.0f && double{x1} == w && double{y1} == h)
    return true;
  return native_resize_supported_for_dimensions(w, h, tw, th, filter, bpp);
}

template <class Subject>
bool native_resize_boxed_supported(const Subject& subject, std::uint32_t width,
                                   std::uint32_t height, std::uint8_t filter, const FloatBox& box,
                                   const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  // This call must come before filter is used below, because it may replace it by NEAREST.
  const auto bpp = boxed_bytes_per_pixel(s.kind, mode, filter);
  return bpp && holds(subject, *bpp) &&
         native_resize_boxed_supported_for_dimensions(s.width, s.height, width, height, filter,
                                                      box, *bpp);
}

template <class Subject>
bool native_reduce_supported(const Subject& subject, std::uint32_t fx, std::uint32_t fy,
                             const ModeText& mode) {
  if (fx == 0 || fy == 0) return false;
  const SimdShape& s = shape_of(subject);
  const raster::DynamicImage* image = image_of(subject);
  const bool unit = fx == 1 && fy == 1;
  // A non-empty buffer of exactly c bytes a pixel; a shape's bytes fit 32 bits.
  const auto fills = [&](std::uint64_t c) {
    return image ? exact_length_for(*image, c) && image_byte_length(*image) != 0
                 : product32(s, c);
  };
  if (const auto layout = native_reduce_layout(shape_variant(s.kind), mode)) {
    if (!fills(layout->channels)) return false;
    // Unit factors skip the block geometry, as no pixels are averaged.
    if (unit) return true;
    // Partial blocks at the right and bottom count as output pixels: 10 × 7 by (3, 2) gives 4 × 4.
    // The product is taken in 64 bits.
    const std::uint64_t out = std::uint64_t{ceil_div(s.width, fx)} * ceil_div(s.height, fy);
    return out != 0 && NativeReduceGeometry::create(s.width, s.height, fx, fy).has_value();
  }
  const auto c = shape_native_copy_channels(s.kind, mode);
  // Without a reduce layout, a mode that can still be copied is admitted for the factors (1, 1)
  // only.
  return unit && c && fills(*c);
}

Size2 native_thumbnail_reduce_factors(raster::DynamicVariant v, const ModeText& mode,
                                      std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                      std::uint32_t th, std::uint8_t filter) {
  // Must precede the test for NEAREST below, so that index modes never get a pre-reduce.
  if (index_mode(mode)) filter = NEAREST;
  if (filter == NEAREST || v == V::ImageLumaA8 ||
      (v == V::ImageRgba8 && no_mode_or_in(mode, {Mode::RGBA})) || tw == 0 || th == 0)
    return {1, 1};
  const auto factor = [](std::uint32_t side, std::uint32_t target) {
    // Half the shrink ratio, truncated, leaves the final resize roughly a factor of two or more to
    // do. 1000 to 100 gives 5; 300 to 100 gives 1.5, cut to 1, meaning no reduce on that axis.
    const double f = std::clamp(std::trunc(static_cast<double>(side) / target / 2.0), 0.0,
                                4294967295.0);
    return f < 2.0 ? 1u : static_cast<std::uint32_t>(f);
  };
  // Clipping to the source stops an enlarging target from counting. The division needs non-zero w
  // and h, which native_thumbnail_supported establishes before it asks.
  return {factor(w, std::min(tw, w)), factor(h, std::min(th, h))};
}

template <class Subject>
bool native_thumbnail_supported(const Subject& subject, std::uint32_t width, std::uint32_t height,
                                std::uint8_t filter, const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  const raster::DynamicImage* image = image_of(subject);
  const std::uint32_t w = s.width, h = s.height;
  const bool float_path = float_mode(mode);
  if (float_path ? s.kind != 3 : !shape_native_copy_channels(s.kind, mode)) return false;
  if (width == 0 || height == 0 || s.empty()) return false;
  if (index_mode(mode)) filter = NEAREST;
  // A thumbnail does not enlarge: each side is clipped on its own, so 50 × 400 asked for 100 × 100
  // is tested as 50 × 100.
  const std::uint32_t cw = std::min(width, w), ch = std::min(height, h);
  const auto [fx, fy] = native_thumbnail_reduce_factors(shape_variant(s.kind), mode, w, h, width,
                                                        height, filter);
  // One axis with a factor above 1 is enough to require the reduce step. The float family has its
  // own buffer test here, since it does not go through native_reduce_supported; the pixel bound is
  // checked first so that 4 * pixels cannot wrap.
  if (fx > 1 || fy > 1) {
    if (float_path) {
      const std::uint64_t pixels = std::uint64_t{w} * h;
      if (image != nullptr && (pixels > (std::uint64_t{1} << 62) - 1 ||
                               image_byte_length(*image) != 4 * pixels ||
                               ceil_div(w, fx) == 0 || ceil_div(h, fy) == 0))
        return false;
    } else if (!native_reduce_supported(subject, fx, fy, mode)) {
      return false;
    }
  }
  // The resize is asked from the full source size, also when a reduce comes before it.
  return native_resize_supported(subject, cw, ch, filter, mode);
}

bool native_thumbnail_has_alpha(raster::DynamicVariant v, const ModeText& mode) {
  if (v != V::ImageLumaA8 && v != V::ImageRgba8) return false;
  // The storage alone does not settle it: the same bytes tagged CMYK, RGBX or F, for example, are
  // answered as having no alpha to treat.
  return !mode_in(mode, {Mode::CMYK, Mode::RGBa, Mode::RGBX, Mode::I, Mode::F});
}

std::optional<Size2> native_pad_contained_dimensions(std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t tw, std::uint32_t th) {
  return framed_dimensions(w, h, tw, th, false);
}

std::optional<Size2> native_cover_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                             std::uint32_t th) {
  return framed_dimensions(w, h, tw, th, true);
}

std::optional<Size2> native_scale_dimensions(std::uint32_t w, std::uint32_t h, double factor) {
  if (!std::isfinite(factor) || !(factor > 0)) return std::nullopt;
  const auto nw = round_size_ties_even(w * factor);
  const auto nh = round_size_ties_even(h * factor);
  // A side that rounds to 0 refuses the scale: 1 × 100 at 0.5 gives 0.5, which ties to 0. 3 × 5 at
  // 0.5 gives 1.5 and 2.5, so 2 × 2.
  if (!nw || !nh || *nw == 0 || *nh == 0) return std::nullopt;
  return Size2{*nw, *nh};
}

template <class Subject>
bool native_frame_supported(const Subject& subject, Frame frame, std::uint32_t width,
                            std::uint32_t height, std::uint8_t filter, const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  const auto c = native_pad_channels_for_shape(s.kind, mode);
  if (!c) return false;
  // This has to come before contain_rule, which finds no ratio for an empty source and would
  // refuse it. A non-empty frame and a matching buffer are enough.
  if (frame == Frame::Contain && s.empty()) return width != 0 && height != 0 && holds(subject, *c);
  if (!holds(subject, *c)) return false;
  switch (frame) {
    case Frame::Contain: return contain_rule(s.width, s.height, width, height, filter, *c);
    case Frame::Cover: return cover_rule(s.width, s.height, width, height, filter, *c);
    // Pad leaves the switch and is answered by the return below, which also gives the function a
    // result on the path after the switch.
    case Frame::Pad: break;
  }
  return pad_rule(s.width, s.height, width, height, filter, mode, *c);
}

template <class Subject>
bool native_fit_supported(const Subject& subject, std::uint32_t width, std::uint32_t height,
                          std::uint8_t filter, const ModeText& mode, double bleed,
                          double centering_x, double centering_y) {
  const SimdShape& s = shape_of(subject);
  return fit_rule(s.width, s.height, width, height, filter, mode, s.kind, bleed, centering_x,
                  centering_y, image_of(subject));
}

std::optional<NativeExpandContract> native_expand_contract_for_image(
    const raster::DynamicImage& image, std::int32_t border, const ModeText& mode) {
  const auto c = expand_channels(image.variant(), mode);
  NativeExpandContract out;
  // The sizes are settled before the buffer is measured; out is returned only when both tests
  // pass.
  if (!c || !expand_sizes(image.width(), image.height(), border, *c, out) ||
      !exact_length_for(image, *c))
    return std::nullopt;
  return out;
}

bool native_expand_supported_for_shape(const SimdShape& shape, std::int32_t border,
                                       const ModeText& mode) {
  // Kinds above 3, the 16-bit grey one among them, are refused before the channel lookup.
  const auto c = shape.kind <= 3 ? shape_native_copy_channels(shape.kind, mode) : std::nullopt;
  NativeExpandContract out;
  return c && expand_sizes(shape.width, shape.height, border, *c, out);
}

namespace {

std::optional<std::uint8_t> affine_channels(std::uint8_t kind, std::uint8_t filter,
                                            const ModeText& mode) {
  // The filter selects which layout table applies, so a mode may be admitted for one filter and
  // not the other. Filters other than these two have no sampler here.
  if (filter == BILINEAR) {
    const auto b = native_affine_bilinear_layout(shape_variant(kind), mode);
    return b ? std::optional<std::uint8_t>(b->channels) : std::nullopt;
  }
  if (filter == NEAREST) return shape_native_copy_channels(kind, mode);
  return std::nullopt;
}

}  // namespace

template <class Subject>
bool native_affine_luma16_transform_supported(const Subject& subject, std::uint32_t width,
                                              std::uint32_t height,
                                              std::span<const double> coefficients,
                                              std::uint8_t filter, const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  // Six coefficients are the a to f of an affine map. One that is not finite would give no usable
  // source position, so it refuses the transform.
  return s.kind == 4 && present_luma16(mode) && filter <= BILINEAR && width != 0 && height != 0 &&
         !s.empty() && coefficients.size() == 6 && all_finite(coefficients);
}

template <class Subject>
bool native_affine_nearest_transform_supported(const Subject& subject, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const double> coefficients,
                                               std::uint8_t filter, const ModeText& mode) {
  const auto c = affine_channels(shape_of(subject).kind, filter, mode);
  return c && coefficients.size() == 6 && all_finite(coefficients) && width != 0 && height != 0 &&
         holds(subject, *c);
}

template <class Subject>
bool native_projective_nearest_transform_supported(const Subject& subject, std::uint32_t width,
                                                   std::uint32_t height, std::uint8_t method,
                                                   std::size_t coefficient_count,
                                                   std::uint8_t filter, const ModeText& mode) {
  const auto c = shape_native_copy_channels(shape_of(subject).kind, mode);
  // Only the number of coefficients reaches this test, so it says nothing about whether their
  // values are finite.
  return (method == 1 || method == 2) && coefficient_count == 8 && width != 0 && height != 0 &&
         filter == NEAREST && c && holds(subject, *c);
}

template <class Subject>
bool native_mesh_transform_supported(const Subject& subject, std::uint32_t width,
                                     std::uint32_t height, std::span<const double> coefficients,
                                     std::uint8_t filter, const ModeText& mode) {
  const SimdShape& s = shape_of(subject);
  const auto c = shape_native_copy_channels(s.kind, mode);
  // Coefficients come in records of 12, so 24 describe two pieces and 20 are refused. The separate
  // test for an empty list is needed because 0 % 12 is 0 and all_finite accepts an empty span.
  return width != 0 && height != 0 && filter == NEAREST && !coefficients.empty() &&
         coefficients.size() % 12 == 0 && all_finite(coefficients) && !s.empty() && c &&
         holds(subject, *c);
}

// Both subjects of every predicate above.
#define QUARNE_SUBJECT_PREDICATES(S)                                                              \
  template bool native_resize_supported(const S&, std::uint32_t, std::uint32_t, std::uint8_t,    \
                                        const ModeText&);                                          \
  template bool native_resize_boxed_supported(const S&, std::uint32_t, std::uint32_t,             \
                                              std::uint8_t, const FloatBox&, const ModeText&);     \
  template bool native_reduce_supported(const S&, std::uint32_t, std::uint32_t, const ModeText&); \
  template bool native_thumbnail_supported(const S&, std::uint32_t, std::uint32_t, std::uint8_t, \
                                           const ModeText&);                                       \
  template bool native_frame_supported(const S&, Frame, std::uint32_t, std::uint32_t,            \
                                       std::uint8_t, const ModeText&);                             \
  template bool native_fit_supported(const S&, std::uint32_t, std::uint32_t, std::uint8_t,       \
                                     const ModeText&, double, double, double);                     \
  template bool native_affine_luma16_transform_supported(                                         \
      const S&, std::uint32_t, std::uint32_t, std::span<const double>, std::uint8_t,              \
      const ModeText&);                                                                            \
  template bool native_affine_nearest_transform_supported(                                        \
      const S&, std::uint32_t, std::uint32_t, std::span<const double>, std::uint8_t,              \
      const ModeText&);                                                                            \
  template bool native_projective_nearest_transform_supported(                                    \
      const S&, std::uint32_t, std::uint32_t, std::uint8_t, std::size_t, std::uint8_t,            \
      const ModeText&);                                                                            \
  template bool native_mesh_transform_supported(const S&, std::uint32_t, std::uint32_t,           \
                                                std::span<const double>, std::uint8_t,             \
                                                const ModeText&);
// The template bodies live in this source file, so other files can link only to the instantiations
// made here. A new predicate must be added to the macro, and a new subject type needs its own
// line.
QUARNE_SUBJECT_PREDICATES(raster::DynamicImage)
QUARNE_SUBJECT_PREDICATES(SimdShape)
#undef QUARNE_SUBJECT_PREDICATES

bool rotate_identity_contract(const std::optional<FloatPair>& center,
                              const std::optional<FloatPair>& translate, double angle) {
  // As on the CPU: only an unmoved turn within one epsilon of 0 is a copy;
  // a centre or translate makes every angle a sampled rotation.
  return !center && !translate && std::isfinite(angle) &&
         rotate_turn(angle) <= ROTATE_IDENTITY_EPSILON;
}

bool rotate_empty_source_supported(std::uint32_t width, std::uint32_t height,
                                   std::optional<std::uint8_t> rotate_layout, bool expand,
                                   const std::optional<FloatPair>& center,
                                   const std::optional<FloatPair>& translate, double angle) {
  // Only the presence of a layout matters here; its channel count is not used.
  if (!rotate_layout) return false;
  // The CPU turns right angles as transposes, which keep a zero side.
  if (quarter_turn_taken(center.has_value(), translate.has_value(), expand, width, height, angle))
    return false;
  const auto g = simd_rotate_geometry(width, height, expand, center, translate, angle);
  return g && g->width != 0 && g->height != 0;
}

bool rotate_uses_discrete_fast_path(bool center_given, bool translate_given, bool expand,
                                    std::uint32_t width, std::uint32_t height, double angle) {
  return quarter_turn_taken(center_given, translate_given, expand, width, height, angle);
}

bool rotate_nearest_supported_for_shape(std::uint32_t width, std::uint32_t height,
                                        std::optional<std::uint8_t> layout, double angle,
                                        bool expand, const std::optional<FloatPair>& center,
                                        const std::optional<FloatPair>& translate) {
  const auto g = arbitrary_rotation(width, height, layout, angle, expand, center, translate);
  if (!g) return false;
  // Nearest sampling also needs the output's byte count to fit 32 bits, a limit the bilinear test
  // does not set. Both sides are multiplied in 64 bits first.
  const auto n = mul32(std::uint64_t{g->width} * g->height, *layout);
  return n && *n != 0;
}

bool rotate_bilinear_supported_for_shape(std::uint32_t width, std::uint32_t height,
                                         std::optional<std::uint8_t> layout, double angle,
                                         bool expand, const std::optional<FloatPair>& center,
                                         const std::optional<FloatPair>& translate) {
  const auto g = arbitrary_rotation(width, height, layout, angle, expand, center, translate);
  return g && g->width != 0 && g->height != 0;
}

bool shape_native_filter_identity_supported(const SimdShape& shape, const ModeText& mode,
                                            std::uint32_t margin) {
  if (!shape_native_filter_byte_channels(shape.kind, mode) &&
      !(shape.kind == 3 && mode == Mode::I))
    return false;
  const std::uint64_t m2 = 2 * std::uint64_t{margin};
  // One short side is enough. With margin 2, a width of 4 leaves no column two or more pixels from
  // both edges, while a width of 5 leaves the middle one. Doubling in 64 bits keeps a large margin
  // from wrapping.
  return !shape.empty() && (m2 >= shape.width || m2 >= shape.height);
}

}  // namespace quarne::compute::pool_simd
