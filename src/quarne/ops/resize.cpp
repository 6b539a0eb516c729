/*
 * Turns resize, reduce and thumbnail requests into recorded operations, checking the arguments in
 * a fixed order that decides which error a bad request gets. A general resize parses the filter,
 * settles size and box, may put a crop and an integer reduction in front, and then records either
 * a plain Resize or a ResizeBox. Reduce checks its factors and box, crops if a box is given, and
 * records a Reduce. Thumbnail works out a size that keeps the aspect ratio and replaces the
 * caller's image only at the end. Values are range-checked or clamped before they are narrowed,
 * because the recorded operations hold 32-bit sizes.
 */
#include "quarne/ops/resize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/crop.h"

namespace quarne::ops {
namespace {

constexpr double U32_MAX = 4294967295.0;

// Round to single precision; values past the float range become infinite
// (as the hardware conversion would) without an out-of-range cast.
float to_single(double v) {
  constexpr double LIMIT = 0x1.ffffffp127;  // FLT_MAX plus half an ulp: rounds up to infinity
  if (v >= LIMIT) return std::numeric_limits<float>::infinity();
  if (v <= -LIMIT) return -std::numeric_limits<float>::infinity();
  // NaN fails both tests above and stays NaN through this cast.
  return static_cast<float>(v);
}


// Modes whose samples are indices or bilevel values: never interpolated.
bool index_like(Mode mode) { return mode_in(mode, {Mode::P, Mode::PA, Mode::One}); }

// An image without an explicit mode answers false, so resize_with_filter then records the caller's
// filter unchanged. resize_with_options asks image.mode() instead once it gets past its shortcut.
bool forces_nearest(const Image& image) {
  const std::optional<Mode> m = image.explicit_mode();
  return m && index_like(*m);
}

// The filter's support less one half, by filter byte.
double reduction_support(ResampleFilter f) {
  switch (f) {
    case ResampleFilter::Bilinear: return 0.5;
    case ResampleFilter::Bicubic: return 1.5;
    case ResampleFilter::Lanczos: return 2.5;
    case ResampleFilter::Box: return 0.0;
    case ResampleFilter::Hamming: return 0.5;
    // Nearest needs no margin; the pre-reduction that calls this function excludes it beforehand.
    case ResampleFilter::Nearest: break;
  }
  return 0.0;
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined: -3.0 gives 0 and 5e9 gives 4294967295. NaN has no nearest bound, so the caller names
// the value that suits its edge.
std::uint32_t clamp_u32(double v, std::uint32_t nan_value) {
  if (std::isnan(v)) return nan_value;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, U32_MAX));
}

}  // namespace

ZudError unknown_resample_filter(std::string_view shown) {
  return ZudError::value(common::format(
      "Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), "
      "Image.Resampling.LANCZOS (1), Image.Resampling.BILINEAR (2), "
      "Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
      "Image.Resampling.HAMMING (5)",
      shown));
}

Result<ResampleFilter> parse_resample_input(const ResampleInput& input) {
  static constexpr std::array<std::pair<std::string_view, ResampleFilter>, 12> NAMES = {{
      {"NEAREST", ResampleFilter::Nearest},   {"nearest", ResampleFilter::Nearest},
      {"BILINEAR", ResampleFilter::Bilinear}, {"bilinear", ResampleFilter::Bilinear},
      {"BICUBIC", ResampleFilter::Bicubic},   {"bicubic", ResampleFilter::Bicubic},
      {"LANCZOS", ResampleFilter::Lanczos},   {"lanczos", ResampleFilter::Lanczos},
      {"BOX", ResampleFilter::Box},           {"box", ResampleFilter::Box},
      {"HAMMING", ResampleFilter::Hamming},   {"hamming", ResampleFilter::Hamming},
  }};
  // Public codes in order 0..5.
  static constexpr std::array<ResampleFilter, 6> CODES = {
      ResampleFilter::Nearest, ResampleFilter::Lanczos, ResampleFilter::Bilinear,
      ResampleFilter::Bicubic, ResampleFilter::Box,     ResampleFilter::Hamming};
  // No filter given means bicubic.
  if (std::holds_alternative<std::monostate>(input)) return ResampleFilter::Bicubic;
  if (const auto* n = std::get_if<std::int64_t>(&input)) {
    // The range is tested on the signed 64-bit value, so -1 is refused instead of wrapping into a
    // large index. The code indexes the table and is not cast to the enum: 1 is Lanczos and 2 is
    // Bilinear.
    if (*n >= 0 && *n < 6) return CODES[static_cast<std::size_t>(*n)];
    return fail(unknown_resample_filter(std::to_string(*n)));
  }
  const auto& text = std::get<std::string>(input);
  // Names match exactly, in all capitals or all lower case; "Bilinear" is refused.
  for (const auto& [name, f] : NAMES)
    if (name == text) return f;
  return fail(unknown_resample_filter(text));
}

