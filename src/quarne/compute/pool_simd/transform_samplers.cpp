/*
 * Samples 8-bit images under affine, perspective and quad mappings, walking the output and
 * fetching source pixels for it. Each entry point resolves the channel layout, obtains a checked
 * output buffer, runs a row kernel picked by channel count, and ends in a shared step that wraps
 * the bytes and records telemetry. An empty optional means the input is not served, while an error
 * means a real failure. Nearest affine maps use a fixed-point walk where one is available and
 * floating positions otherwise. Projective maps have a scalar kernel and one for AVX2 with FMA,
 * chosen at run time.
 */
#include "quarne/compute/pool_simd/transform_samplers.h"

#include <cstring>
#include <immintrin.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_cpu/ops/transform_kernels.h"
#include "quarne/compute/pool_cpu/ops/transform_map.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/rotate_sampling.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
namespace fx = pool_cpu::ops::effects;
namespace tm = pool_cpu::ops::effects::transform_map;

namespace {

constexpr std::string_view KEY = "Transform";

// The output bytes of a c-channel transform, after the source's byte length
// is checked against w × h × c; sizes that overflow are refused.
Result<raster::ByteSamples> transform_output(const DynamicImage& image, std::uint32_t W,
                                             std::uint32_t H, std::uint8_t c,
                                             std::string_view shape_text) {
  // Width times height cannot overflow 64 bits, so the checked step is the multiplication by the
  // channel count.
  const auto src = mul64(std::uint64_t{image.width()} * image.height(), c);
  const auto out = mul64(std::uint64_t{W} * H, c);
  if (!src || !out) return fail(refusal(KEY));
  // Both the computed length and the actual span must match, since the kernels read through a bare
  // pointer.
  if (image_byte_length(image) != *src || image.as_bytes().size() != *src)
    return fail(ZudError::internal(std::string(shape_text)));
  // Used for its verdict alone, so bad output sizes fail before memory is requested.
  auto dims = CheckedDims::create(W, H, c);
  if (!dims) return fail(dims.error());
  return raster::zeroed_bytes(static_cast<std::size_t>(*out));
}

// Common end of the samplers: takes over the output bytes, keeps the source's variant and returns
// a filled optional. Telemetry is written only after the image was built, so a failure records
// nothing.
SamplerResult finish(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                     raster::ByteSamples bytes, std::uint8_t c, const BlockCounts& counts) {
  auto r = byte_result(image.variant(), W, H, std::move(bytes), c, false);
  if (!r) return fail(r.error());
  record_pipeline_operation_path(PATH_VECTOR);
  record_block_counts(counts);
  return std::optional<DynamicImage>(std::move(*r));
}

// The c bytes of the fill word's first channels.
std::array<std::uint8_t, 4> fill_bytes(std::uint32_t word) {
  return fx::kernels::fill_pixel<std::uint8_t>(word);
}

// Floating positions, fma(a, u, b·v) + c, each truncated (below 0 outside).
template <unsigned C>
QUARNE_INLINE void affine_float_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                     const double* m, std::uint32_t W, std::uint32_t H,
                                     const std::uint8_t* fill, std::uint8_t* out) {
  // Signed copies of the sizes, so that negative indices compare as outside instead of turning
  // into huge unsigned values.
  const std::int64_t sw = w, sh = h;
  // The rows arrive in tile pieces covering columns first to last − 1. Each piece works out its
  // own output pointer and row terms, so nothing carries over from one piece to the next.
  for_each_tile_row(W, H, [&](std::uint32_t y, std::uint32_t first, std::uint32_t last)
                              __attribute__((always_inline)) {
    // Positions are taken at pixel centres, so row 0 is sampled at 0.5.
    const double v = y + 0.5;
    const double bv = m[1] * v, ev = m[4] * v;
    std::uint8_t* d = out + (std::size_t{y} * W + first) * C;
    for (std::uint32_t x = first; x < last; ++x, d += C) {
      const double u = x + 0.5;
      // Here a · u enters the sum unrounded while b · v was rounded beforehand. Fusing the other
      // product could change the last bit and so the chosen pixel. With a = 2, b = 0 and c = 0,
      // column 3 gives 2 · 3.5 = 7 and reads source column 7.
      const std::int64_t i = fx::kernels::nearest_index(std::fma(m[0], u, bv) + m[2]);
      const std::int64_t j = fx::kernels::nearest_index(std::fma(m[3], u, ev) + m[5]);
      // Must be settled before the source address is formed, since an outside index would point
      // beyond the image.
      const bool inside = i >= 0 && j >= 0 && i < sw && j < sh;
      std::memcpy(d, inside ? src + (static_cast<std::size_t>(j) * w + static_cast<std::size_t>(i)) * C : fill, C);
    }
  });
}

