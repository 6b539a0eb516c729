#include "quarne/resample/passes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>
#include <optional>

#include <hwy/highway.h>
#include <immintrin.h>

#include "common/alloc.h"
#include "quarne/parallel.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/split_weights.h"

namespace quarne::resample {

namespace {

namespace hn = hwy::HWY_NAMESPACE;

constexpr std::int64_t HALF = std::int64_t{1} << (PRECISION_BITS - 1);

inline std::uint8_t clip8(std::int64_t sum) {
  const std::int64_t v = (sum + HALF) >> PRECISION_BITS;
  return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

// Sums of channel k over taps at `src + j × stride`; the alpha form
// premultiplies every channel but the last by that pixel's alpha.
// Whether every output's sum fits 32 bits: sum |w| × 255 plus the rounding
// half below 2^31. Then 32-bit lanes give the exact 64-bit result.
bool fits_i32(const FilterCoeffs& c) {
  constexpr std::int64_t LIMIT = (std::int64_t{INT32_MAX} - HALF) / 255;
  for (std::size_t i = 0; i < c.tap_count.size(); ++i) {
    std::int64_t s = 0;
    const std::int64_t* w = c.weights.data() + c.weight_offset[i];
    for (std::size_t j = 0; j < c.tap_count[i]; ++j) {
      s += w[j] < 0 ? -w[j] : w[j];
      if (s > LIMIT) return false;
    }
  }
  return true;
}

template <class Acc, std::size_t C, bool ALPHA>
inline void tap_sums(const std::uint8_t* src, std::size_t stride, const std::int64_t* w,
                     std::size_t n, Acc (&sum)[C]) {
  for (std::size_t k = 0; k < C; ++k) sum[k] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint8_t* p = src + j * stride;
    const Acc wj = static_cast<Acc>(w[j]);
    if constexpr (ALPHA && C > 1) {
      const std::uint32_t a = p[C - 1];
      for (std::size_t k = 0; k + 1 < C; ++k) sum[k] += wj * premul8(p[k], a);
      sum[C - 1] += wj * p[C - 1];
    } else {
      for (std::size_t k = 0; k < C; ++k) sum[k] += wj * p[k];
    }
  }
}

// Output pixels [0, out_w) of one row of src_len bytes.
template <class Acc, std::size_t C>
void h_row(const std::uint8_t* src, std::size_t, const FilterCoeffs& c, std::uint32_t out_w,
           std::uint8_t* dst) {
  Acc sum[C];
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::size_t n = c.tap_count[x];
    if (n == 0) continue;
    tap_sums<Acc, C, false>(src + c.first_tap[x] * C, C, c.weights.data() + c.weight_offset[x], n,
                            sum);
    for (std::size_t k = 0; k < C; ++k) dst[x * C + k] = clip8(sum[k]);
  }
}

// Whether pixel x's first `taps` taps can each load four bytes inside the
// row: three-channel taps read one byte past their pixel.
template <std::size_t C>
bool loads_inside(const FilterCoeffs& c, std::uint32_t x, std::size_t taps, std::size_t src_len) {
  return (c.first_tap[x] + taps - 1) * C + 4 <= src_len;
}

// One output pixel of three or four channels in the low lanes of a vector:
// the same sums as the scalar form, started from the rounding half;
// DemoteTo saturates to 0 … 255 as clip8 does.
template <std::size_t C>
void vector_pixel(const std::uint8_t* src, std::size_t src_len, const FilterCoeffs& c,
                  std::uint32_t x, std::uint8_t* dst) {
  const std::size_t n = c.tap_count[x];
  if (n == 0) return;
  const std::int64_t* w = c.weights.data() + c.weight_offset[x];
  const std::uint8_t* p = src + c.first_tap[x] * C;
  if (!loads_inside<C>(c, x, n, src_len)) {
    std::int32_t sum[C];
    tap_sums<std::int32_t, C, false>(p, C, w, n, sum);
    for (std::size_t k = 0; k < C; ++k) dst[x * C + k] = clip8(sum[k]);
    return;
  }
  const hn::Full128<std::int32_t> di;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  auto acc = hn::Set(di, static_cast<std::int32_t>(HALF));
  for (std::size_t j = 0; j < n; ++j)
    acc = hn::Add(acc, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, p + C * j)),
                               hn::Set(di, static_cast<std::int32_t>(w[j]))));
  std::uint8_t px[4];
  hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<PRECISION_BITS>(acc)), d8, px);
  std::memcpy(dst + C * std::size_t{x}, px, C);
}

