/*
 * Runs the horizontal and vertical weighted-sum passes of a resize, summing in double precision
 * and storing float, 32-bit or 16-bit samples. The horizontal pass works on bands of eight rows:
 * it widens the needed source columns into a scratch buffer, sums eight rows side by side for each
 * output, then turns the sums back into rows. The vertical pass reads source rows in place and
 * fills one scratch row of sums per output row. Both split a sum's taps into a leading unfused
 * part and a fused rest, and has_wide_fma() picks the AVX2 or the portable forms.
 */
#include "quarne/compute/pool_simd/resize_double_passes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/alloc.h"
#include "quarne/compute/pool_simd/resize_float.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/raster/buffer.h"

namespace quarne::compute::pool_simd {

using resample::FilterCoeffsF64;

namespace {

// Rows a band of the horizontal pass: the band's samples are laid out column
// by column, the ROWS samples of a column side by side as doubles, so the
// sums of the band's rows for one output are ROWS lanes of the same taps.
constexpr std::size_t ROWS = 8;

// Taps of a sum of n that round apart, the rest fused.
std::size_t unfused_taps(std::size_t n, TapRounding r) {
  switch (r) {
    case TapRounding::Fused: return 0;
    case TapRounding::Unfused: return n;
    // Rounds down to a multiple of 16: n = 37 gives 32 unfused taps and 5 fused ones, and an n
    // below 16 gives 0, so such a sum is fused throughout. The sum loops rely on the unfused taps
    // coming first.
    case TapRounding::UnfusedWholeSixteens: return n - n % 16;
  }
  return 0;
}

// Turns a finished sum into a sample of T. Only the float branch reads s; the integer branches
// have one rounding each, whatever store kind is passed.
template <class T>
T stored(double v, SumStore s) {
  if constexpr (std::is_same_v<T, float>) {
    const float f = static_cast<float>(v);
    // The zero test comes after the narrowing, so a tiny negative sum counts too: -1e-60 narrows
    // to -0.0f, which equals 0.0f and is stored as +0.0 under FloatPositiveZero.
    return s == SumStore::FloatPositiveZero && f == 0.0f ? 0.0f : f;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return i32_from_sum(v);
  } else {
    return resample::luma16_from_sum(v);
  }
}

// The sample at p as a double; a copy, as the samples may be the image's bytes.
template <class T>
inline double sample(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// One tap of one sum, as the reference rounds it.
inline double tap(double acc, double w, double x, bool fused) {
  // Rounding makes a sum depend on the order of its additions, so the callers feed taps in
  // ascending order; regrouping them would change the low bits.
  return fused ? std::fma(w, x, acc) : acc + w * x;
}

// ---- four-lane forms -----------------------------------------------------------

// Four samples of T in the 32-bit lanes they widen from: float bits, or the
// integer.
__attribute__((target("avx2,fma"))) inline __m128i words_of(const float* p) {
  // Float bits travel as integer words so that one transpose4 serves the three sample types.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("avx2,fma"))) inline __m128i words_of(const std::int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Reads just 8 bytes, four samples, and zero-extends them, so 65535 stays positive in the signed
// conversion of doubles_of.
__attribute__((target("avx2,fma"))) inline __m128i words_of(const std::uint16_t* p) {
  return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// The pointer is a type tag and is not read: it picks this overload for float bits, while the
// template below takes integer words. Both widenings are exact, as a double holds any float and
// any 32-bit integer.
__attribute__((target("avx2,fma"))) inline __m256d doubles_of(__m128i q, const float*) {
  return _mm256_cvtps_pd(_mm_castsi128_ps(q));
}
template <class T>
__attribute__((target("avx2,fma"))) inline __m256d doubles_of(__m128i q, const T*) {
  return _mm256_cvtepi32_pd(q);
}

// Four samples as doubles.
template <class T>
__attribute__((target("avx2,fma"))) inline __m256d lanes_of(const T* p) {
  return doubles_of(words_of(p), p);
}
// Scratch columns are doubles already; this overload lets band_pair load them under the same name.
__attribute__((target("avx2,fma"))) inline __m256d lanes_of(const double* p) {
  return _mm256_loadu_pd(p);
}
__attribute__((target("avx2,fma"))) inline __m256d unfused(__m256d acc, __m256d w, __m256d x) {
  return _mm256_add_pd(acc, _mm256_mul_pd(w, x));
}

// The sums of the band for outputs a and b with as many taps, four vectors
// side by side (a lone output comes as a == b).
__attribute__((target("avx2,fma"))) inline void band_pair(const double* cols,
                                                         const FilterCoeffsF64& c, std::size_t lo,
                                                         std::uint32_t a, std::uint32_t b,
                                                         std::size_t n, std::size_t u,
                                                         double* sums) {
  // Source column s starts at (s - lo) * ROWS in cols. An output without taps is left out of
  // tap_span, so its first_tap may lie below lo and the subtraction would wrap; offset 0 stands
  // in, and no load follows as n is 0.
  const double* pa = cols + (n == 0 ? 0 : c.first_tap[a] - lo) * ROWS;
  const double* pb = cols + (n == 0 ? 0 : c.first_tap[b] - lo) * ROWS;
  const double* wa = c.weights[a].data();
  const double* wb = c.weights[b].data();
  // Rows 0-3 and 4-7 of each output.
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, b0 = a0, b1 = a0;
  std::size_t k = 0;
  // Each tap moves both outputs on by one column of eight doubles. One k and one u serve both,
  // which is why their tap counts must be equal.
  for (; k < u; ++k, pa += ROWS, pb += ROWS) {
    const __m256d x = _mm256_broadcast_sd(wa + k), y = _mm256_broadcast_sd(wb + k);
    a0 = unfused(a0, x, lanes_of(pa));
    a1 = unfused(a1, x, lanes_of(pa + 4));
    b0 = unfused(b0, y, lanes_of(pb));
    b1 = unfused(b1, y, lanes_of(pb + 4));
  }
  // k and the column pointers carry on from the loop above, so the fused taps start exactly at tap
  // u.
  for (; k < n; ++k, pa += ROWS, pb += ROWS) {
    const __m256d x = _mm256_broadcast_sd(wa + k), y = _mm256_broadcast_sd(wb + k);
    a0 = _mm256_fmadd_pd(x, lanes_of(pa), a0);
    a1 = _mm256_fmadd_pd(x, lanes_of(pa + 4), a1);
    b0 = _mm256_fmadd_pd(y, lanes_of(pb), b0);
    b1 = _mm256_fmadd_pd(y, lanes_of(pb + 4), b1);
  }
  // Sums land output by output, eight rows each, the layout store_band_wide reads. With a == b the
  // last two stores repeat the first two.
  _mm256_storeu_pd(sums + std::size_t{a} * ROWS, a0);
  _mm256_storeu_pd(sums + std::size_t{a} * ROWS + 4, a1);
  _mm256_storeu_pd(sums + std::size_t{b} * ROWS, b0);
  _mm256_storeu_pd(sums + std::size_t{b} * ROWS + 4, b1);
}

__attribute__((target("avx2,fma"))) void band_sums_wide(const double* cols,
                                                        const FilterCoeffsF64& c, std::size_t lo,
                                                        std::uint32_t w, TapRounding r,
                                                        double* sums) {
  for (std::uint32_t x = 0; x < w;) {
    const std::size_t n = c.weights[x].size();
    // Only neighbours with equal tap counts can share a call. Counts of 4, 4 and 5 give outputs 0
    // and 1 together, then output 2 alone.
    const bool pair = x + 1 < w && c.weights[x + 1].size() == n;
    band_pair(cols, c, lo, x, pair ? x + 1 : x, n, unfused_taps(n, r), sums);
    x += pair ? 2 : 1;
  }
}

// Sums of `width` columns down `n` rows `stride` apart.
template <class T>
__attribute__((target("avx2,fma"))) void column_sums_wide(const T* first, std::size_t stride,
                                                          const double* wt, std::size_t n,
                                                          std::size_t u, std::uint32_t width,
                                                          double* sums) {
  // A width of 23 takes one step of sixteen, one of four and three single columns. Whichever loop
  // a column falls in, it has its own accumulator and takes its taps in ascending order.
  std::uint32_t x0 = 0;
  // Sixteen columns a step, four vectors side by side.
  for (; x0 + 16 <= width; x0 += 16) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    // row goes down one source row per tap while x0 stays fixed, so the four accumulators serve
    // the whole window and sums is written once per column.
    const T* row = first + x0;
    std::size_t k = 0;
    for (; k < u; ++k, row += stride) {
      const __m256d wk = _mm256_broadcast_sd(wt + k);
      s0 = unfused(s0, wk, lanes_of(row));
      s1 = unfused(s1, wk, lanes_of(row + 4));
      s2 = unfused(s2, wk, lanes_of(row + 8));
      s3 = unfused(s3, wk, lanes_of(row + 12));
    }
    for (; k < n; ++k, row += stride) {
      const __m256d wk = _mm256_broadcast_sd(wt + k);
      s0 = _mm256_fmadd_pd(wk, lanes_of(row), s0);
      s1 = _mm256_fmadd_pd(wk, lanes_of(row + 4), s1);
      s2 = _mm256_fmadd_pd(wk, lanes_of(row + 8), s2);
      s3 = _mm256_fmadd_pd(wk, lanes_of(row + 12), s3);
    }
    _mm256_storeu_pd(sums + x0, s0);
    _mm256_storeu_pd(sums + x0 + 4, s1);
    _mm256_storeu_pd(sums + x0 + 8, s2);
    _mm256_storeu_pd(sums + x0 + 12, s3);
  }
  for (; x0 + 4 <= width; x0 += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t k = 0; k < n; ++k) {
      const __m256d wk = _mm256_broadcast_sd(wt + k);
      const __m256d v = lanes_of(first + k * stride + x0);
      // Tests the split at u for each tap instead of running two loops; the taps divide as in the
      // wide step.
      acc = k < u ? unfused(acc, wk, v) : _mm256_fmadd_pd(wk, v, acc);
    }
    _mm256_storeu_pd(sums + x0, acc);
  }
  for (; x0 < width; ++x0) {
    double acc = 0.0;
    // The last argument of tap is the fused flag, the complement of the test above. With n == 0
    // the column's sum is 0.0.
    for (std::size_t k = 0; k < n; ++k)
      acc = tap(acc, wt[k], sample(first + k * stride + x0), k >= u);
    sums[x0] = acc;
  }
}

// Lane j of word vector i becomes lane i of vector j.
__attribute__((target("avx2,fma"))) inline void transpose4(__m128i& a, __m128i& b, __m128i& c,
                                                          __m128i& d) {
  // ab0 is a0 b0 a1 b1 and cd0 is c0 d0 c1 d1, so joining their low halves gives a0 b0 c0 d0.
  // Transposing twice restores the input, so laying out a band and storing it can share this step.
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab0, cd0);
  b = _mm_unpackhi_epi64(ab0, cd0);
  c = _mm_unpacklo_epi64(ab1, cd1);
  d = _mm_unpackhi_epi64(ab1, cd1);
}

// Four sums as the words stored<T> stores (float bits, the 32-bit integer,
// the 16-bit sample widened), and four such words stored as T.
__attribute__((target("avx2,fma"))) inline __m128i stored_words(__m256d v, SumStore s, float*) {
  __m128 f = _mm256_cvtpd_ps(v);
  // The comparison is false for either zero, so the mask clears the sign bit of -0.0. Not a number
  // compares unequal, keeps a full mask and passes through, as in the scalar stored.
  if (s == SumStore::FloatPositiveZero) f = _mm_and_ps(f, _mm_cmpneq_ps(f, _mm_setzero_ps()));
  return _mm_castps_si128(f);
}
__attribute__((target("avx2,fma"))) inline __m128i stored_words(__m256d v, SumStore s,
                                                               std::int32_t*) {
  // Each lane goes through the scalar stored, which leaves i32_from_sum the one definition of this
  // rounding. _mm256_store_pd needs the 32-byte alignment of t.
  alignas(32) double t[4];
  _mm256_store_pd(t, v);
  return _mm_setr_epi32(stored<std::int32_t>(t[0], s), stored<std::int32_t>(t[1], s),
                        stored<std::int32_t>(t[2], s), stored<std::int32_t>(t[3], s));
}
__attribute__((target("avx2,fma"))) inline __m128i stored_words(__m256d v, SumStore,
                                                               std::uint16_t*) {
  // Half away from zero, then clamped; the maximum takes 0 for not a number.
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5);
  // 2.5 becomes 3.0 and gives 3; -0.3 becomes -0.8, truncates to zero and gives 0. The ordered
  // comparison is false for not a number, which then stays so through the subtraction.
  const __m256d up = _mm256_cmp_pd(v, zero, _CMP_GE_OQ);
  __m256d r = _mm256_blendv_pd(_mm256_sub_pd(v, half), _mm256_add_pd(v, half), up);
  r = _mm256_round_pd(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // Operand order matters: _mm256_max_pd returns its second operand when one is not a number, so
  // zero must come second. Clamping before the conversion keeps the value in the range of a 32-bit
  // integer; 70000.0 ends as 65535.
  r = _mm256_min_pd(_mm256_max_pd(r, zero), _mm256_set1_pd(65535.0));
  return _mm256_cvttpd_epi32(r);
}
template <class T>
__attribute__((target("avx2,fma"))) inline void put_words(__m128i q, T* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), q);
}
__attribute__((target("avx2,fma"))) inline void put_words(__m128i q, std::uint16_t* out) {
  // The pack's saturation changes nothing, as stored_words has clamped the words already. Only the
  // low 8 bytes are written, so the last step of a row leaves the samples after it alone.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(q, q));
}

