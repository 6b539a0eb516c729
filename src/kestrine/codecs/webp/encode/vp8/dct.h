// The lossy encoder's 4x4 transforms: the forward transform of a residual,
// the Walsh-Hadamard pair of the luma DC block, the inverse transform added
// onto a prediction (the decoder's arithmetic, so both reconstruct alike)
// and the weighted Hadamard measure behind the spectral distortion. The
// forward, inverse and weighted transforms run four lanes at a time; their
// `_reference` forms are the plain definitions the vector forms equal.
#pragma once
#include <array>
#include <cstdint>

namespace kestrine::codecs::webp::encoder {

using Block16 = std::array<std::int16_t, 16>;  // raster order unless said
using Pixels16 = std::array<std::uint8_t, 16>;

// Residual (source minus prediction, raster order) to coefficients.
Block16 fdct_4x4(const Block16& residual);
Block16 fdct_4x4_reference(const Block16& residual);
// The 16 luma DC values (by block position) to the Y2 coefficients.
Block16 fwht_4x4(const Block16& dc);
// Dequantised Y2 coefficients back to the 16 luma DC values.
Block16 iwht_4x4(const Block16& coeffs);
// Inverse transform of coefficients added onto a 4x4 prediction, clamped.
// Coefficients of real residuals stay far below the 2^15 / 0.55 that keeps
// the products in 32 bits.
Pixels16 idct_add_4x4(const Pixels16& prediction, const Block16& coeffs);
Pixels16 idct_add_4x4_reference(const Pixels16& prediction, const Block16& coeffs);
// Weighted Hadamard magnitude of a 4x4 byte block at a stride.
std::uint32_t weighted_transform(const std::uint8_t* b, int stride);
std::uint32_t weighted_transform_reference(const std::uint8_t* b, int stride);

}  // namespace kestrine::codecs::webp::encoder
