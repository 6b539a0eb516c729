#include "kestrine/codecs/jpeg/kernels.h"

#include <algorithm>
#include <limits>
#include <hwy/highway.h>

#include "kestrine/codecs/jpeg/decode/idct.h"
#include "kestrine/codecs/jpeg/lanes.h"

namespace kestrine::codecs::jpeg::kernels {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using namespace lanes;

// Lane arithmetic for the transform's last stage; nothing overflows there
// within the bound below.
struct LaneSum {
  static V32 add(V32 a, V32 b) { return hn::Add(a, b); }
  static V32 sub(V32 a, V32 b) { return hn::Sub(a, b); }
};

// One eight-point step of the transform with its products regrouped as
// pairs of inputs; equal to the reference step whenever nothing overflows.
// Every output's coefficients sum to at most 61212 in magnitude, so inputs
// within 2^14 keep all sums below 2^30. o[j] holds output j for
// lanes 0..3 (o[j][0]) and 4..7 (o[j][1]).
// With FIRST_FOUR, in[4..7] are zero and their products are left out; the
// sums are the same.
template <bool UPPER, bool FIRST_FOUR = false>
inline void step_half(const V16* in, V32* o) {
  V32 t0, t1, t2, t3, a0, a1, a2, a3;
  if constexpr (FIRST_FOUR) {
    t0 = t1 = pair<UPPER>(in[0], in[0], 8192, 0);
    t3 = pair<UPPER>(in[2], in[2], 10703, 0);
    t2 = pair<UPPER>(in[2], in[2], 4433, 0);
    a0 = pair<UPPER>(in[1], in[3], 2260, -6436);
    a1 = pair<UPPER>(in[1], in[3], 6437, -11362);
    a2 = pair<UPPER>(in[1], in[3], 9633, -2259);
    a3 = pair<UPPER>(in[1], in[3], 11363, 9633);
  } else {
    t0 = pair<UPPER>(in[0], in[4], 8192, 8192);
    t1 = pair<UPPER>(in[0], in[4], 8192, -8192);
    t3 = pair<UPPER>(in[2], in[6], 10703, 4433);
    t2 = pair<UPPER>(in[2], in[6], 4433, -10704);
    a0 = hn::Add(pair<UPPER>(in[1], in[3], 2260, -6436), pair<UPPER>(in[5], in[7], 9633, -11363));
    a1 = hn::Add(pair<UPPER>(in[1], in[3], 6437, -11362), pair<UPPER>(in[5], in[7], 2261, 9633));
    a2 = hn::Add(pair<UPPER>(in[1], in[3], 9633, -2259), pair<UPPER>(in[5], in[7], -11362, -6436));
    a3 = hn::Add(pair<UPPER>(in[1], in[3], 11363, 9633), pair<UPPER>(in[5], in[7], 6437, 2260));
  }
  idct_detail::butterfly<LaneSum>(t0, t1, t2, t3, a0, a1, a2, a3, o);
}

using DU8 = hn::Full64<std::uint8_t>;

// (x * c + 32768) >> 16 on 16-bit lanes: the high half of the product plus
// the rounding carry, bit 15 of its low half.
inline V16 mul_round16(V16 x, std::int16_t c) {
  const D16 d;
  const hn::Full128<std::uint16_t> du;
  const V16 k = hn::Set(d, c);
  const auto carry = hn::ShiftRight<15>(hn::BitCast(du, hn::Mul(x, k)));
  return hn::Add(hn::MulHigh(x, k), hn::BitCast(d, carry));
}

// (a * ca + b * cb + 32768) >> 16 with the sum taken in 32 bits.
inline V16 mul2_round16(V16 a, V16 b, std::int16_t ca, std::int16_t cb) {
  const hn::Full64<std::int16_t> h16;
  const V32 bias = hn::Set(D32(), 32768);
  const V32 lo = hn::ShiftRight<16>(hn::Add(pair<false>(a, b, ca, cb), bias));
  const V32 hi = hn::ShiftRight<16>(hn::Add(pair<true>(a, b, ca, cb), bias));
  return hn::Combine(D16(), hn::DemoteTo(h16, hi), hn::DemoteTo(h16, lo));
}

// Eight pixels: 91881 = 65536 + 26345, -46802 = 18734 - 65536 and
// 116130 = 131072 - 14942 keep every constant inside 16 bits.
inline void ycc8(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, V16& r,
                 V16& g, V16& b) {
  const D16 d;
  const V16 centre = hn::Set(d, 128);
  const V16 yy = hn::PromoteTo(d, hn::LoadU(DU8(), y));
  const V16 xb = hn::Sub(hn::PromoteTo(d, hn::LoadU(DU8(), cb)), centre);
  const V16 xr = hn::Sub(hn::PromoteTo(d, hn::LoadU(DU8(), cr)), centre);
  r = hn::Add(hn::Add(yy, xr), mul_round16(xr, 26345));
  g = hn::Add(hn::Sub(yy, xr), mul2_round16(xb, xr, -22554, 18734));
  b = hn::Add(hn::Add(yy, hn::Add(xb, xb)), mul_round16(xb, -14942));
}

// Y, Cb, Cr of 8 pixels. The weights are regrouped around one channel so
// that every factor fits 16 bits; the chroma rows sum to 0 and the luma row
// to 65536, so each sum equals the plain one exactly.
template <bool UPPER>
inline V32 ycc_half(V16 a, V16 b, std::int16_t ca, std::int16_t cb, std::int32_t add) {
  return hn::ShiftRight<16>(hn::Add(pair<UPPER>(a, b, ca, cb), hn::Set(D32(), add)));
}

[[gnu::always_inline]] inline void rgb8_to_ycc(V16 r, V16 g, V16 b, V16& y, V16& cb, V16& cr) {
  // Three differences serve all three: -21709 (g - b) = 21709 (b - g),
  // and -27439 (g - r) - 5329 (b - r) = 27439 (r - g) + 5329 (r - b).
  const V16 rg = hn::Sub(r, g), bg = hn::Sub(b, g), rb = hn::Sub(r, b);
  y = hn::Add(g, narrow(ycc_half<false>(rg, bg, 19595, 7471, 32768), ycc_half<true>(rg, bg, 19595, 7471, 32768)));
  cb = narrow(ycc_half<false>(rb, bg, -11059, 21709, 8421375), ycc_half<true>(rb, bg, -11059, 21709, 8421375));
  cr = narrow(ycc_half<false>(rg, rb, 27439, 5329, 8421375), ycc_half<true>(rg, rb, 27439, 5329, 8421375));
}

using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;

inline V16 lower16(V8 v) { return hn::PromoteTo(D16(), hn::LowerHalf(v)); }
inline V16 upper16(V8 v) { return hn::PromoteTo(D16(), hn::UpperHalf(hn::Half<D8>(), v)); }
inline V8 bytes16(V16 lo, V16 hi) {
  const hn::Full64<std::uint8_t> h;
  return hn::Combine(D8(), hn::DemoteTo(h, hi), hn::DemoteTo(h, lo));
}

// 16 pixels from interleaved RGB as two 8-lane halves of each of Y, Cb, Cr.
[[gnu::always_inline]] inline void rgb16_to_ycc(const std::uint8_t* rgb, V16 (&y)[2], V16 (&cb)[2], V16 (&cr)[2]) {
  V8 r, g, b;
  hn::LoadInterleaved3(D8(), rgb, r, g, b);
  rgb8_to_ycc(lower16(r), lower16(g), lower16(b), y[0], cb[0], cr[0]);
  rgb8_to_ycc(upper16(r), upper16(g), upper16(b), y[1], cb[1], cr[1]);
}

// Eight 2x2 averages from the column sums of 16 source columns (two halves):
// (s[2j] + s[2j + 1] + 1 + (j & 1)) >> 2.
inline hn::Vec64<std::uint8_t> average8(V16 lo, V16 hi) {
  const D16 d16;
  const V16 pairs = hn::Add(hn::ConcatEven(d16, hi, lo), hn::ConcatOdd(d16, hi, lo));
  alignas(16) static constexpr std::int16_t BIAS[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  return hn::DemoteTo(hn::Full64<std::uint8_t>(), hn::ShiftRight<2>(hn::Add(pairs, hn::Load(d16, BIAS))));
}

}  // namespace

std::size_t ycc_to_rgb_lanes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                             std::uint8_t* out, std::size_t n) {
  const hn::Full128<std::uint8_t> d8;
  constexpr std::size_t L = 16;
  const std::size_t whole = n / L * L;
  for (std::size_t i = 0; i < whole; i += L) {
    V16 r0, g0, b0, r1, g1, b1;
    ycc8(y + i, cb + i, cr + i, r0, g0, b0);
    ycc8(y + i + 8, cb + i + 8, cr + i + 8, r1, g1, b1);
    // Saturating to bytes clamps to 0..255.
    auto bytes = [&](V16 lo, V16 hi) {
      return hn::Combine(d8, hn::DemoteTo(DU8(), hi), hn::DemoteTo(DU8(), lo));
    };
    hn::StoreInterleaved3(bytes(r0, r1), bytes(g0, g1), bytes(b0, b1), d8, out + 3 * i);
  }
  return whole;
}

