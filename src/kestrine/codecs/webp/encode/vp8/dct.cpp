#include "kestrine/codecs/webp/encode/vp8/dct.h"

#include "kestrine/codecs/webp/vp8.h"

namespace kestrine::codecs::webp::encoder {

Block16 fdct_4x4(const Block16& d) {
  std::int32_t t[16];
  for (int r = 0; r < 4; ++r) {
    const std::int32_t d0 = d[4 * r], d1 = d[4 * r + 1], d2 = d[4 * r + 2], d3 = d[4 * r + 3];
    const std::int32_t a0 = d0 + d3, a1 = d1 + d2, a2 = d1 - d2, a3 = d0 - d3;
    t[4 * r] = (a0 + a1) * 8;
    t[4 * r + 1] = (a2 * 2217 + a3 * 5352 + 1812) >> 9;
    t[4 * r + 2] = (a0 - a1) * 8;
    t[4 * r + 3] = (a3 * 2217 - a2 * 5352 + 937) >> 9;
  }
  Block16 out{};
  for (int c = 0; c < 4; ++c) {
    const std::int32_t a0 = t[c] + t[12 + c], a1 = t[4 + c] + t[8 + c];
    const std::int32_t a2 = t[4 + c] - t[8 + c], a3 = t[c] - t[12 + c];
    out[c] = static_cast<std::int16_t>((a0 + a1 + 7) >> 4);
    out[4 + c] = static_cast<std::int16_t>(((a2 * 2217 + a3 * 5352 + 12000) >> 16) + (a3 != 0 ? 1 : 0));
    out[8 + c] = static_cast<std::int16_t>((a0 - a1 + 7) >> 4);
    out[12 + c] = static_cast<std::int16_t>((a3 * 2217 - a2 * 5352 + 51000) >> 16);
  }
  return out;
}

Block16 fwht_4x4(const Block16& d) {
  std::int32_t t[16];
  for (int r = 0; r < 4; ++r) {
    const std::int32_t d0 = d[4 * r], d1 = d[4 * r + 1], d2 = d[4 * r + 2], d3 = d[4 * r + 3];
    const std::int32_t a0 = d0 + d2, a1 = d1 + d3, a2 = d1 - d3, a3 = d0 - d2;
    t[4 * r] = a0 + a1;
    t[4 * r + 1] = a3 + a2;
    t[4 * r + 2] = a3 - a2;
    t[4 * r + 3] = a0 - a1;
  }
  Block16 out{};
  for (int c = 0; c < 4; ++c) {
    const std::int32_t a0 = t[c] + t[8 + c], a1 = t[4 + c] + t[12 + c];
    const std::int32_t a2 = t[4 + c] - t[12 + c], a3 = t[c] - t[8 + c];
    out[c] = static_cast<std::int16_t>((a0 + a1) >> 1);
    out[4 + c] = static_cast<std::int16_t>((a3 + a2) >> 1);
    out[8 + c] = static_cast<std::int16_t>((a3 - a2) >> 1);
    out[12 + c] = static_cast<std::int16_t>((a0 - a1) >> 1);
  }
  return out;
}

Block16 iwht_4x4(const Block16& coeffs) {
  std::int32_t v[16];
  for (int i = 0; i < 16; ++i) v[i] = coeffs[i];
  inverse_wht4x4(v);
  Block16 out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::int16_t>(v[i]);
  return out;
}

Pixels16 idct_add_4x4(const Pixels16& prediction, const Block16& coeffs) {
  std::int32_t v[16];
  for (int i = 0; i < 16; ++i) v[i] = coeffs[i];
  idct4x4(v);
  Pixels16 out = prediction;
  add_residual_scalar(out.data(), 4, v);
  return out;
}

}  // namespace kestrine::codecs::webp::encoder
