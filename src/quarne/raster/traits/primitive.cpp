#include "quarne/raster/traits/primitive.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarne::raster::traits {

float f64_to_f32(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << 31;
  if (std::isnan(v)) {
    const auto payload = static_cast<std::uint32_t>((bits & 0x000F'FFFF'FFFF'FFFFull) >> 29);
    return std::bit_cast<float>(sign | 0x7FC0'0000u | payload);
  }
  // Out-of-range conversion is undefined in C++; decide the overflow here.
  // The largest float is 2^128 - 2^104; halfway from it to 2^128 rounds to
  // even, i.e. up, and everything below that halfway point rounds down to it.
  constexpr double OVERFLOW_AT = 0x1p128 - 0x1p103;
  const double mag = std::fabs(v);
  if (mag >= OVERFLOW_AT) return std::bit_cast<float>(sign | 0x7F80'0000u);
  if (mag > static_cast<double>(std::numeric_limits<float>::max()))
    return std::bit_cast<float>(sign | 0x7F7F'FFFFu);
  return static_cast<float>(v);
}

}  // namespace quarne::raster::traits
