// Fixed-point entropy estimates of 256-bin byte populations, in bits with
// 23 fraction bits. The transform choices compare these values exactly, so
// they are computed bit for bit the same way everywhere.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

inline constexpr std::uint64_t FIXED_ONE = std::uint64_t{1} << 23;

// v * log2(v), scaled by 2^23.
std::uint64_t xlog2x_fixed(std::uint32_t v);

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

}  // namespace histogram

namespace cross_color {

// What the tile's population costs once merged into the accumulated one.
std::uint64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> tile,
                                       std::span<const std::uint32_t, 256> accumulated);

}  // namespace cross_color

// A reward (at most 0) for residuals gathered on 0 and small values of
// either sign.
std::int64_t near_zero_bonus(std::span<const std::uint32_t, 256> counts, std::int64_t zero_weight,
                             std::int64_t start_weight);

}  // namespace kestrine::codecs::webp::native
