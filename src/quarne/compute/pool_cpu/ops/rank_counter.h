// The weighted sliding rank the rank filters share: a window's samples
// counted by key in a Fenwick tree as the window slides along a row.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarne::compute::pool_cpu::ops::filter::sliding {

struct Window {
  std::uint32_t half = 0;
  std::uint32_t n = 0;  // size × size
  std::uint32_t t = 0;  // effective rank
};

inline std::size_t clampi(std::int64_t v, std::size_t count) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(count) - 1));
}

// ---- weighted sliding rank ----
//
// The window of (x, y) repeats edge pixels; instead of visiting every repeat,
// each distinct pixel is counted with its multiplicity, so a window larger
// than the image costs no more than the image. Keys are small integers
// (bytes, or the order of float samples); counts live in a Fenwick tree.

class RankCounter {
 public:
  explicit RankCounter(std::size_t keys) : tree_(keys + 1, 0) {
    top_ = std::bit_floor(keys == 0 ? std::size_t{1} : keys);
  }
  void add(std::uint32_t key, std::uint32_t count) {
    for (std::size_t i = key + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += count;
  }
  void remove(std::uint32_t key, std::uint32_t count) {
    for (std::size_t i = key + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] -= count;
  }
  // The smallest key whose cumulative count exceeds t.
  std::uint32_t select(std::uint32_t t) const {
    std::size_t pos = 0;
    std::uint32_t rem = t;
    for (std::size_t step = top_; step != 0; step >>= 1) {
      const std::size_t next = pos + step;
      if (next < tree_.size() && tree_[next] <= rem) {
        pos = next;
        rem -= tree_[next];
      }
    }
    return static_cast<std::uint32_t>(std::min(pos, tree_.size() - 2));
  }

 private:
  std::vector<std::uint32_t> tree_;
  std::size_t top_ = 1;
};

struct Weighted {
  std::uint32_t index;
  std::uint32_t weight;
};

// Distinct positions of the clamped range [c - half, c + half] of a line of
// `count` items, with how often each is repeated.
inline void clamped_range(std::int64_t c, std::uint32_t half, std::size_t count,
                   std::vector<Weighted>& out) {
  out.clear();
  const std::int64_t lo = c - half, hi = c + half, last = static_cast<std::int64_t>(count) - 1;
  const std::int64_t a = std::max<std::int64_t>(lo, 0), b = std::min<std::int64_t>(hi, last);
  for (std::int64_t i = a; i <= b; ++i) out.push_back({static_cast<std::uint32_t>(i), 1});
  if (lo < 0) out.front().weight += static_cast<std::uint32_t>(-lo);
  if (hi > last) out.back().weight += static_cast<std::uint32_t>(hi - last);
}

// Rows [y0, y1) of one plane: emit(x, y, key of rank t). key(x, y) < keys.
template <class KeyAt, class Emit>
void sliding_rank_rows(std::size_t w, std::size_t h, const Window& win, std::size_t keys,
                       std::size_t y0, std::size_t y1, KeyAt key, Emit emit) {
  RankCounter counter(keys);
  std::vector<Weighted> rows, cols;
  for (std::size_t y = y0; y < y1; ++y) {
    clamped_range(static_cast<std::int64_t>(y), win.half, h, rows);
    clamped_range(0, win.half, w, cols);
    auto column = [&](std::size_t x, std::uint32_t times, bool add) {
      for (const Weighted& r : rows) {
        const std::uint32_t k = key(x, r.index);
        if (add) counter.add(k, r.weight * times);
        else counter.remove(k, r.weight * times);
      }
    };
    for (const Weighted& c : cols) column(c.index, c.weight, true);
    for (std::size_t x = 0;; ++x) {
      emit(x, y, counter.select(win.t));
      if (x + 1 == w) break;
      column(clampi(static_cast<std::int64_t>(x) - win.half, w), 1, false);
      column(clampi(static_cast<std::int64_t>(x) + win.half + 1, w), 1, true);
    }
    // Empty the counter by taking the last window out again.
    clamped_range(static_cast<std::int64_t>(w) - 1, win.half, w, cols);
    for (const Weighted& c : cols) column(c.index, c.weight, false);
  }
}

}  // namespace quarne::compute::pool_cpu::ops::filter::sliding
