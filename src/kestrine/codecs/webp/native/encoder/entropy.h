// Fixed-point entropy estimates of 256-bin byte populations, in bits with
// 23 fraction bits. The transform choices compare these values exactly, so
// they are computed bit for bit the same way everywhere.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

inline constexpr std::uint64_t FIXED_ONE = std::uint64_t{1} << 23;

namespace entropy_detail {
// v * log2(v) for v < 256 and log2(v) for 128 <= v < 256, scaled by 2^23,
// from the C library's log2 once at start-up.
extern const std::uint64_t* const XLOG2X_SMALL;
extern const std::uint64_t* const LOG2_SMALL;
std::uint64_t xlog2x_large(std::uint32_t v);
}  // namespace entropy_detail

namespace entropy_detail {
// xlog2x_fixed of every v below 65536, filled at start-up.
extern const std::uint64_t* const XLOG2X_TABLE;
}  // namespace entropy_detail

// v * log2(v), scaled by 2^23.
inline std::uint64_t xlog2x_fixed(std::uint32_t v) {
  if (v < 65536) return entropy_detail::XLOG2X_TABLE[v];
  return entropy_detail::xlog2x_large(v);
}

struct PopulationEntropy {
  std::uint64_t entropy = 0;
  std::uint32_t sum = 0;  // wraps
  std::uint32_t nonzeros = 0;
  std::uint32_t max_value = 0;
  bool operator==(const PopulationEntropy&) const = default;
};

namespace histogram {

PopulationEntropy entropy_unrefined(std::span<const std::uint32_t> counts);
// The same with a work check after indices 64, 128, 192, ...
CodecResult<PopulationEntropy> entropy_unrefined_with_checkpoint(std::span<const std::uint32_t> counts,
                                                                 const WorkToken* token);

// Estimated bits, scaled by 2^23, of a prefix code for the population and
// of the symbols it codes: refined entropy, a charge for the code lengths
// by their runs, and a fixed bias. The second form estimates the
// element-wise sum of two populations of one length. Both check the token
// once per 64 entries in each of their two passes.
CodecResult<std::uint64_t> population_estimate_fixed(std::span<const std::uint32_t> counts, const WorkToken* token);
CodecResult<std::uint64_t> population_estimate_fixed(std::span<const std::uint32_t> a,
                                                     std::span<const std::uint32_t> b, const WorkToken* token);
inline std::uint64_t population_estimate_fixed(std::span<const std::uint32_t> counts) {
  return *population_estimate_fixed(counts, nullptr);
}

}  // namespace histogram

// log2(v) scaled by 2^23, as a 32-bit value (0 for 0).
std::uint32_t log2_fixed(std::uint32_t v);

namespace cross_color {

// What the tile's population costs once merged into the accumulated one.
std::uint64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> tile,
                                       std::span<const std::uint32_t, 256> accumulated);

// Bit i % 64 of word i / 64 is set when bin i is not 0: four compares a
// step, and the lane-by-lane form beside it.
using BinMask = std::array<std::uint64_t, 4>;
BinMask nonzero_bins(std::span<const std::uint32_t, 256> counts);
BinMask nonzero_bins_scalar(std::span<const std::uint32_t, 256> counts);

// The terms of the combined estimate that depend on the accumulated
// population alone, so that the many candidates of one tile visit only
// their own non-zero bins.
struct AccumulatedTerms {
  std::uint32_t sum = 0;           // wraps
  std::uint64_t xlog2x_total = 0;  // wraps
  std::array<std::uint64_t, 256> xlog2x{};  // of each bin
};
AccumulatedTerms accumulated_terms(std::span<const std::uint32_t, 256> accumulated);
// Adds n to bin i of an accumulated population and brings its terms up
// to date: the same terms as computing them afresh.
void accumulate(std::span<std::uint32_t, 256> accumulated, AccumulatedTerms& terms, std::size_t i, std::uint32_t n);

// A tile's population that lists the bins it uses in the order of their
// first count, so that estimates and clearing visit only those.
struct TileCounts {
  std::array<std::uint32_t, 256> counts{};
  std::array<std::uint8_t, 257> used{};  // the spare slot keeps add() free of branches
  std::uint32_t used_count = 0;
  void add(std::uint8_t v) {
    used[used_count] = v;
    used_count += counts[v]++ == 0;
  }
  // Adds f(e) for the n elements from `first`, with the list's length
  // held in a register.
  template <class T, class F>
  void add_all(const T* first, std::uint32_t n, F f) {
    std::uint32_t k = used_count;
    std::uint32_t* c = counts.data();
    std::uint8_t* u = used.data();
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t v = f(first[i]);
      u[k] = v;
      k += c[v]++ == 0;
    }
    used_count = k;
  }
  void clear() {
    for (std::uint32_t k = 0; k < used_count; ++k) counts[used[k]] = 0;
    used_count = 0;
  }
};

// The terms that depend on the tile alone.
struct TileTerms {
  std::uint32_t sum = 0;           // wraps
  std::uint64_t xlog2x_total = 0;  // wraps
};
struct BinCount {
  std::uint32_t bin, count;
};

// Both give exactly the value of the bin-by-bin form above (all sums wrap,
// so the order of the bins does not matter); the second takes a tile kept
// as its terms and its used bins.
std::uint64_t combined_shannon_entropy(const TileCounts& tile, std::span<const std::uint32_t, 256> accumulated,
                                       const AccumulatedTerms& terms);
std::uint64_t combined_shannon_entropy(const TileTerms& tile, std::span<const BinCount> bins,
                                       std::span<const std::uint32_t, 256> accumulated,
                                       const AccumulatedTerms& terms);

}  // namespace cross_color

// A reward (at most 0) for residuals gathered on 0 and small values of
// either sign; both weights are non-negative.
std::int64_t near_zero_bonus(std::span<const std::uint32_t, 256> counts, std::int64_t zero_weight,
                             std::int64_t start_weight);

}  // namespace kestrine::codecs::webp::native
