// Trilinear 3-D colour tables in fixed point, eight pixels a step, and
// gaussian noise from the generator the CPU back end shares. Results equal
// the CPU reference byte for byte.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

bool color3dlut_supported_for_image(const raster::DynamicImage& image, std::uint32_t size1,
                                    std::uint32_t size2, std::uint32_t size3,
                                    std::size_t table_len, std::uint32_t channels,
                                    Mode input, Mode target, const ModeText& mode);

Result<raster::DynamicImage> simd_color3dlut(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
// Every test runs before the generator is touched.
Result<raster::DynamicImage> simd_effect_noise(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

}  // namespace quarne::compute::pool_simd
