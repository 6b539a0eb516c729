#include "quarne/compute/pool_cpu/ops/rank_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <hwy/highway.h>
#include <immintrin.h>

#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/filter_source.h"
#include "quarne/compute/pool_cpu/ops/rank_counter.h"
#include "quarne/compute/pool_cpu/ops/rank_network.h"
#include "quarne/compute/pool_cpu/ops/wide_filter.h"
#include "quarne/compute/telemetry.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::filter {

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace sliding;

// Largest window side ranked by a network; larger ones by sliding counts,
// whose work grows with the side rather than its square.
constexpr std::uint32_t NETWORK_LIMIT = 7;

// ---- byte path ----

// Minimum or maximum over the clamped range of every item of one line.
// A monotonic queue of positions keeps each item's work constant.
void sliding_extreme(const std::uint8_t* s, std::uint8_t* d, std::size_t count,
                     std::size_t stride, std::uint32_t half, bool maximum,
                     std::vector<std::uint32_t>& queue) {
  queue.resize(count);
  std::size_t head = 0, tail = 0, next = 0;
  auto better = [&](std::uint8_t a, std::uint8_t b) { return maximum ? a > b : a < b; };
  for (std::size_t x = 0; x < count; ++x) {
    const std::size_t right = std::min<std::size_t>(count - 1, x + half);
    for (; next <= right; ++next) {
      while (tail > head && !better(s[queue[tail - 1] * stride], s[next * stride])) --tail;
      queue[tail++] = static_cast<std::uint32_t>(next);
    }
    while (queue[head] + std::size_t{half} < x) ++head;
    d[x * stride] = s[queue[head] * stride];
  }
}

void separable_extreme(const std::uint8_t* src, std::uint8_t* mid, std::uint8_t* out,
                       std::size_t w, std::size_t h, unsigned c, std::uint32_t half,
                       bool maximum) {
  const std::size_t row = w * c;
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    std::vector<std::uint32_t> q;
    for (std::size_t y = a; y < b; ++y)
      for (unsigned l = 0; l < c; ++l)
        sliding_extreme(src + y * row + l, mid + y * row + l, w, c, half, maximum, q);
  });
  parallel::for_each_band(row, 64, [&](std::size_t a, std::size_t b) {
    std::vector<std::uint32_t> q;
    for (std::size_t i = a; i < b; ++i) sliding_extreme(mid + i, out + i, h, row, half, maximum, q);
  });
}

// Minimum or maximum over the distinct pixels of each clamped window.
void folded_extreme(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                    unsigned c, std::uint32_t half, bool maximum) {
  const std::size_t row = w * c;
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t y = a; y < b; ++y) {
      const std::size_t r0 = clampi(static_cast<std::int64_t>(y) - half, h);
      const std::size_t r1 = clampi(static_cast<std::int64_t>(y) + half, h);
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t c0 = clampi(static_cast<std::int64_t>(x) - half, w);
        const std::size_t c1 = clampi(static_cast<std::int64_t>(x) + half, w);
        for (unsigned l = 0; l < c; ++l) {
          std::uint8_t v = maximum ? 0 : 255;
          for (std::size_t r = r0; r <= r1; ++r)
            for (std::size_t cc = c0; cc <= c1; ++cc) {
              const std::uint8_t s = src[r * row + cc * c + l];
              v = maximum ? std::max(v, s) : std::min(v, s);
            }
          out[y * row + x * c + l] = v;
        }
      }
    }
  });
}

// Sorting network of nine values (25 exchanges) built from min and max
// only, so the same steps run on bytes and on vectors of bytes.
constexpr int NET9[25][2] = {{0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 1},
                             {3, 4}, {6, 7}, {0, 3}, {3, 6}, {0, 3}, {1, 4}, {4, 7},
                             {1, 4}, {2, 5}, {5, 8}, {2, 5}, {1, 3}, {5, 7}, {2, 6},
                             {4, 6}, {2, 4}, {2, 3}, {5, 6}};

