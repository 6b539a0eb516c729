#include "quarne/compute/pool_cpu/ops/reduce.h"

#include <cmath>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/parallel.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/compute/telemetry.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_cpu::ops::reduce {

namespace rs = quarne::resample;

namespace {

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}

// Extent of block i along an axis of `size` samples split by `factor`.
std::uint32_t block_extent(std::uint32_t i, std::uint32_t size, std::uint32_t factor) {
  const std::uint64_t start = std::uint64_t{i} * factor;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(factor, size - start));
}

bool weighted(DynamicVariant v, const ModeArg& mode) {
  if (v != DynamicVariant::ImageLumaA8 && v != DynamicVariant::ImageRgba8) return false;
  return !mode_in(mode, {Mode::I, Mode::F, Mode::La, Mode::PA, Mode::CMYK, Mode::RGBa, Mode::RGBX});
}

// (sum + n/2) / n through the precomputed reciprocal; exact division above
// 2^24 pixels, where the reciprocal would be 0.
struct Averager {
  std::uint64_t n, mult, half;
  explicit Averager(std::uint64_t count)
      : n(count), mult(count <= (1u << 24) ? (std::uint64_t{1} << 24) / count : 0), half(count / 2) {}
  std::uint64_t operator()(std::uint64_t sum) const {
    if (mult != 0) return (((sum + half) * mult) >> 24) & 0xFF;
    return (sum + half) / n;
  }
};

// Runs rows(y0, y1) over output rows: on the pool from 262,144 source pixels.
void for_output_rows(std::uint64_t src_pixels, std::uint32_t oh,
                     const std::function<void(std::size_t, std::size_t)>& rows) {
  if (src_pixels < 262'144) rows(0, oh);
  else parallel::for_each_band(oh, 1, rows);
}

EntryResult reduce8(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                    const ModeArg& mode) {
  const auto [W, H] = image.dimensions();
  const std::size_t ch = image.channels();
  const std::uint32_t ow = ceil_div(W, fx), oh = ceil_div(H, fy);
  // Only a source without pixels has an empty reduction: it stays an empty
  // image, as every geometry step carries one.
  if (ow == 0 || oh == 0) return wrap_bytes(ow, oh, {}, static_cast<unsigned>(ch), true);
  auto dims = CheckedDims::create(ow, oh, static_cast<std::uint8_t>(ch));
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  const std::uint8_t* src = image.as_bytes().data();
  const bool alpha = weighted(image.variant(), mode);
  for_output_rows(std::uint64_t{W} * H, oh, [&](std::size_t y0, std::size_t y1) {
    std::uint64_t sum[4];
    for (std::size_t oy = y0; oy < y1; ++oy) {
      const std::uint32_t bh = block_extent(static_cast<std::uint32_t>(oy), H, fy);
      for (std::uint32_t ox = 0; ox < ow; ++ox) {
        const std::uint32_t bw = block_extent(ox, W, fx);
        const Averager avg(std::uint64_t{bw} * bh);
        std::fill_n(sum, ch, 0);
        for (std::uint32_t r = 0; r < bh; ++r) {
          const std::uint8_t* p =
              src + ((oy * fy + r) * std::size_t{W} + std::size_t{ox} * fx) * ch;
          for (std::uint32_t c = 0; c < bw; ++c, p += ch) {
            for (std::size_t k = 0; k < ch; ++k)
              sum[k] += (alpha && k + 1 < ch) ? rs::premul8(p[k], p[ch - 1]) : p[k];
          }
        }
        std::uint8_t* d = out->data() + (oy * ow + ox) * ch;
        for (std::size_t k = 0; k < ch; ++k) d[k] = static_cast<std::uint8_t>(avg(sum[k]));
        if (alpha && d[ch - 1] != 0)
          for (std::size_t k = 0; k + 1 < ch; ++k) d[k] = rs::unpremul8(d[k], d[ch - 1]);
      }
    }
  });
  return wrap_bytes(ow, oh, std::move(*out), static_cast<unsigned>(ch), false);
}

EntryResult reduce16(const raster::Luma16Buffer& b, std::uint32_t fx, std::uint32_t fy) {
  const auto [W, H] = b.dimensions();
  const std::uint32_t ow = ceil_div(W, fx), oh = ceil_div(H, fy);
  if (ow == 0 || oh == 0) return raster::Luma16Buffer::create(ow, oh);  // as in reduce8
  auto dims = CheckedDims::create(ow, oh, 2);
  if (!dims) return fail(std::move(dims.error()));
  auto out = raster::Luma16Buffer::create(ow, oh);
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(dims->pixel_count * 2);
  const std::uint16_t* src = b.samples().data();
  std::uint16_t* dst = out->inner_pixels_mut().data();
  for_output_rows(std::uint64_t{W} * H, oh, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t oy = y0; oy < y1; ++oy) {
      const std::uint32_t bh = block_extent(static_cast<std::uint32_t>(oy), H, fy);
      for (std::uint32_t ox = 0; ox < ow; ++ox) {
        const std::uint32_t bw = block_extent(ox, W, fx);
        std::uint64_t sum = 0;
        for (std::uint32_t r = 0; r < bh; ++r)
          for (std::uint32_t c = 0; c < bw; ++c)
            sum += src[(oy * fy + r) * std::size_t{W} + std::size_t{ox} * fx + c];
        const std::uint64_t n = std::uint64_t{bw} * bh;
        dst[oy * ow + ox] = static_cast<std::uint16_t>((sum + n / 2) / n);
      }
    }
  });
  return DynamicImage(std::move(*out));
}

