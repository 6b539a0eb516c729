// Box and gaussian blurs on the vectorised back end: separable passes in
// 24-bit fixed point that give the CPU reference's bytes exactly, with the
// per-kernel vector-block and scalar-tail counts users read back.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using BlurParams = pool_cpu::ops::filter::BoxParams;

// The radius of the three box passes that stand in for a gaussian of
// standard deviation sigma; none for a sigma that is not positive and
// finite, or a radius that cannot be formed.
std::optional<float> gaussian_blur_radius(float sigma);

// Registry adapters of "BoxBlur" (both forms) and "GaussianBlur".
Result<raster::DynamicImage> simd_box_blur(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_gaussian_blur(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

// The separable engine: p horizontal passes with radius rx, then p vertical
// ones with ry, on an image of `channels` bytes a pixel.
Result<raster::DynamicImage> simd_zud_box_blur_xy(const raster::DynamicImage& image, std::uint32_t p,
                                                  std::uint8_t channels, const ModeText& mode,
                                                  float rx, float ry);

// Three passes each way of radius x (integer part 1) on "L", "LA" and "RGB".
Result<raster::DynamicImage> simd_zud_gaussian_blur_l_radius_one(const raster::DynamicImage&, const ModeText&, float x);
Result<raster::DynamicImage> simd_zud_gaussian_blur_la_radius_one(const raster::DynamicImage&, const ModeText&, float x);
Result<raster::DynamicImage> simd_zud_gaussian_blur_rgb_radius_one(const raster::DynamicImage&, const ModeText&, float x);

}  // namespace quarne::compute::pool_simd
