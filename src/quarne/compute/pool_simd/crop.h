// The byte movers that keep pixels as they are on the vectorised back end:
// Crop, CropBorder, Expand, Constant and Duplicate, and the rectangle copy
// the two crops share.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Columns left..right-1 and rows upper..lower-1 of an 8-bit layout, in the
// source's storage; none for another layout or a rectangle that is inverted,
// reaches past the image, or is empty while empties are not allowed.
Result<std::optional<raster::DynamicImage>> native_crop_bytes(const raster::DynamicImage& image,
                                                              std::uint32_t left,
                                                              std::uint32_t upper,
                                                              std::uint32_t right,
                                                              std::uint32_t lower,
                                                              const ModeText& mode,
                                                              bool allow_empty);

Result<raster::DynamicImage> simd_crop(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode);
Result<raster::DynamicImage> simd_crop_border(const raster::DynamicImage& image,
                                              const PipelineOp& op, const ModeText& mode);
Result<raster::DynamicImage> simd_expand(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);
Result<raster::DynamicImage> simd_constant(const raster::DynamicImage& image, const PipelineOp& op,
                                           const ModeText& mode);
Result<raster::DynamicImage> simd_duplicate(const raster::DynamicImage& image,
                                            const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
