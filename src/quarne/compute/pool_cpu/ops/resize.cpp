#include "quarne/compute/pool_cpu/ops/resize.h"

#include <cmath>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/parallel.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_cpu::ops::resize {

namespace rs = quarne::resample;

namespace {

constexpr double PI = 3.141592653589793;

__attribute__((target_clones("fma", "default")))
double fma_sum_i32(const std::int32_t* src, std::size_t stride, const std::vector<double>& w,
                   std::size_t n) {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum = std::fma(w[k], static_cast<double>(src[k * stride]), sum);
  return sum;
}

std::int32_t store_i32(double sum) {
  const double r = sum >= 0.0 ? sum + 0.5 : sum - 0.5;
  return common::saturating_cast<std::int32_t>(std::trunc(r));
}

// Samples of four-byte storage as 32-bit words (a copy keeps them aligned).
template <class T>
Result<std::vector<T>> words_of(const DynamicImage& image, std::uint64_t count) {
  auto v = common::try_zeroed<T>(static_cast<std::size_t>(count));
  if (!v) return fail(raster::allocation_error(count * 4));
  const auto b = image.as_bytes();
  std::memcpy(v->data(), b.data(), std::min<std::size_t>(b.size() / 4, count) * 4);
  return std::move(*v);
}

template <class T>
EntryResult image_of_words(const std::vector<T>& v, std::uint32_t w, std::uint32_t h) {
  auto bytes = zeroed_bytes(v.size() * 4);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!v.empty()) std::memcpy(bytes->data(), v.data(), bytes->size());
  return rs::raw_to_dynamic_owned(std::move(*bytes), w, h, 4);
}

EntryResult zero_rgba(std::uint32_t w, std::uint32_t h) { return rs::raw_to_dynamic_owned({}, w, h, 4); }

// One pass over rows: out(x, y) = sum(taps of x along the axis). `horizontal`
// walks taps within a row, else down a column; rows go to the pool when asked.
// The caller has held ow × oh to the pixel limit before building the tables.
template <class T, class Sum, class Store>
Result<std::vector<T>> run_pass(const std::vector<T>& src, std::uint32_t sw, std::uint32_t ow,
                                std::uint32_t oh, const rs::FilterCoeffsF64& c, bool horizontal,
                                bool parallel_rows, Sum sum, Store store) {
  auto out = common::try_zeroed<T>(std::size_t{ow} * oh);
  if (!out) return fail(raster::allocation_error(std::uint64_t{ow} * oh * sizeof(T)));
  auto rows = [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < ow; ++x) {
        const std::size_t i = horizontal ? x : y;
        const std::size_t n = c.tap_count[i];
        if (n == 0) continue;
        const T* first = horizontal ? src.data() + y * sw + c.first_tap[i]
                                    : src.data() + c.first_tap[i] * sw + x;
        (*out)[y * ow + x] = store(sum(first, horizontal ? 1 : sw, c.weights[i], n, horizontal));
      }
  };
  if (parallel_rows) parallel::for_each_band(oh, 1, rows);
  else rows(0, oh);
  return std::move(*out);
}

double f_sum(const float* p, std::size_t stride, const std::vector<double>& w, std::size_t n,
             bool horizontal) {
  return horizontal ? rs::f32_horizontal_sum(p, w, n) : rs::f32_vertical_sum(p, stride, w, n);
}

double i_sum(const std::int32_t* p, std::size_t stride, const std::vector<double>& w,
             std::size_t n, bool) {
  return fma_sum_i32(p, stride, w, n);
}

float f_store(double s) { return static_cast<float>(s); }

Result<std::vector<float>> f_pass(const std::vector<float>& src, std::uint32_t sw, std::uint32_t sh,
                                  std::uint32_t ow, std::uint32_t oh, ResampleFilter filter,
                                  bool horizontal) {
  // The tables grow with the output: its size is judged first.
  if (auto r = rs::check_pixel_count(std::uint64_t{ow} * oh); !r) return fail(std::move(r.error()));
  const rs::FilterSpec s = f_resize_spec(filter);
  auto c = horizontal ? rs::precompute_coeffs_f64(ow, sw, s.kernel, s.support)
                      : rs::precompute_coeffs_f64(oh, sh, s.kernel, s.support);
  if (!c) return fail(std::move(c.error()));
  return run_pass<float>(src, sw, ow, oh, **c, horizontal, true, f_sum, f_store);
}

