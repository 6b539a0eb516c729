// Median, minimum, maximum and rank filters on the vectorised back end: the
// order statistic of every sample's square window (edges repeated), equal to
// the CPU reference byte for byte, on the 8-bit layouts and on "F" floats.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The float path takes the image: "F" floats in 4-byte pixels, an odd size
// below 10, a rank inside the window and a size it can index.
bool native_float_rank_supported_for_image(const raster::DynamicImage& image, const ModeText& mode,
                                           std::uint32_t size, std::uint32_t rank);

// Registry adapters of "MedianFilter", "MaxFilter", "MinFilter" and "RankFilter".
Result<raster::DynamicImage> simd_median_filter(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_max_filter(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_min_filter(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_rank_filter(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

// The byte engine for any rank (odd sizes up to 15), the separable maximum
// or minimum (any odd size), and the float engine (sizes 1 to 9).
Result<raster::DynamicImage> simd_order_statistic_filter(const raster::DynamicImage& image,
                                                         std::uint32_t size, std::uint32_t rank,
                                                         const ModeText& mode);
Result<raster::DynamicImage> simd_extreme_filter(const raster::DynamicImage& image, std::uint32_t size,
                                                 const ModeText& mode, bool maximum);
Result<raster::DynamicImage> simd_float_order_statistic_filter(const raster::DynamicImage& image,
                                                               std::uint32_t size, std::uint32_t rank,
                                                               const ModeText& mode);

// width × channels × height of a byte image, or the ValueError of a row or
// a whole image whose byte count overflows.
Result<std::uint64_t> rank_filter_byte_count(std::uint64_t width, std::uint64_t height,
                                             std::uint64_t channels);

}  // namespace quarne::compute::pool_simd
