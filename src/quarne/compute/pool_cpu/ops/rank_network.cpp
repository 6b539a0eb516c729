#include "quarne/compute/pool_cpu/ops/rank_network.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace quarne::compute::pool_cpu::ops::filter {

namespace {

using Wires = std::vector<std::uint16_t>;

constexpr Wires every_other(const Wires& v, std::size_t from) {
  Wires r;
  for (std::size_t i = from; i < v.size(); i += 2) r.push_back(v[i]);
  return r;
}

// Odd-even merge of two sorted lists of wires of any lengths: the evens and
// the odds are merged apart, interleaved, and each odd place is exchanged
// with the even place after it. Returns the wires in sorted order.
constexpr Wires merge_lists(const Wires& a, const Wires& b, std::vector<Exchange>& steps) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.size() == 1 && b.size() == 1) {
    steps.push_back({a[0], b[0]});
    return {a[0], b[0]};
  }
  const Wires e = merge_lists(every_other(a, 0), every_other(b, 0), steps);
  const Wires o = merge_lists(every_other(a, 1), every_other(b, 1), steps);
  Wires c;
  for (std::size_t i = 0; i < std::max(e.size(), o.size()); ++i) {
    if (i < e.size()) c.push_back(e[i]);
    if (i < o.size()) c.push_back(o[i]);
  }
  for (std::size_t i = 1; i + 1 < c.size(); i += 2) steps.push_back({c[i], c[i + 1]});
  return c;
}

// Sorted lists [a, b) merged pairwise as a balanced tree, fewer steps than
// merging them one after another.
constexpr Wires merge_tree(const std::vector<Wires>& lists, std::size_t a, std::size_t b,
                           std::vector<Exchange>& steps) {
  if (b - a == 1) return lists[a];
  const std::size_t m = a + (b - a) / 2;
  return merge_lists(merge_tree(lists, a, m, steps), merge_tree(lists, m, b, steps), steps);
}

