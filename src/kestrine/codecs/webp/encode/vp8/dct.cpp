/*
 * Moves 4x4 blocks between samples and coefficients for lossy encoding, and scores a block by its
 * weighted Hadamard spectrum. The vector functions share one plan: load four rows into 32-bit
 * lanes, run one pass per axis with a transpose between them, and narrow or sum the result. The
 * `_reference` functions do the same arithmetic one value at a time, so a rounding constant or
 * weight changed in one form must change in the other too. No state survives a call: blocks come
 * in by reference or pointer and results go out by value.
 */
#include "kestrine/codecs/webp/encode/vp8/dct.h"

#include <cstdlib>
#include <hwy/highway.h>

#include "kestrine/codecs/webp/vp8.h"

namespace kestrine::codecs::webp::encoder {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D32 = hn::Full128<std::int32_t>;
using D64 = hn::Full128<std::int64_t>;
using V32 = hn::Vec128<std::int32_t>;

// Rows to columns: afterwards lane k of v[j] is what lane j of v[k] was.
inline void transpose(V32& v0, V32& v1, V32& v2, V32& v3) {
  // Two rounds of interleaving do the work. The 32-bit round pairs neighbours, so t0 is (v0[0],
  // v1[0], v0[1], v1[1]), and the 64-bit round joins those pairs, which makes the new v0 (v0[0],
  // v1[0], v2[0], v3[0]).
  const D64 d64;
  const V32 t0 = hn::InterleaveLower(v0, v1), t1 = hn::InterleaveLower(v2, v3);
  const V32 t2 = hn::InterleaveUpper(D32(), v0, v1), t3 = hn::InterleaveUpper(D32(), v2, v3);
  const D32 d;
  v0 = hn::BitCast(d, hn::InterleaveLower(hn::BitCast(d64, t0), hn::BitCast(d64, t1)));
  v1 = hn::BitCast(d, hn::InterleaveUpper(d64, hn::BitCast(d64, t0), hn::BitCast(d64, t1)));
  v2 = hn::BitCast(d, hn::InterleaveLower(hn::BitCast(d64, t2), hn::BitCast(d64, t3)));
  v3 = hn::BitCast(d, hn::InterleaveUpper(d64, hn::BitCast(d64, t2), hn::BitCast(d64, t3)));
}

// Reads exactly four values and sign-extends them, with no alignment needed, so loading the last
// row of a block stays inside its 16 entries.
inline V32 load_row(const std::int16_t* p) { return hn::PromoteTo(D32(), hn::LoadU(hn::Full64<std::int16_t>(), p)); }
inline V32 load_bytes(const std::uint8_t* p) { return hn::PromoteTo(D32(), hn::LoadU(hn::Full32<std::uint8_t>(), p)); }
// Narrowing here saturates, while the reference forms use a cast that wraps. The two agree as long
// as results fit in 16 bits.
inline void store_row(V32 v, std::int16_t* p) {
  const hn::Full64<std::int16_t> d16;
  hn::StoreU(hn::DemoteTo(d16, v), d16, p);
}
inline V32 k(std::int32_t v) { return hn::Set(D32(), v); }

// x * cx + y * cy per lane, for x and y within 16 bits: the two values
// side by side as 16-bit halves, multiplied and summed pairwise.
inline V32 pair_products(V32 x, V32 y, std::int16_t cx, std::int16_t cy) {
  const hn::Full128<std::int16_t> d16;
  // The mask strips the sign extension of x, which would otherwise overwrite y in the upper half.
  // With x = -1 and y = 2 the lane becomes 0x0002FFFF, read back as the halves -1 and 2.
  const V32 pairs = hn::Or(hn::And(x, k(0xFFFF)), hn::ShiftLeft<16>(y));
  // Going through uint16_t keeps a negative cx out of cy's half: -5352 becomes 0xEB18 and leaves
  // the upper 16 bits clear for cy.
  const std::int32_t c =
      static_cast<std::int32_t>(std::uint32_t{static_cast<std::uint16_t>(cx)} | std::uint32_t{static_cast<std::uint16_t>(cy)} << 16);
  // The widening multiply may spread its sums over two accumulators in a target-dependent order.
  // Both must start at zero, and RearrangeToOddPlusEven then puts the sum of each pair back into
  // the lane it came from.
  V32 odd = hn::Zero(D32());
  const V32 even = hn::ReorderWidenMulAccumulate(D32(), hn::BitCast(d16, pairs), hn::BitCast(d16, k(c)),
                                                 hn::Zero(D32()), odd);
  return hn::RearrangeToOddPlusEven(even, odd);
}

// One pass of the inverse transform over four lanes of (i0, i1, i2, i3).
inline void idct_pass(V32& i0, V32& i1, V32& i2, V32& i3) {
  // The factors are 16.16 fixed point. 35468 does not fit a signed 16-bit value, hence the full
  // 32-bit multiplies, and 20091 is only the fraction of a factor above one, so the input itself
  // is added back. With i1 = 100 and the rest 0, c = 54 and d = 100 + 30 = 130, giving 130, 54,
  // -54, -130.
  const V32 a = hn::Add(i0, i2), b = hn::Sub(i0, i2);
  const V32 c = hn::Sub(hn::ShiftRight<16>(hn::Mul(i1, k(35468))),
                        hn::Add(i3, hn::ShiftRight<16>(hn::Mul(i3, k(20091)))));
  const V32 d = hn::Add(hn::Add(i1, hn::ShiftRight<16>(hn::Mul(i1, k(20091)))),
                        hn::ShiftRight<16>(hn::Mul(i3, k(35468))));
  i0 = hn::Add(a, d);
  i1 = hn::Add(b, c);
  i2 = hn::Sub(b, c);
  i3 = hn::Sub(a, d);
}

// The weighted sum of absolute Hadamard values of a 4x4 block's rows
// r0..r3 (one row per vector).
inline V32 weighted_lanes(V32 r0, V32 r1, V32 r2, V32 r3) {
  // The weights add up to 256 and no coefficient of a byte block exceeds 16 * 255 = 4080, so the
  // whole sum stays near one million at most, well inside 32 bits.
  static constexpr std::int32_t W[16] = {38, 32, 20, 9, 32, 28, 17, 7, 20, 17, 10, 4, 9, 7, 4, 2};
  transpose(r0, r1, r2, r3);  // now column c of every row
  // Rows: lanes run over the block's rows.
  V32 a0 = hn::Add(r0, r2), a1 = hn::Add(r1, r3), a2 = hn::Sub(r1, r3), a3 = hn::Sub(r0, r2);
  // The order a0+a1, a3+a2, a3-a2, a0-a1 decides which weight each coefficient meets, so it has to
  // match the order in weighted_transform_reference.
  V32 t0 = hn::Add(a0, a1), t1 = hn::Add(a3, a2), t2 = hn::Sub(a3, a2), t3 = hn::Sub(a0, a1);
  transpose(t0, t1, t2, t3);  // back to one row of t per vector
  // Columns: lanes run over the columns.
  a0 = hn::Add(t0, t2);
  a1 = hn::Add(t1, t3);
  a2 = hn::Sub(t1, t3);
  a3 = hn::Sub(t0, t2);
  const D32 d;
  // Each lane gathers one column's share of the total; the caller still has to add the four lanes.
  // A flat block of 10s has the single coefficient 160, which yields 160 * 38 = 6080.
  V32 sum = hn::Mul(hn::Abs(hn::Add(a0, a1)), hn::LoadU(d, W));
  sum = hn::Add(sum, hn::Mul(hn::Abs(hn::Add(a3, a2)), hn::LoadU(d, W + 4)));
  sum = hn::Add(sum, hn::Mul(hn::Abs(hn::Sub(a3, a2)), hn::LoadU(d, W + 8)));
  return hn::Add(sum, hn::Mul(hn::Abs(hn::Sub(a0, a1)), hn::LoadU(d, W + 12)));
}

}  // namespace

