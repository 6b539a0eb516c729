/*
 * Scores one chroma mode for a macroblock, U first and then V. select predicts each plane,
 * transforms the residual, optionally diffuses DC errors, then quantises and rebuilds the four 4x4
 * blocks while summing the distortion. Only a candidate still under the bound goes on to the rate
 * pass, which reads the levels the first pass stored. Neighbour data is read but not changed; new
 * flags and errors go into the decision record.
 */
#include "kestrine/codecs/webp/encode/vp8/chroma.h"

#include <algorithm>
#include <limits>

#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder::chroma {

namespace {

// Quantises a DC coefficient on its own and returns half its error.
std::int8_t quantize_dc(std::int16_t& c, const QuantMatrix& m) {
  const bool negative = c < 0;
  const std::uint32_t v = static_cast<std::uint32_t>(negative ? -std::int32_t{c} : c);
  if (v > m.zthresh[0]) {
    const std::uint64_t sum = std::uint64_t{v} * m.iq[0] + m.bias[0];
    const std::uint32_t biased = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
    const std::int32_t qv = static_cast<std::int32_t>((biased >> 17) * m.q[0]);
    const std::int32_t err = static_cast<std::int32_t>(v) - qv;
    // The coefficient is left as a multiple of the quantiser step, so the quantize_block call that
    // follows starts from the value this error was measured against.
    c = static_cast<std::int16_t>(negative ? -qv : qv);
    // The shift rounds down: an error of -3 gives -2, while 3 gives 1.
    return static_cast<std::int8_t>((negative ? -err : err) >> 1);
  }
  // At or below the threshold the level is zero, so the whole coefficient is the error.
  const std::int32_t err = c;
  c = 0;
  return static_cast<std::int8_t>(err >> 1);
}

std::int16_t add_saturating(std::int16_t c, std::int32_t d) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(c + d, -32768, 32767));
}

}  // namespace

void select(int mode, const std::uint8_t* source_u, const std::uint8_t* source_v, const Edges& e,
            const Neighbours& nb, const SegmentQuant& quant, const NodeTable<std::uint8_t>& probs,
            ChromaDecision& out, std::uint64_t bound) {
  out.mode = static_cast<std::uint8_t>(mode);
  // nz and d are built up across both planes below, so a reused record must start from zero.
  out.nz = 0;
  out.d = 0;
  out.derr = {};
  for (int plane = 0; plane < 2; ++plane) {
    const std::uint8_t* source = plane == 0 ? source_u : source_v;
    auto& recon = plane == 0 ? out.recon_u : out.recon_v;
    const auto pred = plane == 0 ? predict(mode, e.above_u, e.left_u, e.corner_u, e.has_above, e.has_left)
                                 : predict(mode, e.above_v, e.left_v, e.corner_v, e.has_above, e.has_left);
    std::array<Block16, 4> coeffs;
    for (int b = 0; b < 4; ++b) {
      const int bx = 4 * (b % 2), by = 4 * (b / 2);
      Block16 res;
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
          const int at = 8 * (by + row) + bx + col;
          res[4 * row + col] = static_cast<std::int16_t>(source[at] - pred[at]);
        }
      coeffs[b] = fdct_4x4(res);
    }
    if (nb.diffuse) {
      const auto& a = nb.err_above[plane];
      const auto& l = nb.err_left[plane];
      // The stored errors are already halved, so these weights pass on 7/16 of the full error from
      // above and 8/16 from the left. With 4 above and 3 to the left, (28 + 24) >> 3 adds 6. The
      // blocks must run in this order, because blocks 1 to 3 use errors just computed.
      coeffs[0][0] = add_saturating(coeffs[0][0], (7 * a[0] + 8 * l[0]) >> 3);
      const std::int8_t e0 = quantize_dc(coeffs[0][0], quant.uv);
      coeffs[1][0] = add_saturating(coeffs[1][0], (7 * a[1] + 8 * e0) >> 3);
      const std::int8_t e1 = quantize_dc(coeffs[1][0], quant.uv);
      coeffs[2][0] = add_saturating(coeffs[2][0], (7 * e0 + 8 * l[1]) >> 3);
      const std::int8_t e2 = quantize_dc(coeffs[2][0], quant.uv);
      coeffs[3][0] = add_saturating(coeffs[3][0], (7 * e1 + 8 * e2) >> 3);
      const std::int8_t e3 = quantize_dc(coeffs[3][0], quant.uv);
      // e0 is used up inside the macroblock; the other three lie on its right and bottom edges,
      // where later macroblocks adjoin.
      out.derr[plane] = {e1, e2, e3};
    }
    for (int b = 0; b < 4; ++b) {
      const int bx = 4 * (b % 2), by = 4 * (b / 2);
      Block16& levels = out.levels[4 * plane + b];
      // U blocks take bits 16 to 19 and V blocks bits 20 to 23.
      if (quantize_block(coeffs[b], levels, quant.uv)) out.nz |= 1u << (16 + 4 * plane + b);
      Pixels16 p;
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) p[4 * row + col] = pred[8 * (by + row) + bx + col];
      const Pixels16 rec = idct_add_4x4(p, coeffs[b]);
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) recon[8 * (by + row) + bx + col] = rec[4 * row + col];
    }
    out.d += sse(source, 8, recon.data(), 8, 8, 8);
  }
  out.h = UV_MODE_COSTS[mode];
  // The rate can only raise the score, so a candidate that reaches the bound without it cannot
  // win.
  if (rd_score(quant.lambda_uv, out.h, out.d) >= bound) {
    out.score = UINT64_MAX;
    return;
  }
  std::uint32_t r = 0;
  // Counts non-zero AC levels over all eight blocks. The 1120 added for a flat candidate is about
  // 4.4 bits in 1/256 units.
  int flat_count = 0;
  for (int plane = 0; plane < 2; ++plane) {
    // Local copies, updated block by block so that each context is the number of non-zero
    // neighbours, 0 to 2.
    std::array<std::uint8_t, 2> above = nb.nz_above[plane], left = nb.nz_left[plane];
    for (int b = 0; b < 4; ++b) {
      const Block16& levels = out.levels[4 * plane + b];
      const int x = b % 2, y = b / 2;
      r = saturating_add32(r, residual_cost(levels, 0, 2, above[x] + left[y], probs));
      bool nz = false;
      for (int n = 0; n < 16; ++n) nz = nz || levels[n] != 0;
      for (int n = 1; n < 16; ++n) flat_count += levels[n] != 0;
      above[x] = left[y] = nz ? 1 : 0;
    }
  }
  // A flat chroma block costs little under any mode; keep it on DC.
  if (mode != 0 && flat_count <= 2) r = saturating_add32(r, 1120);
  out.r = r;
  out.score = rd_score(quant.lambda_uv, out.r + out.h, out.d);
}

}  // namespace kestrine::codecs::webp::encoder::chroma
