// Vector forms of the JPEG kernels; each equals its scalar form in decode/
// (colour, upsampling, inverse DCT) sample for sample.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrine::codecs::jpeg::kernels {

// Converts the largest multiple of 16 pixels not above n; returns that count.
std::size_t ycc_to_rgb_lanes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                             std::uint8_t* out, std::size_t n);

// The inner outputs 2i, 2i + 1 of the triangle filter over w sums c, for
// i from 1 while 8 more fit before w - 1: even (3c[i] + c[i-1] + be) >> sh,
// odd (3c[i] + c[i+1] + bo) >> sh. Returns the first i not done.
std::size_t triangle_lanes(const std::uint16_t* c, std::size_t w, std::uint16_t be, std::uint16_t bo,
                           int sh, std::uint8_t* out);

// The inverse DCT of a dequantised natural-order block into an 8x8 area;
// false, with nothing written, when an input of either pass lies beyond
// +-bound (the caller then takes the saturating form).
bool idct_lanes(const std::int32_t* block, std::uint8_t* out, std::size_t stride, std::int32_t bound);

}  // namespace kestrine::codecs::jpeg::kernels
