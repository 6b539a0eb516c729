// The vectorised Rotate: an empty source becomes a filled output, an
// unmoved turn of (nearly) 0 a copy, right angles about the centre a
// transpose or a square quarter turn, and every other rotation one of the
// arbitrary-angle samplers; the CPU's bytes in each case.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The output of a rotation of an empty source (a zero side) under its
// geometry: every pixel the B-byte pattern of fill_word (b0; b0 b3; b0 b1
// b2; b0 b1 b2 b3), written in 16-byte blocks.
Result<raster::DynamicImage> simd_empty_rotate_native(const raster::DynamicImage& image,
                                                      const NativeRotateGeometry& g,
                                                      std::uint8_t bytes_per_pixel,
                                                      std::uint32_t fill_word);

// A square image turned a quarter counter-clockwise (turn 90) or clockwise
// (turn 270), each output row assembled 16 / B pixels a store.
Result<raster::DynamicImage> simd_right_angle_rotate_native(const raster::DynamicImage& image,
                                                            std::uint8_t bytes_per_pixel, int turn);

Result<raster::DynamicImage> simd_rotate(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);

}  // namespace quarne::compute::pool_simd
