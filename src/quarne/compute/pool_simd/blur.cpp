#include "quarne/compute/pool_simd/blur.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

constexpr std::uint32_t ONE = 16777216;  // 1.0 in the passes' 24-bit fixed point
constexpr std::uint32_t HALF = 8388608;

// A pass that reproduces its input: whole radius 0 and the full weight.
bool identity_pass(const BlurParams& p) { return p.r == 0 && p.w == ONE && p.e == 0; }

// ---- the line blur along columns ----
//
// Every byte column of `lanes` bytes of `rows` rows is one line. For each
// output row the running window sums of all columns move one row down
// together, so a step works on 16 neighbouring columns at once. Horizontal
// passes run on transposed bands of rows. The arithmetic is the line blur's:
// unsigned 32-bit, wrapping, with the clamped edge rows repeated.

// The window sums of the row before the first: the first row counted r + 1
// times, the last row once for each place of the window past the end, and
// the rows between once each. row_at(k) is row k of the pass's input.
template <class RowAt>
[[gnu::always_inline]] inline void start_sums(RowAt row_at, std::size_t rows, std::size_t lanes, std::int64_t r,
                std::uint32_t* acc) {
  const std::int64_t m = std::min<std::int64_t>(static_cast<std::int64_t>(rows), r + 1);
  const auto head = static_cast<std::uint32_t>(r + 1);
  const auto tail = static_cast<std::uint32_t>(r + 1 - m);
  const std::uint8_t* first = row_at(0);
  for (std::size_t j = 0; j < lanes; ++j) acc[j] = head * first[j];
  if (tail != 0) {
    const std::uint8_t* end = row_at(static_cast<std::int64_t>(rows) - 1);
    for (std::size_t j = 0; j < lanes; ++j) acc[j] += tail * end[j];
  }
  for (std::int64_t k = 0; k + 1 < m; ++k) {
    const std::uint8_t* q = row_at(k);
    for (std::size_t j = 0; j < lanes; ++j) acc[j] += q[j];
  }
}

// (pairs of (sum, edge pair)) · (w, e) + 2^23 >> 24 with w and e split in
// 12-bit halves: both products fit a signed 32-bit lane, and joining them
// modulo 2^32 is the wrapping 32-bit result.
[[gnu::always_inline]] inline __m128i weigh_pairs(__m128i pairs, __m128i low, __m128i high, __m128i half) {
  const __m128i h = _mm_slli_epi32(_mm_madd_epi16(pairs, high), 12);
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, low), h), half), 24);
}

// The low 32 bits of each lane product.
[[gnu::always_inline]] inline __m128i mul_low32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Windows up to this radius keep every sum below 2^15.
constexpr std::int64_t SHORT_RADIUS = 63;

// The weights of the short form, in the pairs weigh_pairs takes.
struct ShortWeights {
  __m128i low, high, half;
};

ShortWeights short_weights(const BlurParams& p) {
  const auto pair = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<int>((a & 0xFFF) | (b & 0xFFF) << 16);
  };
  return {_mm_set1_epi32(pair(p.w, p.e)), _mm_set1_epi32(pair(p.w >> 12, p.e >> 12)),
          _mm_set1_epi32(static_cast<int>(HALF))};
}

// One row step of 16 lanes with 16-bit sums s0 (lanes 0..7) and s1 (8..15):
// the sums move on and the 16 output bytes come back.
[[gnu::always_inline]] inline __m128i short_step(const std::uint8_t* out_of, const std::uint8_t* in,
                          const std::uint8_t* next, __m128i& s0, __m128i& s1,
                          const ShortWeights& k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out_of));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
  const __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
  const __m128i e0 = _mm_add_epi16(a0, _mm_unpacklo_epi8(n, zero));
  const __m128i e1 = _mm_add_epi16(a1, _mm_unpackhi_epi8(n, zero));
  s0 = _mm_add_epi16(_mm_sub_epi16(s0, a0), _mm_unpacklo_epi8(b, zero));
  s1 = _mm_add_epi16(_mm_sub_epi16(s1, a1), _mm_unpackhi_epi8(b, zero));
  const __m128i v0 = weigh_pairs(_mm_unpacklo_epi16(s0, e0), k.low, k.high, k.half);
  const __m128i v1 = weigh_pairs(_mm_unpackhi_epi16(s0, e0), k.low, k.high, k.half);
  const __m128i v2 = weigh_pairs(_mm_unpacklo_epi16(s1, e1), k.low, k.high, k.half);
  const __m128i v3 = weigh_pairs(_mm_unpackhi_epi16(s1, e1), k.low, k.high, k.half);
  // Every lane is at most 255 after the shift, so the saturating packs keep it.
  return _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
}

