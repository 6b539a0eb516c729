/*
 * Integer-only arithmetic on sign, 128-bit magnitude and power-of-two exponent, giving results as
 * raw bit patterns. Products are formed exactly, then either summed exactly and rounded once, or
 * folded one by one into a binary64 state that is rounded at each step. The exact sum does not
 * depend on the order of its terms, while the folded state does. Narrowing that state to f32
 * reuses the rounding of exact values. The functions share no state beyond what is passed between
 * them.
 */
#include "quarne/compute/pool_gpu/exact_arith.h"

#include <algorithm>
#include <bit>

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint64_t F64_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t F64_INF = 0x7ff0000000000000ull;
constexpr std::uint64_t F64_QNAN = 0x7ff8000000000000ull;
constexpr std::uint64_t F64_FRAC = (std::uint64_t{1} << 52) - 1;

// Zero has length 0, since countl_zero of a 64-bit zero is 64.
int bit_length(u128 m) {
  const auto hi = static_cast<std::uint64_t>(m >> 64);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(m));
}

// m / 2^s rounded to nearest, ties to even.
u128 round_shift(u128 m, int s) {
  // A shift of zero or less loses nothing; short significands are widened to their target width
  // this way.
  if (s <= 0) return m << -s;
  // Past 128 the quotient is below one half. At exactly 128 a plain shift would be undefined, so
  // the half is compared directly, and a tie goes to the even 0.
  if (s > 128) return 0;
  const u128 half = u128{1} << 127;
  if (s == 128) return m > half ? 1 : 0;
  u128 q = m >> s;
  const u128 rem = m & ((u128{1} << s) - 1);
  const u128 h = u128{1} << (s - 1);
  // With s = 2, m = 10 is a tie on q = 2 and stays 2, while m = 14 is a tie on q = 3 and becomes
  // 4.
  if (rem > h || (rem == h && (q & 1) != 0)) ++q;
  return q;
}

// Subnormals have no hidden bit and share the exponent -1074. 1.0 decodes to 2^52 with exponent
// -52. Infinities and NaNs are not told apart here, so callers must rule them out first.
ExactValue decode_f64(std::uint64_t bits) {
  const int e = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t frac = bits & F64_FRAC;
  ExactValue v;
  v.negative = (bits & F64_SIGN) != 0;
  v.magnitude = e == 0 ? frac : (frac | (std::uint64_t{1} << 52));
  v.exponent = e == 0 ? -1074 : e - 1075;
  return v;
}

bool f64_is_nan(std::uint64_t b) { return (b & ~F64_SIGN) > F64_INF; }
bool f64_is_inf(std::uint64_t b) { return (b & ~F64_SIGN) == F64_INF; }
bool f64_is_zero(std::uint64_t b) { return (b & ~F64_SIGN) == 0; }

}  // namespace

ExactValue exact_product(std::uint32_t sample_bits, double weight) {
  const int se = static_cast<int>((sample_bits >> 23) & 0xff);
  const std::uint32_t sf = sample_bits & 0x7fffff;
  const std::uint64_t s_sig = se == 0 ? sf : (sf | 0x800000u);
  const int s_exp = se == 0 ? -149 : se - 150;
  const ExactValue w = decode_f64(std::bit_cast<std::uint64_t>(weight));
  // At most 24 by 53 bits, so the product needs no more than 77 of the 128.
  const u128 m = u128{s_sig} * w.magnitude;
  if (m == 0) return {};
  return {m, s_exp + w.exponent, ((sample_bits >> 31) != 0) != w.negative};
}

ExactValue exact_product_int(std::int64_t sample, double weight) {
  const bool neg = sample < 0;
  // Negating as unsigned keeps the most negative sample defined: its magnitude is 2^63.
  const std::uint64_t mag =
      neg ? 0 - static_cast<std::uint64_t>(sample) : static_cast<std::uint64_t>(sample);
  const ExactValue w = decode_f64(std::bit_cast<std::uint64_t>(weight));
  const u128 m = u128{mag} * w.magnitude;
  if (m == 0) return {};
  return {m, w.exponent, neg != w.negative};
}

