#include "quarne/compute/pool_simd/draw_span.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <hwy/highway.h>
#include <immintrin.h>

#include "common/alloc.h"
#include "quarne/compute/pool_simd/byte_rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/draw/straight.h"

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

SpanInk::SpanInk(unsigned c, std::uint32_t colour, bool blend_flag)
    : channels(c), blend(blend_flag && c == 3), alpha(static_cast<std::uint16_t>(colour >> 24)) {
  // Any other channel count has no packing: its pattern is zero.
  const bool packed = c >= 1 && c <= 4;
  const unsigned period = packed ? c : 1;
  std::uint8_t px[4] = {};
  if (packed)
    for (unsigned ch = 0; ch < c; ++ch)
      px[ch] = static_cast<std::uint8_t>(colour >> (c == 2 && ch == 1 ? 24 : 8 * ch));
  // The pattern a word (or, for three channels, a pixel) at a time: it is
  // laid out once per drawing operation.
  if (period == 3) {
    for (unsigned k = 0; k + 3 <= sizeof rep; k += 3) std::memcpy(rep + k, px, 3);
    std::memcpy(rep + 30, px, 2);
  } else {
    std::uint8_t word[4];
    for (unsigned k = 0; k < 4; ++k) word[k] = px[k % period];
    for (unsigned k = 0; k < sizeof rep; k += 4) std::memcpy(rep + k, word, 4);
  }
}

std::uint8_t SpanInk::byte(std::size_t at, std::uint8_t old) const {
  const std::uint8_t ink = rep[phase(at)];
  if (!blend) return ink;
  return static_cast<std::uint8_t>((ink * alpha + old * (255u - alpha) + 127u) / 255u);
}