// The running sums of one pass over a strip of lanes: 16-bit ones for the
// whole vectors of short windows, 32-bit ones otherwise and for the last
// lanes that fill no vector.
struct PassSums {
  const BlurParams* p = nullptr;
  bool short_sums = false;
  ShortWeights k{};
  std::uint32_t* acc = nullptr;
  std::uint16_t* acc16 = nullptr;
};

// Starts the sums of a pass over `lanes` lanes from its input rows.
template <class RowAt>
[[gnu::always_inline]] inline void start_pass(PassSums& st, RowAt row_at, std::size_t rows, std::size_t lanes) {
  start_sums(row_at, rows, lanes, st.p->r, st.acc);
  if (st.short_sums)
    for (std::size_t j = 0; j < lanes / 16 * 16; ++j) st.acc16[j] = static_cast<std::uint16_t>(st.acc[j]);
}

// One output row of a pass: the sums drop row out_of and take row in; next
// is the row after in, whose edge share the window's fraction weighs.
[[gnu::always_inline]] inline void pass_row(const std::uint8_t* out_of, const std::uint8_t* in, const std::uint8_t* next,
              std::uint8_t* o, std::size_t lanes, PassSums& st) {
  const BlurParams& p = *st.p;
  const std::size_t vec = lanes / 16 * 16;
  if (st.short_sums) {
    for (std::size_t j = 0; j < vec; j += 16) {
      auto* slot = reinterpret_cast<__m128i*>(st.acc16 + j);
      __m128i s0 = _mm_loadu_si128(slot), s1 = _mm_loadu_si128(slot + 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j),
                       short_step(out_of + j, in + j, next + j, s0, s1, st.k));
      _mm_storeu_si128(slot, s0);
      _mm_storeu_si128(slot + 1, s1);
    }
  } else {
    const __m128i wv = _mm_set1_epi32(static_cast<int>(p.w)), ev = _mm_set1_epi32(static_cast<int>(p.e));
    const __m128i half = _mm_set1_epi32(static_cast<int>(HALF)), zero = _mm_setzero_si128();
    for (std::size_t j = 0; j < vec; j += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out_of + j));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
      const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + j));
      const __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
      const __m128i e0 = _mm_add_epi16(a0, _mm_unpacklo_epi8(n, zero));
      const __m128i e1 = _mm_add_epi16(a1, _mm_unpackhi_epi8(n, zero));
      const __m128i b0 = _mm_unpacklo_epi8(b, zero), b1 = _mm_unpackhi_epi8(b, zero);
      const __m128i as[4] = {_mm_unpacklo_epi16(a0, zero), _mm_unpackhi_epi16(a0, zero),
                             _mm_unpacklo_epi16(a1, zero), _mm_unpackhi_epi16(a1, zero)};
      const __m128i bs[4] = {_mm_unpacklo_epi16(b0, zero), _mm_unpackhi_epi16(b0, zero),
                             _mm_unpacklo_epi16(b1, zero), _mm_unpackhi_epi16(b1, zero)};
      const __m128i es[4] = {_mm_unpacklo_epi16(e0, zero), _mm_unpackhi_epi16(e0, zero),
                             _mm_unpacklo_epi16(e1, zero), _mm_unpackhi_epi16(e1, zero)};
      __m128i v[4];
      for (int q = 0; q < 4; ++q) {
        auto* slot = reinterpret_cast<__m128i*>(st.acc + j + 4 * q);
        const __m128i sum = _mm_add_epi32(_mm_sub_epi32(_mm_loadu_si128(slot), as[q]), bs[q]);
        _mm_storeu_si128(slot, sum);
        const __m128i t = _mm_add_epi32(_mm_add_epi32(mul_low32(sum, wv), mul_low32(es[q], ev)), half);
        v[q] = _mm_srli_epi32(t, 24);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j),
                       _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
    }
  }
  for (std::size_t j = vec; j < lanes; ++j) {
    st.acc[j] = st.acc[j] - out_of[j] + in[j];
    o[j] = static_cast<std::uint8_t>(
        (st.acc[j] * p.w + (std::uint32_t{out_of[j]} + next[j]) * p.e + HALF) >> 24);
  }
}