template <int T>
[[gnu::always_inline]] inline std::uint8_t rank_of_nine(std::uint8_t* v) {
  for (const auto& e : NET9) {
    const std::uint8_t lo = std::min(v[e[0]], v[e[1]]), hi = std::max(v[e[0]], v[e[1]]);
    v[e[0]] = lo;
    v[e[1]] = hi;
  }
  return v[T];
}

// Interior samples [i0, i1) of one row, sixteen at a time: taps at i - c,
// i and i + c of the three rows. Returns where the vectors stopped.
template <int T>
std::size_t rank9_vectors(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t i0,
                          std::size_t i1, std::size_t c) {
  const hn::Full128<std::uint8_t> d;
  using V = decltype(hn::Zero(d));
  std::size_t i = i0;
  for (; i + 16 <= i1; i += 16) {
    V v[9];
    for (int r = 0; r < 3; ++r) {
      v[3 * r] = hn::LoadU(d, rows[r] + i - c);
      v[3 * r + 1] = hn::LoadU(d, rows[r] + i);
      v[3 * r + 2] = hn::LoadU(d, rows[r] + i + c);
    }
    for (const auto& e : NET9) {
      const V lo = hn::Min(v[e[0]], v[e[1]]), hi = hn::Max(v[e[0]], v[e[1]]);
      v[e[0]] = lo;
      v[e[1]] = hi;
    }
    hn::StoreU(v[T], d, out + i);
  }
  return i;
}

// The same network on 32 bytes at a time where the processor has AVX2.
template <int T>
[[gnu::target("avx2")]] std::size_t rank9_wide_vectors(const std::uint8_t* const* rows,
                                                        std::uint8_t* out, std::size_t i0,
                                                        std::size_t i1, std::size_t c) {
  std::size_t i = i0;
  for (; i + 32 <= i1; i += 32) {
    __m256i v[9];
    for (int r = 0; r < 3; ++r) {
      v[3 * r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i - c));
      v[3 * r + 1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i));
      v[3 * r + 2] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i + c));
    }
    for (const auto& e : NET9) {
      const __m256i lo = _mm256_min_epu8(v[e[0]], v[e[1]]), hi = _mm256_max_epu8(v[e[0]], v[e[1]]);
      v[e[0]] = lo;
      v[e[1]] = hi;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v[T]);
  }
  return i;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i med3(__m256i a, __m256i b, __m256i d) {
  return _mm256_max_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(_mm256_max_epu8(a, b), d));
}

// The median of nine on 32 bytes at a time, from sorted columns: each byte
// position's three rows are sorted once (low, middle, high) and shared by
// the three windows that contain it; the median of a window is then the
// median of (largest low, median middle, smallest high), the same value the
// sorting network gives.
[[gnu::target("avx2")]] std::size_t median9_wide_vectors(const std::uint8_t* const* rows,
                                                          std::uint8_t* out, std::size_t row,
                                                          std::size_t c,
                                                          std::vector<std::uint8_t>& scratch) {
  scratch.resize(3 * row);
  std::uint8_t* lo = scratch.data();
  std::uint8_t* mid = lo + row;
  std::uint8_t* hi = mid + row;
  std::size_t i = 0;
  for (; i + 32 <= row; i += 32) {
    const __m256i a = load(rows[0] + i), b = load(rows[1] + i), d = load(rows[2] + i);
    const __m256i l1 = _mm256_min_epu8(a, b), h1 = _mm256_max_epu8(a, b);
    const __m256i m = _mm256_min_epu8(h1, d);
    store(lo + i, _mm256_min_epu8(l1, m));
    store(mid + i, _mm256_max_epu8(l1, m));
    store(hi + i, _mm256_max_epu8(h1, d));
  }
  for (; i < row; ++i) {
    std::uint8_t v[3] = {rows[0][i], rows[1][i], rows[2][i]};
    std::sort(v, v + 3);
    lo[i] = v[0];
    mid[i] = v[1];
    hi[i] = v[2];
  }
  std::size_t j = c;
  for (; j + 32 <= row - c; j += 32) {
    const __m256i big_low = _mm256_max_epu8(_mm256_max_epu8(load(lo + j - c), load(lo + j)), load(lo + j + c));
    const __m256i small_high = _mm256_min_epu8(_mm256_min_epu8(load(hi + j - c), load(hi + j)), load(hi + j + c));
    const __m256i mid_mid = med3(load(mid + j - c), load(mid + j), load(mid + j + c));
    store(out + j, med3(big_low, mid_mid, small_high));
  }
  return j;
}

