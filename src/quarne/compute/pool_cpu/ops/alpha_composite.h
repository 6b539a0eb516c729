// CPU entry of AlphaComposite: a grey-alpha or RGBA source laid over the
// current image with the source-over rule, in fixed-point integers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult alpha_composite(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// n pixels of c bytes (2: grey, alpha; 4: R, G, B, A): out = s over d. out may be d.
void alpha_composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                            std::size_t n, unsigned c);
// The same in one build: 128-bit vectors (Narrow), 256-bit vectors (Wide,
// only where alpha_composite_wide_available()), or the best there is (Auto).
// Every build gives the same bytes.
enum class CompositeBuild : std::uint8_t { Auto, Narrow, Wide };
bool alpha_composite_wide_available();
void alpha_composite_pixels_as(CompositeBuild build, const std::uint8_t* d, const std::uint8_t* s,
                               std::uint8_t* out, std::size_t n, unsigned c);
// The same, one pixel at a time: the reference the vector form equals.
void alpha_composite_pixels_scalar(const std::uint8_t* d, const std::uint8_t* s,
                                   std::uint8_t* out, std::size_t n, unsigned c);

}  // namespace quarne::compute::pool_cpu::ops::effects
