#include "kestrine/codecs/webp/native/encoder/image_stream.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kestrine::codecs::webp::native {

void Histogram::reset(unsigned cache_bits) {
  const std::size_t sizes[ALPHABETS] = {256 + NUM_LENGTH_CODES + (cache_bits ? std::size_t{1} << cache_bits : 0),
                                        256, 256, 256, NUM_DISTANCE_CODES};
  for (std::size_t k = 0; k < ALPHABETS; ++k) populations[k].assign(sizes[k], 0);
}

void GroupCodes::prepare(const Histogram& h) {
  for (std::size_t k = 0; k < ALPHABETS; ++k) {
    lengths[k].assign(h.populations[k].size(), 0);
    codes[k].assign(h.populations[k].size(), 0);
  }
}

namespace {

// The candidate list: for now the literal stream alone, without cache.
void candidates(std::span<const std::uint32_t> pixels, std::vector<RefCandidate>& out) {
  out.clear();
  out.push_back({pixels, 0});
}

// Groups the candidate's symbols into Huffman groups: for now one group for
// the whole image.
EncodeStep cluster(const RefCandidate& candidate, std::vector<Histogram>& groups, const WorkToken* token) {
  groups.resize(1);
  Histogram& h = groups[0];
  h.reset(candidate.cache_bits);
  std::uint64_t done = 0;
  for (std::uint32_t v : candidate.literals) {
    ++h.populations[0][(v >> 8) & 255];
    ++h.populations[1][(v >> 16) & 255];
    ++h.populations[2][v & 255];
    ++h.populations[3][v >> 24];
    WEBP_ENC_TRY(check_every_1024(++done, token));
  }
  return {};
}

}  // namespace

EncodeStep write_token_stream(BitWriter& w, std::size_t pixel_count, std::uint32_t width,
                              const RefCandidate& candidate, const ImageStreamSettings& settings,
                              TokenStreamScratch& scratch, const WorkToken* token) {
  (void)pixel_count;
  (void)width;
  WEBP_ENC_TRY(check_token(token));
  if (candidate.cache_bits > 0) {
    WEBP_ENC_TRY(w.write_bits(1, 1));
    WEBP_ENC_TRY(w.write_bits(candidate.cache_bits, 4));
  } else {
    WEBP_ENC_TRY(w.write_bits(0, 1));
  }
  auto& groups = scratch.histograms;
  WEBP_ENC_TRY(cluster(candidate, groups, token));
  WEBP_ENC_TRY(check_token(token));
  // One group: no entropy image follows the meta-codes bit.
  if (settings.entropy_image == 1) WEBP_ENC_TRY(w.write_bits(groups.size() >= 2 ? 1 : 0, 1));

  if (scratch.group_codes.size() < groups.size()) scratch.group_codes.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    WEBP_ENC_TRY(check_token(token));
    GroupCodes& gc = scratch.group_codes[g];
    gc.prepare(groups[g]);
    for (std::size_t k = 0; k < ALPHABETS; ++k) {
      WEBP_ENC_TRY(check_token(token));
      WEBP_ENC_TRY(build_huffman_tree(groups[g].populations[k], gc.lengths[k], gc.codes[k], scratch.huffman, 15,
                                      token));
      WEBP_ENC_TRY(write_huffman_code(w, gc.lengths[k], gc.codes[k], scratch.huffman, token));
    }
  }

  const GroupCodes& gc = scratch.group_codes[0];
  const auto& len = gc.lengths;
  const auto& code = gc.codes;
  std::uint64_t p = 0;
  for (std::uint32_t v : candidate.literals) {
    const std::uint32_t g = (v >> 8) & 255, r = (v >> 16) & 255, b = v & 255, a = v >> 24;
    WEBP_ENC_TRY(w.write_bits(code[0][g], len[0][g]));
    WEBP_ENC_TRY(w.write_bits(code[1][r], len[1][r]));
    WEBP_ENC_TRY(w.write_bits(code[2][b], len[2][b]));
    WEBP_ENC_TRY(w.write_bits(code[3][a], len[3][a]));
    if (token != nullptr && ++p % 256 == 0) WEBP_ENC_TRY(check_cancelled(token));
  }
  return {};
}

EncodeStep write_image_stream_configured_with_scratch(BitWriter& w, std::span<const std::uint32_t> pixels,
                                                      std::uint32_t width, const ImageStreamSettings& settings,
                                                      Bytes& trial, TokenStreamScratch& scratch,
                                                      const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  candidates(pixels, scratch.candidates);
  std::optional<BitWriter> best;
  std::uint64_t best_size = 0;
  scratch.best.clear();
  for (const RefCandidate& c : scratch.candidates) {
    trial.clear();
    BitWriter tw = w.trial(trial);
    WEBP_ENC_TRY(write_token_stream(tw, pixels.size(), width, c, settings, scratch, token));
    const std::uint64_t size = trial.size() + w.out().size() + (tw.pending_bits() + 7) / 8;
    if (!best || size < best_size) {
      best = tw;
      best_size = size;
      std::swap(scratch.best, trial);
    }
  }
  WEBP_ENC_TRY(extend_bytes_with_checkpoint(w.out(), scratch.best, token));
  w.adopt_state(*best);
  scratch.best.clear();
  trial.clear();
  return {};
}

}  // namespace kestrine::codecs::webp::native