hn::Vec128<std::uint8_t> SpanInk::block(std::size_t at, hn::Vec128<std::uint8_t> old) const {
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

void SpanCounts::add(SpanCounts o) {
  vector_blocks = sat_add(vector_blocks, o.vector_blocks);
  scalar_tail = sat_add(scalar_tail, o.scalar_tail);
}

namespace {

// The span [s, e) (row bytes) of one row of plain ink: only stores, so no
// write waits for the row to be read. A whole block is the pattern; the tail
// is the span's last 16 bytes (the overlap takes the same ink); a short span
// is its own bytes of the pattern, the bytes a masked block would leave.
// The caller that knows the ink's channels at compile time passes them as
// N, and the pattern's phase folds to a mask or a remainder by 3.
template <unsigned N = 0>
[[gnu::always_inline]] inline SpanCounts plain_row_span(std::uint8_t* row, std::uint64_t s,
                                                        std::uint64_t e, const SpanInk& ink) {
  const unsigned channels = N != 0 ? N : ink.channels;
  auto phase = [&](std::uint64_t at) { return N != 0 ? SpanInk::phase_of(at, N) : ink.phase(at); };
  const std::uint64_t n = e - s;
  const D8 d;
  const std::uint8_t* q = ink.rep + phase(s);
  std::uint8_t* p = row + s;
  if (n >= 16) {
    // Three channels repeat every 48 bytes, the others every block.
    const std::uint64_t period = channels == 3 ? 48 : 16;
    const V8 b0 = hn::LoadU(d, q), b1 = hn::LoadU(d, ink.rep + phase(s + 16)),
             b2 = hn::LoadU(d, ink.rep + phase(s + 32));
    std::uint64_t k = 0;
    if (period == 16) {
      // Four blocks a turn: long fills spend their time here.
      for (; k + 64 <= n; k += 64) {
        hn::StoreU(b0, d, p + k);
        hn::StoreU(b0, d, p + k + 16);
        hn::StoreU(b0, d, p + k + 32);
        hn::StoreU(b0, d, p + k + 48);
      }
      for (; k + 16 <= n; k += 16) hn::StoreU(b0, d, p + k);
    } else {
      for (; k + 48 <= n; k += 48) {
        hn::StoreU(b0, d, p + k);
        hn::StoreU(b1, d, p + k + 16);
        hn::StoreU(b2, d, p + k + 32);
      }
      if (k + 16 <= n) hn::StoreU(b0, d, p + k), k += 16;
      if (k + 16 <= n) hn::StoreU(b1, d, p + k), k += 16;
    }
    if (k < n) hn::StoreU(hn::LoadU(d, ink.rep + phase(e - 16)), d, row + e - 16);
    return row_span_counts(n);
  }
  // One copy of fixed size, or two overlapping ones, cover 1 to 15 bytes.
  if (n >= 8) {
    std::memcpy(p, q, 8);
    std::memcpy(p + n - 8, q + n - 8, 8);
  } else if (n > 4) {
    std::memcpy(p, q, 4);
    std::memcpy(p + n - 4, q + n - 4, 4);
  } else if (n == 4) {
    std::memcpy(p, q, 4);
  } else if (n >= 2) {
    std::memcpy(p, q, 2);
    std::memcpy(p + n - 2, q + n - 2, 2);
  } else {
    *p = *q;
  }
  return row_span_counts(n);
}

// The span [s, e) of one row of stride bytes with the ink blended over it; a
// span under 16 bytes needs stride >= 16.
[[gnu::noinline]] SpanCounts blend_row_span(std::uint8_t* row, std::uint64_t stride,
                                            std::uint64_t s, std::uint64_t e, const SpanInk& ink) {
  const std::uint64_t n = e - s;
  const D8 d;
  if (n < 16) {
    masked_block(row, std::min(s, stride - 16), s, e, ink);
    return row_span_counts(n);
  }
  std::uint64_t at = s;
  for (; at + 16 <= e; at += 16) hn::StoreU(ink.block(at, hn::LoadU(d, row + at)), d, row + at);
  for (std::uint64_t q = at; q < e; ++q) row[q] = ink.byte(q, row[q]);
  return row_span_counts(n);
}

// The span [s, e) (row bytes) of one row of stride bytes; a span under 16
// bytes needs stride >= 16.
template <unsigned N = 0>
[[gnu::always_inline]] inline SpanCounts write_row_span(std::uint8_t* row, std::uint64_t stride,
                                                        std::uint64_t s, std::uint64_t e,
                                                        const SpanInk& ink) {
  // Only three channels blend.
  if ((N == 0 || N == 3) && ink.blend) return blend_row_span(row, stride, s, e, ink);
  return plain_row_span<N>(row, s, e, ink);
}

}  // namespace

void draw_line_vector_block(std::uint8_t* row, std::size_t block, std::size_t span_start,
                            std::size_t span_end, unsigned channels, std::uint32_t colour,
                            bool blend) {
  masked_block(row, block, span_start, span_end, SpanInk(channels, colour, blend));
}

Result<SpanCounts> simd_draw_span(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t x0, std::int64_t x1,
                                  std::uint64_t y, unsigned channels, std::uint32_t colour,
                                  bool blend) {
  return simd_draw_span(bytes, width, height, x0, x1, y, SpanInk(channels, colour, blend));
}

Result<SpanCounts> simd_draw_span(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t x0, std::int64_t x1,
                                  std::uint64_t y, const SpanInk& ink) {
  const unsigned channels = ink.channels;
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
  if (e - s < 16 && stride < 16)
    return fail(ZudError::internal("SIMD draw row has no vector block"));
  return write_row_span(bytes.data() + offset, stride, s, e, ink);
}

namespace {

// A band is the rows that fit in this many bytes (at least one row): well
// inside the second-level cache with the span log's own lines beside it.
constexpr std::uint64_t BAND_BYTES = std::uint64_t{1} << 18;
// How far ahead of the entry being written a line's walk is fetched.
constexpr std::ptrdiff_t AHEAD = 6;

// Calls f with the channel count (1 to 4; any other as 4) and a flag as
// compile-time constants, for the log's loops that are built for each.
template <class F>
void with_layout(unsigned channels, bool flag, F&& f) {
  using std::bool_constant, std::integral_constant;
  auto with = [&](auto n) { flag ? f(n, bool_constant<true>{}) : f(n, bool_constant<false>{}); };
  switch (channels) {
    case 1: with(integral_constant<unsigned, 1>{}); return;
    case 2: with(integral_constant<unsigned, 2>{}); return;
    case 3: with(integral_constant<unsigned, 3>{}); return;
    default: with(integral_constant<unsigned, 4>{}); return;
  }
}

}  // namespace

bool SpanLog::fits(std::size_t bytes, std::uint32_t width, std::uint32_t height,
                   unsigned channels) {
  const std::uint64_t stride = std::uint64_t{width} * channels;  // below 2^35
  std::uint64_t all;
  return channels >= 1 && channels <= 4 && stride >= 16 && height != 0 && width <= MAX_WIDTH &&
         !__builtin_mul_overflow(stride, std::uint64_t{height}, &all) && all <= bytes;
}

SpanLog::SpanLog(std::span<std::uint8_t> bytes, const std::uint8_t* from, std::uint32_t width,
                 std::uint32_t height, unsigned channels, std::size_t chunk)
    : bytes_(bytes), from_(from), width_(width), height_(height), channels_(channels),
      stride_(std::uint64_t{width} * channels), band_shift_(0),
      chunk_(chunk != 0 ? chunk : std::max<std::size_t>(CHUNK, bytes.size() / sizeof(Entry))),
      count_(pipeline_telemetry_enabled()) {
  while (band_shift_ < 31 && (stride_ << (band_shift_ + 1)) <= BAND_BYTES) ++band_shift_;
  // Rows of 16 bytes or more: a band has at most 2^14 rows, so a row within
  // it fits an entry.
  static_assert(BAND_BYTES / 16 <= 0x10000);
  static_assert(sizeof(Block) == BLOCK * sizeof(Entry) && sizeof(LineWalk) == 64);
  band_rows_mask_ = (std::uint32_t{1} << band_shift_) - 1;
  bands_.assign(((height - 1) >> band_shift_) + std::size_t{1}, Band{NONE, NONE, BLOCK});
}

std::uint32_t SpanLog::ink_slot(std::uint32_t colour, bool blend) {
  if (inks_.empty() || colour != last_colour_ || blend != last_blend_) {
    // Every slot is taken: what the log holds is written, so that no entry
    // still names a slot, and the slots start again.
    if (inks_.size() == MAX_INKS) {
      write_out();
      inks_.clear();
    }
    inks_.emplace_back(channels_, colour, blend);
    last_colour_ = colour;
    last_blend_ = blend;
  }
  return static_cast<std::uint32_t>(inks_.size() - 1);
}

void SpanLog::new_block(Band& band) {
  // Room is made for a chunk (up to 64 MiB of entries) and one part-filled
  // block a band, so that the blocks seldom grow by copying; only the pages
  // written are ever touched.
  if (blocks_.capacity() == 0) {
    const std::uint64_t spans = std::min<std::uint64_t>(chunk_, (std::uint64_t{64} << 20) / sizeof(Entry));
    const std::uint64_t blocks = spans / BLOCK + bands_.size() + 1;
    blocks_.reserve(blocks);
    next_.reserve(blocks);
    // Large pages: a fault per 4 KiB of entries cost more than writing them.
    const std::size_t room = blocks_.capacity() * sizeof(Block);
    if (room >= common::HUGE_PAGE_MIN_BYTES) common::prefer_huge_pages(blocks_.data(), room);
  }
  const std::uint32_t id = blocks_used_++;
  if (next_.size() < blocks_used_) {
    next_.resize(blocks_used_);
    blocks_.resize(blocks_used_);
  }
  next_[id] = NONE;
  if (band.head == NONE) band.head = id;
  else next_[band.tail] = id;
  band.tail = id;
  band.fill = 0;
}

std::size_t SpanLog::push_inside(const draw::SpanRow* spans, std::size_t n, std::uint32_t slot) {
  // What every span reads is kept in locals: the entry stores could alias
  // the members, which would be read again after each. A new block may
  // move the blocks, and writing out empties the log.
  const std::uint32_t W = width_, H = height_, shift = band_shift_, rows = band_rows_mask_;
  Band* const bands = bands_.data();
  Block* blocks = blocks_.data();
  std::size_t room = chunk_ - held_, k = 0;
  for (; k < n; ++k) {
    const auto [y, xa, xb] = spans[k];
    if (!(xa <= xb && xb < W && y < H)) [[unlikely]]
      break;
    Band& band = bands[y >> shift];
    if (band.fill == BLOCK) [[unlikely]] {
      new_block(band);
      blocks = blocks_.data();
    }
    put_entry(&blocks[band.tail].at[band.fill++], entry_bits(xa, xb, y & rows, slot));
    if (--room == 0) [[unlikely]] {
      held_ = chunk_;
      write_out();
      room = chunk_;
    }
  }
  held_ = chunk_ - room;
  return k;
}

std::uint32_t SpanLog::add_line(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                               std::int32_t y1, std::uint32_t slot) {
  using i64 = std::int64_t;
  using i128 = __int128;
  const auto number = static_cast<std::uint32_t>(line_counts_.size());
  line_counts_.emplace_back();
  const draw::ClippedLine c = draw::clip_bresenham_line(x0, y0, x1, y1, width_, height_);
  // The walk's steps inside the canvas, the far end (step big) among them
  // when it lies inside: the points of a line move one way along each
  // axis, so these steps are one range.
  i64 lo = c.lo, hi = c.hi;
  if (x1 >= 0 && y1 >= 0 && x1 < i64{width_} && y1 < i64{height_}) {
    if (lo > hi) lo = c.big;
    hi = c.big;
  }
  if (lo > hi) return number;
  // Rows top to bottom: k rises when the line runs down the rows, else falls.
  const bool down = (c.x_major ? c.smin : c.smaj) > 0;
  const i64 add = 2 * c.small, wrap = c.big > 0 ? 2 * c.big : INT64_MAX;
  // The minor steps taken by step k, and the remainder of that division.
  auto minor_at = [&](i64 k, i64& r) -> i64 {
    if (c.big == 0) return r = 0;
    const i128 t = i128{add} * k + c.big;
    const auto n = static_cast<i64>(draw::line_detail::floor_div(t, wrap));
    r = static_cast<i64>(t - i128{wrap} * n);
    return n;
  };
  const i64 k0 = down ? lo : hi;
  i64 r0 = 0, r1 = 0;
  const i64 n0 = minor_at(k0, r0);
  // Walking k down, the remainder is counted from the other end of its
  // range, so that it still rises and wraps.
  if (!down) r0 = wrap - 1 - r0;
  const i64 maj = c.maj0 + c.smaj * k0, mnr = c.min0 + c.smin * n0;
  const i64 x = c.x_major ? maj : mnr, y = c.x_major ? mnr : maj;
  const i64 dir = down ? 1 : -1, N = channels_, S = static_cast<i64>(stride_);
  LineWalk w;
  w.at = static_cast<std::uint64_t>(y) * stride_ + static_cast<std::uint64_t>(x) * channels_;
  w.step = dir * c.smaj * (c.x_major ? N : S);
  w.jump = dir * c.smin * (c.x_major ? S : N);
  w.r = r0;
  w.add = add;
  w.wrap = wrap;
  w.left = static_cast<std::uint64_t>(hi - lo + 1);
  w.y = static_cast<std::uint32_t>(y);
  w.slot = slot & 0x7FFFFFFFu;  // a log holds fewer inks than that
  w.x_major = c.x_major;
  const i64 last_y = c.x_major ? c.min0 + c.smin * minor_at(down ? hi : lo, r1) : y + (hi - lo);
  const auto walk = static_cast<std::uint32_t>(lines_.size());
  lines_.push_back(w);
  tallies_.push_back(LineTally{number, 0});
  for (i64 b = y >> band_shift_; b <= last_y >> band_shift_; ++b) {
    push(static_cast<std::uint32_t>(b), entry_bits(walk, 0, 0, LINE_ENTRY));
    ++held_;
  }
  if (held_ >= chunk_ || lines_.size() >= MAX_LINES) write_out();
  return number;
}

template <unsigned N, bool COUNT>
void SpanLog::walk_band(std::uint32_t index, std::uint32_t last, std::uint8_t* base,
                        std::uint64_t first) {
  LineWalk& w = lines_[index];
  std::uint8_t px[N];
  std::memcpy(px, inks_[w.slot].rep, N);
  // The walk's points from here on lie in the band.
  std::uint64_t at = w.at - first, left = w.left;
  std::int64_t r = w.r;
  const std::int64_t step = w.step, add = w.add, wrapped_add = w.add - w.wrap;
  const std::uint64_t ustep = static_cast<std::uint64_t>(step),
                      ustep_jump = static_cast<std::uint64_t>(step + w.jump);
  // The remainder wraps at no pattern a branch could learn: both outcomes
  // are worked out and one is selected, which keeps the chain from one
  // remainder to the next two operations long. Returns all ones when it
  // wraps.
  auto advance = [&]() -> std::int64_t {
    std::int64_t next = r + add;
    const std::int64_t wrapped = r + wrapped_add;
    std::uint64_t by = ustep;
    // Selects with conditional moves: the compiler would branch.
    asm("test %[w], %[w]\n\tcmovns %[w], %[r]\n\tcmovns %[sj], %[by]"
        : [r] "+r"(next), [by] "+r"(by)
        : [w] "r"(wrapped), [sj] "r"(ustep_jump)
        : "cc");
    r = next;
    at += by;
    return ~(wrapped >> 63);
  };
  std::uint64_t blocks = 0, tail = 0;
  if (!w.x_major) {
    // A point a row: each is a run of its own.
    const std::uint64_t n = std::min<std::uint64_t>(left, std::uint64_t{last} - w.y + 1);
    for (std::uint64_t k = 0; k < n; ++k) {
      std::memcpy(base + at, px, N);
      advance();
    }
    blocks = n;
    w.y += static_cast<std::uint32_t>(n);
    left -= n;
  } else {
    // The walk leaves a row when the remainder wraps; the points of a row
    // are a run, counted as it closes.
    std::uint32_t y = w.y;
    std::uint64_t run = COUNT ? tallies_[index].run : 0;
    while (left != 0) {
      std::memcpy(base + at, px, N);
      --left;
      const std::int64_t wraps = advance();
      y -= static_cast<std::uint32_t>(wraps);
      if constexpr (COUNT) {
        const std::uint64_t bytes = ++run * N, m = static_cast<std::uint64_t>(wraps);
        const bool whole = bytes >= 16;
        blocks += m & (whole ? bytes / 16 : 1);
        tail += m & (whole ? bytes % 16 : 0);
        run &= ~m;
      }
      if (y > last) break;
    }
    if (COUNT && left == 0 && run != 0) {
      blocks += run * N >= 16 ? run * N / 16 : 1;
      tail += run * N >= 16 ? run * N % 16 : 0;
      run = 0;
    }
    if (COUNT) tallies_[index].run = static_cast<std::uint32_t>(run);
    w.y = y;
  }
  w.at = at + first;
  w.r = r;
  w.left = left;
  if (COUNT) line_counts_[tallies_[index].number].add(SpanCounts{blocks, tail});
}

void SpanLog::walk_band_of(std::uint32_t walk, std::uint32_t last, std::uint8_t* base,
                           std::uint64_t first) {
  with_layout(channels_, count_, [&](auto channels, auto count) {
    walk_band<decltype(channels)::value, decltype(count)::value>(walk, last, base, first);
  });
}

template <unsigned N, bool LINES>
void SpanLog::write_band(const Band& band, std::uint8_t* base, std::uint64_t first,
                         std::uint32_t last_row) {
  const std::uint64_t stride = stride_;
  for (std::uint32_t id = band.head; id != NONE; id = next_[id]) {
    // The blocks of a band lie apart: the next one is fetched while this
    // one is written.
    if (const std::uint32_t after = next_[id]; after != NONE)
      for (std::uint32_t k = 0; k < BLOCK; k += LINE) _mm_prefetch(reinterpret_cast<const char*>(blocks_[after].at + k), _MM_HINT_T0);
    const Entry* e = blocks_[id].at;
    const Entry* const end = e + (id == band.tail ? band.fill : BLOCK);
    for (; e != end; ++e) {
      // A line's walk lies apart from the entries: it is fetched a few
      // entries ahead.
      if (const Entry* ahead = e + AHEAD; LINES && ahead < end && ahead->slot == LINE_ENTRY) {
        _mm_prefetch(reinterpret_cast<const char*>(&lines_[ahead->xa]), _MM_HINT_T0);
      }
      if (LINES && e->slot == LINE_ENTRY) [[unlikely]] {
        walk_band_of(e->xa, last_row, base, first);
        continue;
      }
      write_row_span<N>(base + std::uint64_t{e->row} * stride, stride, std::uint64_t{e->xa} * N,
                        (e->xb + std::uint64_t{1}) * N, inks_[e->slot]);
    }
  }
}

void SpanLog::write_out() {
  const std::uint64_t stride = stride_;
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    const std::uint64_t first = std::uint64_t{b} << band_shift_, at = first * stride;
    const std::uint64_t n =
        std::min<std::uint64_t>(std::uint64_t{1} << band_shift_, height_ - first) * stride;
    // The band is written where it lies, just after its copy while the
    // image is still to be copied: its spans are written over it while it
    // is in the cache (streaming it past the cache from a scratch band, once
    // written, cost more than the writing back of these lines; and the
    // library copy into the new pages, more than its own loop of loads and
    // stores).
    std::uint8_t* const base = bytes_.data() + at;
    if (from_ != nullptr) std::memcpy(base, from_ + at, n);
    const auto last_row = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(((std::uint64_t{b} + 1) << band_shift_) - 1, height_ - 1));
    // Without lines an entry is always a span.
    with_layout(channels_, !lines_.empty(), [&](auto channels, auto lines) {
      write_band<decltype(channels)::value, decltype(lines)::value>(bands_[b], base, at, last_row);
    });
    bands_[b] = Band{NONE, NONE, BLOCK};
  }
  blocks_used_ = 0;
  held_ = 0;
  from_ = nullptr;
  lines_.clear();
  tallies_.clear();
}

