// The horizontal pass of three- and four-channel rows on 16-bit
// multiply-adds. Each 22-bit weight is split as w = hi × 2^11 + lo with
// 0 ≤ lo < 2^11, so both halves and every byte product fit the 16-bit
// multiply-add; the two 32-bit sums recombine into the exact sum, which the
// caller has checked fits 32 bits. The bytes equal the plain sums'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarne/resample/filters.h"

namespace quarne::resample {

class SplitWeights {
 public:
  // For rows of src_len bytes of `channels` bytes a pixel; usable() only
  // for 3 or 4 channels on CPUs with 256-bit integer vectors.
  SplitWeights(const FilterCoeffs& c, std::uint32_t out_width, std::size_t channels,
               std::size_t src_len);

  bool usable() const { return usable_; }

  // Every output but skipped() of `rows` rows, four rows a step where it can.
  void run(const std::uint8_t* const* src, std::uint8_t* const* dst, int rows) const;

  // Outputs the caller computes itself: their 16-byte loads would leave the
  // row, or they have no taps.
  const std::vector<std::uint32_t>& skipped() const { return skipped_; }

 private:
  std::size_t channels_;
  std::size_t row_bytes_;  // of an output row
  bool usable_ = false;
  std::vector<std::uint32_t> outputs_;    // outputs run() computes
  std::vector<std::size_t> first_byte_;   // per such output
  std::vector<std::uint32_t> group_end_;  // per such output, one past its last group
  std::vector<std::int16_t> lanes_;       // per group: 16 high halves, 16 low halves
  std::vector<std::uint32_t> skipped_;
};

}  // namespace quarne::resample
