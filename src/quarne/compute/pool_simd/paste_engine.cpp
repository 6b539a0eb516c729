#include "quarne/compute/pool_simd/paste_engine.h"

#include <algorithm>

namespace quarne::compute::pool_simd {

std::optional<NativePasteRegion> native_paste_region(std::uint32_t dst_width,
                                                     std::uint32_t dst_height,
                                                     std::uint32_t src_width,
                                                     std::uint32_t src_height, std::int32_t x,
                                                     std::int32_t y) {
  // 64-bit throughout, so negating x or y cannot overflow.
  const std::int64_t sx = std::min<std::int64_t>(std::max<std::int64_t>(-std::int64_t{x}, 0), src_width);
  const std::int64_t sy = std::min<std::int64_t>(std::max<std::int64_t>(-std::int64_t{y}, 0), src_height);
  const std::int64_t dx = std::min<std::int64_t>(std::max<std::int64_t>(x, 0), dst_width);
  const std::int64_t dy = std::min<std::int64_t>(std::max<std::int64_t>(y, 0), dst_height);
  const std::int64_t w = std::min(src_width - sx, dst_width - dx);
  const std::int64_t h = std::min(src_height - sy, dst_height - dy);
  if (w <= 0 || h <= 0) return std::nullopt;
  return NativePasteRegion{std::uint64_t(sx), std::uint64_t(sy), std::uint64_t(dx),
                           std::uint64_t(dy), std::uint64_t(w),  std::uint64_t(h)};
}

}  // namespace quarne::compute::pool_simd
