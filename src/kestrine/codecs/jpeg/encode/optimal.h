// Optimised Huffman tables: counting the symbols a baseline scan will code
// and building length-limited code tables from counts.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/jpeg/encode/huffman.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

using SymbolCounts = std::array<std::uint64_t, 256>;

struct OptimalTable {
  std::vector<std::uint8_t> values;  // symbols in code order
  std::array<std::uint8_t, 16> bits{};  // codes of each length 1..16
  DerivedTable derived;
};

// Code lengths of at most 16 bits minimising the coded size of `counts`;
// the code of all 1-bits is never given out. Counts too large to merge, or
// a tree too deep to reshape, are halved (a non-zero count stays non-zero)
// until the table fits.
OptimalTable optimal_table(const SymbolCounts& counts);

}  // namespace huffman

// Symbols the baseline coder will emit, per table selector (saturating).
struct BaselineFrequencies {
  std::array<huffman::SymbolCounts, 2> dc{};
  std::array<huffman::SymbolCounts, 2> ac{};
};

// The walk of the baseline coder for the same arguments, counting instead of
// coding; a token is polled per MCU row and per 1024 coefficient positions.
CodecResult<BaselineFrequencies> baseline_frequencies(std::span<const CompData> components, std::uint8_t hmax,
                                                      std::uint8_t vmax, std::uint16_t restart_interval,
                                                      const WorkToken* token);

}  // namespace kestrine::codecs::jpeg::encode
