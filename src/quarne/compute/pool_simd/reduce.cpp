#include "quarne/compute/pool_simd/reduce.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include <hwy/highway.h>
#include <immintrin.h>

#include "common/alloc.h"
#include "quarne/compute/pool_cpu/ops/reduce.h"
#include "quarne/compute/pool_simd/alpha_lanes.h"
#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/pool_simd/resize_float.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

namespace hn = hwy::HWY_NAMESPACE;

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}

// Source pixels from which output rows go to the pool, as on the CPU.
constexpr std::uint64_t PARALLEL_PIXELS = 262'144;

// cols[i] += row[i] for n samples, a vector of bytes widened to the lanes
// at a time.
template <class T>
void add_row(const std::uint8_t* row, std::size_t n, T* cols) {
  const hn::Full128<T> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  constexpr std::size_t LANES = 16 / sizeof(T);
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES)
    hn::StoreU(hn::Add(hn::LoadU(d, cols + i), hn::PromoteTo(d, hn::LoadU(d8, row + i))), d,
               cols + i);
  for (; i < n; ++i) cols[i] = static_cast<T>(cols[i] + row[i]);
}

// cols[i] += the premultiplied "RGBA" row sample i, alpha as it stands (its
// lane is weighted the other way round, 255 · a, which gives a back).
void add_premultiplied_rgba(const std::uint8_t* row, std::size_t n, std::uint16_t* cols) {
  const __m128i alpha_ff = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i lo_alpha = _mm_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1);
  const __m128i hi_alpha =
      _mm_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(row + i + 1024), _MM_HINT_T0);
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i v = _mm_or_si128(px, alpha_ff);
    const __m128i lo = premul_lanes(_mm_cvtepu8_epi16(v), _mm_shuffle_epi8(px, lo_alpha));
    const __m128i hi =
        premul_lanes(_mm_unpackhi_epi8(v, _mm_setzero_si128()), _mm_shuffle_epi8(px, hi_alpha));
    auto* c = reinterpret_cast<__m128i*>(cols + i);
    _mm_storeu_si128(c, _mm_add_epi16(_mm_loadu_si128(c), lo));
    _mm_storeu_si128(c + 1, _mm_add_epi16(_mm_loadu_si128(c + 1), hi));
  }
  for (; i + 4 <= n; i += 4) {
    for (unsigned k = 0; k < 3; ++k)
      cols[i + k] =
          static_cast<std::uint16_t>(cols[i + k] + resample::premul8(row[i + k], row[i + 3]));
    cols[i + 3] = static_cast<std::uint16_t>(cols[i + 3] + row[i + 3]);
  }
}

// Sums of a band of bh rows column by column: 16-bit lanes while bh × 255
// fits them, 32-bit beyond.
template <class Acc>
void column_sums(const std::uint8_t* src, std::size_t row_bytes, std::uint32_t bh, bool weighted,
                 std::uint8_t channels, Acc* cols, std::uint8_t* scratch) {
  std::fill_n(cols, row_bytes, Acc{0});
  for (std::uint32_t r = 0; r < bh; ++r) {
    const std::uint8_t* row = src + r * row_bytes;
    if constexpr (std::is_same_v<Acc, std::uint16_t>)
      if (weighted && channels == 4) {
        add_premultiplied_rgba(row, row_bytes, cols);
        continue;
      }
    if (weighted) {
      resample::premultiply_row({row, row_bytes}, channels, {scratch, row_bytes});
      row = scratch;
    }
    add_row(row, row_bytes, cols);
  }
}

// ceil(2^32 / a) for a in 1..255: for n < 2^16, (n · r[a]) >> 32 is n / a
// rounded down, exactly (the error term stays below 1 / a).
struct Reciprocals {
  std::uint64_t r[256] = {};
  constexpr Reciprocals() {
    for (std::uint64_t a = 1; a < 256; ++a) r[a] = ((std::uint64_t{1} << 32) + a - 1) / a;
  }
};
constexpr Reciprocals RECIPROCALS;

