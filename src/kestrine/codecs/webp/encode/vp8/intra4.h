// The intra 4x4 search of one macroblock: for each of the sixteen luma
// blocks in raster order the mode with the best rate-distortion score,
// each block predicted from the reconstruction of those chosen before it.
#pragma once
#include <array>
#include <cstdint>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::webp::encoder::intra4 {

inline constexpr char NO_TOKEN_CANNOT_FAIL[] = "the no-token selection controller cannot fail";

struct Neighbours {
  const std::uint8_t* top;   // 20 samples: 16 above, then 4 above-right
  const std::uint8_t* left;  // 16 samples
  std::uint8_t corner;
  std::array<std::uint8_t, 4> top_modes{}, left_modes{};
  std::array<std::uint8_t, 4> top_nz{}, left_nz{};
};

// The samples block k (raster order) predicts from: 4 above and 4
// above-right, 4 to the left, and the corner, from the macroblock's
// neighbours and the reconstruction of the blocks before it.
struct BlockEdges {
  std::array<std::uint8_t, 8> above;
  std::array<std::uint8_t, 4> left;
  std::uint8_t corner;
};
BlockEdges block_edges(int k, const Neighbours& neighbours, const std::array<std::uint8_t, 256>& recon);

// Fills `out` as an intra 4x4 decision (mode 4) whose score is on the
// macroblock's scale (lambda_mode). Methods 0 and 1 try one mode per block,
// chosen by distortion and header cost. With a token, work checks along
// the way; the first failing one is returned.
CodecResult<void> search(const std::uint8_t* source, const Neighbours& neighbours, const SegmentQuant& quant,
                         const NodeTable<std::uint8_t>& probs, int method, bool trellis, const WorkToken* token,
                         LumaDecision& out);

}  // namespace kestrine::codecs::webp::encoder::intra4
