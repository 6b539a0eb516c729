/*
 * Writes one image of a lossless stream by coding every candidate token stream in full and keeping
 * the shortest result. The outer function collects candidates in scratch.refs, runs
 * write_token_stream on each through a trial writer, and touches the real output only once the
 * winner is known. The token writer clusters histograms into groups, writes the map from tiles to
 * groups when there are several, then the prefix codes, then the tokens. That map is itself an
 * image, so it goes back through the outer function with its own nested scratch.
 */
#include "kestrine/codecs/webp/native/encoder/image_stream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrine/codecs/webp/native/encoder/sampling.h"

namespace kestrine::codecs::webp::native {

// Sizes each length and code table to its alphabet and zeroes it. GroupCodes objects are reused
// across candidates, so this must run before each tree is built or values of an earlier group
// could remain.
void GroupCodes::prepare(const Histogram& h) {
  for (std::size_t k = 0; k < ALPHABETS; ++k) {
    lengths[k].assign(h.populations[k].size(), 0);
    codes[k].assign(h.populations[k].size(), 0);
  }
}

// Grows the tile size until the block count fits, in 64 bits so that the product cannot overflow.
// For 1024 x 1024 at bits 3 there are 128 * 128 = 16384 blocks, too many; bits 4 gives 64 * 64 =
// 4096, which is allowed. If MAX_TRANSFORM_BITS is reached first, the count may stay above the
// limit.
unsigned histogram_bits_for(std::uint32_t width, std::uint32_t height, unsigned bits) {
  while (bits < MAX_TRANSFORM_BITS &&
         std::uint64_t{tiles_for(width, bits)} * tiles_for(height, bits) > MAX_HISTOGRAM_BLOCKS)
    ++bits;
  return bits;
}

namespace {

// A length or distance code value: its prefix symbol's code, then the extra bits.
EncodeStep write_prefixed(BitWriter& w, std::uint32_t value, std::size_t base, const GroupCodes& gc, std::size_t k) {
  // base moves the prefix symbol to its place in the alphabet: 256 for lengths, which follow the
  // green literals in alphabet 0, and 0 for distances.
  const backward_refs::PrefixCode p = backward_refs::prefix_code(value);
  WEBP_ENC_TRY(w.write_bits(gc.codes[k][base + p.code], gc.lengths[k][base + p.code]));
  return w.write_bits(p.extra_value, p.extra_bits);
}

}  // namespace

EncodeStep write_token_stream(BitWriter& w, std::size_t pixel_count, std::uint32_t width,
                              const RefCandidate& candidate, const ImageStreamSettings& settings,
                              TokenStreamScratch& scratch, const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  if (candidate.cache_bits > 0) {
    WEBP_ENC_TRY(w.write_bits(1, 1));
    WEBP_ENC_TRY(w.write_bits(candidate.cache_bits, 4));
  } else {
    WEBP_ENC_TRY(w.write_bits(0, 1));
  }
  const auto height = static_cast<std::uint32_t>(pixel_count / width);
  HistogramWorkspace& ws = scratch.histograms;
  // Without an entropy image, 31 bits make a single tile cover the whole image.
  unsigned bits = settings.entropy_image == 1 ? histogram_bits_for(width, height, settings.histogram_bits) : 31;
  auto groups = histogram::cluster(candidate.tokens, width, height, candidate.cache_bits, settings.quality, bits, ws,
                                   token);
  if (!groups) return std::unexpected(std::move(groups.error()));
  WEBP_ENC_TRY(check_token(token));
  const std::size_t group_count = *groups;
  // A single group needs no map. The flag bit is still written for a main image, while a nested
  // image writes no flag at all.
  const bool entropy_image = settings.entropy_image == 1 && group_count >= 2;
  if (settings.entropy_image == 1) WEBP_ENC_TRY(w.write_bits(entropy_image ? 1 : 0, 1));
  std::size_t tiles_per_row = 1;
  if (entropy_image) {
    auto sampled = cross_color::optimize_sampling(std::span(ws.symbols), width, height, bits, token);
    if (!sampled) return std::unexpected(std::move(sampled.error()));
    // Sampling can change the tile size, so bits and tiles_per_row are updated together; the token
    // loop below indexes ws.symbols with both.
    bits = *sampled;
    tiles_per_row = tiles_for(width, bits);
    const std::size_t tiles = tiles_per_row * tiles_for(height, bits);
    WEBP_ENC_TRY(w.write_bits(bits - 2, 3));
    auto& image = scratch.entropy_image;
    image.resize(tiles);
    for (std::size_t i = 0; i < tiles; ++i) {
      // The group number sits from the green byte upwards: group 300 (0x12C) becomes 0x12C00,
      // green 0x2C and red 1.
      image[i] = std::uint32_t{ws.symbols[i]} << 8;
      WEBP_ENC_TRY(check_every_1024(i + 1, token));
    }
    // The nested stream clusters too, and would overwrite the symbols and groups still needed
    // below if it shared this scratch. Its settings have entropy_image 0, so the recursion stops
    // after one level.
    if (!scratch.nested) scratch.nested = std::make_unique<TokenStreamScratch>();
    const ImageStreamSettings sub{0, 3, settings.quality, 0};
    WEBP_ENC_TRY(write_image_stream_configured_with_scratch(w, image, static_cast<std::uint32_t>(tiles_per_row), sub,
                                                            scratch.entropy_trial, *scratch.nested, token));
  }

  // Only ever grows, so the tables inside keep their allocations for later candidates.
  if (scratch.group_codes.size() < group_count) scratch.group_codes.resize(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    WEBP_ENC_TRY(check_token(token));
    GroupCodes& gc = scratch.group_codes[g];
    const Histogram& h = ws.groups[g];
    gc.prepare(h);
    for (std::size_t k = 0; k < ALPHABETS; ++k) {
      WEBP_ENC_TRY(check_token(token));
      WEBP_ENC_TRY(build_huffman_tree(h.populations[k], gc.lengths[k], gc.codes[k], scratch.huffman, 15, token));
      WEBP_ENC_TRY(write_huffman_code(w, gc.lengths[k], gc.codes[k], scratch.huffman, token));
    }
  }

  // p counts pixels covered, not tokens, because a group is chosen by position.
  std::uint64_t p = 0, next_check = 256;
  for (const BackwardRef& t : candidate.tokens) {
    std::size_t g = 0;
    if (entropy_image) {
      const std::uint64_t x = p % width, y = p / width;
      // The tile of the token's first pixel decides the group, even when a copy runs on into other
      // tiles. With width 100, bits 3 and 13 tiles per row, p = 1234 is x = 34, y = 12, giving 4 +
      // 1 * 13 = 17.
      g = ws.symbols[(x >> bits) + (y >> bits) * tiles_per_row];
    }
    const GroupCodes& gc = scratch.group_codes[g];
    const auto& len = gc.lengths;
    const auto& code = gc.codes;
    if (t.kind == BackwardRef::LITERAL) {
      const std::uint32_t v = t.value;
      const std::uint32_t gr = (v >> 8) & 255, r = (v >> 16) & 255, b = v & 255, a = v >> 24;
      WEBP_ENC_TRY(w.write_bits(code[0][gr], len[0][gr]));
      WEBP_ENC_TRY(w.write_bits(code[1][r], len[1][r]));
      WEBP_ENC_TRY(w.write_bits(code[2][b], len[2][b]));
      WEBP_ENC_TRY(w.write_bits(code[3][a], len[3][a]));
    } else if (t.kind == BackwardRef::CACHE_INDEX) {
      // Alphabet 0 holds 256 green literals, then the length codes, then the cache entries, so a
      // decoder can tell the token kind from this first symbol.
      const std::size_t s = 256 + NUM_LENGTH_CODES + t.value;
      WEBP_ENC_TRY(w.write_bits(code[0][s], len[0][s]));
    } else {
      WEBP_ENC_TRY(write_prefixed(w, t.length, 256, gc, 0));
      WEBP_ENC_TRY(write_prefixed(w, backward_refs::plane_code(width, t.value), 0, gc, 4));
    }
    p += t.length;
    // A long copy can pass several thresholds at once: going from p = 200 to 1300 makes five
    // checks, at 256, 512, 768, 1024 and 1280.
    while (token != nullptr && p >= next_check) {
      WEBP_ENC_TRY(check_cancelled(token));
      next_check += 256;
    }
  }
  return {};
}

EncodeStep write_image_stream_configured_with_scratch(BitWriter& w, std::span<const std::uint32_t> pixels,
                                                      std::uint32_t width, const ImageStreamSettings& settings,
                                                      Bytes& trial, TokenStreamScratch& scratch,
                                                      const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  WEBP_ENC_TRY(backward_refs::candidates(pixels, width, settings.entropy_image, settings.quality,
                                         settings.cache_bits_limit, scratch.refs, token));
  std::optional<BitWriter> best;
  std::uint64_t best_size = 0;
  scratch.best.clear();
  for (const RefCandidate& c : scratch.refs.candidates) {
    trial.clear();
    BitWriter tw = w.trial(trial);
    WEBP_ENC_TRY(write_token_stream(tw, pixels.size(), width, c, settings, scratch, token));
    // Pending bits round up to whole bytes, so 11 bits count as 2. The real writer's size is the
    // same for every candidate and does not affect the choice.
    const std::uint64_t size = trial.size() + w.out().size() + (tw.pending_bits() + 7) / 8;
    // The strict comparison keeps the earlier candidate on a tie.
    if (!best || size < best_size) {
      best = tw;
      best_size = size;
      // Swapping keeps the winner's bytes without a copy; the buffer handed back is cleared at the
      // start of the next trial.
      std::swap(scratch.best, trial);
    }
  }
  for (RefCandidate& c : scratch.refs.candidates) scratch.refs.give_back(std::move(c.tokens));
  scratch.refs.candidates.clear();
  // The finished bytes go in first, then the winner's bit state, which continues from them. This
  // relies on at least one candidate having been produced.
  WEBP_ENC_TRY(extend_bytes_with_checkpoint(w.out(), scratch.best, token));
  w.adopt_state(*best);
  scratch.best.clear();
  trial.clear();
  return {};
}

}  // namespace kestrine::codecs::webp::native
