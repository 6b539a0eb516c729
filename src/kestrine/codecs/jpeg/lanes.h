// 16-bit lane steps the JPEG transforms share.
#pragma once
#include <cstdint>

#include <hwy/highway.h>

namespace kestrine::codecs::jpeg::lanes {

namespace hn = hwy::HWY_NAMESPACE;
using D16 = hn::Full128<std::int16_t>;
using D32 = hn::Full128<std::int32_t>;
using V16 = hn::Vec128<std::int16_t>;
using V32 = hn::Vec128<std::int32_t>;

// a * ca + b * cb per lane on 16-bit inputs, for the lower or upper four lanes.
template <bool UPPER>
inline V32 pair(V16 a, V16 b, std::int16_t ca, std::int16_t cb) {
  const D16 d16;
  const D32 d32;
  const V16 k = hn::BitCast(d16, hn::Set(d32, static_cast<std::int32_t>(static_cast<std::uint16_t>(ca) |
                                                                         std::uint32_t{static_cast<std::uint16_t>(cb)} << 16)));
  const V16 ab = UPPER ? hn::InterleaveUpper(d16, a, b) : hn::InterleaveLower(a, b);
  V32 sum1 = hn::Zero(d32);
  const V32 sum0 = hn::ReorderWidenMulAccumulate(d32, ab, k, hn::Zero(d32), sum1);
  return hn::RearrangeToOddPlusEven(sum0, sum1);
}

// Back to 16 bits, saturating; on x86 one pack, which keeps the lane order.
inline V16 narrow(V32 lo, V32 hi) { return hn::ReorderDemote2To(D16(), lo, hi); }

// 8x8 transpose of 16-bit rows.
inline void transpose8(V16* r) {
  const D16 d16;
  const D32 d32;
  const hn::Full128<std::int64_t> d64;
  V32 b[8];
  for (int k = 0; k < 2; ++k) {
    const V16 a0 = hn::InterleaveLower(r[4 * k], r[4 * k + 1]);
    const V16 a1 = hn::InterleaveUpper(d16, r[4 * k], r[4 * k + 1]);
    const V16 a2 = hn::InterleaveLower(r[4 * k + 2], r[4 * k + 3]);
    const V16 a3 = hn::InterleaveUpper(d16, r[4 * k + 2], r[4 * k + 3]);
    b[4 * k] = hn::InterleaveLower(hn::BitCast(d32, a0), hn::BitCast(d32, a2));
    b[4 * k + 1] = hn::InterleaveUpper(d32, hn::BitCast(d32, a0), hn::BitCast(d32, a2));
    b[4 * k + 2] = hn::InterleaveLower(hn::BitCast(d32, a1), hn::BitCast(d32, a3));
    b[4 * k + 3] = hn::InterleaveUpper(d32, hn::BitCast(d32, a1), hn::BitCast(d32, a3));
  }
  for (int k = 0; k < 4; ++k) {
    const auto lo = hn::BitCast(d64, b[k]), hi = hn::BitCast(d64, b[4 + k]);
    r[2 * k] = hn::BitCast(d16, hn::InterleaveLower(lo, hi));
    r[2 * k + 1] = hn::BitCast(d16, hn::InterleaveUpper(d64, lo, hi));
  }
}

}  // namespace kestrine::codecs::jpeg::lanes