bool wide_vectors() {
  return __builtin_cpu_supports("avx2");
}

// Nine taps of sample i: columns i - left, i, i + right of the three rows.
template <int T>
[[gnu::always_inline]] inline std::uint8_t rank9_at(const std::uint8_t* const* rows, std::size_t i,
                                                    std::size_t left, std::size_t right) {
  std::uint8_t v[9] = {rows[0][i - left], rows[0][i], rows[0][i + right],
                       rows[1][i - left], rows[1][i], rows[1][i + right],
                       rows[2][i - left], rows[2][i], rows[2][i + right]};
  return rank_of_nine<T>(v);
}

template <int T>
void rank9_row(const std::uint8_t* src, std::uint8_t* out, std::size_t y, std::size_t w,
               std::size_t h, unsigned c) {
  const std::size_t row = w * c;
  const std::uint8_t* rows[3] = {src + clampi(static_cast<std::int64_t>(y) - 1, h) * row,
                                 src + y * row, src + clampi(static_cast<std::int64_t>(y) + 1, h) * row};
  std::uint8_t* o = out + y * row;
  if (w < 3) {
    // Every tap of a narrow row is clamped on one side or both.
    for (std::size_t x = 0; x < w; ++x)
      for (unsigned l = 0; l < c; ++l) {
        const std::size_t i = x * c + l;
        const std::size_t li = clampi(static_cast<std::int64_t>(x) - 1, w) * c + l;
        const std::size_t ri = clampi(static_cast<std::int64_t>(x) + 1, w) * c + l;
        std::uint8_t v[9] = {rows[0][li], rows[0][i], rows[0][ri], rows[1][li], rows[1][i],
                             rows[1][ri], rows[2][li], rows[2][i], rows[2][ri]};
        o[i] = rank_of_nine<T>(v);
      }
    return;
  }
  for (std::size_t i = 0; i < c; ++i) o[i] = rank9_at<T>(rows, i, 0, c);
  std::size_t i = c;
  if (wide_vectors()) {
    if constexpr (T == 4) {
      thread_local std::vector<std::uint8_t> scratch;
      i = median9_wide_vectors(rows, o, row, c, scratch);
    } else {
      i = rank9_wide_vectors<T>(rows, o, c, row - c, c);
    }
  }
  for (i = rank9_vectors<T>(rows, o, i, row - c, c); i < row - c; ++i)
    o[i] = rank9_at<T>(rows, i, c, c);
  for (std::size_t i = row - c; i < row; ++i) o[i] = rank9_at<T>(rows, i, c, 0);
}

template <int T>
void rank9_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                unsigned c) {
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t y = a; y < b; ++y) rank9_row<T>(src, out, y, w, h, c);
  });
}

void rank9(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h, unsigned c,
           std::uint32_t t) {
  using Fn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, unsigned);
  constexpr Fn BY_RANK[9] = {rank9_rows<0>, rank9_rows<1>, rank9_rows<2>, rank9_rows<3>,
                             rank9_rows<4>, rank9_rows<5>, rank9_rows<6>, rank9_rows<7>,
                             rank9_rows<8>};
  BY_RANK[t](src, out, w, h, c);
}

