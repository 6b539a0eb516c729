// Offset on the vectorised back end: a wrap-around shift by (x, y) pixels
// that builds each output row as a circular byte rotation of one source row,
// 16 bytes a block; rows shorter than a block are walked as one stream of
// blocks across row ends.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Bytes row[(i + j) mod row.size()] for j = 0..15, for rows of at least 16
// bytes; none when i is past the row or the row is shorter.
std::optional<std::array<std::uint8_t, 16>> circular_byte_block(std::span<const std::uint8_t> row,
                                                                std::size_t i);

Result<raster::DynamicImage> simd_offset(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);

}  // namespace quarne::compute::pool_simd
