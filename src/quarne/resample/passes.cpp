#include "quarne/resample/passes.h"

#include <algorithm>
#include <cassert>

#include "common/alloc.h"
#include "quarne/parallel.h"
#include "quarne/raster/buffer.h"

namespace quarne::resample {

namespace {

constexpr std::int64_t HALF = std::int64_t{1} << (PRECISION_BITS - 1);

inline std::uint8_t clip8(std::int64_t sum) {
  const std::int64_t v = (sum + HALF) >> PRECISION_BITS;
  return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

// Sums of channel k over taps at `src + j × stride`; the alpha form
// premultiplies every channel but the last by that pixel's alpha.
template <std::size_t C, bool ALPHA>
inline void tap_sums(const std::uint8_t* src, std::size_t stride, const std::int64_t* w,
                     std::size_t n, std::int64_t (&sum)[C]) {
  for (std::size_t k = 0; k < C; ++k) sum[k] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint8_t* p = src + j * stride;
    if constexpr (ALPHA && C > 1) {
      const std::uint32_t a = p[C - 1];
      for (std::size_t k = 0; k + 1 < C; ++k) sum[k] += w[j] * premul8(p[k], a);
      sum[C - 1] += w[j] * p[C - 1];
    } else {
      for (std::size_t k = 0; k < C; ++k) sum[k] += w[j] * p[k];
    }
  }
}

template <std::size_t C, bool ALPHA>
void h_row(const std::uint8_t* src, const FilterCoeffs& c, std::uint32_t out_w,
           std::uint8_t* dst) {
  std::int64_t sum[C];
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::size_t n = c.tap_count[x];
    if (n == 0) continue;
    tap_sums<C, ALPHA>(src + c.first_tap[x] * C, C, c.weights.data() + c.weight_offset[x], n,
                       sum);
    for (std::size_t k = 0; k < C; ++k) dst[x * C + k] = clip8(sum[k]);
  }
}

template <bool ALPHA>
void h_row_any(Bytes src, std::size_t channels, const FilterCoeffs& c, std::uint32_t out_w,
               MutBytes dst) {
  assert(c.tap_count.size() >= out_w && dst.size() >= std::size_t{out_w} * channels);
  switch (channels) {
    case 1: return h_row<1, false>(src.data(), c, out_w, dst.data());
    case 2: return h_row<2, ALPHA>(src.data(), c, out_w, dst.data());
    case 3: return h_row<3, ALPHA>(src.data(), c, out_w, dst.data());
    default: return h_row<4, ALPHA>(src.data(), c, out_w, dst.data());
  }
}

template <bool ALPHA>
void h_rows(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch, const FilterCoeffs& c,
            std::uint32_t out_w, MutBytes inter) {
  const std::size_t in_row = std::size_t{sw} * ch;
  const std::size_t out_row = std::size_t{out_w} * ch;
  parallel::for_each_band(sh, 1, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      h_row_any<ALPHA>(src.subspan(y * in_row, in_row), ch, c, out_w,
                       inter.subspan(y * out_row, out_row));
  });
}

// One output pixel from taps `stride` bytes apart, packed low byte first.
template <std::size_t C>
std::uint32_t v_pixel(const std::uint8_t* first, std::size_t stride, const FilterCoeffs& c,
                      std::uint32_t y) {
  const std::size_t n = c.tap_count[y];
  if (n == 0) return 0;
  std::int64_t sum[C];
  tap_sums<C, false>(first + c.first_tap[y] * stride, stride, c.weights.data() + c.weight_offset[y],
                     n, sum);
  std::uint32_t packed = 0;
  for (std::size_t k = 0; k < C; ++k) packed |= std::uint32_t{clip8(sum[k])} << (8 * k);
  return packed;
}

std::uint32_t v_pixel_any(const std::uint8_t* first, std::size_t stride, std::size_t ch,
                          const FilterCoeffs& c, std::uint32_t y) {
  switch (ch) {
    case 1: return v_pixel<1>(first, stride, c, y);
    case 2: return v_pixel<2>(first, stride, c, y);
    case 3: return v_pixel<3>(first, stride, c, y);
    default: return v_pixel<4>(first, stride, c, y);
  }
}

void store_pixel(std::uint32_t packed, std::size_t ch, bool alpha, std::uint8_t* out) {
  std::uint8_t px[4];
  for (std::size_t k = 0; k < ch; ++k) px[k] = static_cast<std::uint8_t>(packed >> (8 * k));
  if (alpha && ch > 1) {
    const std::uint32_t a = px[ch - 1];
    if (a != 0)
      for (std::size_t k = 0; k + 1 < ch; ++k) px[k] = unpremul8(px[k], a);
  }
  std::copy_n(px, ch, out);
}

