// Symbol histograms of token streams and their clustering into the
// Huffman groups of an entropy image.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/backward_refs.h"
#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

// Alphabets of one group: green with lengths and cache indices, red, blue,
// alpha, distance.
inline constexpr std::size_t ALPHABETS = 5;
inline constexpr std::size_t NUM_LENGTH_CODES = 24;
inline constexpr std::size_t NUM_DISTANCE_CODES = 40;

struct Histogram {
  std::array<std::vector<std::uint32_t>, ALPHABETS> populations;
  std::array<std::uint64_t, ALPHABETS> costs{};
  std::uint64_t bit_cost = 0;
  std::uint64_t bin = 0;
  std::array<std::int16_t, ALPHABETS> trivial{-1, -1, -1, -1, -1};  // the only symbol, else -1
  std::array<bool, ALPHABETS> used{true, true, true, true, true};

  // Zero counts for a colour cache of cache_bits (0: none), fresh fields.
  void reset(unsigned cache_bits);
  void copy_from(const Histogram& other);
  // Adds the counts; trivial and used follow, the costs are the caller's.
  EncodeStep add_assign(const Histogram& other, const WorkToken* token);
  // Costs, trivial symbols and use of every population.
  EncodeStep analyse(const WorkToken* token);
};

struct MergedCosts {
  std::uint64_t total = 0;
  std::array<std::uint64_t, ALPHABETS> costs{};
};

struct HistogramPair {
  std::uint32_t idx1 = 0, idx2 = 0;
  std::int64_t cost_diff = 0;
  std::uint64_t cost_combo = 0;
  std::array<std::uint64_t, ALPHABETS> costs{};
};

struct HistogramWorkspace {
  std::vector<Histogram> blocks;
  std::vector<Histogram> clusters;
  std::vector<Histogram> groups;
  Histogram combo;
  std::vector<HistogramPair> queue;
  std::vector<std::uint16_t> symbols;
};

namespace histogram {

// The cluster count under which the random search stops and the search
// over every pair runs.
std::size_t min_cluster_count(std::uint32_t quality);

// Brings the list to count entries, every one reset for the cache bits.
void prepare_histograms(std::vector<Histogram>& set, std::size_t count, unsigned cache_bits);

// The estimated cost of a + b, or nothing when it is not below threshold.
CodecResult<std::optional<MergedCosts>> combined_costs(const Histogram& a, const Histogram& b, std::int64_t threshold,
                                                       const WorkToken* token);

// With a full queue nothing is pushed and 0 returned; else the pair is
// queued when merging beats threshold, and its cost difference returned.
CodecResult<std::int64_t> push_pair(std::vector<HistogramPair>& queue, std::size_t capacity,
                                    const std::vector<Histogram>& clusters, std::uint32_t i, std::uint32_t j,
                                    std::int64_t threshold, const WorkToken* token);

// Groups the blocks of 2^bits pixels (bits 31: one block) by merging their
// histograms. Returns the group count; ws.symbols holds each block's group
// and ws.groups the group histograms.
CodecResult<std::size_t> cluster(std::span<const BackwardRef> tokens, std::uint32_t width, std::uint32_t height,
                                 unsigned cache_bits, std::uint32_t quality, unsigned bits, HistogramWorkspace& ws,
                                 const WorkToken* token);

}  // namespace histogram
}  // namespace kestrine::codecs::webp::native
