// Kernel filters whose single-precision sums are exact. When every scaled
// coefficient and the start value (offset + 0.5) are integers over one power
// of two 2^s, and no sum can leave ±32,767 units of 2^-s, every product and
// sum of the float path is exact: its byte is the integer sum V shifted right
// by s and clamped. Such kernels (the built-in sharpening, edge and blur
// kernels among them) run on 16-bit lanes with the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarne::compute::pool_simd {

struct DyadicKernel {
  // Two taps weighed by one signed-byte pair; offsets from the output
  // sample's own position in the source.
  struct Pair {
    std::ptrdiff_t a = 0, b = 0;
    std::int16_t weights = 0;  // na in the low byte, nb in the high byte
  };
  std::vector<Pair> pairs;
  std::int16_t start = 0;  // (offset + 0.5) · 2^s
  int shift = 0;           // s
};

// The integer form of a side × side kernel over rows of `row` bytes with
// samples `bpp` bytes apart, or none when its sums are not all exact.
std::optional<DyadicKernel> dyadic_kernel(std::span<const float> kf, float o5, int side,
                                          std::size_t row, std::size_t bpp);

// Output samples from `first` of the output row at byte `at` of the source,
// sixteen at a time, as long as a whole block ends by `end`; answers where it
// stopped. Every tap of a block must lie inside the source.
std::size_t dyadic_row(const DyadicKernel& k, const std::uint8_t* src, std::size_t at,
                       std::uint8_t* out, std::size_t first, std::size_t end);

}  // namespace quarne::compute::pool_simd
