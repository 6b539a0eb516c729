/*
 * Computes the output pixels of rotations and affine maps, by bilinear blending or by nearest
 * sampling. The bilinear kernels map each output pixel centre back to the source, ask for its 2 ×
 * 2 neighbourhood and blend, with a separate vector version for four-byte pixels that must follow
 * the scalar arithmetic step by step. Nearest sampling of bytes walks integer positions and solves
 * for the inside stretch of every row beforehand, while 16-bit grey tests each floating position.
 * Public functions at the end choose the kernel by channel count and processor. Sources that need
 * premultiplied alpha are converted by the caller before the run starts.
 */
#include "quarne/compute/pool_simd/rotate_sampling.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

namespace g = pool_cpu::geometry;

std::optional<RotateSampleCoordinates> simd_rotate_sample_coordinates(const double* m,
                                                                      std::uint64_t W,
                                                                      std::uint64_t H,
                                                                      std::uint64_t x,
                                                                      std::uint64_t y) {
  const double xc = static_cast<double>(x) + 0.5, yc = static_cast<double>(y) + 0.5;
  // Three roundings happen in a fixed order: b·yc, then the fused a·xc + b·yc, then the addition
  // of c. The row kernels below repeat exactly this order, so regrouping it in one place would
  // make the positions disagree.
  const double sx = std::fma(m[0], xc, m[1] * yc) + m[2];
  const double sy = std::fma(m[3], xc, m[4] * yc) + m[5];
  return sample_neighbourhood(sx, sy, W, H, EdgeRule::Rotate);
}

namespace {

// Pixels first to last − 1 of output row y: C channels of T.
template <class T, unsigned C>
QUARNE_INLINE void bilinear_row(const BilinearRun<T>& r, const std::uint8_t* unpremultiply,
                                std::uint32_t y, std::uint32_t first, std::uint32_t last) {
  const double* m = r.m;
  const std::size_t stride = std::size_t{r.width} * C;
  const double v = y + 0.5;
  const double bv = m[1] * v, ev = m[4] * v;
  // The piece may begin in the middle of a row, so the start of the tile is part of the offset.
  T* d = r.out + (std::size_t{y} * r.out_width + first) * C;
  for (std::uint32_t x = first; x < last; ++x, d += C) {
    const double u = x + 0.5;
    const double sx = std::fma(m[0], u, bv) + m[2];
    const double sy = std::fma(m[3], u, ev) + m[5];
    const auto s = sample_neighbourhood(sx, sy, r.width, r.height, r.edges);
    // The fill bypasses the blend and the division by alpha, so it reaches the output exactly as
    // given.
    if (!s) {
      for (unsigned k = 0; k < C; ++k) d[k] = r.fill[k];
      continue;
    }
    // sample_neighbourhood clamps x1 and y1 to the last column and row, so all four pointers stay
    // inside the source; at an edge two of them coincide.
    const T* p00 = r.src + s->y0 * stride + s->x0 * C;
    const T* p10 = r.src + s->y0 * stride + s->x1 * C;
    const T* p01 = r.src + s->y1 * stride + s->x0 * C;
    const T* p11 = r.src + s->y1 * stride + s->x1 * C;
    for (unsigned k = 0; k < C; ++k) {
      // Blends along x in both rows, then along y. With 100 and 200 above, 50 and 150 below, fx =
      // 0.25 and fy = 0.5, the rows give 125 and 75 and the result is 100. Rounding to T waits
      // until the last step.
      const double top = g::lerp_fused(p00[k], p10[k], s->fx);
      const double bottom = g::lerp_fused(p01[k], p11[k], s->fx);
      d[k] = g::store_clamped<T>(g::lerp_fused(top, bottom, s->fy));
    }
    if constexpr (sizeof(T) == 1 && C > 1) {
      // Uses the stored, already truncated alpha. The table has a row of 256 entries per alpha, so
      // alpha 128 and colour 64 read entry 128 × 256 + 64 = 32832. The loop stops before the alpha
      // channel, and alpha 0 leaves the colours untouched.
      const std::uint32_t a = d[C - 1];
      if (unpremultiply != nullptr && a != 0)
        for (unsigned k = 0; k + 1 < C; ++k) d[k] = unpremultiply[a * 256 + d[k]];
    }
  }
}

template <class T, unsigned C>
QUARNE_INLINE void bilinear_all(const BilinearRun<T>& r) {
  // A null table means no division; looking it up here happens once per run instead of once per
  // row.
  const std::uint8_t* unpremultiply = nullptr;
  if constexpr (sizeof(T) == 1)
    if (r.unpremultiply) unpremultiply = resample::unpremul_table();
  for_each_tile_row(r.out_width, r.out_height, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b)
                                                    __attribute__((always_inline)) {
    bilinear_row<T, C>(r, unpremultiply, y, a, b);
  });
}

