/*
 * Serialises everything in a key frame that precedes the coefficient data. Loop-filter levels and
 * segment probabilities are first derived by passes over the macroblock records, since the header
 * has to carry them before any macroblock is written. Header fields, probability updates and
 * per-macroblock modes then go through one boolean coder in the fixed order a decoder reads them.
 * The same writer also counts the work done, and a failure is reported when it is finished.
 */
#include "kestrine/codecs/webp/encode/vp8/partition.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder::partition {

namespace {

// This encoder's sub-block mode codes (DC, TM, VE, HE, RD, VR, LD, VL, HD,
// HU) as indices of the key-frame sub-block probability table, which
// follows the format's own enumeration (LD before RD and VR).
constexpr std::uint8_t RFC_SUBBLOCK_INDEX[10] = {
    vp8::B_DC_PRED, vp8::B_TM_PRED, vp8::B_VE_PRED, vp8::B_HE_PRED, vp8::B_RD_PRED,
    vp8::B_VR_PRED, vp8::B_LD_PRED, vp8::B_VL_PRED, vp8::B_HD_PRED, vp8::B_HU_PRED,
};

using common::saturating_add;

// The chance of the a branch on a scale of 255, rounded to nearest: 3 against 1 gives (765 + 2) /
// 4 = 191. With nothing counted it is 255, the value the header leaves unsent. The guard on a
// keeps 255 * a from wrapping.
std::uint8_t split_probability(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t total = saturating_add(a, b);
  if (total == 0) return 255;
  const std::uint64_t scaled = a > std::numeric_limits<std::uint64_t>::max() / 255
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : 255 * a;
  return static_cast<std::uint8_t>(saturating_add(scaled, total / 2) / total);
}

// Walks the mode's stored path through the tree, coding each branch with the probability of the
// node it leaves.
void write_subblock_mode(BoolWriter& w, int mode, const std::uint8_t* pr) {
  const SubblockModePath& p = SUBBLOCK_MODE_PATHS[mode];
  for (int i = 0; i < p.n; ++i) w.put(pr[p.nodes[i]], p.bits[i]);
}

}  // namespace

const std::uint8_t* subblock_probabilities(std::uint8_t above, std::uint8_t left) {
  return vp8::KF_BMODE_PROBS[RFC_SUBBLOCK_INDEX[above]][RFC_SUBBLOCK_INDEX[left]];
}

// An edge level of 4 with a step of 20 gives 80 >> 3 = 10. The cap of 63 is the largest value the
// header's six-bit field holds.
std::uint8_t blocky_filter_level(std::uint32_t max_edge, std::uint32_t y2_ac_step) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(63, (max_edge * y2_ac_step) >> 3));
}

// The magnitude must fit in n bits. For n = 4, -3 becomes flag 1, the value 3 in four bits, then
// sign 1; zero takes the flag alone.
void write_signed(BoolWriter& w, std::int32_t value, int n) {
  w.put(128, value != 0);
  if (value == 0) return;
  w.put_literal(static_cast<std::uint32_t>(std::abs(value)), n);
  w.put(128, value < 0);
}

std::array<std::uint8_t, 4> raised_filter_levels(std::span<const MacroblockRecord> macroblocks,
                                                 const SegmentParams& params, BoolWriter& w, Counters& counters) {
  std::array<std::uint16_t, 4> max_edge{};
  for (const MacroblockRecord& mb : macroblocks) {
    // Intra 4x4 macroblocks are passed over: they have no Y2 block, and their search does not fill
    // dc_levels.
    if (!mb.luma.is_intra4()) {
      const int s = mb.segment;
      const std::uint32_t dc_step = static_cast<std::uint32_t>(vp8::DC_QLOOKUP[params.segments[s].quant]);
      // Only the Y2 block is non-zero, and the error is large: a flat but
      // visibly stepped macroblock.
      if ((mb.luma.nz & 0x0100FFFFu) == 0x01000000u && mb.luma.d > 20 * dc_step) {
        const auto& l = mb.luma.dc_levels;
        const int m = std::max({std::abs(l[1]), std::abs(l[2]), std::abs(l[4])});
        max_edge[s] = std::max<std::uint16_t>(max_edge[s], static_cast<std::uint16_t>(m));
      }
    }
    w.count(counters.filter_macroblocks, 1024);
  }
  std::array<std::uint8_t, 4> levels;
  for (int s = 0; s < 4; ++s) {
    const std::uint8_t level = blocky_filter_level(max_edge[s], y2_ac_step(params.segments[s].quant));
    // The analysed level is a floor; a segment without blocky macroblocks keeps it unchanged.
    levels[s] = std::max(params.segments[s].filter_level, level);
  }
  return levels;
}

