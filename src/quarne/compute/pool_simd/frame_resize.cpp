/*
 * Runs Contain, Cover, Fit and Pad by turning each into a resize that another kernel performs,
 * plus a filled canvas for Pad. A plan function works out the intermediate size or source box and
 * the filter, and returns nothing when this back end should not take the case. The admission
 * functions and the runners build the same plan, so a runner can use it once admission has passed.
 * Sources of zero width have their own branches, as no resize can sample them. A resize that
 * answers "not implemented" is reported as a refusal of the operation that was asked for.
 */
#include "quarne/compute/pool_simd/frame_resize.h"

#include <tuple>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "quarne/compute/pool_cpu/ops/fit.h"
#include "quarne/compute/pool_cpu/ops/pad.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/pool_simd/resize_float.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;

namespace {

// The size and filter handed to the plain resize; the filter is the one scale_filter picks for the
// mode, which need not be the requested one.
struct SizePlan {
  std::uint32_t width, height;
  ResampleFilter filter;
};

// Shared by Contain and Cover, which differ here only in the frame rule and the size function. The
// checks run from cheap to specific: an empty source, the frame rule, a usable size, then the
// resize gate for that exact size and filter.
template <class Op>
std::optional<SizePlan> framed_plan(const SimdShape& s, const Op& o, const ModeText& mode,
                                    bool cover) {
  if (s.empty()) return std::nullopt;
  if (!native_frame_supported(s, cover ? Frame::Cover : Frame::Contain, o.width, o.height,
                              static_cast<std::uint8_t>(o.filter), mode))
    return std::nullopt;
  const auto size = cover ? native_cover_dimensions(s.width, s.height, o.width, o.height)
                          : native_pad_contained_dimensions(s.width, s.height, o.width, o.height);
  // A very thin source can come out with a zero side, which the resize could not produce.
  if (!size || size->first == 0 || size->second == 0) return std::nullopt;
  const SizePlan p{size->first, size->second, scale_filter(o.filter, mode)};
  if (!simd_plain_resize_admitted_for_shape(s, p.width, p.height, p.filter, mode))
    return std::nullopt;
  return p;
}

// A contain of a 0 × h source to a target of that height: the CPU keeps the
// empty source (every other empty source is its error).
bool empty_contain(const SimdShape& s, const op::Contain& o, const ModeText& mode) {
  return s.width == 0 && s.height != 0 && o.height == s.height &&
         native_pad_channels_for_shape(s.kind, mode).has_value();
}

template <class Op>
bool framed_admitted(const DynamicImage& image, const Op& o, const ModeText& mode, bool cover) {
  // Only Contain has an answer for an empty source, so the test is compiled for that type alone.
  // It must come before framed_plan, which rejects every empty shape.
  if constexpr (std::is_same_v<Op, op::Contain>)
    if (empty_contain(shape_of(image), o, mode)) return exact_length_for(image, 0);
  const auto p = framed_plan(shape_of(image), o, mode, cover);
  return p && simd_plain_resize_admitted(image, p->width, p->height, p->filter, mode);
}

// The path is recorded only after the clone succeeded. It is the scalar one, since no vector
// kernel touches the pixels.
Result<DynamicImage> scalar_copy(const DynamicImage& image) {
  auto copy = image.clone();
  if (copy) record_pipeline_operation_path(PATH_SCALAR_CONTROL);
  return copy;
}

// The order matters: admission first, then the empty copy, then the resize. Past those two tests
// framed_plan must hold a value, because admission built it from the same arguments, so p is
// dereferenced without a check.
template <class Op>
Result<DynamicImage> framed_resize(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode, bool cover, std::string_view key) {
  const auto* o = op.get_if<Op>();
  if (o == nullptr) return fail(ZudError::value(cover ? "expected Cover op" : "expected Contain op"));
  if (!framed_admitted(image, *o, mode, cover)) return fail(refusal(key));
  if constexpr (std::is_same_v<Op, op::Contain>)
    if (empty_contain(shape_of(image), *o, mode)) return scalar_copy(image);
  const auto p = framed_plan(shape_of(image), *o, mode, cover);
  auto r = simd_resize_plain(image, p->width, p->height, p->filter, mode);
  // The inner resize would name itself in its refusal; this replaces it with one under the
  // caller's key. Other errors, such as a failed allocation, are returned as they are.
  if (!r && r.error().kind == ZudError::Kind::NotImplementedError) return fail(refusal(key));
  return r;
}

// Unlike SizePlan this holds no size: the output is the requested width and height, and the box
// says which part of the source fills it.
struct FitPlan {
  FloatBox box;
  ResampleFilter filter;
};

// A fit of a 0 × h source that the CPU answers with an image: a 0-wide
// target of the same height keeps the source; a target at least as high
// (and wide) is all zeros, which "F" samples get from the float box resize.
enum class EmptyFit { None, Copy, Zeros, FloatBoxed };

// For a 0 × 10 source without bleed, a 0 × 10 target gives Copy, a 5 × 10 target gives Zeros
// (FloatBoxed for "F" samples), and a 5 × 8 target gives None because it is lower than the source.
EmptyFit empty_fit(const SimdShape& s, const op::Fit& o, const ModeText& mode) {
  const bool float_words = mode == Mode::F && s.kind == 3;
  if (s.width != 0 || s.height == 0 || o.height == 0 ||
      (!float_words && !native_fit_layout_for_image(shape_variant(s.kind), mode)))
    return EmptyFit::None;
  if (o.width == 0) return o.height == s.height && o.bleed == 0.0 ? EmptyFit::Copy : EmptyFit::None;
  // The product is taken in 64 bits, so large sides cannot wrap below MAX_PIXELS.
  if (o.height < s.height || std::uint64_t{o.width} * o.height > MAX_PIXELS) return EmptyFit::None;
  return float_words ? EmptyFit::FloatBoxed : EmptyFit::Zeros;
}

// Covers non-empty sources only; empty_fit has to be asked first for the others.
std::optional<FitPlan> fit_plan(const SimdShape& s, const op::Fit& o, const ModeText& mode) {
  if (s.empty() || o.width == 0 || o.height == 0) return std::nullopt;
  if (!native_fit_supported(s, o.width, o.height, static_cast<std::uint8_t>(o.filter), mode,
                            o.bleed, o.centering.x, o.centering.y))
    return std::nullopt;
  // The box comes from the CPU's own function, so both back ends cut the same region. Its
  // coordinates are in source pixels and may be fractional.
  const FloatBox b = pool_cpu::ops::fit::fit_box(s.width, s.height, o);
  // Never a cut outside the source: such a box stays with the CPU.
  const bool inside = std::isfinite(b.left) && std::isfinite(b.upper) && std::isfinite(b.right) &&
                      std::isfinite(b.lower) && b.left >= 0.0 && b.upper >= 0.0 &&
                      b.left <= b.right && b.upper <= b.lower && b.right <= s.width &&
                      b.lower <= s.height;
  if (!inside) return std::nullopt;
  const FitPlan p{b, scale_filter(o.filter, mode)};
  if (!simd_boxed_resize_admitted_for_shape(s, o.width, o.height, p.filter, p.box, mode))
    return std::nullopt;
  return p;
}

// Describes the inner picture, not the canvas: the canvas size stays in the operation, and
// channels fixes the byte strides of both.
struct PadPlan {
  std::uint32_t width, height;  // the contained size
  ResampleFilter filter;
  std::uint8_t channels;
  // Whether the source is resampled to the contained size: a source that has
  // it already is only copied, which no resize gate needs to admit.
  bool scales(const SimdShape& s) const { return !s.empty() && (width != s.width || height != s.height); }
};

// Gives the contained size, or 0 × 0 for an empty source that becomes pure fill. Every plan
// returned has a canvas within MAX_PIXELS, and its contained size never exceeds the target.
std::optional<PadPlan> pad_plan(const SimdShape& s, const op::Pad& o, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  // The centering feeds the offset computation in simd_pad, so NaN and infinity are turned away
  // before any size is worked out.
  if (!std::isfinite(o.centering.x) || !std::isfinite(o.centering.y)) return std::nullopt;
  if (s.empty()) {
    // A 0 × h source padded to the same height: a canvas of fill only (to
    // another height it is the CPU's error; a 0-high source never gets here).
    const auto c = native_pad_channels_for_shape(s.kind, mode);
    if (!c || s.width != 0 || o.width == 0 || o.height != s.height ||
        std::uint64_t{o.width} * o.height > MAX_PIXELS)
      return std::nullopt;
    // With a contained size of 0 × 0, no canvas row counts as a picture row in simd_pad, so the
    // normal loop fills them all.
    return PadPlan{0, 0, o.filter, *c};
  }
  if (!native_frame_supported(s, Frame::Pad, o.width, o.height,
                              static_cast<std::uint8_t>(o.filter), mode))
    return std::nullopt;
  const auto c = native_pad_channels_for_shape(s.kind, mode);
  const auto size = native_pad_contained_dimensions(s.width, s.height, o.width, o.height);
  // simd_pad subtracts the contained size from the target and copies whole rows, so a size beyond
  // the target must not get through.
  if (!c || !size || size->first == 0 || size->second == 0 || size->first > o.width ||
      size->second > o.height)
    return std::nullopt;
  PadPlan p{size->first, size->second, o.filter, *c};
  // Indices are sampled; a filtered "1" is thresholded by the CPU.
  if (mode_in(m, {Mode::P, Mode::PA})) p.filter = ResampleFilter::Nearest;
  // The pixel product fits 64 bits; only the multiplication by the channel count has to be
  // checked.
  if (!mul64(std::uint64_t{o.width} * o.height, p.channels) ||
      std::uint64_t{o.width} * o.height > MAX_PIXELS)
    return std::nullopt;
  // A 40 × 30 source whose contained size is also 40 × 30 passes without asking the resize gate;
  // any other size must be admitted by it.
  if (!p.scales(s) || simd_plain_resize_admitted_for_shape(s, p.width, p.height, p.filter, mode))
    return p;
  return std::nullopt;
}

}  // namespace

