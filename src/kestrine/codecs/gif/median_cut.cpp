#include <algorithm>
#include <limits>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/gif/palette.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

struct MedianBox {
  bool is_split = false;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::array<std::vector<std::uint32_t>, 3> lists;
  std::uint32_t pixel_count = 0;
};

// A max-heap of box indices on pixel_count; equal counts never pass each
// other on the way up, and a sinking entry goes below an equal child.
class QuarneBoxHeap {
 public:
  void add(std::uint32_t box, const std::vector<MedianBox>& boxes) {
    std::size_t p = heap_.size();
    heap_.push_back(box);
    const std::uint32_t key = boxes[box].pixel_count;
    while (p > 0) {
      const std::size_t q = (p - 1) / 2;
      if (key <= boxes[heap_[q]].pixel_count) break;
      heap_[p] = heap_[q];
      p = q;
    }
    heap_[p] = box;
  }

  std::uint32_t remove(const std::vector<MedianBox>& boxes) {
    const std::uint32_t top = heap_[0];
    const std::uint32_t e = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) return top;
    const std::uint32_t key = boxes[e].pixel_count;
    std::size_t p = 0;
    const std::size_t n = heap_.size();
    while (2 * p + 1 < n) {
      std::size_t c = 2 * p + 1;
      if (c + 1 < n && boxes[heap_[c + 1]].pixel_count > boxes[heap_[c]].pixel_count) ++c;
      if (key > boxes[heap_[c]].pixel_count) break;
      heap_[p] = heap_[c];
      p = c;
    }
    heap_[p] = e;
    return top;
  }

  bool empty() const { return heap_.empty(); }

 private:
  std::vector<std::uint32_t> heap_;
};

CodecError no_memory() { return CodecError::dimensions("GIF palette does not fit in memory"); }

template <class T>
CodecResult<std::vector<T>> zeroed(std::size_t n) {
  auto v = common::try_zeroed<T>(n);
  if (!v) return std::unexpected(no_memory());
  return std::move(*v);
}

// LSD radix sort on the 64-bit key, 16 bits a pass.
CodecResult<void> radix_sort(std::vector<std::pair<std::uint64_t, std::uint32_t>>& v) {
  auto tmp = zeroed<std::pair<std::uint64_t, std::uint32_t>>(v.size());
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  std::vector<std::size_t> count(65537);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const auto& e : v) ++count[((e.first >> shift) & 0xFFFF) + 1];
    if (count[1 + ((v.empty() ? 0 : v[0].first >> shift) & 0xFFFF)] == v.size()) continue;
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const auto& e : v) (*tmp)[count[(e.first >> shift) & 0xFFFF]++] = e;
    v.swap(*tmp);
  }
  return {};
}

std::uint32_t next_bucket_count(std::uint32_t s) {
  std::uint32_t v = 2 * s + 1;
  while (true) {
    const std::uint32_t r = v % 16;
    if (r == 1 || r == 3 || r == 7 || r == 9 || r == 11 || r == 13) return v;
    ++v;
  }
}

}  // namespace

CodecResult<std::uint32_t> median_cut_bucket_count(std::size_t n, const WorkToken* token) {
  std::uint32_t s = 11;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint32_t ii = static_cast<std::uint32_t>(std::min<std::size_t>(i, U32_MAX));
    const auto triple = common::checked_mul<std::uint32_t>(3, s);
    if (triple && *triple < ii) s = next_bucket_count(s);
    if (token && i - 1 != 0 && (i - 1) % 1024 == 0)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  }
  return s;
}