// min(c × 255 / a, 255) for a ≠ 0, the CPU's unpremultiplication.
inline std::uint8_t unpremultiplied(std::uint32_t c, std::uint32_t a) {
  const std::uint64_t v = (std::uint64_t{c} * 255 * RECIPROCALS.r[a]) >> 32;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// Average of n samples summing to sum: (sum + n / 2) · floor(2^24 / n) >> 24.
// With sum ≤ 255 n the product stays below 255.5 · 2^24, inside 32 bits.
template <unsigned C>
inline void store_block(const std::uint32_t* sum, std::uint64_t n, bool weighted,
                        std::uint8_t* d) {
  const auto mult = static_cast<std::uint32_t>((std::uint64_t{1} << 24) / n);
  const auto half = static_cast<std::uint32_t>(n / 2);
  for (unsigned k = 0; k < C; ++k)
    d[k] = static_cast<std::uint8_t>((((sum[k] + half) * mult) >> 24) & 0xFF);
  if (weighted && d[C - 1] != 0)
    for (unsigned k = 0; k + 1 < C; ++k) d[k] = unpremultiplied(d[k], d[C - 1]);
}

// store_block without alpha over n sums of blocks of one size, four at a time.
void average_run(const std::uint32_t* sums, std::size_t n, std::uint64_t pixels,
                 std::uint8_t* d) {
  const auto mult = static_cast<std::uint32_t>((std::uint64_t{1} << 24) / pixels);
  const auto half = static_cast<std::uint32_t>(pixels / 2);
  const hn::Full128<std::uint32_t> d32;
  const hn::Full128<std::int32_t> di32;
  const hn::Rebind<std::uint8_t, decltype(di32)> d8;
  const auto vm = hn::Set(d32, mult), vh = hn::Set(d32, half);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const auto v = hn::ShiftRight<24>(hn::Mul(hn::Add(hn::LoadU(d32, sums + i), vh), vm));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, v)), d8, d + i);
  }
  for (; i < n; ++i) d[i] = static_cast<std::uint8_t>(((sums[i] + half) * mult) >> 24);
}

// One output row from the column sums: each block's channel sums and
// average. FX > 0 fixes the block width of the full blocks at compile time.
template <class Acc, unsigned C, unsigned FX>
void block_row(const Acc* cols, std::uint32_t W, std::uint32_t fx, std::uint32_t bh,
               bool weighted, std::uint8_t* dst, std::uint32_t ow) {
  const std::uint32_t full = W / fx;
  const std::uint64_t n = std::uint64_t{fx} * bh;
  const std::uint32_t bw = FX != 0 ? FX : fx;
  constexpr std::uint32_t CHUNK = 16;
  for (std::uint32_t ox0 = 0; ox0 < full; ox0 += CHUNK) {
    const std::uint32_t m = std::min(CHUNK, full - ox0);
    std::uint32_t sums[CHUNK * C] = {};
    for (std::uint32_t j = 0; j < m; ++j) {
      const Acc* p = cols + (std::size_t{ox0} + j) * fx * C;
      std::uint32_t* sum = sums + j * C;
      for (std::uint32_t c = 0; c < bw; ++c)
        for (unsigned k = 0; k < C; ++k) sum[k] += p[c * C + k];
    }
    std::uint8_t* d = dst + std::size_t{ox0} * C;
    if (!weighted || C == 4) {
      average_run(sums, std::size_t{m} * C, n, d);
      if (weighted) unpremultiply_rgba_row(d, m);
      continue;
    }
    for (std::uint32_t j = 0; j < m; ++j) store_block<C>(sums + j * C, n, true, d + j * C);
  }
  if (full < ow) {
    const std::uint32_t bw = W - full * fx;
    std::uint32_t sum[C] = {};
    const Acc* p = cols + std::size_t{full} * fx * C;
    for (std::uint32_t c = 0; c < bw; ++c)
      for (unsigned k = 0; k < C; ++k) sum[k] += p[c * C + k];
    store_block<C>(sum, std::uint64_t{bw} * bh, weighted, dst + std::size_t{full} * C);
  }
}

template <class Acc, unsigned C>
void block_row_for(const Acc* cols, std::uint32_t W, std::uint32_t fx, std::uint32_t bh,
                   bool weighted, std::uint8_t* dst, std::uint32_t ow) {
  switch (fx) {
    case 2: block_row<Acc, C, 2>(cols, W, fx, bh, weighted, dst, ow); break;
    case 3: block_row<Acc, C, 3>(cols, W, fx, bh, weighted, dst, ow); break;
    case 4: block_row<Acc, C, 4>(cols, W, fx, bh, weighted, dst, ow); break;
    default: block_row<Acc, C, 0>(cols, W, fx, bh, weighted, dst, ow); break;
  }
}

