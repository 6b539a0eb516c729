// Row walks over an owned 8-bit buffer, 16 bytes a step: the lanes a channel
// mask picks are mapped, the others keep their value. Rows start at pixel
// boundaries, so a mask that repeats every c bytes stays aligned.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <hwy/highway.h>
#include <span>

namespace quarne::compute::pool_simd {

namespace byte_rows {

namespace hn = hwy::HWY_NAMESPACE;
using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
inline constexpr std::size_t LANES = 16;

// Lanes a kernel changes: every byte for one and three channels (and with
// all), else all but the last channel of each pixel (the alpha of "LA" and
// "RGBA").
inline V8 channel_mask(std::uint8_t c, bool all) {
  alignas(16) std::uint8_t m[LANES];
  for (std::size_t k = 0; k < LANES; ++k)
    m[k] = all || c == 1 || c == 3 || k % c != c - 1u ? 0xFF : 0x00;
  return hn::Load(D8(), m);
}

// Walks at most height rows of row bytes (the last one takes what is left of
// the buffer); f maps 16 bytes, mask picks the lanes it changes. A row's
// last row mod 16 bytes go through a zero-filled block of which only the
// valid bytes return.
template <class F>
void rows16(std::span<std::uint8_t> bytes, std::uint64_t row, std::uint32_t height, V8 mask, F f) {
  const D8 d;
  const auto m = hn::MaskFromVec(mask);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height && at < bytes.size(); ++y) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(row, bytes.size() - at));
    std::uint8_t* p = bytes.data() + at;
    std::size_t i = 0;
    auto step = [&](std::uint8_t* q) {
      const V8 v = hn::LoadU(d, q);
      hn::StoreU(hn::IfThenElse(m, f(v), v), d, q);
    };
    for (; i + LANES <= n; i += LANES) step(p + i);
    if (i < n) {
      alignas(16) std::uint8_t block[LANES] = {};
      std::memcpy(block, p + i, n - i);
      step(block);
      std::memcpy(p + i, block, n - i);
    }
    at += n;
  }
}

}  // namespace byte_rows

}  // namespace quarne::compute::pool_simd
