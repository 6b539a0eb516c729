#include "quarne/compute/pool_cpu/ops/blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <hwy/highway.h>
#include <immintrin.h>

#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/filter_source.h"
#include "quarne/compute/pool_cpu/ops/wide_filter.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::filter {

namespace {

constexpr std::uint64_t PARALLEL_PIXELS = 0x40000;
constexpr std::uint64_t PARALLEL_ROW_BYTES = 0x40000;

// The running sums of every lane's first window: the line's first item
// counted r + 1 times, the last item once for each window place past the
// line's end, and the items between once each; wrapping as Acc does.
template <class Acc>
inline void start_sums(const std::uint8_t* s, std::size_t count, std::size_t stride,
                       std::size_t lanes, std::int64_t r, Acc* acc) {
  const std::int64_t m = std::min<std::int64_t>(count, r + 1);
  const auto head = static_cast<std::uint32_t>(r + 1);
  const auto tail = static_cast<std::uint32_t>(r + 1 - m);
  const std::uint8_t* end = s + (static_cast<std::int64_t>(count) - 1) * stride;
  for (std::size_t j = 0; j < lanes; ++j) acc[j] = static_cast<Acc>(head * s[j] + tail * end[j]);
  for (std::int64_t k = 0; k + 1 < m; ++k) {
    const std::uint8_t* q = s + k * stride;
    for (std::size_t j = 0; j < lanes; ++j) acc[j] = static_cast<Acc>(acc[j] + q[j]);
  }
}

// The window of item x of a line loses out_of and takes in; next is the
// item after in. Positions outside the line repeat its end items.
struct LineWindow {
  struct Taps {
    const std::uint8_t* out_of;
    const std::uint8_t* in;
    const std::uint8_t* next;
  };
  const std::uint8_t* s;
  std::size_t stride;
  std::int64_t last, r;
  const std::uint8_t* item(std::int64_t k) const {
    return s + std::clamp<std::int64_t>(k, 0, last) * stride;
  }
  Taps taps(std::int64_t x) const { return {item(x - r - 1), item(x + r), item(x + r + 1)}; }
};

// A line of `count` items with its running sums started in acc.
template <class Acc>
inline LineWindow start_line(const std::uint8_t* s, std::size_t count, std::size_t stride,
                             std::size_t lanes, std::int64_t r, Acc* acc) {
  start_sums(s, count, stride, lanes, r, acc);
  return {s, stride, static_cast<std::int64_t>(count) - 1, r};
}

// One line of `count` items `stride` bytes apart, each of LANES bytes.
// Positions outside the line repeat its end items. All arithmetic is
// unsigned 32-bit and wraps; every lane is independent, so the lanes of a
// step run on vectors.
template <std::size_t LANES>
void blur_line(const std::uint8_t* __restrict s, std::uint8_t* __restrict d, std::size_t count,
               std::size_t stride, const BoxParams& p) {
  std::uint32_t acc[LANES];
  const LineWindow line = start_line(s, count, stride, LANES, p.r, acc);
  const std::uint32_t w = p.w, e = p.e;
  for (std::int64_t x = 0; x <= line.last; ++x) {
    const auto [out_of, in, next] = line.taps(x);
    std::uint8_t* o = d + x * stride;
    for (std::size_t j = 0; j < LANES; ++j) {
      acc[j] = acc[j] - out_of[j] + in[j];
      o[j] = static_cast<std::uint8_t>(
          (acc[j] * w + (std::uint32_t{out_of[j]} + next[j]) * e + 8388608u) >> 24);
    }
  }
}

namespace hn = hwy::HWY_NAMESPACE;

// blur_line for lanes in multiples of four, the same steps on vectors: four
// bytes widen to one vector of 32-bit lanes; the shifted result is at most
// 255, so narrowing with saturation keeps it exactly.
// `lanes` is a multiple of four; acc holds that many accumulators.
void blur_line_vectors(const std::uint8_t* __restrict s, std::uint8_t* __restrict d,
                       std::size_t count, std::size_t stride, std::size_t lanes,
                       const BoxParams& p, std::uint32_t* __restrict acc) {
  const std::size_t LANES = lanes;
  const hn::Full128<std::uint32_t> d32;
  using V32 = decltype(hn::Zero(d32));
  const LineWindow line = start_line(s, count, stride, LANES, p.r, acc);
  const V32 w = hn::Set(d32, p.w), e = hn::Set(d32, p.e), half = hn::Set(d32, 8388608u);
  const hn::Full32<std::uint8_t> d4;
  const hn::Full128<std::int32_t> di32;
  auto widen = [&](const std::uint8_t* q) { return hn::PromoteTo(d32, hn::LoadU(d4, q)); };
  for (std::int64_t x = 0; x <= line.last; ++x) {
    const auto [out_of, in, next] = line.taps(x);
    std::uint8_t* o = d + x * stride;
    for (std::size_t j = 0; j < LANES; j += 4) {
      const V32 a = widen(out_of + j), b = widen(in + j), n = widen(next + j);
      V32 sum = hn::LoadU(d32, acc + j);
      sum = hn::Add(hn::Sub(sum, a), b);
      hn::StoreU(sum, d32, acc + j);
      const V32 v = hn::Add(hn::Add(hn::Mul(sum, w), hn::Mul(hn::Add(a, n), e)), half);
      hn::StoreU(hn::DemoteTo(d4, hn::BitCast(di32, hn::ShiftRight<24>(v))), d4, o + j);
    }
  }
}

// blur_line_vectors with eight lanes per step in 256-bit registers; `lanes`
// is a multiple of eight.
[[gnu::target("avx2")]] void blur_line_wide(const std::uint8_t* __restrict s,
                                            std::uint8_t* __restrict d, std::size_t count,
                                            std::size_t stride, std::size_t lanes,
                                            const BoxParams& p, std::uint32_t* __restrict acc) {
  const LineWindow line = start_line(s, count, stride, lanes, p.r, acc);
  const __m256i w = _mm256_set1_epi32(static_cast<int>(p.w));
  const __m256i e = _mm256_set1_epi32(static_cast<int>(p.e));
  const __m256i half = _mm256_set1_epi32(8388608);
  // Bytes 0..3 of the low half and 0..3 of the high half after packing.
  const __m256i gather_low = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  for (std::int64_t x = 0; x <= line.last; ++x) {
    const auto [out_of, in, next] = line.taps(x);
    std::uint8_t* o = d + x * stride;
    for (std::size_t j = 0; j < lanes; j += 8) {
      const auto widen = [](const std::uint8_t* q) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
      };
      const __m256i a = _mm256_cvtepu8_epi32(widen(out_of + j));
      const __m256i b = _mm256_cvtepu8_epi32(widen(in + j));
      const __m256i n = _mm256_cvtepu8_epi32(widen(next + j));
      auto* slot = reinterpret_cast<__m256i*>(acc + j);
      const __m256i sum = _mm256_add_epi32(_mm256_sub_epi32(_mm256_loadu_si256(slot), a), b);
      _mm256_storeu_si256(slot, sum);
      const __m256i v = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(sum, w),
                           _mm256_mullo_epi32(_mm256_add_epi32(a, n), e)),
          half);
      // At most 255 after the shift: packing with saturation keeps it.
      const __m256i v16 = _mm256_packus_epi32(_mm256_srli_epi32(v, 24), _mm256_setzero_si256());
      const __m256i v8 = _mm256_packus_epi16(v16, _mm256_setzero_si256());
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + j),
                       _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v8, gather_low)));
    }
  }
}