EntryResult filled_words(std::uint32_t word, std::uint32_t w, std::uint32_t h) {
  if (auto r = rs::check_pixel_count(std::uint64_t{w} * h); !r) return fail(std::move(r.error()));
  std::vector<std::uint32_t> v;
  if (!common::try_reserve(v, std::size_t{w} * h))
    return fail(raster::allocation_error(std::uint64_t{w} * h * 4));
  v.assign(std::size_t{w} * h, word);
  return image_of_words(v, w, h);
}

Result<void> four_byte_storage(const DynamicImage& image, const char* message) {
  if (image.variant() != DynamicVariant::ImageRgba8) return fail(ZudError::value(message));
  const auto [w, h] = image.dimensions();
  return rs::check_pixel_count(std::uint64_t{w} * h);
}

template <class T>
Result<std::vector<T>> nearest_words(const std::vector<T>& src, std::uint32_t sw,
                                     const std::vector<std::uint32_t>& cols,
                                     const std::vector<std::uint32_t>& rows) {
  if (auto r = rs::check_pixel_count(std::uint64_t{cols.size()} * rows.size()); !r)
    return fail(std::move(r.error()));
  auto out = common::try_zeroed<T>(cols.size() * rows.size());
  if (!out) return fail(raster::allocation_error(cols.size() * rows.size() * sizeof(T)));
  parallel::for_each_band(rows.size(), 1, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < cols.size(); ++x)
        (*out)[y * cols.size() + x] = src[std::size_t{rows[y]} * sw + cols[x]];
  });
  return std::move(*out);
}

// The mode the boxed resampler gets from the box form.
rs::ModeText boxed_mode(ResampleFilter f, const ModeArg& mode) {
  if (f == ResampleFilter::Nearest) return mode_is(mode, Mode::F) ? mode : std::nullopt;
  return mode;
}

bool premultiplied_tall(const DynamicImage& image, ResampleFilter f, const ModeArg& mode) {
  if (f == ResampleFilter::Nearest) return false;
  const DynamicVariant v = image.variant();
  return (v == DynamicVariant::ImageRgba8 && (!mode || mode_is(mode, Mode::RGBA))) ||
         (v == DynamicVariant::ImageLumaA8 && (!mode || mode_is(mode, Mode::LA)));
}

EntryResult resize_box(const DynamicImage& image, const op::ResizeBox& r, const ModeArg& mode) {
  const auto [W, H] = image.dimensions();
  const auto f = r.filter;
  const double x0 = r.box.left, y0 = r.box.upper, x1 = r.box.right, y1 = r.box.lower;
  const rs::ModeText bm = boxed_mode(f, mode);
  const bool i_mode = mode_is(mode, Mode::I) && f != ResampleFilter::Nearest;
  const bool tall = r.height < H && std::uint64_t{W} * 100 < H;
  if (!tall) return resize_boxed_route(image, r.width, r.height, f, mode, r.box, 0);
  // Vertical first keeps the intermediate at W × h.
  if (premultiplied_tall(image, f, mode)) {
    const rs::ModeText plain = image.variant() == DynamicVariant::ImageRgba8 ? Mode::RGBa : Mode::La;
    auto pre = rs::premultiply_alpha(image);
    if (!pre) return pre;
    auto p1 = rs::zud_resize_boxed_with_parallel_pixel_threshold(*pre, W, r.height, f, plain, 0,
                                                                 y0, W, y1, 0);
    if (!p1) return p1;
    auto p2 = rs::zud_resize_boxed_with_parallel_pixel_threshold(*p1, r.width, r.height, f, plain,
                                                                 x0, 0, x1, r.height, 0);
    if (!p2) return p2;
    return rs::unpremultiply_alpha(*p2);
  }
  if (i_mode) {
    auto p1 = resize_i_boxed(image, W, r.height, f, 0, y0, W, y1);
    if (!p1) return p1;
    return resize_i_boxed(*p1, r.width, r.height, f, x0, 0, x1, r.height);
  }
  auto p1 = rs::zud_resize_boxed_with_parallel_pixel_threshold(image, W, r.height, f, bm, 0, y0, W,
                                                               y1, 0);
  if (!p1) return p1;
  return rs::zud_resize_boxed_with_parallel_pixel_threshold(*p1, r.width, r.height, f, bm, x0, 0,
                                                            x1, r.height, 0);
}

}  // namespace