// vector_pixel for two neighbouring outputs at once in 256-bit registers,
// the shorter window's missing taps weighted 0. The shifted sums lie within
// ±512, so the two unsigned packs saturate them exactly as clip8 does.
template <std::size_t C>
[[gnu::target("avx2")]] void h_row_pairs(const std::uint8_t* src, std::size_t src_len,
                                         const FilterCoeffs& c, std::uint32_t out_w,
                                         std::uint8_t* dst) {
  std::uint32_t x = 0;
  for (; x + 1 < out_w; x += 2) {
    const std::size_t n0 = c.tap_count[x], n1 = c.tap_count[x + 1], m = std::max(n0, n1);
    if (n0 == 0 || n1 == 0 || !loads_inside<C>(c, x, m, src_len) ||
        !loads_inside<C>(c, x + 1, m, src_len)) {
      vector_pixel<C>(src, src_len, c, x, dst);
      vector_pixel<C>(src, src_len, c, x + 1, dst);
      continue;
    }
    const std::int64_t* w0 = c.weights.data() + c.weight_offset[x];
    const std::int64_t* w1 = c.weights.data() + c.weight_offset[x + 1];
    const std::uint8_t* p0 = src + c.first_tap[x] * C;
    const std::uint8_t* p1 = src + c.first_tap[x + 1] * C;
    __m256i acc = _mm256_set1_epi32(static_cast<std::int32_t>(HALF));
    for (std::size_t j = 0; j < m; ++j) {
      const auto a = j < n0 ? static_cast<std::int32_t>(w0[j]) : 0;
      const auto b = j < n1 ? static_cast<std::int32_t>(w1[j]) : 0;
      std::uint32_t u0, u1;
      std::memcpy(&u0, p0 + C * j, 4);
      std::memcpy(&u1, p1 + C * j, 4);
      const __m256i v = _mm256_cvtepu8_epi32(
          _mm_cvtsi64_si128(static_cast<long long>(std::uint64_t{u1} << 32 | u0)));
      acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, _mm256_setr_epi32(a, a, a, a, b, b, b, b)));
    }
    const __m256i shifted = _mm256_srai_epi32(acc, PRECISION_BITS);
    const __m256i words = _mm256_packus_epi32(shifted, shifted);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const auto r0 = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
    const auto r1 = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(dst + C * std::size_t{x}, &r0, C);
    std::memcpy(dst + C * (std::size_t{x} + 1), &r1, C);
  }
  for (; x < out_w; ++x) vector_pixel<C>(src, src_len, c, x, dst);
}

bool wide_vectors() {
  return __builtin_cpu_supports("avx2");
}

template <>
void h_row<std::int32_t, 4>(const std::uint8_t* src, std::size_t src_len, const FilterCoeffs& c,
                            std::uint32_t out_w, std::uint8_t* dst) {
  if (wide_vectors()) return h_row_pairs<4>(src, src_len, c, out_w, dst);
  for (std::uint32_t x = 0; x < out_w; ++x) vector_pixel<4>(src, src_len, c, x, dst);
}

template <>
void h_row<std::int32_t, 3>(const std::uint8_t* src, std::size_t src_len, const FilterCoeffs& c,
                            std::uint32_t out_w, std::uint8_t* dst) {
  if (wide_vectors()) return h_row_pairs<3>(src, src_len, c, out_w, dst);
  for (std::uint32_t x = 0; x < out_w; ++x) vector_pixel<3>(src, src_len, c, x, dst);
}

