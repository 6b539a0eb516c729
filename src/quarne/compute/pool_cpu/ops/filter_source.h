// What the neighbourhood filters share: the 8-bit form they work on and the
// per-variant lane count.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::filter {

// The image itself when its samples are bytes, else its 8-bit layout (16-bit
// grey clamped, other 16-bit samples scaled, floats converted), so no filter
// reads wider samples as byte lanes. Empty when the image is already 8-bit.
Result<std::optional<DynamicImage>> eight_bit_copy(const DynamicImage& image);

// The 8-bit source a filter reads: `image` or the converted copy held in `keep`.
inline Result<const DynamicImage*> eight_bit_source(const DynamicImage& image,
                                                   std::optional<DynamicImage>& keep) {
  auto c = eight_bit_copy(image);
  if (!c) return fail(std::move(c.error()));
  if (!*c) return &image;
  keep = std::move(**c);
  return &*keep;
}

// True when every pixel of c bytes equals the first and nothing is left over.
bool uniform_pixels(std::span<const std::uint8_t> bytes, unsigned c);

}  // namespace quarne::compute::pool_cpu::ops::filter