Block16 fdct_4x4(const Block16& in) {
  V32 c0 = load_row(in.data()), c1 = load_row(in.data() + 4), c2 = load_row(in.data() + 8),
      c3 = load_row(in.data() + 12);
  transpose(c0, c1, c2, c3);
  // Horizontal pass, lanes over rows.
  V32 a0 = hn::Add(c0, c3), a1 = hn::Add(c1, c2), a2 = hn::Sub(c1, c2), a3 = hn::Sub(c0, c3);
  // The first pass keeps three extra bits of precision, which the second pass takes out again with
  // its larger shifts. A flat residual of 10 gives 40 * 8 = 320 per row, then (4 * 320 + 7) >> 4 =
  // 80 as the DC.
  V32 t0 = hn::ShiftLeft<3>(hn::Add(a0, a1));
  // The residual keeps a2 and a3 within 510, the first pass's outputs
  // within 8160: every product pair fits the 16-bit form.
  V32 t1 = hn::ShiftRight<9>(hn::Add(pair_products(a2, a3, 2217, 5352), k(1812)));
  V32 t2 = hn::ShiftLeft<3>(hn::Sub(a0, a1));
  V32 t3 = hn::ShiftRight<9>(hn::Add(pair_products(a2, a3, -5352, 2217), k(937)));
  transpose(t0, t1, t2, t3);
  // Vertical pass, lanes over columns.
  a0 = hn::Add(t0, t3);
  a1 = hn::Add(t1, t2);
  a2 = hn::Sub(t1, t2);
  a3 = hn::Sub(t0, t3);
  const D32 d;
  Block16 out;
  store_row(hn::ShiftRight<4>(hn::Add(hn::Add(a0, a1), k(7))), out.data());
  // The mask of a non-zero a3 is -1 in its lane: subtracting it adds 1.
  const V32 nz = hn::VecFromMask(d, hn::Ne(a3, hn::Zero(d)));
  // The added one applies just where a3 is non-zero. With a2 = 0 and a3 = 8, (42816 + 12000) >> 16
  // is 0 and the result becomes 1, while a flat column keeps its 0.
  store_row(hn::Sub(hn::ShiftRight<16>(hn::Add(pair_products(a2, a3, 2217, 5352), k(12000))), nz), out.data() + 4);
  store_row(hn::ShiftRight<4>(hn::Add(hn::Sub(a0, a1), k(7))), out.data() + 8);
  store_row(hn::ShiftRight<16>(hn::Add(pair_products(a2, a3, -5352, 2217), k(51000))), out.data() + 12);
  return out;
}

