// Evaluation of one intra 16x16 luma candidate: the residual through the
// 4x4 transforms, the luma DC values through the Y2 block, quantisation
// (plain or trellis), the reconstruction a decoder will make, and the
// candidate's distortion, rate and score.
#pragma once
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"

namespace kestrine::codecs::webp::encoder::intra16 {

struct Edges {
  const std::uint8_t* above;  // 16 samples
  const std::uint8_t* left;   // 16 samples
  std::uint8_t corner;
  bool has_above, has_left;
};

// Non-zero flags of the neighbouring luma blocks: the four above, the four
// to the left, and the Y2 context (0..2).
struct NonzeroContext {
  std::array<std::uint8_t, 4> above{}, left{};
  int y2 = 0;
};

// The weighted transforms of the source's sixteen 4x4 blocks, shared by
// the candidates of one macroblock.
std::array<std::uint32_t, 16> source_spectra(const std::uint8_t* source);

// Fills every field of `out` for mode 0..3; source is 16x16, row-major.
// A candidate whose header and distortion alone reach `bound` cannot beat
// the best so far: it stops there with the score at its maximum.
void select(int mode, const std::uint8_t* source, const std::array<std::uint32_t, 16>& spectra, const Edges& edges,
            const NonzeroContext& ctx, const SegmentQuant& quant, const NodeTable<std::uint8_t>& probs, bool trellis,
            LumaDecision& out, std::uint64_t bound = UINT64_MAX);

}  // namespace kestrine::codecs::webp::encoder::intra16