bool simd_contain_admitted(const DynamicImage& image, const op::Contain& o, const ModeText& mode) {
  return framed_admitted(image, o, mode, false);
}
bool simd_contain_admitted_for_shape(const SimdShape& shape, const op::Contain& o,
                                     const ModeText& mode) {
  return framed_plan(shape, o, mode, false).has_value();
}
bool simd_cover_admitted(const DynamicImage& image, const op::Cover& o, const ModeText& mode) {
  return framed_admitted(image, o, mode, true);
}
bool simd_cover_admitted_for_shape(const SimdShape& shape, const op::Cover& o,
                                   const ModeText& mode) {
  return framed_plan(shape, o, mode, true).has_value();
}

Result<DynamicImage> simd_contain(const DynamicImage& image, const PipelineOp& op,
                                  const ModeText& mode) {
  return framed_resize<op::Contain>(image, op, mode, false, "Contain");
}

Result<DynamicImage> simd_cover(const DynamicImage& image, const PipelineOp& op,
                                const ModeText& mode) {
  return framed_resize<op::Cover>(image, op, mode, true, "Cover");
}

// The empty cases have no plan, so for them the general fit rule is the only further test.
bool simd_fit_admitted_for_shape(const SimdShape& shape, const op::Fit& o, const ModeText& mode) {
  if (empty_fit(shape, o, mode) != EmptyFit::None)
    return native_fit_supported(shape, o.width, o.height, static_cast<std::uint8_t>(o.filter), mode,
                                o.bleed, o.centering.x, o.centering.y);
  return fit_plan(shape, o, mode).has_value();
}

