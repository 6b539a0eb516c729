// The fourteen lossless predictors on whole pixel words. Every predictor
// treats the four bytes of a word alike, so the same functions serve the
// decoder's RGBA words and the encoder's ARGB words.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace kestrine::codecs::webp {

// Byte-wise a + b and a - b, each byte modulo 256.
inline std::uint32_t add_px(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
  const std::uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}
inline std::uint32_t sub_px(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ag = 0x00FF00FFu + (a & 0xFF00FF00u) - (b & 0xFF00FF00u);
  const std::uint32_t rb = 0xFF00FF00u + (a & 0x00FF00FFu) - (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

namespace predict_detail {

inline std::uint32_t average2(std::uint32_t a, std::uint32_t b) {
  return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}

inline int channel(std::uint32_t v, int c) { return static_cast<int>((v >> (8 * c)) & 0xFF); }

inline std::uint32_t clamp_channels(const int (&c)[4]) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(std::clamp(c[i], 0, 255)) << (8 * i);
  return v;
}

inline std::uint32_t select(std::uint32_t l, std::uint32_t t, std::uint32_t tl) {
  int dt = 0, dl = 0;
  for (int c = 0; c < 4; ++c) {
    dt += std::abs(channel(t, c) - channel(tl, c));
    dl += std::abs(channel(l, c) - channel(tl, c));
  }
  return dt < dl ? l : t;
}

inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  int r[4];
  for (int i = 0; i < 4; ++i) r[i] = channel(a, i) + channel(b, i) - channel(c, i);
  return clamp_channels(r);
}

inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  int r[4];
  for (int i = 0; i < 4; ++i) r[i] = channel(a, i) + (channel(a, i) - channel(b, i)) / 2;
  return clamp_channels(r);
}

}  // namespace predict_detail

// Predictor M from the left, top-left, top and top-right neighbours.
template <int M>
inline std::uint32_t predict_with(std::uint32_t l, std::uint32_t tl, std::uint32_t t, std::uint32_t tr) {
  using namespace predict_detail;
  if constexpr (M == 0) return 0xFF000000u;
  else if constexpr (M == 1) return l;
  else if constexpr (M == 2) return t;
  else if constexpr (M == 3) return tr;
  else if constexpr (M == 4) return tl;
  else if constexpr (M == 5) return average2(average2(l, tr), t);
  else if constexpr (M == 6) return average2(l, tl);
  else if constexpr (M == 7) return average2(l, t);
  else if constexpr (M == 8) return average2(tl, t);
  else if constexpr (M == 9) return average2(t, tr);
  else if constexpr (M == 10) return average2(average2(l, tl), average2(t, tr));
  else if constexpr (M == 11) return select(l, t, tl);
  else if constexpr (M == 12) return clamp_add_subtract_full(l, t, tl);
  else return clamp_add_subtract_half(average2(l, t), tl);
}

inline constexpr std::size_t NUM_PREDICTORS = 14;

// Any mode above 13 predicts opaque black, as mode 0 does.
inline std::uint32_t predict(unsigned mode, std::uint32_t l, std::uint32_t tl, std::uint32_t t, std::uint32_t tr) {
  using Fn = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
  static constexpr std::array<Fn, NUM_PREDICTORS> FNS = {
      predict_with<0>, predict_with<1>, predict_with<2>,  predict_with<3>,  predict_with<4>,
      predict_with<5>, predict_with<6>, predict_with<7>,  predict_with<8>,  predict_with<9>,
      predict_with<10>, predict_with<11>, predict_with<12>, predict_with<13>};
  return mode < NUM_PREDICTORS ? FNS[mode](l, tl, t, tr) : 0xFF000000u;
}

}  // namespace kestrine::codecs::webp
