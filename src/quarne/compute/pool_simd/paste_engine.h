// The clipping rule of the vectorised paste engine: which rectangle of a
// pasted box lands inside the destination.
#pragma once
#include <cstdint>
#include <optional>

namespace quarne::compute::pool_simd {

struct NativePasteRegion {
  std::uint64_t src_x = 0, src_y = 0;
  std::uint64_t dst_x = 0, dst_y = 0;
  std::uint64_t width = 0, height = 0;
  friend bool operator==(const NativePasteRegion&, const NativePasteRegion&) = default;
};

// The part of a box of (src_width, src_height) placed at (x, y) that lies in
// a destination of (dst_width, dst_height); none when nothing overlaps.
std::optional<NativePasteRegion> native_paste_region(std::uint32_t dst_width,
                                                     std::uint32_t dst_height,
                                                     std::uint32_t src_width,
                                                     std::uint32_t src_height, std::int32_t x,
                                                     std::int32_t y);

}  // namespace quarne::compute::pool_simd
