// Quality-scaled quantisation tables, their divisor records and the
// rounding quantiser every encoding road shares.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kestrine::codecs::jpeg::encode {

using QuantTable = std::array<std::uint16_t, 64>;  // natural order, 1..255

struct QuantDivisors {
  std::array<std::uint32_t, 64> divisor{};
  std::array<std::uint32_t, 64> reciprocal{};
  // The divisor and ceil(2^16 / divisor) in 16 bits, for the lanes.
  std::array<std::uint16_t, 64> divisor_rows{};
  std::array<std::uint16_t, 64> reciprocal_rows{};
};

// Base tables of ITU-T T.81 Annex K, natural order.
extern const std::array<std::uint8_t, 64> BASE_LUMA;
extern const std::array<std::uint8_t, 64> BASE_CHROMA;

// `quality` absent means 75; 0 counts as 1 and values above 100 as 100.
QuantTable scaled_table(const std::array<std::uint8_t, 64>& base, std::optional<std::uint8_t> quality);
QuantDivisors quant_divisors(const QuantTable& table);

// floor((|c| + d/2) / d) with the sign of c, through the reciprocal.
inline std::int16_t quantize(std::int32_t c, std::uint32_t d, std::uint32_t r) {
  const std::uint32_t m = static_cast<std::uint32_t>(std::abs(c)) + d / 2;
  auto q = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m) * r) >> 32);
  if (static_cast<std::uint64_t>(d) * q > m) --q;
  if (static_cast<std::uint64_t>(d) * (q + 1) <= m) ++q;
  return static_cast<std::int16_t>(c < 0 ? -static_cast<std::int32_t>(q) : static_cast<std::int32_t>(q));
}

}  // namespace kestrine::codecs::jpeg::encode
