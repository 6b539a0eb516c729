// Reduce and Thumbnail on the vectorised back end: block averages by integer
// factors (column sums of a band of rows, then one sum a block), and the
// thumbnail's pre-reduction followed by the vectorised boxed resize. Every
// answer is the CPU's byte for byte; what a plan refuses runs on the CPU.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Block averages of an 8-bit image of `channels` bytes a pixel by (fx, fy):
// ceil(W / fx) × ceil(H / fy) pixels, each (sum + n / 2) · floor(2^24 / n)
// >> 24 of its n samples; with `weighted` the colour is premultiplied by the
// last channel before summing and divided by the averaged alpha after.
// Blocks must hold fewer than 2^24 pixels.
Result<raster::DynamicImage> simd_reduce_bytes(const raster::DynamicImage& image,
                                               std::uint32_t fx, std::uint32_t fy,
                                               std::uint8_t channels, bool weighted);

bool simd_reduce_admitted(const raster::DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                          const ModeText& mode);
bool simd_reduce_admitted_for_shape(const SimdShape& shape, std::uint32_t fx, std::uint32_t fy,
                                    const ModeText& mode);
Result<raster::DynamicImage> simd_reduce(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);

bool simd_thumbnail_admitted(const raster::DynamicImage& image, const op::Thumbnail& o,
                             const ModeText& mode);
bool simd_thumbnail_admitted_for_shape(const SimdShape& shape, const op::Thumbnail& o,
                                       const ModeText& mode);
Result<raster::DynamicImage> simd_thumbnail(const raster::DynamicImage& image,
                                            const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
