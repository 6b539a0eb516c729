#include "quarne/compute/pool_simd/rank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tmmintrin.h>

#include "quarne/compute/pool_cpu/ops/rank_filter.h"
#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

constexpr std::string_view ORDER_KEY = "MedianFilter/RankFilter";
constexpr std::uint32_t MAX_BYTE_SIZE = 15;   // 225 window vectors
constexpr std::uint32_t MAX_FLOAT_SIZE = 9;   // 81 window vector pairs
constexpr std::uint64_t MAX_FLOAT_PIXELS = (std::uint64_t{1} << 30) - 1;

ZudError shape_mismatch() {
  return ZudError::internal("SIMD rank-filter source buffer shape mismatch");
}

// Every engine writes each byte of its output: no fill pass is needed.
Result<raster::ByteSamples> output_bytes(std::uint64_t n) {
  return raster::uninit_bytes(static_cast<std::size_t>(n));
}

Result<DynamicImage> finish(const DynamicImage& image, raster::ByteSamples bytes, std::uint8_t c) {
  auto out = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                        std::move(bytes), c, false);
  if (!out) return out;
  return image::preserve_mode(image.variant(), std::move(*out));
}

// Copies of the source rows a window reaches, each with `pad` pixels of its
// edge repeated on both sides and 32 spare bytes, so that every window load
// is a plain unaligned load. The rows a window needs are a run of at most
// `slots` consecutive rows, so row y lives in slot y mod slots.
class PaddedRows {
 public:
  Result<void> init(const std::uint8_t* src, std::size_t w, std::size_t bpp, std::size_t pad,
                    std::size_t slots) {
    src_ = src;
    w_ = w;
    bpp_ = bpp;
    pad_ = pad;
    stride_ = (w + 2 * pad) * bpp + 32;
    try {
      buf_.assign(stride_ * slots, 0);
      held_.assign(slots, -1);
    } catch (const std::bad_alloc&) {
      return fail(ZudError::memory("SIMD rank filter: out of memory for the window rows"));
    }
    return {};
  }

  // The padded copy of row y, starting `pad` pixels before its first.
  const std::uint8_t* row(std::size_t y) {
    const std::size_t slot = y % held_.size();
    std::uint8_t* p = buf_.data() + slot * stride_;
    if (held_[slot] != static_cast<std::int64_t>(y)) {
      const std::uint8_t* s = src_ + y * w_ * bpp_;
      for (std::size_t k = 0; k < pad_; ++k) std::memcpy(p + k * bpp_, s, bpp_);
      std::memcpy(p + pad_ * bpp_, s, w_ * bpp_);
      const std::uint8_t* last = s + (w_ - 1) * bpp_;
      for (std::size_t k = 0; k < pad_; ++k) std::memcpy(p + (pad_ + w_ + k) * bpp_, last, bpp_);
      held_[slot] = static_cast<std::int64_t>(y);
    }
    return p;
  }

 private:
  const std::uint8_t* src_ = nullptr;
  std::size_t w_ = 0, bpp_ = 0, pad_ = 0, stride_ = 0;
  std::vector<std::uint8_t> buf_;
  std::vector<std::int64_t> held_;
};

std::size_t clamp_index(std::int64_t v, std::size_t n) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(n) - 1));
}

// Writes the first n bytes of v to p.
inline void store_bytes(std::uint8_t* p, __m128i v, std::size_t n) {
  if (n >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    return;
  }
  alignas(16) std::uint8_t block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
  std::memcpy(p, block, n);
}

// ---- selection on 16 byte lanes ----

// Ascending order of v[0..n) by odd-even transposition.
template <class Vec, class Min, class Max>
inline void transposition_sort(Vec* v, std::uint32_t n, Min mn, Max mx) {
  for (std::uint32_t round = 0; round < n; ++round)
    for (std::uint32_t k = (round & 1) + 1; k < n; k += 2) {
      const Vec lo = mn(v[k - 1], v[k]), hi = mx(v[k - 1], v[k]);
      v[k - 1] = lo;
      v[k] = hi;
    }
}

