#include "kestrine/codecs/jpeg/kernels.h"

#include <algorithm>
#include <hwy/highway.h>

namespace kestrine::codecs::jpeg::kernels {

namespace hn = hwy::HWY_NAMESPACE;

std::size_t ycc_to_rgb_lanes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                             std::uint8_t* out, std::size_t n) {
  const hn::Full128<std::uint8_t> d8;
  constexpr std::size_t L = 16;
  const std::size_t whole = n / L * L;
  for (std::size_t i = 0; i < whole; i += L) {
    // The formula on 32-bit lanes (the loop vectorises), then one
    // interleaving store of the three planes.
    alignas(16) std::uint8_t r[L], g[L], b[L];
    for (std::size_t j = 0; j < L; ++j) {
      const std::int32_t yy = y[i + j], xb = cb[i + j] - 128, xr = cr[i + j] - 128;
      r[j] = static_cast<std::uint8_t>(std::clamp(yy + ((91881 * xr + 32768) >> 16), 0, 255));
      g[j] = static_cast<std::uint8_t>(
          std::clamp(yy + ((-22554 * xb - 46802 * xr + 32768) >> 16), 0, 255));
      b[j] = static_cast<std::uint8_t>(std::clamp(yy + ((116130 * xb + 32768) >> 16), 0, 255));
    }
    hn::StoreInterleaved3(hn::Load(d8, r), hn::Load(d8, g), hn::Load(d8, b), d8, out + 3 * i);
  }
  return whole;
}

std::size_t triangle_lanes(const std::uint16_t* c, std::size_t w, std::uint16_t be, std::uint16_t bo,
                           int sh, std::uint8_t* out) {
  const hn::Full128<std::uint16_t> d;
  const auto three = hn::Set(d, 3), even_bias = hn::Set(d, be), odd_bias = hn::Set(d, bo);
  std::size_t i = 1;
  // Sums stay below 4 * 1020 + 8, inside 16 bits; each 16-bit lane then
  // carries its even output in the low byte and its odd output in the high.
  for (; i + 8 < w; i += 8) {
    const auto mid = hn::Mul(hn::LoadU(d, c + i), three);
    const auto even = hn::ShiftRightSame(hn::Add(hn::Add(mid, hn::LoadU(d, c + i - 1)), even_bias), sh);
    const auto odd = hn::ShiftRightSame(hn::Add(hn::Add(mid, hn::LoadU(d, c + i + 1)), odd_bias), sh);
    hn::StoreU(hn::Or(even, hn::ShiftLeft<8>(odd)), d, reinterpret_cast<std::uint16_t*>(out + 2 * i));
  }
  return i;
}

}  // namespace kestrine::codecs::jpeg::kernels
