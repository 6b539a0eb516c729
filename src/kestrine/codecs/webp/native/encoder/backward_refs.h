// Token streams of one entropy-coded lossless image: literals, colour-cache
// indices and copies found through a hash chain or a 2-D box of near
// offsets, the colour-cache size chosen by estimate, and a re-parse by
// cost. The candidate list holds the streams the image writer tries.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

namespace kestrine::codecs::webp::native {

inline constexpr std::uint32_t MAX_COPY_LENGTH = 4095;
inline constexpr std::uint32_t MAX_COPY_WINDOW = 1048456;
inline constexpr unsigned MAX_CACHE_BITS = 11;

// One token, 8 bytes: a literal ARGB pixel, a copy (linear distance and
// length) or a colour-cache index.
struct BackwardRef {
  enum Kind : std::uint16_t { LITERAL = 0, COPY = 1, CACHE_INDEX = 2 };
  std::uint16_t kind = LITERAL;
  std::uint16_t length = 1;  // pixels covered
  std::uint32_t value = 0;   // the pixel, the distance or the cache index

  static BackwardRef literal(std::uint32_t argb) { return {LITERAL, 1, argb}; }
  static BackwardRef copy(std::uint32_t distance, std::uint32_t length) {
    return {COPY, static_cast<std::uint16_t>(length), distance};
  }
  static BackwardRef cache_index(std::uint32_t index) { return {CACHE_INDEX, 1, index}; }
  bool operator==(const BackwardRef&) const = default;
};
static_assert(sizeof(BackwardRef) == 8);
using Tokens = std::vector<BackwardRef>;

struct RefCandidate {
  Tokens tokens;
  std::uint8_t cache_bits = 0;
};

// Match chain entry: the best copy starting at a pixel, distance in the
// high 20 bits and length in the low 12 (length 0: none). While the hash
// chain is linked the entry holds the previous position of equal hash.
using ChainEntry = std::uint32_t;
inline std::uint32_t chain_length(ChainEntry e) { return e & 0xFFF; }
inline std::uint32_t chain_distance(ChainEntry e) { return e >> 12; }
inline ChainEntry chain_entry(std::uint32_t distance, std::uint32_t length) { return distance << 12 | length; }

// One interval of constant offered cost in the cost-based parse.
struct CostInterval {
  std::int64_t cost = 0;
  std::uint32_t start = 0, end = 0;  // end exclusive
  std::uint32_t position = 0;        // first pixel of the copy that offers it
  bool operator==(const CostInterval&) const = default;
};

// Offers of copies to the pixels ahead of the cost-based parse: short
// copies are written at once, longer ones kept as intervals and applied
// when the parse reaches their pixels.
struct CostManager {
  std::vector<std::int64_t> costs;    // per pixel
  std::vector<std::uint16_t> steps;   // per pixel, length of the step reaching it
  std::vector<std::int64_t> length_costs;
  std::vector<CostInterval> length_intervals;  // runs of equal length cost (position unused)
  std::vector<CostInterval> intervals;         // stored, sorted, from index head on
  std::size_t head = 0;
  std::vector<CostInterval> spliced;
  std::uint64_t work = 0;

  // Costs all unknown, steps 1, no interval stored; the length costs are
  // filled by the caller.
  void reset(std::size_t pixel_count);
  std::size_t stored() const { return intervals.size() - head; }
  EncodeStep push(std::int64_t base, std::uint32_t position, std::uint32_t length, const WorkToken* token);
  EncodeStep update_at(std::uint32_t i, bool clean, const WorkToken* token);
};

struct BackwardRefScratch {
  std::vector<ChainEntry> chain;
  std::vector<std::int32_t> heads;
  std::vector<std::uint16_t> runs;
  Tokens raw;
  std::vector<Tokens> spare;
  std::vector<std::uint32_t> cache;
  std::vector<std::uint32_t> counts;  // histograms of the estimates
  std::vector<std::uint32_t> cost_tables;
  std::vector<std::uint16_t> path;
  CostManager costs;
  std::vector<RefCandidate> candidates;