// Windows up to this radius keep every running sum below 2^15; the short
// form also needs both weights below 2^24.
constexpr std::int64_t SHORT_SUM_RADIUS = 63;

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widen16(const std::uint8_t* q) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

// (sum·w + (a + n)·e + 2^23) >> 24 from (sum, a + n) pairs and the low and
// high 12-bit halves of (w, e).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weigh_short(__m256i pairs, __m256i low,
                                                                       __m256i high, __m256i half) {
  const __m256i h = _mm256_slli_epi32(_mm256_madd_epi16(pairs, high), 12);
  const __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, low), h), half);
  return _mm256_srli_epi32(v, 24);
}

// blur_line_wide for radii up to SHORT_SUM_RADIUS, sixteen lanes per step:
// the running sums fit 16 bits, so sum·w + (a + n)·e is formed by two
// pairwise multiply-adds against the low and high 12 bits of (w, e), joined
// modulo 2^32 exactly as the 32-bit lanes wrap. `lanes` is a multiple of 16.
[[gnu::target("avx2")]] void blur_line_short(const std::uint8_t* __restrict s,
                                             std::uint8_t* __restrict d, std::size_t count,
                                             std::size_t stride, std::size_t lanes,
                                             const BoxParams& p, std::uint16_t* __restrict acc) {
  const LineWindow line = start_line(s, count, stride, lanes, p.r, acc);
  const auto pair = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<int>((a & 0xFFF) | (b & 0xFFF) << 16);
  };
  const __m256i low = _mm256_set1_epi32(pair(p.w, p.e));
  const __m256i high = _mm256_set1_epi32(pair(p.w >> 12, p.e >> 12));
  const __m256i half = _mm256_set1_epi32(8388608);
  for (std::int64_t x = 0; x <= line.last; ++x) {
    const auto [out_of, in, next] = line.taps(x);
    std::uint8_t* o = d + x * stride;
    for (std::size_t j = 0; j < lanes; j += 16) {
      const __m256i a = widen16(out_of + j), b = widen16(in + j), n = widen16(next + j);
      auto* slot = reinterpret_cast<__m256i*>(acc + j);
      const __m256i sum = _mm256_add_epi16(_mm256_sub_epi16(_mm256_loadu_si256(slot), a), b);
      _mm256_storeu_si256(slot, sum);
      const __m256i edges = _mm256_add_epi16(a, n);
      // (sum, a + n) pairs; unpacking and packing within the 128-bit halves
      // undo each other, so the lanes come back in order.
      const __m256i v16 =
          _mm256_packus_epi32(weigh_short(_mm256_unpacklo_epi16(sum, edges), low, high, half),
                              weigh_short(_mm256_unpackhi_epi16(sum, edges), low, high, half));
      const __m256i v8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j), _mm256_castsi256_si128(v8));
    }
  }
}