// Positive and negative terms gather separately, so an overflow shows as a wrap; none is returned
// even if the two sides would have cancelled. For 3 and -1 × 2^-2, low is -2, pos 12 and neg 1,
// which gives 11 × 2^-2.
std::optional<ExactValue> exact_sum(std::span<const ExactValue> terms) {
  bool any = false;
  int low = 0;
  for (const ExactValue& t : terms)
    if (t.magnitude != 0 && (!any || t.exponent < low)) low = t.exponent, any = true;
  if (!any) return ExactValue{};
  u128 pos = 0, neg = 0;
  for (const ExactValue& t : terms) {
    if (t.magnitude == 0) continue;
    const int shift = t.exponent - low;
    if (shift > 127 || bit_length(t.magnitude) + shift > 128) return std::nullopt;
    const u128 a = t.magnitude << shift;
    u128& acc = t.negative ? neg : pos;
    if (acc + a < acc) return std::nullopt;
    acc += a;
  }
  if (pos == neg) return ExactValue{};
  return pos > neg ? ExactValue{pos - neg, low, false} : ExactValue{neg - pos, low, true};
}

std::uint32_t gpu_f64_u128_integer_to_f32(const ExactValue& v) {
  if (v.magnitude == 0) return 0;
  const std::uint32_t sign = v.negative ? 0x80000000u : 0u;
  const int len = bit_length(v.magnitude);
  // The exponent of the top set bit: 5 × 2^0 has length 3, so e is 2.
  int e = v.exponent + len - 1;
  if (e > 127) return sign | 0x7f800000u;
  // Units of 2^-149; 2^23 units is the smallest normal, encoded alike.
  if (e < -126) return sign | static_cast<std::uint32_t>(round_shift(v.magnitude, -149 - v.exponent));
  u128 sig = round_shift(v.magnitude, len - 24);
  // Rounding can carry into a 25th bit: 2^25 - 1 rounds to 2^24 units of 2, so the significand is
  // halved and e goes from 24 to 25. That carry can also pass the largest exponent, hence the
  // second range check.
  if (sig == (u128{1} << 24)) sig >>= 1, ++e;
  if (e > 127) return sign | 0x7f800000u;
  return sign | (static_cast<std::uint32_t>(e + 127) << 23) |
         (static_cast<std::uint32_t>(sig) & 0x7fffffu);
}

std::uint32_t gpu_f64_integer_to_f32(std::int64_t sum, int exponent) {
  const bool neg = sum < 0;
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(sum) : static_cast<std::uint64_t>(sum);
  return gpu_f64_u128_integer_to_f32({mag, exponent, neg});
}

std::uint64_t gpu_f64_ordered_round(const ExactValue& v) {
  if (v.magnitude == 0) return 0;
  const std::uint64_t sign = v.negative ? F64_SIGN : 0;
  const int len = bit_length(v.magnitude);
  int e = v.exponent + len - 1;
  if (e > 1023) return sign | F64_INF;
  if (e < -1022)
    return sign | static_cast<std::uint64_t>(round_shift(v.magnitude, -1074 - v.exponent));
  u128 sig = round_shift(v.magnitude, len - 53);
  if (sig == (u128{1} << 53)) sig >>= 1, ++e;
  if (e > 1023) return sign | F64_INF;
  return sign | (static_cast<std::uint64_t>(e + 1023) << 52) |
         (static_cast<std::uint64_t>(sig) & F64_FRAC);
}

