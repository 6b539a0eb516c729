// The samplers of a rotation by an arbitrary angle: nearest on 16.16 fixed
// point for every rotate layout (16-bit grey on the CPU's floating
// positions), bilinear on the 8-bit layouts with alpha premultiplied where
// the layout has one, and bilinear on the 32-bit "I" and "F" samples. Each
// answers an image, none (declined: the adapter refuses) or an error.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/error.h"
#include "quarne/ops/params.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using SamplerResult = Result<std::optional<raster::DynamicImage>>;

// The fill of a rotation as the CPU reads it: a grey+alpha layout ("LA",
// "La", "PA") takes its alpha from the fourth byte into the second.
std::uint32_t rotate_fill_word(std::optional<PackedColor> fill, const ModeText& mode);

// The B bytes of the fill pixel: b0; b0 b3; b0 b1 b2; b0 b1 b2 b3 for the
// nearest sampler and the first B bytes for the bilinear one.
std::array<std::uint8_t, 4> rotate_fill_pixel(std::uint32_t word, std::uint8_t bytes_per_pixel,
                                              bool nearest);

SamplerResult simd_nearest_rotate_native(const raster::DynamicImage& image,
                                         const NativeRotateGeometry& g, std::uint32_t fill_word,
                                         const ModeText& mode);
SamplerResult simd_bilinear_rotate_native(const raster::DynamicImage& image, bool expand,
                                          std::uint32_t fill_word,
                                          const std::optional<FloatPair>& center,
                                          const std::optional<FloatPair>& translate, double angle,
                                          const ModeText& mode);
SamplerResult simd_typed_bilinear_rotate_native(const raster::DynamicImage& image,
                                                const NativeRotateGeometry& g,
                                                std::uint32_t fill_word, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
