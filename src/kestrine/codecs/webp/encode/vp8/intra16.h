// Coding of a whole macroblock's luma with one intra 16x16 mode: the
// residual through the 4x4 transforms, the luma DC values through the Y2
// block, the plain quantiser, and the reconstruction a decoder will make.
#pragma once
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"

namespace kestrine::codecs::webp::encoder::intra16 {

struct Edges {
  const std::uint8_t* above;  // 16 samples
  const std::uint8_t* left;   // 16 samples
  std::uint8_t corner;
  bool has_above, has_left;
};

// Fills mode, dc_levels, levels, recon, nz and d (the squared error).
LumaDecision reconstruct(int mode, const std::uint8_t* source, const Edges& edges, const SegmentQuant& quant);

}  // namespace kestrine::codecs::webp::encoder::intra16
