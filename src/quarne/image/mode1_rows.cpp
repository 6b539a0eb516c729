#include "quarne/image/mode1_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <hwy/highway.h>

namespace quarne::image {

namespace {

// Eight output bytes per packed byte, most significant bit first.
constexpr std::array<std::uint64_t, 256> make_unpack_table() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint64_t pattern = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (b & (0x80u >> i)) pattern |= std::uint64_t{0xFF} << (8 * i);  // byte i in memory order
    t[b] = pattern;
  }
  return t;
}
constexpr auto UNPACK_TABLE = make_unpack_table();

// Eight samples (sample 0 at the lowest address) into one byte, sample 0 in
// bit 7. Each non-zero byte becomes 1, then one multiply gathers byte i's
// bit into bit 63 - i; the partial products never share a bit position.
inline std::uint8_t pack8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t nonzero = (((v & LOW7) + LOW7) | v) & ~LOW7;  // high bit per non-zero byte
  const std::uint64_t ones = nonzero >> 7;
  return static_cast<std::uint8_t>((ones * 0x8040201008040201ULL) >> 56);
}

// Bit order of each byte reversed: mask bits come lane 0 first in bit 0.
constexpr std::array<std::uint8_t, 256> make_reverse_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (b & (1u << i)) r |= 0x80u >> i;
    t[b] = static_cast<std::uint8_t>(r);
  }
  return t;
}
constexpr auto REVERSE = make_reverse_table();

// Sixteen samples into two bytes: one vector compare, the lane mask as bits.
inline void pack16(const std::uint8_t* p, std::uint8_t* out) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::uint8_t> d;
  const auto nonzero = hn::Ne(hn::LoadU(d, p), hn::Zero(d));
  std::uint8_t bits[8] = {};
  hn::StoreMaskBits(d, nonzero, bits);
  out[0] = REVERSE[bits[0]];
  out[1] = REVERSE[bits[1]];
}

static_assert(std::endian::native == std::endian::little, "packed row layout assumes little-endian");

}  // namespace

std::vector<std::uint8_t> pack_mode1_rows(std::span<const std::uint8_t> samples,
                                          std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  std::vector<std::uint8_t> out((std::size_t{width} + 7) / 8 * height, 0);
  pack_mode1_rows_into(samples, width, height, out);
  return out;
}

void pack_mode1_rows_into(std::span<const std::uint8_t> samples, std::uint32_t width,
                          std::uint32_t height, std::span<std::uint8_t> out) {
  if (width == 0 || height == 0) return;
  const std::size_t stride = (std::size_t{width} + 7) / 8;
  const std::size_t rows =
      std::min({std::size_t{height}, samples.size() / width, out.size() / stride});
  const std::size_t full = width / 8;
  const std::size_t tail = width % 8;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = samples.data() + y * width;
    std::uint8_t* dst = out.data() + y * stride;
    std::size_t i = 0;
    for (; i + 2 <= full; i += 2) pack16(src + 8 * i, dst + i);
    for (; i < full; ++i) dst[i] = pack8(src + 8 * i);
    if (tail) {
      std::uint8_t b = 0;
      for (std::size_t i = 0; i < tail; ++i)
        if (src[8 * full + i]) b |= static_cast<std::uint8_t>(0x80u >> i);
      dst[full] = b;
    }
  }
}

void unpack_mode1_rows(std::span<const std::uint8_t> packed, std::uint32_t width,
                       std::span<std::uint8_t> dest) {
  if (width == 0) return;
  const std::size_t stride = (std::size_t{width} + 7) / 8;
  const std::size_t rows = std::min(packed.size() / stride, dest.size() / width);
  const std::size_t full = width / 8;
  const std::size_t tail = width % 8;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = packed.data() + y * stride;
    std::uint8_t* dst = dest.data() + y * width;
    for (std::size_t i = 0; i < full; ++i) std::memcpy(dst + 8 * i, &UNPACK_TABLE[src[i]], 8);
    if (tail) {
      const std::uint64_t pattern = UNPACK_TABLE[src[full]];
      std::memcpy(dst + 8 * full, &pattern, tail);
    }
  }
}

}  // namespace quarne::image