// Passes that run together in one sweep down the rows.
constexpr std::uint32_t SWEEP_DEPTH = 3;
// Bytes of the rings of rows between the passes of a sweep: they stay in
// the first-level cache.
constexpr std::size_t RING_BYTES = 24 * 1024;
// The widest strip of lanes a sweep works on.
constexpr std::size_t MAX_STRIP = 2048;

struct ColumnScratch {
  std::vector<std::uint32_t> acc;
  std::vector<std::uint16_t> acc16;
  std::vector<std::uint8_t> ring;
};

// The rows and strips of a sweep (see sweep_passes), once its scratch is in place.
[[gnu::always_inline]] inline void sweep_strips(const std::uint8_t* s, std::size_t ss, std::uint8_t* d,
                                                std::size_t ds, std::size_t lanes, std::size_t rows,
                                                std::uint32_t depth, const BlurParams& p,
                                                std::size_t strip, std::size_t ring_rows,
                                                ColumnScratch& scratch) {
  const std::int64_t last = static_cast<std::int64_t>(rows) - 1, r = p.r;
  const std::size_t mask = ring_rows == 0 ? 0 : ring_rows - 1;
  PassSums sums[SWEEP_DEPTH];
  const bool short_sums = r <= SHORT_RADIUS && p.w < ONE && p.e < ONE;
  for (std::uint32_t k = 0; k < depth; ++k)
    sums[k] = {&p, short_sums, short_weights(p), scratch.acc.data() + k * strip,
               scratch.acc16.data() + k * strip};
  std::uint8_t* ring = scratch.ring.data();
  // Pass k makes row y at step y + k · lag.
  const std::uint64_t lag = std::min<std::uint64_t>(static_cast<std::uint64_t>(r) + 1, rows);
  const std::uint64_t steps = rows + (depth - 1) * lag;
  // Rows far apart share no page, so the hardware does not fetch ahead
  // across them: the rows a few steps on are asked for here.
  constexpr std::int64_t AHEAD = 8;
  for (std::size_t j0 = 0; j0 < lanes; j0 += strip) {
    const std::size_t n = std::min(strip, lanes - j0);
    const auto input = [&](std::uint32_t k, std::int64_t y) -> const std::uint8_t* {
      const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, last));
      return k == 0 ? s + at * ss + j0 : ring + ((k - 1) * ring_rows + (at & mask)) * strip;
    };
    const auto output = [&](std::uint32_t k, std::int64_t y) -> std::uint8_t* {
      const auto at = static_cast<std::size_t>(y);
      return k + 1 == depth ? d + at * ds + j0 : ring + (k * ring_rows + (at & mask)) * strip;
    };
    for (std::uint64_t t = 0; t < steps; ++t) {
      const char* soon = reinterpret_cast<const char*>(input(0, static_cast<std::int64_t>(t) + r + 1 + AHEAD));
      for (std::size_t q = 0; q < n; q += 64) _mm_prefetch(soon + q, _MM_HINT_T0);
      for (std::uint32_t k = 0; k < depth && t >= k * lag; ++k) {
        const auto y = static_cast<std::int64_t>(t - k * lag);
        if (y > last) continue;
        if (y == 0) start_pass(sums[k], [&](std::int64_t i) { return input(k, i); }, rows, n);
        pass_row(input(k, y - r - 1), input(k, y + r), input(k, y + r + 1), output(k, y), n, sums[k]);
      }
    }
  }
}

// `depth` (1 .. SWEEP_DEPTH) passes of p down `rows` rows of `lanes` bytes,
// from the rows of s (`ss` bytes apart) into those of d (`ds` apart). The
// passes run together, strip by strip: pass k makes row y as soon as pass
// k - 1 has made every row its window reaches, so the rows between the
// passes live in small rings and the strip is read and written once
// whatever the depth. The last pass writes row y after the first has read
// row y for the last time, so with two or more passes d may be s itself;
// a single pass needs a d that does not overlap s.
Result<void> sweep_passes(const std::uint8_t* s, std::size_t ss, std::uint8_t* d, std::size_t ds,
                          std::size_t lanes, std::size_t rows, std::uint32_t depth,
                          const BlurParams& p, ColumnScratch& scratch) {
  const std::int64_t r = p.r;
  // A pass reaches r + 1 rows back and r + 1 on: rings of 2r + 3 rows (a
  // power of two, for the slot masks) or of the whole line.
  const std::uint64_t span = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(r) + 3, rows);
  const std::size_t ring_rows = depth > 1 ? std::bit_ceil(static_cast<std::size_t>(span)) : 0;
  std::size_t strip = std::min(lanes, MAX_STRIP);
  if (depth > 1) {
    const std::size_t fit = RING_BYTES / ((depth - 1) * ring_rows) / 16 * 16;
    strip = std::min(lanes, std::clamp<std::size_t>(fit, 16, MAX_STRIP));
  }
  try {
    scratch.acc.resize(depth * strip);
    scratch.acc16.resize(depth * strip);
    scratch.ring.resize((depth - 1) * ring_rows * strip);
  } catch (const std::bad_alloc&) {
    return fail(ZudError::memory("SIMD blur: out of memory for the window sums"));
  }
  chosen_build<sweep_strips>(s, ss, d, ds, lanes, rows, depth, p, strip, ring_rows, scratch);
  return {};
}

