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

// Bilinear or bicubic value of channel k at (u, v), edge pixels repeating.
template <class T>
QUARNE_INLINE double interpolate(const Plane<T>& s, ResampleFilter filter, double u, double v,
                                 unsigned k) {
  const double xf = u - 0.5, yf = v - 0.5;
  const std::int64_t i0 = geometry::floor_i64(xf), j0 = geometry::floor_i64(yf);
  const double dx = xf - static_cast<double>(i0), dy = yf - static_cast<double>(j0);
  if (filter == ResampleFilter::Bicubic) {
    double r[4];
    for (int m = 0; m < 4; ++m) {
      const std::int64_t j = j0 - 1 + m;
      r[m] = geometry::cubic_fused(s.at(i0 - 1, j, k), s.at(i0, j, k), s.at(i0 + 1, j, k),
                                   s.at(i0 + 2, j, k), dx);
    }
    return geometry::cubic_fused(r[0], r[1], r[2], r[3], dy);
  }
  const double top = geometry::lerp_fused(s.at(i0, j0, k), s.at(i0 + 1, j0, k), dx);
  const double bottom = geometry::lerp_fused(s.at(i0, j0 + 1, k), s.at(i0 + 1, j0 + 1, k), dx);
  return geometry::lerp_fused(top, bottom, dy);
}

// Writes the interpolated pixel at (u, v); a premultiplied source has its
// result un-premultiplied here, so fill pixels written elsewhere stay as given.
template <class T>
QUARNE_INLINE void write_interpolated(const Plane<T>& s, ResampleFilter filter, double u,
                                      double v, bool premultiplied, T* dst) {
  for (unsigned k = 0; k < s.n; ++k) dst[k] = geometry::store_clamped<T>(interpolate(s, filter, u, v, k));
  if constexpr (sizeof(T) == 1) {
    if (premultiplied) {
      const std::uint32_t a = dst[s.n - 1];
      if (a != 0)
        for (unsigned k = 0; k + 1 < s.n; ++k) dst[k] = resample::unpremul8(dst[k], a);
    }
  }
}

// i = −1 for u < 0, else u truncated and saturated (NaN 0).
QUARNE_INLINE std::int64_t nearest_index(double u) {
  return u < 0 ? -1 : common::saturating_cast<std::int64_t>(u);
}

}  // namespace quarne::compute::pool_cpu::ops::effects::kernels