// Radii up to this blur rows directly: every output sums its window's taps
// from a padded copy of the row, sixteen samples per step, so rows need no
// transposing. The window sum equals the running sum of blur_line, and the
// weighing is blur_line_short's, so the bytes are the same.
constexpr std::int64_t DIRECT_RADIUS = 8;

// Sixteen results of a direct row pass from the padded row p, starting at
// byte i of the row: the window's taps summed, then weighed as blur_line_short.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i direct_step(
    const std::uint8_t* p, std::size_t i, std::size_t c, std::size_t r, __m256i low,
    __m256i high, __m256i half) {
  const std::uint8_t* q = p + i + c;
  __m256i sum = widen16(q);
  for (std::size_t k = 1; k <= 2 * r; ++k) sum = _mm256_add_epi16(sum, widen16(q + k * c));
  const __m256i edges = _mm256_add_epi16(widen16(p + i), widen16(p + i + 2 * (r + 1) * c));
  const __m256i v16 =
      _mm256_packus_epi32(weigh_short(_mm256_unpacklo_epi16(sum, edges), low, high, half),
                          weigh_short(_mm256_unpackhi_epi16(sum, edges), low, high, half));
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), 0x08));
}

// One pass over a row of `n` bytes held at p[pad .. pad + n), pad = (r + 1)·c,
// whose pad bytes repeat the end pixels; writes the n results to o.
[[gnu::target("avx2")]] void direct_row_pass(const std::uint8_t* __restrict p,
                                             std::uint8_t* __restrict o, std::size_t n,
                                             unsigned c, const BoxParams& bp) {
  const std::size_t r = static_cast<std::size_t>(bp.r);
  const auto pair = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<int>((a & 0xFFF) | (b & 0xFFF) << 16);
  };
  const __m256i low = _mm256_set1_epi32(pair(bp.w, bp.e));
  const __m256i high = _mm256_set1_epi32(pair(bp.w >> 12, bp.e >> 12));
  const __m256i half = _mm256_set1_epi32(8388608);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), direct_step(p, i, c, r, low, high, half));
  if (i < n) {
    std::uint8_t tail[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), direct_step(p, i, c, r, low, high, half));
    std::memcpy(o + i, tail, n - i);
  }
}

