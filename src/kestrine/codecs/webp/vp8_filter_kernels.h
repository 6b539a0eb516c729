// Loop-filter kernels over the pixels of one edge: a scalar form and a
// vector form that give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrine::codecs::webp {

enum class EdgeFilter { Macroblock, Subblock, Simple };

struct EdgeLimits {
  int hev = 0;       // high edge variance threshold
  int interior = 0;  // interior limit (unused by the simple filter)
  int edge = 0;      // edge limit
};

// taps[k] points at n (<= 16) contiguous pixels of tap k, p3 p2 p1 p0 q0
// q1 q2 q3 in that order; lane i of every tap is one edge position.
// Positions are independent, so the lanes filter in any order.
void filter_edge_scalar(EdgeFilter kind, std::uint8_t* const taps[8], int n, const EdgeLimits& lim);
void filter_edge_vector(EdgeFilter kind, std::uint8_t* const taps[8], int n, const EdgeLimits& lim);
// Eight positions of each of two edges (the U and V planes) in one pass.
void filter_edge_pair_vector(EdgeFilter kind, std::uint8_t* const a[8], std::uint8_t* const b[8],
                             const EdgeLimits& lim);
// An edge between columns: a and b point at the p3 column of the first of
// eight rows each (b = a + 8 * stride for one 16-row edge); the rows turn
// into lanes in registers, filter, and turn back.
void filter_column_edge_vector(EdgeFilter kind, std::uint8_t* a, std::uint8_t* b, std::ptrdiff_t stride,
                               const EdgeLimits& lim);

// dst[c * dst_stride + r] = src[r * src_stride + c] for an 8x8 block.
void transpose8x8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride);

}  // namespace kestrine::codecs::webp