Image resize_with_filter(const Image& image, std::uint32_t width, std::uint32_t height,
                         ResampleFilter filter) {
  if (forces_nearest(image)) filter = ResampleFilter::Nearest;
  return image.push_op(op::Resize{filter, width, height});
}

Result<FloatBox> validate_resize_box(const FloatBox& box, std::uint32_t width,
                                     std::uint32_t height) {
  // Comparisons are made after rounding, so a right edge of 100.00000001 on a width of 100 becomes
  // 100 and passes. Callers that record the box must use the returned one, which holds the rounded
  // values.
  const float x0 = to_single(box.left), y0 = to_single(box.upper);
  const float x1 = to_single(box.right), y1 = to_single(box.lower);
  if (x0 < 0 || y0 < 0) return fail(ZudError::value("box offset can't be negative"));
  if (x1 > static_cast<float>(width) || y1 > static_cast<float>(height))
    return fail(ZudError::value("box can't exceed original image size"));
  if (x0 > x1 || y0 > y1) return fail(ZudError::value("box can't be empty"));
  return FloatBox{x0, y0, x1, y1};
}

bool nearest_box_axis_maps_identity(std::uint32_t n, std::uint32_t m, double start, double end) {
  if (n != m || !std::isfinite(start) || !std::isfinite(end)) return false;
  const float s0 = to_single(start), s1 = to_single(end);
  const double s = static_cast<double>(s1 - s0) / n;
  // A length of zero divides by zero above and ends here, so the clamp below has a valid upper
  // bound of at least 0.
  if (!std::isfinite(s)) return false;
  double p = static_cast<double>(s0) + 0.5 * s;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto idx = std::clamp<std::int64_t>(common::saturating_cast<std::int64_t>(std::floor(p)),
                                              0, std::int64_t{n} - 1);
    if (idx != i) return false;
    p += s;
  }
  return true;
}

Result<std::uint32_t> reduce_factor(std::uint32_t target, double gap, double box_length) {
  // A larger gap leaves more pixels for the final filter: a 1000-pixel box to 100 pixels gives 5
  // with gap 2 and 3 with gap 3. A ratio below 2, such as 1.5, means no reduction and gives 1.
  const double v = (box_length / target) / gap;
  // NaN and infinity get their own errors first; the clamp would hide an infinity, and NaN would
  // reach the integer cast.
  if (std::isnan(v)) return fail(ZudError::value("cannot convert float NaN to integer"));
  if (std::isinf(v)) return fail(ZudError::overflow("cannot convert float infinity to integer"));
  const auto f = static_cast<std::uint32_t>(std::clamp(v, 0.0, U32_MAX));
  return f < 2 ? 1u : f;
}

