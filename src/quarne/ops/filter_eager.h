// The two filters that compute their result in the call: the mode filter
// and the unsharp mask.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::filter {

// Every sample becomes the most frequent value of its channel in the square
// of the given radius clipped to the image (ties to the lower value) when
// that value occurs at least three times. "P" images keep their palette.
Result<Image> mode_filter(const Image& image, std::uint32_t radius);

// o + (o - b) × percent / 100 where |o - b| > threshold, b being the
// gaussian blur of the given radius; every channel alike, alpha included.
Result<Image> unsharp_mask(const Image& image, float radius, std::int32_t percent,
                           std::int32_t threshold);

// The per-sample rule of unsharp_mask; the product is formed in 64 bits.
constexpr std::uint8_t unsharp_sample(std::uint8_t o, std::uint8_t b, std::int32_t percent,
                                      std::int32_t threshold) {
  const std::int64_t diff = std::int64_t{o} - b;
  if ((diff < 0 ? -diff : diff) <= threshold) return o;
  const std::int64_t v = o + diff * percent / 100;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The mode filter on w × h pixels of c interleaved bytes.
void mode_filter_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> out,
                       std::uint32_t w, std::uint32_t h, unsigned c, std::uint32_t radius);

}  // namespace quarne::ops::filter