std::size_t triangle_lanes(const std::uint16_t* c, std::size_t w, std::uint16_t be, std::uint16_t bo,
                           int sh, std::uint8_t* out) {
  const hn::Full128<std::uint16_t> d;
  const auto three = hn::Set(d, 3), even_bias = hn::Set(d, be), odd_bias = hn::Set(d, bo);
  std::size_t i = 1;
  // Sums stay below 4 * 1020 + 8, inside 16 bits; each 16-bit lane then
  // carries its even output in the low byte and its odd output in the high.
  for (; i + 8 < w; i += 8) {
    const auto mid = hn::Mul(hn::LoadU(d, c + i), three);
    const auto even = hn::ShiftRightSame(hn::Add(hn::Add(mid, hn::LoadU(d, c + i - 1)), even_bias), sh);
    const auto odd = hn::ShiftRightSame(hn::Add(hn::Add(mid, hn::LoadU(d, c + i + 1)), odd_bias), sh);
    hn::StoreU(hn::Or(even, hn::ShiftLeft<8>(odd)), d, reinterpret_cast<std::uint16_t*>(out + 2 * i));
  }
  return i;
}

std::size_t column_sums_lanes(const std::uint8_t* near, const std::uint8_t* far, std::uint16_t* out, std::size_t n) {
  const hn::Full128<std::uint16_t> d;
  const auto three = hn::Set(d, 3);
  const std::size_t whole = n / 16 * 16;
  for (std::size_t i = 0; i < whole; i += 16) {
    const V8 a = hn::LoadU(D8(), near + i), b = hn::LoadU(D8(), far + i);
    const auto lo = hn::Add(hn::Mul(hn::BitCast(d, lower16(a)), three), hn::BitCast(d, lower16(b)));
    const auto hi = hn::Add(hn::Mul(hn::BitCast(d, upper16(a)), three), hn::BitCast(d, upper16(b)));
    hn::StoreU(lo, d, out + i);
    hn::StoreU(hi, d, out + i + 8);
  }
  return whole;
}