// The rank of one lane's clamped window, gathered into v and selected.
std::uint8_t gathered_at(const std::uint8_t* src, std::size_t w, std::size_t h, unsigned c,
                         const Window& win, std::size_t x, std::size_t y, unsigned l,
                         std::vector<std::uint8_t>& v) {
  const std::int64_t half = win.half;
  v.clear();
  for (std::int64_t dy = -half; dy <= half; ++dy) {
    const std::uint8_t* r = src + clampi(static_cast<std::int64_t>(y) + dy, h) * w * c + l;
    for (std::int64_t dx = -half; dx <= half; ++dx)
      v.push_back(r[clampi(static_cast<std::int64_t>(x) + dx, w) * c]);
  }
  std::nth_element(v.begin(), v.begin() + win.t, v.end());
  return v[win.t];
}

// Inner ranks of small windows: the interior of each row by a selection
// network, the bytes whose windows cross the left or right edge gathered.
void network_rank(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                  unsigned c, const Window& win) {
  const std::uint32_t size = 2 * win.half + 1;
  const RankNetwork net = rank_network(size, win.t);
  const std::size_t row = w * c, reach = std::size_t{win.half} * c;
  const bool wide = row >= 2 * reach + NETWORK_BLOCK;
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    std::vector<std::uint8_t> scratch, v;
    std::vector<const std::uint8_t*> rows(size);
    for (std::size_t y = a; y < b; ++y) {
      std::uint8_t* o = out + y * row;
      auto gather = [&](std::size_t i) { o[i] = gathered_at(src, w, h, c, win, i / c, y, i % c, v); };
      if (!wide) {
        for (std::size_t i = 0; i < row; ++i) gather(i);
        continue;
      }
      for (std::uint32_t k = 0; k < size; ++k)
        rows[k] = src + clampi(static_cast<std::int64_t>(y + k) - win.half, h) * row;
      for (std::size_t i = 0; i < reach; ++i) gather(i);
      for (std::size_t i = row - reach; i < row; ++i) gather(i);
      network_row(net, rows.data(), row, c, reach, row - reach, o, scratch);
    }
  });
}

// Larger windows: a histogram of each lane's window slides along the row,
// a column out and a column in per step, and the rank is found by walking
// from the previous one, which rarely moves far. Repeated edge pixels are
// counted with their multiplicity.
void histogram_rank(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                    unsigned c, const Window& win) {
  const std::size_t row = w * c;
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    std::vector<Weighted> rows, cols;
    std::array<std::uint32_t, 256> hist;
    for (std::size_t y = a; y < b; ++y) {
      clamped_range(static_cast<std::int64_t>(y), win.half, h, rows);
      for (unsigned l = 0; l < c; ++l) {
        const std::uint8_t* lane = src + l;
        hist.fill(0);
        clamped_range(0, win.half, w, cols);
        for (const Weighted& q : cols)
          for (const Weighted& r : rows) hist[lane[r.index * row + q.index * c]] += r.weight * q.weight;
        // below: how many samples of the window are smaller than pos.
        std::uint32_t pos = 0, below = 0;
        auto column = [&](std::size_t x, bool add) {
          for (const Weighted& r : rows) {
            const std::uint8_t v = lane[r.index * row + x * c];
            if (add) hist[v] += r.weight;
            else hist[v] -= r.weight;
            if (v < pos) below = add ? below + r.weight : below - r.weight;
          }
        };
        for (std::size_t x = 0;; ++x) {
          while (below > win.t) below -= hist[--pos];
          while (below + hist[pos] <= win.t) below += hist[pos++];
          out[y * row + x * c + l] = static_cast<std::uint8_t>(pos);
          if (x + 1 == w) break;
          column(clampi(static_cast<std::int64_t>(x) - win.half, w), false);
          column(clampi(static_cast<std::int64_t>(x) + win.half + 1, w), true);
        }
      }
    }
  });
}

