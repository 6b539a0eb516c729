#include "kestrine/codecs/webp/vp8_filter_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <hwy/highway.h>

namespace kestrine::codecs::webp {

namespace {

// ---- scalar: one edge position at a time, t[0..7] = p3..q3 ----

int c8(int v) { return std::clamp(v, -128, 127); }
int s2u(int v) { return c8(v) + 128; }

bool simple_test(const int* t, int edge_limit) {
  return 2 * std::abs(t[3] - t[4]) + (std::abs(t[2] - t[5]) >> 1) <= edge_limit;
}

bool normal_test(const int* t, int interior, int edge_limit) {
  if (!simple_test(t, edge_limit)) return false;
  for (int k : {0, 1, 2, 4, 5, 6})
    if (std::abs(t[k] - t[k + 1]) > interior) return false;
  return true;
}

bool high_edge_variance(const int* t, int threshold) {
  return std::abs(t[2] - t[3]) > threshold || std::abs(t[5] - t[4]) > threshold;
}

// The common adjustment on p0 and q0; returns its value F.
int common_adjust(int* t, bool outer_taps) {
  const int p1 = t[2] - 128, p0 = t[3] - 128, q0 = t[4] - 128, q1 = t[5] - 128;
  const int a = c8((outer_taps ? c8(p1 - q1) : 0) + 3 * (q0 - p0));
  const int f = c8(a + 4) >> 3;
  const int g = c8(a + 3) >> 3;
  t[4] = s2u(q0 - f);
  t[3] = s2u(p0 + g);
  return f;
}

void filter_position(EdgeFilter kind, int* t, const EdgeLimits& lim) {
  if (kind == EdgeFilter::Simple) {
    if (simple_test(t, lim.edge)) common_adjust(t, true);
    return;
  }
  if (!normal_test(t, lim.interior, lim.edge)) return;
  const bool hev = high_edge_variance(t, lim.hev);
  if (kind == EdgeFilter::Subblock) {
    const int a = (common_adjust(t, hev) + 1) >> 1;
    if (!hev) {
      t[5] = s2u(t[5] - 128 - a);
      t[2] = s2u(t[2] - 128 + a);
    }
    return;
  }
  if (hev) {
    common_adjust(t, true);
    return;
  }
  const int p2 = t[1] - 128, p1 = t[2] - 128, p0 = t[3] - 128;
  const int q0 = t[4] - 128, q1 = t[5] - 128, q2 = t[6] - 128;
  const int w = c8(c8(p1 - q1) + 3 * (q0 - p0));
  int a = (27 * w + 63) >> 7;
  t[4] = s2u(q0 - a);
  t[3] = s2u(p0 + a);
  a = (18 * w + 63) >> 7;
  t[5] = s2u(q1 - a);
  t[2] = s2u(p1 + a);
  a = (9 * w + 63) >> 7;
  t[6] = s2u(q2 - a);
  t[1] = s2u(p2 + a);
}

// ---- vector: sixteen positions per byte vector ----
//
// Unsigned bytes serve the tests, signed bytes (x - 128, the sign bit
// flipped) the adjustments. Saturating byte arithmetic gives the scalar
// clamps exactly: c8(p1 - q1) is one saturating subtraction, and
// c8(outer + 3 * (q0 - p0)) equals adding the saturated difference three
// times, since each addition moves the same way and a sum past a bound
// stays past it. The edge sum saturates at 255, above every limit the
// vector form takes, so its test is unchanged. Only the 27/18/9 spread of
// macroblock edges needs wider lanes.

namespace hn = hwy::HWY_NAMESPACE;
using DU = hn::Full128<std::uint8_t>;
using DI = hn::Full128<std::int8_t>;
using VU = hn::Vec128<std::uint8_t>;
using VI = hn::Vec128<std::int8_t>;
using MI = hn::Mask128<std::int8_t>;

HWY_INLINE VU absdiff(VU a, VU b) { return hn::Or(hn::SaturatedSub(a, b), hn::SaturatedSub(b, a)); }

// x <= limit, as a mask over signed lanes.
HWY_INLINE MI at_most(VU x, std::uint8_t limit) {
  return hn::RebindMask(DI(), hn::Eq(hn::SaturatedSub(x, hn::Set(DU(), limit)), hn::Zero(DU())));
}

HWY_INLINE VI to_signed(VU v) { return hn::BitCast(DI(), hn::Xor(v, hn::Set(DU(), 0x80))); }
HWY_INLINE VU to_unsigned(VI v) { return hn::Xor(hn::BitCast(DU(), v), hn::Set(DU(), 0x80)); }

// c8(outer + 3 * (q0 - p0)).
HWY_INLINE VI filter_value(VI outer, VI p0, VI q0) {
  const VI d = hn::SaturatedSub(q0, p0);
  return hn::SaturatedAdd(hn::SaturatedAdd(hn::SaturatedAdd(outer, d), d), d);
}

// The common adjustment from a = c8(outer + 3 * (q0 - p0)) under `m`; returns F.
HWY_INLINE VI common_adjust_v(VI* s, VI a, MI m) {
  const DI d;
  const VI f = hn::ShiftRight<3>(hn::SaturatedAdd(a, hn::Set(d, 4)));
  const VI g = hn::ShiftRight<3>(hn::SaturatedAdd(a, hn::Set(d, 3)));
  s[4] = hn::IfThenElse(m, hn::SaturatedSub(s[4], f), s[4]);
  s[3] = hn::IfThenElse(m, hn::SaturatedAdd(s[3], g), s[3]);
  return f;
}

// (k * w + 63) >> 7 per lane, through 16-bit lanes; |result| <= 27.
template <int K>
HWY_INLINE VI spread_value(VI w) {
  const hn::Full128<std::int16_t> d16;
  const hn::Full64<std::int8_t> h8;
  auto part = [&](hn::Vec64<std::int8_t> half) {
    const auto v = hn::ShiftRight<7>(hn::Add(hn::Mul(hn::PromoteTo(d16, half), hn::Set(d16, K)), hn::Set(d16, 63)));
    return hn::DemoteTo(h8, v);
  };
  return hn::Combine(DI(), part(hn::UpperHalf(h8, w)), part(hn::LowerHalf(h8, w)));
}

// Adds the spread to the p tap and subtracts it from the q tap under `m`.
HWY_INLINE void spread(VI* s, int p, int q, VI a, MI m) {
  s[q] = hn::IfThenElse(m, hn::SaturatedSub(s[q], a), s[q]);
  s[p] = hn::IfThenElse(m, hn::SaturatedAdd(s[p], a), s[p]);
}

// Filters sixteen positions: u holds the taps as bytes, s receives the
// signed taps 1..6 after filtering.
HWY_INLINE void filter_lanes(EdgeFilter kind, const VU* u, VI* s, const EdgeLimits& lim) {
  const DI d;
  const VU p03 = absdiff(u[3], u[4]);
  const VU edge_sum = hn::SaturatedAdd(hn::SaturatedAdd(p03, p03), hn::ShiftRight<1>(absdiff(u[2], u[5])));
  MI m = at_most(edge_sum, static_cast<std::uint8_t>(lim.edge));
  for (int k = 1; k < 7; ++k) s[k] = to_signed(u[k]);
  const VI outer = hn::SaturatedSub(s[2], s[5]);
  if (kind == EdgeFilter::Simple) {
    common_adjust_v(s, filter_value(outer, s[3], s[4]), m);
    return;
  }
  VU steps = absdiff(u[0], u[1]);
  for (int k : {1, 2, 4, 5, 6}) steps = hn::Max(steps, absdiff(u[k], u[k + 1]));
  m = hn::And(m, at_most(steps, static_cast<std::uint8_t>(lim.interior)));
  const MI hev = hn::Not(at_most(hn::Max(absdiff(u[2], u[3]), absdiff(u[5], u[4])), static_cast<std::uint8_t>(lim.hev)));
  if (kind == EdgeFilter::Subblock) {
    const VI f = common_adjust_v(s, filter_value(hn::IfThenElseZero(hev, outer), s[3], s[4]), m);
    const VI a = hn::ShiftRight<1>(hn::Add(f, hn::Set(d, 1)));
    const MI soft = hn::AndNot(hev, m);
    spread(s, 2, 5, a, soft);
    return;
  }
  // Macroblock edges: hev positions take the common adjustment, the rest
  // the wider 27/18/9 spread; the two sets of lanes are disjoint, so each
  // reads unfiltered taps.
  const VI w = filter_value(outer, s[3], s[4]);
  const MI soft = hn::AndNot(hev, m);
  common_adjust_v(s, w, hn::And(m, hev));
  spread(s, 3, 4, spread_value<27>(w), soft);
  spread(s, 2, 5, spread_value<18>(w), soft);
  spread(s, 1, 6, spread_value<9>(w), soft);
}

bool byte_limits(const EdgeLimits& lim) {
  return lim.edge >= 0 && lim.edge <= 254 && lim.interior >= 0 && lim.interior <= 254 && lim.hev >= 0 &&
         lim.hev <= 254;
}

// Rows r of two 8-row blocks (positions 0..7 from `a`, 8..15 from `b`)
// turned into taps: u[k] holds column k of every row.
HWY_INLINE void rows_to_taps(const std::uint8_t* a, const std::uint8_t* b, std::ptrdiff_t stride, VU* u) {
  const hn::Full64<std::uint8_t> h;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::uint32_t> d32;
  const hn::Full128<std::uint64_t> d64;
  VU row[8];
  for (int r = 0; r < 8; ++r) row[r] = hn::Combine(DU(), hn::LoadU(h, b + r * stride), hn::LoadU(h, a + r * stride));
  // Byte interleaves pair rows 2i and 2i + 1 of block a (lower) and b (upper).
  hn::Vec128<std::uint16_t> p[2][4];
  for (int i = 0; i < 4; ++i) {
    p[0][i] = hn::BitCast(d16, hn::InterleaveLower(row[2 * i], row[2 * i + 1]));
    p[1][i] = hn::BitCast(d16, hn::InterleaveUpper(DU(), row[2 * i], row[2 * i + 1]));
  }
  // Then, per block, as transpose8x8: each 64-bit half holds one column.
  hn::Vec128<std::uint64_t> c[2][4];
  for (int k = 0; k < 2; ++k) {
    const hn::Vec128<std::uint32_t> q[4] = {
        hn::BitCast(d32, hn::InterleaveLower(p[k][0], p[k][1])), hn::BitCast(d32, hn::InterleaveUpper(d16, p[k][0], p[k][1])),
        hn::BitCast(d32, hn::InterleaveLower(p[k][2], p[k][3])), hn::BitCast(d32, hn::InterleaveUpper(d16, p[k][2], p[k][3]))};
    c[k][0] = hn::BitCast(d64, hn::InterleaveLower(q[0], q[2]));
    c[k][1] = hn::BitCast(d64, hn::InterleaveUpper(d32, q[0], q[2]));
    c[k][2] = hn::BitCast(d64, hn::InterleaveLower(q[1], q[3]));
    c[k][3] = hn::BitCast(d64, hn::InterleaveUpper(d32, q[1], q[3]));
  }
  for (int j = 0; j < 4; ++j) {
    u[2 * j] = hn::BitCast(DU(), hn::InterleaveLower(c[0][j], c[1][j]));
    u[2 * j + 1] = hn::BitCast(DU(), hn::InterleaveUpper(d64, c[0][j], c[1][j]));
  }
}

// The inverse of rows_to_taps.
HWY_INLINE void taps_to_rows(const VU* u, std::uint8_t* a, std::uint8_t* b, std::ptrdiff_t stride) {
  const hn::Full64<std::uint8_t> h;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::uint32_t> d32;
  // Columns 2i, 2i + 1 side by side: rows 0..7 (lower) and 8..15 (upper).
  hn::Vec128<std::uint16_t> p[4][2];
  for (int i = 0; i < 4; ++i) {
    p[i][0] = hn::BitCast(d16, hn::InterleaveLower(u[2 * i], u[2 * i + 1]));
    p[i][1] = hn::BitCast(d16, hn::InterleaveUpper(DU(), u[2 * i], u[2 * i + 1]));
  }
  for (int k = 0; k < 2; ++k) {
    // Columns 0..3 and 4..7 of rows 0..3 (lower) and 4..7 (upper) of a block.
    const hn::Vec128<std::uint32_t> q[4] = {
        hn::BitCast(d32, hn::InterleaveLower(p[0][k], p[1][k])), hn::BitCast(d32, hn::InterleaveUpper(d16, p[0][k], p[1][k])),
        hn::BitCast(d32, hn::InterleaveLower(p[2][k], p[3][k])), hn::BitCast(d32, hn::InterleaveUpper(d16, p[2][k], p[3][k]))};
    std::uint8_t* base = k == 0 ? a : b;
    for (int i = 0; i < 2; ++i) {
      const VU lo = hn::BitCast(DU(), hn::InterleaveLower(q[i], q[2 + i]));
      const VU hi = hn::BitCast(DU(), hn::InterleaveUpper(d32, q[i], q[2 + i]));
      hn::StoreU(hn::LowerHalf(h, lo), h, base + (4 * i) * stride);
      hn::StoreU(hn::UpperHalf(h, lo), h, base + (4 * i + 1) * stride);
      hn::StoreU(hn::LowerHalf(h, hi), h, base + (4 * i + 2) * stride);
      hn::StoreU(hn::UpperHalf(h, hi), h, base + (4 * i + 3) * stride);
    }
  }
}

// Positions 0..7 from the `lo` taps and 8..15 from the `hi` taps.
void filter16(EdgeFilter kind, std::uint8_t* const lo[8], std::uint8_t* const hi[8], const EdgeLimits& lim) {
  const hn::Full64<std::uint8_t> h;
  VU u[8];
  VI s[8];
  for (int k = 0; k < 8; ++k) u[k] = hn::Combine(DU(), hn::LoadU(h, hi[k]), hn::LoadU(h, lo[k]));
  filter_lanes(kind, u, s, lim);
  for (int k = 1; k < 7; ++k) {
    const VU v = to_unsigned(s[k]);
    hn::StoreU(hn::LowerHalf(h, v), h, lo[k]);
    hn::StoreU(hn::UpperHalf(h, v), h, hi[k]);
  }
}


}  // namespace

void filter_edge_scalar(EdgeFilter kind, std::uint8_t* const taps[8], int n, const EdgeLimits& lim) {
  for (int i = 0; i < n; ++i) {
    int t[8];
    for (int k = 0; k < 8; ++k) t[k] = taps[k][i];
    filter_position(kind, t, lim);
    for (int k = 1; k < 7; ++k) taps[k][i] = static_cast<std::uint8_t>(t[k]);
  }
}

void filter_edge_vector(EdgeFilter kind, std::uint8_t* const taps[8], int n, const EdgeLimits& lim) {
  // Limits past a byte's range never come from a frame header; the scalar
  // form takes them.
  if (!byte_limits(lim)) {
    filter_edge_scalar(kind, taps, n, lim);
    return;
  }
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint8_t *lo[8], *hi[8];
    for (int k = 0; k < 8; ++k) lo[k] = taps[k] + i, hi[k] = taps[k] + i + 8;
    filter16(kind, lo, hi, lim);
  }
  if (i < n) {  // the rest through a padded copy; the padding lanes are dropped
    std::uint8_t rest[8][16] = {};
    std::uint8_t *lo[8], *hi[8];
    for (int k = 0; k < 8; ++k) {
      std::copy(taps[k] + i, taps[k] + n, rest[k]);
      lo[k] = rest[k], hi[k] = rest[k] + 8;
    }
    filter16(kind, lo, hi, lim);
    for (int k = 1; k < 7; ++k) std::copy(rest[k], rest[k] + (n - i), taps[k] + i);
  }
}

