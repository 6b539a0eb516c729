// The YCbCr route of mode conversion. Both back ends read the colour
// subsystem's eight coefficient tables (built once, on first use), so the
// bytes are the CPU reference's.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quarne::compute::pool_simd {

// n pixels of a bytes each (1 to 4) at src to (Y, Cb, Cr) at out: a grey
// source (a below 3, L first) gives (L, 128, 128); a colour source reads its
// first three bytes as R, G, B. Runs on 128-bit vectors only.
void native_ycbcr_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned a);

}  // namespace quarne::compute::pool_simd