// Repeats the end pixels of the row at p[pad .. pad + n) into the pad bytes.
void pad_row(std::uint8_t* p, std::size_t n, unsigned c, std::size_t pad) {
  for (std::size_t k = 0; k < pad; k += c) {
    std::memcpy(p + k, p + pad, c);
    std::memcpy(p + pad + n + k, p + pad + n - c, c);
  }
}

// `passes` horizontal passes of every row, each row through all its passes
// in two padded row buffers that stay in cache. Rows go to the pool.
void blur_rows_direct(const std::uint8_t* s, std::uint8_t* d, std::size_t w, std::size_t h,
                      unsigned c, const BoxParams& p, std::uint32_t passes) {
  const std::size_t row = w * c;
  const std::size_t pad = (static_cast<std::size_t>(p.r) + 1) * c;
  // Slack past the right pad: the last step of a row loads 16 bytes.
  const std::size_t span = row + 2 * pad + 16;
  auto rows = [&](std::size_t a, std::size_t b) {
    std::vector<std::uint8_t> buf(2 * span);
    std::uint8_t* one = buf.data();
    std::uint8_t* two = one + span;
    for (std::size_t y = a; y < b; ++y) {
      std::memcpy(one + pad, s + y * row, row);
      for (std::uint32_t k = 0; k < passes; ++k) {
        pad_row(one, row, c, pad);
        const bool last = k + 1 == passes;
        direct_row_pass(one, last ? d + y * row : two + pad, row, c, p);
        std::swap(one, two);
      }
    }
  };
  if (std::uint64_t{row} * h < PARALLEL_ROW_BYTES) rows(0, h);
  else parallel::for_each_band(h, 1, rows);
}

bool wide_lines() {
  return __builtin_cpu_supports("avx2");
}

using LineFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t,
                        const BoxParams&);

// Line routines for 1 .. 4 lanes.
constexpr LineFn NARROW[] = {nullptr, blur_line<1>, blur_line<2>, blur_line<3>, blur_line<4>};

// `passes` passes along the columns of an image of `rows` rows of `row`
// bytes: every byte column is a line. A strip of columns takes all its
// passes before the next strip starts, alternating between s and d, so its
// bytes stay in cache; the result ends in d after an odd number of passes
// and in s after an even one. Strips go to the pool for large images; the
// split never changes a byte.
void blur_columns(std::uint8_t* s, std::uint8_t* d, std::size_t row, std::size_t rows,
                  bool parallel, const BoxParams& p, std::uint32_t passes) {
  std::size_t strip = row;
  if (parallel) {
    const std::size_t share = row / (2 * parallel::worker_count());
    strip = std::clamp<std::size_t>((share + 63) / 64 * 64, 256, 4096);
  }
  const std::size_t strips = (row + strip - 1) / strip;
  auto run = [&](std::size_t a, std::size_t b) {
    std::vector<std::uint32_t> acc(strip);
    std::vector<std::uint16_t> short_acc(strip);
    const bool short_sums = wide_lines() && p.r <= SHORT_SUM_RADIUS && p.w < (1u << 24) &&
                            p.e < (1u << 24);
    for (std::size_t i = a; i < b; ++i) {
      const std::size_t off = i * strip;
      const std::size_t n = std::min(strip, row - off);
      // Eight-lane steps where the processor has them, then four-lane ones,
      // then single bytes; short windows take sixteen lanes per wide step.
      const std::size_t wide = !wide_lines() ? 0 : short_sums ? n / 16 * 16 : n / 8 * 8;
      const std::size_t vec = std::max(wide, n / 4 * 4);
      std::uint8_t* from = s + off;
      std::uint8_t* to = d + off;
      for (std::uint32_t k = 0; k < passes; ++k) {
        if (wide > 0 && short_sums) blur_line_short(from, to, rows, row, wide, p, short_acc.data());
        else if (wide > 0) blur_line_wide(from, to, rows, row, wide, p, acc.data());
        if (vec > wide)
          blur_line_vectors(from + wide, to + wide, rows, row, vec - wide, p, acc.data() + wide);
        if (n > vec) NARROW[n - vec](from + vec, to + vec, rows, row, p);
        std::swap(from, to);
      }
    }
  };
  if (parallel) parallel::for_each_band(strips, 1, run);
  else run(0, strips);
}