void filter_edge_pair_vector(EdgeFilter kind, std::uint8_t* const a[8], std::uint8_t* const b[8],
                             const EdgeLimits& lim) {
  if (!byte_limits(lim)) {
    filter_edge_scalar(kind, a, 8, lim);
    filter_edge_scalar(kind, b, 8, lim);
    return;
  }
  filter16(kind, a, b, lim);
}

void filter_column_edge_vector(EdgeFilter kind, std::uint8_t* a, std::uint8_t* b, std::ptrdiff_t stride,
                               const EdgeLimits& lim) {
  if (!byte_limits(lim)) {
    std::uint8_t lanes[8][16];
    std::uint8_t* taps[8];
    for (int k = 0; k < 8; ++k) taps[k] = lanes[k];
    transpose8x8(a, stride, &lanes[0][0], 16);
    transpose8x8(b, stride, &lanes[0][8], 16);
    filter_edge_scalar(kind, taps, 16, lim);
    transpose8x8(&lanes[0][0], 16, a, stride);
    transpose8x8(&lanes[0][8], 16, b, stride);
    return;
  }
  VU u[8];
  VI s[8];
  rows_to_taps(a, b, stride, u);
  filter_lanes(kind, u, s, lim);
  for (int k = 1; k < 7; ++k) u[k] = to_unsigned(s[k]);
  taps_to_rows(u, a, b, stride);
}

}  // namespace kestrine::codecs::webp

