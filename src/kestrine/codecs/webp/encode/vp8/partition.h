// The first partition of a key frame: the frame header fields, segment and
// loop-filter parameters, quantiser indices, coefficient-probability
// updates, then every macroblock's segment and prediction modes.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/bool_enc.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::webp::encoder::partition {

// The counters of the first partition's work checks.
struct Counters {
  std::uint64_t nodes = 0, filter_macroblocks = 0, segment_macroblocks = 0, mode_macroblocks = 0;
};

// A flag, then the magnitude in n bits and a sign bit when non-zero.
void write_signed(BoolWriter& w, std::int32_t value, int n);

// The nine sub-block mode probabilities for the modes (this encoder's
// codes) of the blocks above and to the left.
const std::uint8_t* subblock_probabilities(std::uint8_t above, std::uint8_t left);

// The loop-filter level that hides the steps of blocky macroblocks whose
// largest low-frequency Y2 level is max_edge.
std::uint8_t blocky_filter_level(std::uint32_t max_edge, std::uint32_t y2_ac_step);

// Loop-filter levels raised for blocky intra 16x16 macroblocks (for
// methods above 2).
std::array<std::uint8_t, 4> raised_filter_levels(std::span<const MacroblockRecord> macroblocks,
                                                 const SegmentParams& params, BoolWriter& w, Counters& counters);

// The three segment-tree probabilities from the segment counts.
std::array<std::uint8_t, 3> segment_probabilities(std::span<const MacroblockRecord> macroblocks, BoolWriter& w,
                                                  Counters& counters);

// Per-node update flags and new values, then the (absent) skip flag.
void write_coefficient_probabilities(BoolWriter& w, const CoefficientProbabilities& probabilities,
                                     Counters& counters);

// Segment ids (when segmentation is on) and the luma and chroma modes.
void write_modes(BoolWriter& w, std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                 const std::array<std::uint8_t, 3>& segment_probs, bool segmentation, Counters& counters);

CodecResult<Bytes> encode_first_partition(std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                                          const SegmentParams& params, const CoefficientProbabilities& probabilities,
                                          bool raise_filter, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder::partition
