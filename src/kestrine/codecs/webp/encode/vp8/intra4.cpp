/*
 * Builds a 4x4-predicted luma macroblock block by block, keeping for each block the mode with the
 * lowest score. Each choice feeds the next: its pixels become prediction edges, its mode sets the
 * header costs of later blocks, and its non-zero flag sets their coefficient context. The blocks
 * must therefore be visited in raster order, with the output record updated before moving on. The
 * search is compiled twice, with and without work checks, and the public entry picks one by
 * whether a token is given.
 */
#include "kestrine/codecs/webp/encode/vp8/intra4.h"

#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder::intra4 {

namespace {

// Work checks of the token form, counted per stage of an evaluation: the
// prediction, the forward transform's rows and columns, every quantised
// coefficient, the inverse transform's columns and rows, every pixel of
// the squared error, the two weighted transforms, and the flatness count,
// early exit, cost and comparison steps.
constexpr int CHECKS_PREDICT_AND_TRANSFORM = 1 + 8;
constexpr int CHECKS_QUANTISE = 16;
constexpr int CHECKS_RECONSTRUCT = 8 + 16;
constexpr int CHECKS_SPECTRAL = 1 + 8 + 8;
constexpr int CHECKS_PRESELECT_MODE = 20;
// A candidate dropped at the early exit: every stage up to it.
constexpr int CHECKS_DROPPED_EARLY =
    CHECKS_PREDICT_AND_TRANSFORM + CHECKS_QUANTISE + CHECKS_RECONSTRUCT + CHECKS_SPECTRAL + 2;

// Runs n separate checks and returns the first failure. With Checked false the loop is compiled
// out and the result is success.
template <bool Checked>
CodecResult<void> checks(const WorkToken* token, int n) {
  if constexpr (Checked)
    for (int i = 0; i < n; ++i)
      if (auto ok = check_cancelled(token); !ok) return ok;
  return {};
}

// The rate r is filled in two steps: first the flatness charge, then the residual cost once the
// candidate has survived the early exits.
struct Candidate {
  Pixels16 recon;
  Block16 levels;
  std::uint32_t d, sd, h, r;
  std::uint64_t score;
};

}  // namespace

BlockEdges block_edges(int k, const Neighbours& nb, const std::array<std::uint8_t, 256>& recon) {
  const int bx = k % 4, by = k / 4;
  BlockEdges e;
  if (by == 0) {
    // Reads up to index 4 * 3 + 7 = 19 for the last block of the row, which is why the top edge
    // needs 20 samples.
    for (int i = 0; i < 8; ++i) e.above[i] = nb.top[4 * bx + i];
  } else {
    const std::uint8_t* row = recon.data() + 16 * (4 * by - 1);
    // The right-hand blocks see the macroblock's own above-right samples:
    // the blocks to their upper right are not decoded yet.
    for (int i = 0; i < 4; ++i) e.above[i] = row[4 * bx + i];
    for (int i = 0; i < 4; ++i) e.above[4 + i] = bx < 3 ? row[4 * bx + 4 + i] : nb.top[16 + i];
  }
  for (int i = 0; i < 4; ++i) e.left[i] = bx == 0 ? nb.left[4 * by + i] : recon[16 * (4 * by + i) + 4 * bx - 1];
  // The corner comes from whichever array holds the sample up and to the left: block 2 takes
  // top[7], block 8 takes left[7], and block 5 takes recon[51], row 3 and column 3.
  if (bx == 0 && by == 0) e.corner = nb.corner;
  else if (by == 0) e.corner = nb.top[4 * bx - 1];
  else if (bx == 0) e.corner = nb.left[4 * by - 1];
  else e.corner = recon[16 * (4 * by - 1) + 4 * bx - 1];
  return e;
}

