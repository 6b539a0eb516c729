/*
 * Turns the recorded levels of a frame into the probabilities its coefficients are coded with.
 * adapt_coefficients walks the macroblocks in order and hands each block to record_block, whose
 * result sets the non-zero contexts of later blocks; decide then weighs the finished counts node
 * by node. Apart from the merge_cat6 case, record_block must take the same path through the token
 * tree as write_block, or the counts describe decisions that are not the ones written.
 */
#include "kestrine/codecs/webp/encode/vp8/probability.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/bool_enc.h"
#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder::probability {

namespace {

// Adding 0x10000 raises the total and the low bit raises the ones. Halving turns 65534 decisions
// with 3 ones into 32767 with 2; the mask stops a bit of the total from sliding into the ones.
void record(std::uint32_t& entry, int bit) {
  // Near overflow both counts are halved, keeping their ratio.
  if (entry >= 0xFFFE0000u) entry = ((entry + 1) >> 1) & 0x7FFF7FFFu;
  entry += 0x10000u + (bit ? 1 : 0);
}

}  // namespace

const NodeTable<std::uint8_t>& default_probabilities() {
  static const NodeTable<std::uint8_t> table = [] {
    NodeTable<std::uint8_t> t{};
    for (int ty = 0; ty < 4; ++ty)
      for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 3; ++c)
          for (int p = 0; p < 11; ++p) t[ty][b][c][p] = vp8::DEFAULT_COEFF_PROBS[ty][b][c][p];
    return t;
  }();
  return table;
}

bool record_block(TokenStats& stats, const Block16& l, int first, int type, int context, bool merge_cat6) {
  auto& t = stats[type];
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (l[n] != 0) {
      last = n;
      break;
    }
  if (last < 0) {
    record(t[band_of(first)][context][0], 0);
    return false;
  }
  int n = first;
  auto* s = &t[band_of(n)][context];
  while (n <= last) {
    record((*s)[0], 1);
    // A zero is never followed by an end-of-block decision, so node 0 is skipped until a non-zero
    // level has been counted. The loop needs no bound because l[last] is non-zero.
    while (l[n] == 0) {
      record((*s)[1], 0);
      ++n;
      s = &t[band_of(n)][0];
    }
    record((*s)[1], 1);
    const int v = std::abs(l[n]);
    ++n;
    record((*s)[2], v >= 2);
    int next = 1;
    if (v >= 2) {
      record((*s)[3], v > 4);
      if (v <= 4) {
        record((*s)[4], v != 2);
        if (v != 2) record((*s)[5], v == 4);
      } else {
        record((*s)[6], v > 10);
        if (v <= 10) {
          record((*s)[7], v > 6);
        } else {
          record((*s)[8], v >= 35);
          if (v < 35) record((*s)[9], v >= 19);
          else record((*s)[merge_cat6 ? 9 : 10], v >= 67);  // deliberate: node 9 takes it
        }
      }
      next = 2;
    }
    s = &t[band_of(n)][next];
  }
  // After position 15 the block ends by itself and no end decision exists to count.
  if (n < 16) record((*s)[0], 0);
  return true;
}

CodecResult<CoefficientProbabilities> decide(const TokenStats& stats, const WorkToken* token) {
  CoefficientProbabilities out;
  std::uint64_t nodes = 0;
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int p = 0; p < 11; ++p) {
          const std::uint32_t e = stats[t][b][c][p];
          const std::uint32_t ones = e & 0xFFFF, total = e >> 16;
          const std::uint32_t zeros = total > ones ? total - ones : 0;
          std::uint8_t fresh = 255;
          // A probability is that of a 0 bit, in 255ths: 25 ones out of 100 give q = 63 and fresh
          // = 192. Testing ones first also avoids dividing by a zero total at a node that was
          // never reached.
          if (ones != 0) {
            const std::uint32_t q = ones * 255 / total;
            fresh = q > 255 ? 0 : static_cast<std::uint8_t>(255 - q);
          }
          const std::uint8_t old = vp8::DEFAULT_COEFF_PROBS[t][b][c][p], upd = vp8::COEFF_UPDATE_PROBS[t][b][c][p];
          const std::uint64_t old_cost =
              std::uint64_t{zeros} * bit_cost(0, old) + std::uint64_t{ones} * bit_cost(1, old) + bit_cost(0, upd);
          const std::uint64_t new_cost = std::uint64_t{zeros} * bit_cost(0, fresh) +
                                         std::uint64_t{ones} * bit_cost(1, fresh) + bit_cost(1, upd) + 2048;
          out.probs[t][b][c][p] = old;
          // On a tie the default stays, and updated remains 0.
          if (old_cost > new_cost) {
            out.probs[t][b][c][p] = fresh;
            out.updated[t][b][c][p] = 1;
          }
          if (token != nullptr)
            if (auto ok = count_and_check(token, nodes, 1024); !ok) return std::unexpected(std::move(ok.error()));
        }
  return out;
}

CodecResult<CoefficientProbabilities> adapt_coefficients(std::span<const MacroblockRecord> macroblocks,
                                                         std::size_t count, std::size_t mb_width,
                                                         bool merge_cat6, const WorkToken* token) {
  auto stats = std::make_unique<TokenStats>();
  std::vector<NonzeroFlags> above;
  if (!common::try_reserve(above, mb_width)) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  above.resize(mb_width);
  NonzeroFlags left;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Nothing lies to the left of a row's first macroblock. The above flags are indexed by mb.x,
    // which must therefore be below mb_width.
    if (i % mb_width == 0) left = {};
    const MacroblockRecord& mb = macroblocks[i];
    walk_macroblock_blocks(mb, above[mb.x], left, [&](const Block16& levels, int first, int type, int ctx) {
      return record_block(*stats, levels, first, type, ctx, merge_cat6);
    });
    if (token != nullptr)
      if (auto ok = count_and_check(token, counter, 1024); !ok) return std::unexpected(std::move(ok.error()));
  }
  return decide(*stats, token);
}

}  // namespace kestrine::codecs::webp::encoder::probability
