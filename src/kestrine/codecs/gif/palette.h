// The GIF writer's palette builders: median cut over a colour histogram,
// nearest-colour quantisation on top of it, and the octree quantiser over
// kestrine/octree.h.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/octree.h"

namespace kestrine::codecs::gif {

using Rgb = std::array<std::uint8_t, 3>;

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

// --- octree quantisation ---

struct OctreeResult {
  std::vector<std::uint8_t> indices;
  std::vector<std::uint32_t> colors;  // 256 packed RGBA averages
};

CodecResult<OctreeResult> quantize_rgba_octree(std::span<const std::uint32_t> pixels,
                                               const WorkToken* token);

}  // namespace kestrine::codecs::gif
