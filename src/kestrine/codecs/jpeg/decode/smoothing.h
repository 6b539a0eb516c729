// Block smoothing for progressive files without AC data: the DC and nine
// low-frequency coefficients predicted from the 5x5 block neighbourhood.
#pragma once
#include <cstdint>

#include "kestrine/codecs/jpeg/decode/frame.h"

namespace kestrine::codecs::jpeg {

// (num + 128q) / 256q rounded away from zero, 0 for q = 0.
std::int32_t smoothing_prediction(std::int64_t num, std::int32_t q);

// Writes the natural-order block of (bx, by) predicted from the DC values
// (coefficient 0 of each 64-entry zig-zag block, bw x bh blocks).
void smooth_dc_block(const std::int32_t* coefs, std::uint32_t bw, std::uint32_t bh, std::uint32_t bx,
                     std::uint32_t by, const Dequant& q, std::int32_t* out);

}  // namespace kestrine::codecs::jpeg
