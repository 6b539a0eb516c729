#include "quarne/resample/boxed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/alloc.h"
#include "quarne/mode.h"
#include "quarne/raster/buffer.h"

namespace quarne::resample {

namespace {

struct NarrowBox {
  float l, t, r, b;
  bool finite() const {
    return std::isfinite(l) && std::isfinite(t) && std::isfinite(r) && std::isfinite(b);
  }
};

// Stored float of a sum; a zero of either sign is +0.0.
float store_f32(double sum) {
  const float f = static_cast<float>(sum);
  return f == 0.0f ? 0.0f : f;
}

Result<DynamicImage> rgba_from_floats(const std::vector<float>& v, std::uint32_t w,
                                      std::uint32_t h) {
  auto bytes = raster::zeroed_bytes(v.size() * 4);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!v.empty()) std::memcpy(bytes->data(), v.data(), bytes->size());
  return raw_to_dynamic_owned(std::move(*bytes), w, h, 4);
}

Result<std::vector<float>> floats_of(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  auto v = common::try_zeroed<float>(static_cast<std::size_t>(count));
  if (!v) return fail(raster::allocation_error(count * 4));
  std::memcpy(v->data(), bytes.data(), std::min<std::size_t>(bytes.size(), count * 4));
  return std::move(*v);
}

Result<DynamicImage> boxed_float(const DynamicImage& src, std::uint32_t w, std::uint32_t h,
                                 ResampleFilter filter, const NarrowBox& nb) {
  const auto [sw, sh] = src.dimensions();
  if (auto r = check_pixel_count(std::uint64_t{w} * h); !r) return fail(std::move(r.error()));
  if (w == 0 || h == 0 || sw == 0 || sh == 0)
    return raw_to_dynamic_owned({}, w, h, 4);
  const auto bytes = src.as_bytes();
  if (filter == ResampleFilter::Nearest) {
    auto out = raster::zeroed_bytes(std::size_t{w} * h * 4);
    if (!out) return fail(std::move(out.error()));
    const double sx = static_cast<double>(nb.r - nb.l) / w;
    const double sy = static_cast<double>(nb.b - nb.t) / h;
    copy_nearest(bytes, sw, 4, nearest_indices(w, sw, nb.l, sx), nearest_indices(h, sh, nb.t, sy),
                 *out);
    return raw_to_dynamic_owned(std::move(*out), w, h, 4);
  }
  const bool need_h = !(nb.l == 0 && sw == w && static_cast<double>(nb.r) == w);
  const bool need_v = !(h == sh && nb.t == 0 && static_cast<double>(nb.b) == h);
  auto samples = floats_of(bytes, std::uint64_t{sw} * sh);
  if (!samples) return fail(std::move(samples.error()));
  std::vector<float> inter = std::move(*samples);
  if (need_h) {
    if (auto r = check_pixel_count(std::uint64_t{w} * sh); !r) return fail(std::move(r.error()));
    auto xc = precompute_coeffs_f64_boxed(w, sw, filter, nb.l, nb.r);
    if (!xc) return fail(std::move(xc.error()));
    auto next = common::try_zeroed<float>(std::size_t{w} * sh);
    if (!next) return fail(raster::allocation_error(std::uint64_t{w} * sh * 4));
    for (std::uint32_t y = 0; y < sh; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t n = xc->tap_count[x];
        (*next)[std::size_t{y} * w + x] =
            n == 0 ? 0.0f
                   : store_f32(f32_horizontal_sum(inter.data() + std::size_t{y} * sw + xc->first_tap[x],
                                                  xc->weights[x], n));
      }
    inter = std::move(*next);
  }
  if (need_v) {
    auto yc = precompute_coeffs_f64_boxed(h, sh, filter, nb.t, nb.b);
    if (!yc) return fail(std::move(yc.error()));
    auto next = common::try_zeroed<float>(std::size_t{w} * h);
    if (!next) return fail(raster::allocation_error(std::uint64_t{w} * h * 4));
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t n = yc->tap_count[y];
      for (std::uint32_t x = 0; x < w; ++x)
        (*next)[std::size_t{y} * w + x] =
            n == 0 ? 0.0f
                   : store_f32(f32_vertical_sum(inter.data() + yc->first_tap[y] * w + x, w,
                                                yc->weights[y], n));
    }
    inter = std::move(*next);
  }
  return rgba_from_floats(inter, w, h);
}

}  // namespace

__attribute__((target_clones("fma", "default")))
double f32_horizontal_sum(const float* src, const std::vector<double>& w, std::size_t n) {
  double sum = 0.0;
  const std::size_t whole = n - n % 16;
  std::size_t k = 0;
  for (; k < whole; ++k) sum = sum + w[k] * static_cast<double>(src[k]);
  for (; k < n; ++k) sum = std::fma(w[k], static_cast<double>(src[k]), sum);
  return sum;
}

__attribute__((target_clones("fma", "default")))
double f32_vertical_sum(const float* src, std::size_t stride, const std::vector<double>& w,
                        std::size_t n) {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum = std::fma(w[k], static_cast<double>(src[k * stride]), sum);
  return sum;
}