// The band's source columns [lo, hi) as doubles, column by column (rows
// past the band's m repeat its last; their sums are never stored).
template <class T>
__attribute__((target("avx2,fma"))) void lay_out_band_wide(const T* band, std::size_t width,
                                                           std::size_t m, std::size_t lo,
                                                           std::size_t hi, double* cols) {
  // m must be at least 1, or m - 1 wraps. With m = 3 the pointers go to rows 0, 1, 2, 2, 2, 2, 2,
  // 2, so the loads below need no special case for a short band.
  const T* row[ROWS];
  for (std::size_t r = 0; r < ROWS; ++r) row[r] = band + std::min(r, m - 1) * width;
  std::size_t x = lo;
  for (; x + 4 <= hi; x += 4) {
    double* col = cols + (x - lo) * ROWS;
    // Each turn handles a block of four rows by four columns. After the transpose a holds column
    // x, b column x + 1 and so on; half selects rows 0-3, then 4-7.
    for (std::size_t half = 0; half < ROWS; half += 4) {
      __m128i a = words_of(row[half] + x), b = words_of(row[half + 1] + x);
      __m128i c = words_of(row[half + 2] + x), d = words_of(row[half + 3] + x);
      transpose4(a, b, c, d);
      _mm256_storeu_pd(col + half, doubles_of(a, band));
      _mm256_storeu_pd(col + ROWS + half, doubles_of(b, band));
      _mm256_storeu_pd(col + 2 * ROWS + half, doubles_of(c, band));
      _mm256_storeu_pd(col + 3 * ROWS + half, doubles_of(d, band));
    }
  }
  // Leftover columns go one sample at a time, so no load reaches past hi, which may be the end of
  // the source.
  for (; x < hi; ++x)
    for (std::size_t r = 0; r < ROWS; ++r) cols[(x - lo) * ROWS + r] = sample(row[r] + x);
}