  Tokens take_tokens();
  void give_back(Tokens&& t);
};

namespace backward_refs {

// The distance code of a linear distance: 1..120 for the near offsets,
// else distance + 120.
std::uint32_t plane_code(std::uint32_t width, std::uint32_t distance);
// Entry 16 y + 8 - x of the inverse map: the code (minus 1) of offset
// (x, y); 255 where no code exists.
const std::uint8_t* plane_code_table();

// Prefix code of a length or distance code value v >= 1 and its extra bits.
struct PrefixCode {
  std::uint32_t code = 0, extra_bits = 0, extra_value = 0;
  bool operator==(const PrefixCode&) const = default;
};
PrefixCode prefix_code(std::uint32_t v);

// Leading equal pixels of the runs at a and b, at most max.
std::uint32_t match_length(std::span<const std::uint32_t> px, std::size_t a, std::size_t b, std::uint32_t max);

// Slot of a colour in a cache of 2^bits entries.
inline std::uint32_t cache_slot(std::uint32_t argb, unsigned bits) { return (argb * 0x1E35A7BDu) >> (32 - bits); }

// How far back copies may reach at a quality.
std::uint64_t copy_window(std::uint32_t quality, std::uint32_t width);
// First pass of the hash chain: every chain entry links to the previous
// position of equal pair hash (-1 none); run positions past the longest
// copy keep 0.
EncodeStep link_positions(std::span<const std::uint32_t> px, BackwardRefScratch& s, const WorkToken* token);
// Fills the match chain from the hash chain for the quality.
EncodeStep hash_chain(std::span<const std::uint32_t> px, std::uint32_t width, std::uint32_t quality,
                      BackwardRefScratch& s, const WorkToken* token);
// Rebuilds the match chain from the near 2-D offsets.
EncodeStep box_chain(std::span<const std::uint32_t> px, std::uint32_t width, BackwardRefScratch& s,
                     const WorkToken* token);
// Greedy parse of the match chain with one look-ahead.
EncodeStep lz77(std::span<const std::uint32_t> px, std::span<const ChainEntry> chain, Tokens& out,
                const WorkToken* token);
// Copies of the previous pixel or the one above, else literals.
EncodeStep run_length(std::span<const std::uint32_t> px, std::uint32_t width, Tokens& out, const WorkToken* token);

// Estimated bits of a token stream, scaled by 2^23.
CodecResult<std::uint64_t> estimated_bits(std::span<const BackwardRef> tokens, unsigned cache_bits,
                                          std::vector<std::uint32_t>& counts, const WorkToken* token);

struct ScoredRefs {
  Tokens tokens;
  std::uint8_t cache_bits = 0;
  std::uint64_t estimate = 0;
};
// The cache size (0 up to max_bits) whose rewrite of the raw tokens scores
// lowest, with the rewritten tokens and their full estimate.
CodecResult<ScoredRefs> choose_cache(std::span<const std::uint32_t> px, const Tokens& raw, unsigned max_bits,
                                     BackwardRefScratch& s, const WorkToken* token);

// Re-parses the image by the costs of an existing stream; the result is in out.
EncodeStep trace_backwards(std::span<const std::uint32_t> px, std::uint32_t width, std::span<const ChainEntry> chain,
                           std::span<const BackwardRef> existing, unsigned cache_bits, BackwardRefScratch& s,
                           Tokens& out, const WorkToken* token);

// The candidate streams of one image, in s.candidates (one or two).
EncodeStep candidates(std::span<const std::uint32_t> px, std::uint32_t width, std::uint8_t entropy_image,
                      std::uint32_t quality, std::uint8_t cache_bits_limit, BackwardRefScratch& s,
                      const WorkToken* token);

}  // namespace backward_refs
}  // namespace kestrine::codecs::webp::native