// One horizontal pass, row by row.
void blur_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t w, std::size_t h, unsigned c,
               const BoxParams& p) {
  const std::size_t row = w * c;
  auto rows = [&](std::size_t a, std::size_t b) {
    for (std::size_t y = a; y < b; ++y) NARROW[c](s + y * row, d + y * row, w, c, p);
  };
  if (std::uint64_t{row} * h < PARALLEL_ROW_BYTES) rows(0, h);
  else parallel::for_each_band(h, 1, rows);
}

}  // namespace

float extended_box_radius(double sigma) {
  if (sigma == 0.0) return 0.0f;
  const double v = sigma * sigma / 3.0;
  const double n = std::floor((std::sqrt(12.0 * v + 1.0) - 1.0) * 0.5);
  const double e = n + ((n * (n + 1.0) - 3.0 * v) * (2.0 * n + 1.0)) / ((v - (n + 1.0) * (n + 1.0)) * 6.0);
  return static_cast<float>(e);
}

BoxParams box_params(float radius) {
  BoxParams p;
  // Negative whole radii would place the window before the line; they blur
  // with r = 0 (the weights still come from the radius).
  p.r = std::max<std::int64_t>(common::saturating_cast<std::int32_t>(radius), 0);
  const float span = 2.0f * radius + 1.0f;
  p.w = common::saturating_cast<std::uint32_t>(16777216.0f / span);
  const std::uint32_t whole = 2u * static_cast<std::uint32_t>(p.r) + 1u;
  p.e = (16777216u - whole * p.w) >> 1;
  return p;
}

