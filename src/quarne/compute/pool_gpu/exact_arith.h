// Exact arithmetic the float and 16-bit resize shaders perform on integer
// significands, replayed on the host: exact products and sums in 128 bits,
// rounding to f32 and to binary64 (ties to even, subnormals), the ordered
// double accumulation with a sticky bit, and the integer stores.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace quarne::compute::pool_gpu {

using u128 = unsigned __int128;

// magnitude × 2^exponent with a sign; a zero magnitude is +0.
struct ExactValue {
  u128 magnitude = 0;
  int exponent = 0;
  bool negative = false;
};

// The exact product of a finite f32 sample and a finite f64 weight.
ExactValue exact_product(std::uint32_t sample_bits, double weight);

// The exact product of an integer sample and a finite f64 weight.
ExactValue exact_product_int(std::int64_t sample, double weight);

// The exact sum of the terms aligned to their smallest exponent; none when
// the aligned sum would not fit in 128 bits.
std::optional<ExactValue> exact_sum(std::span<const ExactValue> terms);

// An exact value rounded once to f32 bits: infinity above the range, units
// of 2^-149 below it, ties to even.
std::uint32_t gpu_f64_u128_integer_to_f32(const ExactValue& v);
std::uint32_t gpu_f64_integer_to_f32(std::int64_t sum, int exponent);

// An exact value rounded once to binary64 bits.
std::uint64_t gpu_f64_ordered_round(const ExactValue& v);

// The accumulator of the ordered replay: binary64 bits, starting at +0.0.
// One tap: state + product, either fused (one rounding) or with the product
// rounded to binary64 first, the way the reference's blocks of 16 add.
std::uint64_t gpu_f64_ordered_add_product(std::uint64_t state, const ExactValue& product,
                                          bool separate_rounding);

// A binary64 state narrowed to f32 bits, ties to even.
std::uint32_t gpu_f64_ordered_state_to_f32(std::uint64_t state);

// An exact value rounded half away from zero; none outside the i32 range.
std::optional<std::int32_t> gpu_i_f64_integer_to_i32(const ExactValue& v);

// The two stored bytes of a rounded 16-bit grey sample: the low byte the
// remainder by 256 (0 for a negative value), the high byte the quotient
// clamped to 0..255.
struct Luma16Bytes {
  std::uint8_t low = 0, high = 0;
  bool operator==(const Luma16Bytes&) const = default;
};
Luma16Bytes luma16_store_bytes(std::int64_t rounded);

}  // namespace quarne::compute::pool_gpu
