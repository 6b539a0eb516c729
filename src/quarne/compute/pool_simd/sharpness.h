// The sharpness enhancement on 16-byte vectors: every interior sample of the
// sharpened channels moves away from its 3x3 smoothed value (kernel
// 1 1 1 / 1 5 1 / 1 1 1 over 13, rounded) by one fused multiply-add in
// single precision, as the CPU does.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// floor(v / 13) for every window sum v (at most 13 · 255 + 6) as the vector
// lanes form it: (v · 20,165) >> 18.
constexpr std::uint32_t sharpness_div13(std::uint32_t v) { return (v * 20'165u) >> 18; }

// The SIMD adapter of "Sharpness".
Result<raster::DynamicImage> simd_sharpness(const raster::DynamicImage& image, const PipelineOp& op,
                                            const ModeText& mode);

}  // namespace quarne::compute::pool_simd