// Block sums of 32-bit samples in the fixed order: full blocks take 2 × 2
// groups (then pairs, then singles at odd edges), edge blocks sample by sample.
template <class T, class Quad, class Pair>
double block_sum(const T* s, std::size_t stride, std::uint32_t bw, std::uint32_t bh, bool full,
                 Quad quad, Pair pair) {
  double acc = 0.0;
  if (!full) {
    for (std::uint32_t r = 0; r < bh; ++r)
      for (std::uint32_t c = 0; c < bw; ++c) acc += static_cast<double>(s[r * stride + c]);
    return acc;
  }
  std::uint32_t r = 0;
  for (; r + 1 < bh; r += 2) {
    const T* a = s + r * stride;
    const T* b = a + stride;
    std::uint32_t c = 0;
    for (; c + 1 < bw; c += 2) acc += quad(a[c], a[c + 1], b[c], b[c + 1]);
    if (c < bw) acc += pair(a[c], b[c]);
  }
  if (r < bh) {
    const T* a = s + r * stride;
    std::uint32_t c = 0;
    for (; c + 1 < bw; c += 2) acc += pair(a[c], a[c + 1]);
    if (c < bw) acc += static_cast<double>(a[c]);
  }
  return acc;
}

template <class T, class Quad, class Pair, class Store>
EntryResult reduce_words(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh,
                         std::uint32_t fx, std::uint32_t fy, Quad quad, Pair pair, Store store) {
  const auto [W, H] = image.dimensions();
  if (auto r = rs::check_pixel_count(std::uint64_t{W} * H); !r) return fail(std::move(r.error()));
  if (auto r = rs::check_pixel_count(std::uint64_t{ow} * oh); !r) return fail(std::move(r.error()));
  fx = std::max(fx, 1u);
  fy = std::max(fy, 1u);
  auto src = common::try_zeroed<T>(std::size_t{W} * H);
  if (!src) return fail(raster::allocation_error(std::uint64_t{W} * H * 4));
  const auto bytes = image.as_bytes();
  std::memcpy(src->data(), bytes.data(), std::min<std::size_t>(bytes.size() / 4, src->size()) * 4);
  auto out = zeroed_bytes(std::size_t{ow} * oh * 4);
  if (!out) return fail(std::move(out.error()));
  for (std::uint32_t oy = 0; oy < oh && std::uint64_t{oy} * fy < H; ++oy) {
    const std::uint32_t bh = block_extent(oy, H, fy);
    for (std::uint32_t ox = 0; ox < ow && std::uint64_t{ox} * fx < W; ++ox) {
      const std::uint32_t bw = block_extent(ox, W, fx);
      const double acc = block_sum(src->data() + std::size_t{oy} * fy * W + std::size_t{ox} * fx,
                                   W, bw, bh, bw == fx && bh == fy, quad, pair);
      const auto v = store(acc, std::uint64_t{bw} * bh);
      std::memcpy(out->data() + (std::size_t{oy} * ow + ox) * 4, &v, 4);
    }
  }
  return wrap_bytes(ow, oh, std::move(*out), 4, true);
}

EntryResult scalar_resize(const DynamicImage& image, std::uint32_t tw, std::uint32_t th,
                          ResampleFilter f, const ModeArg& mode) {
  const bool four = image.variant() == DynamicVariant::ImageRgba8;
  if (four && mode_is(mode, Mode::I)) return resize::resize_i(image, tw, th, f);
  if (four && mode_is(mode, Mode::F)) return resize::resize_f(image, tw, th, f);
  return rs::zud_resize(image, tw, th, f, mode);
}

}  // namespace

EntryResult reduce_f_thumbnail(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh,
                               std::uint32_t fx, std::uint32_t fy) {
  if (image.variant() != DynamicVariant::ImageRgba8)
    return fail(ZudError::value("F-mode thumbnail reduction requires four-byte scalar storage"));
  const auto [W, H] = image.dimensions();
  if (fx == 2 && fy == 2 && W % 2 == 0 && H % 2 == 0 && ow == W / 2 && oh == H / 2 &&
      std::uint64_t{W} * H <= MAX_PIXELS && image.as_bytes().size() != std::uint64_t{W} * H * 4)
    return fail(ZudError::internal("F-mode thumbnail source buffer shape mismatch"));
  return reduce_words<float>(
      image, ow, oh, fx, fy,
      [](float a, float b, float c, float d) { return static_cast<double>(((a + b) + c) + d); },
      [](float a, float b) { return static_cast<double>(a + b); },
      [](double acc, std::uint64_t n) {
        return static_cast<float>((1.0 / static_cast<double>(n)) * acc);
      });
}

