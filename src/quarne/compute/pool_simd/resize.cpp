/*
 * Resizes images on the vectorised back end, whole, from a box of the source or by a scale factor,
 * and answers beforehand which requests it will take. ROWS ties an op kind to its run function,
 * its two admission rules and the function that works out the resulting shape. A plain resize
 * passes from simd_resize through simd_resize_plain to simd_resize_impl; a boxed one leaves
 * simd_resize_impl for resize_box; a scale is turned into a size and then runs as a plain resize.
 * Cheap answers such as copies, empty sources and zero fills are tried before the sampling
 * kernels. Admission should be asked before a plain run, since some limits are tested only there.
 */
#include "quarne/compute/pool_simd/resize.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/resize_convolution.h"
#include "quarne/compute/pool_simd/resize_float.h"
#include "quarne/compute/pool_simd/resize_luma16.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/resize_nearest.h"
#include "quarne/checked_dims.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;

namespace {

// Largest source of the all-zero shortcut, in pixels: plain and boxed.
constexpr std::uint64_t ZERO_FILL_PIXELS = 4096;
// This is 256 by 256 pixels, against 64 by 64 for the plain path. The limit bounds the bytes
// scanned before a non-zero image goes on to the kernels.
constexpr std::uint64_t BOXED_ZERO_FILL_PIXELS = 65536;
// Largest side of a boxed source.
constexpr std::uint32_t BOX_EDGE_LIMIT = 1u << 24;

// An empty buffer also counts as all zero, so callers deal with a zero-width or zero-height source
// before asking.
bool all_zero(const DynamicImage& image) {
  const auto b = image.as_bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Resampling zeros gives zeros under whichever filter, so the result is allocated already zeroed
// and no sample is computed. Size and allocation errors are returned before anything is recorded.
Result<DynamicImage> zero_fill(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                               std::uint8_t c) {
  // The product of two 32-bit sides always fits in 64 bits; only the multiplication by the channel
  // count can overflow, and that becomes a refusal.
  const auto n = mul64(std::uint64_t{w} * h, c);
  if (!n) return fail(refusal("Resize"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  auto bytes = raster::zeroed_bytes(*n);
  if (!bytes) return fail(bytes.error());
  auto r = byte_result(image.variant(), w, h, std::move(*bytes), c, false);
  if (!r) return r;
  record_pipeline_operation_path(PATH_NATIVE_ZERO_FILL);
  // Counts the output as 16-byte blocks plus a tail: 10 by 5 pixels of 3 bytes are 150 bytes,
  // recorded as 9 blocks and 6 bytes.
  record_block_counts({*n / 16, *n % 16});
  return r;
}

// Tests admission itself, then takes the first route that fits: identity copy, empty source, zero
// fill, whole-pixel crop, and last a sampling kernel. The order matters, because later routes rely
// on the earlier ones having removed their special cases.
Result<DynamicImage> resize_box(const DynamicImage& image, const op::ResizeBox& o,
                                const ModeText& mode) {
  const std::optional<Mode> m = mode;
  ResampleFilter filter = o.filter;
  const std::uint32_t W = image.width(), H = image.height(), w = o.width, h = o.height;
  if (!simd_boxed_resize_admitted(image, w, h, filter, o.box, mode)) return fail(refusal("Resize"));
  // The edges are narrowed to float here and every later test uses the narrowed values. Floats
  // hold whole numbers exactly up to 2^24, while 16777217 would round to 16777216, hence the limit
  // on the sides.
  const float l = static_cast<float>(o.box.left), t = static_cast<float>(o.box.upper);
  const float r = static_cast<float>(o.box.right), b = static_cast<float>(o.box.lower);
  // Infinities and NaN are rejected explicitly. A box of zero width or height passes, since the
  // edges need only be in order.
  const bool inside = std::isfinite(l) && std::isfinite(t) && std::isfinite(r) && std::isfinite(b) &&
                      b <= static_cast<float>(H) && r <= static_cast<float>(W) && l >= 0.0f &&
                      t >= 0.0f && l <= r && t <= b;
  if (!inside || W > BOX_EDGE_LIMIT || H > BOX_EDGE_LIMIT) return fail(refusal("Resize"));
  std::uint8_t c = 4;
  // Palette indices and bilevel samples are picked, not blended. The substitution comes before
  // nearest is computed, so the later branches see the filter actually used.
  if (mode_in(m, {Mode::P, Mode::One})) filter = ResampleFilter::Nearest;
  const bool words = mode_in(m, {Mode::F, Mode::I});
  if (words) {
    if (image.variant() != raster::DynamicVariant::ImageRgba8 ||
        (m == Mode::I && filter != ResampleFilter::Nearest))
      return fail(refusal("Resize"));
  } else {
    const auto layout = native_fit_layout_for_image(image.variant(), mode);
    if (!layout) return fail(refusal("Resize"));
    c = layout->channels;
  }
  const bool nearest = filter == ResampleFilter::Nearest;
  if (W == w && H == h && l == 0.0f && t == 0.0f && r == static_cast<float>(w) &&
      b == static_cast<float>(H))
    return identity_copy(image, mode, "Resize");
  // With nearest, a box slightly off the full image can still pick source pixel i for each output
  // pixel i on both axes. The helper checks that per axis, and a clone then gives the same samples
  // without running the kernel.
  if (m == Mode::F && W == w && H == h && nearest &&
      boxed_nearest_axis_maps_identity(w, w, l, r) && boxed_nearest_axis_maps_identity(h, h, t, b)) {
    auto copy = image.clone();
    if (!copy) return copy;
    record_pipeline_operation_path(PATH_NATIVE_F_NEAREST_IDENTITY);
    return copy;
  }
  if (W == 0 || H == 0)
    return simd_resize_zero_source(image.variant(), image_byte_length(image), w, h, c);
  const std::uint64_t px = std::uint64_t{W} * H;
  if (px <= BOXED_ZERO_FILL_PIXELS && exact_length_for(image, c) && all_zero(image))
    return zero_fill(image, w, h, c);
  // Colour is weighted by alpha only when a filter blends pixels and the last channel is straight
  // alpha. The excluded modes share the two- and four-channel layouts but must have their bytes
  // filtered as they are.
  const bool premultiply =
      !nearest &&
      !mode_in(m, {Mode::F, Mode::I, Mode::La, Mode::PA, Mode::CMYK, Mode::RGBa, Mode::RGBX}) &&
      (image.variant() == raster::DynamicVariant::ImageLumaA8 ||
       image.variant() == raster::DynamicVariant::ImageRgba8);
  // A box on whole pixels with the output's own size needs no resampling: box (10, 20, 110, 70)
  // into 100 by 50 is a crop at (10, 20). Premultiplied cases are kept out because weighting by
  // alpha loses colour, entirely so at alpha 0, where a crop would keep it.
  if (!premultiply && l == std::trunc(l) && t == std::trunc(t) && r - l == static_cast<float>(w) &&
      b - t == static_cast<float>(h)) {
    auto crop = image.crop_imm(static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(t), w, h);
    if (!crop) return crop;
    auto kept = image::preserve_mode(image.variant(), std::move(*crop));
    if (kept) record_pipeline_operation_path(PATH_NATIVE_CROP);
    return kept;
  }
  if (m == Mode::F && !nearest) return simd_resize_f_boxed(image, w, h, filter, l, t, r, b);
  if (nearest) return simd_resize_nearest_boxed(image, w, h, c, l, t, r, b);
  return simd_resize_convolution_boxed(image, w, h, filter, c, l, t, r, b, premultiply, 0);
}

}  // namespace

// Decides from the shape alone, without pixels. A 16-bit grey source is let in only with a
// matching mode; other kinds need a known channel count.
bool simd_plain_resize_admitted_for_shape(const SimdShape& s, std::uint32_t w, std::uint32_t h,
                                          ResampleFilter filter, const ModeText& mode) {
  const auto f = static_cast<std::uint8_t>(filter);
  const bool grey16 = s.kind == 4 && mode && is_luma16_mode(mode);
  if ((!grey16 && !shape_native_copy_channels(s.kind, mode)) ||
      !native_resize_supported(s, w, h, f, mode))
    return false;
  // Equal sizes are accepted ahead of the filter and pixel limits, because no filter is applied,
  // so even a filtered "1" passes here.
  if (s.width == w && s.height == h) return true;
  // The CPU thresholds a filtered "1" back to two levels.
  if (mode == Mode::One && filter != ResampleFilter::Nearest) return false;
  // Sizes the CPU resampler refuses stay with it, error and all.
  if (!s.empty()) {
    if (std::uint64_t{w} * h > MAX_PIXELS) return false;
    // Output width by source height is the size of the image between the two passes. Going from
    // 100 by 50000 to 20000 by 10 gives only 200000 output pixels, but 1000000000 in between.
    if (filter != ResampleFilter::Nearest && std::uint64_t{w} * s.height > MAX_PIXELS) return false;
  }
  return true;
}

bool simd_plain_resize_admitted(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                ResampleFilter filter, const ModeText& mode) {
  return native_resize_supported(image, w, h, static_cast<std::uint8_t>(filter), mode) &&
         simd_plain_resize_admitted_for_shape(shape_of(image), w, h, filter, mode);
}

bool simd_boxed_resize_admitted_for_shape(const SimdShape& s, std::uint32_t w, std::uint32_t h,
                                          ResampleFilter filter, const FloatBox& box,
                                          const ModeText& mode) {
  const std::optional<Mode> m = mode;
  if (!native_resize_boxed_supported(s, w, h, static_cast<std::uint8_t>(filter), box, mode))
    return false;
  // The reference interpolates palette indices and bilevel samples of a box;
  // the vectorised box path samples them, so only nearest agrees.
  if (mode_in(m, {Mode::P, Mode::One}) && filter != ResampleFilter::Nearest) return false;
  // Box edges are compared in single precision: past 2^24 a crop could
  // reach one pixel past the row.
  if (s.width > BOX_EDGE_LIMIT || s.height > BOX_EDGE_LIMIT) return false;
  // An empty source has no samples to filter, so the pixel limits are not applied to it.
  if (!s.empty()) {
    if (std::uint64_t{w} * h > MAX_PIXELS) return false;
    if (filter != ResampleFilter::Nearest && std::uint64_t{w} * s.height > MAX_PIXELS) return false;
  }
  return true;
}

bool simd_boxed_resize_admitted(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                ResampleFilter filter, const FloatBox& box, const ModeText& mode) {
  return native_resize_boxed_supported(image, w, h, static_cast<std::uint8_t>(filter), box,
                                       mode) &&
         simd_boxed_resize_admitted_for_shape(shape_of(image), w, h, filter, box, mode);
}

// Does not ask admission itself: the pixel limits and the rule on a filtered "1" must be settled
// by the caller, as simd_scale does. For "1" the threshold runs on whatever comes back, same-size
// copies included, so 127 becomes 0 and 128 becomes 255.
Result<DynamicImage> simd_resize_plain(const DynamicImage& image, std::uint32_t width,
                                       std::uint32_t height, ResampleFilter filter,
                                       const ModeText& mode) {
  auto r = simd_resize_impl(image, PipelineOp(op::Resize{filter, width, height}), mode, true, 0, false);
  if (!r || mode != Mode::One) return r;
  // A drawn or combined "1" image may hold other values than 0 and 255.
  if (auto px = r->as_bytes_mut())
    for (std::uint8_t& v : *px) v = v >= 128 ? 255 : 0;
  return r;
}

// A plain resize goes through simd_resize_plain to get the bilevel threshold. A boxed one goes
// straight to simd_resize_impl, which also returns the value error for an op of another kind.
Result<DynamicImage> simd_resize(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  if (const auto* o = op.get_if<op::Resize>()) return simd_resize_plain(image, o->width, o->height, o->filter, mode);
  return simd_resize_impl(image, op, mode, true, 0, false);
}

// Blending palette indices would name an unrelated colour: halfway between entries 2 and 4 lies
// entry 3. Both the scale rules and simd_scale call this, so the filter admitted is the filter
// run.
ResampleFilter scale_filter(ResampleFilter filter, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  if (mode_in(m, {Mode::P, Mode::PA, Mode::One})) return ResampleFilter::Nearest;
  return filter;
}

Result<DynamicImage> simd_scale(const DynamicImage& image, const PipelineOp& op,
                                const ModeText& mode) {
  const auto* o = op.get_if<op::Scale>();
  if (o == nullptr) return fail(ZudError::value("expected Scale op"));
  const auto size = native_scale_dimensions(image.width(), image.height(), o->factor);
  const ResampleFilter f = scale_filter(o->filter, mode);
  if (!size || !simd_plain_resize_admitted(image, size->first, size->second, f, mode))
    return fail(refusal("Scale"));
  auto r = simd_resize_plain(image, size->first, size->second, f, mode);
  // A refusal from the inner resize is reissued under the name Scale, the op that was asked for.
  // Other kinds of error pass through unchanged.
  if (!r && r.error().kind == ZudError::Kind::NotImplementedError) return fail(refusal("Scale"));
  return r;
}

// The last three parameters reach only the byte convolution at the end; every other route ignores
// them.
Result<DynamicImage> simd_resize_impl(const DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode, bool integer_pass,
                                      std::uint64_t row_threshold, bool vector_tail) {
  const std::optional<Mode> m = mode;
  if (const auto* b = op.get_if<op::ResizeBox>()) return resize_box(image, *b, mode);
  const auto* o = op.get_if<op::Resize>();
  if (o == nullptr) return fail(ZudError::value("expected Resize op"));
  const std::uint32_t W = image.width(), H = image.height(), w = o->width, h = o->height;
  // Sixteen-bit grey is handed over before the same-size test, so its own kernel also answers
  // requests that change nothing.
  if (image.variant() == raster::DynamicVariant::ImageLuma16) {
    if (!mode || !is_luma16_mode(mode)) return fail(refusal("Resize"));
    return simd_resize_luma16(image, w, h, o->filter, mode);
  }
  if (W == w && H == h) return identity_copy(image, mode, "Resize");
  if (!native_resize_supported(image, w, h, static_cast<std::uint8_t>(o->filter), mode))
    return fail(refusal("Resize"));
  // These modes must branch off before the byte layout is chosen, or the four bytes of one number
  // would be filtered as separate channels.
  if (mode_in(m, {Mode::F, Mode::I})) {
    if (image.variant() != raster::DynamicVariant::ImageRgba8) return fail(refusal("Resize"));
    return m == Mode::F ? simd_resize_f(image, w, h, o->filter)
                              : simd_resize_i32(image, w, h, o->filter);
  }
  const auto c = native_copy_layout(image.variant(), mode);
  if (!c) return fail(refusal("Resize"));
  // A missing mode is read as straight alpha for two and four channels. Other four-channel modes,
  // such as CMYK, are filtered without weighting.
  const bool premultiply = (*c == 4 && (!mode || m == Mode::RGBA)) ||
                           (*c == 2 && (!mode || m == Mode::LA));
  // Must precede the zero test, which would call an empty buffer all zero.
  if (W == 0 || H == 0)
    return simd_resize_zero_source(image.variant(), image_byte_length(image), w, h, *c);
  if (native_uniform_byte_image_up_to(image, *c, ZERO_FILL_PIXELS) && all_zero(image))
    return zero_fill(image, w, h, *c);
  if (o->filter == ResampleFilter::Nearest) return simd_resize_nearest(image, w, h, *c);
  return simd_resize_convolution_with_parallel_threshold(image, w, h, o->filter, *c, premultiply,
                                                         integer_pass, row_threshold, vector_tail);
}

namespace {

// The op pointer is used unchecked in this and the following rules, so a rule may only be paired
// in ROWS with the kind it reads.
bool resize_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Resize>();
  return simd_plain_resize_admitted(image, o->width, o->height, o->filter, mode);
}

bool resize_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Resize>();
  return simd_plain_resize_admitted_for_shape(s, o->width, o->height, o->filter, mode);
}

bool resize_box_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::ResizeBox>();
  return simd_boxed_resize_admitted(image, o->width, o->height, o->filter, o->box, mode);
}

bool resize_box_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::ResizeBox>();
  return simd_boxed_resize_admitted_for_shape(s, o->width, o->height, o->filter, o->box, mode);
}