// Rows first, then columns, with the rounding terms of fdct_4x4. Right shifts of negative sums
// round towards minus infinity, as the vector shifts do, so replacing them with divisions would
// break the match.
Block16 fdct_4x4_reference(const Block16& d) {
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

// The row pass keeps full precision and only the column pass halves, rounding down. Sixteen DCs of
// 80 give row sums of 320 and a first output of 1280 >> 1 = 640. The largest DC fdct_4x4 makes
// from a residual of 255s is 2040, which leads to 16320 and still fits 16 bits.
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
  // The values are widened first because inverse_wht4x4 works in place on 32-bit integers; the
  // results are then narrowed with a plain cast.
  for (int i = 0; i < 16; ++i) v[i] = coeffs[i];
  inverse_wht4x4(v);
  Block16 out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::int16_t>(v[i]);
  return out;
}

Pixels16 idct_add_4x4(const Pixels16& prediction, const Block16& coeffs) {
  const hn::Full32<std::uint8_t> d8;
  const hn::Full128<std::int16_t> d16;
  const auto lo = hn::LoadU(d16, coeffs.data()), hi = hn::LoadU(d16, coeffs.data() + 8);
  // Clears the DC lane so that the test below looks at the fifteen AC coefficients alone.
  alignas(16) static constexpr std::int16_t AC_LANES[8] = {0, -1, -1, -1, -1, -1, -1, -1};
  const auto ac = hn::Or(hn::And(lo, hn::Load(d16, AC_LANES)), hi);
  // The shortcut gives what the full path would: with no AC, both passes just copy the DC to all
  // sixteen positions, and the same +4, >>3 rounding follows. A DC of 80 adds 10 to each sample
  // and -80 subtracts 10; the narrowing store clips here as well.
  if (hn::AllTrue(d16, hn::Eq(ac, hn::Zero(d16)))) {
    // Only the DC: every sample moves by the same rounded amount.
    const V32 dc = k((coeffs[0] + 4) >> 3);
    Pixels16 out;
    for (int r = 0; r < 4; ++r)
      hn::StoreU(hn::DemoteTo(d8, hn::Add(load_bytes(prediction.data() + 4 * r), dc)), d8, out.data() + 4 * r);
    return out;
  }
  // Vertical pass with lanes over columns, then the horizontal pass with
  // lanes over rows.
  V32 r0 = load_row(coeffs.data()), r1 = load_row(coeffs.data() + 4), r2 = load_row(coeffs.data() + 8),
      r3 = load_row(coeffs.data() + 12);
  // The shifts inside each pass drop fractions, so running the horizontal pass first could round
  // differently and drift from the reference.
  idct_pass(r0, r1, r2, r3);
  transpose(r0, r1, r2, r3);
  idct_pass(r0, r1, r2, r3);
  r0 = hn::ShiftRight<3>(hn::Add(r0, k(4)));
  r1 = hn::ShiftRight<3>(hn::Add(r1, k(4)));
  r2 = hn::ShiftRight<3>(hn::Add(r2, k(4)));
  r3 = hn::ShiftRight<3>(hn::Add(r3, k(4)));
  // Turns the lanes back into block rows so that each vector lines up with a row of the
  // prediction.
  transpose(r0, r1, r2, r3);
  Pixels16 out;
  const V32 rows[4] = {r0, r1, r2, r3};
  for (int r = 0; r < 4; ++r)  // the saturating narrowing is the 0..255 clip
    hn::StoreU(hn::DemoteTo(d8, hn::Add(load_bytes(prediction.data() + 4 * r), rows[r])), d8, out.data() + 4 * r);
  return out;
}