// "RGBA" by 2 × 2 with alpha weighting, fused: two source rows in, one
// output row out, every step in registers. Per block: premul8 of each
// colour sample, (sum + 2) >> 2 per channel, then unpremul8 by the averaged
// alpha, the CPU's bytes. Eight pixels of a row are split into channel
// planes of 16-bit lanes, so one alpha plane weights the three colour
// planes and neighbouring pixels sit in neighbouring lanes.
struct RgbaPlanes {
  __m128i c0, c1, c2, a;
};

// Premultiplied channel planes of eight pixels (plus PLUS on each colour
// sample), alpha as it stands.
template <unsigned PLUS>
[[gnu::always_inline]] inline RgbaPlanes premultiplied_planes(const std::uint8_t* row) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i t0 = transposed_4x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
  const __m128i t1 = transposed_4x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
  const __m128i c01 = _mm_unpacklo_epi32(t0, t1), c2a = _mm_unpackhi_epi32(t0, t1);
  const __m128i a = _mm_unpackhi_epi8(c2a, zero);
  return {premul_lanes<PLUS>(_mm_cvtepu8_epi16(c01), a),
          premul_lanes<PLUS>(_mm_unpackhi_epi8(c01, zero), a),
          premul_lanes<PLUS>(_mm_cvtepu8_epi16(c2a), a), a};
}

// Four blocks summed, in 32-bit lanes: each colour plane holds 4 · C for
// the block's average C = (sum + 2) >> 2, alpha holds the average A, and r
// the reciprocal that unpremultiplied_pixels_by takes for 4 · C.
struct RgbaBlocks {
  __m128i c0, c1, c2, alpha;
  __m128 r;
};

// The blocks of the eight pixels at r0 and r1. The second row's colour is
// premultiplied one up, so each block's two samples of it add the 2 that
// rounds its average, and clearing the low two bits leaves 4 · C. A block's
// premultiplied colour never exceeds its alpha, so A = 0 comes with C = 0:
// its reciprocal is ∞ (a masked division by zero, as in the default
// floating-point environment) and 0 · ∞ packs to 0, d as it stands.
[[gnu::always_inline]] inline RgbaBlocks rgba_blocks(const std::uint8_t* r0,
                                                     const std::uint8_t* r1) {
  const __m128i ones = _mm_set1_epi16(1), low_bits = _mm_set1_epi32(~3);
  const RgbaPlanes p = premultiplied_planes<0>(r0), q = premultiplied_planes<1>(r1);
  auto colour = [&](__m128i a, __m128i b) {
    return _mm_and_si128(_mm_madd_epi16(_mm_add_epi16(a, b), ones), low_bits);
  };
  const __m128i alpha = _mm_srli_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_add_epi16(p.a, q.a), ones), _mm_set1_epi32(2)), 2);
  return {colour(p.c0, q.c0), colour(p.c1, q.c1), colour(p.c2, q.c2), alpha,
          _mm_div_ps(_mm_set1_ps(UNPREMUL_NUMERATOR / 4), _mm_cvtepi32_ps(alpha))};
}

void reduce_rgba_2x2_row(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t W,
                         std::uint8_t* d) {
  const std::uint32_t blocks = W / 2;
  std::uint32_t j = 0;
  if (blocks >= 4) {
    // The next four blocks are summed before the last four are written,
    // so the division overlaps the sums.
    RgbaBlocks b = rgba_blocks(r0, r1);
    for (; j + 8 <= blocks; j += 4) {
      const std::size_t s = std::size_t{j + 4} * 8;
      _mm_prefetch(reinterpret_cast<const char*>(r0 + s + 1024), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(r1 + s + 1024), _MM_HINT_T0);
      const RgbaBlocks next = rgba_blocks(r0 + s, r1 + s);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + std::size_t{j} * 4),
                       unpremultiplied_pixels_by(b.c0, b.c1, b.c2, b.alpha, b.r));
      b = next;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + std::size_t{j} * 4),
                     unpremultiplied_pixels_by(b.c0, b.c1, b.c2, b.alpha, b.r));
    j += 4;
  }
  // The last full blocks, then a right-edge block one column wide.
  for (std::uint32_t ox = j; ox < (W + 1) / 2; ++ox) {
    const std::uint32_t bw = std::min<std::uint32_t>(2, W - ox * 2);
    std::uint32_t sum[4] = {};
    for (const std::uint8_t* row : {r0, r1})
      for (std::uint32_t c = 0; c < bw; ++c) {
        const std::uint8_t* px = row + (std::size_t{ox} * 2 + c) * 4;
        for (unsigned ch = 0; ch < 3; ++ch) sum[ch] += resample::premul8(px[ch], px[3]);
        sum[3] += px[3];
      }
    store_block<4>(sum, std::uint64_t{bw} * 2, true, d + std::size_t{ox} * 4);
  }
}

