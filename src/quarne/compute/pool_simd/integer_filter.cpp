/*
 * Smooths 8-bit samples with fixed 3x3 and 5x5 kernels, split into a horizontal and a vertical
 * pass in 16-bit arithmetic. The entry points check the lengths and pass a kernel struct to
 * ring_filter, the 5x5 ones through five_by_five. The struct's h forms the weighted sum along a
 * row, and its v combines the ring's rows, rounds and divides. The one-sample and eight-sample
 * forms of each must agree exactly, because a single row can use both.
 */
#include "quarne/compute/pool_simd/integer_filter.h"

#include <hwy/highway.h>

#include "quarne/raster/buffer.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D16 = hn::Full128<std::uint16_t>;
using V16 = hn::Vec128<std::uint16_t>;
using D8h = hn::Full64<std::uint8_t>;
constexpr std::size_t L16 = 8;

// Eight bytes from p widened to 16-bit lanes.
inline V16 load8(const std::uint8_t* p) { return hn::PromoteTo(D16(), hn::LoadU(D8h(), p)); }

// Eight 16-bit results of at most 255 stored as bytes.
inline void store8(V16 v, std::uint8_t* p) {
  // The narrowing takes signed lanes and saturates to 0..255, so sums already reduced to a byte
  // pass unchanged.
  const hn::Full128<std::int16_t> di;
  hn::StoreU(hn::DemoteTo(D8h(), hn::BitCast(di, v)), D8h(), p);
}

// The three kernels' integer arithmetic. `c` samples per pixel; margin M.
struct Binomial3 {
  static constexpr unsigned M = 1;
  static std::uint16_t h(const std::uint8_t* s, std::size_t c) {
    return static_cast<std::uint16_t>(s[-c] + 2 * s[0] + s[c]);
  }
  // The unnamed V16 argument only selects the vector overload; its value is not read.
  static V16 h(const std::uint8_t* s, std::size_t c, V16) {
    const V16 mid = load8(s);
    return hn::Add(hn::Add(load8(s - c), load8(s + c)), hn::Add(mid, mid));
  }
  static std::uint8_t v(const std::uint16_t* const* r, std::size_t i) {
    // Adding 8, half the divisor, rounds to nearest. With every sample at 255, h gives 1020 and
    // the total 4088 shifts down to 255.
    return static_cast<std::uint8_t>((r[0][i] + 2 * r[1][i] + r[2][i] + 8) >> 4);
  }
  static V16 v(const std::uint16_t* const* r, std::size_t i, V16) {
    const V16 mid = hn::LoadU(D16(), r[1] + i);
    const V16 s = hn::Add(hn::Add(hn::LoadU(D16(), r[0] + i), hn::LoadU(D16(), r[2] + i)),
                          hn::Add(mid, mid));
    return hn::ShiftRight<4>(hn::Add(s, hn::Set(D16(), 8)));
  }
};

struct Box5 {
  static constexpr unsigned M = 2;
  static std::uint16_t h(const std::uint8_t* s, std::size_t c) {
    return static_cast<std::uint16_t>(s[-2 * c] + s[-c] + s[0] + s[c] + s[2 * c]);
  }
  static V16 h(const std::uint8_t* s, std::size_t c, V16) {
    return hn::Add(hn::Add(hn::Add(load8(s - 2 * c), load8(s - c)), hn::Add(load8(s), load8(s + c))),
                   load8(s + 2 * c));
  }
  static std::uint8_t v(const std::uint16_t* const* r, std::size_t i) {
    // Adding 12 rounds to nearest, and the odd divisor leaves no ties. The largest total is 25 ×
    // 255 + 12 = 6387, which divides to 255.
    const unsigned s = r[0][i] + r[1][i] + r[2][i] + r[3][i] + r[4][i] + 12;
    return static_cast<std::uint8_t>(s / 25);
  }
  static V16 v(const std::uint16_t* const* r, std::size_t i, V16) {
    V16 s = hn::Set(D16(), 12);
    for (int k = 0; k < 5; ++k) s = hn::Add(s, hn::LoadU(D16(), r[k] + i));
    // (s × 5243) >> 17 is s / 25 for every s up to 6,387.
    return hn::ShiftRight<1>(hn::MulHigh(s, hn::Set(D16(), 5243)));
  }
};

