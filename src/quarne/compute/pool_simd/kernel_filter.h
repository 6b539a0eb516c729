// The 3x3 and 5x5 kernel filters of the vectorised back end. Vector blocks
// sum their products unfused (each product and sum rounded on its own); the
// CPU reference fuses them, so a sum within one rounding step of an integer
// can land one apart. Everything else, borders and shortcuts included, gives
// the CPU's bytes. Mode "I" is filtered on its 32-bit values.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_filter_3x3(const raster::DynamicImage& image, const PipelineOp& op,
                                             const ModeText& mode);
Result<raster::DynamicImage> simd_filter_5x5(const raster::DynamicImage& image, const PipelineOp& op,
                                             const ModeText& mode);

// The copy a kernel that reaches no pixel gives; `key` names the operation
// in the refusal of an image without a filter layout.
Result<raster::DynamicImage> simd_filter_identity(const raster::DynamicImage& image,
                                                  const ModeText& mode, std::string_view key);

// Unfused 3x3 row term of channel c of a byte image for the eight output
// columns from x (lanes past column w - 2 repeat it), on row y + dy with the
// scaled coefficients kf[kb .. kb + 2].
std::array<float, 8> native_filter_3x3_vector(std::size_t x, std::size_t w, std::size_t y,
                                              std::size_t bpp, std::span<const std::uint8_t> src,
                                              std::size_t c, std::span<const float, 9> kf, int dy,
                                              std::size_t kb);

// Fused 3x3 row term of one pixel of the 32-bit layout.
float native_filter_3x3_i32_scalar(std::size_t x, std::size_t y, std::size_t w,
                                   std::span<const std::uint8_t> src, std::span<const float, 9> kf,
                                   int dy, std::size_t kb);

// Unfused 5x5 row term of the 32-bit layout for eight columns from x (lanes
// past column w - 3 repeat it).
std::array<float, 8> native_filter_5x5_i32_vector(std::size_t x, std::size_t y, std::size_t w,
                                                  std::span<const std::uint8_t> src,
                                                  std::span<const float, 25> kf, int dy,
                                                  std::size_t kb);

}  // namespace quarne::compute::pool_simd
