// Exact integer forms of a few fixed kernels: 16-bit horizontal sums of each
// row kept in a ring of 3 or 5 rows, combined vertically into bytes. For
// every input they give the bytes of the single-precision kernel path.
//
// Each takes the source bytes, a destination of the same length already
// holding a copy of them, and the size. It declines (none) when the lengths
// are not those of the layout; otherwise it writes every interior pixel,
// keeps the border, and answers how many vector blocks and single pixels it
// computed. A failed work-row allocation is a MemoryError.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/error.h"

namespace quarne::compute::pool_simd {

struct IntegerFilterCounts {
  std::uint64_t blocks = 0;
  std::uint64_t singles = 0;
};

using IntegerFilterResult = Result<std::optional<IntegerFilterCounts>>;

// 1 2 1 / 2 4 2 / 1 2 1 over 16 on grey-with-alpha, both channels alike.
// Needs w, h >= 3.
IntegerFilterResult native_filter_3x3_la_binomial_rows(std::span<const std::uint8_t> src,
                                                       std::span<std::uint8_t> dst,
                                                       std::uint32_t w, std::uint32_t h);
// 25 ones over 25 on grey; nothing to do below 5 x 5.
IntegerFilterResult native_filter_5x5_uniform_luma_rows(std::span<const std::uint8_t> src,
                                                        std::span<std::uint8_t> dst,
                                                        std::uint32_t w, std::uint32_t h);
// 1 4 6 4 1 by 1 4 6 4 1 over 256 on grey, and on grey-with-alpha.
IntegerFilterResult native_filter_5x5_binomial_luma_rows(std::span<const std::uint8_t> src,
                                                         std::span<std::uint8_t> dst,
                                                         std::uint32_t w, std::uint32_t h);
IntegerFilterResult native_filter_5x5_binomial_la_rows(std::span<const std::uint8_t> src,
                                                       std::span<std::uint8_t> dst,
                                                       std::uint32_t w, std::uint32_t h);

}  // namespace quarne::compute::pool_simd
