// The vectorised Transform: affine, perspective, quad and mesh mappings of
// 8-bit byte layouts and affine mappings of 16-bit grey, each giving the
// CPU's bytes; what it does not serve is refused.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// 16-bit grey ("I;16" family) under an affine map: nearest copies the
// stored samples, bilinear interpolates their values (clamped to 0..65535,
// truncated); outside pixels are the fill word's low 16 bits.
Result<raster::DynamicImage> simd_affine_luma16_transform_bytes(
    const raster::DynamicImage& image, std::uint32_t width, std::uint32_t height,
    std::span<const double> coefficients, std::uint8_t filter, std::uint32_t fill_word,
    const ModeText& mode);

// Groups of 12 values (output box x0 y0 x1 y1, then a quad into the source),
// later groups over earlier ones, on a canvas of the fill pixel; a box pixel
// whose source point is outside is zeroed with clear_outside, else kept.
Result<raster::DynamicImage> simd_mesh_transform_bytes(const raster::DynamicImage& image,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::span<const double> data,
                                                       std::uint32_t fill_word, bool clear_outside,
                                                       std::uint8_t channels);

Result<raster::DynamicImage> simd_transform(const raster::DynamicImage& image,
                                            const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
