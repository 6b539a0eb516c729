/*
 * Resizes images of four-byte samples, float or 32-bit integer, either whole or from a box in
 * source coordinates. The entry points check sizes and buffer length first and answer empty
 * sources apart; they then copy nearest samples through index maps or run a horizontal and a
 * vertical weighted pass. PassInput starts on the image's own bytes where alignment allows, and in
 * the float routines it takes over the output of each pass. Coefficient windows are checked
 * against the source length beforehand, since the passes do not check them. result_of copies the
 * final samples into a new image and records the counters.
 */
#include "quarne/compute/pool_simd/resize_float.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/resize_double_passes.h"
#include "quarne/compute/pool_simd/resize_nearest.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using resample::FilterCoeffsF64;

namespace {

// Samples per counted block. It affects the recorded counters only; the passes have their own step
// sizes.
constexpr std::size_t GROUP = 8;
// 2^62 - 1 samples of 4 bytes are 2^64 - 4 bytes, so a count within this limit can be multiplied
// by 4 in 64 bits without wrapping.
constexpr std::uint64_t SAMPLE_LIMIT = (std::uint64_t{1} << 62) - 1;

// Rounds up per row, so a short row end counts as a whole block: 3 rows of 20 samples are 3 * (2 +
// 1) = 9.
Counter blocks_of(std::uint64_t rows, std::uint32_t w) {
  return rows * (std::uint64_t{w} / GROUP + (w % GROUP != 0));
}

// Every window inside its source length, with as many weights as taps.
bool consistent(const FilterCoeffsF64& c, std::uint32_t out, std::uint32_t in) {
  // The tables may be longer than out but not shorter, since the passes index them up to out - 1
  // unchecked.
  if (c.first_tap.size() < out || c.weights.size() < out) return false;
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::size_t n = c.weights[i].size();
    // first_tap is tested first so that in - first_tap cannot wrap. With in = 10 and first_tap =
    // 7, three weights pass and four fail.
    if (c.first_tap[i] > in || n > in - c.first_tap[i]) return false;
  }
  return true;
}

// A table whose windows leave the source is refused here, so callers can hand the result straight
// to a pass. They dereference it twice, once for the Result and once for the shared handle.
Result<resample::SharedCoeffsF64> coeffs(std::uint32_t out, std::uint32_t in, ResampleFilter f) {
  const resample::FilterSpec s = pool_cpu::ops::resize::f_resize_spec(f);
  auto c = resample::precompute_coeffs_f64(out, in, s.kernel, s.support);
  if (!c) return c;
  if (!consistent(**c, out, in)) return fail(refusal("Resize"));
  return c;
}

// The samples a pass reads: the image's buffer in place where it is aligned
// for T (else an aligned copy of it), then each pass's output.
template <class T>
struct PassInput {
  // Stays empty while at points into the image's bytes; in that state the image must outlive this
  // object.
  common::Samples<T> own;
  const T* at = nullptr;
  // at is set after the move, when own holds the new buffer. The previous samples are given up
  // here, so the pass that reads them must have finished.
  void take(common::Samples<T>&& v) {
    own = std::move(v);
    at = own.data();
  }
};

// n is the image's sample count, and the callers have checked that the buffer holds n * 4 bytes. T
// must therefore be four bytes wide.
template <class T>
Result<PassInput<T>> samples_of(const DynamicImage& image, std::uint64_t n) {
  PassInput<T> s;
  const std::uint8_t* bytes = image.as_bytes().data();
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) {
    s.at = reinterpret_cast<const T*>(bytes);
    return s;
  }
  auto v = common::try_zeroed_samples<T>(static_cast<std::size_t>(n));
  if (!v) return fail(raster::allocation_error(n * 4));
  // memcpy requires valid pointers even for a length of 0, which an empty buffer need not provide.
  if (n != 0) std::memcpy(v->data(), bytes, n * 4);
  s.take(std::move(*v));
  return s;
}

template <class T>
Result<common::Samples<T>> zeroed(std::uint64_t n) {
  auto v = common::try_zeroed_samples<T>(static_cast<std::size_t>(n));
  if (!v) return fail(raster::allocation_error(n * 4));
  return std::move(*v);
}

