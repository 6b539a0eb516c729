// Vector forms of the JPEG kernels; each equals its scalar form sample for
// sample: decode/ holds the decoder's (colour, upsampling, inverse DCT),
// encode/planes the encoder's (colour conversion, 4:2:0 averaging).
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

// out[i] = 3 * near[i] + far[i] for the largest multiple of 16 not above
// n; returns that count.
std::size_t column_sums_lanes(const std::uint8_t* near, const std::uint8_t* far, std::uint16_t* out, std::size_t n);

// The inverse DCT of a dequantised natural-order block into an 8x8 area;
// false, with nothing written, when an input of either pass lies beyond
// +-bound (the caller then takes the saturating form).
// `first_four` promises that only rows and columns 0..3 hold nonzero
// values; the transform then leaves out the zero terms.
bool idct_lanes(const std::int32_t* block, std::uint8_t* out, std::size_t stride, std::int32_t bound,
                bool first_four = false);

// Y, Cb and Cr of the largest multiple of 16 RGB pixels not above n;
// returns that count.
std::size_t rgb_to_ycc_lanes(const std::uint8_t* rgb, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                             std::size_t n);

// 4:2:0 averages of `groups` groups of 8 outputs, each from 16 source
// columns of both rows, all inside the rows; output j has bias 1 + (j & 1).
void average_420_lanes(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out,
                       std::size_t groups);

// 2x1 averages of `groups` groups of 8 outputs, each from 16 source
// columns, all inside the row; output j has bias j & 1.
void average_2x1_lanes(const std::uint8_t* row, std::uint8_t* out, std::size_t groups);

// The 48-byte 4:2:0 packet of two 16-pixel RGB runs: 16 upper and 16 lower
// luma bytes, 8 Cb, 8 Cr.
void rgb_to_ycbcr_420_packet_lanes(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out);

}  // namespace kestrine::codecs::jpeg::kernels
