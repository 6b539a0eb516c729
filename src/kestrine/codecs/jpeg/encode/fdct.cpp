#include "kestrine/codecs/jpeg/encode/fdct.h"

#include <algorithm>
#include <cstring>

#include <hwy/highway.h>

#include "common/alloc.h"
#include "common/parallel.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/jpeg/lanes.h"

namespace kestrine::codecs::jpeg::encode {

void load_fdct_samples(std::array<std::int32_t, 64>& out, std::span<const std::uint8_t> plane,
                       std::size_t width, std::size_t height, std::size_t bx, std::size_t by) {
  const std::size_t x0 = 8 * bx, y0 = 8 * by;
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t row = std::min(y0 + r, height - 1) * width;
    for (std::size_t c = 0; c < 8; ++c)
      out[r * 8 + c] = static_cast<std::int32_t>(plane[row + std::min(x0 + c, width - 1)]) - 128;
  }
}

namespace fdct {

namespace {

// The arithmetic of one value.
struct ScalarOps {
  using V = std::int32_t;
  static V k(std::int32_t x) { return x; }
  template <int N>
  static V sra(V a) {
    return a >> N;
  }
};

// One 1-D pass over d[0], d[step], ..., d[7 * step]; `last` picks the
// second pass's descaling.
template <class O>
[[gnu::always_inline]] inline void pass(typename O::V* d, std::size_t step, bool last) {
  using V = typename O::V;
  auto at = [&](int i) -> V& { return d[i * step]; };
  const V t0 = at(0) + at(7), t7 = at(0) - at(7), t1 = at(1) + at(6), t6 = at(1) - at(6);
  const V t2 = at(2) + at(5), t5 = at(2) - at(5), t3 = at(3) + at(4), t4 = at(3) - at(4);
  const V t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  const V e = (t12 + t13) * O::k(4433);
  const V z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const V z5 = (z3 + z4) * O::k(9633);
  const V a = z5 - O::k(16069) * z3, b = z5 - O::k(3196) * z4, p = O::k(-7373) * z1, q = O::k(-20995) * z2;
  const V s[8] = {t10 + t11,
                  O::k(12299) * t7 + p + b,
                  e + O::k(6270) * t13,
                  O::k(25172) * t6 + q + a,
                  t10 - t11,
                  O::k(16819) * t5 + q + b,
                  e - O::k(15137) * t12,
                  O::k(2446) * t4 + p + a};
  for (int j = 0; j < 8; ++j) {
    if (j == 0 || j == 4)
      at(j) = last ? O::template sra<2>(s[j] + O::k(2)) : s[j] * O::k(4);
    else
      at(j) = last ? O::template sra<15>(s[j] + O::k(16384)) : O::template sra<11>(s[j] + O::k(1024));
  }
}

}  // namespace

void fdct_strided(std::int32_t* block, std::size_t stride) {
  for (std::size_t r = 0; r < 8; ++r) pass<ScalarOps>(block + r * 8 * stride, stride, false);
  for (std::size_t c = 0; c < 8; ++c) pass<ScalarOps>(block + c * stride, 8 * stride, true);
}

}  // namespace fdct

// Row pointers of one packet: 8 rows of 32 bytes from column x0 of a plane
// with row stride `stride`, rows base .. base + 7 clamped to rmax. Rows that
// run past the right edge are built in `edge` from the last byte of the row.
void load_packet_rows(const std::uint8_t* plane, std::size_t stride, std::size_t base, std::size_t rmax,
                 std::size_t x0, std::uint8_t (&edge)[8][32], const std::uint8_t* (&rows)[8]) {
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = plane + std::min(base + r, rmax) * stride;
    if (x0 + 32 <= stride) {
      rows[r] = row + x0;
      continue;
    }
    std::memset(edge[r], row[stride - 1], 32);
    const std::size_t from = std::min(stride - 1, x0);
    std::memcpy(edge[r], row + from, std::min<std::size_t>(32, stride - from));
    rows[r] = edge[r];
  }
}

