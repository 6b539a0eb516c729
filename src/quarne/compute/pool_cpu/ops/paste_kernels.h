// Row kernels of the masked paste: every byte of a span of pixels blended
// with its pixel's mask byte, (s·m + d·(255 − m) + 127) / 255.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quarne::compute::pool_cpu::ops::effects {

// n pixels of c bytes (1 to 4): o = blend(s, d) under mask byte m[i] of pixel i.
// o may be d.
void blend_masked_pixels(unsigned c, const std::uint8_t* s, const std::uint8_t* d,
                         const std::uint8_t* m, std::uint8_t* o, std::size_t n);

// The same, one pixel at a time: the reference the vector form equals.
void blend_masked_pixels_scalar(unsigned c, const std::uint8_t* s, const std::uint8_t* d,
                                const std::uint8_t* m, std::uint8_t* o, std::size_t n);

}  // namespace quarne::compute::pool_cpu::ops::effects
