#include "kestrine/codecs/jpeg/encode/fdct.h"

#include <algorithm>
#include <cstring>

#include <hwy/highway.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/alloc.h"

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

namespace hn = hwy::HWY_NAMESPACE;
using D32 = hn::Full128<std::int32_t>;
using V32 = hn::Vec128<std::int32_t>;

// The arithmetic of one value, and of four lanes (one per block) at once.
struct ScalarOps {
  using V = std::int32_t;
  static V k(std::int32_t x) { return x; }
  template <int N>
  static V sra(V a) {
    return a >> N;
  }
};
struct LaneOps {
  using V = V32;
  static V k(std::int32_t x) { return hn::Set(D32(), x); }
  template <int N>
  static V sra(V a) {
    return hn::ShiftRight<N>(a);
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

void fdct_four_scalar(FdctPacket& blocks) {
  for (std::size_t b = 0; b < 4; ++b) fdct_strided(blocks.data() + b, 4);
}

void fdct_accurate_int_four_coefficient_major_packed(FdctPacket& blocks) {
  const D32 d;
  V32 v[64];
  for (std::size_t k = 0; k < 64; ++k) v[k] = hn::LoadU(d, blocks.data() + 4 * k);
  for (std::size_t r = 0; r < 8; ++r) pass<LaneOps>(v + 8 * r, 1, false);
  for (std::size_t c = 0; c < 8; ++c) pass<LaneOps>(v + c, 8, true);
  for (std::size_t k = 0; k < 64; ++k) hn::StoreU(v[k], d, blocks.data() + 4 * k);
}

}  // namespace fdct

void load_packet(FdctPacket& out, const std::uint8_t* const (&rows)[8]) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::uint8_t> d8;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::int32_t> d32;
  const hn::Full32<std::uint8_t> quad;
  const auto shift = hn::Set(d32, 128);
  for (std::size_t r = 0; r < 8; ++r) {
    const auto v0 = hn::LoadU(d8, rows[r]), v1 = hn::LoadU(d8, rows[r] + 16);
    // Bytes c of blocks 0 and 1, then of blocks 2 and 3, side by side ...
    const auto a = hn::BitCast(d16, hn::InterleaveLower(v0, hn::ShiftRightBytes<8>(d8, v0)));
    const auto b = hn::BitCast(d16, hn::InterleaveLower(v1, hn::ShiftRightBytes<8>(d8, v1)));
    // ... then the four blocks of column c as one 32-bit group.
    const hn::Vec128<std::uint8_t> cols[2] = {hn::BitCast(d8, hn::InterleaveLower(a, b)), hn::BitCast(d8, hn::InterleaveUpper(d16, a, b))};
    std::int32_t* dst = out.data() + 32 * r;
    for (int h = 0; h < 2; ++h) {
      hn::StoreU(hn::Sub(hn::PromoteTo(d32, hn::LowerHalf(quad, hn::LowerHalf(cols[h]))), shift), d32, dst + 16 * h);
      hn::StoreU(hn::Sub(hn::PromoteTo(d32, hn::LowerHalf(quad, hn::LowerHalf(hn::ShiftRightBytes<4>(d8, cols[h])))), shift),
                d32, dst + 16 * h + 4);
      hn::StoreU(hn::Sub(hn::PromoteTo(d32, hn::LowerHalf(quad, hn::LowerHalf(hn::ShiftRightBytes<8>(d8, cols[h])))), shift),
                d32, dst + 16 * h + 8);
      hn::StoreU(hn::Sub(hn::PromoteTo(d32, hn::LowerHalf(quad, hn::LowerHalf(hn::ShiftRightBytes<12>(d8, cols[h])))), shift),
                d32, dst + 16 * h + 12);
    }
  }
}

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

void transform_packet(const std::uint8_t* const (&rows)[8], const QuantDivisors& divisors, CoefficientPacket& out) {
  FdctPacket packet;
  load_packet(packet, rows);
  fdct::fdct_accurate_int_four_coefficient_major_packed(packet);
  quantize_packet(packet, divisors, out);
}


void quantize_packet_scalar(const FdctPacket& in, const QuantDivisors& divisors, CoefficientPacket& out) {
  for (std::size_t i = 0; i < 256; ++i) out[i] = quantize(in[i], divisors.divisor[i / 4], divisors.reciprocal[i / 4]);
}

void quantize_packet(const FdctPacket& in, const QuantDivisors& divisors, CoefficientPacket& out) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::int32_t> d32;
  const hn::Full128<std::int16_t> d16;
  const hn::Full128<std::uint16_t> du16;
  const hn::Full64<std::int16_t> h16;
  // Positions k and k + 1 share a vector: four blocks each, in 16-bit lanes.
  // |c| < 2^14 and d <= 2040 keep t = |c| + d / 2 and q * d below 2^16, and
  // with r = ceil(2^16 / d) the high half of t * r is q or q + 1.
  for (std::size_t k = 0; k < 64; k += 2) {
    const auto c = hn::Combine(d16, hn::DemoteTo(h16, hn::LoadU(d32, in.data() + 4 * k + 4)),
                               hn::DemoteTo(h16, hn::LoadU(d32, in.data() + 4 * k)));
    const auto d = hn::LoadU(du16, divisors.divisor_lanes.data() + 4 * k);
    const auto t = hn::Add(hn::BitCast(du16, hn::Abs(c)), hn::ShiftRight<1>(d));
    auto q = hn::MulHigh(t, hn::LoadU(du16, divisors.reciprocal_lanes.data() + 4 * k));
    const auto qd = hn::Mul(q, d);
    // q * d > t, unsigned: the larger of the two is not t.
    q = hn::IfThenElse(hn::Ne(hn::Max(qd, t), t), hn::Sub(q, hn::Set(du16, 1)), q);
    const auto qs = hn::BitCast(d16, q);
    hn::StoreU(hn::IfThenElse(hn::Lt(c, hn::Zero(d16)), hn::Neg(qs), qs), d16, out.data() + 4 * k);
  }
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
    std::array<std::int32_t, 64> samples;
    FdctPacket packet;
    CoefficientPacket coefficients;
    for (std::size_t bx0 = 0; bx0 < out.blocks_w; bx0 += 4) {
      for (std::size_t b = 0; b < 4; ++b) {
        load_fdct_samples(samples, plane, width, height, std::min(bx0 + b, out.blocks_w - 1), by);
        for (std::size_t k = 0; k < 64; ++k) packet[4 * k + b] = samples[k];
      }
      fdct::fdct_accurate_int_four_coefficient_major_packed(packet);
      quantize_packet(packet, divisors, coefficients);
      for (std::size_t b = 0; b < 4 && bx0 + b < out.blocks_w; ++b) {
        auto& dst = out.blocks[by * out.blocks_w + bx0 + b];
        for (std::size_t k = 0; k < 64; ++k) dst[k] = coefficients[4 * k + b];
      }
    }
  };
  if (!token) {
    // Block rows are independent; without work checks they go to the pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.blocks_h, 4), [&](const auto& r) {
      for (std::size_t by = r.begin(); by < r.end(); ++by) block_row(by);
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