bool constant_word(std::span<const std::uint8_t> bytes, std::uint32_t& word) {
  if (bytes.size() < 4) return false;
  std::memcpy(&word, bytes.data(), 4);
  float f;
  std::memcpy(&f, &word, 4);
  if (!std::isfinite(f) || word == 0x80000000u) return false;
  for (std::size_t i = 4; i + 4 <= bytes.size(); i += 4)
    if (std::memcmp(bytes.data() + i, &word, 4) != 0) return false;
  return true;
}

rs::FilterSpec f_resize_spec(ResampleFilter f) {
  if (f == ResampleFilter::Lanczos) return {f_kernel_lanczos3, 3.0};
  return rs::filter_spec(f);
}

EntryResult resize_boxed_route(const DynamicImage& image, std::uint32_t width,
                               std::uint32_t height, ResampleFilter f, const ModeArg& mode,
                               const FloatBox& b, std::uint64_t threshold) {
  if (mode_is(mode, Mode::I) && f != ResampleFilter::Nearest)
    return resize_i_boxed(image, width, height, f, b.left, b.upper, b.right, b.lower);
  return rs::zud_resize_boxed_with_parallel_pixel_threshold(
      image, width, height, f, boxed_mode(f, mode), b.left, b.upper, b.right, b.lower, threshold);
}

double f_kernel_lanczos3(double x) {
  if (x < -3.0 || x >= 3.0) return 0.0;
  const double a = x == 0.0 ? 1.0 : std::sin(PI * x) / (PI * x);
  const double y = x / 3.0;
  return y == 0.0 ? a : a * std::sin(y * PI) / (y * PI);
}

EntryResult resize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (const auto* r = op.get_if<op::ResizeBox>()) return resize_box(image, *r, mode);
  auto r = expect_op<op::Resize>(op);
  if (!r) return fail(std::move(r.error()));
  return execute_resize(image, (*r)->width, (*r)->height, (*r)->filter, mode);
}

EntryResult execute_resize(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                           ResampleFilter filter, const ModeArg& mode) {
  const bool four = image.variant() == DynamicVariant::ImageRgba8;
  if (four && mode_is(mode, Mode::F)) return resize_f(image, width, height, filter);
  if (four && mode_is(mode, Mode::I)) return resize_i(image, width, height, filter);
  auto out = rs::zud_resize(image, width, height, filter, mode);
  if (!out) return out;
  if (mode_is(mode, Mode::One)) {
    auto grey = out->to_luma8();
    if (!grey) return fail(std::move(grey.error()));
    for (std::uint8_t& s : grey->inner_pixels_mut()) s = s >= 128 ? 255 : 0;
    return quarne::image::preserve_mode(image.variant(), DynamicImage(std::move(*grey)));
  }
  return quarne::image::preserve_mode(image.variant(), std::move(*out));
}

