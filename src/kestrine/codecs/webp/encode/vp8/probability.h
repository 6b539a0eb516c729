// Coefficient probabilities of a key frame: the token decisions the
// residual writer will make are counted per tree node, and a node gets an
// explicit new probability where that, with the cost of sending it, codes
// cheaper than the default.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"
#include "kestrine/codecs/webp/vp8_tables.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::webp::encoder {

// The probability band of scan position n; the position after the last
// (16) reads band 0.
inline int band_of(int n) { return n < 16 ? vp8::COEFF_BANDS[n] : 0; }

// Indexed [type][band][context][node].
template <typename T>
using NodeTable = std::array<std::array<std::array<std::array<T, 11>, 3>, 8>, 4>;

struct CoefficientProbabilities {
  NodeTable<std::uint8_t> updated{};  // 1 where the probability is sent
  NodeTable<std::uint8_t> probs{};    // the probabilities to code with
};

// Upper 16 bits: decisions seen at a node; lower 16 bits: those that were 1.
using TokenStats = NodeTable<std::uint32_t>;

namespace probability {

// The format's default coefficient probabilities.
const NodeTable<std::uint8_t>& default_probabilities();

// Counts one block's decisions (levels in zigzag order); true when it has a
// non-zero level at or after `first`. With `merge_cat6`, the decision
// between categories 5 and 6 is counted at node 9 instead of node 10.
bool record_block(TokenStats& stats, const Block16& levels, int first, int type, int context, bool merge_cat6);

// Statistics over the first `count` records (rows of mb_width), then the
// choice per node. `merge_cat6` is set for methods above 2.
CodecResult<CoefficientProbabilities> adapt_coefficients(std::span<const MacroblockRecord> macroblocks,
                                                         std::size_t count, std::size_t mb_width,
                                                         bool merge_cat6, const WorkToken* token);

// The per-node choice from finished statistics.
CodecResult<CoefficientProbabilities> decide(const TokenStats& stats, const WorkToken* token);

}  // namespace probability

// Whether the neighbouring blocks have non-zero levels: the bottom row (or
// right column) of blocks of the macroblock above (or to the left).
struct NonzeroFlags {
  std::array<std::uint8_t, 4> y{};
  std::array<std::uint8_t, 2> u{}, v{};
  std::uint8_t y2 = 0;  // of the last macroblock that had a Y2 block
};

// The walk over a macroblock's blocks in coding order with their non-zero
// contexts, shared by the statistics and the residual writer. `visit` is
// called as visit(levels, first, type, context) and returns whether the
// block is non-zero.
template <typename Visit>
void walk_macroblock_blocks(const MacroblockRecord& mb, NonzeroFlags& above, NonzeroFlags& left, Visit&& visit) {
  int first = 0, type = 3;
  if (!mb.luma.is_intra4()) {
    const bool nz = visit(mb.luma.dc_levels, 0, 1, above.y2 + left.y2);
    above.y2 = left.y2 = nz ? 1 : 0;
    first = 1;
    type = 0;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const bool nz = visit(mb.luma.levels[4 * i + j], first, type, above.y[j] + left.y[i]);
      above.y[j] = left.y[i] = nz ? 1 : 0;
    }
  for (int plane = 0; plane < 2; ++plane) {
    auto& a = plane == 0 ? above.u : above.v;
    auto& l = plane == 0 ? left.u : left.v;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        const bool nz = visit(mb.chroma.levels[4 * plane + 2 * i + j], 0, 2, a[j] + l[i]);
        a[j] = l[i] = nz ? 1 : 0;
      }
  }
}

}  // namespace kestrine::codecs::webp::encoder