Result<Image> resize_with_options(const Image& image, std::int64_t width, std::int64_t height,
                                  const ResampleInput& resample,
                                  const std::optional<FloatBox>& box_arg,
                                  const std::optional<double> gap) {
  auto parsed = parse_resample_input(resample);
  if (!parsed) return fail(std::move(parsed.error()));
  ResampleFilter filter = *parsed;
  // A NaN gap passes this comparison and is refused by reduce_factor if the request gets that far.
  if (gap && 1.0 > *gap) return fail(ZudError::value("reducing_gap must be 1.0 or greater"));
  // Pixels are fetched here only for the error: a broken encoded image is reported before a bad
  // size.
  if (image.state() == Image::State::Encoded)
    if (auto px = image.materialized_shared(); !px) return fail(std::move(px.error()));
  if (width <= 0 || height <= 0) return fail(ZudError::value("height and width must be > 0"));
  if (width > UINT32_MAX || height > UINT32_MAX)
    return fail(ZudError::overflow("signed integer is greater than maximum"));
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [W, H] = *size;
  const FloatBox whole{0, 0, double(W), double(H)};
  FloatBox box = box_arg.value_or(whole);
  const bool same_size = w == W && h == H;
  // Same size and whole box need neither reduction nor box, so a plain Resize is recorded and any
  // gap is ignored.
  if (same_size && box == whole) return resize_with_filter(image, w, h, filter);

  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (index_like(*mode)) filter = ResampleFilter::Nearest;

  Image work = image.clone();
  bool may_reduce = gap.has_value();
  // A same-size nearest resize of "F" may turn out to be a copy. The box is validated first, so a
  // bad one still fails; if both axes map to themselves, no resize is recorded.
  if (same_size && *mode == Mode::F && filter == ResampleFilter::Nearest) {
    auto v = validate_resize_box(box, W, H);
    if (!v) return fail(std::move(v.error()));
    if (nearest_box_axis_maps_identity(W, w, v->left, v->right) &&
        nearest_box_axis_maps_identity(H, h, v->upper, v->lower))
      return image.copy();
    may_reduce = false;
  }
  // Nearest filtering and the modes RGBA and LA skip the pre-reduction, whatever the gap.
  if (may_reduce && filter != ResampleFilter::Nearest && !mode_in(*mode, {Mode::RGBA, Mode::LA})) {
    auto fx = reduce_factor(w, *gap, box.right - box.left);
    if (!fx) return fail(std::move(fx.error()));
    auto fy = reduce_factor(h, *gap, box.lower - box.upper);
    if (!fy) return fail(std::move(fy.error()));
    if (*fx != 1 || *fy != 1) {
      // Tested inside this branch, so 16-bit grey is refused only when the gap really calls for a
      // reduction.
      if (mode_i16(*mode)) return fail(ZudError::value("image has wrong mode"));
      if (auto v = validate_resize_box(box, W, H); !v) return fail(std::move(v.error()));
      // The crop keeps a margin around the box so that the filter still finds neighbours at its
      // edges. Box 200 to 800 to 100 pixels, bicubic, gap 2: the factor is 3, the margin 600 × 1.5
      // / 100 = 9, and the crop runs from 191 to 809. At the image border the margin is cut off.
      const double t = reduction_support(filter);
      const double sx = (box.right - box.left) * t / w;
      const double sy = (box.lower - box.upper) * t / h;
      const std::uint32_t left = clamp_u32(std::trunc(box.left - sx), 0);
      const std::uint32_t top = clamp_u32(std::trunc(box.upper - sy), 0);
      const std::uint32_t right = clamp_u32(std::fmin(std::ceil(box.right + sx), W), W);
      const std::uint32_t bottom = clamp_u32(std::fmin(std::ceil(box.lower + sy), H), H);
      if (left != 0 || top != 0 || right != W || bottom != H) {
        auto cropped = crop_signed(work, left, top, right, bottom);
        if (!cropped) return cropped;
        work = std::move(*cropped);
      }
      work = work.push_op(op::Reduce{*fx, *fy});
      // The box moves into the coordinates of the cropped and reduced image, origin first and then
      // scale. In the example above, 200 to 800 becomes (200 - 191) / 3 = 3 to (800 - 191) / 3 =
      // 203.
      box = FloatBox{(box.left - left) / *fx, (box.upper - top) / *fy, (box.right - left) / *fx,
                     (box.lower - top) / *fy};
    }
  }

  // The size is read again because crop and reduction change it, and the box must be checked
  // against the image it now refers to.
  auto wsize = work.size();
  if (!wsize) return fail(std::move(wsize.error()));
  const auto [sw, sh] = *wsize;
  auto v = validate_resize_box(box, sw, sh);
  if (!v) return fail(std::move(v.error()));
  bool full = *v == FloatBox{0, 0, double(sw), double(sh)};
  // For a source over 100 times taller than wide that shrinks in height, a whole box counts as
  // full only if the width stays. A 5 × 1000 source to 10 × 500 is therefore recorded as
  // ResizeBox. The product is 64-bit so that a wide source cannot wrap it.
  if (sh > h && std::uint64_t{sw} * 100 < sh) full = full && sw == w;
  if (full) return resize_with_filter(work, w, h, filter);
  return work.push_op(op::ResizeBox{filter, w, h, *v});
}