struct Binomial5 {
  static constexpr unsigned M = 2;
  static std::uint16_t h(const std::uint8_t* s, std::size_t c) {
    return static_cast<std::uint16_t>(s[-2 * c] + s[2 * c] + 6 * s[0] + 4 * (s[-c] + s[c]));
  }
  static V16 h(const std::uint8_t* s, std::size_t c, V16) {
    const V16 outer = hn::Add(load8(s - 2 * c), load8(s + 2 * c));
    const V16 inner = hn::Add(load8(s - c), load8(s + c));
    return hn::Add(hn::Add(outer, hn::ShiftLeft<2>(inner)), hn::Mul(load8(s), hn::Set(D16(), 6)));
  }
  static std::uint8_t v(const std::uint16_t* const* r, std::size_t i) {
    const unsigned s = r[0][i] + r[4][i] + 4 * (r[1][i] + r[3][i]) + 6 * r[2][i] + 128;
    return static_cast<std::uint8_t>(s >> 8);
  }
  static V16 v(const std::uint16_t* const* r, std::size_t i, V16) {
    const V16 outer = hn::Add(hn::LoadU(D16(), r[0] + i), hn::LoadU(D16(), r[4] + i));
    const V16 inner = hn::Add(hn::LoadU(D16(), r[1] + i), hn::LoadU(D16(), r[3] + i));
    // With every sample at 255, h gives 4080 and this total is 65408, which still fits an unsigned
    // 16-bit lane. Larger weights or a larger rounding term could wrap.
    const V16 s = hn::Add(hn::Add(outer, hn::ShiftLeft<2>(inner)),
                          hn::Add(hn::Mul(hn::LoadU(D16(), r[2] + i), hn::Set(D16(), 6)),
                                  hn::Set(D16(), 128)));
    return hn::ShiftRight<8>(s);
  }
};

// The ring plan: horizontal sums of every row once, into slot Y mod n; the
// vertical combination of the n ring rows for each output row. Vertical
// vectors cover `vector_span` samples of each row from the first interior
// sample; the rest of the row is done one sample at a time.
template <class K>
IntegerFilterResult ring_filter(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                std::uint32_t w, std::uint32_t h, std::size_t c,
                                std::size_t vector_span, IntegerFilterCounts counts) {
  constexpr std::size_t M = K::M, N = 2 * M + 1;
  const std::size_t row = std::size_t{w} * c;
  auto ring = raster::zeroed_samples<std::uint16_t>(N * row);
  if (!ring) return fail(std::move(ring.error()));
  // Samples outside this range lack a full set of horizontal neighbours. Their ring entries stay
  // unfilled and are not read, and dst keeps its border there.
  const std::size_t first = M * c, last = (w - M) * c;  // interior samples [first, last)
  auto sum_row = [&](std::size_t y) {
    const std::uint8_t* s = src.data() + y * row;
    std::uint16_t* out = ring->data() + (y % N) * row;
    std::size_t i = first;
    // Stopping at last also bounds the reads: the farthest neighbour lies M * c samples ahead, so
    // the final vector ends within the row.
    for (; i + L16 <= last; i += L16) hn::StoreU(K::h(s + i, c, V16()), D16(), out + i);
    for (; i < last; ++i) out[i] = K::h(s + i, c);
  };
  // Fills the ring before the first output row, which needs h of at least N; the callers ensure
  // it.
  for (std::size_t y = 0; y < N; ++y) sum_row(y);
  const std::uint16_t* rows[N];
  for (std::size_t y = M; y + M < h; ++y) {
    // Puts the slots back in top-to-bottom order. For N = 5 and y = 3, source rows 1 to 5 sit in
    // slots 1, 2, 3, 4 and 0.
    for (std::size_t k = 0; k < N; ++k) rows[k] = ring->data() + ((y - M + k) % N) * row;
    std::uint8_t* out = dst.data() + y * row;
    std::size_t i = first;
    for (; i + L16 <= first + vector_span; i += L16) store8(K::v(rows, i, V16()), out + i);
    for (; i < last; ++i) out[i] = K::v(rows, i);
    // Row y + M + 1 shares a slot with row y - M, since they are N apart. It may replace that row
    // only after output row y is finished; the check avoids reading past the last source row.
    if (y + M + 1 < h) sum_row(y + M + 1);
  }
  return std::optional(counts);
}