template <class Acc>
void h_row_plain(const std::uint8_t* src, std::size_t src_len, std::size_t channels,
                 const FilterCoeffs& c, std::uint32_t out_w, std::uint8_t* dst) {
  switch (channels) {
    case 1: return h_row<Acc, 1>(src, src_len, c, out_w, dst);
    case 2: return h_row<Acc, 2>(src, src_len, c, out_w, dst);
    case 3: return h_row<Acc, 3>(src, src_len, c, out_w, dst);
    default: return h_row<Acc, 4>(src, src_len, c, out_w, dst);
  }
}

// Colour premultiplied by its pixel's alpha, once per source pixel; `row`
// is scratch of the source row's length.
const std::uint8_t* premultiplied_row(Bytes src, std::size_t ch, std::vector<std::uint8_t>& row) {
  if (ch < 2) return src.data();
  row.resize(src.size());
  premultiply_row(src, ch, row);
  return row.data();
}

template <bool ALPHA>
void h_row_any(Bytes src, std::size_t ch, const FilterCoeffs& c, std::uint32_t out_w,
               MutBytes dst, bool narrow, std::vector<std::uint8_t>& scratch) {
  assert(c.tap_count.size() >= out_w && dst.size() >= std::size_t{out_w} * ch);
  const std::uint8_t* s = ALPHA ? premultiplied_row(src, ch, scratch) : src.data();
  if (narrow) h_row_plain<std::int32_t>(s, src.size(), ch, c, out_w, dst.data());
  else h_row_plain<std::int64_t>(s, src.size(), ch, c, out_w, dst.data());
}

// The horizontal pass of one record over rows of one source: split-weight
// multiply-adds four rows at a time where they serve, else row by row.
class RowPass {
 public:
  RowPass(std::size_t ch, const FilterCoeffs& c, std::uint32_t out_w, std::size_t in_row,
          bool alpha)
      : ch_(ch), c_(c), out_w_(out_w), in_row_(in_row), alpha_(alpha), narrow_(fits_i32(c)) {
    if (narrow_ && (ch == 3 || ch == 4)) {
      split_.emplace(c, out_w, ch, in_row);
      if (!split_->usable()) split_.reset();
    }
  }

  // Source rows [y0, y1) of src into consecutive rows from out.
  void rows(const std::uint8_t* src, std::size_t y0, std::size_t y1, std::uint8_t* out,
            std::vector<std::uint8_t>& scratch) const {
    const std::size_t out_row = std::size_t{out_w_} * ch_;
    if (!split_) {
      for (std::size_t y = y0; y < y1; ++y, out += out_row) {
        const Bytes row{src + y * in_row_, in_row_};
        if (alpha_) h_row_any<true>(row, ch_, c_, out_w_, {out, out_row}, narrow_, scratch);
        else h_row_any<false>(row, ch_, c_, out_w_, {out, out_row}, narrow_, scratch);
      }
      return;
    }
    constexpr int R = 4;
    const std::uint8_t* in[R];
    std::uint8_t* to[R];
    if (alpha_) scratch.resize(R * in_row_);
    for (std::size_t y = y0; y < y1; y += R) {
      const int n = static_cast<int>(std::min<std::size_t>(R, y1 - y));
      for (int r = 0; r < n; ++r) {
        in[r] = src + (y + r) * in_row_;
        if (alpha_) {
          std::uint8_t* pm = scratch.data() + r * in_row_;
          premultiply_row({in[r], in_row_}, ch_, {pm, in_row_});
          in[r] = pm;
        }
        to[r] = out + (y - y0 + r) * out_row;
      }
      split_->run(in, to, n);
      for (const std::uint32_t x : split_->skipped())
        for (int r = 0; r < n; ++r)
          if (ch_ == 3) vector_pixel<3>(in[r], in_row_, c_, x, to[r]);
          else vector_pixel<4>(in[r], in_row_, c_, x, to[r]);
    }
  }