inline __m128i min8(__m128i a, __m128i b) { return _mm_min_epu8(a, b); }
inline __m128i max8(__m128i a, __m128i b) { return _mm_max_epu8(a, b); }

// The rank-th smallest of v[0..n) per lane by halving the value range: eight
// steps, each counting the values at or below the middle.
inline __m128i bisect_rank(const __m128i* v, std::uint32_t n, std::uint32_t rank) {
  const __m128i r = _mm_set1_epi8(static_cast<char>(rank)), one = _mm_set1_epi8(1);
  __m128i low = _mm_setzero_si128(), high = _mm_set1_epi8(static_cast<char>(0xFF));
  for (int step = 0; step < 8; ++step) {
    // low + ((high - low) >> 1), as the floor of the mean.
    const __m128i mid = _mm_sub_epi8(_mm_avg_epu8(low, high), _mm_and_si128(_mm_xor_si128(low, high), one));
    __m128i count = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < n; ++k)
      count = _mm_sub_epi8(count, _mm_cmpeq_epi8(_mm_min_epu8(v[k], mid), v[k]));
    // count > rank, unsigned: the larger of the two is not the rank.
    const __m128i above = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(count, r), r),
                                        _mm_set1_epi8(static_cast<char>(0xFF)));
    high = _mm_or_si128(_mm_and_si128(above, mid), _mm_andnot_si128(above, high));
    low = _mm_or_si128(_mm_andnot_si128(above, _mm_add_epi8(mid, one)), _mm_and_si128(above, low));
  }
  return low;
}

enum class Select : std::uint8_t { Min, Max, SecondMin, Sort, Bisect };

Select byte_selection(std::uint32_t size, std::uint32_t rank, std::uint32_t n, unsigned c) {
  if (rank == 0) return Select::Min;
  if (rank == n - 1) return Select::Max;
  if (size == 3 && rank == 1 && c <= 2) return Select::SecondMin;
  return size <= 5 ? Select::Sort : Select::Bisect;
}

inline __m128i select_bytes(__m128i* v, std::uint32_t n, std::uint32_t rank, Select how) {
  switch (how) {
    case Select::Min: {
      __m128i m = v[0];
      for (std::uint32_t k = 1; k < n; ++k) m = _mm_min_epu8(m, v[k]);
      return m;
    }
    case Select::Max: {
      __m128i m = v[0];
      for (std::uint32_t k = 1; k < n; ++k) m = _mm_max_epu8(m, v[k]);
      return m;
    }
    case Select::SecondMin: {
      __m128i lo = _mm_min_epu8(v[0], v[1]), second = _mm_max_epu8(v[0], v[1]);
      for (std::uint32_t k = 2; k < n; ++k) {
        second = _mm_min_epu8(second, _mm_max_epu8(v[k], lo));
        lo = _mm_min_epu8(lo, v[k]);
      }
      return second;
    }
    case Select::Sort: transposition_sort(v, n, min8, max8); return v[rank];
    case Select::Bisect: return bisect_rank(v, n, rank);
  }
  return v[0];
}

// ---- byte engines ----

// Outputs from this size on are written past the caches where they can be.
constexpr std::size_t STREAM_BYTES = std::size_t{8} << 20;

inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline __m128i median3(__m128i a, __m128i b, __m128i c) {
  return _mm_max_epu8(_mm_min_epu8(a, b), _mm_min_epu8(_mm_max_epu8(a, b), c));
}

// The three rows of 16 byte positions in ascending order.
struct Column {
  __m128i lo, mid, hi;
};

[[gnu::always_inline]] inline Column sorted_column(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2) {
  const __m128i a = load16(r0), b = load16(r1), d = load16(r2);
  const __m128i l1 = _mm_min_epu8(a, b), h1 = _mm_max_epu8(a, b), m = _mm_min_epu8(h1, d);
  return {_mm_min_epu8(l1, m), _mm_max_epu8(l1, m), _mm_max_epu8(h1, d)};
}