Pixels16 idct_add_4x4_reference(const Pixels16& prediction, const Block16& coeffs) {
  std::int32_t v[16];
  for (int i = 0; i < 16; ++i) v[i] = coeffs[i];
  idct4x4(v);
  // Starts from a copy because add_residual_scalar adds onto the samples in place; 4 is the row
  // stride of the packed block.
  Pixels16 out = prediction;
  add_residual_scalar(out.data(), 4, v);
  return out;
}

// Reads four bytes from each of four rows, so only those sixteen bytes have to be readable,
// whatever the stride.
std::uint32_t weighted_transform(const std::uint8_t* b, int stride) {
  const V32 sum = weighted_lanes(load_bytes(b), load_bytes(b + stride), load_bytes(b + 2 * stride),
                                 load_bytes(b + 3 * stride));
  return static_cast<std::uint32_t>(hn::GetLane(hn::SumOfLanes(D32(), sum)));
}

std::uint32_t weighted_transform_reference(const std::uint8_t* b, int stride) {
  // Must hold the same weights as the table in weighted_lanes, or the two forms give different
  // scores.
  static constexpr std::int32_t W[16] = {38, 32, 20, 9, 32, 28, 17, 7, 20, 17, 10, 4, 9, 7, 4, 2};
  std::int32_t t[16];
  for (int r = 0; r < 4; ++r) {
    const std::uint8_t* row = b + r * stride;
    const std::int32_t a0 = row[0] + row[2], a1 = row[1] + row[3], a2 = row[1] - row[3], a3 = row[0] - row[2];
    t[4 * r] = a0 + a1;
    t[4 * r + 1] = a3 + a2;
    t[4 * r + 2] = a3 - a2;
    t[4 * r + 3] = a0 - a1;
  }
  std::uint32_t sum = 0;
  for (int c = 0; c < 4; ++c) {
    const std::int32_t a0 = t[c] + t[8 + c], a1 = t[4 + c] + t[12 + c];
    const std::int32_t a2 = t[4 + c] - t[12 + c], a3 = t[c] - t[8 + c];
    sum += static_cast<std::uint32_t>(W[c] * std::abs(a0 + a1) + W[4 + c] * std::abs(a3 + a2) +
                                      W[8 + c] * std::abs(a3 - a2) + W[12 + c] * std::abs(a0 - a1));
  }
  return sum;
}

}  // namespace kestrine::codecs::webp::encoder
