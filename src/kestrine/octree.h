// The RGBA colour cube of the octree quantisers, with its fixed bucket
// ordering: the GIF writer builds its palette on it, and so can callers of
// the library that quantise images themselves.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine {

// Three bytes packed r | g << 8 | b << 16.
constexpr std::uint32_t pack_rgb(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

struct OctreeBucket {
  std::uint64_t sum_r = 0;
  std::uint64_t sum_g = 0;
  std::uint64_t sum_b = 0;
  std::uint64_t sum_a = 0;
  std::uint32_t count = 0;  // in a lookup cube: the palette index of the cell
};

class OctreeCube {
 public:
  OctreeCube(std::array<std::uint32_t, 4> bits);

  void add_color(std::uint32_t rgba);
  std::size_t cell(std::uint32_t rgba) const;
  std::vector<OctreeBucket>& buckets() { return buckets_; }
  const std::vector<OctreeBucket>& buckets() const { return buckets_; }
  const std::array<std::uint32_t, 4>& bits() const { return bits_; }
  // Cells holding at least one colour.
  std::size_t non_empty() const;

 private:
  std::vector<OctreeBucket> buckets_;
  std::array<std::uint32_t, 4> bits_;
  std::array<std::uint32_t, 4> offsets_;
};

// floor(sum / count) per channel, packed; an empty bucket gives 0.
std::uint32_t average_color(const OctreeBucket& b);

// A bucket's representative colour, packed r | g << 8 | b << 16 | a << 24.
using BucketAverage = std::uint32_t (*)(const OctreeBucket&);

// Removes each counted bucket's pixels from the cell of its average.
void subtract_octree_buckets(OctreeCube& cube, std::span<const OctreeBucket> buckets,
                             BucketAverage average = average_color);
// Stores palette index i in the cell of bucket i's average, for i from
// count - 1 down to start, so a lower index wins a shared cell.
CodecResult<void> add_octree_lookup(OctreeCube& cube, std::span<const OctreeBucket> buckets,
                                    std::size_t count, std::size_t start, const WorkToken* token,
                                    BucketAverage average = average_color);

CodecResult<OctreeCube> copy_octree_cube(const OctreeCube& source, std::array<std::uint32_t, 4> bits,
                                         const WorkToken* token);

// Sorts by count, largest first, with the fixed three-way quicksort.
void pivot_qsort_buckets(std::span<OctreeBucket> list);
CodecResult<void> pivot_qsort_buckets_with_token(std::span<OctreeBucket> list,
                                                 const WorkToken& token, std::uint64_t& counter);

CodecResult<std::vector<OctreeBucket>> sorted_octree_buckets(std::span<const OctreeBucket> buckets,
                                                             const WorkToken* token);

}  // namespace kestrine