// Medians of the 16 windows centred on cur's positions; prev and next are
// the sorted columns of the 16 positions before and after, from which the
// neighbours C bytes away are cut.
template <int C>
[[gnu::always_inline]] inline __m128i median3_of(const Column& prev, const Column& cur, const Column& next) {
  const auto left = [](__m128i c, __m128i p) { return _mm_alignr_epi8(c, p, 16 - C); };
  const auto right = [](__m128i n, __m128i c) { return _mm_alignr_epi8(n, c, C); };
  const __m128i big_low = _mm_max_epu8(_mm_max_epu8(left(cur.lo, prev.lo), cur.lo), right(next.lo, cur.lo));
  const __m128i small_high = _mm_min_epu8(_mm_min_epu8(left(cur.hi, prev.hi), cur.hi), right(next.hi, cur.hi));
  const __m128i mid_mid = median3(left(cur.mid, prev.mid), cur.mid, right(next.mid, cur.mid));
  return median3(big_low, mid_mid, small_high);
}

template <bool STREAM>
[[gnu::always_inline]] inline void put16(std::uint8_t* p, __m128i v) {
  if constexpr (STREAM) _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  else _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The outputs of one row before `tail`, whose next columns lie wholly in the
// rows r; prev and cur are the sorted columns of the first two runs and are
// left holding the last two. Three runs a step, the columns taking turns in
// the three names rather than being handed down at every run (each hand-down
// is register copies, and the loop is bound by how many instructions the
// processor takes in a cycle).
template <int C, bool STREAM>
[[gnu::always_inline]] inline std::size_t median3_row_main(const std::uint8_t* const* r, std::uint8_t* o,
                                                           std::size_t tail, Column& prev, Column& cur) {
  std::size_t i = 0;
  const auto column = [&](std::size_t at) { return sorted_column(r[0] + at, r[1] + at, r[2] + at); };
  for (; i + 48 <= tail; i += 48) {
    const Column next = column(i + 16);
    put16<STREAM>(o + i, median3_of<C>(prev, cur, next));
    prev = column(i + 32);
    put16<STREAM>(o + i + 16, median3_of<C>(cur, next, prev));
    cur = column(i + 48);
    put16<STREAM>(o + i + 32, median3_of<C>(next, prev, cur));
  }
  for (; i < tail; i += 16) {
    const Column next = column(i + 16);
    put16<STREAM>(o + i, median3_of<C>(prev, cur, next));
    prev = cur;
    cur = next;
  }
  return i;
}

// The median of 3 × 3 windows from sorted columns: the three rows of every
// byte position are sorted once (low, middle, high) and shared by the three
// windows that hold them; a window's median is the median of its largest
// low, its middle middle and its smallest high. The sorted columns of three
// consecutive 16-byte runs stay in registers; the last bytes of a row are
// read from a copy that repeats the row's last pixel.
template <int C>
[[gnu::always_inline]] inline void median3_rows_of(const std::uint8_t* src, std::uint8_t* out,
                                                   std::size_t w, std::size_t h) {
  const std::size_t row = w * C;
  // Vectors whose next run lies wholly in the row; the rest start at tail.
  const std::size_t main = row >= 32 ? (row - 32) / 16 + 1 : 0, tail = 16 * main;
  alignas(16) std::uint8_t copy[3][48];
  const bool large = row * h >= STREAM_BYTES;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* r[3] = {src + clamp_index(static_cast<std::int64_t>(y) - 1, h) * row, src + y * row,
                                src + clamp_index(static_cast<std::int64_t>(y) + 1, h) * row};
    // The row's last bytes, then its last pixel over and over.
    for (int k = 0; k < 3; ++k) {
      std::memcpy(copy[k], r[k] + tail, row - tail);
      for (std::size_t j = row - tail; j < 48; ++j) copy[k][j] = copy[k][j - C];
    }
    std::uint8_t* o = out + y * row;
    // Large outputs go past the caches: their whole vectors skip them.
    const bool stream = large && (reinterpret_cast<std::uintptr_t>(o) & 15) == 0;
    Column cur = main != 0 ? sorted_column(r[0], r[1], r[2]) : sorted_column(copy[0], copy[1], copy[2]);
    // Left of the first pixel its own column repeats.
    Column prev{_mm_slli_si128(cur.lo, 16 - C), _mm_slli_si128(cur.mid, 16 - C), _mm_slli_si128(cur.hi, 16 - C)};
    std::size_t i = stream ? median3_row_main<C, true>(r, o, tail, prev, cur)
                           : median3_row_main<C, false>(r, o, tail, prev, cur);
    for (; i < row; i += 16) {
      const std::size_t at = i + 16 - tail;
      const Column next = sorted_column(copy[0] + at, copy[1] + at, copy[2] + at);
      store_bytes(o + i, median3_of<C>(prev, cur, next), row - i);
      prev = cur;
      cur = next;
    }
  }
  _mm_sfence();
}

