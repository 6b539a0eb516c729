// Evaluation of one chroma candidate: both 8x8 blocks predicted with the
// mode, the DC quantisation errors of neighbouring blocks diffused into
// the DC coefficients, quantised, reconstructed as a decoder will, and
// scored by rate and distortion.
#pragma once
#include <array>
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/probability.h"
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

// Per plane (U, then V): non-zero flags of the two blocks above and the two
// to the left, and the DC diffusion errors from above and from the left.
struct Neighbours {
  std::array<std::array<std::uint8_t, 2>, 2> nz_above{}, nz_left{};
  std::array<std::array<std::int8_t, 2>, 2> err_above{}, err_left{};
  bool diffuse = false;
};

// Fills every field of `out` for mode 0..3; the sources are 8x8, row-major.
// A candidate whose header and distortion alone reach `bound` stops there
// with the score at its maximum.
void select(int mode, const std::uint8_t* source_u, const std::uint8_t* source_v, const Edges& edges,
            const Neighbours& neighbours, const SegmentQuant& quant, const NodeTable<std::uint8_t>& probs,
            ChromaDecision& out, std::uint64_t bound = UINT64_MAX);

}  // namespace kestrine::codecs::webp::encoder::chroma
