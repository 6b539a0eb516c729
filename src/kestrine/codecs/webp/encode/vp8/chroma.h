// Coding of a macroblock's two 8x8 chroma blocks with one chroma mode:
// prediction, transform, the plain quantiser and the reconstruction.
#pragma once
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"

namespace kestrine::codecs::webp::encoder::chroma {

struct Edges {
  const std::uint8_t* above_u;  // 8 samples each
  const std::uint8_t* left_u;
  const std::uint8_t* above_v;
  const std::uint8_t* left_v;
  std::uint8_t corner_u, corner_v;
  bool has_above, has_left;
};

// source_u and source_v are 8x8, row-major. Fills mode, levels, recon_u,
// recon_v, nz and d.
ChromaDecision reconstruct(int mode, const std::uint8_t* source_u, const std::uint8_t* source_v, const Edges& edges,
                           const SegmentQuant& quant);

}  // namespace kestrine::codecs::webp::encoder::chroma
