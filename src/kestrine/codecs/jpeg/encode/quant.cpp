#include "kestrine/codecs/jpeg/encode/quant.h"

#include <algorithm>

namespace kestrine::codecs::jpeg::encode {

const std::array<std::uint8_t, 64> BASE_LUMA = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

const std::array<std::uint8_t, 64> BASE_CHROMA = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

QuantTable scaled_table(const std::array<std::uint8_t, 64>& base, std::optional<std::uint8_t> quality) {
  std::uint32_t q = quality.value_or(75);
  q = q == 0 ? 1 : std::min<std::uint32_t>(q, 100);
  const std::uint32_t s = q < 50 ? 5000 / q : 200 - 2 * q;
  QuantTable t{};
  for (std::size_t k = 0; k < 64; ++k)
    t[k] = static_cast<std::uint16_t>(std::clamp<std::uint32_t>((base[k] * s + 50) / 100, 1, 255));
  return t;
}

QuantDivisors quant_divisors(const QuantTable& table) {
  QuantDivisors d;
  for (std::size_t k = 0; k < 64; ++k) {
    const std::uint64_t div = 8u * table[k];
    d.divisor[k] = static_cast<std::uint32_t>(div);
    d.reciprocal[k] = static_cast<std::uint32_t>((div + (std::uint64_t{1} << 32) - 1) / div);
    d.divisor_rows[k] = static_cast<std::uint16_t>(div);
    d.reciprocal_rows[k] = static_cast<std::uint16_t>(((std::uint64_t{1} << 16) + div - 1) / div);
  }
  return d;
}

}  // namespace kestrine::codecs::jpeg::encode