SimdDrawTarget::SimdDrawTarget(SpanLog& log, bool blend)
    : width_(log.width()), height_(log.height()), channels_(log.channels()),
      blend_(blend && log.channels() == 3), stride_(std::uint64_t{log.width()} * log.channels()),
      whole_rows_(true), log_(&log) {}

SimdDrawTarget::SimdDrawTarget(std::span<std::uint8_t> bytes, std::uint32_t width,
                               std::uint32_t height, unsigned channels, bool blend)
    : bytes_(bytes), width_(width), height_(height), channels_(channels),
      blend_(blend && channels == 3) {
  const std::uint64_t stride = std::uint64_t{width} * channels;  // below 2^35
  std::uint64_t all;
  whole_rows_ = channels >= 1 && channels <= 4 && stride >= 16 &&
                !__builtin_mul_overflow(stride, std::uint64_t{height}, &all) && all <= bytes.size();
  stride_ = stride;
}

// The rare steps of write(), kept out of line so that the common one, a
// clipped span of a known ink, stays small.
void SimdDrawTarget::set_ink(draw::Ink value) {
  ink_.emplace(channels_, value, blend_);
  ink_value_ = value;
  if (log_) log_slot_ = log_->ink_slot(value, blend_);
}

void SimdDrawTarget::write_checked(std::int64_t y, std::int64_t xa, std::int64_t xb) {
  if (log_) {
    // The span writer's clipping, then the log.
    const std::int64_t last = std::int64_t{width_} - 1;
    if (y < 0 || y >= height_ || xb < 0 || xa > std::min(xb, last)) return;
    xa = std::max<std::int64_t>(xa, 0);
    xb = std::min(xb, last);
    counts_.add(log_->add(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xa),
                          static_cast<std::uint32_t>(xb), log_slot_));
    return;
  }
  auto r = simd_draw_span(bytes_, width_, height_, xa, xb, static_cast<std::uint64_t>(y), *ink_);
  if (!r) refuse(r.error());
  else counts_.add(*r);
}