 private:
  std::size_t ch_;
  const FilterCoeffs& c_;
  std::uint32_t out_w_;
  std::size_t in_row_;
  bool alpha_, narrow_;
  std::optional<SplitWeights> split_;
};

void h_rows(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch, const FilterCoeffs& c,
            std::uint32_t out_w, MutBytes inter, bool alpha) {
  const std::size_t out_row = std::size_t{out_w} * ch;
  const RowPass pass(ch, c, out_w, std::size_t{sw} * ch, alpha);
  parallel::for_each_band(sh, 1, [&](std::size_t y0, std::size_t y1) {
    std::vector<std::uint8_t> scratch;
    pass.rows(src.data(), y0, y1, inter.data() + y0 * out_row, scratch);
  });
}

// One output pixel from taps `stride` bytes apart, packed low byte first.
template <std::size_t C>
std::uint32_t v_pixel(const std::uint8_t* first, std::size_t stride, const FilterCoeffs& c,
                      std::uint32_t y) {
  const std::size_t n = c.tap_count[y];
  if (n == 0) return 0;
  std::int64_t sum[C];
  tap_sums<std::int64_t, C, false>(first + c.first_tap[y] * stride, stride, c.weights.data() + c.weight_offset[y],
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

// One output row: taps are whole intermediate rows, summed lane by lane.
// `rows` is the intermediate row of output y's first tap.
template <class Acc>
void v_row(const std::uint8_t* rows, std::size_t row_len, const FilterCoeffs& c, std::size_t y,
           std::vector<Acc>& acc, std::uint8_t* out) {
  const std::size_t n = c.tap_count[y];
  if (n == 0) return;  // the destination keeps its zeros
  acc.assign(row_len, 0);
  Acc* a = acc.data();
  const std::int64_t* w = c.weights.data() + c.weight_offset[y];
  for (std::size_t j = 0; j < n; ++j) {
    const Acc wj = static_cast<Acc>(w[j]);
    const std::uint8_t* r = rows + j * row_len;
    for (std::size_t i = 0; i < row_len; ++i) a[i] += wj * r[i];
  }
  for (std::size_t i = 0; i < row_len; ++i) out[i] = clip8(a[i]);
}

constexpr int LOW = 11;

// Two 16-bit weights in one 32-bit word, a in the low half.
inline std::uint32_t weight_pair(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint16_t>(a) | std::uint32_t{static_cast<std::uint16_t>(b)} << 16;
}

// (hi × 2^11 + lo + half) >> 22 lane by lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i split_sum(__m256i hi, __m256i lo,
                                                                     __m256i half) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, LOW), lo), half),
                           PRECISION_BITS);
}

