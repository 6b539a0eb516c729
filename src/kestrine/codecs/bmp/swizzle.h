// Red and blue swapped between the channel order of decoded pixels (red
// first) and BMP's (blue first), 16 pixels a step.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrine::codecs::bmp {

// n three-byte pixels; the swap is its own inverse.
void swap_red_blue3(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// n four-byte pixels; the fourth byte stays in place.
void swap_red_blue4(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// n four-byte blue, green, red, reserved pixels to three-byte red, green, blue.
void bgrx_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

}  // namespace kestrine::codecs::bmp