bool lengths(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint64_t n) {
  return src.size() == n && dst.size() == n;
}

// The 5x5 kernels: vertical vectors over whole blocks of eight pixels.
template <class K>
IntegerFilterResult five_by_five(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                 std::uint32_t w, std::uint32_t h, std::size_t c) {
  // An image too small for an interior is handled, not declined: the result holds zero counts and
  // dst keeps the copied source.
  if (w < 5 || h < 5) return std::optional(IntegerFilterCounts{});
  const std::uint64_t rows = h - 4, inner = w - 4;
  // For w = 21 the interior is 17 pixels: two blocks of eight and one single per row. With two
  // channels, each block takes two vectors.
  return ring_filter<K>(src, dst, w, h, c, inner / 8 * 8 * c,
                        {rows * (inner / 8), rows * (inner % 8)});
}

}  // namespace

IntegerFilterResult native_filter_3x3_la_binomial_rows(std::span<const std::uint8_t> src,
                                                       std::span<std::uint8_t> dst,
                                                       std::uint32_t w, std::uint32_t h) {
  std::uint64_t n;
  // Doubling the pixel count can exceed 64 bits, so overflow is tested before n is compared. The
  // size test keeps w - 2 and h - 2 from wrapping below.
  if (__builtin_mul_overflow(std::uint64_t{w} * h, 2, &n) || !lengths(src, dst, n) || w < 3 || h < 3)
    return std::optional<IntegerFilterCounts>();
  const std::uint64_t inner = w - 2;
  // A partial block counts as a whole one: w = 12 leaves 10 interior pixels, reported as 2 blocks
  // per row.
  return ring_filter<Binomial3>(src, dst, w, h, 2, 2 * inner,
                                {std::uint64_t{h - 2} * ((inner + 7) / 8), 0});
}

IntegerFilterResult native_filter_5x5_uniform_luma_rows(std::span<const std::uint8_t> src,
                                                        std::span<std::uint8_t> dst,
                                                        std::uint32_t w, std::uint32_t h) {
  if (!lengths(src, dst, std::uint64_t{w} * h)) return std::optional<IntegerFilterCounts>();
  return five_by_five<Box5>(src, dst, w, h, 1);
}

IntegerFilterResult native_filter_5x5_binomial_luma_rows(std::span<const std::uint8_t> src,
                                                         std::span<std::uint8_t> dst,
                                                         std::uint32_t w, std::uint32_t h) {
  if (!lengths(src, dst, std::uint64_t{w} * h)) return std::optional<IntegerFilterCounts>();
  return five_by_five<Binomial5>(src, dst, w, h, 1);
}

IntegerFilterResult native_filter_5x5_binomial_la_rows(std::span<const std::uint8_t> src,
                                                       std::span<std::uint8_t> dst,
                                                       std::uint32_t w, std::uint32_t h) {
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // From 2^63 pixels on, 2 * pixels would wrap and could match a short buffer, so this test comes
  // first.
  if (pixels >= (std::uint64_t{1} << 63) || !lengths(src, dst, 2 * pixels))
    return std::optional<IntegerFilterCounts>();
  return five_by_five<Binomial5>(src, dst, w, h, 2);
}

}  // namespace quarne::compute::pool_simd