// Perspective or quad positions in the CPU's order; an unusable
// perspective position (zero or non-finite denominator) is the fill.
template <unsigned C>
QUARNE_INLINE void projective_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                   std::span<const double> c, bool quad, std::uint32_t W,
                                   std::uint32_t H, const std::uint8_t* fill, std::uint8_t* out) {
  const tm::QuadCoeffs q = tm::output_quad(c, quad, W, H);
  const std::int64_t sw = w, sh = h;
  for_each_tile_row(W, H, [&](std::uint32_t y, std::uint32_t first, std::uint32_t last)
                              __attribute__((always_inline)) {
    const double v = y + 0.5;
    std::uint8_t* d = out + (std::size_t{y} * W + first) * C;
    for (std::uint32_t x = first; x < last; ++x, d += C) {
      double su, sv;
      // Starting from the fill covers both ways to miss: an unusable position and an index outside
      // the source.
      const std::uint8_t* p = fill;
      if (tm::projective_position(c, q, quad, false, x + 0.5, v, su, sv)) {
        const std::int64_t i = fx::kernels::nearest_index(su), j = fx::kernels::nearest_index(sv);
        if (i >= 0 && j >= 0 && i < sw && j < sh)
          p = src + (static_cast<std::size_t>(j) * w + static_cast<std::size_t>(i)) * C;
      }
      std::memcpy(d, p, C);
    }
  });
}

// The same positions four pixels at a time in 256-bit vectors of doubles,
// each step the CPU's own (fused where it fuses, its order elsewhere);
// indices and copies then go pixel by pixel. For processors with AVX2 and FMA.
// All-ones lanes where x is finite (x − x is 0, not a number otherwise).
__attribute__((target("avx2,fma"))) inline __m256d finite(__m256d x) {
  return _mm256_cmp_pd(_mm256_sub_pd(x, x), _mm256_setzero_pd(), _CMP_EQ_OQ);
}

