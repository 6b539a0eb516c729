#include "quarne/compute/pool_simd/draw_span.h"

#include <algorithm>
#include <hwy/highway.h>

#include "quarne/compute/pool_simd/byte_rows.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using byte_rows::D8;
using byte_rows::V8;

namespace {

using D16 = hn::Full128<std::uint16_t>;
using V16 = hn::Vec128<std::uint16_t>;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

std::uint8_t channel_byte(std::uint32_t colour, unsigned channels, unsigned ch) {
  if (channels == 0 || channels > 4) return 0;
  if (channels == 2 && ch == 1) return static_cast<std::uint8_t>(colour >> 24);
  return static_cast<std::uint8_t>(colour >> (8 * ch));
}

// The ink of one span: its bytes repeated from row byte 0, so the pattern of a
// block at row byte b starts at rep[b mod channels].
struct SpanInk {
  alignas(16) std::uint8_t rep[32];
  unsigned channels;
  bool blend;
  std::uint16_t alpha;

  SpanInk(unsigned c, std::uint32_t colour, bool blend_flag)
      : channels(c), blend(blend_flag && c == 3), alpha(static_cast<std::uint16_t>(colour >> 24)) {
    for (unsigned k = 0; k < sizeof rep; ++k) rep[k] = channel_byte(colour, c, c ? k % c : 0);
  }
  unsigned phase(std::size_t at) const { return channels ? static_cast<unsigned>(at % channels) : 0; }

  // The byte a blended or plain write leaves from old.
  std::uint8_t byte(std::size_t at, std::uint8_t old) const {
    const std::uint8_t ink = rep[phase(at)];
    if (!blend) return ink;
    return static_cast<std::uint8_t>((ink * alpha + old * (255u - alpha) + 127u) / 255u);
  }

  // The 16 bytes a write leaves at row byte at, every lane written.
  V8 block(std::size_t at, V8 old) const {
    const D8 d;
    const V8 ink = hn::LoadU(d, rep + phase(at));
    if (!blend) return ink;
    const D16 d16;
    const hn::Full64<std::uint8_t> d8h;
    const V16 a = hn::Set(d16, alpha), na = hn::Set(d16, static_cast<std::uint16_t>(255 - alpha));
    const V16 half = hn::Set(d16, 128);
    auto mix = [&](V16 i, V16 o) {
      const V16 t = hn::Add(hn::Add(hn::Mul(a, i), hn::Mul(na, o)), half);
      return hn::ShiftRight<8>(hn::Add(t, hn::ShiftRight<8>(t)));
    };
    const V16 lo = mix(hn::PromoteTo(d16, hn::LowerHalf(ink)), hn::PromoteTo(d16, hn::LowerHalf(old)));
    const V16 hi = mix(hn::PromoteTo(d16, hn::UpperHalf(d8h, ink)),
                       hn::PromoteTo(d16, hn::UpperHalf(d8h, old)));
    // Every lane is at most 255: the signed demotion keeps it.
    const hn::Full128<std::int16_t> di;
    return hn::Combine(d, hn::DemoteTo(d8h, hn::BitCast(di, hi)),
                       hn::DemoteTo(d8h, hn::BitCast(di, lo)));
  }
};

// One masked block: lanes of [s, e) (row bytes) take the ink.
void masked_block(std::uint8_t* row, std::size_t at, std::size_t s, std::size_t e,
                  const SpanInk& ink) {
  const D8 d;
  const V8 old = hn::LoadU(d, row + at);
  const std::size_t lo = s > at ? std::min<std::size_t>(s - at, 16) : 0;
  const std::size_t hi = e > at ? std::min<std::size_t>(e - at, 16) : 0;
  // lo <= lane < hi exactly when lane − lo, wrapping, is below hi − lo.
  const V8 from_lo = hn::Sub(hn::Iota(d, 0), hn::Set(d, static_cast<std::uint8_t>(lo)));
  const auto in = hn::Lt(from_lo, hn::Set(d, static_cast<std::uint8_t>(hi > lo ? hi - lo : 0)));
  hn::StoreU(hn::IfThenElse(in, ink.block(at, old), old), d, row + at);
}

}  // namespace

