// The image-ops family that maps each sample on its own, on 16-byte vectors:
// inversion, solarize, posterize, autocontrast, equalize and palette
// remapping. Results equal the CPU reference byte for byte.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Channel count of a pair the inversion takes.
std::optional<std::uint8_t> native_invert_layout(raster::DynamicVariant v, const ModeText& mode);
// "L" (1) and "RGB" (3): the layouts autocontrast, equalize, solarize and
// posterize take.
std::optional<std::uint8_t> native_autocontrast_layout(raster::DynamicVariant v,
                                                       const ModeText& mode);
// No mask, or an "L" or "1" mask of the image's size.
bool autocontrast_mask_supported(std::uint32_t width, std::uint32_t height, const SharedImage& mask);

// Every byte complemented, alpha included, as the CPU reference does; none
// for a layout the inversion does not take.
Result<std::optional<raster::DynamicImage>> native_invert(const raster::DynamicImage& image,
                                                          const ModeText& mode);
// The same on a buffer the caller owns; false before any byte changes.
bool native_invert_in_place(raster::DynamicImage& image, const ModeText& mode);

Result<raster::DynamicImage> simd_invert(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_invert_chops(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_solarize(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_posterize(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_autocontrast(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_equalize(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_remap_palette(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

}  // namespace quarne::compute::pool_simd
