// The GIF writer's palette builders: median cut over a colour histogram,
// nearest-colour quantisation on top of it, and the RGBA octree with its
// fixed bucket ordering.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::gif {

using Rgb = std::array<std::uint8_t, 3>;

// Checks the token before element k for every non-zero multiple of 1,024.
inline CodecResult<void> check_every_1024(const WorkToken* token, std::size_t k) {
  if (token && k != 0 && k % 1024 == 0) return check_cancelled(token);
  return {};
}

// Packed RGB colour to its position in a first-occurrence colour list.
class ColorIndex {
 public:
  // The stored position, or none.
  std::optional<std::uint32_t> find(std::uint32_t rgb) const;
  // Stores a new key; false when the table cannot grow.
  bool insert(std::uint32_t rgb, std::uint32_t position);
  std::size_t size() const { return size_; }

 private:
  bool grow();
  // (rgb + 1) << 32 | position; 0 marks a free slot. Key and value share a
  // cache line.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

constexpr std::uint32_t pack_rgb(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// --- median cut ---

// The hash that orders colours with equal channel bytes.
constexpr std::uint32_t color_hash(const Rgb& c) {
  return (std::uint32_t{c[0]} * 463u) ^ (std::uint32_t{c[1]} * 2'577'664u) ^
         (std::uint32_t{c[2]} * 4'259'643'392u);
}

// The hash bucket count S for n colours.
CodecResult<std::uint32_t> median_cut_bucket_count(std::size_t n, const WorkToken* token);

// Cuts n distinct colours into max(K, 1) leaves of colour positions, in the
// fixed left-to-right order of the cut tree.
CodecResult<std::vector<std::vector<std::uint32_t>>> quarne_median_cut_leaves(
    std::span<const Rgb> colors, std::span<const std::uint32_t> counts, std::size_t leaf_limit,
    const WorkToken* token);

// --- nearest-colour quantisation ---

struct Quantized {
  std::vector<std::uint8_t> palette;  // RGB triples
  std::vector<std::uint8_t> indices;
};

// An RGB frame of more than 256 colours reduced to at most 256.
CodecResult<Quantized> quantize_rgb_nearest(std::span<const std::uint8_t> pixels,
                                            const WorkToken* token);

// --- octree ---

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

struct OctreeResult {
  std::vector<std::uint8_t> indices;
  std::vector<std::uint32_t> colors;  // 256 packed RGBA averages
};

CodecResult<OctreeResult> quantize_rgba_octree(std::span<const std::uint32_t> pixels,
                                               const WorkToken* token);

}  // namespace kestrine::codecs::gif
