// 32-bit wrapping arithmetic and rounded projections for the interpreter.
#pragma once
#include <cstdint>

namespace gastrel::wrap {

inline std::int32_t add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t neg32(std::int32_t a) { return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)); }
inline std::int32_t mask(std::int32_t a, std::uint32_t m) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) & m);
}
inline std::int32_t mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint64_t>(v)); }
// |v| as an unsigned 64-bit magnitude.
inline std::uint64_t mag(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}
// A 64-bit sum of 2.14 products rounded once, halves away from zero.
inline std::int32_t round14(std::int64_t sum) { return low32((sum + 0x2000 - (sum < 0 ? 1 : 0)) >> 14); }
// A magnitude with a sign applied afterwards, wrapping to 32 bits.
inline std::int32_t signed_mag(std::uint64_t m, bool negative) {
  const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(m));
  return negative ? neg32(v) : v;
}

}  // namespace gastrel::wrap
