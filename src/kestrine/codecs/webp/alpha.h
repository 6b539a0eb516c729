// The ALPH chunk of lossy images: a header byte, then the filtered alpha
// plane stored raw or as a headerless lossless image.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

enum class AlphaFilter : std::uint8_t { None = 0, Horizontal, Vertical, Gradient };

struct AlphaChunk {
  std::vector<std::uint8_t> data;  // width * height filtered values
  bool preprocessing = false;      // level reduction; informative only
  AlphaFilter filtering_method = AlphaFilter::None;
};

DecodeResult<AlphaChunk> read_alpha_chunk(BoundedReader source, std::uint32_t width,
                                          std::uint32_t height);

// The prediction for (x, y) from alpha values already written to the RGBA
// pixels in row order.
std::uint8_t get_alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                 AlphaFilter method, std::span<const std::uint8_t> rgba);

// Unfilters the plane into byte 3 of every RGBA pixel, rows top to bottom.
void apply_alpha_chunk(const AlphaChunk& alpha, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> rgba);

}  // namespace kestrine::codecs::webp