namespace {

using namespace lanes;
using D8 = hn::Full128<std::uint8_t>;
using DU16 = hn::Full128<std::uint16_t>;

// Eight 32-bit sums: lanes 0..3 and 4..7 of a 16-bit vector.
struct Wide {
  V32 lo, hi;
};
inline Wide operator+(Wide a, Wide b) { return {hn::Add(a.lo, b.lo), hn::Add(a.hi, b.hi)}; }
inline Wide dot(V16 a, V16 b, std::int16_t wa, std::int16_t wb) {
  return {pair<false>(a, b, wa, wb), pair<true>(a, b, wa, wb)};
}

// (s + 2^(N - 1)) >> N back in 16 bits; every caller's values fit.
template <int N>
inline V16 descale(Wide s) {
  const D32 d32;
  const V32 half = hn::Set(d32, 1 << (N - 1));
  return narrow(hn::ShiftRight<N>(hn::Add(s.lo, half)), hn::ShiftRight<N>(hn::Add(s.hi, half)));
}

// The scalar pass on eight vectors, lane by lane. Its products are gathered
// per input (the odd outputs are sums over t4..t7, the even ones over t12
// and t13); no rounding comes before the descaling, so the sums are the
// scalar pass's exactly. Sample differences stay below 2^11 in the first
// pass and transform values below 2^13 in the second, so every 16-bit sum
// below fits; the sum of all eight goes through 32 bits.
template <bool Last>
inline void pass(V16 (&v)[8]) {
  constexpr int S = Last ? 15 : 11;
  const V16 t0 = v[0] + v[7], t7 = v[0] - v[7], t1 = v[1] + v[6], t6 = v[1] - v[6];
  const V16 t2 = v[2] + v[5], t5 = v[2] - v[5], t3 = v[3] + v[4], t4 = v[3] - v[4];
  const V16 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  if constexpr (Last) {
    v[0] = descale<2>(dot(t10, t11, 1, 1));
    v[4] = descale<2>(dot(t10, t11, 1, -1));
  } else {
    v[0] = hn::ShiftLeft<2>(t10 + t11);
    v[4] = hn::ShiftLeft<2>(t10 - t11);
  }
  v[2] = descale<S>(dot(t12, t13, 4433, 4433 + 6270));
  v[6] = descale<S>(dot(t12, t13, 4433 - 15137, 4433));
  // z5 = 9633 (t4 + t5 + t6 + t7), a = z5 - 16069 (t4 + t6),
  // b = z5 - 3196 (t5 + t7), p = -7373 (t4 + t7), q = -20995 (t5 + t6).
  v[1] = descale<S>(dot(t4, t5, -7373 + 9633, 9633 - 3196) + dot(t6, t7, 9633, 12299 - 7373 + 9633 - 3196));
  v[3] = descale<S>(dot(t4, t5, 9633 - 16069, -20995 + 9633) + dot(t6, t7, 25172 - 20995 + 9633 - 16069, 9633));
  v[5] = descale<S>(dot(t4, t5, 9633, 16819 - 20995 + 9633 - 3196) + dot(t6, t7, -20995 + 9633, 9633 - 3196));
  v[7] = descale<S>(dot(t4, t5, 2446 - 7373 + 9633 - 16069, 9633) + dot(t6, t7, 9633 - 16069, -7373 + 9633));
}

// floor((|c| + d/2) / d) with the sign of c: |c| < 2^14 and d <= 2040
// keep t = |c| + d/2 and q * d below 2^16, and with r = ceil(2^16 / d) the
// high half of t * r is q or q + 1.
inline V16 quantise(V16 c, hn::Vec128<std::uint16_t> d, hn::Vec128<std::uint16_t> r) {
  const DU16 du;
  const D16 ds;
  const auto t = hn::Add(hn::BitCast(du, hn::Abs(c)), hn::ShiftRight<1>(d));
  auto q = hn::MulHigh(t, r);
  // q * d > t, unsigned: the larger of the two is not t.
  q = hn::IfThenElse(hn::Ne(hn::Max(hn::Mul(q, d), t), t), hn::Sub(q, hn::Set(du, 1)), q);
  const auto qs = hn::BitCast(ds, q);
  return hn::IfThenElse(hn::Lt(c, hn::Zero(ds)), hn::Neg(qs), qs);
}

inline void quantise_rows(const V16 (&v)[8], const QuantDivisors& q, std::int16_t* out) {
  const DU16 du;
  for (std::size_t r = 0; r < 8; ++r)
    hn::StoreU(quantise(v[r], hn::LoadU(du, q.divisor_rows.data() + 8 * r), hn::LoadU(du, q.reciprocal_rows.data() + 8 * r)),
               D16(), out + 8 * r);
}

// One block: rows of samples minus 128 in, quantised rows out.
inline void transform_block(V16 (&v)[8], const QuantDivisors& q, std::int16_t* out) {
  transpose8(v);
  pass<false>(v);
  transpose8(v);
  pass<true>(v);
  quantise_rows(v, q, out);
}

// For zigzag bytes 16j .. 16j + 15, the byte of natural vector s each
// takes, or 0x80 where it takes none.
constexpr std::array<std::array<std::array<std::uint8_t, 16>, 4>, 4> zigzag_bytes() {
  std::array<std::array<std::array<std::uint8_t, 16>, 4>, 4> t{};
  for (std::size_t z = 0; z < 64; ++z)
    for (std::size_t s = 0; s < 4; ++s)
      t[z / 16][s][z % 16] = ZIGZAG[z] / 16 == s ? static_cast<std::uint8_t>(ZIGZAG[z] % 16) : 0x80;
  return t;
}
alignas(16) constexpr auto ZIGZAG_BYTES = zigzag_bytes();

}  // namespace

