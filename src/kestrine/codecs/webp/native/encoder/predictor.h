// The predictor transform on the encoder's side: one of the fourteen
// predictors per tile, chosen by an entropy estimate, and the residuals
// computed in place.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

// Buffers of the predictor transform, kept by the encoder for every image
// of one encode.
struct PredictorScratch {
  std::vector<std::uint32_t> modes;  // the mode image, one word per tile
  std::vector<std::uint32_t> copy;   // the pixels before the residuals
  // Two rows of width + 1 words; the extra word is the first pixel of the
  // following row, the top-right neighbour of the row below's last pixel.
  std::vector<std::uint32_t> upper, current;
};

namespace predictor {

// Chooses a predictor per tile, writes the residuals over pixels and leaves
// the mode image in scratch.modes; returns the final tile bits.
CodecResult<unsigned> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                       unsigned bits, PredictorScratch& scratch, const WorkToken* token);

// The same with predictor 12 in every tile (grey images).
CodecResult<unsigned> apply_fixed(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                  unsigned bits, PredictorScratch& scratch, const WorkToken* token);

// The residuals under the mode image in scratch.modes (tile bits `bits`).
EncodeStep apply_modes(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits,
                       PredictorScratch& scratch, const WorkToken* token);

}  // namespace predictor
}  // namespace kestrine::codecs::webp::native