[[gnu::always_inline]] inline void SimdDrawTarget::write(std::int64_t y, std::int64_t xa, std::int64_t xb,
                                                         draw::Ink value) {
  if (error()) [[unlikely]] return;
  if (!ink_ || ink_value_ != value) [[unlikely]] set_ink(value);
  // A clipped span in a buffer holding every row (of 16 bytes or more) needs
  // no further check; anything else goes through the checked writer.
  if (whole_rows_ && y >= 0 && y < height_ && xa >= 0 && xa <= xb && xb < width_) [[likely]] {
    if (log_) {
      const SpanCounts k = log_->add(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(xa),
                                     static_cast<std::uint32_t>(xb), log_slot_);
      if (log_->counting()) counts_.add(k);
      return;
    }
    counts_.add(write_row_span(bytes_.data() + static_cast<std::uint64_t>(y) * stride_, stride_,
                               static_cast<std::uint64_t>(xa) * channels_,
                               static_cast<std::uint64_t>(xb + 1) * channels_, *ink_));
    return;
  }
  write_checked(y, xa, xb);
}

void SimdDrawTarget::flush() {
  if (!pending_) return;
  pending_ = false;
  write(run_y_, run_lo_, run_hi_, run_ink_);
}

namespace {

// Whether pixel (x, y) of a run's ink is taken by the run [lo, hi] on row
// ry: it extends the run at either end, or, without blending, rewrites one
// of its pixels, which changes nothing. Otherwise the run is written and the
// pixel starts the next one.
[[gnu::always_inline]] inline bool joins_run(bool blend, std::uint32_t ry, std::uint32_t& lo,
                                             std::uint32_t& hi, std::uint32_t x, std::uint32_t y) {
  if (y != ry) return false;
  if (x == hi + 1u && hi != UINT32_MAX) {
    hi = x;
    return true;
  }
  if (x + 1u == lo && lo != 0) {
    lo = x;
    return true;
  }
  return !blend && x >= lo && x <= hi;
}

}  // namespace

