#pragma once

// Per-pixel byte kernels on 16-byte vectors: 16 pixels at a time are split
// into one vector per channel, worked on, and interleaved back. The grey and
// CMYK formulas in 16-bit lanes live here so that grey conversion and mode
// conversion share them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <hwy/highway.h>

namespace quarne::compute::pool_simd::planes {

namespace hn = hwy::HWY_NAMESPACE;
using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
using V8 = hn::Vec128<std::uint8_t>;
using V16 = hn::Vec128<std::uint16_t>;
inline constexpr std::size_t PIXELS = 16;

// (19595 R + 38470 G + 7471 B + 32768) >> 16 in 16-bit lanes: with
// 19595 = 77·256 − 117, 38470 = 150·256 + 70, 7471 = 29·256 + 47, it is
// (hi + ((lo >> 8) ^ 128)) >> 8 for hi = 77R + 150G + 29B and
// lo = 70G + 47B − 117R mod 2^16, exact for every byte triple.
inline V16 grey16(V16 r, V16 g, V16 b) {
  const D16 d;
  const V16 hi = hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 77)), hn::Mul(g, hn::Set(d, 150))),
                         hn::Mul(b, hn::Set(d, 29)));
  const V16 lo = hn::Sub(hn::Add(hn::Mul(g, hn::Set(d, 70)), hn::Mul(b, hn::Set(d, 47))),
                         hn::Mul(r, hn::Set(d, 117)));
  return hn::ShiftRight<8>(hn::Add(hi, hn::Xor(hn::ShiftRight<8>(lo), hn::Set(d, 128))));
}

// nk − ⌊(nk·x + 127.5) / 255⌋, the colour of a CMYK sample x under ink k.
inline V16 under_ink(V16 nk, V16 x) {
  const V16 t = hn::Add(hn::Mul(nk, x), hn::Set(D16(), 128));
  return hn::Sub(nk, hn::ShiftRight<8>(hn::Add(t, hn::ShiftRight<8>(t))));
}

// Two halves of eight 16-bit lanes, each at most 255, back into 16 bytes.
inline V8 narrow(V16 lo, V16 hi) {
  const hn::Full128<std::int16_t> di;
  const hn::Full64<std::uint8_t> d8h;
  return hn::Combine(D8(), hn::DemoteTo(d8h, hn::BitCast(di, hi)), hn::DemoteTo(d8h, hn::BitCast(di, lo)));
}

// f on the low and high eight lanes of byte planes, narrowed back to 16 bytes.
template <class F, class... V>
inline V8 by_halves(F f, V... in) {
  const D16 d16;
  const hn::Full64<std::uint8_t> d8h;
  const V16 lo = f(hn::PromoteTo(d16, hn::LowerHalf(d8h, in))...);
  const V16 hi = f(hn::PromoteTo(d16, hn::UpperHalf(d8h, in))...);
  return narrow(lo, hi);
}

inline V8 grey(V8 r, V8 g, V8 b) { return by_halves(grey16, r, g, b); }

// The R, G and B of 16 CMYK pixels (planes v) in 16-bit lanes, the low
// eight pixels in lo and the high eight in hi.
inline void cmyk_rgb16(const V8 (&v)[4], V16 (&lo)[3], V16 (&hi)[3]) {
  const D16 d16;
  const hn::Full64<std::uint8_t> d8h;
  const V8 nk = hn::Not(v[3]);
  const V16 nk_lo = hn::PromoteTo(d16, hn::LowerHalf(d8h, nk)), nk_hi = hn::PromoteTo(d16, hn::UpperHalf(d8h, nk));
  for (int j = 0; j < 3; ++j) {
    lo[j] = under_ink(nk_lo, hn::PromoteTo(d16, hn::LowerHalf(d8h, v[j])));
    hi[j] = under_ink(nk_hi, hn::PromoteTo(d16, hn::UpperHalf(d8h, v[j])));
  }
}

// 16 pixels of A bytes each into A planes; unused planes are zero.
template <unsigned A>
inline void load(const std::uint8_t* p, V8 (&v)[4]) {
  const D8 d;
  v[1] = v[2] = v[3] = hn::Zero(d);
  if constexpr (A == 1) v[0] = hn::LoadU(d, p);
  else if constexpr (A == 2) hn::LoadInterleaved2(d, p, v[0], v[1]);
  else if constexpr (A == 3) hn::LoadInterleaved3(d, p, v[0], v[1], v[2]);
  else hn::LoadInterleaved4(d, p, v[0], v[1], v[2], v[3]);
}

// C planes back into 16 interleaved pixels.
template <unsigned C>
inline void store(const V8 (&v)[4], std::uint8_t* p) {
  const D8 d;
  if constexpr (C == 1) hn::StoreU(v[0], d, p);
  else if constexpr (C == 2) hn::StoreInterleaved2(v[0], v[1], d, p);
  else if constexpr (C == 3) hn::StoreInterleaved3(v[0], v[1], v[2], d, p);
  else hn::StoreInterleaved4(v[0], v[1], v[2], v[3], d, p);
}

// step(src, dst) over n pixels of A bytes in and C bytes out, 16 pixels a
// step; the last partial step reads zeros past the input and stores only
// the pixels that exist.
template <unsigned A, unsigned C, class Step>
inline void run(const std::uint8_t* s, std::uint8_t* o, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + PIXELS <= n; i += PIXELS) step(s + i * A, o + i * C);
  if (i < n) {
    alignas(16) std::uint8_t in[PIXELS * A] = {}, out[PIXELS * C];
    std::memcpy(in, s + i * A, (n - i) * A);
    step(in, out);
    std::memcpy(o + i * C, out, (n - i) * C);
  }
}

// run() with f mapping the A source planes to the C target planes.
template <unsigned A, unsigned C, class F>
inline void map(const std::uint8_t* s, std::uint8_t* o, std::size_t n, F f) {
  run<A, C>(s, o, n, [&](const std::uint8_t* p, std::uint8_t* q) {
    V8 in[4], out[4];
    load<A>(p, in);
    f(in, out);
    store<C>(out, q);
  });
}

}  // namespace quarne::compute::pool_simd::planes