EntryResult byte_path(const DynamicImage& image, const Window& win) {
  std::optional<DynamicImage> keep;
  auto src_img = eight_bit_source(image, keep);
  if (!src_img) return fail(std::move(src_img.error()));
  const DynamicImage& s = **src_img;
  const auto [w, h] = s.dimensions();
  const unsigned c = byte_channels(s.variant());
  const auto src = s.as_bytes();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > 0 && pixels <= 4096 && uniform_pixels(src, c)) return s.clone();
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  const bool extreme = win.t == 0 || win.t == win.n - 1;
  const bool maximum = win.t != 0;
  if (win.n == 1) {
    std::memcpy(out->data(), src.data(), out->size());
  } else if (extreme && win.half >= 2 && (std::max(w, h) >= 513 || win.n >= 50)) {
    auto mid = dims->alloc_buffer();
    if (!mid) return fail(std::move(mid.error()));
    separable_extreme(src.data(), mid->data(), out->data(), w, h, c, win.half, maximum);
  } else if (extreme) {
    folded_extreme(src.data(), out->data(), w, h, c, win.half, maximum);
  } else if (win.half == 1) {
    rank9(src.data(), out->data(), w, h, c, win.t);
  } else if (2 * win.half + 1 <= NETWORK_LIMIT) {
    network_rank(src.data(), out->data(), w, h, c, win);
  } else {
    histogram_rank(src.data(), out->data(), w, h, c, win);
  }
  auto r = wrap_bytes(w, h, std::move(*out), c, false);
  if (!r) return r;
  return image::preserve_mode(s.variant(), std::move(*r));
}

// ---- float path ----

inline float word_at(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// A total order of float bit patterns: negative NaNs, -inf .. -0, +0 .. +inf,
// positive NaNs. Without NaNs and without zeros of both signs it is the order
// of a < b, and samples that compare equal have equal bits.
inline std::uint32_t order_key(std::uint32_t bits) {
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Ascending by a < b, each entry moved left past every greater predecessor:
// NaNs stay where they were gathered and equal values keep their order.
void insertion_sort(float* v, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const float x = v[i];
    std::size_t j = i;
    while (j > 0 && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Windows of up to 49 samples, gathered in window order.
void small_float_windows(const std::uint8_t* src, std::uint8_t* out, std::size_t w,
                         std::size_t h, const Window& win) {
  const std::int64_t half = win.half;
  std::array<float, 49> v{};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t k = 0;
      bool nan = false, neg_zero = false, pos_zero = false;
      for (std::int64_t dy = -half; dy <= half; ++dy) {
        const std::size_t r = clampi(static_cast<std::int64_t>(y) + dy, h);
        for (std::int64_t dx = -half; dx <= half; ++dx) {
          const float f = word_at(src + (r * w + clampi(static_cast<std::int64_t>(x) + dx, w)) * 4);
          nan |= std::isnan(f);
          if (f == 0.0f) (std::signbit(f) ? neg_zero : pos_zero) = true;
          v[k++] = f;
        }
      }
      // Selection gives the same value unless NaNs or both zeros make the
      // arrangement matter; those windows are sorted in place.
      if (k <= 20 || nan || (neg_zero && pos_zero)) insertion_sort(v.data(), k);
      else std::nth_element(v.begin(), v.begin() + win.t, v.begin() + k);
      std::memcpy(out + (y * w + x) * 4, &v[win.t], 4);
    }
}

// Larger windows: samples replaced by their place in the sorted list of the
// image's distinct sample orders, then ranked by sliding counts.
Result<void> large_float_windows(const std::uint8_t* src, std::uint8_t* out, std::size_t w,
                                 std::size_t h, const Window& win) {
  const std::size_t pixels = w * h;
  std::vector<std::uint32_t> keys(pixels), sorted;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, src + i * 4, 4);
    keys[i] = order_key(bits);
  }
  sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto& k : keys)
    k = static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), k) - sorted.begin());
  // Each band holds a counter over every distinct sample: few, large bands.
  const std::size_t band = (h + parallel::worker_count() - 1) / parallel::worker_count();
  parallel::for_each_band(h, band, [&](std::size_t a, std::size_t b) {
    sliding_rank_rows(
        w, h, win, sorted.size(), a, b, [&](std::size_t x, std::size_t y) { return keys[y * w + x]; },
        [&](std::size_t x, std::size_t y, std::uint32_t k) {
          const std::uint32_t key = sorted[k];
          const std::uint32_t bits = (key & 0x80000000u) ? key & 0x7FFFFFFFu : ~key;
          std::memcpy(out + (y * w + x) * 4, &bits, 4);
        });
  });
  return {};
}