namespace kestrine::codecs::webp {

// Byte, then 16-bit, then 32-bit interleaves: each 64-bit half of c[j]
// ends up holding one source column.
void transpose8x8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::uint8_t> d8;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::uint32_t> d32;
  const hn::Full128<std::uint64_t> d64;
  const hn::Full64<std::uint8_t> h8;
  auto row = [&](int r) { return hn::ZeroExtendVector(d8, hn::LoadU(h8, src + r * src_stride)); };
  hn::Vec128<std::uint16_t> a[4];
  for (int i = 0; i < 4; ++i) a[i] = hn::BitCast(d16, hn::InterleaveLower(row(2 * i), row(2 * i + 1)));
  const hn::Vec128<std::uint32_t> b[4] = {
      hn::BitCast(d32, hn::InterleaveLower(a[0], a[1])), hn::BitCast(d32, hn::InterleaveUpper(d16, a[0], a[1])),
      hn::BitCast(d32, hn::InterleaveLower(a[2], a[3])), hn::BitCast(d32, hn::InterleaveUpper(d16, a[2], a[3]))};
  const hn::Vec128<std::uint64_t> c[4] = {
      hn::BitCast(d64, hn::InterleaveLower(b[0], b[2])), hn::BitCast(d64, hn::InterleaveUpper(d32, b[0], b[2])),
      hn::BitCast(d64, hn::InterleaveLower(b[1], b[3])), hn::BitCast(d64, hn::InterleaveUpper(d32, b[1], b[3]))};
  for (int j = 0; j < 4; ++j) {
    const auto v = hn::BitCast(d8, c[j]);
    hn::StoreU(hn::LowerHalf(h8, v), h8, dst + (2 * j) * dst_stride);
    hn::StoreU(hn::UpperHalf(h8, v), h8, dst + (2 * j + 1) * dst_stride);
  }
}

}  // namespace kestrine::codecs::webp