void v_rows(Bytes inter, std::uint32_t ih, std::uint32_t w, std::uint32_t oh, std::size_t ch,
            const FilterCoeffs& c, MutBytes dst, std::uint64_t threshold, bool alpha) {
  if (w == 0 || oh == 0) return;
  assert(ch >= 1 && ch <= 4 && c.tap_count.size() >= oh);
  const std::size_t out_row = std::size_t{w} * ch;
  const std::uint64_t pixels = std::uint64_t{w} * oh;
  auto strided_row = [&](std::size_t y) {
    for (std::uint32_t x = 0; x < w; ++x)
      store_pixel(v_pixel_any(inter.data() + std::size_t{x} * ch, out_row, ch, c,
                              static_cast<std::uint32_t>(y)),
                  ch, alpha, dst.data() + y * out_row + std::size_t{x} * ch);
  };
  if (pixels < threshold) {
    for (std::size_t y = 0; y < oh; ++y) strided_row(y);
    return;
  }
  std::optional<std::vector<std::uint8_t>> transposed;
  if (ih >= 2 && w >= 2 && std::uint64_t{w} * ih >= TRANSPOSE_PIXELS) {
    auto t = transpose_resize_intermediate(inter, ih, w, ch);
    if (t) transposed = std::move(*t);  // without the memory the strided form gives the same bytes
  }
  parallel::for_each_band(oh, 1, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      if (!transposed) {
        strided_row(y);
        continue;
      }
      for (std::uint32_t x = 0; x < w; ++x)
        store_pixel(vertical_pass_col_transposed(*transposed, ih, x, ch, c,
                                                 static_cast<std::uint32_t>(y)),
                    ch, alpha, dst.data() + y * out_row + std::size_t{x} * ch);
    }
  });
}

template <bool PREMUL>
Result<raster::DynamicImage> alpha_map(const raster::DynamicImage& image) {
  auto out = image.clone();
  if (!out) return out;
  const auto v = image.variant();
  if (v != raster::DynamicVariant::ImageLumaA8 && v != raster::DynamicVariant::ImageRgba8)
    return out;
  const std::size_t ch = image.channels();
  auto bytes = *out->as_bytes_mut();
  for (std::size_t i = 0; i + ch <= bytes.size(); i += ch) {
    const std::uint32_t a = bytes[i + ch - 1];
    for (std::size_t k = 0; k + 1 < ch; ++k) {
      std::uint8_t& s = bytes[i + k];
      if constexpr (PREMUL) {
        const double f = s * (a / 255.0) + 0.5;
        s = static_cast<std::uint8_t>(std::min(std::max(f, 0.0), 255.0));
      } else if (a != 0) {
        s = unpremul8(s, a);
      }
    }
  }
  return out;
}

}  // namespace

void horizontal_pass_row(Bytes src, std::size_t channels, const FilterCoeffs& c,
                         std::uint32_t out_width, MutBytes dst) {
  h_row_any<false>(src, channels, c, out_width, dst);
}

void horizontal_pass_row_alpha(Bytes src, std::size_t channels, const FilterCoeffs& c,
                               std::uint32_t out_width, MutBytes dst) {
  h_row_any<true>(src, channels, c, out_width, dst);
}

void horizontal_pass_rows(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch,
                          const FilterCoeffs& c, std::uint32_t out_w, MutBytes inter) {
  h_rows<false>(src, sw, sh, ch, c, out_w, inter);
}

void horizontal_pass_rows_alpha(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch,
                                const FilterCoeffs& c, std::uint32_t out_w, MutBytes inter) {
  h_rows<true>(src, sw, sh, ch, c, out_w, inter);
}

std::uint32_t vertical_pass_col(Bytes inter, std::uint32_t x, std::uint32_t width,
                                std::size_t channels, const FilterCoeffs& c, std::uint32_t y) {
  return v_pixel_any(inter.data() + std::size_t{x} * channels, std::size_t{width} * channels,
                     channels, c, y);
}

std::uint32_t vertical_pass_col_transposed(Bytes transposed, std::uint32_t column_len,
                                           std::uint32_t x, std::size_t channels,
                                           const FilterCoeffs& c, std::uint32_t y) {
  return v_pixel_any(transposed.data() + std::size_t{x} * column_len * channels, channels,
                     channels, c, y);
}

Result<std::vector<std::uint8_t>> transpose_resize_intermediate(Bytes inter, std::uint32_t height,
                                                                std::uint32_t width,
                                                                std::size_t ch) {
  auto out = common::try_zeroed(inter.size());
  if (!out) return fail(raster::allocation_error(inter.size()));
  std::uint8_t* t = out->data();
  parallel::for_each_band(width, 1, [&](std::size_t x0, std::size_t x1) {
    for (std::size_t x = x0; x < x1; ++x)
      for (std::size_t y = 0; y < height; ++y)
        std::copy_n(inter.data() + (y * width + x) * ch, ch, t + (x * height + y) * ch);
  });
  return std::move(*out);
}

void vertical_pass_rows(Bytes inter, std::uint32_t ih, std::uint32_t w, std::uint32_t oh,
                        std::size_t ch, const FilterCoeffs& c, MutBytes dst,
                        std::uint64_t threshold) {
  v_rows(inter, ih, w, oh, ch, c, dst, threshold, false);
}

void vertical_pass_rows_alpha(Bytes inter, std::uint32_t ih, std::uint32_t w, std::uint32_t oh,
                              std::size_t ch, const FilterCoeffs& c, MutBytes dst,
                              std::uint64_t threshold) {
  v_rows(inter, ih, w, oh, ch, c, dst, threshold, true);
}

Result<raster::DynamicImage> premultiply_alpha(const raster::DynamicImage& image) {
  return alpha_map<true>(image);
}

Result<raster::DynamicImage> unpremultiply_alpha(const raster::DynamicImage& image) {
  return alpha_map<false>(image);
}

}  // namespace quarne::resample
