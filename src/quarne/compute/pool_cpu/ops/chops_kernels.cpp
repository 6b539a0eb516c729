/*
 * Computes rows of combined bytes, with vectors for the bulk and a scalar tail. combine_bytes
 * turns the run-time rule into one template instance per call, so the rule is not chosen again for
 * each vector; soft light first runs 32-byte steps where the processor allows. The scaled path has
 * two stages: scaled_rule prepares a table and, if possible, an integer shift form, then
 * combine_scaled uses them for each row. Vector and scalar forms must agree on every byte, or
 * results would change with the row length.
 */
#include "quarne/compute/pool_cpu/ops/chops_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/chops_vectors.h"

#include "common/checked.h"

namespace quarne::compute::pool_cpu::ops::chops {

namespace hn = hwy::HWY_NAMESPACE;
namespace {
using namespace vec;
// The loop bound keeps loads and stores inside n bytes; the remaining 0 to 15 bytes go through
// apply_rule.
template <ByteRule R>
void combine_fixed(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  const D8 d;
  std::size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(rule16<R>(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
  for (; i < n; ++i) out[i] = apply_rule(R, a[i], b[i]);
}

// soft_light16 on 256-bit registers, where the processor has them: the same
// 16-bit lane arithmetic over 32 bytes a step, the tail left to the caller.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i div255_wide(__m256i v) {
  // The cast makes 32897 a negative short, but mulhi_epu16 reads the same bits as unsigned. It
  // yields the product's upper 16 bits, so 7 more bits complete the shift by 23.
  return _mm256_srli_epi16(_mm256_mulhi_epu16(v, _mm256_set1_epi16(static_cast<short>(32897))), 7);
}

// x is the first image's lane, y the operand's. For 100 and 200: s = 255 - 33 = 222, and the
// result is 47 + 87 = 134. (255 - x) × x is at most 16256, so it fits a lane before the
// multiplication by y.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i soft_light_lanes(__m256i x, __m256i y) {
  const __m256i c255 = _mm256_set1_epi16(255);
  const __m256i nx = _mm256_sub_epi16(c255, x);
  const __m256i s = _mm256_sub_epi16(c255, div255_wide(_mm256_mullo_epi16(nx, _mm256_sub_epi16(c255, y))));
  return _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_mullo_epi16(nx, x), y),
                          div255_wide(_mm256_mullo_epi16(x, s)));
}

// Call only after has_avx2, as other processors cannot run these instructions. Returns the number
// of bytes written, a multiple of 32.
[[gnu::target("avx2")]] std::size_t soft_light_wide(const std::uint8_t* a, const std::uint8_t* b,
                                                    std::uint8_t* out, std::size_t n) {
  const __m256i lo_mask = _mm256_set1_epi16(0x00FF);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Even bytes are masked to the low half of each lane so that they cannot spill into the odd
    // bytes joined in below.
    const __m256i lo = _mm256_and_si256(
        soft_light_lanes(_mm256_and_si256(va, lo_mask), _mm256_and_si256(vb, lo_mask)), lo_mask);
    const __m256i hi = soft_light_lanes(_mm256_srli_epi16(va, 8), _mm256_srli_epi16(vb, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(lo, _mm256_slli_epi16(hi, 8)));
  }
  return i;
}

bool has_avx2() {
  return __builtin_cpu_supports("avx2");
}

}  // namespace

void combine_bytes_scalar(ByteRule r, const std::uint8_t* a, const std::uint8_t* b,
                          std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = apply_rule(r, a[i], b[i]);
}

void combine_bytes(ByteRule r, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                   std::size_t n) {
  if (r == ByteRule::SoftLight && has_avx2()) {
    // For n = 85 this does 64 bytes, then combine_fixed does 16 as a vector and 5 one by one.
    const std::size_t done = soft_light_wide(a, b, out, n);
    return combine_fixed<ByteRule::SoftLight>(a + done, b + done, out + done, n - done);
  }
  switch (r) {
#define QUARNE_RULE(X) \
  case ByteRule::X: return combine_fixed<ByteRule::X>(a, b, out, n);
    QUARNE_BYTE_RULES(QUARNE_RULE)
#undef QUARNE_RULE
  }
}