// `passes` passes, SWEEP_DEPTH at a time, from s (rows × stride bytes);
// answers the buffer with the result. A sweep of two or more passes writes
// each row only after its first pass has read that row for the last time,
// so it works in place in `own`, which may be s itself; a single-pass sweep
// writes to the other of `own` and `spare`.
Result<std::uint8_t*> column_passes(const std::uint8_t* s, std::uint8_t* own, std::uint8_t* spare,
                                    std::size_t stride, std::size_t lanes, std::size_t rows,
                                    std::uint32_t passes, const BlurParams& p,
                                    ColumnScratch& scratch) {
  if (passes == 0) return fail(ZudError::internal("SIMD blur: no passes"));
  // The writable buffer that holds the passes so far, if any.
  std::uint8_t* held = s == own ? own : nullptr;
  for (std::uint32_t done = 0; done < passes;) {
    const std::uint32_t depth = std::min(SWEEP_DEPTH, passes - done);
    std::uint8_t* to = depth > 1 && held != nullptr ? held : held == own ? spare : own;
    const std::uint8_t* from = held != nullptr ? held : s;
    if (auto r = sweep_passes(from, stride, to, stride, lanes, rows, depth, p, scratch); !r)
      return fail(r.error());
    held = to;
    done += depth;
  }
  return held;
}

// ---- transposition ----
//
// A w × h block of c-byte pixels, rows `ss` bytes apart, into an h × w
// block with rows `ds` bytes apart.

template <unsigned C>
void transpose_tiles(const std::uint8_t* s, std::size_t ss, std::uint8_t* d, std::size_t ds,
                     std::uint32_t w, std::uint32_t h) {
  constexpr std::uint32_t TILE = 32;
  for (std::uint32_t j0 = 0; j0 < h; j0 += TILE) {
    const std::uint32_t j1 = std::min(h, j0 + TILE);
    for (std::uint32_t i = 0; i < w; ++i) {
      std::uint8_t* o = d + i * ds;
      for (std::uint32_t j = j0; j < j1; ++j) std::memcpy(o + std::size_t{j} * C, s + j * ss + std::size_t{i} * C, C);
    }
  }
}

// 16 × 16 bytes at a time: four rounds of interleaving turn 16 rows into 16 columns.
void transpose_bytes16(const std::uint8_t* s, std::size_t ss, std::uint8_t* d, std::size_t ds,
                       std::uint32_t w, std::uint32_t h) {
  const std::uint32_t w16 = w / 16 * 16, h16 = h / 16 * 16;
  for (std::uint32_t j0 = 0; j0 < h16; j0 += 16)
    for (std::uint32_t i0 = 0; i0 < w16; i0 += 16) {
      __m128i r[16];
      for (int k = 0; k < 16; ++k)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + (j0 + k) * ss + i0));
      for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        for (int k = 0; k < 8; ++k) {
          t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
          t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
        }
        std::copy(t, t + 16, r);
      }
      for (int k = 0; k < 16; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (i0 + k) * ds + j0), r[k]);
    }
  // The edges that do not fill a block.
  for (std::uint32_t j = 0; j < h; ++j)
    for (std::uint32_t i = (j < h16 ? w16 : 0); i < w; ++i) d[i * ds + j] = s[j * ss + i];
}

