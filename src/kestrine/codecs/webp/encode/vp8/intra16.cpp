/*
 * Scores one prediction mode for a whole luma macroblock. The residual is transformed block by
 * block, and the sixteen DC values are split off into a second transform. After quantising, the
 * same arrays are inverted to give the pixels a decoder will see. Distortion is measured on those
 * pixels before any rate is counted, so a candidate already past the bound skips the costlier
 * spectral and rate steps.
 */
#include "kestrine/codecs/webp/encode/vp8/intra16.h"

#include <limits>

#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder::intra16 {

std::array<std::uint32_t, 16> source_spectra(const std::uint8_t* source) {
  std::array<std::uint32_t, 16> out;
  for (int k = 0; k < 16; ++k) out[k] = weighted_transform(source + 64 * (k / 4) + 4 * (k % 4), 16);
  return out;
}

void select(int mode, const std::uint8_t* source, const std::array<std::uint32_t, 16>& spectra, const Edges& e,
            const NonzeroContext& ctx, const SegmentQuant& quant, const NodeTable<std::uint8_t>& probs, bool trellis,
            LumaDecision& out, std::uint64_t bound) {
  out.mode = static_cast<std::uint8_t>(mode);
  out.nz = 0;
  const auto pred = predict(mode, e.above, e.left, e.corner, e.has_above, e.has_left);
  std::array<Block16, 16> coeffs;
  Block16 dc{};
  for (int k = 0; k < 16; ++k) {
    const int bx = 4 * (k % 4), by = 4 * (k / 4);
    Block16 res;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        const int at = 16 * (by + r) + bx + c;
        res[4 * r + c] = static_cast<std::int16_t>(source[at] - pred[at]);
      }
    coeffs[k] = fdct_4x4(res);
    dc[k] = coeffs[k][0];
  }
  Block16 y2 = fwht_4x4(dc);
  if (quantize_block(y2, out.dc_levels, quant.y2)) out.nz |= 1u << 24;
  std::array<std::uint8_t, 4> above = ctx.above, left = ctx.left;
  for (int k = 0; k < 16; ++k) {
    const int x = k % 4, y = k / 4;
    // The DC now travels in the Y2 block, so it is cleared here to keep it from being coded twice;
    // the inverse Y2 transform puts it back below.
    coeffs[k][0] = 0;
    bool nz;
    if (trellis) {
      const int c = std::min(above[x] + left[y], 255);
      nz = trellis_quantize_block(coeffs[k], out.levels[k], quant.y1, c, 0, quant.lambda_trellis_i16, probs);
    } else {
      nz = quantize_block(coeffs[k], out.levels[k], quant.y1);
    }
    above[x] = left[y] = nz ? 1 : 0;
    if (nz) out.nz |= 1u << k;
  }
  const Block16 dcs = iwht_4x4(y2);
  for (int k = 0; k < 16; ++k) {
    const int bx = 4 * (k % 4), by = 4 * (k / 4);
    coeffs[k][0] = dcs[k];
    Pixels16 p;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) p[4 * r + c] = pred[16 * (by + r) + bx + c];
    const Pixels16 rec = idct_add_4x4(p, coeffs[k]);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) out.recon[16 * (by + r) + bx + c] = rec[4 * r + c];
  }
  out.d = sse(source, 16, out.recon.data(), 16, 16, 16);
  out.h = I16_MODE_COSTS[mode];
  // On this early return sd and r are not written; only the score marks the candidate as lost.
  if (rd_score(quant.lambda_i16, out.h, out.d) >= bound) {
    out.score = UINT64_MAX;
    return;
  }

  std::uint32_t s = 0;
  for (int k = 0; k < 16; ++k) {
    s += spectral_distortion(spectra[k], out.recon.data() + 64 * (k / 4) + 4 * (k % 4), 16);
  }
  const std::uint64_t product = std::uint64_t{s} * static_cast<std::uint32_t>(quant.tlambda);
  // The cap equals the largest unclamped result: 4294967167 + 128 is 2^32 - 1, which shifts to
  // 16777215.
  out.sd = product >= 4294967168u ? 16777215u : static_cast<std::uint32_t>((product + 128) >> 8);

  // Quantising overwrote these flags, so the rate pass starts again from the neighbours' values.
  above = ctx.above;
  left = ctx.left;
  std::uint32_t r = residual_cost(out.dc_levels, 0, 1, ctx.y2, probs);
  for (int k = 0; k < 16; ++k) {
    const int x = k % 4, y = k / 4;
    r = saturating_add32(r, residual_cost(out.levels[k], 1, 0, std::min(above[x] + left[y], 255), probs));
    bool nz = false;
    // Starts at 1 because level 0 belongs to the Y2 block.
    for (int n = 1; n < 16; ++n) nz = nz || out.levels[k][n] != 0;
    above[x] = left[y] = nz ? 1 : 0;
  }
  out.r = r;
  out.score = rd_score(quant.lambda_i16, out.r + out.h, saturating_add32(out.d, out.sd));
}

}  // namespace kestrine::codecs::webp::encoder::intra16