// The 32-bit form's first samples, 32 at a time in 256-bit registers, taps
// in pairs on 16-bit multiply-adds: each weight split as hi × 2^11 + lo
// (0 ≤ lo < 2^11; |w| < 2^24 in a 32-bit record), the two sums recombined
// into the exact one. The shifted sums lie within ±512, so the unsigned
// packs saturate them as clip8 does. Returns where it stopped.
[[gnu::target("avx2")]] std::size_t v_row_wide(const std::uint8_t* rows, std::size_t row_len,
                                               const std::int64_t* w, std::size_t n,
                                               std::uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(static_cast<std::int32_t>(HALF));
  const __m256i zero = _mm256_setzero_si256();
  // Per pair of taps: its rows and its high and low weight pairs. An odd
  // last tap pairs with itself at weight 0.
  constexpr std::size_t MAX_PAIRS = 64;
  if (n > 2 * MAX_PAIRS) return 0;
  const std::size_t pairs = (n + 1) / 2;
  std::uint32_t whs[MAX_PAIRS], wls[MAX_PAIRS];
  std::size_t second[MAX_PAIRS];
  for (std::size_t q = 0; q < pairs; ++q) {
    const std::size_t j = 2 * q, k = j + 1 < n ? j + 1 : j;
    const std::int64_t wk = j + 1 < n ? w[k] : 0;
    whs[q] = weight_pair(w[j] >> LOW, wk >> LOW);
    wls[q] = weight_pair(w[j] & ((1 << LOW) - 1), wk & ((1 << LOW) - 1));
    second[q] = k * row_len;
  }
  std::size_t i = 0;
  for (; i + 32 <= row_len; i += 32) {
    __m256i h0 = zero, h1 = zero, h2 = zero, h3 = zero, l0 = zero, l1 = zero, l2 = zero, l3 = zero;
    for (std::size_t q = 0; q < pairs; ++q) {
      const __m256i wh = _mm256_set1_epi32(static_cast<std::int32_t>(whs[q]));
      const __m256i wl = _mm256_set1_epi32(static_cast<std::int32_t>(wls[q]));
      const std::uint8_t* r = rows + 2 * q * row_len + i;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + second[q] + i));
      // Samples 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31, as
      // 16-bit (tap j, tap k) pairs.
      const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      const __m256i x0 = _mm256_unpacklo_epi8(lo, zero), x1 = _mm256_unpackhi_epi8(lo, zero);
      const __m256i x2 = _mm256_unpacklo_epi8(hi, zero), x3 = _mm256_unpackhi_epi8(hi, zero);
      h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(x0, wh));
      l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(x0, wl));
      h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(x1, wh));
      l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(x1, wl));
      h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(x2, wh));
      l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(x2, wl));
      h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(x3, wh));
      l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(x3, wl));
    }
    // The packs work within 128-bit halves, which puts the samples back in order.
    const __m256i p01 = _mm256_packus_epi32(split_sum(h0, l0, half), split_sum(h1, l1, half));
    const __m256i p23 = _mm256_packus_epi32(split_sum(h2, l2, half), split_sum(h3, l3, half));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(p01, p23));
  }
  return i;
}

// 32-bit form, 16 samples at a time: each chunk sums its taps in registers,
// from the rounding half, and saturates to bytes as clip8 does.
template <>
void v_row<std::int32_t>(const std::uint8_t* rows, std::size_t row_len, const FilterCoeffs& c,
                         std::size_t y, std::vector<std::int32_t>& acc, std::uint8_t* out) {
  const std::size_t n = c.tap_count[y];
  if (n == 0) return;
  const std::int64_t* w = c.weights.data() + c.weight_offset[y];
  const hn::Full128<std::int32_t> di;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const auto half = hn::Set(di, static_cast<std::int32_t>(HALF));
  std::size_t i = wide_vectors() ? v_row_wide(rows, row_len, w, n, out) : 0;
  for (; i + 16 <= row_len; i += 16) {
    auto a0 = half, a1 = half, a2 = half, a3 = half;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t* r = rows + j * row_len + i;
      const auto wj = hn::Set(di, static_cast<std::int32_t>(w[j]));
      a0 = hn::Add(a0, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, r)), wj));
      a1 = hn::Add(a1, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, r + 4)), wj));
      a2 = hn::Add(a2, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, r + 8)), wj));
      a3 = hn::Add(a3, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, r + 12)), wj));
    }
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<PRECISION_BITS>(a0)), d8, out + i);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<PRECISION_BITS>(a1)), d8, out + i + 4);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<PRECISION_BITS>(a2)), d8, out + i + 8);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<PRECISION_BITS>(a3)), d8, out + i + 12);
  }
  if (i == row_len) return;
  acc.assign(row_len - i, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t wj = static_cast<std::int32_t>(w[j]);
    const std::uint8_t* r = rows + j * row_len + i;
    for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += wj * r[k];
  }
  for (std::size_t k = 0; k < acc.size(); ++k) out[i + k] = clip8(acc[k]);
}