// The fused steps are single instructions where the processor has them.
#define QUARNE_FMA_CLONES __attribute__((target_clones("fma", "default")))

// One plain function per channel count turns the count into a compile-time constant, so the loops
// over channels have a fixed length inside each clone.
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
      // The range test must precede the casts, since converting a double that is not a number or
      // is out of range to an integer is undefined. Inside, truncation picks the pixel: sx = 2.9
      // and sy = 1.2 with W = 10 read sample 1 × 10 + 2 = 12.
      d[x] = sx >= 0 && sy >= 0 && sx < w && sy < h
                 ? src[static_cast<std::size_t>(static_cast<std::int64_t>(sy)) * W +
                       static_cast<std::size_t>(static_cast<std::int64_t>(sx))]
                 : fill;
    }
  }
}

// Four-byte pixels with the four channels of a pixel in one 256-bit vector
// of doubles: the same fused steps lane by lane, the same clamp and
// truncation. Chosen at run time where the processor has AVX2 and FMA.
// The four bytes at p as four doubles.
__attribute__((target("avx2,fma"))) inline __m256d load(const std::uint8_t* p) {
  // Exactly four bytes are read, so the last pixel of the source can be loaded without touching
  // memory beyond it. The widening is unsigned, which keeps 200 from turning negative.
  std::int32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

// Must be called only after has_wide_fma has answered yes, as bilinear_rows does; other processors
// may lack these instructions. Any change to the arithmetic of bilinear_row has to be repeated
// here, or four-channel output will depend on the machine.
__attribute__((target("avx2,fma"))) void bilinear_u8_4_wide(const BilinearRun<std::uint8_t>& r) {
  const double* m = r.m;
  const std::size_t stride = std::size_t{r.width} * 4;
  const std::uint8_t* unpremultiply = r.unpremultiply ? resample::unpremul_table() : nullptr;
  const __m256d zero = _mm256_setzero_pd(), top_value = _mm256_set1_pd(255.0);
  // The tiles of for_each_tile_row, written out: a lambda would not take
  // this function's instruction set.
  for (std::uint32_t y0 = 0; y0 < r.out_height; y0 += TILE_ROWS)
  for (std::uint32_t x0 = 0; x0 < r.out_width; x0 += TILE_COLUMNS)
  for (std::uint32_t y = y0; y < r.out_height && y < y0 + TILE_ROWS; ++y) {
    const std::uint32_t first = x0;
    // Comparing the remaining width avoids a sum beyond the row's end: for width 600 the tile at
    // 512 has 88 columns left, so it ends at 600.
    const std::uint32_t last = r.out_width - x0 < TILE_COLUMNS ? r.out_width : x0 + TILE_COLUMNS;
    const double v = y + 0.5;
    const double bv = m[1] * v, ev = m[4] * v;
    std::uint8_t* d = r.out + (std::size_t{y} * r.out_width + first) * 4;
    for (std::uint32_t x = first; x < last; ++x, d += 4) {
      const double u = x + 0.5;
      const double sx = std::fma(m[0], u, bv) + m[2];
      const double sy = std::fma(m[3], u, ev) + m[5];
      const auto s = sample_neighbourhood(sx, sy, r.width, r.height, r.edges);
      if (!s) {
        std::memcpy(d, r.fill, 4);
        continue;
      }
      const std::uint8_t* row0 = r.src + s->y0 * stride;
      const std::uint8_t* row1 = r.src + s->y1 * stride;
      const __m256d p00 = load(row0 + s->x0 * 4), p10 = load(row0 + s->x1 * 4);
      const __m256d p01 = load(row1 + s->x0 * 4), p11 = load(row1 + s->x1 * 4);
      const __m256d fx = _mm256_set1_pd(s->fx), fy = _mm256_set1_pd(s->fy);
      // The same blend as the scalar kernel, a difference times the weight plus the first value
      // with one rounding, on four channels at once.
      const __m256d top = _mm256_fmadd_pd(_mm256_sub_pd(p10, p00), fx, p00);
      const __m256d bottom = _mm256_fmadd_pd(_mm256_sub_pd(p11, p01), fx, p01);
      __m256d value = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), fy, top);
      // max(v, 0) takes 0 for not a number, as the scalar store does.
      value = _mm256_min_pd(_mm256_max_pd(value, zero), top_value);
      // Conversion truncates, so 199.9 becomes 199. Values already lie in 0 to 255, so the
      // saturating packs below merely narrow them, leaving the four channels in order in the
      // lowest four bytes.
      const __m128i q = _mm256_cvttpd_epi32(value);
      const std::uint32_t packed = static_cast<std::uint32_t>(
          _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(q, q), q)));
      std::memcpy(d, &packed, 4);
      // Alpha is read back after the store, so the table is indexed by the truncated byte as in
      // the scalar kernel.
      const std::uint32_t a = d[3];
      if (unpremultiply != nullptr && a != 0)
        for (unsigned k = 0; k < 3; ++k) d[k] = unpremultiply[a * 256 + d[k]];
    }
  }
}

}  // namespace

