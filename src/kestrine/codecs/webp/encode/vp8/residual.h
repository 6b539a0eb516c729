// The token partition: every block's levels as DCT tokens under the
// frame's coefficient probabilities, in the decoder's order and contexts.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/bool_enc.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::webp::encoder::residual {

// Codes one block (levels in zigzag order); true when it has a non-zero
// level at or after `first`. `steps` counts the coefficient positions
// passed, for the writer's work checks.
bool write_block(BoolWriter& w, const NodeTable<std::uint8_t>& probs, const Block16& levels, int first, int type,
                 int context, std::uint64_t& steps);

CodecResult<Bytes> encode_coefficients(std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                                       const CoefficientProbabilities& probabilities, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder::residual