// The steps whose results reach `out`, found walking back from the end.
constexpr std::vector<Exchange> cut_to(const std::vector<Exchange>& steps, std::uint16_t out,
                                       std::size_t wires) {
  std::vector<bool> live(wires, false);
  live[out] = true;
  std::vector<Exchange> kept;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    Exchange e = *it;
    e.keep_lo = live[e.lo];
    e.keep_hi = live[e.hi];
    if (!e.keep_lo && !e.keep_hi) continue;
    live[e.lo] = live[e.hi] = true;
    kept.push_back(e);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

constexpr RankNetwork build_network(std::uint32_t size, std::uint32_t t) {
  RankNetwork net;
  net.size = size;
  net.rank = t;
  Wires column(size);
  for (std::uint16_t j = 0; j < size; ++j) column[j] = j;
  // A list of two or more is split in halves and merged back: a sort.
  auto sort = [&](auto& self, const Wires& w, std::vector<Exchange>& steps) -> Wires {
    if (w.size() <= 1) return w;
    const Wires a(w.begin(), w.begin() + w.size() / 2), b(w.begin() + w.size() / 2, w.end());
    return merge_lists(self(self, a, steps), self(self, b, steps), steps);
  };
  const Wires order = sort(sort, column, net.column_sort);
  // The sort leaves wire j holding row `order`'s j-th smallest: name the
  // sorted rows by wire so that the merge reads row j at wire k·size + j.
  std::vector<Wires> columns(size);
  for (std::uint32_t k = 0; k < size; ++k)
    for (std::uint32_t j = 0; j < size; ++j)
      columns[k].push_back(static_cast<std::uint16_t>(k * size + order[j]));
  std::vector<Exchange> all;
  const Wires merged = merge_tree(columns, 0, size, all);
  net.out = merged[t];
  net.merge = cut_to(all, net.out, std::size_t{size} * size);
  return net;
}

using Vec = std::uint8_t __attribute__((vector_size(32)));
constexpr std::size_t LANES = NETWORK_BLOCK / sizeof(Vec);
constexpr std::size_t MAX_WIRES = MAX_NETWORK_SIZE * MAX_NETWORK_SIZE;

// Runs the steps on NETWORK_BLOCK positions. Wire w is read from from[w];
// a written wire moves to its row of `block`, so inputs are never copied.
__attribute__((target_clones("avx2", "default")))
void run_steps(const Exchange* s, std::size_t n, const std::uint8_t** from, std::uint8_t* block) {
  for (; n != 0; --n, ++s) {
    Vec a[LANES], b[LANES];
    for (std::size_t k = 0; k < LANES; ++k) {
      std::memcpy(&a[k], from[s->lo] + k * sizeof(Vec), sizeof(Vec));
      std::memcpy(&b[k], from[s->hi] + k * sizeof(Vec), sizeof(Vec));
    }
    if (s->keep_lo) {
      std::uint8_t* q = block + std::size_t{s->lo} * NETWORK_BLOCK;
      for (std::size_t k = 0; k < LANES; ++k) {
        const Vec m = a[k] < b[k] ? a[k] : b[k];
        std::memcpy(q + k * sizeof(Vec), &m, sizeof(Vec));
      }
      from[s->lo] = q;
    }
    if (s->keep_hi) {
      std::uint8_t* q = block + std::size_t{s->hi} * NETWORK_BLOCK;
      for (std::size_t k = 0; k < LANES; ++k) {
        const Vec m = a[k] < b[k] ? b[k] : a[k];
        std::memcpy(q + k * sizeof(Vec), &m, sizeof(Vec));
      }
      from[s->hi] = q;
    }
  }
}

// The median of 5 × 5 windows, the commonest inner rank, as straight-line
// code: the same steps, built at compile time, with every wire a value of
// its own instead of a row read through a table of steps.
constexpr std::uint32_t MEDIAN25_SIZE = 5, MEDIAN25_RANK = 12;
constexpr std::size_t MEDIAN25_SORT_N = build_network(MEDIAN25_SIZE, MEDIAN25_RANK).column_sort.size();
constexpr std::size_t MEDIAN25_MERGE_N = build_network(MEDIAN25_SIZE, MEDIAN25_RANK).merge.size();
constexpr std::uint16_t MEDIAN25_OUT = build_network(MEDIAN25_SIZE, MEDIAN25_RANK).out;
constexpr auto MEDIAN25_SORT = [] {
  std::array<Exchange, MEDIAN25_SORT_N> a{};
  const auto v = build_network(MEDIAN25_SIZE, MEDIAN25_RANK).column_sort;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}();
constexpr auto MEDIAN25_MERGE = [] {
  std::array<Exchange, MEDIAN25_MERGE_N> a{};
  const auto v = build_network(MEDIAN25_SIZE, MEDIAN25_RANK).merge;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}();

template <std::size_t W>
using Wired = Vec[W][LANES];

template <std::size_t W, Exchange E>
[[gnu::always_inline]] inline void exchange_fixed(Wired<W>& v) {
  for (std::size_t k = 0; k < LANES; ++k) {
    const Vec a = v[E.lo][k], b = v[E.hi][k];
    if constexpr (E.keep_lo) v[E.lo][k] = a < b ? a : b;
    if constexpr (E.keep_hi) v[E.hi][k] = a < b ? b : a;
  }
}

template <std::size_t W, const auto& STEPS, std::size_t... I>
[[gnu::always_inline]] inline void run_fixed(Wired<W>& v, std::index_sequence<I...>) {
  (exchange_fixed<W, STEPS[I]>(v), ...);
}

// Column sort of one block: in[j] → out row j (`row` bytes apart).
__attribute__((target_clones("avx2", "default")))
void median25_sort_block(const std::uint8_t* const* in, std::uint8_t* out, std::size_t row) {
  Wired<MEDIAN25_SIZE> v;
  for (std::size_t j = 0; j < MEDIAN25_SIZE; ++j)
    for (std::size_t k = 0; k < LANES; ++k) std::memcpy(&v[j][k], in[j] + k * sizeof(Vec), sizeof(Vec));
  run_fixed<MEDIAN25_SIZE, MEDIAN25_SORT>(v, std::make_index_sequence<MEDIAN25_SORT_N>{});
  for (std::size_t j = 0; j < MEDIAN25_SIZE; ++j)
    for (std::size_t k = 0; k < LANES; ++k) std::memcpy(out + j * row + k * sizeof(Vec), &v[j][k], sizeof(Vec));
}

// Merge of one block: wire w read from in[w].
__attribute__((target_clones("avx2", "default")))
void median25_merge_block(const std::uint8_t* const* in, std::uint8_t* out) {
  constexpr std::size_t WIRES = MEDIAN25_SIZE * MEDIAN25_SIZE;
  Wired<WIRES> v;
  for (std::size_t w = 0; w < WIRES; ++w)
    for (std::size_t k = 0; k < LANES; ++k) std::memcpy(&v[w][k], in[w] + k * sizeof(Vec), sizeof(Vec));
  run_fixed<WIRES, MEDIAN25_MERGE>(v, std::make_index_sequence<MEDIAN25_MERGE_N>{});
  for (std::size_t k = 0; k < LANES; ++k)
    std::memcpy(out + k * sizeof(Vec), &v[MEDIAN25_OUT][k], sizeof(Vec));
}

// Calls f(i) for blocks of NETWORK_BLOCK starting in [first, last - NETWORK_BLOCK]
// that cover [first, last); the last block overlaps its neighbour.
template <class F>
void each_block(std::size_t first, std::size_t last, F f) {
  for (std::size_t i = first;; i += NETWORK_BLOCK) {
    i = std::min(i, last - NETWORK_BLOCK);
    f(i);
    if (i + NETWORK_BLOCK >= last) break;
  }
}

}  // namespace