bool simd_fit_admitted(const DynamicImage& image, const op::Fit& o, const ModeText& mode) {
  // Kept as a lambda so that the image-level test runs only when a branch needs it: at once for an
  // empty source, after the plan for the others.
  const auto supported = [&] {
    return native_fit_supported(image, o.width, o.height, static_cast<std::uint8_t>(o.filter),
                                mode, o.bleed, o.centering.x, o.centering.y);
  };
  if (empty_fit(shape_of(image), o, mode) != EmptyFit::None) return supported();
  const auto p = fit_plan(shape_of(image), o, mode);
  return p && supported() &&
         simd_boxed_resize_admitted(image, o.width, o.height, p->filter, p->box, mode);
}

// Admission runs before anything is allocated. The switch then returns for each empty case, and
// None leaves it for the boxed resize below.
Result<DynamicImage> simd_fit(const DynamicImage& image, const PipelineOp& op,
                              const ModeText& mode) {
  const auto* o = op.get_if<op::Fit>();
  if (o == nullptr) return fail(ZudError::value("expected Fit op"));
  if (!simd_fit_admitted(image, *o, mode)) return fail(refusal("Fit"));
  switch (empty_fit(shape_of(image), *o, mode)) {
    case EmptyFit::Copy: return scalar_copy(image);
    case EmptyFit::FloatBoxed: {
      const FloatBox b = pool_cpu::ops::fit::fit_box(image.width(), image.height(), *o);
      auto r = simd_resize_f_boxed(image, o->width, o->height, o->filter, b.left, b.upper, b.right,
                                   b.lower);
      if (!r) return r;
      return image::preserve_mode(image.variant(), std::move(*r));
    }
    case EmptyFit::Zeros: {
      // The layout can be dereferenced: empty_fit answers Zeros only when the mode and variant
      // have one.
      const auto c = native_fit_layout_for_image(image.variant(), mode)->channels;
      const std::size_t n = std::size_t{o->width} * o->height * c;
      auto bytes = raster::zeroed_bytes(n);
      if (!bytes) return fail(bytes.error());
      auto r = byte_result(image.variant(), o->width, o->height, std::move(*bytes), c, false);
      if (!r) return r;
      // Whole 16-byte blocks, and one partial block as the tail.
      record_pipeline_operation_path(PATH_VECTOR);
      // A 5 × 10 target with 3 channels has 150 bytes, counted as 9 blocks and a tail of 1.
      record_block_counts({n / 16, Counter{n % 16 != 0}});
      return image::preserve_mode(image.variant(), std::move(*r));
    }
    case EmptyFit::None: break;
  }
  // The plan exists because simd_fit_admitted accepted this non-empty source with the same
  // arguments.
  const auto p = fit_plan(shape_of(image), *o, mode);
  auto r = simd_resize_impl(image, PipelineOp(op::ResizeBox{p->filter, o->width, o->height, p->box}),
                            mode, true, 0, false);
  if (!r) {
    if (r.error().kind == ZudError::Kind::NotImplementedError) return fail(refusal("Fit"));
    return r;
  }
  return image::preserve_mode(image.variant(), std::move(*r));
}