namespace {

// FIRST_FOUR: only rows and columns 0..3 of the block may be nonzero, so
// pass 1 has zero inputs in rows 4..7 and zero outputs in columns 4..7,
// and pass 2 zero inputs in columns 4..7.
template <bool FIRST_FOUR>
bool idct_lanes_of(const std::int32_t* block, std::uint8_t* out, std::size_t stride, std::int32_t bound) {
  const D32 d32;
  const V32 limit = hn::Set(d32, bound);
  // Every lane lies within +-bound exactly when the largest does not pass
  // bound and the smallest not -bound.
  auto inside = [&](V32 hi, V32 lo) { return hn::AllFalse(d32, hn::Or(hn::Gt(hi, limit), hn::Lt(lo, hn::Neg(limit)))); };
  // Pass 1 on the columns: lanes are columns, in[r] is row r.
  V16 in[8];
  V32 top = hn::Set(d32, std::numeric_limits<std::int32_t>::min());
  V32 bottom = hn::Set(d32, std::numeric_limits<std::int32_t>::max());
  for (int r = 0; r < 8; ++r) {
    if (FIRST_FOUR && r >= 4) {
      in[r] = hn::Zero(D16());
      continue;
    }
    const V32 lo = hn::LoadU(d32, block + 8 * r), hi = hn::LoadU(d32, block + 8 * r + 4);
    top = hn::Max(top, hn::Max(lo, hi));
    bottom = hn::Min(bottom, hn::Min(lo, hi));
    in[r] = narrow(lo, hi);
  }
  if (!inside(top, bottom)) return false;
  V32 lo[8], hi[8];
  step_half<false, FIRST_FOUR>(in, lo);
  if (!FIRST_FOUR) step_half<true>(in, hi);
  const V32 r1 = hn::Set(d32, 1024);
  for (int j = 0; j < 8; ++j) {
    const V32 l = hn::ShiftRight<11>(hn::Add(lo[j], r1));
    if constexpr (FIRST_FOUR) {
      // Columns 4..7 come out zero, inside the bound.
      top = hn::Max(top, l);
      bottom = hn::Min(bottom, l);
      in[j] = narrow(l, hn::Zero(d32));
    } else {
      const V32 h = hn::ShiftRight<11>(hn::Add(hi[j], r1));
      top = hn::Max(top, hn::Max(l, h));
      bottom = hn::Min(bottom, hn::Min(l, h));
      in[j] = narrow(l, h);
    }
  }
  if (!inside(top, bottom)) return false;
  // Pass 2 on the rows: after the transpose lanes are rows, in[c] is column c.
  transpose8(in);
  step_half<false, FIRST_FOUR>(in, lo);
  step_half<true, FIRST_FOUR>(in, hi);
  const V32 r2 = hn::Set(d32, 131072), centre = hn::Set(d32, 128);
  for (int j = 0; j < 8; ++j)
    in[j] = narrow(hn::Add(hn::ShiftRight<18>(hn::Add(lo[j], r2)), centre),
                   hn::Add(hn::ShiftRight<18>(hn::Add(hi[j], r2)), centre));
  transpose8(in);
  // Saturating to bytes clamps to 0..255.
  const hn::Full64<std::uint8_t> d8;
  for (int r = 0; r < 8; ++r) hn::StoreU(hn::DemoteTo(d8, in[r]), d8, out + r * stride);
  return true;
}

}  // namespace