EntryResult resize_f(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                     ResampleFilter filter) {
  const auto [W, H] = image.dimensions();
  if (width == 0 || height == 0 || W == 0 || H == 0) return zero_rgba(width, height);
  if (width == W && height == H) return image.clone();
  if (image.variant() != DynamicVariant::ImageRgba8)
    return fail(ZudError::value("F-mode resize requires four-byte sample storage"));
  if (auto r = rs::check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  std::uint32_t word = 0;
  if (constant_word(image.as_bytes(), word)) return filled_words(word, width, height);
  if (auto r = four_byte_storage(image, ""); !r) return fail(std::move(r.error()));
  auto src = words_of<float>(image, std::uint64_t{W} * H);
  if (!src) return fail(std::move(src.error()));
  if (filter == ResampleFilter::Nearest) {
    auto out = nearest_words(*src, W, rs::nearest_indices(width, W, 0.0, double(W) / width),
                             rs::nearest_indices(height, H, 0.0, double(H) / height));
    if (!out) return fail(std::move(out.error()));
    return image_of_words(*out, width, height);
  }
  if (std::uint64_t{W} * 100 <= UINT32_MAX && height < H && std::uint64_t{W} * 100 < H &&
      width != W) {
    auto out = resize_f_tall_order(*src, W, H, width, height, filter);
    if (!out) return fail(std::move(out.error()));
    return image_of_words(*out, width, height);
  }
  std::vector<float> cur = std::move(*src);
  if (width != W) {
    auto h = f_pass(cur, W, H, width, H, filter, true);
    if (!h) return fail(std::move(h.error()));
    cur = std::move(*h);
  }
  if (height != H) {
    auto v = f_pass(cur, width, H, width, height, filter, false);
    if (!v) return fail(std::move(v.error()));
    cur = std::move(*v);
  }
  return image_of_words(cur, width, height);
}

Result<std::vector<float>> resize_f_tall_order(std::span<const float> samples, std::uint32_t W,
                                               std::uint32_t H, std::uint32_t width,
                                               std::uint32_t height, ResampleFilter filter) {
  const std::vector<float> src(samples.begin(), samples.end());
  auto v = f_pass(src, W, H, W, height, filter, false);
  if (!v) return v;
  return f_pass(*v, W, height, width, height, filter, true);
}

EntryResult resize_i(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                     ResampleFilter filter) {
  const auto [W, H] = image.dimensions();
  if (width == 0 || height == 0 || W == 0 || H == 0) return zero_rgba(width, height);
  if (width == W && height == H) return image.clone();
  if (auto r = four_byte_storage(image, "I-mode resize requires four-byte sample storage"); !r)
    return fail(std::move(r.error()));
  auto src = words_of<std::int32_t>(image, std::uint64_t{W} * H);
  if (!src) return fail(std::move(src.error()));
  if (auto r = rs::check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  if (filter == ResampleFilter::Nearest) {
    record_pipeline_allocation(std::uint64_t{width} * height * 4);
    auto out = nearest_words(*src, W, rs::centred_nearest_indices(width, W),
                             rs::centred_nearest_indices(height, H));
    if (!out) return fail(std::move(out.error()));
    return image_of_words(*out, width, height);
  }
  if (auto r = rs::check_pixel_count(std::uint64_t{width} * H); !r) return fail(std::move(r.error()));
  const rs::FilterSpec s = f_resize_spec(filter);
  auto xc = rs::precompute_coeffs_f64(width, W, s.kernel, s.support);
  if (!xc) return fail(std::move(xc.error()));
  auto yc = rs::precompute_coeffs_f64(height, H, s.kernel, s.support);
  if (!yc) return fail(std::move(yc.error()));
  auto inter = run_pass<std::int32_t>(*src, W, width, H, **xc, true, true, i_sum, store_i32);
  if (!inter) return fail(std::move(inter.error()));
  record_pipeline_allocation(std::uint64_t{width} * height * 4);
  auto out = run_pass<std::int32_t>(*inter, width, width, height, **yc, false, true, i_sum, store_i32);
  if (!out) return fail(std::move(out.error()));
  return image_of_words(*out, width, height);
}

EntryResult resize_i_boxed(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                           ResampleFilter filter, double x0, double y0, double x1, double y1) {
  const auto [W, H] = image.dimensions();
  if (width == 0 || height == 0 || W == 0 || H == 0) return zero_rgba(width, height);
  if (auto r = four_byte_storage(image, "I-mode resize requires four-byte sample storage"); !r)
    return fail(std::move(r.error()));
  if (auto r = rs::check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  if (auto r = rs::check_pixel_count(std::uint64_t{width} * H); !r) return fail(std::move(r.error()));
  auto src = words_of<std::int32_t>(image, std::uint64_t{W} * H);
  if (!src) return fail(std::move(src.error()));
  auto xc = rs::precompute_coeffs_f64_boxed(width, W, filter, x0, x1);
  if (!xc) return fail(std::move(xc.error()));
  auto yc = rs::precompute_coeffs_f64_boxed(height, H, filter, y0, y1);
  if (!yc) return fail(std::move(yc.error()));
  auto inter = run_pass<std::int32_t>(*src, W, width, H, *xc, true, false, i_sum, store_i32);
  if (!inter) return fail(std::move(inter.error()));
  auto out = run_pass<std::int32_t>(*inter, width, width, height, *yc, false, false, i_sum, store_i32);
  if (!out) return fail(std::move(out.error()));
  return image_of_words(*out, width, height);
}

}  // namespace quarne::compute::pool_cpu::ops::resize

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(resize,
    core_row(OpKind::Resize, "resize_nearest.wgsl", ops::resize::resize),
    core_row(OpKind::ResizeBox, "resize_nearest.wgsl", ops::resize::resize))