// Plain 2 × 2 block averages of C-channel pixels from two source rows:
// byte shuffles put the samples of a block's two columns side by side, a
// multiply-add by ones sums each pair into 16-bit lanes, the two rows are
// added, and (s · 8192 + 2^14) >> 15 gives (s + 2) >> 2, the CPU's average
// of four samples. Each step takes 16 source bytes a row (12 for three
// channels) and writes 16 output bytes (12).
template <unsigned C>
void reduce_2x2_row(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t W,
                    std::uint8_t* d) {
  const std::uint32_t blocks = W / 2;
  constexpr unsigned STEP = C == 3 ? 12 : 16;  // source bytes a vector takes
  constexpr unsigned PER = STEP / C;           // blocks a step writes
  static_assert(C == 1 || C == 3 || C == 4);
  const __m128i pairs =
      C == 4 ? _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15)
             : _mm_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1);
  const __m128i ones = _mm_set1_epi8(1), quarter = _mm_set1_epi16(8192);
  auto pair_sums = [&](const std::uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (C > 1) v = _mm_shuffle_epi8(v, pairs);
    return _mm_maddubs_epi16(v, ones);
  };
  std::uint32_t j = 0;
  // The 16-byte store stays within the row's full blocks.
  for (; std::size_t{j} * C + 16 <= std::size_t{blocks} * C; j += PER) {
    const std::size_t s = std::size_t{j} * 2 * C;
    _mm_prefetch(reinterpret_cast<const char*>(r0 + s + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r1 + s + 1024), _MM_HINT_T0);
    const __m128i lo =
        _mm_mulhrs_epi16(_mm_add_epi16(pair_sums(r0 + s), pair_sums(r1 + s)), quarter);
    const __m128i hi = _mm_mulhrs_epi16(
        _mm_add_epi16(pair_sums(r0 + s + STEP), pair_sums(r1 + s + STEP)), quarter);
    __m128i out = _mm_packus_epi16(lo, hi);
    if constexpr (C == 3)
      out = _mm_shuffle_epi8(
          out, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + std::size_t{j} * C), out);
  }
  for (std::uint32_t ox = j; ox < (W + 1) / 2; ++ox) {
    const std::uint32_t bw = std::min<std::uint32_t>(2, W - ox * 2);
    std::uint32_t sum[C] = {};
    for (const std::uint8_t* row : {r0, r1})
      for (std::uint32_t c = 0; c < bw * C; ++c) sum[c % C] += row[std::size_t{ox} * 2 * C + c];
    store_block<C>(sum, std::uint64_t{bw} * 2, false, d + std::size_t{ox} * C);
  }
}

