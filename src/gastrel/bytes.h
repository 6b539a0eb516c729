// Big- and little-endian fields of font data. Callers check the bounds
// first (with `fits`), so the readers themselves stay branch-free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gastrel {

using Bytes = std::span<const std::uint8_t>;

// Whether n bytes at off lie inside data; never wraps.
constexpr bool fits(Bytes data, std::uint64_t off, std::uint64_t n) {
  return off <= data.size() && n <= data.size() - off;
}

constexpr std::uint8_t u8_at(Bytes d, std::size_t o) { return d[o]; }
constexpr std::uint16_t be16_at(Bytes d, std::size_t o) {
  return static_cast<std::uint16_t>((d[o] << 8) | d[o + 1]);
}
constexpr std::int16_t be16s_at(Bytes d, std::size_t o) {
  return static_cast<std::int16_t>(be16_at(d, o));
}
constexpr std::uint32_t be24_at(Bytes d, std::size_t o) {
  return (std::uint32_t{d[o]} << 16) | (std::uint32_t{d[o + 1]} << 8) | d[o + 2];
}
constexpr std::uint32_t be32_at(Bytes d, std::size_t o) {
  return (std::uint32_t{d[o]} << 24) | (std::uint32_t{d[o + 1]} << 16) |
         (std::uint32_t{d[o + 2]} << 8) | d[o + 3];
}
constexpr std::uint16_t le16_at(Bytes d, std::size_t o) {
  return static_cast<std::uint16_t>(d[o] | (d[o + 1] << 8));
}
constexpr std::uint32_t le32_at(Bytes d, std::size_t o) {
  return std::uint32_t{d[o]} | (std::uint32_t{d[o + 1]} << 8) | (std::uint32_t{d[o + 2]} << 16) |
         (std::uint32_t{d[o + 3]} << 24);
}

// A tag, version or hash word as eight upper-case hexadecimal digits.
inline std::string hex32(std::uint32_t v) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 0; i < 8; ++i) out[i] = DIGITS[(v >> (28 - 4 * i)) & 0xF];
  return out;
}

}  // namespace gastrel