RankNetwork rank_network(std::uint32_t size, std::uint32_t t) { return build_network(size, t); }

void network_row(const RankNetwork& net, const std::uint8_t* const* rows, std::size_t row,
                 std::size_t c, std::size_t first, std::size_t last, std::uint8_t* out,
                 std::vector<std::uint8_t>& scratch) {
  const std::size_t k_n = net.size, half = k_n / 2, reach = half * c;
  const std::size_t wires = k_n * k_n;
  scratch.resize(k_n * row + wires * NETWORK_BLOCK);
  std::uint8_t* sorted = scratch.data();
  std::uint8_t* block = sorted + k_n * row;
  std::array<const std::uint8_t*, MAX_WIRES> from{};
  // Row j of `sorted` keeps wire j of the column sort; the merge knows
  // which rank of its column that wire holds.
  const bool median25 = net.size == MEDIAN25_SIZE && net.rank == MEDIAN25_RANK;
  each_block(first - reach, last + reach, [&](std::size_t i) {
    for (std::size_t j = 0; j < k_n; ++j) from[j] = rows[j] + i;
    if (median25) {
      median25_sort_block(from.data(), sorted + i, row);
      return;
    }
    run_steps(net.column_sort.data(), net.column_sort.size(), from.data(), block);
    for (std::size_t j = 0; j < k_n; ++j) std::memcpy(sorted + j * row + i, from[j], NETWORK_BLOCK);
  });
  each_block(first, last, [&](std::size_t i) {
    for (std::size_t k = 0; k < k_n; ++k)
      for (std::size_t j = 0; j < k_n; ++j) from[k * k_n + j] = sorted + j * row + i + k * c - reach;
    if (median25) {
      median25_merge_block(from.data(), out + i);
      return;
    }
    run_steps(net.merge.data(), net.merge.size(), from.data(), block);
    std::memcpy(out + i, from[net.out], NETWORK_BLOCK);
  });
}

}  // namespace quarne::compute::pool_cpu::ops::filter