bool simd_pad_admitted_for_shape(const SimdShape& shape, const op::Pad& o, const ModeText& mode) {
  return pad_plan(shape, o, mode).has_value();
}

bool simd_pad_admitted(const DynamicImage& image, const op::Pad& o, const ModeText& mode) {
  const auto p = pad_plan(shape_of(image), o, mode);
  // An empty source is never resampled, so its byte length is the only thing left to check beyond
  // the plan.
  if (p && image.width() * std::uint64_t{image.height()} == 0) return exact_length_for(image, p->channels);
  // The plan saw only the shape; these tests add the real buffer. The resize gate is asked only
  // when the source has to change size, the same exception pad_plan makes.
  return p && exact_length_for(image, p->channels) &&
         native_frame_supported(image, Frame::Pad, o.width, o.height,
                                static_cast<std::uint8_t>(o.filter), mode) &&
         (!p->scales(shape_of(image)) ||
          simd_plain_resize_admitted(image, p->width, p->height, p->filter, mode));
}

// Scales the source to the contained size, then lays it on a canvas of the target size, row by
// row: fill, picture, fill. The input is left unchanged, and errors return before any counts for
// the canvas are recorded.
Result<DynamicImage> simd_pad(const DynamicImage& image, const PipelineOp& op,
                              const ModeText& mode) {
  const auto* o = op.get_if<op::Pad>();
  if (o == nullptr) return fail(ZudError::value("expected Pad op"));
  if (!simd_pad_admitted(image, *o, mode)) return fail(refusal("Pad"));
  const auto p = pad_plan(shape_of(image), *o, mode);
  const bool empty = image.width() == 0 || image.height() == 0;
  // An empty source is cloned, as the resize has nothing to sample; its zero bytes match the 0 × 0
  // contained size checked below.
  auto scaled = empty ? image.clone() : simd_resize_plain(image, p->width, p->height, p->filter, mode);
  if (!scaled) {
    if (scaled.error().kind == ZudError::Kind::NotImplementedError) return fail(refusal("Pad"));
    return scaled;
  }
  const std::uint32_t w = o->width, h = o->height, nw = p->width, nh = p->height;
  // The picture covers the whole canvas, so no canvas is allocated and the resized image is the
  // answer.
  if (nw == w && nh == h) return scaled;
  const std::uint8_t c = p->channels;
  const auto src = scaled->as_bytes();
  // The row copies below read through raw pointers, so the length must match the contained size
  // exactly.
  if (src.size() != std::size_t{nw} * nh * c) return fail(refusal("Pad"));
  // Only one axis gets an offset. When the picture has the full width, the spare height is split
  // by centering.y; otherwise the spare width is split by centering.x and the picture starts at
  // row 0.
  const std::uint64_t x0 = nw == w ? 0 : pool_cpu::ops::imageops::pad_offset(double(w) - nw, o->centering.x);
  const std::uint64_t y0 = nw == w ? pool_cpu::ops::imageops::pad_offset(double(h) - nh, o->centering.y) : 0;
  // The offsets are 64-bit, so these sums do not wrap. The test keeps left + inner within a row
  // and the picture rows within the canvas; without it the right-hand fill length could underflow.
  if (x0 + nw > w || y0 + nh > h) return fail(refusal("Pad"));
  auto canvas = raster::zeroed_bytes(std::size_t{w} * h * c);
  if (!canvas) return fail(canvas.error());
  const std::uint32_t fill = o->fill.value_or(0);
  // Byte measures of one canvas row. With w = 10, c = 3, nw = 4 and x0 = 3, a row has 30 bytes: 9
  // of fill, 12 of picture and 30 - 9 - 12 = 9 of fill again.
  const std::size_t row = std::size_t{w} * c, left = x0 * c, inner = std::size_t{nw} * c;
  BlockCounts counts;
  // Adds to counts only when fill bytes are really written, so a zero fill or an empty run costs
  // and reports nothing.
  auto fill_run = [&](std::uint8_t* at, std::size_t n) {
    // A zeroed canvas already holds the all-zero fill.
    if (n == 0 || fill == 0) return;
    if (const auto k = native_fill_row({at, n}, fill, c)) counts += *k;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* d = canvas->data() + y * row;
    if (y < y0 || y >= y0 + nh) {
      fill_run(d, row);
      continue;
    }
    fill_run(d, left);
    // Subtracting y0 makes the first picture row read source row 0; the branch above has already
    // dealt with the rows outside the picture.
    counts += copy_blocks(src.data() + (y - y0) * inner, d + left, inner);
    fill_run(d + left + inner, row - left - inner);
  }
  auto r = byte_result(image.variant(), w, h, std::move(*canvas), c, false);
  if (!r) return r;
  // Counted only once the output image has been built; the resize step is not part of these
  // counts.
  record_block_counts(counts);
  return image::preserve_mode(image.variant(), std::move(*r));
}

