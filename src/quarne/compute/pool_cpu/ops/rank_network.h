// Selection of one rank in square byte windows by networks of minimum and
// maximum steps, run on many window positions at once. Every column of a
// window is sorted first (once per row, shared by the windows that hold the
// column); the sorted columns are then merged by a network cut down to the
// steps that reach the wanted rank. Min and max select the same value as any
// other selection, so the bytes equal a sort of each window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarne::compute::pool_cpu::ops::filter {

// One compare-exchange: the smaller value goes to wire `lo`, the larger to
// `hi`; a side nobody reads later is not written.
struct Exchange {
  std::uint16_t lo = 0, hi = 0;
  bool keep_lo = true, keep_hi = true;
};

struct RankNetwork {
  std::uint32_t size = 0;             // window side
  std::uint32_t rank = 0;             // t
  std::vector<Exchange> column_sort;  // sorts wires [0, size)
  std::vector<Exchange> merge;        // wire k·size + j: row j of sorted column k
  std::uint16_t out = 0;              // the wire holding rank t after `merge`
};

inline constexpr std::uint32_t MAX_NETWORK_SIZE = 15;

// The network of rank t (t < size²) in windows of an odd size in
// [3, MAX_NETWORK_SIZE].
RankNetwork rank_network(std::uint32_t size, std::uint32_t t);

// Bytes [first, last) of output row y: the rank of the windows of rows
// rows[0..size) (already clamped to the image), lanes c bytes apart.
// first ≥ half·c and last + half·c ≤ the row's length; `scratch` is reused.
void network_row(const RankNetwork& net, const std::uint8_t* const* rows, std::size_t row,
                 std::size_t c, std::size_t first, std::size_t last, std::uint8_t* out,
                 std::vector<std::uint8_t>& scratch);

// Smallest run of interior bytes network_row takes; shorter rows are left
// to the caller.
inline constexpr std::size_t NETWORK_BLOCK = 64;

}  // namespace quarne::compute::pool_cpu::ops::filter