// The band's m rows of w sums (laid out output by output) stored as rows.
template <class T>
__attribute__((target("avx2,fma"))) void store_band_wide(const double* sums, std::uint32_t w,
                                                         std::size_t m, SumStore s, T* out) {
  std::uint32_t x = 0;
  for (; x + 4 <= w; x += 4) {
    const double* p = sums + std::size_t{x} * ROWS;
    // Stops at m, so a band of three rows skips the second half. Sums become stored words first
    // and are transposed after, giving four output rows of four samples.
    for (std::size_t half = 0; half < m; half += 4) {
      __m128i a = stored_words(_mm256_loadu_pd(p + half), s, out);
      __m128i b = stored_words(_mm256_loadu_pd(p + ROWS + half), s, out);
      __m128i c = stored_words(_mm256_loadu_pd(p + 2 * ROWS + half), s, out);
      __m128i d = stored_words(_mm256_loadu_pd(p + 3 * ROWS + half), s, out);
      transpose4(a, b, c, d);
      const __m128i rows[4] = {a, b, c, d};
      // The test r < m drops the repeated rows; storing them would write past the rows of the
      // output.
      for (std::size_t r = half; r < m && r < half + 4; ++r) put_words(rows[r - half], out + r * w + x);
    }
  }
  for (; x < w; ++x)
    for (std::size_t r = 0; r < m; ++r) out[r * w + x] = stored<T>(sums[std::size_t{x} * ROWS + r], s);
}