template <class Acc>
void reduce_band(const std::uint8_t* src, std::uint32_t W, std::uint32_t H, std::uint32_t fx,
                 std::uint32_t fy, std::uint8_t channels, bool weighted, std::uint8_t* dst,
                 std::uint32_t ow, std::size_t oy0, std::size_t oy1, Acc* cols,
                 std::uint8_t* scratch) {
  const std::size_t row_bytes = std::size_t{W} * channels;
  for (std::size_t oy = oy0; oy < oy1; ++oy) {
    const std::uint64_t y0 = std::uint64_t{oy} * fy;
    const auto bh = static_cast<std::uint32_t>(std::min<std::uint64_t>(fy, H - y0));
    std::uint8_t* d = dst + oy * std::size_t{ow} * channels;
    // Two-channel layouts (alpha-weighted "LA") take the general way.
    if (fx == 2 && bh == 2 && channels != 2) {
      const std::uint8_t* r0 = src + y0 * row_bytes;
      const std::uint8_t* r1 = r0 + row_bytes;
      if (weighted) reduce_rgba_2x2_row(r0, r1, W, d);
      else if (channels == 1) reduce_2x2_row<1>(r0, r1, W, d);
      else if (channels == 3) reduce_2x2_row<3>(r0, r1, W, d);
      else reduce_2x2_row<4>(r0, r1, W, d);
      continue;
    }
    column_sums(src + y0 * row_bytes, row_bytes, bh, weighted, channels, cols, scratch);
    switch (channels) {
      case 1: block_row_for<Acc, 1>(cols, W, fx, bh, weighted, d, ow); break;
      case 2: block_row_for<Acc, 2>(cols, W, fx, bh, weighted, d, ow); break;
      case 3: block_row_for<Acc, 3>(cols, W, fx, bh, weighted, d, ow); break;
      default: block_row_for<Acc, 4>(cols, W, fx, bh, weighted, d, ow); break;
    }
  }
}

// What a thumbnail does: the filter it samples with, the clipped size, and
// the pre-reduction factors (1, 1 for none).
struct ThumbnailPlan {
  ResampleFilter filter;
  std::uint32_t width, height, fx, fy;
  bool reduces() const { return fx > 1 || fy > 1; }
  FloatBox box(std::uint32_t W, std::uint32_t H) const {
    return FloatBox{0.0, 0.0, static_cast<double>(W) / fx, static_cast<double>(H) / fy};
  }
};

std::optional<ThumbnailPlan> thumbnail_plan(const SimdShape& s, const op::Thumbnail& o,
                                            const ModeText& mode) {
  const std::optional<Mode> m = mode;
  if (!native_thumbnail_supported(s, o.width, o.height, static_cast<std::uint8_t>(o.filter), mode))
    return std::nullopt;
  ThumbnailPlan p{o.filter, std::min(s.width, o.width), std::min(s.height, o.height), 1, 1};
  if (mode_in(m, {Mode::P, Mode::One})) p.filter = ResampleFilter::Nearest;
  const DynamicVariant v = shape_variant(s.kind);
  if (p.filter != ResampleFilter::Nearest && !native_thumbnail_has_alpha(v, mode)) {
    const auto f = native_thumbnail_reduce_factors(v, mode, s.width, s.height, o.width, o.height,
                                                   static_cast<std::uint8_t>(p.filter));
    p.fx = f.first;
    p.fy = f.second;
  }
  if (!p.reduces()) {
    if (!simd_plain_resize_admitted_for_shape(s, p.width, p.height, p.filter, mode))
      return std::nullopt;
    return p;
  }
  // "I" blocks are averaged in the CPU's order and resampled by the boxed
  // "I" resize, which takes every filter.
  if (m == Mode::I) return p;
  if (m != Mode::F && !native_reduce_supported(s, p.fx, p.fy, mode))
    return std::nullopt;
  const SimdShape reduced{ceil_div(s.width, p.fx), ceil_div(s.height, p.fy), s.kind};
  if (!simd_boxed_resize_admitted_for_shape(reduced, p.width, p.height, p.filter,
                                            p.box(s.width, s.height), mode))
    return std::nullopt;
  return p;
}

}  // namespace