Result<raster::ByteSamples> premultiplied_bytes(std::span<const std::uint8_t> src,
                                                unsigned channels) {
  auto out = raster::zeroed_bytes(src.size());
  if (!out) return out;
  // Splitting at 65536 bytes keeps pixels whole, 16384 of them for four channels, so each colour
  // byte is handed over together with its alpha.
  constexpr std::size_t ROW = 1 << 16;  // a multiple of 2 and 4 bytes
  for (std::size_t i = 0; i < src.size(); i += ROW) {
    const std::size_t n = std::min(ROW, src.size() - i);
    resample::premultiply_row(src.subspan(i, n), channels, std::span(out->data() + i, n));
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> walk_run(std::int64_t p, std::int64_t step,
                                               std::int64_t limit, std::int64_t n) {
  std::int64_t first = 0, last = n;
  if (step == 0) {
    // Without movement the whole row shares one position, so the run is everything or nothing.
    if (p < 0 || p >= limit) last = 0;
  } else if (step > 0) {
    // Both bounds are divisions rounded up. With p = −4, step = 3, limit = 8 and n = 10, first is
    // (4 + 2) / 3 = 2 and last is (12 + 2) / 3 = 4: x = 2 and 3 give 2 and 5, while x = 4 gives 8
    // and is outside.
    if (p < 0) first = (-p + step - 1) / step;         // p + x·step ≥ 0
    const std::int64_t room = limit - p;               // x·step < limit − p
    last = room <= 0 ? 0 : std::min(last, (room + step - 1) / step);
  } else {
    const std::int64_t s = -step;
    // Walking downwards, p = 10, step = −3 and limit = 8 give last = 10 / 3 + 1 = 4 and first = 2
    // / 3 + 1 = 1, for positions 7, 4 and 1. Negative p needs its own case because division
    // truncates towards zero: −1 / 3 + 1 would wrongly admit x = 0.
    last = p < 0 ? 0 : std::min(last, p / s + 1);      // x·s ≤ p
    if (p >= limit) first = (p - limit) / s + 1;       // x·s > p − limit
  }
  // The first inside position can lie beyond the row. Capping it at n and raising last to it makes
  // such a run empty instead of reversed.
  first = std::min(first, n);
  return {first, std::max(first, last)};
}

namespace {

template <unsigned B>
void fixed_rows(const std::uint8_t* src, std::uint32_t W, std::uint32_t H, const FixedWalk& k,
                std::uint32_t ow, std::uint32_t oh, const std::uint8_t* fill, std::uint8_t* out) {
  // Limits in 16.16 units: X >> 16 < W holds exactly when X < W · 65536, so walk_run can compare
  // positions without shifting.
  const std::int64_t lx = std::int64_t{W} << 16, ly = std::int64_t{H} << 16;
  const std::size_t stride = std::size_t{W} * B;
  // Each row's start position and its run of inside pixels.
  struct Row {
    std::int64_t x = 0, y = 0, first = 0, last = 0;
  };
  Row rows[TILE_ROWS];
  for (std::uint32_t y0 = 0; y0 < oh; y0 += TILE_ROWS) {
    const std::uint32_t n = oh - y0 < TILE_ROWS ? oh - y0 : TILE_ROWS;
    // Starts and runs are worked out once for the band of rows and reused by each column tile
    // across it.
    for (std::uint32_t i = 0; i < n; ++i) {
      Row& r = rows[i];
      r.x = k.start_x + std::int64_t{y0 + i} * k.row_x;
      r.y = k.start_y + std::int64_t{y0 + i} * k.row_y;
      const auto [a0, a1] = walk_run(r.x, k.col_x, lx, ow);
      const auto [b0, b1] = walk_run(r.y, k.col_y, ly, ow);
      // A pixel is inside when both coordinates are; the overlap of two runs is again a single
      // run.
      r.first = std::max(a0, b0);
      r.last = std::min(a1, b1);
      // An empty run moves to the end of the row, so the clamps below put a and b at the tile's
      // end and the first loop fills the whole tile.
      if (r.first >= r.last) r.first = r.last = ow;
    }
    for (std::int64_t x0 = 0; x0 < ow; x0 += TILE_COLUMNS) {
      const std::int64_t x1 = std::min<std::int64_t>(ow, x0 + TILE_COLUMNS);
      for (std::uint32_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        std::uint8_t* d = out + std::size_t{y0 + i} * ow * B;
        // Cuts the row's run to this tile. A run of [100, 300) in the tile [256, 512) gives a =
        // 256 and b = 300: 44 pixels are copied and the other 212 filled.
        const std::int64_t a = std::clamp(r.first, x0, x1), b = std::clamp(r.last, x0, x1);
        for (std::int64_t x = x0; x < a; ++x) std::memcpy(d + x * B, fill, B);
        // The position comes from a multiplication, not from the previous tile; integer steps are
        // exact, so both ways give the same value.
        std::int64_t px = r.x + a * k.col_x, py = r.y + a * k.col_y;
        for (std::int64_t x = a; x < b; ++x, px += k.col_x, py += k.col_y)
          std::memcpy(d + x * B, src + static_cast<std::size_t>(py >> 16) * stride +
                                     static_cast<std::size_t>(px >> 16) * B, B);
        for (std::int64_t x = b; x < x1; ++x) std::memcpy(d + x * B, fill, B);
      }
    }
  }
}

}  // namespace

void fixed_nearest_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                        unsigned bytes_per_pixel, const FixedWalk& walk, std::uint32_t out_width,
                        std::uint32_t out_height, const std::uint8_t* fill, std::uint8_t* out) {
  switch (bytes_per_pixel) {
    case 1: return fixed_rows<1>(src, width, height, walk, out_width, out_height, fill, out);
    case 2: return fixed_rows<2>(src, width, height, walk, out_width, out_height, fill, out);
    case 3: return fixed_rows<3>(src, width, height, walk, out_width, out_height, fill, out);
    // Any other count is treated as four bytes, so callers must pass 1 to 4.
    default: return fixed_rows<4>(src, width, height, walk, out_width, out_height, fill, out);
  }
}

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
    // The wide kernel is chosen at run time; without the needed instruction sets the cloned scalar
    // one takes over.
    default: return has_wide_fma() ? bilinear_u8_4_wide(run) : bilinear_u8_4(run);
  }
}

// The run's channels and unpremultiply fields are ignored here: samples are taken as
// single-channel, without an alpha.
void bilinear_rows(const BilinearRun<std::uint16_t>& run) { bilinear_u16_1(run); }

}  // namespace quarne::compute::pool_simd