namespace {

template <bool Checked>
CodecResult<void> search_impl(const std::uint8_t* source, const Neighbours& nb, const SegmentQuant& quant,
                              const NodeTable<std::uint8_t>& probs, int method, bool trellis,
                              const WorkToken* token, LumaDecision& out) {
  out.mode = LUMA_INTRA4;
  out.d = out.sd = out.r = 0;
  out.h = INTRA4_HEADER_COST;
  // The fixed price of choosing 4x4 prediction is charged up front; each block then adds its own
  // share.
  out.score = std::uint64_t{INTRA4_HEADER_COST} * static_cast<std::uint32_t>(quant.lambda_mode);
  out.nz = 0;
  std::array<std::uint8_t, 4> top_nz = nb.top_nz, left_nz = nb.left_nz;
  const bool full = method >= 2;
  for (int k = 0; k < 16; ++k) {
    const int bx = k % 4, by = k / 4;
    const BlockEdges edges = block_edges(k, nb, out.recon);
    const std::uint8_t* above = edges.above.data();
    const std::uint8_t* left = edges.left.data();
    const std::uint8_t corner = edges.corner;
    const int top_mode = by == 0 ? nb.top_modes[bx] : out.modes[k - 4];
    const int left_mode = bx == 0 ? nb.left_modes[by] : out.modes[k - 1];
    const auto& header = I4_FIXED_COSTS[top_mode][left_mode];
    // Ranges over 0 to 2 when the flags are 0 or 1, as those set at the end of this loop are.
    const int ctx = top_nz[bx] + left_nz[by];

    const std::uint8_t* src = source + 16 * 4 * by + 4 * bx;
    Pixels16 src_block;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) src_block[4 * r + c] = src[16 * r + c];

    const std::uint32_t src_spectrum = weighted_transform(src_block.data(), 4);
    int first_mode = 0, last_mode = 9;
    // The low methods rank modes on the raw prediction error, without transforming anything. With
    // error 10 and header cost 100 a mode gets 2560 + 1100 = 3660 and loses to one with 12 and 40,
    // at 3072 + 440 = 3512. Ties keep the lower mode number. The loop below then runs once.
    if (!full) {
      std::uint64_t best_value = 0;
      for (int mode = 0; mode < 10; ++mode) {
        const Pixels16 p = predict(mode, above, left, corner);
        const std::uint64_t value = 256 * std::uint64_t{sse(src_block.data(), 4, p.data(), 4, 4, 4)} + 11 * header[mode];
        if (auto ok = checks<Checked>(token, CHECKS_PRESELECT_MODE); !ok) return ok;
        if (mode == 0 || value < best_value) {
          best_value = value;
          first_mode = mode;
        }
      }
      last_mode = first_mode;
    }

    Candidate best{}, cand;
    // Stays -1 until a candidate is accepted. The first one tried cannot take an early exit, so a
    // mode is set by the time the block is stored.
    int best_mode = -1;
    for (int mode = first_mode; mode <= last_mode; ++mode) {
      if (full && best_mode >= 0 && rd_score(quant.lambda_i4, header[mode], 0) >= best.score) {
        // The header alone reaches the best score: the early exit would
        // drop this mode whatever its residual.
        if (auto ok = checks<Checked>(token, CHECKS_DROPPED_EARLY); !ok) return ok;
        continue;
      }
      const Pixels16 p = predict(mode, above, left, corner);
      Block16 res;
      for (int i = 0; i < 16; ++i) res[i] = static_cast<std::int16_t>(src_block[i] - p[i]);
      Block16 coeffs = fdct_4x4(res);
      if (auto ok = checks<Checked>(token, CHECKS_PREDICT_AND_TRANSFORM); !ok) return ok;
      if (trellis)
        trellis_quantize_block(coeffs, cand.levels, quant.y1, ctx, 3, quant.lambda_trellis_i4, probs);
      else
        quantize_block(coeffs, cand.levels, quant.y1);
      if (auto ok = checks<Checked>(token, CHECKS_QUANTISE); !ok) return ok;
      // Inverts the array that went through the quantiser, so this must follow quantisation for
      // the distortion to include its loss.
      cand.recon = idct_add_4x4(p, coeffs);
      cand.d = sse(src_block.data(), 4, cand.recon.data(), 4, 4, 4);
      if (auto ok = checks<Checked>(token, CHECKS_RECONSTRUCT); !ok) return ok;
      cand.h = header[mode];
      // The DC level is left out: three non-zero AC levels still draw the charge of 140, four do
      // not.
      int ac_nonzero = 0;
      for (int n = 1; n < 16; ++n) ac_nonzero += cand.levels[n] != 0;
      // A nearly flat residual under a directional mode: charge for the
      // texture it will not reproduce.
      cand.r = mode != 0 && ac_nonzero <= 3 ? 140 : 0;
      const bool can_exit = full && best_mode >= 0;
      if (can_exit && rd_score(quant.lambda_i4, cand.r + cand.h, cand.d) >= best.score) {
        // Dropped whatever the spectral term adds: skip computing it.
        if (auto ok = checks<Checked>(token, CHECKS_SPECTRAL + 2); !ok) return ok;  // with the above: CHECKS_DROPPED_EARLY
        continue;
      }
      const std::uint32_t s = spectral_distortion(src_spectrum, cand.recon.data(), 4);
      // Scales by tlambda / 256 with rounding: 100 * 50 + 128 = 5128 gives 20.
      cand.sd = (s * static_cast<std::uint32_t>(quant.tlambda) + 128) >> 8;
      if (auto ok = checks<Checked>(token, CHECKS_SPECTRAL + 1); !ok) return ok;
      if (can_exit) {
        // This extra check brings a drop here to 9 + 16 + 24 + 18 + 1 = 68, the same count as the
        // two earlier exits, so the number of checks does not depend on where a mode is dropped.
        if (auto ok = checks<Checked>(token, 1); !ok) return ok;
        if (rd_score(quant.lambda_i4, cand.r + cand.h, cand.d + cand.sd) >= best.score) continue;
      }
      cand.r += residual_cost(cand.levels, 0, 3, ctx, probs);
      cand.score = rd_score(quant.lambda_i4, cand.r + cand.h, cand.d + cand.sd);
      if (auto ok = checks<Checked>(token, 2); !ok) return ok;
      if (best_mode < 0 || cand.score < best.score) {
        best = cand;
        best_mode = mode;
      }
    }

    out.modes[k] = static_cast<std::uint8_t>(best_mode);
    out.levels[k] = best.levels;
    // Must be stored before the next block, whose edges are read from here.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) out.recon[16 * (4 * by + r) + 4 * bx + c] = best.recon[4 * r + c];
    out.d += best.d;
    out.sd += best.sd;
    out.h += best.h;
    out.r += best.r;
    // Rescored with lambda_mode rather than adding best.score, which was computed with lambda_i4
    // and serves only to rank the modes of one block.
    out.score += rd_score(quant.lambda_mode, best.h + best.r, best.d + best.sd);
    bool nz = false;
    // Counts from 0, unlike the 16x16 case, because here the DC level is coded within the block
    // itself; bit 24 of nz stays clear.
    for (int n = 0; n < 16; ++n) nz = nz || best.levels[n] != 0;
    if (nz) out.nz |= 1u << k;
    top_nz[bx] = left_nz[by] = nz ? 1 : 0;
  }
  return {};
}

}  // namespace

CodecResult<void> search(const std::uint8_t* source, const Neighbours& neighbours, const SegmentQuant& quant,
                         const NodeTable<std::uint8_t>& probs, int method, bool trellis, const WorkToken* token,
                         LumaDecision& out) {
  if (token != nullptr) return search_impl<true>(source, neighbours, quant, probs, method, trellis, token, out);
  return search_impl<false>(source, neighbours, quant, probs, method, trellis, nullptr, out);
}

}  // namespace kestrine::codecs::webp::encoder::intra4