Result<void> median3_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                          unsigned c) {
  switch (c) {
    case 1: chosen_build<median3_rows_of<1>>(src, out, w, h); break;
    case 2: chosen_build<median3_rows_of<2>>(src, out, w, h); break;
    case 3: chosen_build<median3_rows_of<3>>(src, out, w, h); break;
    default: chosen_build<median3_rows_of<4>>(src, out, w, h); break;
  }
  return {};
}

// Five values in ascending order (nine exchanges).
inline void sort5(__m128i* v) {
  constexpr int NET[9][2] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {1, 4}, {0, 3}, {0, 2}, {1, 3}, {1, 2}};
  for (const auto& e : NET) {
    const __m128i lo = _mm_min_epu8(v[e[0]], v[e[1]]), hi = _mm_max_epu8(v[e[0]], v[e[1]]);
    v[e[0]] = lo;
    v[e[1]] = hi;
  }
}

// The median of 5 × 5 windows. The five rows of every byte position are
// sorted once and shared by the five windows that hold them; a window's
// sorted columns then have their rank rows sorted too, after which the 6
// smallest and 6 largest places cannot hold the median (each lies below or
// above at least 13 others), and the median is the 7th of the 13 left.
Result<void> median5_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                          unsigned c) {
  PaddedRows rows;
  if (auto ok = rows.init(src, w, c, 2, 5); !ok) return ok;
  const std::size_t row = w * c, span = row + 4 * c, padded = span + 32;
  std::vector<std::uint8_t> sorted;
  try {
    sorted.assign(5 * padded, 0);
  } catch (const std::bad_alloc&) {
    return fail(ZudError::memory("SIMD rank filter: out of memory for the sorted columns"));
  }
  std::uint8_t* plane[5];
  for (int k = 0; k < 5; ++k) plane[k] = sorted.data() + k * padded;
  // (rank row, column) of the places that may hold the median.
  constexpr int MIDDLE[13][2] = {{0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 2},
                                 {2, 3}, {3, 0}, {3, 1}, {3, 2}, {4, 0}, {4, 1}};
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* r[5];
    for (int k = 0; k < 5; ++k) r[k] = rows.row(clamp_index(static_cast<std::int64_t>(y) + k - 2, h));
    for (std::size_t i = 0; i < span; i += 16) {
      __m128i v[5];
      for (int k = 0; k < 5; ++k) v[k] = load16(r[k] + i);
      sort5(v);
      for (int k = 0; k < 5; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(plane[k] + i), v[k]);
    }
    std::uint8_t* o = out + y * row;
    for (std::size_t i = 0; i < row; i += 16) {
      __m128i m[5][5];
      for (int k = 0; k < 5; ++k) {
        for (int j = 0; j < 5; ++j) m[k][j] = load16(plane[k] + i + j * c);
        sort5(m[k]);
      }
      __m128i middle[13];
      for (int k = 0; k < 13; ++k) middle[k] = m[MIDDLE[k][0]][MIDDLE[k][1]];
      transposition_sort(middle, 13, min8, max8);
      store_bytes(o + i, middle[6], row - i);
    }
  }
  return {};
}

