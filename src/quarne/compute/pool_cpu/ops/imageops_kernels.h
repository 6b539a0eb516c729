// Byte kernels of the image-ops family on interleaved 8-bit storage: row
// reversal, pixel reversal, channel gathering, wrap-around offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/alloc.h"

namespace quarne::compute::pool_cpu::ops::imageops {

// The rows of a height × (width × p)-byte buffer in reverse order; nothing when
// the buffer is not exactly that long or the copy cannot be allocated. A zero
// side gives a plain copy.
std::optional<common::Samples<std::uint8_t>> flip_native_rows(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t width,
                                                          std::uint32_t height, unsigned p);

// Output pixel x of every row is input pixel width - 1 - x (pixels of p bytes).
void mirror_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height, unsigned p);

struct Gathered {
  std::vector<std::uint8_t> plane;
  std::uint64_t vector_block_count = 0;
  std::uint64_t scalar_tail_count = 0;
};

// Channel c of every whole p-byte pixel (p 2..4, c < p), 16 pixels per vector step.
Gathered gather_native_channel(std::span<const std::uint8_t> bytes, unsigned p, unsigned c);

// Byte c of every p-byte pixel of n pixels into dst (no counts; the CPU entry's copy).
void gather_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned p, unsigned c);

// Wrap-around shift of whole pixels: output (x, y) takes source
// ((x - dx) mod w, (y - dy) mod h). pixel_bytes > 0; both buffers w × h pixels.
void offset_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                   std::size_t pixel_bytes, std::int32_t dx, std::int32_t dy);

// kx with output pixel x taking source (x + kx) mod n, for a shift d.
std::uint32_t wrap_start(std::int32_t d, std::uint32_t n);

}  // namespace quarne::compute::pool_cpu::ops::imageops
