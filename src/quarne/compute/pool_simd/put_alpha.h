// The SIMD adapters of PutAlpha (one alpha for every pixel) and PutAlphaData
// (the alpha of each pixel from an "L" image), and the RGB row widener the
// RGB-into-RGBA paste shares.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Widens n RGB pixels of src to RGBA pixels with the given alpha in out,
// four pixels (12 bytes in, 16 out) a vector step and the rest one by one.
void simd_put_alpha_rgb_row(const std::uint8_t* src, std::uint8_t* out, std::uint64_t n,
                            std::uint8_t alpha);

Result<raster::DynamicImage> simd_put_alpha(const raster::DynamicImage& image, const PipelineOp& op,
                                            const ModeText& mode);
Result<raster::DynamicImage> simd_put_alpha_data(const raster::DynamicImage& image,
                                                 const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
