// Validation of caller-given sizes before a new pixel buffer is made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "quarne/error.h"
#include "quarne/raster/buffer.h"

namespace quarne {

// The pixel limit of the whole system, for every mode and sample width.
inline constexpr std::uint64_t MAX_PIXELS = 268'435'456;

// The DimensionError text for a pixel count above MAX_PIXELS.
std::string max_pixels_message(std::uint64_t pixel_count);

// The pixel limit alone (zero sides pass), for callers that must refuse a
// size before they allocate or compute anything for it.
Result<void> check_pixel_limit(std::uint32_t width, std::uint32_t height);

struct CheckedDims {
  std::uint64_t pixel_count = 0;
  std::uint64_t byte_len = 0;  // pixel_count × channels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;  // bytes (or samples) per pixel of the storage to be made

  // Zero side, then zero channels, then the pixel limit; the first failing check wins.
  static Result<CheckedDims> create(std::uint32_t width, std::uint32_t height,
                                    std::uint8_t channels);

  // byte_len zero bytes from a zeroing allocation, counted in the calling
  // thread's pipeline telemetry. MemoryError when the memory cannot be had.
  Result<raster::ByteSamples> alloc_buffer() const;

  bool operator==(const CheckedDims&) const = default;
};

}  // namespace quarne