RowBand row_band(FilterCoeffs& yc, std::uint32_t sh) {
  const RowBand whole{0, sh};
  if (yc.first_tap.size() != yc.tap_count.size()) return whole;
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::size_t i = 0; i < yc.tap_count.size(); ++i) {
    if (yc.tap_count[i] == 0) continue;
    const std::size_t end = yc.first_tap[i] + yc.tap_count[i];
    if (end > sh) return whole;
    lo = std::min(lo, yc.first_tap[i]);
    hi = std::max(hi, end);
  }
  if (lo == SIZE_MAX || hi <= lo) return whole;
  for (std::size_t i = 0; i < yc.tap_count.size(); ++i)
    if (yc.tap_count[i] != 0) yc.first_tap[i] -= lo;
  return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - lo)};
}

Result<DynamicImage> zud_resize_boxed_with_parallel_pixel_threshold(
    const DynamicImage& source, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
    const ModeText& mode, double left, double top, double right, double bottom,
    std::uint64_t threshold) {
  const auto [sw, sh] = source.dimensions();
  const NarrowBox nb{static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                     static_cast<float>(bottom)};
  if (nb.finite() && w == sw && h == sh && nb.l == 0 && nb.t == 0 && nb.r == static_cast<float>(w) &&
      nb.b == static_cast<float>(sh))
    return source.clone();
  const DynamicVariant v = source.variant();
  const bool alpha = alpha_aware(filter, v, mode);
  if (nb.finite() && !alpha && nb.l == std::trunc(nb.l) && nb.t == std::trunc(nb.t) &&
      nb.r - nb.l == static_cast<float>(w) && nb.b - nb.t == static_cast<float>(h)) {
    // A box outside the source is not a crop; the resample below clamps its taps.
    const auto x = nb.l < 0 ? 0u : static_cast<std::uint32_t>(nb.l);
    const auto y = nb.t < 0 ? 0u : static_cast<std::uint32_t>(nb.t);
    if (std::uint64_t{x} + w <= sw && std::uint64_t{y} + h <= sh)
      return source.crop_imm(x, y, w, h);
  }
  if (v == DynamicVariant::ImageLuma16)
    return zud_resize_luma16(source.get_if<raster::Luma16Buffer>()->samples(), sw, sh, w, h,
                             filter, FloatBox{left, top, right, bottom});
  if (mode == Mode::F && v == DynamicVariant::ImageRgba8)
    return boxed_float(source, w, h, filter, nb);
  const std::size_t ch = source.channels();
  if (raster::variant_bytes_per_pixel(v) != ch) {
    auto eight = to_8bit_form(source);
    if (!eight) return eight;
    return zud_resize_boxed_with_parallel_pixel_threshold(*eight, w, h, filter, std::nullopt, left,
                                                          top, right, bottom, 0);
  }
  if (auto r = check_pixel_count(std::uint64_t{w} * h); !r) return fail(std::move(r.error()));
  const auto bytes = source.as_bytes();
  const std::uint64_t spx = std::uint64_t{sw} * sh;
  if (spx >= 1 && spx <= 65536 && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }))
    return DynamicImage::create(v, w, h);
  if (filter == ResampleFilter::Nearest) {
    auto out = raster::zeroed_bytes(std::size_t{w} * h * ch);
    if (!out) return fail(std::move(out.error()));
    if (sw != 0 && sh != 0 && w != 0 && h != 0)
      copy_nearest(bytes, sw, ch,
                   nearest_indices(w, sw, nb.l, static_cast<double>(nb.r - nb.l) / w),
                   nearest_indices(h, sh, nb.t, static_cast<double>(nb.b - nb.t) / h), *out);
    return raw_to_dynamic_owned(std::move(*out), w, h, ch);
  }
  const FilterSpec s = filter_spec(filter);
  auto yc = precompute_coeffs_boxed(h, sh, s.kernel, top, bottom, s.support);
  if (!yc) return fail(std::move(yc.error()));
  const bool need_h = !(w == sw && nb.l == 0 && nb.r == static_cast<float>(w));
  const bool need_v = !(h == sh && nb.t == 0 && nb.b == static_cast<float>(h));
  const RowBand band = need_v ? row_band(*yc, sh) : RowBand{0, sh};
  // The rows the taps reach set the intermediate, whose table comes next.
  if (auto r = check_pixel_count(std::uint64_t{w} * band.height); !r)
    return fail(std::move(r.error()));
  auto xc = precompute_coeffs_boxed(w, sw, s.kernel, left, right, s.support);
  if (!xc) return fail(std::move(xc.error()));
  auto out = resample8(bytes, sw, band.start, band.height, ch, w, h, need_h ? &*xc : nullptr,
                       need_v ? &*yc : nullptr, alpha, threshold);
  if (!out) return fail(std::move(out.error()));
  auto img = raw_to_dynamic_owned(std::move(*out), w, h, ch);
  if (!img) return img;
  return zud_preserve_mode(v, std::move(*img));
}

}  // namespace quarne::resample
