#include "quarne/compute/pool_simd/rotate_sampling.h"

#include <cstring>

#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

namespace g = pool_cpu::geometry;

std::optional<RotateSampleCoordinates> simd_rotate_sample_coordinates(const double* m,
                                                                      std::uint64_t W,
                                                                      std::uint64_t H,
                                                                      std::uint64_t x,
                                                                      std::uint64_t y) {
  const double xc = static_cast<double>(x) + 0.5, yc = static_cast<double>(y) + 0.5;
  const double sx = std::fma(m[0], xc, m[1] * yc) + m[2];
  const double sy = std::fma(m[3], xc, m[4] * yc) + m[5];
  return sample_neighbourhood(sx, sy, W, H, EdgeRule::Rotate);
}

namespace {

// unpremul8(c, a) for every colour c and alpha a ≠ 0, at a · 256 + c: one
// load in place of a division per channel.
struct UnpremultiplyTable {
  std::uint8_t v[256 * 256] = {};
  UnpremultiplyTable() {
    for (std::uint32_t a = 1; a < 256; ++a)
      for (std::uint32_t c = 0; c < 256; ++c) v[a * 256 + c] = resample::unpremul8(c, a);
  }
};
const UnpremultiplyTable& unpremultiply_table() {
  static const UnpremultiplyTable t;
  return t;
}

// One output row: C channels of T, the row's source terms b·v and e·v given.
template <class T, unsigned C>
QUARNE_INLINE void bilinear_row(const BilinearRun<T>& r, double bv, double ev, T* d) {
  const double* m = r.m;
  const std::size_t stride = std::size_t{r.width} * C;
  const std::uint8_t* unpremultiply = nullptr;
  if constexpr (sizeof(T) == 1)
    if (r.unpremultiply) unpremultiply = unpremultiply_table().v;
  for (std::uint32_t x = 0; x < r.out_width; ++x, d += C) {
    const double u = x + 0.5;
    const double sx = std::fma(m[0], u, bv) + m[2];
    const double sy = std::fma(m[3], u, ev) + m[5];
    const auto s = sample_neighbourhood(sx, sy, r.width, r.height, r.edges);
    if (!s) {
      for (unsigned k = 0; k < C; ++k) d[k] = r.fill[k];
      continue;
    }
    const T* p00 = r.src + s->y0 * stride + s->x0 * C;
    const T* p10 = r.src + s->y0 * stride + s->x1 * C;
    const T* p01 = r.src + s->y1 * stride + s->x0 * C;
    const T* p11 = r.src + s->y1 * stride + s->x1 * C;
    for (unsigned k = 0; k < C; ++k) {
      const double top = g::lerp_fused(p00[k], p10[k], s->fx);
      const double bottom = g::lerp_fused(p01[k], p11[k], s->fx);
      d[k] = g::store_clamped<T>(g::lerp_fused(top, bottom, s->fy));
    }
    if constexpr (sizeof(T) == 1 && C > 1) {
      const std::uint32_t a = d[C - 1];
      if (unpremultiply != nullptr && a != 0)
        for (unsigned k = 0; k + 1 < C; ++k) d[k] = unpremultiply[a * 256 + d[k]];
    }
  }
}

template <class T, unsigned C>
QUARNE_INLINE void bilinear_all(const BilinearRun<T>& r) {
  for (std::uint32_t y = 0; y < r.out_height; ++y) {
    const double v = y + 0.5;
    bilinear_row<T, C>(r, r.m[1] * v, r.m[4] * v,
                       r.out + std::size_t{y} * r.out_width * C);
  }
}

// The fused steps are single instructions where the processor has them.
#define QUARNE_FMA_CLONES __attribute__((target_clones("fma", "default")))

QUARNE_FMA_CLONES void bilinear_u8_1(const BilinearRun<std::uint8_t>& r) { bilinear_all<std::uint8_t, 1>(r); }
QUARNE_FMA_CLONES void bilinear_u8_2(const BilinearRun<std::uint8_t>& r) { bilinear_all<std::uint8_t, 2>(r); }
QUARNE_FMA_CLONES void bilinear_u8_3(const BilinearRun<std::uint8_t>& r) { bilinear_all<std::uint8_t, 3>(r); }
QUARNE_FMA_CLONES void bilinear_u8_4(const BilinearRun<std::uint8_t>& r) { bilinear_all<std::uint8_t, 4>(r); }
QUARNE_FMA_CLONES void bilinear_u16_1(const BilinearRun<std::uint16_t>& r) { bilinear_all<std::uint16_t, 1>(r); }

QUARNE_FMA_CLONES void luma16_nearest(const std::uint16_t* src, std::uint32_t W, std::uint32_t H,
                                      const double* m, std::uint32_t ow, std::uint32_t oh,
                                      std::uint16_t fill, std::uint16_t* out) {
  const double w = W, h = H;
  for (std::uint32_t y = 0; y < oh; ++y) {
    const double v = y + 0.5;
    const double bv = m[1] * v, ev = m[4] * v;
    std::uint16_t* d = out + std::size_t{y} * ow;
    for (std::uint32_t x = 0; x < ow; ++x) {
      const double u = x + 0.5;
      const double sx = std::fma(m[0], u, bv) + m[2];
      const double sy = std::fma(m[3], u, ev) + m[5];
      d[x] = sx >= 0 && sy >= 0 && sx < w && sy < h
                 ? src[static_cast<std::size_t>(sy) * W + static_cast<std::size_t>(sx)]
                 : fill;
    }
  }
}

}  // namespace

void luma16_nearest_rows(const std::uint16_t* src, std::uint32_t width, std::uint32_t height,
                         const double* m, std::uint32_t out_width, std::uint32_t out_height,
                         std::uint16_t fill, std::uint16_t* out) {
  luma16_nearest(src, width, height, m, out_width, out_height, fill, out);
}

void bilinear_rows(const BilinearRun<std::uint8_t>& run) {
  switch (run.channels) {
    case 1: return bilinear_u8_1(run);
    case 2: return bilinear_u8_2(run);
    case 3: return bilinear_u8_3(run);
    default: return bilinear_u8_4(run);
  }
}

void bilinear_rows(const BilinearRun<std::uint16_t>& run) { bilinear_u16_1(run); }

}  // namespace quarne::compute::pool_simd