// The first entry splits segments 0 and 1 from 2 and 3, the others split each pair. Counts of 6,
// 2, 0, 0 give 255, 191 and 255. The order must match the tree walked in write_modes.
std::array<std::uint8_t, 3> segment_probabilities(std::span<const MacroblockRecord> macroblocks, BoolWriter& w,
                                                  Counters& counters) {
  std::array<std::uint64_t, 4> c{};
  for (const MacroblockRecord& mb : macroblocks) {
    c[mb.segment & 3] = saturating_add<std::uint64_t>(c[mb.segment & 3], 1);
    w.count(counters.segment_macroblocks, 1024);
  }
  return {split_probability(saturating_add(c[0], c[1]), saturating_add(c[2], c[3])), split_probability(c[0], c[1]),
          split_probability(c[2], c[3])};
}

// Visits all 4 * 8 * 3 * 11 = 1056 nodes, sending a flag even for an unchanged one, because the
// decoder walks the same order and has no other way to tell which node a value belongs to.
void write_coefficient_probabilities(BoolWriter& w, const CoefficientProbabilities& probabilities,
                                     Counters& counters) {
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int p = 0; p < 11; ++p) {
          const bool upd = probabilities.updated[t][b][c][p] != 0;
          w.put(vp8::COEFF_UPDATE_PROBS[t][b][c][p], upd);
          if (upd) w.put_literal(probabilities.probs[t][b][c][p], 8);
          w.count(counters.nodes, 1024);
        }
  w.put(128, 0);  // no macroblock carries a skip flag
}

void write_modes(BoolWriter& w, std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                 const std::array<std::uint8_t, 3>& segment_probs, bool segmentation, Counters& counters) {
  // Sub-block modes of the last row of 4x4 blocks written in each column,
  // and of the column to the left; 0 (DC) outside the frame.
  std::vector<std::uint8_t> above(4 * mb_width, 0);
  std::array<std::uint8_t, 4> left{};
  for (std::size_t i = 0; i < macroblocks.size() && !w.failed(); ++i) {
    const MacroblockRecord& mb = macroblocks[i];
    // A new row starts at the frame's left edge, so the context falls back to DC; the row above is
    // kept.
    if (i % mb_width == 0) left = {};
    if (segmentation) {
      // Two bits name the segment, the second using the probability of the pair chosen by the
      // first: segment 3 sends 1 with entry 0, then 1 with entry 2.
      w.put(segment_probs[0], mb.segment >= 2);
      w.put(segment_probs[mb.segment < 2 ? 1 : 2], mb.segment & 1);
    }
    std::uint8_t* top = &above[4 * mb.x];
    const int mode = mb.luma.mode;
    // The key-frame mode trees with their fixed probabilities.
    const std::uint8_t* py = vp8::KF_YMODE_PROB;
    if (mode == LUMA_INTRA4) {
      w.put(py[0], 0);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const std::uint8_t m = mb.luma.modes[4 * y + x];
          write_subblock_mode(w, m, subblock_probabilities(top[x], left[y]));
          // Updated inside the loop, so the next sub-block already sees this mode as its
          // neighbour.
          top[x] = left[y] = m;
        }
    } else {
      w.put(py[0], 1);
      // After the leading 1, DC is 0 0, V is 0 1, H is 1 0 and TM is 1 1. The second bit has its
      // own probability in each half of the tree.
      w.put(py[1], mode == 1 || mode == 3);  // TM and H
      if (mode == 0 || mode == 2) w.put(py[2], mode == 2);
      else w.put(py[3], mode == 1);
      // Later 4x4 macroblocks need sub-block modes as context. The mode number can be stored as it
      // is because DC, TM, V and H have the same codes 0 to 3 in both sets.
      std::fill(top, top + 4, static_cast<std::uint8_t>(mode));
      left.fill(static_cast<std::uint8_t>(mode));
    }
    const int uv = mb.chroma.mode;
    const std::uint8_t* puv = vp8::KF_UV_MODE_PROB;
    // DC is a single 0, V is 1 0, H is 1 1 0 and TM is 1 1 1.
    w.put(puv[0], uv != 0);
    if (uv != 0) {
      w.put(puv[1], uv != 2);
      if (uv != 2) w.put(puv[2], uv == 1);
    }
    w.count(counters.mode_macroblocks, 256);
  }
}

