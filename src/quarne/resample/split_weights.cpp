/*
 * Computes the horizontal 8-bit pass of three- and four-channel rows with 256-bit multiply-adds.
 * The constructor sorts the outputs: those whose loads and weights suit the kernel get their
 * weights cut into groups of four taps, the rest go to skipped_. run() then takes one, two or four
 * rows at a time through the same groups, summing, rounding and saturating each output. It may be
 * called only when usable() is true, and the caller must fill the skipped outputs after run(),
 * since a three-channel store can write zeros past its own four pixels.
 */
#include "quarne/resample/split_weights.h"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

namespace quarne::resample {

namespace {

constexpr int LOW_BITS = 11;
// Half an output step, added before the arithmetic right shift so that the shift rounds to nearest
// instead of down.
constexpr std::int32_t HALF32 = std::int32_t{1} << (PRECISION_BITS - 1);

// Bytes of pixels 0, 1 (low half) and 2, 3 (high half) of a 16-byte load as
// 16-bit lanes, channel by channel in pairs of taps: c0(t), c0(t+1), c1(t), …
// A missing fourth channel reads 0.
template <std::size_t C>
[[gnu::target("avx2")]] __m256i pair_mask() {
  // The shuffle picks bytes only within its own 128-bit half, so the load is broadcast to both and
  // the high half selects pixels 2 and 3. With C = 3, half 1, k = 2, t = 1: pixel 3, lane 26,
  // source byte 3 × 3 + 2 = 11. An index of -128 makes the shuffle write 0, which widens each byte
  // to 16 bits.
  alignas(32) std::int8_t m[32];
  for (int half = 0; half < 2; ++half)
    for (int k = 0; k < 4; ++k)
      for (int t = 0; t < 2; ++t) {
        const int pixel = 2 * half + t;
        const int lane = half * 16 + k * 4 + t * 2;
        m[lane] = k < static_cast<int>(C) ? static_cast<std::int8_t>(pixel * C + k) : -128;
        m[lane + 1] = -128;
      }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// Sums of one output, rows at once: per group of four taps the high and low
// products recombined; the two 128-bit halves (taps t, t+1 and t+2, t+3)
// still to be added.
template <std::size_t C, int R>
[[gnu::target("avx2"), gnu::always_inline]] inline void output_sums(
    const std::uint8_t* const* src, const std::size_t* first_byte, const std::uint32_t* group_end,
    const std::int16_t* lanes, std::size_t i, __m256i mask, __m256i (&s)[R]) {
  // group_end holds running totals, so an output's groups begin where the previous output's end.
  const std::uint32_t g0 = i == 0 ? 0 : group_end[i - 1];
  const std::int16_t* w = lanes + 32 * std::size_t{g0};
  std::size_t off = first_byte[i];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) s[r] = _mm256_setzero_si256();
  for (std::uint32_t g = g0; g < group_end[i]; ++g, w += 32, off += 4 * C) {
    const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      // Reads 16 bytes even where a three-channel group uses 12; the constructor admits only
      // outputs whose last load ends inside the row.
      const __m256i v = _mm256_shuffle_epi8(
          _mm256_broadcastsi128_si256(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + off))),
          mask);
      // The shift and the additions may wrap on the way; modulo 2^32 the total still comes out
      // exact when it fits 32 bits.
      const __m256i hi = _mm256_slli_epi32(_mm256_madd_epi16(v, wh), LOW_BITS);
      s[r] = _mm256_add_epi32(s[r], _mm256_add_epi32(hi, _mm256_madd_epi16(v, wl)));
    }
  }
}

// Two outputs' sums as [a | b], halves added and rounded, shifted.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_sums(__m256i a, __m256i b) {
  // 0x20 gathers the low halves of a and b, 0x31 the high halves, so one addition completes both
  // outputs.
  const __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                     _mm256_permute2x128_si256(a, b, 0x31));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(HALF32)), PRECISION_BITS);
}

// Every output of R rows: runs of four neighbouring outputs are saturated
// to bytes together (the shifted sums lie within ±512, so the unsigned packs
// saturate them as the plain form clamps) and stored as one vector; others
// one by one.
template <std::size_t C, int R>
[[gnu::target("avx2")]] void split_kernel(const std::uint8_t* const* src, std::uint8_t* const* dst,
                                          const std::uint32_t* outputs,
                                          const std::size_t* first_byte,
                                          const std::uint32_t* group_end,
                                          const std::int16_t* lanes, std::size_t count,
                                          std::size_t row_bytes) {
  const __m256i mask = pair_mask<C>();
  // The packs work per 128-bit half and leave the pixels as 0, 2, 0, 2 | 1, 3, 1, 3; this order
  // brings 0, 1, 2, 3 into the low 16 bytes.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Four pixels of four bytes into the first twelve bytes.
  const __m128i pack3 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t i = 0;
  while (i < count) {
    const std::size_t at = std::size_t{outputs[i]} * C;
    // outputs ascends strictly, so a difference of 3 proves four neighbours. With 3, 4, 6, 7 the
    // test fails and output 3 is done alone.
    if (i + 4 <= count && outputs[i + 3] == outputs[i] + 3) {
      __m256i a[R], b[R], ab[R];
      output_sums<C, R>(src, first_byte, group_end, lanes, i, mask, a);
      output_sums<C, R>(src, first_byte, group_end, lanes, i + 1, mask, b);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) ab[r] = pair_sums(a[r], b[r]);
      output_sums<C, R>(src, first_byte, group_end, lanes, i + 2, mask, a);
      output_sums<C, R>(src, first_byte, group_end, lanes, i + 3, mask, b);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256i words = _mm256_packus_epi32(ab[r], pair_sums(a[r], b[r]));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
        __m128i px = _mm256_castsi256_si128(bytes);
        if constexpr (C == 3) {
          px = _mm_shuffle_epi8(px, pack3);
          // The full store puts four zero bytes after the twelve wanted, over later pixels, so
          // outputs must be done in ascending order. At the row's end (a four-pixel row: 0 + 16 >
          // 12) two stores of 8 and 4 bytes write exactly twelve.
          if (at + 16 <= row_bytes) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + at), px);
          } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[r] + at), px);
            const auto tail = static_cast<std::uint32_t>(_mm_extract_epi32(px, 2));
            std::memcpy(dst[r] + at + 8, &tail, 4);
          }
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + at), px);
        }
      }
      i += 4;
      continue;
    }
    __m256i a[R];
    output_sums<C, R>(src, first_byte, group_end, lanes, i, mask, a);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256i t = pair_sums(a[r], a[r]);
      const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(t), _mm256_castsi256_si128(t));
      const auto px = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
      std::memcpy(dst[r] + at, &px, C);
    }
    ++i;
  }
}

