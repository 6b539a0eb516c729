// Median cut: a histogram of (possibly coarsened) colour keys, a tree of
// boxes split at the count median of their widest weighted axis, leaf
// averages as the palette, and pixel mapping through the tree with a
// neighbour-ordered refinement.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "quarne/color/quantize.h"

namespace quarne::quantize {

namespace {

constexpr std::size_t SLOTS = 131072;
constexpr std::size_t MAX_KEYS = 65536;

struct HistogramEntry {
  bool occupied = false;
  std::uint64_t count = 0;
  std::uint64_t sum[3] = {};
  std::uint8_t key[3] = {};
};

std::size_t slot_of(const std::uint8_t* k) {
  return ((std::uint32_t{k[0]} * 463u) ^ (std::uint32_t{k[1]} * 87296u) ^ (std::uint32_t{k[2]} << 16)) &
         (SLOTS - 1);
}

class MedianCutHistogram {
 public:
  MedianCutHistogram() : slots_(SLOTS) {}

  void add(const std::uint8_t* px) {
    const std::uint8_t key[3] = {static_cast<std::uint8_t>(px[0] >> shift_),
                                 static_cast<std::uint8_t>(px[1] >> shift_),
                                 static_cast<std::uint8_t>(px[2] >> shift_)};
    HistogramEntry e;
    e.occupied = true;
    e.count = 1;
    for (int c = 0; c < 3; ++c) e.sum[c] = px[c], e.key[c] = key[c];
    if (merge(slots_, e)) ++size_;
    while (size_ > MAX_KEYS) coarsen();
  }
  unsigned shift() const { return shift_; }
  std::vector<HistogramEntry> entries() const {
    std::vector<HistogramEntry> out;
    out.reserve(size_);
    for (const auto& e : slots_)
      if (e.occupied) out.push_back(e);
    return out;
  }

 private:
  // Adds e into its key's slot; true when that made a new entry.
  static bool merge(std::vector<HistogramEntry>& table, const HistogramEntry& e) {
    for (std::size_t s = slot_of(e.key);; s = (s + 1) & (SLOTS - 1)) {
      HistogramEntry& t = table[s];
      if (!t.occupied) {
        t = e;
        return true;
      }
      if (t.key[0] == e.key[0] && t.key[1] == e.key[1] && t.key[2] == e.key[2]) {
        t.count += e.count;
        for (int c = 0; c < 3; ++c) t.sum[c] += e.sum[c];
        return false;
      }
    }
  }
  void coarsen() {
    ++shift_;
    std::vector<HistogramEntry> fresh(SLOTS);
    size_ = 0;
    for (HistogramEntry e : slots_) {
      if (!e.occupied) continue;
      for (auto& k : e.key) k = static_cast<std::uint8_t>(k >> 1);
      if (merge(fresh, e)) ++size_;
    }
    slots_ = std::move(fresh);
  }

  std::vector<HistogramEntry> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 0;
};

struct MedianBox {
  std::uint32_t count = 0;
  std::uint32_t volume = 0;
  std::uint8_t lo[3] = {255, 255, 255};
  std::uint8_t hi[3] = {0, 0, 0};
};

struct MedianNode {
  bool leaf = true;
  std::uint32_t upper = 0, lower = 0;
  std::uint8_t axis = 0, threshold = 0;
  MedianBox box;
  std::uint32_t slot = 0;
  std::vector<std::uint32_t> members;  // the entries inside the box
};

MedianBox tight_box(const std::vector<HistogramEntry>& entries, const std::vector<std::uint32_t>& members) {
  MedianBox b;
  for (std::uint32_t i : members) {
    const auto& e = entries[i];
    b.count += static_cast<std::uint32_t>(e.count);
    for (int c = 0; c < 3; ++c) {
      b.lo[c] = std::min(b.lo[c], e.key[c]);
      b.hi[c] = std::max(b.hi[c], e.key[c]);
    }
  }
  b.volume = 1;
  for (int c = 0; c < 3; ++c) b.volume *= static_cast<std::uint32_t>(b.hi[c] - b.lo[c] + 1);
  return b;
}

// Max-heap of node indices by priority, 1-based, with fixed tie rules.
class BoxHeap {
 public:
  explicit BoxHeap(const std::vector<std::uint32_t>& priority) : pri_(priority), a_(1) {}
  bool empty() const { return a_.size() == 1; }
  void add(std::uint32_t node) {
    a_.push_back(node);
    for (std::size_t p = a_.size() - 1; p > 1 && pri_[a_[p / 2]] < pri_[a_[p]]; p /= 2)
      std::swap(a_[p], a_[p / 2]);
  }
  std::uint32_t remove() {
    const std::uint32_t top = a_[1];
    const std::uint32_t moving = a_.back();
    a_.pop_back();
    if (a_.size() == 1) return top;
    std::size_t p = 1;
    const std::size_t n = a_.size() - 1;
    while (2 * p <= n) {
      std::size_t c = 2 * p;
      if (c + 1 <= n && pri_[a_[c + 1]] > pri_[a_[c]]) ++c;
      if (pri_[moving] > pri_[a_[c]]) break;
      a_[p] = a_[c];
      p = c;
    }
    a_[p] = moving;
    return top;
  }

