// Animation frames: compositing one decoded frame onto the canvas.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

// Draws a frame (3 bytes per pixel, or 4 with alpha) at (x, y) on an RGBA
// canvas, first clearing the previous frame's area when a clear colour is given.
void composite_frame(std::span<std::uint8_t> canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                     std::optional<std::array<std::uint8_t, 4>> clear, std::span<const std::uint8_t> frame,
                     FrameRect rect, bool frame_has_alpha, bool blend, FrameRect previous);

// Source-over of straight-alpha RGBA pixels, in integer arithmetic.
std::array<std::uint8_t, 4> blend_pixel(const std::uint8_t* src, const std::uint8_t* dst);

}  // namespace kestrine::codecs::webp
