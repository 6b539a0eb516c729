/*
 * Fills the two rate tables that the cost functions look up, in 1/256 bit. Both are built by
 * initialisers at namespace scope, so static initialisers in other source files should not count
 * on them being ready.
 */
#include "kestrine/codecs/webp/encode/vp8/cost.h"

#include "kestrine/codecs/webp/encode/vp8/partition.h"

namespace kestrine::codecs::webp::encoder {

const std::array<std::uint16_t, 2048> LEVEL_FIXED_COSTS = [] {
  std::array<std::uint16_t, 2048> t{};
  for (int v = 1; v < 2048; ++v) {
    std::uint32_t cost = 256;  // the sign
    int cat = -1;
    // The bases ascend, so the last match is the right category; levels below the first base keep
    // -1 and cost only the sign.
    for (int k = 0; k < 6; ++k)
      if (v >= vp8::DCT_CAT_BASE[k]) cat = k;
    if (cat >= 0) {
      const std::uint8_t* p = vp8::PCAT[cat];
      int n = 0;
      while (p[n] != 0) ++n;
      const int extra = v - vp8::DCT_CAT_BASE[cat];
      // Extra bits are priced most significant first, each at its own probability.
      for (int i = 0; i < n; ++i) cost += bit_cost((extra >> (n - 1 - i)) & 1, p[i]);
    }
    t[v] = static_cast<std::uint16_t>(cost);
  }
  // Deliberately below what their extra bits cost: part of the rate model
  // the encoder's decisions are tuned with.
  t[9] = t[10] = 640;
  return t;
}();

const I4CostTable I4_FIXED_COSTS = [] {
  I4CostTable t{};
  for (int above = 0; above < 10; ++above)
    for (int left = 0; left < 10; ++left) {
      const std::uint8_t* probs = partition::subblock_probabilities(static_cast<std::uint8_t>(above),
                                                                    static_cast<std::uint8_t>(left));
      for (int mode = 0; mode < 10; ++mode) {
        const SubblockModePath& path = SUBBLOCK_MODE_PATHS[mode];
        std::uint32_t cost = 0;
        // Mode 2, for example, pays for bits 1, 1, 0 at nodes 0, 1 and 2.
        for (int i = 0; i < path.n; ++i) cost += bit_cost(path.bits[i], probs[path.nodes[i]]);
        t[above][left][mode] = static_cast<std::uint16_t>(cost);
      }
    }
  return t;
}();

}  // namespace kestrine::codecs::webp::encoder