// The sums are in row order here, so no transpose is needed. out also acts as the type tag that
// picks stored_words and put_words.
template <class T>
__attribute__((target("avx2,fma"))) void store_row_wide(const double* sums, std::uint32_t n,
                                                        SumStore s, T* out) {
  std::uint32_t x = 0;
  for (; x + 4 <= n; x += 4) put_words(stored_words(_mm256_loadu_pd(sums + x), s, out), out + x);
  for (; x < n; ++x) out[x] = stored<T>(sums[x], s);
}

// ---- forms of any processor ---------------------------------------------------------

__attribute__((target_clones("fma", "default")))
void band_sums_narrow(const double* cols, const FilterCoeffsF64& c, std::size_t lo, std::uint32_t w,
                      TapRounding r, double* sums) {
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::vector<double>& wt = c.weights[x];
    // Worked out anew for each output, as tap counts may differ between them.
    const std::size_t n = wt.size(), u = unfused_taps(n, r);
    const double* p = cols + (n == 0 ? 0 : c.first_tap[x] - lo) * ROWS;
    // One accumulator per row of the band, so the loops over j have no dependence between turns.
    // The zero start is also the sum of an output without taps.
    double acc[ROWS] = {};
    std::size_t k = 0;
    for (; k < u; ++k)
      for (std::size_t j = 0; j < ROWS; ++j) acc[j] = tap(acc[j], wt[k], p[k * ROWS + j], false);
    for (; k < n; ++k)
      for (std::size_t j = 0; j < ROWS; ++j) acc[j] = tap(acc[j], wt[k], p[k * ROWS + j], true);
    std::copy(acc, acc + ROWS, sums + x * ROWS);
  }
}

