/*
 * Writes the levels of the macroblocks as a bool-coded token stream. encode_coefficients visits
 * the blocks in the same walk that gathered the statistics, so write_block sees the same contexts,
 * and its non-zero result feeds those of later blocks. The above flags last from row to row, while
 * the left ones restart with each row.
 */
#include "kestrine/codecs/webp/encode/vp8/residual.h"

#include <cstdlib>
#include <vector>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder::residual {

namespace {

// Extra bits of a category, most significant first.
void write_category_bits(BoolWriter& w, std::int32_t value, const std::uint8_t* probs) {
  // The probability list ends at a zero entry, and its length is the number of bits: with three
  // entries, value 5 goes out as 1, 0, 1.
  int n = 0;
  while (probs[n] != 0) ++n;
  for (int i = 0; i < n; ++i) w.put(probs[i], (value >> (n - 1 - i)) & 1);
}

}  // namespace

bool write_block(BoolWriter& w, const NodeTable<std::uint8_t>& probs, const Block16& l, int first, int type,
                 int context, std::uint64_t& steps) {
  const auto& t = probs[type];
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (l[n] != 0) {
      last = n;
      break;
    }
  const std::uint8_t* p = t[band_of(first)][context].data();
  if (last < 0) {
    w.put(p[0], 0);
    w.count(steps, 4000);
    return false;
  }
  w.put(p[0], 1);
  // The loop needs no bound: l[last] is non-zero, so it returns there at the latest.
  for (int n = first;; ++n) {
    const int v = std::abs(l[n]);
    // No end-of-block decision follows a zero, so the next position starts directly at node 1.
    if (v == 0) {
      w.put(p[1], 0);
      p = t[band_of(n + 1)][0].data();
      w.count(steps, 4000);
      continue;
    }
    w.put(p[1], 1);
    if (v == 1) {
      w.put(p[2], 0);
    } else {
      // Each further decision narrows the range. Level 12 writes 1 at nodes 2, 3 and 6 and 0 at
      // nodes 8 and 9, then 12 - 11 = 1 as extra bits.
      w.put(p[2], 1);
      if (v <= 4) {
        w.put(p[3], 0);
        w.put(p[4], v != 2);
        if (v != 2) w.put(p[5], v == 4);
      } else {
        w.put(p[3], 1);
        if (v <= 10) {
          w.put(p[6], 0);
          w.put(p[7], v > 6);
          if (v <= 6) write_category_bits(w, v - 5, vp8::PCAT[0]);
          else write_category_bits(w, v - 7, vp8::PCAT[1]);
        } else {
          w.put(p[6], 1);
          if (v <= 34) {
            w.put(p[8], 0);
            w.put(p[9], v > 18);
            if (v <= 18) write_category_bits(w, v - 11, vp8::PCAT[2]);
            else write_category_bits(w, v - 19, vp8::PCAT[3]);
          } else {
            w.put(p[8], 1);
            w.put(p[10], v > 66);
            if (v <= 66) write_category_bits(w, v - 35, vp8::PCAT[4]);
            else write_category_bits(w, v - 67, vp8::PCAT[5]);
          }
        }
      }
    }
    // The sign is coded at even odds and has no adaptive node.
    w.put(128, l[n] < 0);
    // Position 15 is the last, so the end is implied and no decision is written.
    if (n == 15) {
      w.count(steps, 4000);
      return true;
    }
    p = t[band_of(n + 1)][v == 1 ? 1 : 2].data();
    w.put(p[0], n < last);
    if (n == last) {
      w.count(steps, 4000);  // the end of a non-empty block
      return true;
    }
    w.count(steps, 4000);
  }
}

CodecResult<Bytes> encode_coefficients(std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                                       const CoefficientProbabilities& probabilities, const WorkToken* token) {
  BoolWriter w(token, 21);
  std::vector<NonzeroFlags> above;
  if (!common::try_reserve(above, mb_width)) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  above.resize(mb_width);
  NonzeroFlags left;
  std::uint64_t steps = 0, blocks = 0, mbs = 0;
  // The loop stops early once the writer has failed; what finish() returns is the outcome either
  // way.
  for (std::size_t i = 0; i < macroblocks.size() && !w.failed(); ++i) {
    if (i % mb_width == 0) left = {};
    const MacroblockRecord& mb = macroblocks[i];
    walk_macroblock_blocks(mb, above[mb.x], left, [&](const Block16& levels, int first, int type, int ctx) {
      const bool nz = write_block(w, probabilities.probs, levels, first, type, ctx, steps);
      w.count(blocks, 64);
      return nz;
    });
    w.count(mbs, 256);
  }
  return w.finish();
}

}  // namespace kestrine::codecs::webp::encoder::residual