// v may point into the image itself when no pass has run, so the samples are copied into a fresh
// buffer. It must hold w * h samples of four bytes.
template <class T>
Result<DynamicImage> result_of(const DynamicImage& image, const T* v, std::uint32_t w,
                               std::uint32_t h, Counter blocks, bool tail) {
  const std::size_t n = std::size_t{w} * h;
  auto bytes = raster::zeroed_bytes(n * 4);
  if (!bytes) return fail(bytes.error());
  if (n != 0) std::memcpy(bytes->data(), v, n * 4);
  auto r = byte_result(image.variant(), w, h, std::move(*bytes), 4, false);
  if (!r) return r;
  // Recorded once byte_result has succeeded, so a failure in this function leaves the counters
  // alone.
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(blocks);
  if (tail) record_pipeline_operation_scalar_tail(0);
  return r;
}

// xi gives the source column and yi the source row. The entries are not checked here and must lie
// below the source's width and height. Samples are copied as bytes, so their bits arrive
// unchanged.
template <class T>
Result<common::Samples<T>> nearest(const T* src, std::uint32_t W, const IndexMap& xi,
                               const IndexMap& yi) {
  auto out = zeroed<T>(std::uint64_t{xi.size()} * yi.size());
  if (!out) return out;
  for (std::size_t y = 0; y < yi.size(); ++y)
    for (std::size_t x = 0; x < xi.size(); ++x)
      std::memcpy(&(*out)[y * xi.size() + x], src + yi[y] * W + xi[x], sizeof(T));
  return out;
}

// The shape tests both routines begin with.
Result<void> check_source(const DynamicImage& image, const char* shape_text) {
  const std::uint64_t px = std::uint64_t{image.width()} * image.height();
  // Must precede the product px * 4 below, which this limit keeps from wrapping.
  if (px > SAMPLE_LIMIT) return fail(refusal("Resize"));
  if (image_byte_length(image) != px * 4) return fail(ZudError::internal(shape_text));
  return {};
}

// The W × H "I" source of a resize to w × h after the checks both "I"
// resizes make; none for an empty source.
Result<std::optional<PassInput<std::int32_t>>> i_source(const DynamicImage& image,
                                                        std::uint32_t w, std::uint32_t h,
                                                        const char* shape_text) {
  if (auto r = check_source(image, shape_text); !r) return fail(r.error());
  const std::uint32_t W = image.width(), H = image.height();
  // Comes before the output size checks, so an empty source yields no value whatever w and h are.
  // Callers have three cases to tell apart: an error, no value, and samples.
  if (W == 0 || H == 0) return std::nullopt;
  if (std::uint64_t{w} * h > SAMPLE_LIMIT) return fail(refusal("Resize"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  auto src = samples_of<std::int32_t>(image, std::uint64_t{W} * H);
  if (!src) return fail(src.error());
  return std::move(*src);
}

// The two "I" passes, every tap fused: across into a w × H intermediate,
// then down to w × h.
Result<common::Samples<std::int32_t>> i_passes(const std::int32_t* src, std::uint32_t W,
                                               std::uint32_t H, const FilterCoeffsF64& xc,
                                               std::uint32_t w, const FilterCoeffsF64& yc,
                                               std::uint32_t h) {
  // The intermediate needs its own check: a 10 × 100000 source resized to 10000 × 10 has 1000000
  // samples going in and 100000 coming out, but 1000000000 in between.
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * H); !r) return fail(r.error());
  auto inter = zeroed<std::int32_t>(std::uint64_t{w} * H);
  if (!inter) return fail(inter.error());
  // This pass already rounds to 32-bit integers, so the second one sums rounded samples. Both run
  // even where a size does not change.
  if (auto e = resample_across<std::int32_t>({src, W, H}, xc, w, TapRounding::Fused,
                                             SumStore::Int32, inter->data());
      !e)
    return fail(e.error());
  auto out = zeroed<std::int32_t>(std::uint64_t{w} * h);
  if (!out) return fail(out.error());
  if (auto e = resample_down<std::int32_t>({inter->data(), w, H}, yc, h, TapRounding::Fused,
                                           SumStore::Int32, out->data());
      !e)
    return fail(e.error());
  return out;
}

}  // namespace

