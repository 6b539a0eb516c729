// The seven right-angle reorientations on 16-byte vectors: row mirrors,
// reversed row copies, T × T tiles transposed in registers (T = 16, 8, 4, 4
// for 1 to 4 bytes a pixel), grouped transposes through a four-row scratch
// for mid-sized images, and a byte gather for images narrower or shorter than
// a tile. Pixels move whole; the bytes are those of the CPU's kernels.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

struct TransposedBytes {
  raster::ByteSamples bytes;  // exactly width × height × B
  std::uint32_t width = 0, height = 0;
  BlockCounts counts;
};

// The method's output of the leading w × h × B bytes of src (a longer buffer
// is accepted); none for a shorter buffer, a size past the pixel limit, B
// outside 1..4 or an unknown method. Records its allocations.
Result<std::optional<TransposedBytes>> native_transpose_bytes(std::span<const std::uint8_t> src,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint8_t bytes_per_pixel,
                                                              std::uint8_t method);

// One output row of an axis swap below the tile side: output pixel p is the
// pixel of source column col in row p (or h-1-p bottom to top), gathered 16
// bytes a store. Counts (stores, remaining bytes); none when a source byte
// falls outside src or dst is not h × B bytes long.
std::optional<BlockCounts> transpose_gathered_row(std::span<const std::uint8_t> src,
                                                  std::span<std::uint8_t> dst,
                                                  std::size_t source_stride, std::uint32_t height,
                                                  std::uint8_t bytes_per_pixel, std::uint32_t col,
                                                  bool bottom_to_top);

struct TransposedImage {
  raster::DynamicImage image;
  BlockCounts counts;
};

// The image under the method in its own storage (8-bit layouts and 16-bit
// grey); none for any other layout or a buffer the bytes routine declines.
Result<std::optional<TransposedImage>> native_transpose(const raster::DynamicImage& image,
                                                        const ModeText& mode, std::uint8_t method);

Result<raster::DynamicImage> simd_transpose(const raster::DynamicImage& image,
                                            const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