// Every output row from the padded rows of its window; the lanes are the
// row's interleaved bytes, so each channel meets only its own samples.
Result<void> order_statistic_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w,
                                  std::size_t h, unsigned c, std::uint32_t size, std::uint32_t rank) {
  const std::uint32_t r = size >> 1, n = size * size;
  if (size == 3 && rank == 4) return median3_rows(src, out, w, h, c);
  if (size == 5 && rank == 12) return median5_rows(src, out, w, h, c);
  PaddedRows rows;
  if (auto ok = rows.init(src, w, c, r, size); !ok) return ok;
  const Select how = byte_selection(size, rank, n, c);
  const std::size_t row = w * c;
  __m128i v[MAX_BYTE_SIZE * MAX_BYTE_SIZE];
  const std::uint8_t* window[MAX_BYTE_SIZE];
  for (std::size_t y = 0; y < h; ++y) {
    for (std::uint32_t dy = 0; dy < size; ++dy)
      window[dy] = rows.row(clamp_index(static_cast<std::int64_t>(y) + dy - r, h));
    std::uint8_t* o = out + y * row;
    for (std::size_t i = 0; i < row; i += 16) {
      for (std::uint32_t dy = 0; dy < size; ++dy)
        for (std::uint32_t dx = 0; dx < size; ++dx)
          v[dy * size + dx] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window[dy] + i + dx * c));
      store_bytes(o + i, select_bytes(v, n, rank, how), row - i);
    }
  }
  return {};
}

// The maximum or minimum over the 2r + 1 clamped neighbours along rows.
Result<void> extreme_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                          unsigned c, std::uint64_t radius, bool maximum) {
  const std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(radius, w - 1));
  PaddedRows rows;
  if (auto ok = rows.init(src, w, c, r, 1); !ok) return ok;
  const std::size_t row = w * c;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* p = rows.row(y);
    std::uint8_t* o = out + y * row;
    for (std::size_t i = 0; i < row; i += 16) {
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      for (std::size_t k = 1; k <= 2 * r; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k * c));
        m = maximum ? _mm_max_epu8(m, x) : _mm_min_epu8(m, x);
      }
      store_bytes(o + i, m, row - i);
    }
  }
  return {};
}

// The same down the columns: every output row folds the distinct source
// rows of its clamped window.
void extreme_columns(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                     unsigned c, std::uint64_t radius, bool maximum) {
  const std::size_t row = w * c, vec = row / 16 * 16;
  const std::int64_t r = static_cast<std::int64_t>(std::min<std::uint64_t>(radius, h - 1));
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t y0 = clamp_index(static_cast<std::int64_t>(y) - r, h);
    const std::size_t y1 = clamp_index(static_cast<std::int64_t>(y) + r, h);
    std::uint8_t* o = out + y * row;
    for (std::size_t i = 0; i < vec; i += 16) {
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y0 * row + i));
      for (std::size_t k = y0 + 1; k <= y1; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k * row + i));
        m = maximum ? _mm_max_epu8(m, x) : _mm_min_epu8(m, x);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), m);
    }
    for (std::size_t i = vec; i < row; ++i) {
      std::uint8_t m = src[y0 * row + i];
      for (std::size_t k = y0 + 1; k <= y1; ++k)
        m = maximum ? std::max(m, src[k * row + i]) : std::min(m, src[k * row + i]);
      o[i] = m;
    }
  }
}

// ---- float engine ----

inline __m128 min_ps(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
inline __m128 max_ps(__m128 a, __m128 b) { return _mm_max_ps(a, b); }

// Any NaN, or zeros of both signs: the images whose windows the CPU orders
// by its stable insertion, which a sorting network does not reproduce.
bool needs_stable_order(std::span<const std::uint8_t> bytes) {
  bool pos_zero = false, neg_zero = false;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits;
    std::memcpy(&bits, bytes.data() + i, 4);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return true;
    if (bits == 0) pos_zero = true;
    if (bits == 0x80000000u) neg_zero = true;
  }
  return pos_zero && neg_zero;
}