std::uint64_t gpu_f64_ordered_add_product(std::uint64_t state, const ExactValue& product,
                                          bool separate_rounding) {
  if (f64_is_nan(state) || product.magnitude == 0) return state;
  ExactValue b = product;
  if (separate_rounding) {
    const std::uint64_t p = gpu_f64_ordered_round(product);
    if (f64_is_inf(p)) {
      if (!f64_is_inf(state)) return p;
      return (p == state) ? state : F64_QNAN;
    }
    if (f64_is_inf(state)) return state;
    if (f64_is_zero(p)) {
      // x + (±0) is x, and -0 only when both zeros are negative.
      if (!f64_is_zero(state)) return state;
      return (state & p & F64_SIGN) != 0 ? F64_SIGN : 0;
    }
    if (f64_is_zero(state)) return p;
    // The addition continues from the rounded product, so the final rounding is the second one.
    b = decode_f64(p);
  } else {
    if (f64_is_inf(state)) return state;
    if (f64_is_zero(state)) return gpu_f64_ordered_round(product);
  }
  const ExactValue a = decode_f64(state);
  // Align both below the higher top bit, which lands on bit 126; the bits
  // the smaller operand loses survive as one sticky bit.
  const int top = std::max(a.exponent + bit_length(a.magnitude), b.exponent + bit_length(b.magnitude)) - 1;
  // Bit 127 stays free for the carry when two magnitudes of the same sign are added.
  const int common = top - 126;
  auto align = [common](const ExactValue& x) -> u128 {
    if (x.exponent >= common) return x.magnitude << (x.exponent - common);
    const int s = common - x.exponent;
    // Shifting by 128 or more is undefined; an operand that far down leaves only its sticky bit.
    if (s >= 128) return x.magnitude != 0 ? 1 : 0;
    const u128 lost = x.magnitude & ((u128{1} << s) - 1);
    return (x.magnitude >> s) | (lost != 0 ? 1 : 0);
  };
  const u128 ma = align(a), mb = align(b);
  // Equal magnitudes of opposite sign match no branch below and leave +0.
  ExactValue sum{0, common, false};
  if (a.negative == b.negative) sum = {ma + mb, common, a.negative};
  else if (ma > mb) sum = {ma - mb, common, a.negative};
  else if (mb > ma) sum = {mb - ma, common, b.negative};
  return gpu_f64_ordered_round(sum);
}

std::uint32_t gpu_f64_ordered_state_to_f32(std::uint64_t state) {
  const std::uint32_t sign = (state & F64_SIGN) != 0 ? 0x80000000u : 0u;
  // Special values go first, because decoding would read an infinity as a finite number and the
  // exact form would lose the sign of a zero.
  if (f64_is_nan(state)) return 0x7fc00000u;
  if (f64_is_inf(state)) return sign | 0x7f800000u;
  if (f64_is_zero(state)) return sign;
  return gpu_f64_u128_integer_to_f32(decode_f64(state));
}

std::optional<std::int32_t> gpu_i_f64_integer_to_i32(const ExactValue& v) {
  if (v.magnitude == 0) return 0;
  u128 q = 0;
  if (v.exponent >= 0) {
    // A coarse bound that keeps the left shift in range; the exact limit is tested below.
    if (bit_length(v.magnitude) + v.exponent > 33) return std::nullopt;
    q = v.magnitude << v.exponent;
  } else {
    const int s = -v.exponent;
    if (s == 128) q = v.magnitude >= (u128{1} << 127) ? 1 : 0;
    else if (s < 128) {
      q = v.magnitude >> s;
      // Comparing magnitudes sends ties away from zero on both sides: -5 × 2^-1 has q = 2 and
      // remainder 1, and becomes -3.
      if ((v.magnitude & ((u128{1} << s) - 1)) >= (u128{1} << (s - 1))) ++q;
    }
  }
  // The negative side reaches one further, so -2^31 is accepted and 2^31 is not.
  const u128 limit = v.negative ? (u128{1} << 31) : (u128{1} << 31) - 1;
  if (q > limit) return std::nullopt;
  const auto m = static_cast<std::int64_t>(q);
  return static_cast<std::int32_t>(v.negative ? -m : m);
}

Luma16Bytes luma16_store_bytes(std::int64_t rounded) {
  // Only the high byte saturates: 65536 stores low 0 and high 255.
  const std::int64_t high = std::clamp<std::int64_t>(rounded / 256, 0, 255);
  return {static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded % 256),
          static_cast<std::uint8_t>(high)};
}

}  // namespace quarne::compute::pool_gpu