void v_rows(Bytes inter, std::uint32_t ih, std::uint32_t w, std::uint32_t oh, std::size_t ch,
            const FilterCoeffs& c, MutBytes dst, std::uint64_t threshold, bool alpha) {
  if (w == 0 || oh == 0) return;
  static_cast<void>(ih);
  assert(ch >= 1 && ch <= 4 && c.tap_count.size() >= oh && inter.size() >= std::size_t{w} * ih * ch);
  const std::size_t row_len = std::size_t{w} * ch;
  const bool narrow = fits_i32(c);
  // Summing whole rows reads the taps of neighbouring outputs together, which
  // the transposed copy would otherwise arrange; the bytes are the same.
  auto rows = [&](std::size_t y0, std::size_t y1) {
    std::vector<std::int32_t> acc32;
    std::vector<std::int64_t> acc64;
    for (std::size_t y = y0; y < y1; ++y) {
      std::uint8_t* out = dst.data() + y * row_len;
      const std::uint8_t* first = inter.data() + c.first_tap[y] * row_len;
      if (narrow) v_row(first, row_len, c, y, acc32, out);
      else v_row(first, row_len, c, y, acc64, out);
      if (alpha) unpremultiply_row(out, row_len, ch);
    }
  };
  if (std::uint64_t{w} * oh < threshold) rows(0, oh);
  else parallel::for_each_band(oh, 1, rows);
}

// Source rows [lo, hi) that output rows [y0, y1) read; lo == hi when none.
std::pair<std::size_t, std::size_t> rows_read(const FilterCoeffs& c, std::size_t y0,
                                              std::size_t y1) {
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    if (c.tap_count[y] == 0) continue;
    lo = std::min(lo, c.first_tap[y]);
    hi = std::max(hi, c.first_tap[y] + c.tap_count[y]);
  }
  return lo < hi ? std::pair{lo, hi} : std::pair{hi, hi};
}

// Largest intermediate one band keeps, in bytes: beyond it the two passes
// run whole-image.
constexpr std::size_t BAND_BUFFER_LIMIT = std::size_t{16} << 20;
// What a band's intermediate aims at, so that it stays in the core's cache.
constexpr std::size_t BAND_BUFFER_AIM = std::size_t{256} << 10;

// a / 255.0 for every alpha.
constexpr std::array<double, 256> ALPHA_FRACTIONS = [] {
  std::array<double, 256> t{};
  for (int a = 0; a < 256; ++a) t[a] = a / 255.0;
  return t;
}();

// The whole-image premultiplication of four-byte pixels, one pixel's
// channels in the lanes of a vector of doubles: the same product, sum,
// clamp and truncation per colour sample as the plain loop below (no fused
// steps: the function is built without FMA), alpha kept.
[[gnu::target("avx2")]] void premultiply_pixels4(std::uint8_t* p, std::size_t pixels) {
  const double* frac = ALPHA_FRACTIONS.data();
  const __m256d half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(255.0);
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    std::int32_t word;
    std::memcpy(&word, p, 4);
    const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
    __m256d f = _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(frac[p[3]])), half);
    f = _mm256_min_pd(_mm256_max_pd(f, zero), top);
    const __m128i q = _mm256_cvttpd_epi32(f);
    const auto px = static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(q, q), q)));
    const std::uint32_t out = (px & 0x00FFFFFFu) | (static_cast<std::uint32_t>(word) & 0xFF000000u);
    std::memcpy(p, &out, 4);
  }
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
  // Pixels are independent: bands of them go to the pool.
  parallel::for_each_band(bytes.size() / ch, std::size_t{1} << 15, [&](std::size_t p0, std::size_t p1) {
    if (PREMUL && ch == 4 && wide_vectors()) return premultiply_pixels4(bytes.data() + p0 * 4, p1 - p0);
    for (std::size_t i = p0 * ch; i < p1 * ch; i += ch) {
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
  });
  return out;
}

}  // namespace

