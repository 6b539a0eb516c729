// Length-limited Huffman codes for dynamic blocks and the run-length form
// in which their code lengths are sent.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/compression/bit_writer.h"

namespace kestrine::codecs::compression {

struct TreeDesc {
  unsigned symbol_count;          // 286, 30 or 19
  unsigned length_limit;          // 15 or 7
  const std::uint8_t* extra;      // extra-bit counts from first_extra_symbol on
  unsigned first_extra_symbol;
  const std::uint8_t* static_len; // fixed-code lengths, or nullptr
};

struct Tree {
  static constexpr unsigned MAX_SYMBOLS = 286;
  std::array<std::uint16_t, MAX_SYMBOLS> len{};
  std::array<std::uint16_t, MAX_SYMBOLS> code{};  // bit-reversed
  int last_symbol = -1;
  std::int64_t dynamic_bits = 0;
  std::int64_t fixed_bits = 0;
};

void build_tree(std::span<const std::uint32_t> freq, const TreeDesc& desc, Tree& out);

// Adds to bl_freq what send_tree will write for tree[0..last_symbol].
void scan_tree(const Tree& tree, int last_symbol, std::span<std::uint32_t, 19> bl_freq);
void send_tree(const Tree& tree, int last_symbol, const Tree& bl_tree, BitWriter& w);
void send_trees(const Tree& lit, const Tree& dist, const Tree& bl, int last_order_position, BitWriter& w);

extern const TreeDesc LIT_DESC;
extern const TreeDesc DIST_DESC;
extern const TreeDesc BL_DESC;

}  // namespace kestrine::codecs::compression