namespace {
// A zero scale needs no special case: 0 / 0 is NaN and gives 0, while other sums become infinite
// and are clamped. The NaN test comes first because NaN would pass both comparisons.
std::uint8_t scaled_value(int s, float scale, float offset) {
  const float t = static_cast<float>(s) / scale;
  float u = t + offset;
  if (std::isnan(u)) return 0;
  if (u < 0.0f) u = 0.0f;
  if (u > 255.0f) u = 255.0f;
  return common::saturating_cast<std::uint8_t>(u);  // truncates toward zero
}
}  // namespace

std::uint8_t scaled_byte(bool subtract, std::uint8_t a, std::uint8_t b, float scale, float offset) {
  return scaled_value(subtract ? int{a} - int{b} : int{a} + int{b}, scale, offset);
}

ScaledRule scaled_rule(float scale, float offset) {
  ScaledRule r;
  for (int s = -255; s <= 510; ++s)
    r.table[static_cast<std::size_t>(s + 255)] = scaled_value(s, scale, offset);
  int e = 0;
  // frexp returns a fraction in [0.5, 1), exactly 0.5 for a power of two. Scale 4 is 0.5 × 2^3, so
  // e = 3 and k = 2.
  const bool power_of_two = std::isfinite(scale) && scale > 0 && std::frexp(scale, &e) == 0.5f;
  const int k = e - 1;  // scale = 2^k
  // Shifted sums lie within ±2040, so an offset beyond ±4096 decides the
  // clamp alone and the 16-bit lanes never overflow.
  if (power_of_two && k >= -2 && k <= 15 && std::isfinite(offset) && std::trunc(offset) == offset) {
    r.shifted = true;
    r.shift = k;
    r.offset = static_cast<std::int16_t>(offset < -4096.0f ? -4096 : offset > 4096.0f ? 4096 : offset);
  }
  return r;
}

namespace {

using DI16 = hn::Full128<std::int16_t>;

// clamp((x ± y) shifted + offset, 0, 255) on 16-bit lanes holding bytes.
inline hn::Vec128<std::int16_t> shifted_lanes(hn::Vec128<std::int16_t> x, hn::Vec128<std::int16_t> y,
                                              bool subtract, int shift, std::int16_t offset) {
  const DI16 d;
  auto s = subtract ? hn::Sub(x, y) : hn::Add(x, y);
  // The right shift rounds down where the float path truncates, yet both agree after the clamp.
  // With s = -3, scale 2 and offset 10, floats give 8.5, hence 8; the shift gives -2 + 10 = 8.
  s = shift >= 0 ? hn::ShiftRightSame(s, shift) : hn::ShiftLeftSame(s, -shift);
  s = hn::SaturatedAdd(s, hn::Set(d, offset));
  return hn::Min(hn::Max(s, hn::Zero(d)), hn::Set(d, 255));
}

}  // namespace

void combine_scaled(const ScaledRule& rule, bool subtract, const std::uint8_t* a,
                    const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  if (rule.shifted) {
    const D8 d8;
    const DI16 d16;
    const auto lo_mask = hn::Set(d16, 0x00FF);
    for (; i + L <= n; i += L) {
      const auto wa = hn::BitCast(d16, hn::LoadU(d8, a + i));
      const auto wb = hn::BitCast(d16, hn::LoadU(d8, b + i));
      const auto lo = shifted_lanes(hn::And(wa, lo_mask), hn::And(wb, lo_mask), subtract,
                                    rule.shift, rule.offset);
      // Shifted as unsigned lanes: a signed shift would turn odd bytes from 128 up into negative
      // numbers.
      const auto hi = shifted_lanes(hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(D16(), wa))),
                                    hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(D16(), wb))),
                                    subtract, rule.shift, rule.offset);
      hn::StoreU(hn::BitCast(d8, hn::Or(lo, hn::ShiftLeft<8>(hi))), d8, out + i);
    }
  }
  // Finishes the vector tail, or does the whole row if the rule has no shift form.
  const auto& table = rule.table;
  if (subtract) {
    // 255 is added before b is subtracted, so the unsigned index cannot wrap: 10 and 200 read
    // entry 65, which holds s = -190.
    for (; i < n; ++i) out[i] = table[std::size_t{a[i]} + 255 - b[i]];
  } else {
    for (; i < n; ++i) out[i] = table[std::size_t{a[i]} + b[i] + 255];
  }
}

}  // namespace quarne::compute::pool_cpu::ops::chops