Result<Image> reduce_with_input(const Image& image, const ReduceFactor& factor,
                                const ReduceBox& box) {
  std::int64_t fx = 0, fy = 0;
  if (const auto* n = std::get_if<std::int64_t>(&factor)) {
    // One integer serves both axes; a list must hold exactly two, horizontal first.
    fx = fy = *n;
  } else if (const auto* list = std::get_if<std::vector<std::int64_t>>(&factor)) {
    if (list->size() != 2)
      return fail(ZudError::type(
          common::format("argument 1 must be sequence of length 2, not {}", list->size())));
    fx = (*list)[0], fy = (*list)[1];
  } else if (std::holds_alternative<ReduceFloats>(factor)) {
    return fail(ZudError::type("'float' object cannot be interpreted as an integer"));
  } else {
    return fail(ZudError::type(common::format("'{}' object cannot be interpreted as an integer",
                                              std::get<ReduceTypeName>(factor).name)));
  }
  const bool no_box = std::holds_alternative<std::monostate>(box);
  // A palette image gets through only with factor 1 on both axes and no box.
  if (image.has_palette_mode() && !(fx == 1 && fy == 1 && no_box))
    return fail(ZudError::value("image has wrong mode"));
  // The bounds are tested in 64 bits, since the casts below would silently drop high bits.
  for (std::int64_t f : {fx, fy})
    if (f < 1 || f > UINT32_MAX) return fail(ZudError::value("scale must be > 0"));
  const op::Reduce rec{static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy)};
  if (no_box) return image.push_op(rec);
  if (const auto* t = std::get_if<ReduceTypeName>(&box))
    return fail(ZudError::type(common::format("argument 2 must be 4-item sequence, not {}", t->name)));
  const auto& b = std::get<std::vector<std::int64_t>>(box);
  if (b.size() != 4)
    return fail(
        ZudError::type(common::format("argument 2 must be sequence of length 4, not {}", b.size())));
  // Every coordinate must fit signed 32 bits before the casts to IntBox, and this is settled
  // before the corners are compared.
  for (std::int64_t v : b) {
    if (v > INT32_MAX) return fail(ZudError::overflow("signed integer is greater than maximum"));
    if (v < INT32_MIN) return fail(ZudError::overflow("signed integer is less than minimum"));
  }
  if (b[2] < b[0] || b[3] < b[1]) return fail(ZudError::value("box can't be empty"));
  auto cropped = crop(image, IntBox{static_cast<std::int32_t>(b[0]), static_cast<std::int32_t>(b[1]),
                                    static_cast<std::int32_t>(b[2]),
                                    static_cast<std::int32_t>(b[3])});
  if (!cropped) return cropped;
  // The reduction follows the crop, so its blocks start at the box corner: box (10, 20, 110, 80)
  // with factor 2 crops to 100 × 60 and reduces to 50 × 30.
  return cropped->push_op(rec);
}