// 4 × 4 four-byte pixels at a time by two rounds of interleaving.
void transpose_pixels4(const std::uint8_t* s, std::size_t ss, std::uint8_t* d, std::size_t ds,
                       std::uint32_t w, std::uint32_t h) {
  const std::uint32_t w4 = w / 4 * 4, h4 = h / 4 * 4;
  for (std::uint32_t j0 = 0; j0 < h4; j0 += 4)
    for (std::uint32_t i0 = 0; i0 < w4; i0 += 4) {
      __m128i r[4];
      for (int k = 0; k < 4; ++k)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + (j0 + k) * ss + std::size_t{i0} * 4));
      const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
      const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
      const __m128i c[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                            _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
      for (int k = 0; k < 4; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (i0 + k) * ds + std::size_t{j0} * 4), c[k]);
    }
  for (std::uint32_t j = 0; j < h; ++j)
    for (std::uint32_t i = (j < h4 ? w4 : 0); i < w; ++i)
      std::memcpy(d + i * ds + std::size_t{j} * 4, s + j * ss + std::size_t{i} * 4, 4);
}

void transpose(const std::uint8_t* s, std::size_t ss, std::uint8_t* d, std::size_t ds,
               std::uint32_t w, std::uint32_t h, unsigned c) {
  switch (c) {
    case 1: return transpose_bytes16(s, ss, d, ds, w, h);
    case 2: return transpose_tiles<2>(s, ss, d, ds, w, h);
    case 3: return transpose_tiles<3>(s, ss, d, ds, w, h);
    default: return transpose_pixels4(s, ss, d, ds, w, h);
  }
}

// ---- the passes ----

// Rows blurred together: a band is transposed into a buffer, takes every
// horizontal pass there in sweeps, and goes back. Its transposed rows are
// whole vectors: 128, 128, 96 and 128 bytes.
constexpr std::uint32_t band_rows(unsigned c) { return c == 1 ? 128 : c == 2 ? 64 : 32; }

// Runs `passes` horizontal passes with px, then as many vertical ones with
// py, over src (w × h pixels of c bytes), alternating between a and b.
// Answers where the result is: a, b, or src itself when every pass is an
// identity. Buffers of any other length than w × h × c are refused.
Result<const std::uint8_t*> run_passes(std::span<const std::uint8_t> source,
                                       std::span<std::uint8_t> first_buffer,
                                       std::span<std::uint8_t> second_buffer, std::uint32_t w,
                                       std::uint32_t h, unsigned c, std::uint32_t passes,
                                       const BlurParams& px, const BlurParams& py) {
  const std::uint64_t n = std::uint64_t{w} * h * c;
  if (w == 0 || h == 0 || source.size() != n || first_buffer.size() != n || second_buffer.size() != n)
    return fail(ZudError::internal("SIMD blur buffer shape mismatch"));
  const std::uint8_t* src = source.data();
  std::uint8_t* a = first_buffer.data();
  std::uint8_t* b = second_buffer.data();
  ColumnScratch scratch;
  const std::size_t row = std::size_t{w} * c;
  const std::uint8_t* cur = src;
  if (!identity_pass(px)) {
    const std::uint32_t band = band_rows(c);
    const std::size_t band_row = std::size_t{band} * c;
    // The band, and a second one for single-pass sweeps.
    const bool single = passes % SWEEP_DEPTH == 1;
    std::vector<std::uint8_t> scratch_rows;
    try {
      scratch_rows.resize((single ? 2 : 1) * band_row * w);
    } catch (const std::bad_alloc&) {
      return fail(ZudError::memory("SIMD blur: out of memory for a band of rows"));
    }
    std::uint8_t* in = scratch_rows.data();
    std::uint8_t* spare = single ? in + band_row * w : nullptr;
    for (std::uint32_t y0 = 0; y0 < h; y0 += band) {
      const std::uint32_t rows = std::min(band, h - y0);
      transpose(src + y0 * row, row, in, band_row, w, rows, c);
      auto done = column_passes(in, in, spare, band_row, std::size_t{rows} * c, w, passes, px, scratch);
      if (!done) return fail(done.error());
      transpose(*done, band_row, a + y0 * row, row, rows, w, c);
    }
    cur = a;
  }
  if (!identity_pass(py)) {
    auto done = column_passes(cur, a, b, row, row, h, passes, py, scratch);
    if (!done) return fail(done.error());
    cur = *done;
  }
  return cur;
}

// ---- telemetry counts of the passes ----

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t k) { return n / k + (n % k != 0); }