CodecResult<std::vector<std::vector<std::uint32_t>>> quarne_median_cut_leaves(
    std::span<const Rgb> colors, std::span<const std::uint32_t> counts, std::size_t leaf_limit,
    const WorkToken* token) {
  const std::size_t n = colors.size();
  auto check = [&]() -> CodecResult<void> { return token ? check_cancelled(token) : CodecResult<void>{}; };

  auto s = median_cut_bucket_count(n, token);
  if (!s) return std::unexpected(std::move(s.error()));
  // Hash order: ascending (h mod S, h). The hashes are distinct, so any
  // sort gives the stable order; a radix sort keeps it linear.
  auto keyed = zeroed<std::pair<std::uint64_t, std::uint32_t>>(n);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t h = color_hash(colors[i]);
    (*keyed)[i] = {(std::uint64_t{h % *s} << 32) | h, i};
  }
  if (auto ok = radix_sort(*keyed); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
  auto rank = zeroed<std::uint32_t>(n);
  if (!rank) return std::unexpected(std::move(rank.error()));
  for (std::size_t i = 0; i < n; ++i) {
    (*rank)[(*keyed)[i].second] = static_cast<std::uint32_t>(i);
    if (i != 0 && i % 1024 == 0)
      if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
  }

  // Channel lists: byte descending, rank ascending; a counting sort over
  // the hash order gives exactly that.
  std::vector<MedianBox> boxes(1);
  for (int c = 0; c < 3; ++c) {
    auto list = zeroed<std::uint32_t>(n);
    if (!list) return std::unexpected(std::move(list.error()));
    std::array<std::size_t, 257> start{};
    for (std::uint32_t i = 0; i < n; ++i) ++start[255 - colors[i][c] + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& [key, pos] : *keyed) (*list)[start[255 - colors[pos][c]]++] = pos;
    boxes[0].lists[c] = std::move(*list);
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
  }
  keyed->clear();
  keyed->shrink_to_fit();
  std::uint32_t total = 0;
  for (std::uint32_t c : counts) total += c;  // modulo 2^32
  boxes[0].pixel_count = total;
  QuarneBoxHeap heap;
  heap.add(0, boxes);

  auto left_set = zeroed<std::uint8_t>(n);
  if (!left_set) return std::unexpected(std::move(left_set.error()));
  auto range = [&](const MedianBox& b, int c) -> std::uint32_t {
    const auto& l = b.lists[c];
    return l.empty() ? 0 : colors[l.front()][c] - colors[l.back()][c];
  };

  std::size_t leaves = 1;
  while (leaf_limit >= 2 && leaves < leaf_limit) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    ++leaves;
    std::optional<std::uint32_t> chosen;
    while (!heap.empty()) {
      const std::uint32_t b = heap.remove(boxes);
      if (range(boxes[b], 0) || range(boxes[b], 1) || range(boxes[b], 2)) {
        chosen = b;
        break;
      }
    }
    if (!chosen) break;  // only single-colour leaves remain

    const std::uint32_t dr = range(boxes[*chosen], 0);
    const std::uint32_t dg = range(boxes[*chosen], 1);
    const std::uint32_t db = range(boxes[*chosen], 2);
    const std::uint32_t wr = 77 * dr, wg = 150 * dg, wb = 29 * db;
    int axis = wg > wr ? 1 : 0;
    if (wb > std::max(wr, wg)) axis = 2;

    std::uint64_t steps = 0;
    auto step = [&]() -> CodecResult<void> {
      if (!token) return {};
      steps = common::saturating_add<std::uint64_t>(steps, 1);
      if (steps % 1024 == 0) return check_cancelled(token);
      return {};
    };
    MedianBox& box = boxes[*chosen];
    const std::vector<std::uint32_t>& L = box.lists[axis];
    const std::size_t m = L.size();
    const std::uint32_t P = box.pixel_count;
    auto v = [&](std::size_t i) { return colors[L[i]][axis]; };
    std::uint32_t sum = 0;
    std::size_t i = 0;
    while (i < m) {
      if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
      sum = common::saturating_add(sum, counts[L[i]]);
      ++i;
      const std::uint32_t twice = sum >= (1u << 31) ? U32_MAX : 2 * sum;
      if (twice > P) break;
    }
    if (i < m) {
      const std::uint8_t w = v(i - 1);
      while (i < m && v(i) == w) {
        if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
        sum = common::saturating_add(sum, counts[L[i]]);
        ++i;
      }
    }
    if (i == m) {
      const std::uint8_t w = v(m - 1);
      while (i > 0 && v(i - 1) == w) {
        if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
        const std::uint32_t c = counts[L[i - 1]];
        sum = sum > c ? sum - c : 0;
        --i;
      }
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
      (*left_set)[L[k]] = 1;
    }

    MedianBox lo, hi;
    hi.pixel_count = sum;
    lo.pixel_count = P > sum ? P - sum : 0;
    for (int c = 0; c < 3; ++c) {
      if (!common::try_reserve(hi.lists[c], i) || !common::try_reserve(lo.lists[c], m - i))
        return std::unexpected(no_memory());
      for (std::uint32_t x : box.lists[c]) {
        // Counted once for the left lists and once for the right ones.
        if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
        ((*left_set)[x] ? hi : lo).lists[c].push_back(x);
      }
    }
    for (std::size_t k = 0; k < i; ++k) (*left_set)[L[k]] = 0;
    // A cut box is never read again.
    for (auto& l : box.lists) std::vector<std::uint32_t>().swap(l);
    const auto k = static_cast<std::uint32_t>(boxes.size());
    boxes[*chosen].is_split = true;
    boxes[*chosen].left = k;
    boxes[*chosen].right = k + 1;
    boxes.push_back(std::move(hi));
    boxes.push_back(std::move(lo));
    heap.add(k, boxes);
    heap.add(k + 1, boxes);
  }

  std::vector<std::vector<std::uint32_t>> result;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t b = stack.back();
    stack.pop_back();
    if (boxes[b].is_split) {
      stack.push_back(boxes[b].right);
      stack.push_back(boxes[b].left);
    } else {
      result.push_back(std::move(boxes[b].lists[0]));
    }
  }
  return result;
}

}  // namespace kestrine::codecs::gif