Result<DynamicImage> simd_reduce_bytes(const DynamicImage& image, std::uint32_t fx,
                                       std::uint32_t fy, std::uint8_t channels, bool weighted) {
  const std::uint32_t W = image.width(), H = image.height();
  if (fx == 0 || fy == 0 || W == 0 || H == 0 || channels == 0 || channels > 4 ||
      !exact_length_for(image, channels) ||
      !NativeReduceGeometry::create(W, H, fx, fy).has_value())
    return fail(refusal("Reduce"));
  const std::uint32_t ow = ceil_div(W, fx), oh = ceil_div(H, fy);
  const auto n = mul64(std::uint64_t{ow} * oh, channels);
  if (!n) return fail(refusal("Reduce"));
  // Every output byte is written below.
  auto out = raster::uninit_bytes(*n);
  if (!out) return fail(out.error());
  const std::uint8_t* src = image.as_bytes().data();
  std::uint8_t* dst = out->data();
  const std::size_t row_bytes = std::size_t{W} * channels;
  const std::uint64_t out_pixels = std::uint64_t{ow} * oh;
  // A small all-zero source reduces to zeros.
  const std::uint64_t pixels = std::uint64_t{W} * H;
  if (pixels <= 65536) {
    const auto bytes = image.as_bytes().first(pixels * channels);
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
      std::fill(out->begin(), out->end(), std::uint8_t{0});
      auto r = byte_result(image.variant(), ow, oh, std::move(*out), channels, false);
      if (r) record_block_counts({(out_pixels + 7) / 8, 0});
      return r;
    }
  }
  const bool narrow = fy <= 257;  // 257 × 255 fits 16 bits
  std::atomic<bool> failed{false};
  // Rows of 2 × 2 blocks take the fused kernels, which need no column sums.
  const bool fused = fx == 2 && fy == 2 && channels != 2;
  auto band = [&](std::size_t y0, std::size_t y1) {
    const std::size_t sums = fused && (H % 2 == 0 || y1 < oh) ? 0 : row_bytes;
    auto scratch = common::try_zeroed<std::uint8_t>(weighted ? sums : 0);
    if (!scratch) {
      failed.store(true);
      return;
    }
    if (narrow) {
      auto cols = common::try_zeroed<std::uint16_t>(sums);
      if (!cols) {
        failed.store(true);
        return;
      }
      reduce_band(src, W, H, fx, fy, channels, weighted, dst, ow, y0, y1, cols->data(),
                  scratch->data());
    } else {
      auto cols = common::try_zeroed<std::uint32_t>(sums);
      if (!cols) {
        failed.store(true);
        return;
      }
      reduce_band(src, W, H, fx, fy, channels, weighted, dst, ow, y0, y1, cols->data(),
                  scratch->data());
    }
  };
  if (std::uint64_t{W} * H < PARALLEL_PIXELS) band(0, oh);
  else parallel::for_each_band(oh, 1, band);
  if (failed.load()) return fail(raster::allocation_error(row_bytes * 4));
  auto r = byte_result(image.variant(), ow, oh, std::move(*out), channels, false);
  if (!r) return r;
  // Eight output pixels per vector block along each row; narrower rows are one block.
  record_block_counts({std::uint64_t{oh} * std::max<std::uint32_t>(1, ow / 8),
                       ow >= 8 ? std::uint64_t{oh} * (ow % 8) : 0});
  return r;
}

bool simd_reduce_admitted(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                          const ModeText& mode) {
  return native_reduce_supported(image, fx, fy, mode);
}

bool simd_reduce_admitted_for_shape(const SimdShape& shape, std::uint32_t fx, std::uint32_t fy,
                                    const ModeText& mode) {
  return native_reduce_supported(shape, fx, fy, mode);
}

Result<DynamicImage> simd_reduce(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  const auto* o = op.get_if<op::Reduce>();
  if (o == nullptr) return fail(ZudError::value("expected Reduce op"));
  if (!simd_reduce_admitted(image, o->factor_x, o->factor_y, mode)) return fail(refusal("Reduce"));
  if (o->factor_x == 1 && o->factor_y == 1) return identity_copy(image, mode, "Reduce");
  const auto layout = native_reduce_layout(image.variant(), mode);
  if (!layout) return fail(refusal("Reduce"));
  auto r = simd_reduce_bytes(image, o->factor_x, o->factor_y, layout->channels,
                             layout->alpha == AlphaClass::Alpha);
  if (!r) return r;
  return image::preserve_mode(image.variant(), std::move(*r));
}

bool simd_thumbnail_admitted_for_shape(const SimdShape& shape, const op::Thumbnail& o,
                                       const ModeText& mode) {
  return thumbnail_plan(shape, o, mode).has_value();
}

bool simd_thumbnail_admitted(const DynamicImage& image, const op::Thumbnail& o,
                             const ModeText& mode) {
  const std::optional<Mode> m = mode;
  if (!native_thumbnail_supported(image, o.width, o.height, static_cast<std::uint8_t>(o.filter),
                                  mode))
    return false;
  const auto plan = thumbnail_plan(shape_of(image), o, mode);
  if (!plan) return false;
  if (!plan->reduces())
    return simd_plain_resize_admitted(image, plan->width, plan->height, plan->filter, mode);
  return mode_in(m, {Mode::F, Mode::I}) ||
         native_reduce_supported(image, plan->fx, plan->fy, mode);
}