// Counterpart of projective_rows with the tile walk written out as loops. It may be called only on
// a processor with AVX2 and FMA, which pick ensures. The span c must hold eight values even for a
// quad, because c[6] and c[7] are read in either case.
template <unsigned C>
__attribute__((target("avx2,fma"))) void projective_wide(const std::uint8_t* src, std::uint32_t w,
                                                          std::uint32_t h, std::span<const double> c,
                                                          bool quad, std::uint32_t W,
                                                          std::uint32_t H, const std::uint8_t* fill,
                                                          std::uint8_t* out) {
  const tm::QuadCoeffs q = tm::output_quad(c, quad, W, H);
  const __m256d limit_x = _mm256_set1_pd(w), limit_y = _mm256_set1_pd(h);
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  // The two mappings share these vectors: ca and cd hold the factors of x, cc and cf the constant
  // terms, taken from the quad coefficients or straight from the perspective ones.
  const __m256d ca = _mm256_set1_pd(quad ? q.a1x : c[0]), cd = _mm256_set1_pd(quad ? q.a1y : c[3]);
  const __m256d cc = _mm256_set1_pd(quad ? q.a0x : c[2]), cf = _mm256_set1_pd(quad ? q.a0y : c[5]);
  const __m256d cg = _mm256_set1_pd(c[6]), a3x = _mm256_set1_pd(q.a3x), a3y = _mm256_set1_pd(q.a3y);
  // Three loops walk tile by tile and, within a tile, row by row; the output pointer is therefore
  // set afresh for each row piece.
  for (std::uint32_t y0 = 0; y0 < H; y0 += TILE_ROWS)
  for (std::uint32_t x0 = 0; x0 < W; x0 += TILE_COLUMNS)
  for (std::uint32_t y = y0; y < H && y < y0 + TILE_ROWS; ++y) {
    // The last tile ends at W when fewer than TILE_COLUMNS columns remain. The loop keeps x0 below
    // W, so the subtraction cannot wrap.
    const std::uint32_t last = W - x0 < TILE_COLUMNS ? W : x0 + TILE_COLUMNS;
    const double yy = y + 0.5;
    const __m256d vy = _mm256_set1_pd(yy);
    // Per-row terms: b·v, e·v, h·v (perspective) or A2·v (quad).
    const __m256d bv = _mm256_set1_pd(quad ? q.a2x * yy : c[1] * yy);
    const __m256d ev = _mm256_set1_pd(quad ? q.a2y * yy : c[4] * yy);
    const __m256d hv = _mm256_set1_pd(c[7] * yy);
    std::uint8_t* d = out + (std::size_t{y} * W + x0) * C;
    for (std::uint32_t x = x0; x < last; x += 4) {
      // Centres of four neighbouring columns: x = 8 gives 8.5, 9.5, 10.5 and 11.5.
      const __m256d xx = _mm256_add_pd(
          _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), _mm_setr_epi32(0, 1, 2, 3))),
          half);
      __m256d u, v, ok;
      if (quad) {
        // Evaluates (x · a3) · v + (a2 · v + (a1 · x + a0)). The grouping matters, because
        // rounding depends on it and a different order could move a position across a pixel
        // border.
        u = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xx, a3x), vy),
                          _mm256_add_pd(bv, _mm256_add_pd(_mm256_mul_pd(ca, xx), cc)));
        v = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xx, a3y), vy),
                          _mm256_add_pd(ev, _mm256_add_pd(_mm256_mul_pd(cd, xx), cf)));
        // Comparing zero with itself sets all lanes: a quad has no denominator, so no position is
        // unusable.
        ok = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
      } else {
        // The denominator is g · x + h · v + 1 and divides both coordinates. With g = 2, h = 0, a
        // = 8 and b = c = 0, the centre 1.5 gives 12 / 4 = 3 for u.
        const __m256d den = _mm256_add_pd(_mm256_fmadd_pd(cg, xx, hv), one);
        u = _mm256_div_pd(_mm256_add_pd(_mm256_fmadd_pd(ca, xx, bv), cc), den);
        v = _mm256_div_pd(_mm256_add_pd(_mm256_fmadd_pd(cd, xx, ev), cf), den);
        // The division has already run for all lanes. A zero denominator yields an infinity or
        // not-a-number there, and this mask discards such lanes without a branch.
        ok = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(den, zero, _CMP_NEQ_OQ), finite(den)),
                           _mm256_and_pd(finite(u), finite(v)));
      }
      // Has to come before the range tests: their ordered comparisons are false for not-a-number
      // and would select the fill.
      if (quad) {
        // The CPU's index of a not-a-number position is 0.
        u = _mm256_blendv_pd(u, zero, _mm256_cmp_pd(u, u, _CMP_UNORD_Q));
        v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
      }
      // Inside: 0 ≤ u < w and 0 ≤ v < h, which is where the truncated
      // indices are inside.
      const __m256d in_x = _mm256_and_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ),
                                         _mm256_cmp_pd(u, limit_x, _CMP_LT_OQ));
      const __m256d in_y = _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ),
                                         _mm256_cmp_pd(v, limit_y, _CMP_LT_OQ));
      // Bit k belongs to pixel x + k, so a mask of 0101 copies from the source for x and x + 2 and
      // fills x + 1 and x + 3.
      const int inside = _mm256_movemask_pd(_mm256_and_pd(ok, _mm256_and_pd(in_x, in_y)));
      // The aligned stores below require 32-byte alignment.
      alignas(32) double us[4], vs[4];
      _mm256_store_pd(us, u);
      _mm256_store_pd(vs, v);
      // The vectors always compute four lanes, but at the end of a piece fewer are written: with
      // last = 10 and x = 8, n is 2 and the upper lanes are dropped.
      const std::uint32_t n = last - x < 4 ? last - x : 4;
      for (std::uint32_t k = 0; k < n; ++k, d += C) {
        // Converts the position only when its bit is set, so the integer casts see values within
        // the image.
        const std::uint8_t* p =
            (inside >> k & 1) ? src + (static_cast<std::size_t>(static_cast<std::int64_t>(vs[k])) * w +
                                       static_cast<std::size_t>(static_cast<std::int64_t>(us[k]))) * C
                              : fill;
        std::memcpy(d, p, C);
      }
    }
  }
}

