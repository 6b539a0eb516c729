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

// ---- vector: eight positions per 16-bit vector, values signed (x - 128) ----

namespace hn = hwy::HWY_NAMESPACE;
using D16 = hn::Full128<std::int16_t>;
using D8 = hn::Full64<std::uint8_t>;
using V = hn::Vec128<std::int16_t>;
using M = hn::Mask128<std::int16_t>;

HWY_INLINE V clamp8(V v) {
  const D16 d;
  return hn::Min(hn::Max(v, hn::Set(d, -128)), hn::Set(d, 127));
}

// Writes the new p0 and q0 of the common adjustment under `m`; returns F.
HWY_INLINE V common_adjust_v(V* t, V outer, M m) {
  const D16 d;
  const V a = clamp8(hn::Add(outer, hn::Mul(hn::Set(d, 3), hn::Sub(t[4], t[3]))));
  const V f = hn::ShiftRight<3>(clamp8(hn::Add(a, hn::Set(d, 4))));
  const V g = hn::ShiftRight<3>(clamp8(hn::Add(a, hn::Set(d, 3))));
  const V q0 = clamp8(hn::Sub(t[4], f)), p0 = clamp8(hn::Add(t[3], g));
  t[4] = hn::IfThenElse(m, q0, t[4]);
  t[3] = hn::IfThenElse(m, p0, t[3]);
  return f;
}

// Adds (k * w + 63) >> 7 to the p tap and subtracts it from the q tap under `m`.
HWY_INLINE void spread(V* t, int p, int q, V w, int k, M m) {
  const D16 d;
  const V a = hn::ShiftRight<7>(hn::Add(hn::Mul(hn::Set(d, static_cast<std::int16_t>(k)), w), hn::Set(d, 63)));
  t[q] = hn::IfThenElse(m, clamp8(hn::Sub(t[q], a)), t[q]);
  t[p] = hn::IfThenElse(m, clamp8(hn::Add(t[p], a)), t[p]);
}

HWY_INLINE void filter_lanes(EdgeFilter kind, V* t, const EdgeLimits& lim) {
  const D16 d;
  const auto absdiff = [](V a, V b) { return hn::Abs(hn::Sub(a, b)); };
  const V edge_sum = hn::Add(hn::Add(absdiff(t[3], t[4]), absdiff(t[3], t[4])), hn::ShiftRight<1>(absdiff(t[2], t[5])));
  M m = hn::Not(hn::Gt(edge_sum, hn::Set(d, static_cast<std::int16_t>(lim.edge))));
  const V outer = clamp8(hn::Sub(t[2], t[5]));
  if (kind == EdgeFilter::Simple) {
    common_adjust_v(t, outer, m);
    return;
  }
  const V interior = hn::Set(d, static_cast<std::int16_t>(lim.interior));
  for (int k : {0, 1, 2, 4, 5, 6}) m = hn::AndNot(hn::Gt(absdiff(t[k], t[k + 1]), interior), m);
  const V thr = hn::Set(d, static_cast<std::int16_t>(lim.hev));
  const M hev = hn::Or(hn::Gt(absdiff(t[2], t[3]), thr), hn::Gt(absdiff(t[5], t[4]), thr));
  if (kind == EdgeFilter::Subblock) {
    const V f = common_adjust_v(t, hn::IfThenElseZero(hev, outer), m);
    const V a = hn::ShiftRight<1>(hn::Add(f, hn::Set(d, 1)));
    const M soft = hn::AndNot(hev, m);
    t[5] = hn::IfThenElse(soft, clamp8(hn::Sub(t[5], a)), t[5]);
    t[2] = hn::IfThenElse(soft, clamp8(hn::Add(t[2], a)), t[2]);
    return;
  }
  // Macroblock edges: hev positions take the common adjustment, the rest
  // the wider 27/18/9 spread, both from the unfiltered taps.
  V h[8];
  std::copy(t, t + 8, h);
  common_adjust_v(h, outer, hn::And(m, hev));
  const V w = clamp8(hn::Add(outer, hn::Mul(hn::Set(d, 3), hn::Sub(t[4], t[3]))));
  const M soft = hn::AndNot(hev, m);
  spread(t, 3, 4, w, 27, soft);
  spread(t, 2, 5, w, 18, soft);
  spread(t, 1, 6, w, 9, soft);
  const M hard = hn::And(m, hev);
  t[3] = hn::IfThenElse(hard, h[3], t[3]);
  t[4] = hn::IfThenElse(hard, h[4], t[4]);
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
  const D16 d;
  const D8 d8;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    V t[8];
    for (int k = 0; k < 8; ++k)
      t[k] = hn::Sub(hn::BitCast(d, hn::PromoteTo(hn::Full128<std::uint16_t>(), hn::LoadU(d8, taps[k] + i))),
                     hn::Set(d, 128));
    filter_lanes(kind, t, lim);
    for (int k = 1; k < 7; ++k)
      hn::StoreU(hn::DemoteTo(d8, hn::Add(t[k], hn::Set(d, 128))), d8, taps[k] + i);
  }
  if (i < n) {
    std::uint8_t* rest[8];
    for (int k = 0; k < 8; ++k) rest[k] = taps[k] + i;
    filter_edge_scalar(kind, rest, n - i, lim);
  }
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