EntryResult zud_box_blur_xy(const DynamicImage& image, std::uint32_t passes, float radius_x,
                            float radius_y) {
  const auto [w, h] = image.dimensions();
  if (w == 0 || h == 0 || (radius_x == 0.0f && radius_y == 0.0f)) return image.clone();
  const auto bytes = image.as_bytes();
  const unsigned lanes = static_cast<unsigned>(image.channels());
  if (std::uint64_t{w} * h <= 4096 && uniform_pixels(bytes, lanes))
    return image.clone();
  if (passes == 0) return image.clone();
  std::optional<DynamicImage> keep;
  auto src = eight_bit_source(image, keep);
  if (!src) return fail(std::move(src.error()));
  const unsigned c = byte_channels((*src)->variant());
  const BoxParams px = box_params(radius_x), py = box_params(radius_y);
  const auto sb = (*src)->as_bytes();
  // Two working buffers, each written whole before it is read; the first
  // step reads the source itself.
  auto a = raster::uninit_bytes(sb.size());
  if (!a) return fail(std::move(a.error()));
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
  if (!dims) return fail(std::move(dims.error()));
  auto b = dims->alloc_buffer();
  if (!b) return fail(std::move(b.error()));
  const std::uint8_t* from = sb.data();
  std::uint8_t* spare[2] = {b->data(), a->data()};
  int next = 0;  // spare[next] is written next; spare[next ^ 1] holds `from` after the first step
  auto step = [&](auto&& run) {
    std::uint8_t* to = spare[next];
    run(from, to);
    from = to;
    next ^= 1;
  };
  // Column passes after a first step: `from` is a spare buffer they may overwrite.
  auto column_passes = [&](std::size_t row, std::size_t rows, bool parallel, const BoxParams& p) {
    std::uint8_t* s = spare[next ^ 1];
    std::uint8_t* d = spare[next];
    blur_columns(s, d, row, rows, parallel, p, passes);
    if (passes % 2 == 1) {
      from = d;
      next ^= 1;
    }
  };
  // Large images run their horizontal passes as column passes of the
  // transposed image, so that every pass works on vectors of columns.
  const bool large = std::uint64_t{w} * h >= PARALLEL_PIXELS;
  if (wide_lines() && px.r <= DIRECT_RADIUS && px.w < (1u << 24) && px.e < (1u << 24)) {
    step([&](const std::uint8_t* s, std::uint8_t* d) {
      blur_rows_direct(s, d, w, h, c, px, passes);
    });
  } else if (large) {
    step([&](const std::uint8_t* s, std::uint8_t* d) {
      geometry::transpose_bytes_tiled(s, d, w, h, c, geometry::TRANSPOSE);
    });
    column_passes(std::size_t{h} * c, w, true, px);
    step([&](const std::uint8_t* s, std::uint8_t* d) {
      geometry::transpose_bytes_tiled(s, d, h, w, c, geometry::TRANSPOSE);
    });
  } else {
    for (std::uint32_t i = 0; i < passes; ++i)
      step([&](const std::uint8_t* s, std::uint8_t* d) { blur_rows(s, d, w, h, c, px); });
  }
  column_passes(std::size_t{w} * c, h, large, py);
  auto out = wrap_bytes(w, h, std::move(from == a->data() ? *a : *b), c, false);
  if (!out) return out;
  return image::preserve_mode((*src)->variant(), std::move(*out));
}

namespace {

// Wide grey samples are blurred on their values, all else in its 8-bit layout.
EntryResult blur_xy(const DynamicImage& image, const ModeArg& mode, std::uint32_t passes,
                    float radius_x, float radius_y) {
  if (const auto kind = wide_grey(image, mode))
    return wide_box_blur(image, *kind, passes, radius_x, radius_y);
  return zud_box_blur_xy(image, passes, radius_x, radius_y);
}

}  // namespace

EntryResult gaussian_blur(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto g = expect_op<op::GaussianBlur>(op);
  if (!g) return fail(std::move(g.error()));
  const float radius = (*g)->radius;
  if (radius == 0.0f) return image.clone();
  const float e = extended_box_radius(std::fabs(static_cast<double>(radius)));
  return blur_xy(image, mode, 3, e, e);
}

EntryResult box_blur(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (const auto* b = op.get_if<op::BoxBlur>()) {
    if (b->radius == 0) return image.clone();
    const auto r = static_cast<float>(b->radius);
    return blur_xy(image, mode, 1, r, r);
  }
  if (const auto* b = op.get_if<op::BoxBlurSeparable>()) {
    if (b->radius_x == 0.0f && b->radius_y == 0.0f) return image.clone();
    return blur_xy(image, mode, b->passes, b->radius_x, b->radius_y);
  }
  return fail(ZudError::value("expected BoxBlur op"));
}

}  // namespace quarne::compute::pool_cpu::ops::filter

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(blur,
    core_row(OpKind::GaussianBlur, "gaussian_blur.wgsl", ops::filter::gaussian_blur),
    core_row(OpKind::BoxBlur, "box_blur.wgsl", ops::filter::box_blur),
    core_row(OpKind::BoxBlurSeparable, "box_blur.wgsl", ops::filter::box_blur))