bool idct_lanes(const std::int32_t* block, std::uint8_t* out, std::size_t stride, std::int32_t bound,
                bool first_four) {
  return first_four ? idct_lanes_of<true>(block, out, stride, bound) : idct_lanes_of<false>(block, out, stride, bound);
}

std::size_t rgb_to_ycc_lanes(const std::uint8_t* rgb, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                             std::size_t n) {
  const std::size_t done = n / 16 * 16;
  for (std::size_t i = 0; i < done; i += 16) {
    V16 yv[2], cbv[2], crv[2];
    rgb16_to_ycc(rgb + 3 * i, yv, cbv, crv);
    hn::StoreU(bytes16(yv[0], yv[1]), D8(), y + i);
    hn::StoreU(bytes16(cbv[0], cbv[1]), D8(), cb + i);
    hn::StoreU(bytes16(crv[0], crv[1]), D8(), cr + i);
  }
  return done;
}

void average_420_lanes(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out,
                       std::size_t groups) {
  for (std::size_t g = 0; g < groups; ++g) {
    const V8 u = hn::LoadU(D8(), upper + 16 * g), l = hn::LoadU(D8(), lower + 16 * g);
    hn::StoreU(average8(hn::Add(lower16(u), lower16(l)), hn::Add(upper16(u), upper16(l))),
               hn::Full64<std::uint8_t>(), out + 8 * g);
  }
}

void average_2x1_lanes(const std::uint8_t* row, std::uint8_t* out, std::size_t groups) {
  const D16 d16;
  alignas(16) static constexpr std::int16_t BIAS[8] = {0, 1, 0, 1, 0, 1, 0, 1};
  const V16 bias = hn::Load(d16, BIAS);
  for (std::size_t g = 0; g < groups; ++g) {
    const V8 v = hn::LoadU(D8(), row + 16 * g);
    const V16 lo = lower16(v), hi = upper16(v);
    const V16 pairs = hn::Add(hn::ConcatEven(d16, hi, lo), hn::ConcatOdd(d16, hi, lo));
    hn::StoreU(hn::DemoteTo(hn::Full64<std::uint8_t>(), hn::ShiftRight<1>(hn::Add(pairs, bias))),
               hn::Full64<std::uint8_t>(), out + 8 * g);
  }
}

void rgb_to_ycbcr_420_packet_lanes(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) {
  V16 yu[2], cbu[2], cru[2], yl[2], cbl[2], crl[2];
  rgb16_to_ycc(upper, yu, cbu, cru);
  rgb16_to_ycc(lower, yl, cbl, crl);
  hn::StoreU(bytes16(yu[0], yu[1]), D8(), out);
  hn::StoreU(bytes16(yl[0], yl[1]), D8(), out + 16);
  const hn::Full64<std::uint8_t> h;
  hn::StoreU(average8(hn::Add(cbu[0], cbl[0]), hn::Add(cbu[1], cbl[1])), h, out + 32);
  hn::StoreU(average8(hn::Add(cru[0], crl[0]), hn::Add(cru[1], crl[1])), h, out + 40);
}

}  // namespace kestrine::codecs::jpeg::kernels