EntryResult float_path(const DynamicImage& image, const Window& win) {
  std::optional<raster::Rgba8Buffer> converted;
  std::span<const std::uint8_t> src = image.as_bytes();
  if (image.variant() != DynamicVariant::ImageRgba8) {
    auto c = image.to_rgba8();
    if (!c) return fail(std::move(c.error()));
    converted = std::move(*c);
    src = converted->samples();
  }
  const auto [w, h] = image.dimensions();
  const std::uint64_t need =
      common::checked_mul<std::uint64_t>(w, h, 4).value_or(std::numeric_limits<std::uint64_t>::max());
  auto finish = [&](raster::ByteSamples bytes) -> EntryResult {
    if (bytes.size() < need) return fail(ZudError::value("rank_filter_impl(F): buffer error"));
    auto r = wrap_bytes(w, h, std::move(bytes), 4, false);
    if (!r) return r;
    return image::preserve_mode(image.variant(), std::move(*r));
  };
  if (win.n > 1 && need > 0 && src.size() == need && uniform_pixels(src, 4)) {
    auto copy = zeroed_bytes(src.size());
    if (!copy) return fail(std::move(copy.error()));
    std::memcpy(copy->data(), src.data(), src.size());
    return finish(std::move(*copy));
  }
  auto dims = CheckedDims::create(w, h, 4);
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  if (src.size() < need) return fail(ZudError::value("rank_filter_impl(F): buffer error"));
  if (win.n <= 49) {
    small_float_windows(src.data(), out->data(), w, h, win);
  } else if (auto r = large_float_windows(src.data(), out->data(), w, h, win); !r) {
    return fail(std::move(r.error()));
  }
  return finish(std::move(*out));
}

template <class T>
Result<std::uint32_t> size_of(const PipelineOp& op) {
  auto r = expect_op<T>(op);
  if (!r) return fail(std::move(r.error()));
  return (*r)->size;
}

}  // namespace

EntryResult rank_filter_impl(const DynamicImage& image, std::uint32_t size, std::uint32_t rank,
                             const ModeArg& mode) {
  // Windows are sized by size × size: only odd sizes describe one.
  if (size == 0 || size % 2 == 0 || size > 65535) return fail(ZudError::value("bad filter size"));
  Window win;
  win.half = size >> 1;
  win.n = size * size;
  win.t = std::min(rank, win.n - 1);
  if (const auto kind = wide_grey(image, mode)) return wide_rank(image, *kind, win);
  if (mode_is(mode, Mode::F)) return float_path(image, win);
  return byte_path(image, win);
}

EntryResult median_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto s = size_of<op::MedianFilter>(op);
  if (!s) return fail(std::move(s.error()));
  return rank_filter_impl(image, *s, (*s * *s) >> 1, mode);
}

EntryResult max_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto s = size_of<op::MaxFilter>(op);
  if (!s) return fail(std::move(s.error()));
  return rank_filter_impl(image, *s, *s * *s - 1, mode);
}

EntryResult min_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto s = size_of<op::MinFilter>(op);
  if (!s) return fail(std::move(s.error()));
  return rank_filter_impl(image, *s, 0, mode);
}

EntryResult rank_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto r = expect_op<op::RankFilter>(op);
  if (!r) return fail(std::move(r.error()));
  return rank_filter_impl(image, (*r)->size, (*r)->rank, mode);
}

}  // namespace quarne::compute::pool_cpu::ops::filter

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(rank_filter,
    core_row(OpKind::MedianFilter, "median_filter.wgsl", ops::filter::median_filter),
    core_row(OpKind::MaxFilter, "max_filter.wgsl", ops::filter::max_filter),
    core_row(OpKind::MinFilter, "min_filter.wgsl", ops::filter::min_filter),
    core_row(OpKind::RankFilter, "rank_filter.wgsl", ops::filter::rank_filter))