// Eight pixels a step in two halves of four lanes; window element dy·size + dx.
Result<void> float_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                        std::uint32_t size, std::uint32_t rank) {
  const std::uint32_t r = size >> 1, n = size * size;
  PaddedRows rows;
  // Both sides padded by r pixels: an even window reaches r before and r - 1 after.
  if (auto ok = rows.init(src, w, 4, r, size); !ok) return ok;
  __m128 v[2][MAX_FLOAT_SIZE * MAX_FLOAT_SIZE];
  const float* window[MAX_FLOAT_SIZE];
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::uint32_t dy = 0; dy < size; ++dy)
      window[dy] = reinterpret_cast<const float*>(rows.row(clamp_index(static_cast<std::int64_t>(y) + dy - r, h)));
    std::uint8_t* o = out + y * w * 4;
    for (std::size_t x = 0; x < w; x += 8) {
      __m128 res[2];
      for (int half = 0; half < 2; ++half) {
        __m128* vh = v[half];
        for (std::uint32_t dy = 0; dy < size; ++dy)
          for (std::uint32_t dx = 0; dx < size; ++dx)
            vh[dy * size + dx] = _mm_loadu_ps(window[dy] + x + 4 * half + dx);
        if (rank == 0) {
          __m128 m = _mm_set1_ps(inf);
          for (std::uint32_t k = 0; k < n; ++k) m = _mm_min_ps(m, vh[k]);
          res[half] = m;
        } else if (rank == n - 1) {
          __m128 m = _mm_set1_ps(-inf);
          for (std::uint32_t k = 0; k < n; ++k) m = _mm_max_ps(m, vh[k]);
          res[half] = m;
        } else {
          transposition_sort(vh, n, min_ps, max_ps);
          res[half] = vh[rank];
        }
      }
      alignas(16) std::uint8_t block[32];
      _mm_store_ps(reinterpret_cast<float*>(block), res[0]);
      _mm_store_ps(reinterpret_cast<float*>(block + 16), res[1]);
      std::memcpy(o + x * 4, block, std::min<std::size_t>(8, w - x) * 4);
    }
  }
  return {};
}

ZudError wrong_variant(std::string_view key) {
  return ZudError::value(common::format("expected {} op", key));
}

bool is_float_mode(const ModeText& mode) { return mode == Mode::F; }

std::uint64_t window_of(std::uint32_t size) { return std::uint64_t{size} * size; }

}  // namespace

Result<std::uint64_t> rank_filter_byte_count(std::uint64_t width, std::uint64_t height,
                                             std::uint64_t channels) {
  std::uint64_t row, all;
  if (__builtin_mul_overflow(width, channels, &row))
    return fail(ZudError::value("SIMD rank-filter row overflow"));
  if (__builtin_mul_overflow(row, height, &all))
    return fail(ZudError::value("SIMD rank-filter dimensions overflow"));
  return all;
}

bool native_float_rank_supported_for_image(const DynamicImage& image, const ModeText& mode,
                                           std::uint32_t size, std::uint32_t rank) {
  if (image.variant() != V::ImageRgba8 || !is_float_mode(mode)) return false;
  if (size % 2 == 0 || size >= 10 || rank >= window_of(size)) return false;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (image.width() == 0 || image.height() == 0 || pixels > MAX_FLOAT_PIXELS) return false;
  return image_byte_length(image) == 4 * pixels;
}

Result<DynamicImage> simd_order_statistic_filter(const DynamicImage& image, std::uint32_t size,
                                                 std::uint32_t rank, const ModeText& mode) {
  const auto c = native_filter_byte_channels(image.variant(), mode);
  if (!c) return fail(refusal(ORDER_KEY));
  const std::uint64_t w = image.width(), h = image.height();
  if (size % 2 == 0 || size > MAX_BYTE_SIZE || rank >= window_of(size) || w == 0 || h == 0)
    return fail(refusal(ORDER_KEY));
  auto len = rank_filter_byte_count(w, h, *c);
  if (!len) return fail(len.error());
  if (image_byte_length(image) != *len || image.as_bytes().size() != *len) return fail(shape_mismatch());
  if (native_uniform_byte_image_up_to(image, *c, 4096)) return copy_or_refuse(image, mode, ORDER_KEY);
  auto out = output_bytes(*len);
  if (!out) return fail(out.error());
  if (auto ok = order_statistic_rows(image.as_bytes().data(), out->data(), w, h, *c, size, rank); !ok)
    return fail(ok.error());
  record_pipeline_operation_vector_blocks(h * *c * ceil16(w));
  record_pipeline_operation_scalar_tail(0);
  record_pipeline_operation_path(PATH_VECTOR);
  return finish(image, std::move(*out), *c);
}