void SimdDrawTarget::put_rgba(std::uint32_t x, std::uint32_t y, draw::Ink value) {
  if (pending_ && value == run_ink_ && joins_run(blend_, run_y_, run_lo_, run_hi_, x, y)) return;
  flush();
  pending_ = true;
  run_y_ = y;
  run_lo_ = run_hi_ = x;
  run_ink_ = value;
}

namespace {

// The clipped line walk storing the N bytes of pixel at every point, in a
// loop of its own, and the counts of its runs (the points of a row), kept
// without a branch: a run is counted when the next point leaves its row.
template <unsigned N>
[[gnu::noinline]] SpanCounts store_points(std::uint8_t* base, std::uint64_t stride,
                                          const std::uint8_t* pixel, std::int32_t x0,
                                          std::int32_t y0, std::int32_t x1, std::int32_t y1,
                                          std::uint32_t w, std::uint32_t h) {
  std::uint8_t px[N];
  std::memcpy(px, pixel, N);
  std::uint64_t blocks = 0, tail = 0, run = 0;  // run: bytes of the current row's run
  std::int64_t row = -1;
  auto close = [&](std::uint64_t on) {  // on: 1 to count the run, 0 not to
    const bool whole = run >= 16;
    blocks += on * (whole ? run / 16 : 1);
    tail += on * (whole ? run % 16 : 0);
  };
  draw::for_each_bresenham_point_clipped(x0, y0, x1, y1, w, h, [&](std::int32_t x, std::int32_t y) {
    std::memcpy(base + std::uint64_t(y) * stride + std::uint64_t(x) * N, px, N);
    const bool same = y == row;
    close(!same && run != 0);
    run = same ? run + N : N;
    row = y;
  });
  close(run != 0);
  return SpanCounts{blocks, tail};
}

}  // namespace

