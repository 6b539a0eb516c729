// The samplers of the vectorised Transform over 8-bit byte layouts: affine
// nearest (16.16 fixed-point steps where the CPU takes them, else floating
// positions), affine bilinear with alpha premultiplied where the layout has
// one, and perspective or quad nearest. Each answers an image, none (the
// layout or parameters are not served: the adapter refuses) or an error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/rotate_samplers.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The fill word of a transform: a palette index (0xFF000000 + index) when
// the operation carries one, else its fill colour (0 when absent).
std::uint32_t transform_fill_word(const op::Transform& o);

SamplerResult simd_affine_nearest_transform_bytes(const raster::DynamicImage& image,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::span<const double> coefficients,
                                                  std::uint32_t fill_word, const ModeText& mode);
SamplerResult simd_affine_bilinear_transform_bytes(const raster::DynamicImage& image,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::span<const double> coefficients,
                                                   std::uint32_t fill_word, const ModeText& mode);
SamplerResult simd_projective_nearest_transform_bytes(const raster::DynamicImage& image,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::span<const double> coefficients,
                                                      std::uint32_t fill_word,
                                                      const ModeText& mode, bool quad);

// Vector blocks and tail of the affine bilinear rows: a row narrower than 8
// is one short block; a wider one floor(W / 8) blocks and W mod 8 tail pixels.
BlockCounts affine_bilinear_counts(std::uint32_t width, std::uint32_t height);

}  // namespace quarne::compute::pool_simd
