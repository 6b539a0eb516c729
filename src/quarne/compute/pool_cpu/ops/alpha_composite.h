// CPU entry of AlphaComposite: a grey-alpha or RGBA source laid over the
// current image with the source-over rule, in fixed-point integers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult alpha_composite(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// n pixels of c bytes (2: grey, alpha; 4: R, G, B, A): out = s over d. out may be d.
void alpha_composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                            std::size_t n, unsigned c);
// The same in one build: 128-, 256- or 512-bit vectors (the wider two only
// where alpha_composite_build_available()), or the widest there is (Auto).
// Every build gives the same bytes.
enum class CompositeBuild : std::uint8_t { Auto, Vec128, Vec256, Vec512 };
bool alpha_composite_build_available(CompositeBuild build);
void alpha_composite_pixels_as(CompositeBuild build, const std::uint8_t* d, const std::uint8_t* s,
                               std::uint8_t* out, std::size_t n, unsigned c);
// The same, one pixel at a time: the reference the vector form equals.
void alpha_composite_pixels_scalar(const std::uint8_t* d, const std::uint8_t* s,
                                   std::uint8_t* out, std::size_t n, unsigned c);

// coef1 (low 16 bits) and the new alpha (high 16 bits) of every (sa, da)
// pair at sa·256 + da, where sa·255·255·128 / outa255 is coef1 for sa > 0;
// sa = 0 has coef1 0 (the destination's colour) and alpha da.
extern const std::array<std::uint32_t, 65536> OVER_TABLE;

}  // namespace quarne::compute::pool_cpu::ops::effects