// One row of the general line blur over n pixels: its three segments in
// blocks of eight.
std::uint64_t line_blocks(std::uint64_t n, std::int64_t r) {
  const std::uint64_t ur = static_cast<std::uint64_t>(std::max<std::int64_t>(r, 0));
  const std::uint64_t edge_a = std::min(n, ur + 1);
  const std::uint64_t edge_b = n > ur + 1 ? n - ur - 1 : 0;
  const std::uint64_t s1 = std::min(edge_a, edge_b), s2 = std::max(edge_a, edge_b) - s1;
  const std::uint64_t s3 = n - std::max(edge_a, edge_b);
  return ceil_div(s1, 8) + ceil_div(s2, 8) + ceil_div(s3, 8);
}

struct Counts {
  std::uint64_t blocks = 0, tail = 0;
  void add(std::uint64_t b, std::uint64_t t = 0) {
    blocks = sat_add(blocks, b);
    tail = sat_add(tail, t);
  }
};

// Horizontal radius-one passes interleaved `per` bytes or pixels a block
// between the first two and the last two pixels: (blocks, tail) of one pass.
std::pair<std::uint64_t, std::uint64_t> radius_one_row_counts(std::uint64_t w, std::uint64_t h,
                                                              std::uint64_t units, std::uint64_t per) {
  const std::uint64_t inner = (w > 4 ? w - 4 : 0) * (units / w);
  const std::uint64_t blocks = inner / per;
  return {h * blocks, h * (units - per * blocks)};
}

void record(const Counts& n) {
  record_pipeline_operation_vector_blocks(n.blocks);
  record_pipeline_operation_scalar_tail(n.tail);
}

Result<DynamicImage> finish(const DynamicImage& image, raster::ByteSamples bytes, std::uint8_t c) {
  auto out = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                        std::move(bytes), c, false);
  if (!out) return out;
  return image::preserve_mode(image.variant(), std::move(*out));
}

// The passes over the image's bytes into two working buffers, the first a
// plain copy and the second counted as the operation's allocation.
Result<DynamicImage> blur_into_buffers(const DynamicImage& image, const CheckedDims& dims,
                                       std::uint32_t passes, const BlurParams& px,
                                       const BlurParams& py) {
  auto a = raster::zeroed_bytes(static_cast<std::size_t>(dims.byte_len));
  if (!a) return fail(a.error());
  auto b = dims.alloc_buffer();
  if (!b) return fail(b.error());
  const auto src = image.as_bytes();
  auto r = run_passes(src, *a, *b, dims.width, dims.height, dims.channels, passes, px, py);
  if (!r) return fail(r.error());
  if (*r == src.data()) std::memcpy(a->data(), src.data(), src.size());
  return finish(image, std::move(*r == b->data() ? *b : *a), dims.channels);
}

bool uniform_small(const DynamicImage& image, std::uint64_t c) {
  return native_uniform_byte_image_up_to(image, c, 4096);
}

enum class RadiusOne : std::uint8_t { Grey, GreyAlpha, Rgb };

Result<DynamicImage> gaussian_radius_one(const DynamicImage& image, const ModeText& mode, float x,
                                         RadiusOne kind) {
  const std::uint8_t c = kind == RadiusOne::Grey ? 1 : kind == RadiusOne::GreyAlpha ? 2 : 3;
  auto dims = CheckedDims::create(image.width(), image.height(), c);
  if (!dims) return fail(dims.error());
  const bool whole_one = x >= 1.0f && x < 2.0f;
  if (image_byte_length(image) != dims->byte_len || !whole_one) return fail(refusal("GaussianBlur"));
  if (uniform_small(image, c)) return copy_or_refuse(image, mode, "GaussianBlur");
  record_pipeline_operation_path(PATH_VECTOR);
  const BlurParams p = pool_cpu::ops::filter::box_params(x);
  const std::uint64_t w = dims->width, h = dims->height;
  Counts n;
  for (int k = 0; k < 3; ++k) {
    switch (kind) {
      case RadiusOne::Grey: n.add(h * line_blocks(w, 1)); break;
      case RadiusOne::GreyAlpha: {
        const auto [b, t] = radius_one_row_counts(w, h, w, 8);
        n.add(b, t);
        break;
      }
      case RadiusOne::Rgb: {
        const auto [b, t] = radius_one_row_counts(w, h, 3 * w, 16);
        n.add(b, t);
        break;
      }
    }
  }
  const std::uint64_t strip = kind == RadiusOne::Grey ? ceil_div(w, 16)
                              : kind == RadiusOne::GreyAlpha ? ceil_div(w, 8)
                                                             : ceil_div(3 * w, 16);
  for (int k = 0; k < 3; ++k) n.add(h * strip);
  record(n);
  return blur_into_buffers(image, *dims, 3, p, p);
}

}  // namespace

