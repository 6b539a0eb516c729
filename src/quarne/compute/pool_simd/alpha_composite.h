// Source-over compositing of a straight-alpha "RGBA" or "LA" image over the
// current image on 16-byte vectors, byte for byte the CPU's fixed-point rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The per-lane quotient sa·8,323,200 / outa255 of the two-byte form: a
// single-precision division, truncated, lowered by one where it overshoots.
// Exposed so that it can be checked against the integer quotient.
std::uint32_t alpha_composite_lane_quotient(std::uint32_t sa, std::uint32_t da);

// Composites n pixels of c bytes (4: R, G, B, A; 2: L, A) of src over dst
// into out (which may be dst), 8 pixels a block (source alphas all 0 or
// all 255 without arithmetic; four-byte blocks with each pixel's coef1 and
// alpha from the CPU's table, looked up a run of blocks ahead of the
// blending; two-byte uniform and alpha-uniform blocks with one-entry
// memories, the rest per lane), the last n mod 8 one at a time.
void alpha_composite_chunk(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                           std::size_t n, unsigned c);

// The worker: none when the image, mode or source is not a pair it takes.
Result<std::optional<raster::DynamicImage>> simd_alpha_composite_native(
    const raster::DynamicImage& image, const SharedImage& source, const ModeText& mode);

// The SIMD adapter of "AlphaComposite".
Result<raster::DynamicImage> simd_alpha_composite(const raster::DynamicImage& image,
                                                  const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