Result<DynamicImage> simd_thumbnail(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  const std::optional<Mode> m = mode;
  const auto* o = op.get_if<op::Thumbnail>();
  if (o == nullptr) return fail(ZudError::value("expected Thumbnail op"));
  if (!simd_thumbnail_admitted(image, *o, mode)) return fail(refusal("Thumbnail"));
  const auto plan = thumbnail_plan(shape_of(image), *o, mode);
  const std::uint32_t W = image.width(), H = image.height();
  Result<DynamicImage> result = fail(refusal("Thumbnail"));
  if (!plan->reduces()) {
    result = simd_resize_impl(image, PipelineOp(op::Resize{plan->filter, plan->width, plan->height}),
                              mode, true, 0, false);
  } else {
    Result<DynamicImage> reduced = fail(refusal("Thumbnail"));
    if (m == Mode::I) {
      // Block averages in the CPU's order, rounded half away from zero.
      reduced = pool_cpu::ops::reduce::reduce_i_thumbnail(image, ceil_div(W, plan->fx),
                                                          ceil_div(H, plan->fy), plan->fx,
                                                          plan->fy);
    } else if (m == Mode::F) {
      // Block sums of floats keep the CPU's fixed order of additions.
      reduced = pool_cpu::ops::reduce::reduce_f_thumbnail(image, ceil_div(W, plan->fx),
                                                          ceil_div(H, plan->fy), plan->fx,
                                                          plan->fy);
    } else {
      const auto layout = native_reduce_layout(image.variant(), mode);
      if (!layout) return fail(refusal("Thumbnail"));
      reduced = simd_reduce_bytes(image, plan->fx, plan->fy, layout->channels,
                                  layout->alpha == AlphaClass::Alpha);
    }
    if (!reduced) return reduced;
    const FloatBox box = plan->box(W, H);
    result = m == Mode::I
                 ? simd_resize_i32_boxed(*reduced, plan->width, plan->height, plan->filter,
                                         box.right, box.lower)
                 : simd_resize_impl(*reduced,
                                    PipelineOp(op::ResizeBox{plan->filter, plan->width,
                                                             plan->height, box}),
                                    mode, true, 0, false);
  }
  if (!result) {
    if (result.error().kind == ZudError::Kind::NotImplementedError)
      return fail(refusal("Thumbnail"));
    return result;
  }
  return image::preserve_mode(image.variant(), std::move(*result));
}

namespace {

bool reduce_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Reduce>();
  return simd_reduce_admitted(image, o->factor_x, o->factor_y, mode);
}

bool reduce_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Reduce>();
  return simd_reduce_admitted_for_shape(s, o->factor_x, o->factor_y, mode);
}

std::optional<SimdShape> reduce_after(const SimdShape& s, const PipelineOp& op) {
  const auto* o = op.get_if<op::Reduce>();
  SimdShape n = s;
  n.width = ceil_div(s.width, std::max<std::uint32_t>(o->factor_x, 1));
  n.height = ceil_div(s.height, std::max<std::uint32_t>(o->factor_y, 1));
  return n;
}

std::optional<SimdShape> thumbnail_after(const SimdShape& s, const PipelineOp& op) {
  const auto* o = op.get_if<op::Thumbnail>();
  if (o->width == 0 || o->height == 0 || s.empty()) return std::nullopt;
  SimdShape n = s;
  n.width = std::min(s.width, o->width);
  n.height = std::min(s.height, o->height);
  return n;
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Reduce,
     .run = simd_reduce,
     .image_rule = reduce_image_rule,
     .shape_rule = reduce_shape_rule,
     .after = reduce_after},
    {.kind = OpKind::Thumbnail,
     .run = simd_thumbnail,
     .image_rule = image_rule_of<op::Thumbnail, simd_thumbnail_admitted>,
     .shape_rule = shape_rule_of<op::Thumbnail, simd_thumbnail_admitted_for_shape>,
     .after = thumbnail_after},
};

}  // namespace

std::span<const SimdOp> reduce_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