EntryResult reduce_i_thumbnail(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh,
                               std::uint32_t fx, std::uint32_t fy) {
  if (image.variant() != DynamicVariant::ImageRgba8)
    return fail(ZudError::value("I-mode thumbnail reduction requires four-byte scalar storage"));
  return reduce_words<std::int32_t>(
      image, ow, oh, fx, fy,
      [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
        return static_cast<double>(std::int64_t{a} + b + c + d);
      },
      [](std::int32_t a, std::int32_t b) { return static_cast<double>(std::int64_t{a} + b); },
      [](double acc, std::uint64_t n) {
        const double q = acc / static_cast<double>(n);
        return common::saturating_cast<std::int32_t>(std::trunc(q >= 0 ? q + 0.5 : q - 0.5));
      });
}

EntryResult execute_reduce(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                           const ModeArg& mode) {
  if (fx < 2 && fy < 2) return image.clone();
  fx = std::max(fx, 1u);
  fy = std::max(fy, 1u);
  const auto [W, H] = image.dimensions();
  const DynamicVariant v = image.variant();
  if (v == DynamicVariant::ImageRgba8 && mode_is(mode, Mode::F))
    return reduce_f_thumbnail(image, ceil_div(W, fx), ceil_div(H, fy), fx, fy);
  if (v == DynamicVariant::ImageRgba8 && mode_is(mode, Mode::I))
    return reduce_i_thumbnail(image, ceil_div(W, fx), ceil_div(H, fy), fx, fy);
  if (const auto* b = image.get_if<raster::Luma16Buffer>()) return reduce16(*b, fx, fy);
  if (byte_channels(v) == 0) {
    auto eight = rs::to_8bit_form(image);
    if (!eight) return eight;
    return reduce8(*eight, fx, fy, std::nullopt);
  }
  return reduce8(image, fx, fy, mode);
}

EntryResult reduce(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto r = expect_op<op::Reduce>(op);
  if (!r) return fail(std::move(r.error()));
  return execute_reduce(image, (*r)->factor_x, (*r)->factor_y, mode);
}

EntryResult thumbnail(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto t = expect_op<op::Thumbnail>(op);
  if (!t) return fail(std::move(t.error()));
  const auto& [filter, w, h] = std::tuple((*t)->filter, (*t)->width, (*t)->height);
  if (w == 0 || h == 0) return fail(ZudError::value("thumbnail size must be > 0"));
  const auto [W, H] = image.dimensions();
  const std::uint32_t tw = std::min(W, w), th = std::min(H, h);
  ResampleFilter f = filter;
  if (mode_is(mode, Mode::P) || mode_is(mode, Mode::One)) f = ResampleFilter::Nearest;
  const DynamicVariant v = image.variant();
  bool reduce_first = f != ResampleFilter::Nearest;
  if (reduce_first && (v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8)) {
    reduce_first = false;
    reduce_first |= mode_in(mode, {Mode::F, Mode::I, Mode::CMYK, Mode::RGBa, Mode::RGBX});
  }
  auto factor = [](std::uint32_t s, std::uint32_t t) {
    // 0 / 0 (an empty source) is NaN and gives no reduction.
    const auto f = common::saturating_cast<std::uint32_t>(std::trunc((static_cast<double>(s) / t) * 0.5));
    return f < 2 ? 1u : f;
  };
  const std::uint32_t fx = reduce_first ? factor(W, tw) : 1, fy = reduce_first ? factor(H, th) : 1;
  EntryResult result = fail(ZudError::internal("thumbnail"));
  const bool four = v == DynamicVariant::ImageRgba8;
  if (fx == 1 && fy == 1) {
    result = scalar_resize(image, tw, th, f, mode);
  } else {
    EntryResult reduced = four && mode_is(mode, Mode::F)
                              ? reduce_f_thumbnail(image, ceil_div(W, fx), ceil_div(H, fy), fx, fy)
                          : four && mode_is(mode, Mode::I)
                              ? reduce_i_thumbnail(image, ceil_div(W, fx), ceil_div(H, fy), fx, fy)
                              : execute_reduce(image, fx, fy, mode);
    if (!reduced) return reduced;
    const double bx = static_cast<double>(W) / fx, by = static_cast<double>(H) / fy;
    if (mode_is(mode, Mode::I) && reduced->variant() == DynamicVariant::ImageRgba8)
      result = resize::resize_i_boxed(*reduced, tw, th, f, 0, 0, bx, by);
    else
      result = rs::zud_resize_boxed_with_parallel_pixel_threshold(*reduced, tw, th, f, mode, 0, 0,
                                                                  bx, by, 0);
  }
  if (!result) return result;
  return quarne::image::preserve_mode(v, std::move(*result));
}

}  // namespace quarne::compute::pool_cpu::ops::reduce

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(reduce,
    core_row(OpKind::Thumbnail, "contain.wgsl", ops::reduce::thumbnail),
    core_row(OpKind::Reduce, "reduce.wgsl", ops::reduce::reduce))