void transform_packet(const std::uint8_t* const (&rows)[8], const QuantDivisors& divisors, QuantisedPacket& out) {
  const D8 d8;
  const DU16 du;
  const D16 d;
  const hn::Full64<std::uint8_t> h8;
  const V16 shift = hn::Set(d, 128);
  for (std::size_t pair = 0; pair < 2; ++pair) {
    V16 a[8], b[8];
    for (std::size_t r = 0; r < 8; ++r) {
      const auto v = hn::LoadU(d8, rows[r] + 16 * pair);
      a[r] = hn::Sub(hn::BitCast(d, hn::PromoteTo(du, hn::LowerHalf(h8, v))), shift);
      b[r] = hn::Sub(hn::BitCast(d, hn::PromoteTo(du, hn::UpperHalf(h8, v))), shift);
    }
    transform_block(a, divisors, out.values.data() + 128 * pair);
    transform_block(b, divisors, out.values.data() + 128 * pair + 64);
  }
  mark_nonzero(out);
}

void mark_nonzero(QuantisedPacket& packet) {
  const D16 d;
  const hn::Full128<std::int8_t> d8;
  const hn::Full64<std::int8_t> h8;
  for (std::size_t b = 0; b < 4; ++b) {
    const std::int16_t* v = packet.values.data() + 64 * b;
    // One byte per position, natural order; saturation keeps nonzero
    // values nonzero.
    hn::Vec128<std::int8_t> natural[4];
    for (std::size_t s = 0; s < 4; ++s)
      natural[s] = hn::Combine(d8, hn::DemoteTo(h8, hn::LoadU(d, v + 16 * s + 8)), hn::DemoteTo(h8, hn::LoadU(d, v + 16 * s)));
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      auto bytes = hn::Zero(d8);
      for (std::size_t s = 0; s < 4; ++s)
        bytes = hn::Or(bytes, hn::TableLookupBytesOr0(natural[s], hn::BitCast(d8, hn::Load(hn::Full128<std::uint8_t>(), ZIGZAG_BYTES[j][s].data()))));
      std::uint8_t bits[8] = {};
      hn::StoreMaskBits(d8, hn::Eq(bytes, hn::Zero(d8)), bits);
      const std::uint32_t zero = bits[0] | static_cast<std::uint32_t>(bits[1]) << 8;
      mask |= static_cast<std::uint64_t>(~zero & 0xFFFF) << (16 * j);
    }
    packet.nonzero[b] = mask;
  }
}

void quantize_block(const std::int16_t* in, const QuantDivisors& divisors, std::int16_t* out) {
  V16 v[8];
  for (std::size_t r = 0; r < 8; ++r) v[r] = hn::LoadU(D16(), in + 8 * r);
  quantise_rows(v, divisors, out);
}

CodecResult<QuantizedPlane> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width,
                                          std::size_t height, const QuantDivisors& divisors,
                                          const WorkToken* token) {
  QuantizedPlane out;
  out.blocks_w = (width + 7) / 8;
  out.blocks_h = (height + 7) / 8;
  std::size_t count = 0;
  if (__builtin_mul_overflow(out.blocks_w, out.blocks_h, &count))
    return std::unexpected(CodecError::dimensions("JPEG plane is too large"));
  auto blocks = common::try_zeroed<CoefficientBlock>(count);
  if (!blocks) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  out.blocks = std::move(*blocks);
  // Four blocks at a time; past the last column the last block is loaded
  // again and its result dropped.
  auto block_row = [&](std::size_t by) {
    std::uint8_t edge[8][32];
    const std::uint8_t* rows[8];
    QuantisedPacket packet;
    for (std::size_t bx0 = 0; bx0 < out.blocks_w; bx0 += 4) {
      load_packet_rows(plane.data(), width, 8 * by, height - 1, 8 * bx0, edge, rows);
      transform_packet(rows, divisors, packet);
      for (std::size_t b = 0; b < 4 && bx0 + b < out.blocks_w; ++b)
        std::memcpy(out.blocks[by * out.blocks_w + bx0 + b].data(), packet.values.data() + 64 * b, 128);
    }
  };
  if (!token) {
    // Block rows are independent; without work checks they go to the pool.
    common::parallel::for_each_band(out.blocks_h, 4, [&](std::size_t first, std::size_t last) {
      for (std::size_t by = first; by < last; ++by) block_row(by);
    });
    return out;
  }
  std::array<std::int32_t, 64> samples;
  for (std::size_t by = 0; by < out.blocks_h; ++by) {
    if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
    for (std::size_t bx = 0; bx < out.blocks_w; ++bx) {
      load_fdct_samples(samples, plane, width, height, bx, by);
      fdct::fdct_strided(samples.data(), 1);
      auto& dst = out.blocks[by * out.blocks_w + bx];
      for (std::size_t k = 0; k < 64; ++k)
        dst[k] = quantize(samples[k], divisors.divisor[k], divisors.reciprocal[k]);
      if (token)
        if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
    }
  }
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
