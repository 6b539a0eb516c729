// Prefix codes of the lossless encoder: length-limited canonical codes from
// symbol counts, and their storage in the bitstream (the simple form for
// one or two small symbols, else run-length coded code lengths under a
// second code).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

struct CodeLengthToken {
  std::uint8_t code = 0;   // 0..15 a length, 16 repeat, 17 and 18 zero runs
  std::uint8_t extra = 0;  // value of the extra bits
  bool operator==(const CodeLengthToken&) const = default;
};

// Reused work vectors of code construction.
struct HuffmanScratch {
  struct Node {
    bool internal = false;
    std::uint32_t symbol = 0;          // leaf
    std::uint32_t first = 0, second = 0;  // children of an internal node
  };
  struct Item {
    std::uint64_t symbol = 0;  // internal items carry the largest value
    std::uint32_t node = 0;
    std::uint64_t count = 0;
  };
  std::vector<std::uint32_t> counts;
  std::vector<std::uint8_t> marks;
  std::vector<Node> nodes;
  std::vector<Item> items;
  std::vector<CodeLengthToken> tokens;
};

// Code lengths of at most `limit` bits and the matching canonical codes,
// bit-reversed for output, for one population. lengths and codes must have
// counts.size() entries.
EncodeStep build_huffman_tree(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                              std::span<std::uint16_t> codes, HuffmanScratch& scratch, unsigned limit,
                              const WorkToken* token);

// The run-length tokens of a code-length sequence.
EncodeStep compressed_huffman_tokens_with_checkpoint(std::span<const std::uint8_t> lengths,
                                                     std::vector<CodeLengthToken>& tokens,
                                                     const WorkToken* token);

// Writes one alphabet's code and leaves lengths and codes as the data must
// use them (zero-length for a symbol that takes no bits).
EncodeStep write_huffman_code(BitWriter& w, std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes,
                              HuffmanScratch& scratch, const WorkToken* token);

}  // namespace kestrine::codecs::webp::native
