/*
 * Cuts tokens into blocks and writes each in its cheapest form. write_block counts symbols, builds
 * the trees, compares the three sizes and writes the winner; it needs exactly the input bytes its
 * tokens cover, in case the stored form wins. emit_blocks_with serves a finished token list, while
 * BlockSink does the same for tokens that arrive one at a time, and both track the input offset by
 * summing token lengths.
 */
#include "kestrine/codecs/compression/emit.h"

#include <algorithm>
#include <array>
#include <limits>

#include "kestrine/codecs/compression/huffman_tree.h"

namespace kestrine::codecs::compression {

namespace {

// One block: its tokens and the input bytes they cover.
bool write_block(std::span<const LzToken> tokens, std::span<const std::uint8_t> raw, bool final,
                 BitWriter& w, Checkpoint& ck) {
  std::array<std::uint32_t, 286> lit_freq{};
  std::array<std::uint32_t, 30> dist_freq{};
  // Each block ends with one end-of-block symbol, so it must have a code and be part of the cost.
  lit_freq[256] = 1;
  for (LzToken t : tokens) {
    if (t.is_literal()) {
      ++lit_freq[t.byte()];
    } else {
      ++lit_freq[257 + SYMBOLS.length_code[t.length]];
      ++dist_freq[dist_code(t.distance)];
    }
  }
  if (!ck()) return false;
  Tree lit, dist, bl;
  build_tree(lit_freq, LIT_DESC, lit);
  build_tree(dist_freq, DIST_DESC, dist);
  if (!ck()) return false;
  std::array<std::uint32_t, 19> bl_freq{};
  scan_tree(lit, lit.last_symbol, bl_freq);
  scan_tree(dist, dist.last_symbol, bl_freq);
  build_tree(bl_freq, BL_DESC, bl);
  // Trailing unused code lengths are not sent, but the format always carries at least four, hence
  // the stop at 3.
  int last_order = 18;
  while (last_order > 3 && bl.len[CODE_LENGTH_ORDER[last_order]] == 0) --last_order;

  // Sizes in bytes, rounded up. The 27 is 3 header bits, 14 bits for the three counts, 3 for the
  // first code length (last_order is an index, not a count) and 7 for rounding. The fixed form has
  // just 3 + 7.
  const std::int64_t dynamic_cost =
      (lit.dynamic_bits + dist.dynamic_bits + bl.dynamic_bits + 3 * last_order + 27) / 8;
  const std::int64_t fixed_cost = (lit.fixed_bits + dist.fixed_bits + 10) / 8;
  // 4 bytes for the length and its complement. From 65536 bytes on the length field is too small,
  // and the maximum keeps this form from being chosen.
  const std::int64_t stored_cost = raw.size() < 65536 ? static_cast<std::int64_t>(raw.size()) + 4
                                                      : std::numeric_limits<std::int64_t>::max();
  if (!ck()) return false;
  if (stored_cost <= std::min(fixed_cost, dynamic_cost)) {
    write_stored_block(w, raw, final);
    return ck();
  }
  if (fixed_cost <= dynamic_cost) return emit_fixed_block_with(w, tokens, final, ck);

  w.put((final ? 1u : 0u) | (2u << 1), 3);
  send_trees(lit, dist, bl, last_order, w);
  for (LzToken t : tokens) {
    put_token(
        w, t, [&](unsigned s) { w.put(lit.code[s], lit.len[s]); },
        [&](unsigned c) { w.put(dist.code[c], dist.len[c]); });
  }
  w.put(lit.code[256], lit.len[256]);
  return ck();
}

std::size_t covered(std::span<const LzToken> tokens) {
  std::size_t n = 0;
  for (LzToken t : tokens) n += t.covers();
  return n;
}

}  // namespace

bool emit_blocks_with(std::span<const LzToken> tokens, std::span<const std::uint8_t> input,
                      std::size_t tokens_per_block, BitWriter& w, Checkpoint& ck) {
  if (!ck()) return false;
  std::size_t offset = 0;
  // tokens_per_block must not be 0, or `at` would never advance.
  for (std::size_t at = 0; at < tokens.size(); at += tokens_per_block) {
    auto block = tokens.subspan(at, std::min(tokens_per_block, tokens.size() - at));
    std::size_t n = covered(block);
    bool final = at + block.size() == tokens.size();
    if (!write_block(block, input.subspan(offset, n), final, w, ck)) return false;
    offset += n;
  }
  return true;
}

void emit_blocks(std::span<const LzToken> tokens, std::span<const std::uint8_t> input,
                 std::size_t tokens_per_block, BitWriter& w) {
  Checkpoint none;
  emit_blocks_with(tokens, input, tokens_per_block, w, none);
}

bool BlockSink::flush(bool final) {
  std::size_t n = covered(pending_);
  if (!write_block(pending_, input_.subspan(offset_, n), final, w_, ck_)) return false;
  offset_ += n;
  ++written_;
  pending_.clear();
  return true;
}

bool BlockSink::finish() {
  // push() flushes only when a further token follows, so after any token at least one is still
  // pending. Both conditions therefore mean empty input, which gets a final fixed block with just
  // the end-of-block code.
  if (pending_.empty() && written_ == 0) {
    w_.put(1u | (1u << 1), 3);
    w_.put(0, 7);
    return true;
  }
  return flush(true);
}

}  // namespace kestrine::codecs::compression