 private:
  const std::vector<std::uint32_t>& pri_;
  std::vector<std::uint32_t> a_;
};

// Splits node k in place into two new children; false when it cannot.
bool try_split(std::vector<MedianNode>& nodes, std::uint32_t k,
               const std::vector<HistogramEntry>& entries) {
  const MedianBox box = nodes[k].box;
  if (box.count < 2 || box.volume < 2) return false;
  const std::uint32_t R = (box.hi[0] - box.lo[0]) * 77u, G = (box.hi[1] - box.lo[1]) * 150u,
                      B = (box.hi[2] - box.lo[2]) * 29u;
  const std::uint8_t axis = R >= G && R >= B ? 0 : G >= R && G >= B ? 1 : 2;
  std::array<std::uint32_t, 256> cell{};
  for (std::uint32_t i : nodes[k].members)
    cell[entries[i].key[axis]] += static_cast<std::uint32_t>(entries[i].count);
  std::vector<std::uint8_t> v;
  for (int x = 0; x < 256; ++x)
    if (cell[x] != 0) v.push_back(static_cast<std::uint8_t>(x));
  if (v.size() < 2) return false;
  std::uint64_t sum = 0;
  std::size_t p = 1;
  for (std::size_t j = v.size(); j-- > 0;) {
    sum += cell[v[j]];
    if (2 * sum > box.count) {
      p = std::max<std::size_t>(j, 1);
      break;
    }
  }
  const std::uint8_t t = v[p];
  MedianNode upper, lower;
  for (std::uint32_t i : nodes[k].members)
    (entries[i].key[axis] < t ? lower : upper).members.push_back(i);
  upper.box = tight_box(entries, upper.members);
  lower.box = tight_box(entries, lower.members);
  const auto n = static_cast<std::uint32_t>(nodes.size());
  nodes[k].members.clear();
  nodes[k].members.shrink_to_fit();
  nodes[k].leaf = false;
  nodes[k].upper = n;
  nodes[k].lower = n + 1;
  nodes[k].axis = axis;
  nodes[k].threshold = t;
  nodes.push_back(std::move(upper));
  nodes.push_back(std::move(lower));
  return true;
}

}  // namespace

Quantized median_cut_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors) {
  const std::size_t target = palette_target(colors);
  const std::size_t n = rgb.size() / 3;
  if (n == 0) return no_pixels_quantized();
  Quantized out;
  out.indices.assign(n, 0);
  bool uniform = true;
  for (std::size_t i = 1; i < n && uniform; ++i)
    uniform = rgb[3 * i] == rgb[0] && rgb[3 * i + 1] == rgb[1] && rgb[3 * i + 2] == rgb[2];
  if (uniform) {
    for (std::size_t k = 0; k < target; ++k) out.palette.insert(out.palette.end(), {rgb[0], rgb[1], rgb[2]});
    return out;
  }

  MedianCutHistogram hist;
  for (std::size_t i = 0; i < n; ++i) hist.add(rgb.data() + 3 * i);
  const auto entries = hist.entries();
  const unsigned shift = hist.shift();

  std::vector<MedianNode> nodes(1);
  nodes[0].members.resize(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) nodes[0].members[i] = i;
  nodes[0].box = tight_box(entries, nodes[0].members);
  std::vector<std::uint32_t> priority = {nodes[0].box.count};
  BoxHeap heap(priority);
  heap.add(0);
  std::size_t leaves = 1;
  while (target >= 2 && !heap.empty() && leaves < target) {
    const std::uint32_t k = heap.remove();
    if (!try_split(nodes, k, entries)) continue;
    const std::uint32_t up = nodes[k].upper, low = nodes[k].lower;
    priority.push_back(nodes[up].box.count);
    priority.push_back(nodes[low].box.count);
    heap.add(up);
    heap.add(low);
    ++leaves;
  }

  // Leaves depth first, upper before lower; each gets the next slot.
  std::vector<Rgb> palette;
  std::vector<std::uint32_t> stack = {0};
  while (!stack.empty()) {
    const std::uint32_t k = stack.back();
    stack.pop_back();
    MedianNode& node = nodes[k];
    if (!node.leaf) {
      stack.push_back(node.lower);
      stack.push_back(node.upper);
      continue;
    }
    node.slot = static_cast<std::uint32_t>(palette.size());
    std::uint64_t C = 0, S[3] = {};
    for (std::uint32_t i : node.members) {
      C += entries[i].count;
      for (int c = 0; c < 3; ++c) S[c] += entries[i].sum[c];
    }
    Rgb colour{};
    for (int c = 0; c < 3; ++c) colour[c] = static_cast<std::uint8_t>((S[c] + C / 2) / C);
    palette.push_back(colour);
  }
  while (palette.size() < target) palette.push_back(palette.back());
  for (const Rgb& c : palette) out.palette.insert(out.palette.end(), c.begin(), c.end());
  if (target == 1) return out;

  const std::size_t K = palette.size();
  std::vector<std::uint32_t> D;
  palette_distances(palette, D);
  std::vector<std::vector<std::uint32_t>> order(K);
  for (std::size_t i = 0; i < K; ++i) {
    for (std::uint32_t j = 0; j < K; ++j)
      if (j != i) order[i].push_back(j);
    std::sort(order[i].begin(), order[i].end(), [&](std::uint32_t a, std::uint32_t b) {
      return D[i * K + a] != D[i * K + b] ? D[i * K + a] < D[i * K + b] : a < b;
    });
  }
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint8_t* px = rgb.data() + 3 * p;
    std::uint32_t k = 0;
    while (!nodes[k].leaf)
      k = (px[nodes[k].axis] >> shift) < nodes[k].threshold ? nodes[k].lower : nodes[k].upper;
    const std::uint32_t e = nodes[k].slot;
    std::uint32_t best = e, bd = rgb_distance2(px, palette[e].data());
    const std::uint32_t limit = 4 * bd;
    for (std::uint32_t j : order[e]) {
      if (D[e * K + j] > limit) break;
      const std::uint32_t d = rgb_distance2(px, palette[j].data());
      if (d < bd) best = j, bd = d;
    }
    out.indices[p] = static_cast<std::uint8_t>(best);
  }
  return out;
}

}  // namespace quarne::quantize
