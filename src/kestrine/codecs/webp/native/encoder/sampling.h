// Coarser tiles for a transform image whose neighbouring entries agree.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

// Largest tile bits a transform header can carry.
inline constexpr unsigned MAX_TRANSFORM_BITS = 9;

inline std::uint32_t tiles_for(std::uint32_t size, unsigned bits) {
  return static_cast<std::uint32_t>((std::uint64_t{size} + (std::uint64_t{1} << bits) - 1) >> bits);
}

namespace cross_color {

// image holds tiles_for(width, bits) x tiles_for(height, bits) entries. Finds
// the largest tile bits up to 9 that give every pixel the same entry,
// compacts the image in place to that grid and returns the bits. Serves
// transform images (32-bit entries) and histogram images (16-bit).
template <class Entry>
CodecResult<unsigned> optimize_sampling(std::span<Entry> image, std::uint32_t width, std::uint32_t height,
                                        unsigned bits, const WorkToken* token);

inline CodecResult<unsigned> optimize_sampling(std::span<std::uint32_t> image, std::uint32_t width,
                                               std::uint32_t height, unsigned bits, const WorkToken* token) {
  return optimize_sampling<std::uint32_t>(image, width, height, bits, token);
}
inline CodecResult<unsigned> optimize_sampling(std::span<std::uint16_t> image, std::uint32_t width,
                                               std::uint32_t height, unsigned bits, const WorkToken* token) {
  return optimize_sampling<std::uint16_t>(image, width, height, bits, token);
}

}  // namespace cross_color
}  // namespace kestrine::codecs::webp::native