Result<DynamicImage> simd_extreme_filter(const DynamicImage& image, std::uint32_t size,
                                         const ModeText& mode, bool maximum) {
  const std::string_view key = maximum ? "MaxFilter" : "MinFilter";
  const auto c = native_filter_byte_channels(image.variant(), mode);
  if (!c) return fail(refusal(key));
  const std::uint64_t w = image.width(), h = image.height();
  if (size % 2 == 0 || w == 0 || h == 0) return fail(refusal(key));
  std::uint64_t len;
  if (__builtin_mul_overflow(w * h, std::uint64_t{*c}, &len))
    return fail(ZudError::value("SIMD rank-filter dimensions overflow"));
  if (image_byte_length(image) != len || image.as_bytes().size() != len) return fail(shape_mismatch());
  if (native_uniform_byte_image_up_to(image, *c, 4096) || native_zero_byte_image(image, *c))
    return copy_or_refuse(image, mode, key);
  auto mid = output_bytes(len);
  if (!mid) return fail(mid.error());
  auto out = output_bytes(len);
  if (!out) return fail(out.error());
  const std::uint64_t radius = size >> 1;
  if (auto ok = extreme_rows(image.as_bytes().data(), mid->data(), w, h, *c, radius, maximum); !ok)
    return fail(ok.error());
  extreme_columns(mid->data(), out->data(), w, h, *c, radius, maximum);
  const std::uint64_t pass = *c * h * ceil16(w);
  record_pipeline_operation_vector_blocks(sat_add(pass, pass));
  record_pipeline_operation_scalar_tail(0);
  record_pipeline_operation_path(PATH_VECTOR);
  return finish(image, std::move(*out), *c);
}

Result<DynamicImage> simd_float_order_statistic_filter(const DynamicImage& image, std::uint32_t size,
                                                       std::uint32_t rank, const ModeText& mode) {
  const std::uint64_t w = image.width(), h = image.height(), pixels = w * h;
  const bool ok = image.variant() == V::ImageRgba8 && is_float_mode(mode) && size >= 1 &&
                  size <= MAX_FLOAT_SIZE && rank < window_of(size) && w != 0 && h != 0 &&
                  pixels <= MAX_FLOAT_PIXELS && image_byte_length(image) == 4 * pixels &&
                  image.as_bytes().size() == 4 * pixels;
  if (!ok) return fail(refusal(ORDER_KEY));
  const auto bytes = image.as_bytes();
  if (window_of(size) > 1 && native_uniform_byte_image_up_to(image, 4, pixels)) {
    auto copy = image.clone();
    if (!copy) return copy;
    record_pipeline_operation_path("native-identity");
    return image::preserve_mode(V::ImageRgba8, std::move(*copy));
  }
  if (needs_stable_order(bytes)) {
    // The CPU's own routine keeps NaNs where they were gathered and equal
    // zeros in window order.
    auto r = pool_cpu::ops::filter::rank_filter_impl(image, size, rank, mode);
    if (!r) return r;
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return r;
  }
  auto out = output_bytes(4 * pixels);
  if (!out) return fail(out.error());
  if (auto done = float_rows(bytes.data(), out->data(), w, h, size, rank); !done)
    return fail(done.error());
  record_pipeline_operation_vector_blocks(h * (w / 8 + (w % 8 != 0)));
  record_pipeline_operation_path(PATH_VECTOR);
  return finish(image, std::move(*out), 4);
}

Result<DynamicImage> simd_median_filter(const DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode) {
  const auto* m = op.get_if<op::MedianFilter>();
  if (m == nullptr) return fail(wrong_variant("MedianFilter"));
  const std::uint64_t n = window_of(m->size);
  const std::uint32_t rank = n > 0xFFFFFFFFu ? 2147483647u : static_cast<std::uint32_t>(n >> 1);
  if (is_float_mode(mode)) return simd_float_order_statistic_filter(image, m->size, rank, mode);
  return simd_order_statistic_filter(image, m->size, rank, mode);
}