CodecResult<Bytes> encode_first_partition(std::span<const MacroblockRecord> macroblocks, std::size_t mb_width,
                                          const SegmentParams& params, const CoefficientProbabilities& probabilities,
                                          bool raise_filter, const WorkToken* token) {
  BoolWriter w(token, 18);
  Counters counters;
  std::array<std::uint8_t, 4> filter{};
  for (int s = 0; s < 4; ++s) filter[s] = params.segments[s].filter_level;
  // Has to come before any header field, since both the segment data and the frame level below use
  // the raised values.
  if (raise_filter) filter = raised_filter_levels(macroblocks, params, w, counters);
  const auto seg_probs = segment_probabilities(macroblocks, w, counters);
  const bool segmentation = params.num_segments > 1;

  w.put(128, 0);  // colour space
  w.put(128, 0);  // clamping type
  w.put(128, segmentation);
  if (segmentation) {
    w.put(128, 1);  // update the map
    w.put(128, 1);  // update the feature data
    w.put(128, 1);  // absolute values
    for (const auto& s : params.segments) {
      // A zero quantiser is sent as a cleared flag, which a decoder reads as 0. Otherwise the
      // value is followed by a sign bit, always positive here.
      w.put(128, s.quant != 0);
      if (s.quant != 0) {
        w.put_literal(s.quant, 7);
        w.put(128, 0);
      }
    }
    for (std::uint8_t f : filter) {
      w.put(128, f != 0);
      if (f != 0) {
        w.put_literal(f, 6);
        w.put(128, 0);
      }
    }
    for (std::uint8_t p : seg_probs) {
      // A decoder assumes 255 for an unsent probability, which is also what write_modes codes
      // with, so skipping it keeps both sides in step.
      w.put(128, p != 255);
      if (p != 255) w.put_literal(p, 8);
    }
  }
  w.put(128, 0);  // normal loop filter
  // A frame level of zero switches the loop filter off in VP8, so the largest level is sent to
  // keep it on when any segment needs it.
  w.put_literal(*std::max_element(filter.begin(), filter.end()), 6);
  w.put_literal(0, 3);  // sharpness
  w.put(128, 0);        // no loop-filter deltas
  w.put_literal(0, 2);  // one token partition
  // The base index is segment 0's; with segmentation on, the absolute values above replace it.
  w.put_literal(params.segments[0].quant, 7);
  w.put(128, 0);  // no luma DC delta
  w.put(128, 0);  // no Y2 DC delta
  w.put(128, 0);  // no Y2 AC delta
  write_signed(w, params.dq_uv_dc, 4);
  write_signed(w, params.dq_uv_ac, 4);
  w.put(128, 0);  // probabilities are not kept for later frames

  write_coefficient_probabilities(w, probabilities, counters);
  write_modes(w, macroblocks, mb_width, seg_probs, segmentation, counters);
  return w.finish();
}

}  // namespace kestrine::codecs::webp::encoder::partition