// M columns from x0, each its own sum.
template <std::uint32_t M, class T>
inline void column_block(const T* first, std::size_t stride, const double* wt, std::size_t n,
                         std::size_t u, std::uint32_t x0, std::uint32_t m, double* sums) {
  // m may be smaller than M for the last columns: a width of 20 gives blocks of 16 and 4. Only the
  // first m accumulators are used and copied, so sums is not written past the width.
  double acc[M] = {};
  std::size_t k = 0;
  for (; k < u; ++k)
    for (std::uint32_t j = 0; j < m; ++j)
      acc[j] = tap(acc[j], wt[k], sample(first + k * stride + x0 + j), false);
  for (; k < n; ++k)
    for (std::uint32_t j = 0; j < m; ++j)
      acc[j] = tap(acc[j], wt[k], sample(first + k * stride + x0 + j), true);
  std::copy(acc, acc + m, sums + x0);
}

// Sixteen columns a step, then the rest.
template <class T>
inline void column_sums_narrow(const T* first, std::size_t stride, const double* wt, std::size_t n,
                               std::size_t u, std::uint32_t width, double* sums) {
  constexpr std::uint32_t BLOCK = 16;
  std::uint32_t x0 = 0;
  for (; x0 + BLOCK <= width; x0 += BLOCK) column_block<BLOCK>(first, stride, wt, n, u, x0, BLOCK, sums);
  // The remaining 1 to 15 columns run through the same block with a smaller m.
  if (x0 < width) column_block<BLOCK>(first, stride, wt, n, u, x0, width - x0, sums);
}

