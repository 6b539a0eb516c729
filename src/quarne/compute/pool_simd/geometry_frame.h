// What the vectorised geometry adapters share: their block counts, the
// 16-byte block copy and pattern fill, overflow-checked sizes, and the
// building of results in the source's own storage.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/compute/telemetry.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Path texts the resampling adapters set beside the core's own.
inline constexpr std::string_view PATH_NATIVE_ZERO_FILL = "native-zero-fill";
inline constexpr std::string_view PATH_NATIVE_CROP = "native-crop";
inline constexpr std::string_view PATH_NATIVE_F_NEAREST_IDENTITY = "native-f-nearest-identity";

// Vector blocks and scalar tail of a kernel; sums saturate.
struct BlockCounts {
  Counter blocks = 0;
  Counter tail = 0;
  BlockCounts& operator+=(const BlockCounts& o) {
    blocks = sat_add(blocks, o.blocks);
    tail = sat_add(tail, o.tail);
    return *this;
  }
  friend bool operator==(const BlockCounts&, const BlockCounts&) = default;
};

// Copies n bytes as floor(n / 16) blocks of 16 and then the last n mod 16
// bytes; counts (ceil(n / 16), n mod 16).
BlockCounts copy_blocks(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// The pixel pattern of a fill word (c0 its low byte) for n channels:
// (c0), (c0, c3), (c0, c1, c2) or (c0, c1, c2, c3).
std::array<std::uint8_t, 4> fill_pattern(std::uint32_t fill, std::uint8_t channels);

// Fills run with the pattern of fill, byte k = pattern[k mod n], in 16-byte
// blocks and a tail; none for a channel count outside 1..4. Counts
// (ceil(m / 16), m mod 16) for a run of m bytes.
std::optional<BlockCounts> native_fill_row(std::span<std::uint8_t> run, std::uint32_t fill,
                                           std::uint8_t channels);

// The 16-lane byte shuffle that reverses the order of the pixels of one
// vector, B bytes a pixel (B = 1, 2 or 4), each pixel's bytes kept in order.
const std::uint8_t* reverse_pixel_index(std::uint8_t bytes_per_pixel);

// Records a kernel's counts on the open operation record: the blocks (which
// turn any path but "native-copy" into "vector"), then the tail.
void record_block_counts(const BlockCounts& c);

// An 8-bit result from bytes of channels bytes a pixel, brought back to the
// source's storage variant.
Result<raster::DynamicImage> byte_result(raster::DynamicVariant source, std::uint32_t width,
                                         std::uint32_t height, raster::ByteSamples bytes,
                                         std::uint8_t channels, bool allow_empty);

// A zeroed 16-bit grey output of width × height samples, written through its
// bytes, and the image it becomes.
struct Luma16Output {
  std::uint32_t width = 0, height = 0;
  common::Samples<std::uint16_t> samples;
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(samples.data()); }
  std::size_t byte_size() const { return samples.size() * 2; }
};
Result<Luma16Output> luma16_output(std::uint32_t width, std::uint32_t height);
raster::DynamicImage luma16_image(Luma16Output&& out);

}  // namespace quarne::compute::pool_simd
