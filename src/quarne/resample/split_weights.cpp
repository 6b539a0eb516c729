#include "quarne/resample/split_weights.h"

#include <cstring>

#include <immintrin.h>

namespace quarne::resample {

namespace {

constexpr int LOW_BITS = 11;
constexpr std::int32_t HALF32 = std::int32_t{1} << (PRECISION_BITS - 1);

// Bytes of pixels 0, 1 (low half) and 2, 3 (high half) of a 16-byte load as
// 16-bit lanes, channel by channel in pairs of taps: c0(t), c0(t+1), c1(t), …
// A missing fourth channel reads 0.
template <std::size_t C>
[[gnu::target("avx2")]] __m256i pair_mask() {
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

// The sums of one output of R rows: the groups' high and low products, then
// recombined, the two halves (taps t, t+1 and t+2, t+3) added, rounded,
// shifted and saturated to bytes as the plain sums are.
template <std::size_t C, int R>
[[gnu::target("avx2")]] void split_kernel(const std::uint8_t* const* src, std::uint8_t* const* dst,
                                          const std::uint32_t* outputs,
                                          const std::size_t* first_byte,
                                          const std::uint32_t* group_end,
                                          const std::int16_t* lanes, std::size_t count) {
  const __m256i mask = pair_mask<C>();
  const __m128i half = _mm_set1_epi32(HALF32);
  std::uint32_t g = 0;
  for (std::size_t i = 0; i < count; ++i) {
    __m256i hi[R], lo[R];
    for (int r = 0; r < R; ++r) hi[r] = lo[r] = _mm256_setzero_si256();
    std::size_t off = first_byte[i];
    for (; g < group_end[i]; ++g, off += 4 * C) {
      const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 32 * g));
      const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 32 * g + 16));
      for (int r = 0; r < R; ++r) {
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + off))),
            mask);
        hi[r] = _mm256_add_epi32(hi[r], _mm256_madd_epi16(v, wh));
        lo[r] = _mm256_add_epi32(lo[r], _mm256_madd_epi16(v, wl));
      }
    }
    const std::size_t at = std::size_t{outputs[i]} * C;
    for (int r = 0; r < R; ++r) {
      const __m256i s = _mm256_add_epi32(_mm256_slli_epi32(hi[r], LOW_BITS), lo[r]);
      __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
      t = _mm_srai_epi32(_mm_add_epi32(t, half), PRECISION_BITS);
      t = _mm_packus_epi32(t, t);
      t = _mm_packus_epi16(t, t);
      const auto px = static_cast<std::uint32_t>(_mm_cvtsi128_si32(t));
      std::memcpy(dst[r] + at, &px, C);
    }
  }
}

template <std::size_t C>
void split_rows(const std::uint8_t* const* src, std::uint8_t* const* dst, int rows,
                const std::uint32_t* outputs, const std::size_t* first_byte,
                const std::uint32_t* group_end, const std::int16_t* lanes, std::size_t count) {
  for (int r = 0; r < rows;) {
    if (rows - r >= 4) {
      split_kernel<C, 4>(src + r, dst + r, outputs, first_byte, group_end, lanes, count);
      r += 4;
    } else {
      split_kernel<C, 1>(src + r, dst + r, outputs, first_byte, group_end, lanes, count);
      r += 1;
    }
  }
}

}  // namespace

SplitWeights::SplitWeights(const FilterCoeffs& c, std::uint32_t out_width, std::size_t channels,
                           std::size_t src_len)
    : channels_(channels) {
  usable_ = (channels == 3 || channels == 4) && __builtin_cpu_supports("avx2");
  if (!usable_) return;
  // Halves must fit 16 bits: |w| < 2^26 (narrow records are far inside).
  constexpr std::int64_t LIMIT = std::int64_t{1} << 26;
  std::uint32_t groups = 0;
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const std::size_t n = c.tap_count[x], first = c.first_tap[x];
    const std::size_t g = (n + 3) / 4;
    const std::int64_t* w = c.weights.data() + c.weight_offset[x];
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
        const std::size_t j = 4 * k + (lane >= 8 ? 2 : 0) + (lane & 1);
        const std::int64_t v = j < n ? w[j] : 0;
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
                  lanes_.data(), outputs_.size());
  else
    split_rows<4>(src, dst, rows, outputs_.data(), first_byte_.data(), group_end_.data(),
                  lanes_.data(), outputs_.size());
}

}  // namespace quarne::resample