template <std::size_t C>
void split_rows(const std::uint8_t* const* src, std::uint8_t* const* dst, int rows,
                const std::uint32_t* outputs, const std::size_t* first_byte,
                const std::uint32_t* group_end, const std::int16_t* lanes, std::size_t count,
                std::size_t row_bytes) {
  for (int r = 0; r < rows;) {
    // Seven rows go as 4, 2 and 1.
    const int n = rows - r >= 4 ? 4 : rows - r >= 2 ? 2 : 1;
    auto kernel = n == 4 ? split_kernel<C, 4> : n == 2 ? split_kernel<C, 2> : split_kernel<C, 1>;
    kernel(src + r, dst + r, outputs, first_byte, group_end, lanes, count, row_bytes);
    r += n;
  }
}

}  // namespace

SplitWeights::SplitWeights(const FilterCoeffs& c, std::uint32_t out_width, std::size_t channels,
                           std::size_t src_len)
    : channels_(channels), row_bytes_(std::size_t{out_width} * channels) {
  // When this is false both lists stay empty, so an empty skipped() says nothing unless usable()
  // is true.
  usable_ = (channels == 3 || channels == 4) && __builtin_cpu_supports("avx2");
  if (!usable_) return;
  // Halves must fit 16 bits: |w| < 2^26 (narrow records are far inside).
  constexpr std::int64_t LIMIT = std::int64_t{1} << 26;
  std::uint32_t groups = 0;
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const std::size_t n = c.tap_count[x], first = c.first_tap[x];
    const std::size_t g = (n + 3) / 4;
    const std::int64_t* w = c.weights.data() + c.weight_offset[x];
    // The last group's load must end within the row. With 3 channels, first = 10 and n = 5, g is 2
    // and the load ends at 14 × 3 + 16 = 58, so a 57-byte row skips this output although its taps
    // end at byte 45. Testing n > 0 first keeps g - 1 from wrapping.
    bool fits = n > 0 && (first + 4 * (g - 1)) * channels + 16 <= src_len;
    for (std::size_t j = 0; fits && j < n; ++j) fits = w[j] > -LIMIT && w[j] < LIMIT;
    if (!fits) {
      skipped_.push_back(x);
      continue;
    }
    outputs_.push_back(x);
    first_byte_.push_back(first * channels);
    groups += static_cast<std::uint32_t>(g);
    group_end_.push_back(groups);
    for (std::size_t k = 0; k < g; ++k) {
      std::int16_t h[16], l[16];
      for (int lane = 0; lane < 16; ++lane) {
        // Matches the lane order of pair_mask: two taps alternate across the four channels of a
        // half. Group 1, lane 11 takes tap 4 + 2 + 1 = 7.
        const std::size_t j = 4 * k + (lane >= 8 ? 2 : 0) + (lane & 1);
        // Taps past the last weigh 0, so the extra pixels of a part-filled group add nothing.
        const std::int64_t v = j < n ? w[j] : 0;
        // The shift rounds down, which keeps the low half non-negative: -3 becomes -1 and 2045,
        // and -2048 + 2045 = -3.
        h[lane] = static_cast<std::int16_t>(v >> LOW_BITS);
        l[lane] = static_cast<std::int16_t>(v & ((1 << LOW_BITS) - 1));
      }
      lanes_.insert(lanes_.end(), h, h + 16);
      lanes_.insert(lanes_.end(), l, l + 16);
    }
  }
}

void SplitWeights::run(const std::uint8_t* const* src, std::uint8_t* const* dst, int rows) const {
  if (channels_ == 3)
    split_rows<3>(src, dst, rows, outputs_.data(), first_byte_.data(), group_end_.data(),
                  lanes_.data(), outputs_.size(), row_bytes_);
  else
    split_rows<4>(src, dst, rows, outputs_.data(), first_byte_.data(), group_end_.data(),
                  lanes_.data(), outputs_.size(), row_bytes_);
}

}  // namespace quarne::resample