Result<DynamicImage> simd_max_filter(const DynamicImage& image, const PipelineOp& op,
                                     const ModeText& mode) {
  const auto* m = op.get_if<op::MaxFilter>();
  if (m == nullptr) return fail(wrong_variant("MaxFilter"));
  if (is_float_mode(mode)) {
    const std::uint64_t n = window_of(m->size);
    const std::uint32_t rank = n > 0xFFFFFFFFu ? 4294967294u : static_cast<std::uint32_t>(n - 1);
    return simd_float_order_statistic_filter(image, m->size, rank, mode);
  }
  return simd_extreme_filter(image, m->size, mode, true);
}

Result<DynamicImage> simd_min_filter(const DynamicImage& image, const PipelineOp& op,
                                     const ModeText& mode) {
  const auto* m = op.get_if<op::MinFilter>();
  if (m == nullptr) return fail(wrong_variant("MinFilter"));
  if (is_float_mode(mode)) return simd_float_order_statistic_filter(image, m->size, 0, mode);
  return simd_extreme_filter(image, m->size, mode, false);
}

Result<DynamicImage> simd_rank_filter(const DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode) {
  const auto* m = op.get_if<op::RankFilter>();
  if (m == nullptr) return fail(wrong_variant("RankFilter"));
  if (is_float_mode(mode)) return simd_float_order_statistic_filter(image, m->size, m->rank, mode);
  return simd_order_statistic_filter(image, m->size, m->rank, mode);
}

namespace {

// size², saturating at 2^32 - 1.
std::uint32_t window32(std::uint32_t size) {
  const std::uint64_t n = std::uint64_t{size} * size;
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// What the four filters ask of the engines: the rank within the window, and
// whether the byte engines take that window.
struct RankQuery {
  std::uint32_t size = 0;
  std::uint32_t rank = 0;
  bool byte_ok = false;
};

RankQuery rank_query(const PipelineOp& op) {
  if (const auto* m = op.get_if<op::MedianFilter>())
    return {m->size, window32(m->size) / 2, m->size % 2 == 1 && m->size <= 15};
  if (const auto* m = op.get_if<op::MaxFilter>())
    return {m->size, m->size == 0 ? 0 : window32(m->size) - 1, m->size % 2 == 1};
  if (const auto* m = op.get_if<op::MinFilter>()) return {m->size, 0, m->size % 2 == 1};
  const auto* r = op.get_if<op::RankFilter>();
  const std::uint64_t n = std::uint64_t{r->size} * r->size;
  return {r->size, r->rank, r->size % 2 == 1 && n < 226 && r->rank < n};
}

// Odd byte windows the rank engines take, else the float path.
bool rank_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const RankQuery q = rank_query(op);
  if (q.byte_ok && native_filter_byte_layout(image.variant(), mode) && image.width() != 0 &&
      image.height() != 0)
    return true;
  return native_float_rank_supported_for_image(image, mode, q.size, q.rank);
}

bool rank_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const RankQuery q = rank_query(op);
  if (q.byte_ok && shape_native_filter_byte_channels(s.kind, mode) && !s.empty()) return true;
  const std::uint64_t window = std::uint64_t{q.size} * q.size;
  return s.kind == 3 && mode == Mode::F && q.size % 2 == 1 && q.size <= 9 &&
         q.rank < window && !s.empty();
}

constexpr SimdOp ROWS[] = {
    {OpKind::MedianFilter, simd_median_filter, rank_image_rule, rank_shape_rule},
    {OpKind::MaxFilter, simd_max_filter, rank_image_rule, rank_shape_rule},
    {OpKind::MinFilter, simd_min_filter, rank_image_rule, rank_shape_rule},
    {OpKind::RankFilter, simd_rank_filter, rank_image_rule, rank_shape_rule},
};

}  // namespace

std::span<const SimdOp> rank_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