// Works out the size and filter with the same helpers as simd_scale, so that admission and run
// judge the same resize. A factor that yields no size is not admitted.
bool scale_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Scale>();
  const auto size = native_scale_dimensions(image.width(), image.height(), o->factor);
  return size && simd_plain_resize_admitted(image, size->first, size->second,
                                            scale_filter(o->filter, mode), mode);
}

bool scale_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Scale>();
  const auto size = native_scale_dimensions(s.width, s.height, o->factor);
  return size && simd_plain_resize_admitted_for_shape(s, size->first, size->second,
                                                      scale_filter(o->filter, mode), mode);
}

// Only the width and height change; the other fields are carried over from the input shape. No
// shape is returned when the factor yields no size.
std::optional<SimdShape> scale_after(const SimdShape& s, const PipelineOp& op) {
  const auto size = native_scale_dimensions(s.width, s.height, op.get_if<op::Scale>()->factor);
  if (!size) return std::nullopt;
  SimdShape n = s;
  std::tie(n.width, n.height) = *size;
  return n;
}

// ResizeBox shares the key "Resize" and so its entry.
constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Resize,
     .run = simd_resize,
     .image_rule = resize_image_rule,
     .shape_rule = resize_shape_rule,
     .after = to_record_size<op::Resize>},
    {.kind = OpKind::ResizeBox,
     .run = simd_resize,
     .image_rule = resize_box_image_rule,
     .shape_rule = resize_box_shape_rule,
     .after = to_record_size<op::ResizeBox>},
    {.kind = OpKind::Scale,
     .run = simd_scale,
     .image_rule = scale_image_rule,
     .shape_rule = scale_shape_rule,
     .after = scale_after},
};

}  // namespace

// The span refers to a constant table of static storage, so it stays valid for the whole run of
// the program.
std::span<const SimdOp> resize_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
