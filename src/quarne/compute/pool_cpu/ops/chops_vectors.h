// The 16-byte vector forms of the channel-operation rules, shared by the CPU
// kernels and the SIMD back end. Each equals apply_rule lane by lane.
#pragma once
#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/chops_kernels.h"

namespace quarne::compute::pool_cpu::ops::chops::vec {

namespace hn = hwy::HWY_NAMESPACE;
using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
using V8 = hn::Vec128<std::uint8_t>;
using V16 = hn::Vec128<std::uint16_t>;
constexpr std::size_t L = 16;

// ⌊x / 255⌋ on 16-bit lanes: (x × 32897) >> 23.
inline V16 div255_16(V16 x) { return hn::ShiftRight<7>(hn::MulHigh(x, hn::Set(D16(), 32897))); }

// f applied to the even and the odd bytes as 16-bit lanes, results <= 255.
template <class F>
inline V8 by_halves(V8 a, V8 b, F f) {
  const D16 d16;
  const auto lo_mask = hn::Set(d16, 0x00FF);
  const auto wa = hn::BitCast(d16, a), wb = hn::BitCast(d16, b);
  const auto lo = f(hn::And(wa, lo_mask), hn::And(wb, lo_mask));
  const auto hi = f(hn::ShiftRight<8>(wa), hn::ShiftRight<8>(wb));
  return hn::BitCast(D8(), hn::Or(lo, hn::ShiftLeft<8>(hi)));
}

// ⌊x / 127⌋ on 16-bit lanes, exact for x up to 127 × 255: (x × 33027) >> 22.
inline V16 div127_16(V16 x) { return hn::ShiftRight<6>(hn::MulHigh(x, hn::Set(D16(), 33027))); }

// f applied to the even and the odd bytes as 16-bit lanes; only the low
// byte of each result is kept, as the scalar rule's narrowing keeps it.
template <class F>
inline V8 by_halves_low(V8 a, V8 b, F f) {
  const auto low_byte = hn::Set(D16(), 0x00FF);
  return by_halves(a, b, [&](V16 x, V16 y) { return hn::And(f(x, y), low_byte); });
}

// Both halves of the overlay rule are one product: with m all ones where
// a >= 128, r = ⌊(a ^ m)(b ^ m) / 127⌋ and the result is r ^ m (255 − r).
inline V8 overlay16(V8 a, V8 b) {
  const D8 d;
  const hn::Full128<std::int8_t> di;
  const auto m = hn::BitCast(d, hn::BroadcastSignBit(hn::BitCast(di, a)));
  const auto r = by_halves(hn::Xor(a, m), hn::Xor(b, m),
                           [](V16 x, V16 y) { return div127_16(hn::Mul(x, y)); });
  return hn::Xor(r, m);
}

inline V8 soft_light16(V8 a, V8 b) {
  return by_halves_low(a, b, [](V16 x, V16 y) {
    const D16 d;
    const auto c255 = hn::Set(d, 255);
    const auto nx = hn::Sub(c255, x);
    const auto s = hn::Sub(c255, div255_16(hn::Mul(nx, hn::Sub(c255, y))));
    // (255 − a) · a · b / 65536: the high half of a 16 × 16-bit product.
    return hn::Add(hn::MulHigh(hn::Mul(nx, x), y), div255_16(hn::Mul(x, s)));
  });
}

inline V8 bool_bytes(hn::Mask128<std::uint8_t> m) { return hn::VecFromMask(D8(), m); }

template <ByteRule R>
inline V8 rule16(V8 a, V8 b) {
  const D8 d;
  const auto zero = hn::Zero(d);
  const auto ff = hn::Set(d, 0xFF);
  if constexpr (R == ByteRule::Add) return hn::SaturatedAdd(a, b);
  if constexpr (R == ByteRule::Subtract) return hn::SaturatedSub(a, b);
  if constexpr (R == ByteRule::Multiply)
    return by_halves(a, b, [](V16 x, V16 y) { return div255_16(hn::Mul(x, y)); });
  if constexpr (R == ByteRule::Screen)
    return hn::Xor(ff, by_halves(hn::Xor(a, ff), hn::Xor(b, ff),
                                 [](V16 x, V16 y) { return div255_16(hn::Mul(x, y)); }));
  if constexpr (R == ByteRule::Darker) return hn::Min(a, b);
  if constexpr (R == ByteRule::Lighter) return hn::Max(a, b);
  if constexpr (R == ByteRule::Difference)
    return hn::Or(hn::SaturatedSub(a, b), hn::SaturatedSub(b, a));
  if constexpr (R == ByteRule::AddModulo) return hn::Add(a, b);
  if constexpr (R == ByteRule::SubtractModulo) return hn::Sub(a, b);
  if constexpr (R == ByteRule::LogicalAnd)
    return hn::Not(hn::Or(bool_bytes(hn::Eq(a, zero)), bool_bytes(hn::Eq(b, zero))));
  if constexpr (R == ByteRule::LogicalOr) return hn::Not(bool_bytes(hn::Eq(hn::Or(a, b), zero)));
  if constexpr (R == ByteRule::LogicalXor)
    return hn::Xor(bool_bytes(hn::Eq(a, zero)), bool_bytes(hn::Eq(b, zero)));
  if constexpr (R == ByteRule::MultiplyScreen) {
    const auto m = by_halves(a, b, [](V16 x, V16 y) { return div255_16(hn::Mul(x, y)); });
    return hn::Xor(ff, by_halves(hn::Xor(b, ff), hn::Xor(m, ff),
                                 [](V16 x, V16 y) { return div255_16(hn::Mul(x, y)); }));
  }
  if constexpr (R == ByteRule::Overlay) return overlay16(a, b);
  if constexpr (R == ByteRule::HardLight) return overlay16(b, a);
  if constexpr (R == ByteRule::SoftLight) return soft_light16(a, b);
  (void)zero;
  return ff;
}

}  // namespace quarne::compute::pool_cpu::ops::chops::vec
