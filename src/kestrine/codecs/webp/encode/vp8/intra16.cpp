#include "kestrine/codecs/webp/encode/vp8/intra16.h"

#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder::intra16 {

LumaDecision reconstruct(int mode, const std::uint8_t* source, const Edges& e, const SegmentQuant& quant) {
  LumaDecision out;
  out.mode = static_cast<std::uint8_t>(mode);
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
  for (int k = 0; k < 16; ++k) {
    coeffs[k][0] = 0;
    if (quantize_block(coeffs[k], out.levels[k], quant.y1)) out.nz |= 1u << k;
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
  for (int i = 0; i < 256; ++i) {
    const int diff = source[i] - out.recon[i];
    out.d += static_cast<std::uint32_t>(diff * diff);
  }
  return out;
}

}  // namespace kestrine::codecs::webp::encoder::intra16