namespace {

// Of floor(v) and ceil(v), the one with the smaller key; floor on a tie.
template <class Key>
double closer_of(double v, Key key) {
  const double lo = std::floor(v), hi = std::ceil(v);
  return key(hi) < key(lo) ? hi : lo;
}

std::uint32_t thumbnail_side(double v) {
  // A side is at least 1 pixel, also for NaN, which max passes on and clamp_u32 replaces.
  return clamp_u32(std::max(v, 1.0), 1);
}

}  // namespace

Result<void> thumbnail(Image& image, std::int64_t tw, std::int64_t th,
                       const ResampleInput& resample) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const std::int64_t W = (*px)->width(), H = (*px)->height();
  // An image that already fits returns here, before the filter argument is looked at.
  if (tw >= W && th >= H) return {};
  const ZudError div_zero = ZudError::make(ZudError::Kind::ZeroDivisionError, "division by zero");
  if (H == 0) return fail(div_zero);
  std::uint32_t x = 0, y = 0;
  // A zero-width image that does not already fit ends in an error on each path. These tests only
  // choose which; if none applies, an unknown filter is reported before the size error near the
  // end.
  if (W == 0) {
    if (th == 0) return fail(div_zero);
    if (static_cast<double>(tw) / static_cast<double>(th) < 0)
      return fail(ZudError::make(ZudError::Kind::ZeroDivisionError, "float division by zero"));
    if (th < 0) return fail(ZudError::value("height and width must be > 0"));
  } else {
    if (tw == 0 || th == 0) return fail(div_zero);
    if (tw < 0) return fail(ZudError::value("scale must be > 0"));
    // The width is capped at the image's own, so a thumbnail is not enlarged.
    const double xd = static_cast<double>(std::min<std::int64_t>({tw, std::int64_t{UINT32_MAX}, W}));
    const double aspect = static_cast<double>(W) / static_cast<double>(H);
    // Height for a fixed width: of the two whole numbers around xd / aspect, the one whose ratio
    // is closer to the original. For 1000 × 333 at width 100, v is 33.3; 100 / 33 misses the
    // aspect 3.003 by 0.027 and 100 / 34 by 0.062, so 33 wins.
    auto y_rule = [&] {
      const double v = xd / aspect;
      return thumbnail_side(closer_of(v, [&](double n) {
        // Key 0 for a height of 0 avoids dividing by zero and makes 0 win; thumbnail_side then
        // raises it to 1.
        return n == 0 ? 0.0 : std::fabs(aspect - xd / n);
      }));
    };
    x = static_cast<std::uint32_t>(xd);
    if (th < 0) {
      y = y_rule();
    } else {
      const double yd = static_cast<double>(std::min<std::int64_t>({th, std::int64_t{UINT32_MAX}, H}));
      y = static_cast<std::uint32_t>(yd);
      // A requested box wider in proportion than the image is limited by its height, so the width
      // is recomputed; otherwise the width stands and the height follows. For 400 × 300 into 200 ×
      // 100, v is 133.3 and the result 133 × 100.
      if (xd / yd >= aspect) {
        const double v = aspect * yd;
        x = thumbnail_side(closer_of(v, [&](double n) { return std::fabs(aspect - n / yd); }));
      } else {
        y = y_rule();
      }
    }
  }
  // Parsed only after the size arithmetic, so errors about the requested size come first.
  auto parsed = parse_resample_input(resample);
  if (!parsed) return fail(std::move(parsed.error()));
  if (W == 0) return fail(ZudError::value("height and width must be > 0"));
  ResampleFilter filter = *parsed;
  if (forces_nearest(image)) filter = ResampleFilter::Nearest;
  image = image.push_op(op::Thumbnail{filter, x, y});
  return {};
}

}  // namespace quarne::ops
