// Block emission: tokens are cut into blocks of a fixed token count and
// each block gets the cheapest of the stored, fixed and dynamic forms.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "kestrine/codecs/compression/bit_writer.h"

namespace kestrine::codecs::compression {

// Writes the tokens as blocks of tokens_per_block tokens, the last with
// BFINAL; `input` is the data the tokens cover, from its first byte.
bool emit_blocks_with(std::span<const LzToken> tokens, std::span<const std::uint8_t> input,
                      std::size_t tokens_per_block, BitWriter& w, Checkpoint& ck);
void emit_blocks(std::span<const LzToken> tokens, std::span<const std::uint8_t> input,
                 std::size_t tokens_per_block, BitWriter& w);

// Takes tokens as a matcher produces them and writes each block once the
// next token shows it is not the last, so only one block of tokens is held.
class BlockSink {
 public:
  BlockSink(std::span<const std::uint8_t> input, std::size_t tokens_per_block, BitWriter& w, Checkpoint& ck)
      : input_(input), per_block_(tokens_per_block), w_(w), ck_(ck) {
    pending_.reserve(tokens_per_block);
  }
  bool push(LzToken t) {
    if (record) record->push_back(t);
    if (pending_.size() == per_block_ && !flush(false)) return false;
    pending_.push_back(t);
    return true;
  }
  // The last block; an input without tokens gets an empty fixed block.
  bool finish();
  bool empty() const { return pending_.empty() && written_ == 0; }

  // When set, every token is also appended here (for inspection in tests).
  std::vector<LzToken>* record = nullptr;

 private:
  bool flush(bool final);
  std::span<const std::uint8_t> input_;
  std::size_t per_block_;
  BitWriter& w_;
  Checkpoint& ck_;
  std::vector<LzToken> pending_;
  std::size_t offset_ = 0;   // input bytes covered by the written blocks
  std::size_t written_ = 0;  // blocks written
};

}  // namespace kestrine::codecs::compression