namespace {

// A contained or covered size; none where the source or target is empty.
template <std::optional<Size2> (*Size)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t),
          class T>
std::optional<SimdShape> framed_after(const SimdShape& s, const PipelineOp& op) {
  // The operation must hold a T, since the pointer is used unchecked; the table pairs each kind
  // with its own type.
  const T* o = op.get_if<T>();
  const auto size = Size(s.width, s.height, o->width, o->height);
  if (!size) return std::nullopt;
  // Starting from a copy keeps the sample kind, so only the sides change for the next step.
  SimdShape n = s;
  std::tie(n.width, n.height) = *size;
  return n;
}

// The result has the requested size whatever the source was, with each side raised to at least 1:
// a 0 × 10 target is reported as 1 × 10.
std::optional<SimdShape> fit_after(const SimdShape& s, const PipelineOp& op) {
  const auto* o = op.get_if<op::Fit>();
  SimdShape n = s;
  n.width = std::max<std::uint32_t>(o->width, 1);
  n.height = std::max<std::uint32_t>(o->height, 1);
  return n;
}

// Each entry binds the admission functions that belong to its runner, and the runner repeats the
// image test itself, so calling it without asking the rule first still ends in a refusal. The
// after functions predict the output shape from the input shape without running anything.
constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Contain,
     .run = simd_contain,
     .image_rule = image_rule_of<op::Contain, simd_contain_admitted>,
     .shape_rule = shape_rule_of<op::Contain, simd_contain_admitted_for_shape>,
     .after = framed_after<native_pad_contained_dimensions, op::Contain>},
    {.kind = OpKind::Cover,
     .run = simd_cover,
     .image_rule = image_rule_of<op::Cover, simd_cover_admitted>,
     .shape_rule = shape_rule_of<op::Cover, simd_cover_admitted_for_shape>,
     .after = framed_after<native_cover_dimensions, op::Cover>},
    {.kind = OpKind::Fit,
     .run = simd_fit,
     .image_rule = image_rule_of<op::Fit, simd_fit_admitted>,
     .shape_rule = shape_rule_of<op::Fit, simd_fit_admitted_for_shape>,
     .after = fit_after},
    {.kind = OpKind::Pad,
     .run = simd_pad,
     .image_rule = image_rule_of<op::Pad, simd_pad_admitted>,
     .shape_rule = shape_rule_of<op::Pad, simd_pad_admitted_for_shape>,
     .after = to_record_size<op::Pad>},
};

}  // namespace

std::span<const SimdOp> frame_resize_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