namespace {
constexpr std::array<std::uint8_t, 256 * 256> UNPREMUL_TABLE = [] {
  std::array<std::uint8_t, 256 * 256> t{};
  for (std::uint32_t a = 1; a < 256; ++a)
    for (std::uint32_t c = 0; c < 256; ++c) t[a * 256 + c] = unpremul8(c, a);
  return t;
}();
}  // namespace

const std::uint8_t* unpremul_table() { return UNPREMUL_TABLE.data(); }

// Two "RGBA" pixels per vector in 16-bit lanes: x = c × a + 127 is below
// 2^16 and (x + 1 + (x >> 8)) >> 8 equals x / 255 there. The alpha lane is
// multiplied by 255, which gives it back unchanged.
void unpremultiply_row(std::uint8_t* row, std::size_t len, std::size_t ch) {
  if (ch < 2) return;
  const std::uint8_t* t = unpremul_table();
  for (std::size_t i = 0; i + ch <= len; i += ch)
    if (const std::uint8_t a = row[i + ch - 1]; a != 0)
      for (std::size_t k = 0; k + 1 < ch; ++k) row[i + k] = t[a * 256u + row[i + k]];
}

void premultiply_row(Bytes src, std::size_t ch, MutBytes dst) {
  assert(dst.size() >= src.size());
  std::size_t i = 0;
  if (ch == 4) {
    const hn::Full128<std::uint16_t> d16;
    const hn::Full128<std::int16_t> di16;
    const hn::Full128<std::uint8_t> d8x16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d8;
    alignas(16) static constexpr std::uint8_t ALPHA_BYTES[16] = {6,  7,  6,  7,  6,  7,  6,  7,
                                                                 14, 15, 14, 15, 14, 15, 14, 15};
    alignas(16) static constexpr std::uint16_t ALPHA_LANE[8] = {0, 0, 0, 255, 0, 0, 0, 255};
    const auto idx = hn::Load(d8x16, ALPHA_BYTES);
    const auto keep = hn::Load(d16, ALPHA_LANE);
    const auto k127 = hn::Set(d16, 127), one = hn::Set(d16, 1);
    for (; i + 8 <= src.size(); i += 8) {
      const auto v = hn::PromoteTo(d16, hn::LoadU(d8, src.data() + i));
      const auto a = hn::Or(hn::BitCast(d16, hn::TableLookupBytes(hn::BitCast(d8x16, v), idx)), keep);
      const auto x = hn::Add(hn::Mul(v, a), k127);
      const auto q = hn::ShiftRight<8>(hn::Add(hn::Add(x, one), hn::ShiftRight<8>(x)));
      hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, q)), d8, dst.data() + i);
    }
  }
  for (; i + ch <= src.size(); i += ch) {
    const std::uint32_t a = src[i + ch - 1];
    for (std::size_t k = 0; k + 1 < ch; ++k) dst[i + k] = premul8(src[i + k], a);
    dst[i + ch - 1] = static_cast<std::uint8_t>(a);
  }
}

void horizontal_pass_row(Bytes src, std::size_t channels, const FilterCoeffs& c,
                         std::uint32_t out_width, MutBytes dst) {
  std::vector<std::uint8_t> scratch;
  h_row_any<false>(src, channels, c, out_width, dst, false, scratch);
}

void horizontal_pass_row_alpha(Bytes src, std::size_t channels, const FilterCoeffs& c,
                               std::uint32_t out_width, MutBytes dst) {
  std::vector<std::uint8_t> scratch;
  h_row_any<true>(src, channels, c, out_width, dst, false, scratch);
}

void horizontal_pass_rows(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch,
                          const FilterCoeffs& c, std::uint32_t out_w, MutBytes inter) {
  h_rows(src, sw, sh, ch, c, out_w, inter, false);
}