void SpanCounts::add(SpanCounts o) {
  vector_blocks = sat_add(vector_blocks, o.vector_blocks);
  scalar_tail = sat_add(scalar_tail, o.scalar_tail);
}

void draw_line_vector_block(std::uint8_t* row, std::size_t block, std::size_t span_start,
                            std::size_t span_end, unsigned channels, std::uint32_t colour,
                            bool blend) {
  masked_block(row, block, span_start, span_end, SpanInk(channels, colour, blend));
}

Result<SpanCounts> simd_draw_span(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t x0, std::int64_t x1,
                                  std::uint64_t y, unsigned channels, std::uint32_t colour,
                                  bool blend) {
  const std::int64_t last = std::int64_t{width} - 1;
  if (y >= height || width == 0 || x1 < 0 || x0 > std::min(x1, last)) return SpanCounts{};
  std::uint64_t stride, offset, end;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{channels}, &stride))
    return fail(ZudError::internal("SIMD draw row stride overflow"));
  if (__builtin_mul_overflow(y, stride, &offset))
    return fail(ZudError::internal("SIMD draw row offset overflow"));
  if (__builtin_add_overflow(offset, stride, &end))
    return fail(ZudError::internal("SIMD draw row end overflow"));
  if (end > bytes.size()) return fail(ZudError::internal("SIMD draw row buffer shape mismatch"));
  std::uint64_t s, e;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(std::max<std::int64_t>(x0, 0)),
                             std::uint64_t{channels}, &s))
    return fail(ZudError::internal("SIMD draw span start overflow"));
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(std::min(x1, last)) + 1,
                             std::uint64_t{channels}, &e))
    return fail(ZudError::internal("SIMD draw span end overflow"));
  std::uint8_t* row = bytes.data() + offset;
  const SpanInk ink(channels, colour, blend);
  const std::uint64_t n = e - s;
  if (n >= 16) {
    std::uint64_t at = s;
    for (; at + 16 <= e; at += 16) masked_block(row, at, s, e, ink);
    for (std::uint64_t q = at; q < e; ++q) row[q] = ink.byte(q, row[q]);
    return SpanCounts{n / 16, n % 16};
  }
  if (stride < 16) return fail(ZudError::internal("SIMD draw row has no vector block"));
  masked_block(row, std::min(s, stride - 16), s, e, ink);
  return SpanCounts{1, 0};
}

void SimdDrawTarget::write(std::int64_t y, std::int64_t xa, std::int64_t xb, draw::Ink value) {
  if (error()) return;
  auto r = simd_draw_span(bytes_, width_, height_, xa, xb, static_cast<std::uint64_t>(y),
                          channels_, value, blend_);
  if (!r) refuse(r.error());
  else counts_.add(*r);
}

void SimdDrawTarget::flush() {
  if (!pending_) return;
  pending_ = false;
  write(run_y_, run_lo_, run_hi_, run_ink_);
}

void SimdDrawTarget::put_rgba(std::uint32_t x, std::uint32_t y, draw::Ink value) {
  if (pending_ && y == run_y_ && value == run_ink_) {
    if (x == run_hi_ + 1u && run_hi_ != UINT32_MAX) {
      run_hi_ = x;
      return;
    }
    if (x + 1u == run_lo_ && run_lo_ != 0) {
      run_lo_ = x;
      return;
    }
    // Rewriting a pixel of the run with the same ink changes nothing.
    if (!blend_ && x >= run_lo_ && x <= run_hi_) return;
  }
  flush();
  pending_ = true;
  run_y_ = y;
  run_lo_ = run_hi_ = x;
  run_ink_ = value;
}

void SimdDrawTarget::put_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb,
                              draw::Ink value) {
  flush();
  write(y, xa, xb, value);
}

}  // namespace quarne::compute::pool_simd
