// Mode "1" between one byte per pixel and one bit per pixel: rows of
// (width + 7) / 8 bytes, the first pixel in the most significant bit.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace quarne::image {

// Packs the first min(height, samples / width) rows; a non-zero sample sets
// its bit; padding bits of each row's last byte are zero. Empty for a zero side.
std::vector<std::uint8_t> pack_mode1_rows(std::span<const std::uint8_t> samples,
                                          std::uint32_t width, std::uint32_t height);

// The same into `dest` of height × ((width + 7) / 8) zeroed bytes, for
// callers that allocate it themselves.
void pack_mode1_rows_into(std::span<const std::uint8_t> samples, std::uint32_t width,
                          std::uint32_t height, std::span<std::uint8_t> dest);

// Expands whole packed rows into `dest` (rows `width` bytes apart), 255 for
// a set bit, 0 for a clear one; bits past the width are ignored. Writes
// min(packed rows, dest rows) rows.
void unpack_mode1_rows(std::span<const std::uint8_t> packed, std::uint32_t width,
                       std::span<std::uint8_t> dest);

}  // namespace quarne::image