std::int32_t i32_from_sum(double v) {
  // Adding a half with the sign of v and then truncating rounds halves away from zero: 2.5 gives 3
  // and -2.5 gives -3, while -0.4 becomes -0.9 and gives 0.
  const double r = v >= 0.0 ? v + 0.5 : v - 0.5;
  return common::saturating_cast<std::int32_t>(std::trunc(r));
}

Result<DynamicImage> simd_resize_f(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                   ResampleFilter filter) {
  if (auto r = check_source(image, "SIMD F resize source buffer shape mismatch"); !r)
    return fail(r.error());
  const std::uint32_t W = image.width(), H = image.height();
  if (std::uint64_t{w} * h > SAMPLE_LIMIT) return fail(refusal("Resize"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  // Rounded up over the whole image, not per row: a 5 × 3 result counts (15 + 7) / 8 = 2 blocks,
  // where blocks_of would give 3.
  const Counter all = (std::uint64_t{w} * h + GROUP - 1) / GROUP;
  if (W == 0 || H == 0) {
    auto out = zeroed<float>(std::uint64_t{w} * h);
    if (!out) return fail(out.error());
    return result_of(image, out->data(), w, h, all, false);
  }
  // A constant finite sample stays that sample, as the reference answers.
  if (std::uint32_t word; pool_cpu::ops::resize::constant_word(image.as_bytes(), word)) {
    // Filled as 32-bit words, so the sample's exact bits reach the output; a weighted sum could
    // round its last digits differently.
    auto out = zeroed<std::uint32_t>(std::uint64_t{w} * h);
    if (!out) return fail(out.error());
    std::fill(out->begin(), out->end(), word);
    return result_of(image, out->data(), w, h, all, false);
  }
  auto src = samples_of<float>(image, std::uint64_t{W} * H);
  if (!src) return fail(src.error());
  if (filter == ResampleFilter::Nearest) {
    const auto xi = resize_nearest_indices(W, w), yi = resize_nearest_indices(H, h);
    if (!xi || !yi) return fail(refusal("Resize"));
    auto out = nearest(src->at, W, *xi, *yi);
    if (!out) return fail(out.error());
    return result_of(image, out->data(), w, h, blocks_of(h, w), false);
  }
  Counter blocks = 0;
  // Input of whichever pass comes next. Both lambdas below read it and replace it with their
  // output; a skipped pass leaves it as it is.
  PassInput<float> cur = std::move(*src);
  auto across = [&](std::uint32_t rows, std::uint32_t from, std::uint32_t to) -> Result<void> {
    // Counted before the size test, so an unchanged width still adds its blocks. down counts after
    // its test and adds nothing when skipped.
    blocks = sat_add(blocks, blocks_of(rows, to));
    if (from == to) return {};
    auto c = coeffs(to, from, filter);
    if (!c) return fail(c.error());
    if (auto r = resample::check_pixel_count(std::uint64_t{to} * rows); !r) return fail(r.error());
    auto next = zeroed<float>(std::uint64_t{to} * rows);
    if (!next) return fail(next.error());
    if (auto e = resample_across<float>({cur.at, from, rows}, **c, to,
                                        TapRounding::UnfusedWholeSixteens, SumStore::Float,
                                        next->data());
        !e)
      return e;
    // Only now may cur let go of its samples, as the pass was reading them until here.
    cur.take(std::move(*next));
    return {};
  };
  auto down = [&](std::uint32_t width, std::uint32_t from, std::uint32_t to) -> Result<void> {
    if (from == to) return {};
    blocks = sat_add(blocks, blocks_of(to, width));
    auto c = coeffs(to, from, filter);
    if (!c) return fail(c.error());
    if (auto r = resample::check_pixel_count(std::uint64_t{width} * to); !r) return fail(r.error());
    auto next = zeroed<float>(std::uint64_t{width} * to);
    if (!next) return fail(next.error());
    // Fuses every tap, where across leaves whole groups of 16 unfused; exchanging the two
    // roundings could change the low bits of the result.
    if (auto e = resample_down<float>({cur.at, width, from}, **c, to, TapRounding::Fused,
                                      SumStore::Float, next->data());
        !e)
      return e;
    cur.take(std::move(*next));
    return {};
  };
  // A very tall source that shrinks runs its height first, as the reference does.
  const bool tall = std::uint64_t{W} * 100 <= UINT32_MAX && h < H && std::uint64_t{W} * 100 < H &&
                    w != W;
  // The tall order counts as two resizes: W × h (its width copied), then w × h.
  if (tall) blocks = blocks_of(H, W);
  // The second pass must match what the first leaves: down leaves W × h samples, so across then
  // covers h rows; across leaves w × H, so down then covers w columns. It runs only if the first
  // succeeded.
  Result<void> r = tall ? down(W, H, h) : across(H, W, w);
  if (r) r = tall ? across(h, W, w) : down(w, H, h);
  if (!r) return fail(r.error());
  // With both sizes unchanged, cur.at still points at the image's samples or their aligned copy.
  return result_of(image, cur.at, w, h, blocks, false);
}

Result<DynamicImage> simd_resize_f_boxed(const DynamicImage& image, std::uint32_t w,
                                         std::uint32_t h, ResampleFilter filter, double x0,
                                         double y0, double x1, double y1) {
  // The edges are narrowed to float once, and both the tests below and the coefficients use the
  // narrowed values.
  const float l = static_cast<float>(x0), t = static_cast<float>(y0);
  const float r = static_cast<float>(x1), b = static_cast<float>(y1);
  const std::uint32_t W = image.width(), H = image.height();
  // The pass is skipped only if the width is unchanged and the box spans it exactly. The
  // comparison is in double, which holds any 32-bit width: as a float, 16777217 would round to
  // 16777216 and match a box one column short.
  const bool need_h = !(w == W && l == 0.0f && static_cast<double>(w) == static_cast<double>(r));
  const bool need_v = !(h == H && t == 0.0f && static_cast<double>(h) == static_cast<double>(b));
  if (std::uint64_t{W} * H > SAMPLE_LIMIT || std::uint64_t{w} * h > SAMPLE_LIMIT)
    return fail(refusal("Fit"));
  if (image_byte_length(image) != std::uint64_t{W} * H * 4)
    return fail(ZudError::internal("SIMD Fit F source buffer shape mismatch"));
  if (auto e = resample::check_pixel_count(std::uint64_t{w} * h); !e) return fail(e.error());
  // An empty output is answered here as well; result_of then has nothing to copy.
  if (W == 0 || H == 0 || w == 0 || h == 0) {
    auto out = zeroed<float>(std::uint64_t{w} * h);
    if (!out) return fail(out.error());
    return result_of(image, out->data(), w, h, (std::uint64_t{w} * h + GROUP - 1) / GROUP, false);
  }
  auto src = samples_of<float>(image, std::uint64_t{W} * H);
  if (!src) return fail(src.error());
  if (filter == ResampleFilter::Nearest) {
    const auto xi = boxed_nearest_indices(W, w, l, r), yi = boxed_nearest_indices(H, h, t, b);
    if (!xi || !yi) return fail(refusal("Fit"));
    auto out = nearest(src->at, W, *xi, *yi);
    if (!out) return fail(out.error());
    return result_of(image, out->data(), w, h, blocks_of(h, w), false);
  }
  Counter blocks = 0;
  PassInput<float> cur = std::move(*src);
  if (need_h) {
    auto c = resample::precompute_coeffs_f64_boxed(w, W, filter, l, r);
    if (!c) return fail(c.error());
    if (!consistent(*c, w, W)) return fail(refusal("Fit"));
    if (auto e = resample::check_pixel_count(std::uint64_t{w} * H); !e) return fail(e.error());
    auto next = zeroed<float>(std::uint64_t{w} * H);
    if (!next) return fail(next.error());
    // Unlike the plain resize, the boxed passes store a zero of either sign as +0.0.
    if (auto e = resample_across<float>({cur.at, W, H}, *c, w,
                                        TapRounding::UnfusedWholeSixteens,
                                        SumStore::FloatPositiveZero, next->data());
        !e)
      return fail(e.error());
    cur.take(std::move(*next));
    blocks = blocks_of(H, w);
  }
  // If the horizontal pass was skipped, w equals W, so cur holds w × H samples on either path and
  // w is the right row width below.
  if (need_v) {
    auto c = resample::precompute_coeffs_f64_boxed(h, H, filter, t, b);
    if (!c) return fail(c.error());
    if (!consistent(*c, h, H)) return fail(refusal("Fit"));
    // No further pixel count check is needed, as w × h was checked near the top.
    auto next = zeroed<float>(std::uint64_t{w} * h);
    if (!next) return fail(next.error());
    if (auto e = resample_down<float>({cur.at, w, H}, *c, h, TapRounding::Fused,
                                      SumStore::FloatPositiveZero, next->data());
        !e)
      return fail(e.error());
    cur.take(std::move(*next));
    blocks = sat_add(blocks, blocks_of(h, w));
  }
  return result_of(image, cur.at, w, h, blocks, false);
}

Result<DynamicImage> simd_resize_i32_boxed(const DynamicImage& image, std::uint32_t w,
                                           std::uint32_t h, ResampleFilter filter, double x1,
                                           double y1) {
  auto src = i_source(image, w, h, "SIMD boxed I resize source buffer shape mismatch");
  if (!src) return fail(src.error());
  if (!*src) return simd_resize_zero_source(image.variant(), 0, w, h, 4);
  const std::uint32_t W = image.width(), H = image.height();
  const float r = static_cast<float>(x1), b = static_cast<float>(y1);
  // The box starts at the origin on both axes, so only its right and lower edges are passed in.
  // Nearest has no path of its own here and goes through the coefficients like the other filters.
  auto xc = resample::precompute_coeffs_f64_boxed(w, W, filter, 0.0, r);
  if (!xc) return fail(xc.error());
  auto yc = resample::precompute_coeffs_f64_boxed(h, H, filter, 0.0, b);
  if (!yc) return fail(yc.error());
  // Both tables are checked before the first pass, so a bad vertical table costs no horizontal
  // work.
  if (!consistent(*xc, w, W) || !consistent(*yc, h, H)) return fail(refusal("Resize"));
  auto out = i_passes((*src)->at, W, H, *xc, w, *yc, h);
  if (!out) return fail(out.error());
  return result_of(image, out->data(), w, h, blocks_of(h, w), false);
}

Result<DynamicImage> simd_resize_i32(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                     ResampleFilter filter) {
  auto src = i_source(image, w, h, "SIMD I resize source buffer shape mismatch");
  if (!src) return fail(src.error());
  if (!*src) return simd_resize_zero_source(image.variant(), 0, w, h, 4);
  const std::uint32_t W = image.width(), H = image.height();
  if (filter == ResampleFilter::Nearest) {
    // The reference's map: floor((i + 0.5) × n / m), product before quotient.
    auto map = [](std::uint32_t n, std::uint32_t m) {
      // For n = 10 and m = 4 the positions are 1.25, 3.75, 6.25 and 8.75, so the map is 1, 3, 6,
      // 8. The clamp keeps entries within the source, and n - 1 cannot wrap because an empty
      // source has returned above.
      IndexMap t(m);
      for (std::uint32_t i = 0; i < m; ++i)
        t[i] = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            common::saturating_cast<std::int64_t>(std::floor(((i + 0.5) * n) / m)), 0, n - 1));
      return t;
    };
    auto out = nearest((*src)->at, W, map(W, w), map(H, h));
    if (!out) return fail(out.error());
    return result_of(image, out->data(), w, h, blocks_of(h, w), true);
  }
  // coeffs checks the windows itself, so no call to consistent follows as in the boxed routine.
  auto xc = coeffs(w, W, filter);
  if (!xc) return fail(xc.error());
  auto yc = coeffs(h, H, filter);
  if (!yc) return fail(yc.error());
  auto out = i_passes((*src)->at, W, H, **xc, w, **yc, h);
  if (!out) return fail(out.error());
  // Counts H rows across and h rows down at the output width: H = 100, h = 50 and w = 20 give 150
  // * 3 = 450 blocks.
  return result_of(image, out->data(), w, h, blocks_of(Counter{H} + h, w), true);
}

}  // namespace quarne::compute::pool_simd