std::optional<float> gaussian_blur_radius(float sigma) {
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return std::nullopt;
  const float r = pool_cpu::ops::filter::extended_box_radius(sigma);
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

Result<DynamicImage> simd_zud_box_blur_xy(const DynamicImage& image, std::uint32_t p,
                                          std::uint8_t channels, const ModeText& mode, float rx,
                                          float ry) {
  auto dims = CheckedDims::create(image.width(), image.height(), channels);
  if (!dims) return fail(dims.error());
  const bool radii_ok = std::isfinite(rx) && std::isfinite(ry) && !(rx < 0.0f) && !(ry < 0.0f) &&
                        !(rx == 0.0f && ry == 0.0f);
  if (image_byte_length(image) != dims->byte_len || !radii_ok || p == 0)
    return fail(refusal("BoxBlur"));
  if (uniform_small(image, channels)) return copy_or_refuse(image, mode, "BoxBlur");
  record_pipeline_operation_path(PATH_VECTOR);
  const BlurParams px = pool_cpu::ops::filter::box_params(rx);
  const BlurParams py = pool_cpu::ops::filter::box_params(ry);
  const std::uint64_t w = dims->width, h = dims->height;
  const V v = image.variant();
  Counts n;
  if (channels == 3 && v == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}) && rx == 1.0f &&
      ry == 1.0f && p == 1) {
    // Two buffers, each counted, and no copy of the input.
    auto a = dims->alloc_buffer();
    if (!a) return fail(a.error());
    auto b = dims->alloc_buffer();
    if (!b) return fail(b.error());
    const auto [hb, ht] = radius_one_row_counts(w, h, 3 * w, 16);
    n.add(hb, ht);
    n.add(h * ceil_div(3 * w, 16));
    record(n);
    const auto src = image.as_bytes();
    auto r = run_passes(src, *a, *b, dims->width, dims->height, 3, 1, px, py);
    if (!r) return fail(r.error());
    return finish(image, std::move(*r == b->data() ? *b : *a), 3);
  }
  const bool rgba = channels == 4 && v == V::ImageRgba8 && no_mode_or_in(mode, {Mode::RGBA});
  if (rgba && px.r == 1 && py.r == 1) {
    const auto [hb, ht] = radius_one_row_counts(w, h, w, 4);
    for (std::uint32_t k = 0; k < p; ++k) n.add(hb, ht);
    for (std::uint32_t k = 0; k < p; ++k) n.add(h * ceil_div(w, 4));
  } else if (channels == 1 && v == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L}) && rx == 1.0f &&
             ry == 1.0f && p == 1) {
    n.add(h * line_blocks(w, px.r));
    n.add(h * ceil_div(w, 16));
  } else {
    for (std::uint32_t k = 0; k < p; ++k) n.add(h * line_blocks(w, px.r));
    for (std::uint32_t k = 0; k < p; ++k)
      n.add(rgba && py.r == 1 ? h * ceil_div(w, 4) : w * line_blocks(h, py.r));
  }
  record(n);
  return blur_into_buffers(image, *dims, p, px, py);
}

Result<DynamicImage> simd_zud_gaussian_blur_l_radius_one(const DynamicImage& image,
                                                         const ModeText& mode, float x) {
  return gaussian_radius_one(image, mode, x, RadiusOne::Grey);
}

Result<DynamicImage> simd_zud_gaussian_blur_la_radius_one(const DynamicImage& image,
                                                          const ModeText& mode, float x) {
  return gaussian_radius_one(image, mode, x, RadiusOne::GreyAlpha);
}

Result<DynamicImage> simd_zud_gaussian_blur_rgb_radius_one(const DynamicImage& image,
                                                           const ModeText& mode, float x) {
  return gaussian_radius_one(image, mode, x, RadiusOne::Rgb);
}

Result<DynamicImage> simd_box_blur(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  const auto c = native_byte_layout(image.variant(), mode);
  if (!c || image.width() == 0 || image.height() == 0) return fail(refusal("BoxBlur"));
  if (const auto* b = op.get_if<op::BoxBlur>()) {
    if (b->radius == 0) return copy_or_refuse(image, mode, "BoxBlur");
    const auto r = static_cast<float>(b->radius);
    return simd_zud_box_blur_xy(image, 1, *c, mode, r, r);
  }
  if (const auto* b = op.get_if<op::BoxBlurSeparable>()) {
    if (b->radius_x == 0.0f && b->radius_y == 0.0f) return copy_or_refuse(image, mode, "BoxBlur");
    return simd_zud_box_blur_xy(image, b->passes, *c, mode, b->radius_x, b->radius_y);
  }
  return fail(ZudError::value("expected BoxBlur op"));
}

