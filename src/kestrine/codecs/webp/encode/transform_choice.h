// Which lossless transforms an image gets: the entropy of thirteen byte
// histograms, gathered in one pass, estimates each candidate's cost.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::encode {

struct TransformChoice {
  std::uint8_t mode = 0;  // native::TransformMode
  bool red_and_blue_zero = false;
  bool operator==(const TransformChoice&) const = default;
};

// Transform block-size bits for an image of colour_count colours (257: more
// than 256).
inline std::uint8_t transform_block_bits(std::size_t colour_count) { return colour_count < 257 ? 5 : 3; }

// The thirteen populations of the analysis: alpha, green, red, blue, red
// minus green and blue minus green, each of the pixel and of its difference
// from the previous pixel, and a colour hash.
using AnalysisHistograms = std::array<std::array<std::uint32_t, 256>, 13>;

// Gathers them over the pixels that repeat neither the previous pixel in
// scan order nor the one above.
native::EncodeStep analysis_histograms(AnalysisHistograms& h, std::span<const std::uint32_t> argb,
                                       std::uint32_t width, std::uint32_t height, const WorkToken* token);

// The cost of one histogram from its entropy estimate, in bits with 23
// fraction bits.
std::uint64_t refined_cost(std::span<const std::uint32_t> counts);

// For images of more than 16 colours.
CodecResult<TransformChoice> choose_transform(std::span<const std::uint32_t> argb, std::uint32_t width,
                                              std::uint32_t height, std::size_t colour_count, std::uint8_t bits,
                                              const WorkToken* token);

}  // namespace kestrine::codecs::webp::encode