// Flattened, so that the walk's loop keeps the run in registers.
[[gnu::flatten]] void SimdDrawTarget::thin_line(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                std::int32_t y1, draw::Ink value) {
  flush();
  if (error()) return;
  auto each_point = [&](auto point) {
    draw::for_each_bresenham_point_clipped(x0, y0, x1, y1, width_, height_,
                                           [&](std::int32_t x, std::int32_t y) {
                                             point(static_cast<std::uint32_t>(x),
                                                   static_cast<std::uint32_t>(y));
                                           });
  };
  if (!whole_rows_) {
    each_point([&](std::uint32_t x, std::uint32_t y) { put_rgba(x, y, value); });
    flush();
    return;
  }
  // Every point is inside the canvas and every row in the buffer: the runs
  // are put_rgba's, kept in locals, and go straight to the row writer. (The
  // row stores may alias any member, so what the loop reads is copied first.)
  if (!ink_ || ink_value_ != value) set_ink(value);
  // Into a log without blending the line goes whole, to be walked band by
  // band; its counts are the log's to tell.
  if (log_ != nullptr && !blend_) {
    logged_line_ = log_->add_line(x0, y0, x1, y1, log_slot_);
    return;
  }
  const SpanInk ink = *ink_;
  std::uint8_t* const base = bytes_.data();
  const std::uint64_t stride = stride_, channels = channels_;
  const bool blend = blend_;
  std::uint64_t blocks = 0, tail = 0;  // a line has under 2^32 points: no overflow
  bool pending = false;
  std::uint32_t ry = 0, lo = 0, hi = 0;
  SpanLog* const log = log_;
  const std::uint32_t slot = log_slot_;
  // Without blending each point is stored as it comes: the walk's points on
  // one row are always neighbours, so its runs, which only the counts need,
  // are the rows it stays on.
  if (log == nullptr && !blend) {
    SpanCounts (*const store[])(std::uint8_t*, std::uint64_t, const std::uint8_t*, std::int32_t,
                                std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                                std::uint32_t) = {store_points<1>, store_points<2>,
                                                  store_points<3>, store_points<4>};
    counts_.add(store[channels - 1](base, stride, ink.rep, x0, y0, x1, y1, width_, height_));
    return;
  }
  auto emit = [&] {
    const SpanCounts k = log != nullptr
                             ? log->add(ry, lo, hi, slot)
                             : write_row_span(base + std::uint64_t{ry} * stride, stride,
                                              std::uint64_t{lo} * channels, (std::uint64_t{hi} + 1) * channels, ink);
    blocks += k.vector_blocks;
    tail += k.scalar_tail;
  };
  each_point([&](std::uint32_t x, std::uint32_t y) {
    if (pending && joins_run(blend, ry, lo, hi, x, y)) return;
    if (pending) emit();
    pending = true;
    ry = y;
    lo = hi = x;
  });
  if (pending) emit();
  counts_.add(SpanCounts{blocks, tail});
}