Result<DynamicImage> simd_gaussian_blur(const DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode) {
  const auto* g = op.get_if<op::GaussianBlur>();
  if (g == nullptr) return fail(ZudError::value("expected GaussianBlur op"));
  const auto c = native_byte_layout(image.variant(), mode);
  if (!c || !std::isfinite(g->radius) || image.width() == 0 || image.height() == 0)
    return fail(refusal("GaussianBlur"));
  if (g->radius == 0.0f) return copy_or_refuse(image, mode, "GaussianBlur");
  const auto m = gaussian_blur_radius(std::fabs(g->radius));
  if (!m || !(*m > 0.0f)) return fail(refusal("GaussianBlur"));
  if (*m >= 1.0f && *m < 2.0f) {
    const V v = image.variant();
    if (v == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L}))
      return simd_zud_gaussian_blur_l_radius_one(image, mode, *m);
    if (v == V::ImageLumaA8 && mode == Mode::LA)
      return simd_zud_gaussian_blur_la_radius_one(image, mode, *m);
    if (v == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}))
      return simd_zud_gaussian_blur_rgb_radius_one(image, mode, *m);
  }
  return simd_zud_box_blur_xy(image, 3, *c, mode, *m, *m);
}

namespace {

bool sized(const DynamicImage& image) { return image.width() != 0 && image.height() != 0; }

bool byte_layout(const DynamicImage& image, const ModeText& mode) {
  return native_byte_layout(image.variant(), mode).has_value();
}

// The identity-copy stand-in of a zero radius, by shape: a strict byte layout
// of at least 16 bytes.
bool identity_fits(const SimdShape& s, const ModeText& mode) {
  const auto c = shape_native_byte_channels(s.kind, mode);
  if (!c) return false;
  const auto n = mul32(s.pixels(), *c);
  return n && *n >= 16;
}

bool gaussian_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const float radius = op.get_if<op::GaussianBlur>()->radius;
  if (radius == 0.0f) return has_vectorized_native_identity_copy(image, mode);
  const auto r = gaussian_blur_radius(std::fabs(radius));
  return r && *r > 0.0f && sized(image) && byte_layout(image, mode);
}

bool gaussian_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const float r = op.get_if<op::GaussianBlur>()->radius;
  if (r == 0.0f) return identity_fits(s, mode);
  return std::isfinite(r) && shape_native_byte_channels(s.kind, mode) && !s.empty();
}

bool box_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  if (op.get_if<op::BoxBlur>()->radius == 0) return has_vectorized_native_identity_copy(image, mode);
  return sized(image) && byte_layout(image, mode);
}

bool box_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  if (op.get_if<op::BoxBlur>()->radius == 0) return identity_fits(s, mode);
  return !s.empty() && shape_native_byte_channels(s.kind, mode);
}

bool separable_radii(const op::BoxBlurSeparable& b) {
  return b.passes != 0 && std::isfinite(b.radius_x) && std::isfinite(b.radius_y) &&
         !(b.radius_x < 0.0f) && !(b.radius_y < 0.0f);
}

bool separable_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* b = op.get_if<op::BoxBlurSeparable>();
  if (!byte_layout(image, mode) || !separable_radii(*b)) return false;
  if (b->radius_x == 0.0f && b->radius_y == 0.0f) return has_vectorized_native_identity_copy(image, mode);
  return sized(image);
}

bool separable_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* b = op.get_if<op::BoxBlurSeparable>();
  if (!shape_native_byte_channels(s.kind, mode) || !separable_radii(*b)) return false;
  if (b->radius_x == 0 && b->radius_y == 0) return identity_fits(s, mode);
  return !s.empty();
}

constexpr SimdOp ROWS[] = {
    {OpKind::GaussianBlur, simd_gaussian_blur, gaussian_image_rule, gaussian_shape_rule},
    {OpKind::BoxBlur, simd_box_blur, box_image_rule, box_shape_rule},
    {OpKind::BoxBlurSeparable, simd_box_blur, separable_image_rule, separable_shape_rule},
};

}  // namespace

std::span<const SimdOp> blur_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
