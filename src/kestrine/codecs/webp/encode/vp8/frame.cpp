/*
 * Chooses how each macroblock is predicted and quantised, and returns one record per macroblock in
 * raster order. For each one, select_frame gathers the neighbouring samples, modes, non-zero flags
 * and chroma errors, tries the 16x16, 4x4 and chroma candidates, and stores the winners. It then
 * updates that neighbour state from the winner's reconstruction, which the macroblocks to the
 * right and below depend on, so the order of the walk cannot change. State for the row above lives
 * in vectors spanning the frame; state for the left side starts afresh on each row.
 */
#include "kestrine/codecs/webp/encode/vp8/frame.h"

#include <algorithm>
#include <limits>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/chroma.h"
#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/intra16.h"
#include "kestrine/codecs/webp/encode/vp8/intra4.h"
#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Bits of a macroblock's non-zero mask that neighbours read: luma blocks
// 3, 7, 11 and 12..15, chroma 17..19 and 21..23, and the Y2 block.
constexpr std::uint32_t NEIGHBOUR_BITS = 0x1EEF888;

// The intra 16x16 mode that predicts the source with the least squared
// error plus a fixed multiple of its header cost.
int preselect_intra16(const std::uint8_t* source, const intra16::Edges& e) {
  int best = 0;
  std::uint32_t best_score = 0;
  for (int mode = 0; mode < 4; ++mode) {
    const auto pred = intra16::predict(mode, e.above, e.left, e.corner, e.has_above, e.has_left);
    const std::uint32_t err = sse(source, 16, pred.data(), 16, 16, 16);
    // Sixteen by sixteen byte differences reach at most 256 * 65025 = 16646400, just under 2^24,
    // so the scaled error still fits 32 bits. Adding the mode cost might not, hence the saturating
    // add.
    const std::uint32_t scaled = err >= (1u << 24) ? U32_MAX : err * 256;
    const std::uint32_t score = saturating_add32(scaled, 106 * I16_MODE_COSTS[mode]);
    // Mode 0 seeds the search, and the strict comparison lets the lower mode number win a tie.
    if (mode == 0 || score < best_score) {
      best = mode;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

// The plane must already be padded to whole macroblocks, as the copy takes eight full rows of
// eight without looking at the plane's size.
std::array<std::uint8_t, 64> extract_8(const Bytes& plane, std::size_t stride, std::size_t mb_x, std::size_t mb_y) {
  std::array<std::uint8_t, 64> out;
  for (std::size_t r = 0; r < 8; ++r)
    std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>((8 * mb_y + r) * stride + 8 * mb_x), 8,
                out.begin() + static_cast<std::ptrdiff_t>(8 * r));
  return out;
}

CodecResult<std::vector<MacroblockRecord>> select_frame(const PaddedPlanes& planes, const FrameAnalysis& analysis,
                                                        const ModeSelectControl& control) {
  const std::size_t width = planes.width, mb_w = width / 16, mb_h = planes.height / 16;
  const SegmentParams params = analysis::segment_params(analysis, control.quality);
  std::array<SegmentQuant, 4> quants;
  // Indexed by the segment numbers of the analysis, which are also what the records carry on
  // return.
  for (int s = 0; s < 4; ++s) quants[s] = segment_matrices(params.segments[s].quant, params.dq_uv_dc, params.dq_uv_ac);
  // Chroma error diffusion is on below quality 98: 97 uses it, 98 does not.
  const bool diffuse = control.quality < 98.0;
  const bool trellis = control.trellis != 0;
  const int method = control.method;
  const NodeTable<std::uint8_t>& probs = *control.probabilities;

  std::vector<MacroblockRecord> records;
  std::vector<std::uint8_t> top_y, top_u, top_v, mode_map;
  std::vector<std::uint32_t> top_mask;
  std::vector<std::array<std::int8_t, 4>> top_err;
  // All frame-sized storage is claimed here, so running out of memory becomes an error result, and
  // the assigns and the record appends below stay within reserved capacity.
  if (!common::try_reserve(records, mb_w * mb_h) || !common::try_reserve(top_y, width) ||
      !common::try_reserve(top_u, width / 2) || !common::try_reserve(top_v, width / 2) ||
      !common::try_reserve(top_mask, mb_w) || !common::try_reserve(top_err, mb_w) ||
      !common::try_reserve(mode_map, 16 * mb_w * mb_h))
    return std::unexpected(CodecError::dimensions(NO_MEMORY));
  // Above the frame the decoder predicts from 127, left of it from 129.
  top_y.assign(width, 127);
  top_u.assign(width / 2, 127);
  top_v.assign(width / 2, 127);
  top_mask.assign(mb_w, 0);
  top_err.assign(mb_w, {});
  mode_map.assign(16 * mb_w * mb_h, 0);
  // The map has one entry per 4x4 luma block, four across each macroblock.
  const std::size_t map_stride = 4 * mb_w;

  LumaDecision best16, candidate16, best4;
  ChromaDecision best_uv, candidate_uv;
  std::uint64_t counter = 0;
  for (std::size_t mb_y = 0; mb_y < mb_h; ++mb_y) {
    std::array<std::uint8_t, 16> left_y;
    std::array<std::uint8_t, 8> left_u, left_v;
    left_y.fill(129);
    left_u.fill(129);
    left_v.fill(129);
    // Applies to the first macroblock of a row; later ones take their corner from the row above,
    // which in the top row is still 127.
    std::uint8_t corner_y = mb_y == 0 ? 127 : 129, corner_u = corner_y, corner_v = corner_y;
    std::uint32_t left_mask = 0;
    int left_y2 = 0;
    std::array<std::int8_t, 4> left_err{};
    for (std::size_t mb_x = 0; mb_x < mb_w; ++mb_x) {
      std::array<std::uint8_t, 256> src_y;
      for (std::size_t r = 0; r < 16; ++r)
        std::copy_n(planes.y.begin() + static_cast<std::ptrdiff_t>((16 * mb_y + r) * width + 16 * mb_x), 16,
                    src_y.begin() + static_cast<std::ptrdiff_t>(16 * r));
      const auto src_u = extract_8(planes.u, width / 2, mb_x, mb_y);
      const auto src_v = extract_8(planes.v, width / 2, mb_x, mb_y);
      const MacroblockAnalysis& info = analysis.macroblocks[mb_y * mb_w + mb_x];
      const SegmentQuant& quant = quants[info.segment];
      const bool has_above = mb_y > 0, has_left = mb_x > 0;
      const std::uint32_t above_mask = top_mask[mb_x];

      // Luma neighbours: the row above with four samples to its right (the
      // row's last sample repeated past the frame), the column to the left.
      std::array<std::uint8_t, 20> top_row;
      // Entries to the right of this macroblock have not been overwritten yet, so they still
      // belong to the row above. With a width of 32 and mb_x = 1, indices 32 to 35 are clamped to
      // 31.
      for (std::size_t i = 0; i < 20; ++i) top_row[i] = top_y[std::min(width - 1, 16 * mb_x + i)];
      intra16::NonzeroContext nz16;
      // Above reads the bottom row of luma blocks, bits 12 to 15, and left reads the right column,
      // bits 3, 7, 11 and 15. For i = 1 those are bits 13 and 7.
      for (int i = 0; i < 4; ++i) {
        nz16.above[i] = (above_mask >> (12 + i)) & 1;
        nz16.left[i] = (left_mask >> (3 + 4 * i)) & 1;
      }
      nz16.y2 = left_y2 + static_cast<int>((above_mask >> 24) & 1);
      const intra16::Edges edges16{top_row.data(), left_y.data(), corner_y, has_above, has_left};

      // Methods 0 and 1 settle on one mode by squared error and evaluate only that; higher methods
      // evaluate all four in full.
      const int first16 = method <= 1 ? preselect_intra16(src_y.data(), edges16) : 0;
      const int last16 = method <= 1 ? first16 : 3;
      const auto spectra = intra16::source_spectra(src_y.data());
      intra16::select(first16, src_y.data(), spectra, edges16, nz16, quant, probs, trellis, best16);
      for (int mode = first16 + 1; mode <= last16; ++mode) {
        intra16::select(mode, src_y.data(), spectra, edges16, nz16, quant, probs, trellis, candidate16, best16.score);
        // Ties keep the earlier mode. Swapping leaves the loser's contents in the candidate, to be
        // overwritten by the next try.
        if (candidate16.score < best16.score) std::swap(best16, candidate16);
      }

      intra4::Neighbours nb4{top_row.data(), left_y.data(), corner_y, {}, {}, nz16.above, nz16.left};
      for (std::size_t i = 0; i < 4; ++i) {
        // The modes come from the bottom row of blocks above and the right column of blocks to the
        // left, with 0 standing in outside the frame. For mb_y = 1 the row above is map row 3.
        nb4.top_modes[i] = mb_y == 0 ? 0 : mode_map[(4 * mb_y - 1) * map_stride + 4 * mb_x + i];
        nb4.left_modes[i] = mb_x == 0 ? 0 : mode_map[(4 * mb_y + i) * map_stride + 4 * mb_x - 1];
      }
      if (auto ok = intra4::search(src_y.data(), nb4, quant, probs, method, trellis, control.token, best4); !ok) {
        if (control.token == nullptr) return std::unexpected(CodecError::unsupported(intra4::NO_TOKEN_CANNOT_FAIL));
        return std::unexpected(std::move(ok.error()));
      }

      bool use4;
      if (method >= 2) {
        // The 16x16 cost is worked out again with lambda_mode for the comparison with the 4x4
        // score, in 64 bits so that it cannot wrap at 32. With d + sd = 1200, h + r = 500 and a
        // lambda of 10 it is 307200 + 5000 = 312200. A tie goes to 16x16.
        const std::uint64_t s16 = 256 * (std::uint64_t{best16.d} + best16.sd) +
                                  (std::uint64_t{best16.h} + best16.r) * static_cast<std::uint32_t>(quant.lambda_mode);
        use4 = best4.score < s16;
      } else {
        // Methods 0 and 1 follow the preference found by the analysis and ignore both scores.
        use4 = info.intra4_preference != 0;
      }

      chroma::Neighbours nbuv;
      // Chroma blocks are two by two per plane: U takes bits 18 and 19 from above and 17 and 19
      // from the left, and V the same four bits higher.
      for (int i = 0; i < 2; ++i) {
        nbuv.nz_above[0][i] = (above_mask >> (18 + i)) & 1;
        nbuv.nz_above[1][i] = (above_mask >> (22 + i)) & 1;
        nbuv.nz_left[0][i] = (left_mask >> (17 + 2 * i)) & 1;
        nbuv.nz_left[1][i] = (left_mask >> (21 + 2 * i)) & 1;
        for (int p = 0; p < 2; ++p) {
          nbuv.err_above[p][i] = top_err[mb_x][2 * p + i];
          nbuv.err_left[p][i] = left_err[2 * p + i];
        }
      }
      nbuv.diffuse = diffuse;
      const chroma::Edges edges_uv{&top_u[8 * mb_x], left_u.data(), &top_v[8 * mb_x], left_v.data(), corner_u,
                                   corner_v, has_above, has_left};
      // Method 0 evaluates one chroma mode, 1 or 0 as the analysis prefers; the others compare all
      // four.
      const int first_uv = method == 0 ? (info.uv_tm_preference ? 1 : 0) : 0;
      const int last_uv = method == 0 ? first_uv : 3;
      chroma::select(first_uv, src_u.data(), src_v.data(), edges_uv, nbuv, quant, probs, best_uv);
      for (int mode = first_uv + 1; mode <= last_uv; ++mode) {
        chroma::select(mode, src_u.data(), src_v.data(), edges_uv, nbuv, quant, probs, candidate_uv, best_uv.score);
        if (candidate_uv.score < best_uv.score) std::swap(best_uv, candidate_uv);
      }

      MacroblockRecord& rec = records.emplace_back();
      rec.luma = use4 ? best4 : best16;
      rec.x = mb_x;
      rec.y = mb_y;
      rec.chroma = best_uv;
      rec.segment = info.segment;

      // A 16x16 winner writes its mode to all sixteen entries, so that later 4x4 searches find a
      // neighbour mode whichever kind was chosen here.
      for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
          mode_map[(4 * mb_y + r) * map_stride + 4 * mb_x + c] = use4 ? rec.luma.modes[4 * r + c] : rec.luma.mode;

      // The next macroblock's corner is this one's top row end, read
      // before the row is overwritten.
      corner_y = top_y[16 * mb_x + 15];
      corner_u = top_u[8 * mb_x + 7];
      corner_v = top_v[8 * mb_x + 7];
      // Neighbours are taken from the reconstruction and not from the source, because a decoder
      // has only reconstructed samples to predict from. Column 15 becomes the next left edge and
      // row 15, starting at 240, the next top edge.
      for (int i = 0; i < 16; ++i) {
        left_y[i] = rec.luma.recon[16 * i + 15];
        top_y[16 * mb_x + i] = rec.luma.recon[240 + i];
      }
      for (int i = 0; i < 8; ++i) {
        left_u[i] = rec.chroma.recon_u[8 * i + 7];
        left_v[i] = rec.chroma.recon_v[8 * i + 7];
        top_u[8 * mb_x + i] = rec.chroma.recon_u[56 + i];
        top_v[8 * mb_x + i] = rec.chroma.recon_v[56 + i];
      }

      std::uint32_t m = (rec.luma.nz | rec.chroma.nz) & NEIGHBOUR_BITS;
      // A 4x4 macroblock has no Y2 block, so it passes on the flag from above and leaves left_y2
      // as it was. That is why left_y2 is kept apart: bit 24 of left_mask may have come from
      // above.
      if (use4) m = (m & ~(1u << 24)) | (above_mask & (1u << 24));
      else left_y2 = static_cast<int>((m >> 24) & 1);
      top_mask[mb_x] = left_mask = m;

      if (method >= 3) {
        for (int p = 0; p < 2; ++p) {
          const auto& d = rec.chroma.derr[p];
          // Splits d[2] between the two directions without losing any of it: 5 sends 15 >> 2 = 3
          // to the right and the remaining 2 downwards, and -5 splits into -4 and -1. Below method
          // 3 the stored errors stay zero.
          const std::int8_t t = static_cast<std::int8_t>((3 * d[2]) >> 2);
          top_err[mb_x][2 * p] = d[1];
          top_err[mb_x][2 * p + 1] = static_cast<std::int8_t>(d[2] - t);
          left_err[2 * p] = d[0];
          left_err[2 * p + 1] = t;
        }
      }
      // With a token, cancellation is polled after every 64 macroblocks, counted over the whole
      // frame and not per row.
      if (control.token != nullptr && counter != std::numeric_limits<std::uint64_t>::max() && ++counter % 64 == 0)
        if (auto ok = check_cancelled(control.token); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return records;
}

}  // namespace kestrine::codecs::webp::encoder
