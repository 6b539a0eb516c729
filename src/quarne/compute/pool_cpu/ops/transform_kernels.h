// Pixel samplers of the transform over interleaved integer samples: 8-bit
// pixels of 1..4 channels and 16-bit grey, which is interpolated as the
// numbers it stores. Internal to the transform's two source files.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/ops/params.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_cpu::ops::effects::kernels {

using geometry::clamp_index;

// A read-only sw × sh source of n samples per pixel.
template <class T>
struct Plane {
  const T* data = nullptr;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  unsigned n = 1;

  QUARNE_INLINE double at(std::int64_t i, std::int64_t j, unsigned k) const {
    const std::size_t x = static_cast<std::size_t>(clamp_index(i, w));
    const std::size_t y = static_cast<std::size_t>(clamp_index(j, h));
    return static_cast<double>(data[(y * w + x) * n + k]);
  }
  const T* pixel(std::size_t x, std::size_t y) const { return data + (y * w + x) * n; }
};

// The fill pixel of a layout: the first bytes of the fill word for 8-bit
// pixels, its low 16 bits for 16-bit grey.
template <class T>
std::array<T, 4> fill_pixel(std::uint32_t fv) {
  std::array<T, 4> px{};
  if constexpr (sizeof(T) == 1) {
    for (unsigned k = 0; k < 4; ++k) px[k] = static_cast<T>(fv >> (8 * k));
  } else {
    px[0] = static_cast<T>(fv & 0xFFFF);
  }
  return px;
}

// Where (u, v) falls among the samples: the tap at or left of and above it,
// and the offsets from that tap.
struct Taps {
  std::int64_t i0, j0;
  double dx, dy;
};

QUARNE_INLINE Taps taps_of(double u, double v) {
  const double xf = u - 0.5, yf = v - 0.5;
  const std::int64_t i0 = geometry::floor_i64(xf), j0 = geometry::floor_i64(yf);
  return {i0, j0, xf - static_cast<double>(i0), yf - static_cast<double>(j0)};
}

// Bilinear or bicubic value of channel k at taps t; at(i, j, k) reads a sample.
template <class At>
QUARNE_INLINE double interpolate_taps(ResampleFilter filter, const Taps& t, unsigned k, const At& at) {
  if (filter == ResampleFilter::Bicubic) {
    double r[4];
    for (int m = 0; m < 4; ++m) {
      const std::int64_t j = t.j0 - 1 + m;
      r[m] = geometry::cubic_fused(at(t.i0 - 1, j, k), at(t.i0, j, k), at(t.i0 + 1, j, k),
                                   at(t.i0 + 2, j, k), t.dx);
    }
    return geometry::cubic_fused(r[0], r[1], r[2], r[3], t.dy);
  }
  const double top = geometry::lerp_fused(at(t.i0, t.j0, k), at(t.i0 + 1, t.j0, k), t.dx);
  const double bottom = geometry::lerp_fused(at(t.i0, t.j0 + 1, k), at(t.i0 + 1, t.j0 + 1, k), t.dx);
  return geometry::lerp_fused(top, bottom, t.dy);
}

// Writes the interpolated pixel at (u, v), edge pixels repeating; a
// premultiplied source has its result un-premultiplied here, so fill pixels
// written elsewhere stay as given.
template <class T>
QUARNE_INLINE void write_interpolated(const Plane<T>& s, ResampleFilter filter, double u,
                                      double v, bool premultiplied, T* dst) {
  const Taps t = taps_of(u, v);
  const std::int64_t before = filter == ResampleFilter::Bicubic ? 1 : 0, after = before + 1;
  if (t.i0 >= before && t.j0 >= before && t.i0 + after < std::int64_t{s.w} &&
      t.j0 + after < std::int64_t{s.h}) {
    // Every tap inside: no clamping to do, and taps are offsets from (i0, j0).
    const T* base = s.pixel(static_cast<std::size_t>(t.i0), static_cast<std::size_t>(t.j0));
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(s.w) * s.n;
    auto direct = [&](std::int64_t i, std::int64_t j, unsigned k) {
      return static_cast<double>(base[(j - t.j0) * row + (i - t.i0) * static_cast<std::ptrdiff_t>(s.n) + k]);
    };
    for (unsigned k = 0; k < s.n; ++k)
      dst[k] = geometry::store_clamped<T>(interpolate_taps(filter, t, k, direct));
  } else {
    auto clamped = [&](std::int64_t i, std::int64_t j, unsigned k) { return s.at(i, j, k); };
    for (unsigned k = 0; k < s.n; ++k)
      dst[k] = geometry::store_clamped<T>(interpolate_taps(filter, t, k, clamped));
  }
  if constexpr (sizeof(T) == 1) {
    if (premultiplied) {
      const std::uint32_t a = dst[s.n - 1];
      if (a != 0)
        for (unsigned k = 0; k + 1 < s.n; ++k) dst[k] = resample::unpremul8(dst[k], a);
    }
  }
}

// The bilinear pixel of three or four 8-bit channels at (u, v) with every
// tap inside, all channels at once in the lanes of one vector: the same
// fused steps per channel as interpolate_taps and the same clamped
// truncation as store_clamped, so the same bytes. For callers built for
// AVX2 and FMA. False, nothing written, when the pixel needs the general
// form: a tap outside, or a three-byte tap whose four-byte load would leave
// the source.
[[gnu::target("avx2,fma")]] inline bool write_bilinear_lanes(const Plane<std::uint8_t>& s,
                                                                     double u, double v,
                                                                     bool premultiplied,
                                                                     std::uint8_t* dst) {
  const Taps t = taps_of(u, v);
  const std::int64_t w = s.w, h = s.h;
  if (!(t.i0 >= 0 && t.j0 >= 0 && t.i0 + 1 < w && t.j0 + 1 < h)) return false;
  if (s.n == 3 && t.i0 + 2 == w && t.j0 + 2 == h) return false;
  const std::uint8_t* p = s.pixel(static_cast<std::size_t>(t.i0), static_cast<std::size_t>(t.j0));
  const std::size_t row = std::size_t{s.w} * s.n;
  using geometry::byte_lanes, geometry::lerp_lanes;
  const __m256d dx = _mm256_set1_pd(t.dx), dy = _mm256_set1_pd(t.dy);
  const __m256d top = lerp_lanes(byte_lanes(p), byte_lanes(p + s.n), dx);
  const __m256d bottom = lerp_lanes(byte_lanes(p + row), byte_lanes(p + row + s.n), dx);
  geometry::put_pixel(dst, geometry::store_lanes(lerp_lanes(top, bottom, dy)), s.n);
  if (premultiplied) {
    const std::uint32_t alpha = dst[s.n - 1];
    const std::uint8_t* undo = resample::unpremul_table() + alpha * 256;
    if (alpha != 0)
      for (unsigned k = 0; k + 1 < s.n; ++k) dst[k] = undo[dst[k]];
  }
  return true;
}

// Whether bilinear pixels of this source can take write_bilinear_lanes here.
inline bool bilinear_lanes_usable(const Plane<std::uint8_t>& s, ResampleFilter filter) {
  return geometry::lanes_cpu() && filter == ResampleFilter::Bilinear && (s.n == 3 || s.n == 4);
}

// i = −1 for u < 0, else u truncated and saturated (NaN 0).
QUARNE_INLINE std::int64_t nearest_index(double u) {
  return u < 0 ? -1 : common::saturating_cast<std::int64_t>(u);
}

}  // namespace quarne::compute::pool_cpu::ops::effects::kernels