// Built once for processors with FMA and once for the rest, with the choice made at run time.
// std::fma rounds once in either build.
__attribute__((target_clones("fma", "default")))
void column_sums_narrow_f(const float* first, std::size_t stride, const double* wt, std::size_t n,
                          std::size_t u, std::uint32_t width, double* sums) {
  column_sums_narrow(first, stride, wt, n, u, width, sums);
}
__attribute__((target_clones("fma", "default")))
void column_sums_narrow_i(const std::int32_t* first, std::size_t stride, const double* wt,
                          std::size_t n, std::size_t u, std::uint32_t width, double* sums) {
  column_sums_narrow(first, stride, wt, n, u, width, sums);
}
__attribute__((target_clones("fma", "default")))
void column_sums_narrow_l(const std::uint16_t* first, std::size_t stride, const double* wt,
                          std::size_t n, std::size_t u, std::uint32_t width, double* sums) {
  column_sums_narrow(first, stride, wt, n, u, width, sums);
}

// The AVX2 form must stay behind has_wide_fma(), as its instructions are illegal on a processor
// without them. The overloads let resample_down<T> call one name and reach the narrow form for its
// sample type.
void column_sums(const float* first, std::size_t stride, const double* wt, std::size_t n,
                 std::size_t u, std::uint32_t width, double* sums) {
  if (has_wide_fma()) column_sums_wide(first, stride, wt, n, u, width, sums);
  else column_sums_narrow_f(first, stride, wt, n, u, width, sums);
}
void column_sums(const std::int32_t* first, std::size_t stride, const double* wt, std::size_t n,
                 std::size_t u, std::uint32_t width, double* sums) {
  if (has_wide_fma()) column_sums_wide(first, stride, wt, n, u, width, sums);
  else column_sums_narrow_i(first, stride, wt, n, u, width, sums);
}
void column_sums(const std::uint16_t* first, std::size_t stride, const double* wt, std::size_t n,
                 std::size_t u, std::uint32_t width, double* sums) {
  if (has_wide_fma()) column_sums_wide(first, stride, wt, n, u, width, sums);
  else column_sums_narrow_l(first, stride, wt, n, u, width, sums);
}

// The source columns [lo, hi) some output takes a tap from.
std::pair<std::size_t, std::size_t> tap_span(const FilterCoeffsF64& c, std::uint32_t w) {
  // The extreme starting values let the first output with taps set both ends. Windows [3, 7) and
  // [5, 10) give [3, 10).
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::size_t n = c.weights[x].size();
    if (n == 0) continue;
    lo = std::min(lo, c.first_tap[x]);
    hi = std::max(hi, c.first_tap[x] + n);
  }
  // Without a single tap lo is still above hi; returning an empty span keeps hi - lo from
  // wrapping.
  return lo < hi ? std::pair{lo, hi} : std::pair{std::size_t{0}, std::size_t{0}};
}

}  // namespace