void SimdDrawTarget::put_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb,
                              draw::Ink value) {
  // The span a curve's walk writes again and again: into a log, nothing
  // pending, the last span's ink, inside the image. It goes straight in.
  if (logs_directly(value) && xa <= xb && xb < width_ && y < height_) [[likely]] {
    log_->push_span(y, xa, xb, log_slot_);
    if (log_->counting()) [[unlikely]]
      counts_.add(row_span_counts((std::uint64_t{xb} - xa + 1) * channels_));
    return;
  }
  put_span_otherwise(y, xa, xb, value);
}

void SimdDrawTarget::put_spans(const draw::SpanRow* spans, std::size_t n, draw::Ink value) {
  // As put_span, span by span, with what stays the same kept in locals: only
  // a span that takes the other path can change it.
  SpanLog* const log = log_;
  const std::uint32_t W = width_, H = height_;
  bool direct = logs_directly(value);
  std::uint32_t slot = log_slot_;
  const bool counting = log != nullptr && log->counting();
  for (std::size_t k = 0; k < n; ++k) {
    // Without counting, the log files the spans itself, as far as they lie
    // inside the image.
    if (direct && !counting && (k += log->push_inside(spans + k, n - k, slot)) == n) return;
    const auto [y, xa, xb] = spans[k];
    if (direct && xa <= xb && xb < W && y < H) [[likely]] {
      log->push_span(y, xa, xb, slot);
      if (counting) [[unlikely]]
        counts_.add(row_span_counts((std::uint64_t{xb} - xa + 1) * channels_));
      continue;
    }
    put_span_otherwise(y, xa, xb, value);
    direct = logs_directly(value);
    slot = log_slot_;
  }
}

// Out of line, so that the usual span above stays short.
void SimdDrawTarget::put_span_otherwise(std::uint32_t y, std::uint32_t xa, std::uint32_t xb,
                                        draw::Ink value) {
  flush();
  write(y, xa, xb, value);
}

}  // namespace quarne::compute::pool_simd
