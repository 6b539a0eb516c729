// Flip (top to bottom) and Mirror (left to right) on the vectorised back
// end, the row mirror kernel the transposes share, and the 16-bit grey copy
// layout the crop and offset adapters take too.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Destination row = source row with its w pixels of B bytes in reverse order
// (each pixel's bytes keep their order). Whole 16-byte vectors (48-byte units
// for B = 3) from the row's end; the leftover pixels go through one zeroed
// scratch vector (unit). Counts (vector blocks, leftover pixels); none when
// a length is not w × B or B is outside 1..4.
std::optional<BlockCounts> mirror_native_row(std::span<const std::uint8_t> src,
                                             std::span<std::uint8_t> dst, std::uint32_t width,
                                             std::uint8_t bytes_per_pixel);

Result<raster::DynamicImage> simd_flip(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode);
Result<raster::DynamicImage> simd_mirror(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);

}  // namespace quarne::compute::pool_simd
