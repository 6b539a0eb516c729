// The final blend of the unsharp mask at 150 percent on 8-bit RGB bytes.
#pragma once
#include <cstdint>
#include <span>

namespace quarne::compute::pool_cpu {

// blurred[i] = o + ((o - u) × 150) / 100 (truncated, clamped to 0..255) where
// |o - u| > threshold, else o; o = unblurred[i], u = blurred[i]. False, with
// nothing changed, when the lengths differ.
bool simd_unsharp_blend_rgb_150(std::span<const std::uint8_t> unblurred,
                                std::span<std::uint8_t> blurred, std::int32_t threshold);

// One byte of the blend, as the vector blocks compute it.
constexpr std::uint8_t unsharp_blend_byte_150(std::uint8_t o, std::uint8_t u,
                                              std::int32_t threshold) {
  const int diff = int{o} - int{u};
  if ((diff < 0 ? -diff : diff) <= threshold) return o;
  const int v = o + diff * 150 / 100;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace quarne::compute::pool_cpu
