#include "kestrine/codecs/webp/encode/vp8/chroma.h"

#include "kestrine/codecs/webp/encode/vp8/predict.h"

namespace kestrine::codecs::webp::encoder::chroma {

namespace {

// One plane's four blocks; levels and nz bits start at block `first`.
void code_plane(const std::uint8_t* source, const std::array<std::uint8_t, 64>& pred, const QuantMatrix& m,
                int first, ChromaDecision& out, std::array<std::uint8_t, 64>& recon) {
  for (int b = 0; b < 4; ++b) {
    const int bx = 4 * (b % 2), by = 4 * (b / 2);
    Block16 res;
    Pixels16 p;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        const int at = 8 * (by + r) + bx + c;
        res[4 * r + c] = static_cast<std::int16_t>(source[at] - pred[at]);
        p[4 * r + c] = pred[at];
      }
    Block16 coeffs = fdct_4x4(res);
    if (quantize_block(coeffs, out.levels[first + b], m)) out.nz |= 1u << (16 + first + b);
    const Pixels16 rec = idct_add_4x4(p, coeffs);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) recon[8 * (by + r) + bx + c] = rec[4 * r + c];
  }
  for (int i = 0; i < 64; ++i) {
    const int diff = source[i] - recon[i];
    out.d += static_cast<std::uint32_t>(diff * diff);
  }
}

}  // namespace

ChromaDecision reconstruct(int mode, const std::uint8_t* source_u, const std::uint8_t* source_v, const Edges& e,
                           const SegmentQuant& quant) {
  ChromaDecision out;
  out.mode = static_cast<std::uint8_t>(mode);
  code_plane(source_u, predict(mode, e.above_u, e.left_u, e.corner_u, e.has_above, e.has_left), quant.uv, 0, out,
             out.recon_u);
  code_plane(source_v, predict(mode, e.above_v, e.left_v, e.corner_v, e.has_above, e.has_left), quant.uv, 4, out,
             out.recon_v);
  return out;
}

}  // namespace kestrine::codecs::webp::encoder::chroma