template <class T>
Result<void> resample_across(PassRows<T> in, const FilterCoeffsF64& c, std::uint32_t w,
                             TapRounding taps, SumStore store, T* out) {
  const auto [lo, hi] = tap_span(c, w);
  // The scratch holds one band whatever the image height, eight doubles per needed source column
  // and eight per output, and is reused from band to band.
  auto cols = common::try_zeroed<double>((hi - lo) * ROWS);
  auto sums = common::try_zeroed<double>(std::size_t{w} * ROWS);
  if (!cols || !sums) return fail(raster::allocation_error((hi - lo + w) * ROWS * sizeof(double)));
  const bool wide = has_wide_fma();
  for (std::uint32_t y0 = 0; y0 < in.rows; y0 += ROWS) {
    // 19 rows give bands of 8, 8 and 3. m is at least 1, as lay_out_band_wide requires, because y0
    // < in.rows.
    const std::size_t m = std::min<std::size_t>(ROWS, in.rows - y0);
    const T* band = in.src + std::size_t{y0} * in.width;
    T* o = out + std::size_t{y0} * w;
    if (wide) {
      lay_out_band_wide(band, in.width, m, lo, hi, cols->data());
      band_sums_wide(cols->data(), c, lo, w, taps, sums->data());
      store_band_wide(sums->data(), w, m, store, o);
      continue;
    }
    // Lanes of rows past the band's m are left as they were, never stored.
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t x = lo; x < hi; ++x)
        (*cols)[(x - lo) * ROWS + r] = sample(band + r * in.width + x);
    // Sums all eight lanes even for a short band; the loop after it copies only the m real rows.
    band_sums_narrow(cols->data(), c, lo, w, taps, sums->data());
    for (std::size_t r = 0; r < m; ++r)
      for (std::uint32_t x = 0; x < w; ++x)
        o[r * w + x] = stored<T>((*sums)[std::size_t{x} * ROWS + r], store);
  }
  return {};
}

template <class T>
Result<void> resample_down(PassRows<T> in, const FilterCoeffsF64& c, std::uint32_t h,
                           TapRounding taps, SumStore store, T* out) {
  // column_sums overwrites each of the width entries for every output row, so nothing carries over
  // between rows.
  auto sums = common::try_zeroed<double>(in.width);
  if (!sums) return fail(raster::allocation_error(std::uint64_t{in.width} * sizeof(double)));
  const bool wide = has_wide_fma();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::vector<double>& wy = c.weights[y];
    // The taps of output row y are source rows from first_tap[y] on, one width apart. Later output
    // rows read the source again, so out must not overlap it.
    column_sums(in.src + c.first_tap[y] * std::size_t{in.width}, in.width, wy.data(), wy.size(),
                unfused_taps(wy.size(), taps), in.width, sums->data());
    T* o = out + std::size_t{y} * in.width;
    if (wide) store_row_wide(sums->data(), in.width, store, o);
    else
      for (std::uint32_t x = 0; x < in.width; ++x) o[x] = stored<T>((*sums)[x], store);
  }
  return {};
}

// The template bodies live in this .cpp, so the sample types that other files link against are
// instantiated here. A further type would also need its own words_of and column_sums overloads.
#define QUARNE_DOUBLE_PASSES(T)                                                                     \
  template Result<void> resample_across(PassRows<T>, const FilterCoeffsF64&, std::uint32_t, TapRounding, \
                                        SumStore, T*);                                                  \
  template Result<void> resample_down(PassRows<T>, const FilterCoeffsF64&, std::uint32_t, TapRounding,   \
                                      SumStore, T*);
QUARNE_DOUBLE_PASSES(float)
QUARNE_DOUBLE_PASSES(std::int32_t)
QUARNE_DOUBLE_PASSES(std::uint16_t)
#undef QUARNE_DOUBLE_PASSES

}  // namespace quarne::compute::pool_simd
