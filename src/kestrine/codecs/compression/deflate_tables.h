// The length, distance and code-length-order tables of RFC 1951.
#pragma once
#include <array>
#include <cstdint>

namespace kestrine::codecs::compression {

// Length symbols 257..285.
inline constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Extra bits select within a symbol's range: symbol 265 (index 8) has base 11 and 1 bit, so it
// covers 11 and 12. Length 258 has its own symbol without extra bits.
inline constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbols 0..29.
inline constexpr std::array<std::uint16_t, 30> DIST_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The last entry reaches the full window: 24577 plus the largest 13-bit value, 8191, is 32768.
inline constexpr std::array<std::uint8_t, 30> DIST_EXTRA = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Lengths are sent in this order so that unused ones at the end can be dropped.
inline constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace kestrine::codecs::compression