void horizontal_pass_rows_alpha(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch,
                                const FilterCoeffs& c, std::uint32_t out_w, MutBytes inter) {
  h_rows(src, sw, sh, ch, c, out_w, inter, true);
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

bool resample_rows(Bytes src, std::uint32_t sw, std::uint32_t sh, std::size_t ch,
                   const FilterCoeffs& xc, std::uint32_t w, const FilterCoeffs& yc,
                   std::uint32_t h, bool alpha, MutBytes dst, std::uint64_t threshold) {
  if (w == 0 || h == 0) return true;
  assert(ch >= 1 && ch <= 4 && yc.tap_count.size() >= h && dst.size() >= std::size_t{w} * h * ch);
  const std::size_t out_row = std::size_t{w} * ch;
  // Output rows a chunk: its source rows, taps included, near the aim.
  std::size_t taps = 1;
  for (std::size_t y = 0; y < h; ++y) taps = std::max(taps, yc.tap_count[y]);
  const double step = static_cast<double>(sh) / h;
  const std::size_t aim = std::max(taps + 8, BAND_BUFFER_AIM / out_row);
  const std::size_t chunk = std::clamp<std::size_t>(
      static_cast<std::size_t>(static_cast<double>(aim - taps) / step), 1, h);
  // Any chunk-long run of output rows reads at most what two neighbouring
  // chunks of this grid read.
  std::size_t widest = 0;
  for (std::size_t y = 0; y < h; y += chunk) {
    const auto [lo, hi] = rows_read(yc, y, std::min<std::size_t>(h, y + 2 * chunk));
    widest = std::max(widest, hi - lo);
  }
  if (widest > BAND_BUFFER_LIMIT / out_row) return false;
  const RowPass pass(ch, xc, w, std::size_t{sw} * ch, alpha);
  const bool narrow = fits_i32(yc);
  std::atomic<bool> failed{false};
  // Each band slides a window of intermediate rows down the source: rows
  // that the next chunk still reads move to the front, the rest are made.
  auto band = [&](std::size_t y0, std::size_t y1) {
    try {
      std::vector<std::uint8_t> buf(widest * out_row), scratch;  // zeros where no taps
      std::vector<std::int32_t> acc32;
      std::vector<std::int64_t> acc64;
      std::size_t blo = 0, bhi = 0;
      for (std::size_t c0 = y0; c0 < y1; c0 += chunk) {
        const std::size_t c1 = std::min(y1, c0 + chunk);
        const auto [lo, hi] = rows_read(yc, c0, c1);
        if ((hi - lo) * out_row > buf.size()) buf.resize((hi - lo) * out_row);
        if (lo >= bhi || lo < blo) {
          blo = bhi = lo;
        } else if (lo > blo) {
          std::memmove(buf.data(), buf.data() + (lo - blo) * out_row, (bhi - lo) * out_row);
          blo = lo;
        }
        if (hi > bhi) {
          pass.rows(src.data(), bhi, hi, buf.data() + (bhi - blo) * out_row, scratch);
          bhi = hi;
        }
        for (std::size_t y = c0; y < c1; ++y) {
          if (yc.tap_count[y] == 0) continue;
          const std::uint8_t* first = buf.data() + (yc.first_tap[y] - blo) * out_row;
          std::uint8_t* out = dst.data() + y * out_row;
          if (narrow) v_row(first, out_row, yc, y, acc32, out);
          else v_row(first, out_row, yc, y, acc64, out);
          if (alpha) unpremultiply_row(out, out_row, ch);
        }
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  };
  if (std::uint64_t{w} * std::max(sh, h) < threshold) {
    band(0, h);
  } else {
    // Bands long enough that the rows two bands both read stay few.
    const std::size_t min_band =
        std::max(2 * chunk, (h + 2 * parallel::worker_count() - 1) / (2 * parallel::worker_count()));
    parallel::for_each_band(h, min_band, band);
  }
  return !failed;
}

Result<raster::DynamicImage> premultiply_alpha(const raster::DynamicImage& image) {
  return alpha_map<true>(image);
}

Result<raster::DynamicImage> unpremultiply_alpha(const raster::DynamicImage& image) {
  return alpha_map<false>(image);
}

}  // namespace quarne::resample