// Compiles a function with and without FMA, resolved at run time. The wide kernels do not use it:
// they demand their instruction set outright and are guarded by pick.
#define QUARNE_FMA_CLONES __attribute__((target_clones("fma", "default")))

QUARNE_FMA_CLONES void affine_float_1(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, const double* m, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { affine_float_rows<1>(s, w, h, m, W, H, f, o); }
QUARNE_FMA_CLONES void affine_float_2(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, const double* m, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { affine_float_rows<2>(s, w, h, m, W, H, f, o); }
QUARNE_FMA_CLONES void affine_float_3(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, const double* m, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { affine_float_rows<3>(s, w, h, m, W, H, f, o); }
QUARNE_FMA_CLONES void affine_float_4(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, const double* m, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { affine_float_rows<4>(s, w, h, m, W, H, f, o); }

// The scalar projective kernels, used where has_wide_fma says no.
QUARNE_FMA_CLONES void projective_1(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> c, bool q, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { projective_rows<1>(s, w, h, c, q, W, H, f, o); }
QUARNE_FMA_CLONES void projective_2(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> c, bool q, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { projective_rows<2>(s, w, h, c, q, W, H, f, o); }
QUARNE_FMA_CLONES void projective_3(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> c, bool q, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { projective_rows<3>(s, w, h, c, q, W, H, f, o); }
QUARNE_FMA_CLONES void projective_4(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> c, bool q, std::uint32_t W, std::uint32_t H, const std::uint8_t* f, std::uint8_t* o) { projective_rows<4>(s, w, h, c, q, W, H, f, o); }

// The kernel of channel count c (1 to 4) from its four instances, or from
// the four wide ones where the processor has AVX2 and FMA.
template <class F>
F pick(std::uint8_t c, F f1, F f2, F f3, F f4) {
  // Any other count falls through to the 4-channel kernel, so callers must pass 1 to 4.
  return c == 1 ? f1 : c == 2 ? f2 : c == 3 ? f3 : f4;
}
template <class F>
F pick(std::uint8_t c, F f1, F f2, F f3, F f4, F w1, F w2, F w3, F w4) {
  return has_wide_fma() ? pick(c, w1, w2, w3, w4) : pick(c, f1, f2, f3, f4);
}

// Blocks per row rounded up, times the rows: W = 10, H = 4 and 8 lanes give 2 · 4 = 8.
Counter blocks_of(std::uint32_t W, std::uint32_t H, std::uint32_t lanes) {
  return (Counter{W} + lanes - 1) / lanes * H;
}

}  // namespace

// A palette index wins over a colour and goes into the low bits under a top byte of 0xFF: index 5
// becomes 0xFF000005. With neither set, the word is 0.
std::uint32_t transform_fill_word(const op::Transform& o) {
  if (o.fill_index) return 0xFF000000u + *o.fill_index;
  return o.fill_color.value_or(0);
}

// Rows of at least 8 pixels are split into full blocks and a tail: 19 × 10 gives 20 blocks and 30
// tail pixels. Narrower rows count as one block each with no tail, so 5 × 10 gives 10 blocks.
BlockCounts affine_bilinear_counts(std::uint32_t width, std::uint32_t height) {
  if (width < 8) return {Counter{height}, 0};
  return {Counter{width / 8} * height, Counter{width % 8} * height};
}

SamplerResult simd_affine_nearest_transform_bytes(const DynamicImage& image, std::uint32_t W,
                                                  std::uint32_t H,
                                                  std::span<const double> coefficients,
                                                  std::uint32_t fill_word, const ModeText& mode) {
  const auto c = native_copy_layout(image.variant(), mode);
  if (!c) return std::nullopt;
  auto out = transform_output(image, W, H, *c, "SIMD transform source buffer shape mismatch");
  if (!out) return fail(out.error());
  // Needed before first<6>() and before the kernels read m[5], neither of which checks the length.
  if (coefficients.size() != 6) return std::nullopt;
  const auto fill = fill_bytes(fill_word);
  const std::uint8_t* src = image.as_bytes().data();
  const std::uint32_t w = image.width(), h = image.height();
  // Fixed-point steps are preferred when the CPU helper offers them for these coefficients and
  // this output size. Without them the floating kernel below runs.
  if (const auto st = fx::affine_nearest_fixed(coefficients.first<6>(), W, H)) {
    // The CPU's corner bound keeps every position far inside 64 bits.
    const FixedWalk walk{st->start_x, st->col_dx, st->row_dx, st->start_y, st->col_dy, st->row_dy};
    fixed_nearest_rows(src, w, h, *c, walk, W, H, fill.data(), out->data());
    return finish(image, W, H, std::move(*out), *c, {blocks_of(W, H, 8), 0});
  }
  // The block count uses 16 / c pixels per block: 16, 8, 5 or 4 for 1 to 4 channels, so 12 columns
  // of 3 channels count as 3 blocks per row.
  pick(*c, affine_float_1, affine_float_2, affine_float_3, affine_float_4)(
      src, w, h, coefficients.data(), W, H, fill.data(), out->data());
  return finish(image, W, H, std::move(*out), *c, {blocks_of(W, H, 16 / *c), 0});
}

SamplerResult simd_affine_bilinear_transform_bytes(const DynamicImage& image, std::uint32_t W,
                                                   std::uint32_t H,
                                                   std::span<const double> coefficients,
                                                   std::uint32_t fill_word, const ModeText& mode) {
  // This layout also tells whether the last step has to deal with alpha, which the plain copy
  // layout does not.
  const auto layout = native_affine_bilinear_layout(image.variant(), mode);
  if (!layout || coefficients.size() != 6 || H == 0) return std::nullopt;
  const std::uint8_t c = layout->channels;
  auto out = transform_output(image, W, H, c, "SIMD affine bilinear source buffer shape mismatch");
  if (!out) return fail(out.error());
  // Colour is interpolated premultiplied by its alpha, as on the CPU.
  const bool premultiplied = layout->alpha == AlphaClass::Alpha;
  // The error is a placeholder that is overwritten before it is tested and ignored without alpha.
  // It is declared out here because run.src may point into its bytes, which must last until
  // bilinear_rows returns.
  Result<raster::ByteSamples> pre = fail(ZudError::internal(""));
  if (premultiplied) {
    pre = premultiplied_bytes(image.as_bytes(), c);
    if (!pre) return fail(pre.error());
  }
  const auto fill = fill_bytes(fill_word);
  BilinearRun<std::uint8_t> run;
  run.src = premultiplied ? pre->data() : image.as_bytes().data();
  run.width = image.width();
  run.height = image.height();
  run.channels = c;
  run.m = coefficients.data();
  run.out_width = W;
  run.out_height = H;
  run.fill = fill.data();
  // Tied to the same flag as the source choice: premultiplied input must be divided back by alpha
  // on output, and plain input must not be.
  run.unpremultiply = premultiplied;
  run.edges = EdgeRule::Transform;
  run.out = out->data();
  bilinear_rows(run);
  return finish(image, W, H, std::move(*out), c, affine_bilinear_counts(W, H));
}

SamplerResult simd_projective_nearest_transform_bytes(const DynamicImage& image, std::uint32_t W,
                                                      std::uint32_t H,
                                                      std::span<const double> coefficients,
                                                      std::uint32_t fill_word,
                                                      const ModeText& mode, bool quad) {
  const auto c = native_copy_layout(image.variant(), mode);
  // Eight coefficients are a precondition of both kernels, and a canvas without pixels is handed
  // back as not served.
  if (!c || coefficients.size() != 8 || W == 0 || H == 0) return std::nullopt;
  auto out = transform_output(image, W, H, *c,
                              "SIMD projective transform source buffer shape mismatch");
  if (!out) return fail(out.error());
  const auto fill = fill_bytes(fill_word);
  // Both families share one signature, so a single call serves whichever is picked.
  pick(*c, projective_1, projective_2, projective_3, projective_4,
       projective_wide<1>, projective_wide<2>, projective_wide<3>, projective_wide<4>)(
      image.as_bytes().data(), image.width(), image.height(), coefficients, quad, W, H,
      fill.data(), out->data());
  // The count assumes 8 pixels per block for either kernel, so telemetry does not depend on the
  // processor.
  return finish(image, W, H, std::move(*out), *c, {blocks_of(W, H, 8), 0});
}

}  // namespace quarne::compute::pool_simd
