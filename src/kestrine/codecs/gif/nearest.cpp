#include <algorithm>
#include <limits>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/gif/palette.h"

namespace kestrine::codecs::gif {

namespace {

CodecError no_memory() { return CodecError::dimensions("GIF palette does not fit in memory"); }

std::size_t slot_of(std::uint32_t key, std::size_t mask) {
  return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

std::uint32_t distance(const Rgb& x, const Rgb& y) {
  std::uint32_t d = 0;
  for (int c = 0; c < 3; ++c) {
    const int k = int{x[c]} - int{y[c]};
    d += static_cast<std::uint32_t>(k * k);
  }
  return d;
}

}  // namespace

std::optional<std::uint32_t> ColorIndex::find(std::uint32_t rgb) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t key = std::uint64_t{rgb} + 1;
  for (std::size_t s = slot_of(rgb, mask);; s = (s + 1) & mask) {
    const std::uint64_t v = slots_[s];
    if ((v >> 32) == key) return static_cast<std::uint32_t>(v);
    if (v == 0) return std::nullopt;
  }
}

bool ColorIndex::grow() {
  const std::size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
  auto slots = common::try_zeroed<std::uint64_t>(cap);
  if (!slots) return false;
  const std::size_t mask = cap - 1;
  for (std::uint64_t v : slots_) {
    if (v == 0) continue;
    std::size_t s = slot_of(static_cast<std::uint32_t>((v >> 32) - 1), mask);
    while ((*slots)[s] != 0) s = (s + 1) & mask;
    (*slots)[s] = v;
  }
  slots_ = std::move(*slots);
  return true;
}

bool ColorIndex::insert(std::uint32_t rgb, std::uint32_t position) {
  if (2 * (size_ + 1) > slots_.size() && !grow()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = slot_of(rgb, mask);
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = ((std::uint64_t{rgb} + 1) << 32) | position;
  ++size_;
  return true;
}

CodecResult<Quantized> quantize_rgb_nearest(std::span<const std::uint8_t> pixels,
                                            const WorkToken* token) {
  const std::size_t count = pixels.size() / 3;
  std::vector<Rgb> colors;
  std::vector<std::uint32_t> counts;
  ColorIndex map;
  // Each pixel's colour position, so the index pass needs no second lookup.
  auto where = common::try_zeroed<std::uint32_t>(count);
  if (!where) return std::unexpected(no_memory());
  for (std::size_t k = 0; k < count; ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint8_t* p = pixels.data() + 3 * k;
    const std::uint32_t key = pack_rgb(p);
    if (k > 0 && key == pack_rgb(p - 3)) {
      (*where)[k] = (*where)[k - 1];
      counts[(*where)[k]] = common::saturating_add<std::uint32_t>(counts[(*where)[k]], 1);
      continue;
    }
    if (auto at = map.find(key)) {
      (*where)[k] = *at;
      counts[*at] = common::saturating_add<std::uint32_t>(counts[*at], 1);
      continue;
    }
    if (colors.size() == colors.capacity()) {
      const std::size_t cap = std::max<std::size_t>(1024, 2 * colors.capacity());
      if (!common::try_reserve(colors, cap) || !common::try_reserve(counts, cap))
        return std::unexpected(no_memory());
    }
    (*where)[k] = static_cast<std::uint32_t>(colors.size());
    if (!map.insert(key, static_cast<std::uint32_t>(colors.size())))
      return std::unexpected(no_memory());
    colors.push_back({p[0], p[1], p[2]});
    counts.push_back(1);
  }
  const std::size_t n = colors.size();

  auto leaves = quarne_median_cut_leaves(colors, counts, std::min<std::size_t>(n, 256), token);
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  const std::size_t entries = leaves->size();
  std::vector<Rgb> palette(entries);
  auto home = common::try_zeroed<std::uint8_t>(n);
  if (!home) return std::unexpected(no_memory());
  for (std::size_t e = 0; e < entries; ++e) {
    std::uint64_t total = 0;
    std::uint64_t sums[3] = {};
    for (std::uint32_t x : (*leaves)[e]) {
      total = common::saturating_add<std::uint64_t>(total, counts[x]);
      for (int c = 0; c < 3; ++c)
        sums[c] = common::saturating_add<std::uint64_t>(sums[c], std::uint64_t{counts[x]} * colors[x][c]);
      (*home)[x] = static_cast<std::uint8_t>(e);
    }
    for (int c = 0; c < 3; ++c)
      palette[e][c] = total == 0 ? 0
                                 : static_cast<std::uint8_t>(
                                       common::saturating_add(sums[c], total / 2) / total);
  }

  // Candidate orders depend only on the anchor entry, so each is built once.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> orders(entries);
  auto order_of = [&](std::size_t a) -> const std::vector<std::pair<std::uint32_t, std::uint8_t>>& {
    auto& o = orders[a];
    if (o.empty()) {
      o.reserve(entries);
      for (std::size_t e = 0; e < entries; ++e)
        o.emplace_back(distance(palette[a], palette[e]), static_cast<std::uint8_t>(e));
      std::sort(o.begin(), o.end());
    }
    return o;
  };
  std::vector<std::uint8_t> choice(n);
  std::uint64_t steps = 0;
  auto step = [&]() -> CodecResult<void> {
    if (!token) return {};
    if (++steps % 1024 == 0) {
      steps = 0;
      return check_cancelled(token);
    }
    return {};
  };
  for (std::size_t x = 0; x < n; ++x) {
    if (auto ok = check_every_1024(token, x); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint8_t a = (*home)[x];
    std::uint32_t best = distance(colors[x], palette[a]);
    std::uint8_t chosen = a;
    const std::uint32_t bound = 4 * best;
    for (const auto& [da, e] : order_of(a)) {
      if (auto ok = step(); !ok) return std::unexpected(std::move(ok.error()));
      if (da > bound) break;
      const std::uint32_t d = distance(colors[x], palette[e]);
      if (d < best) {
        best = d;
        chosen = e;
      }
    }
    choice[x] = chosen;
  }

  std::array<bool, 256> used{};
  for (std::uint8_t c : choice) used[c] = true;
  std::array<std::uint8_t, 256> position{};
  Quantized out;
  for (std::size_t e = 0; e < entries; ++e) {
    if (!used[e]) continue;
    position[e] = static_cast<std::uint8_t>(out.palette.size() / 3);
    out.palette.insert(out.palette.end(), palette[e].begin(), palette[e].end());
  }
  auto indices = common::try_zeroed<std::uint8_t>(count);
  if (!indices) return std::unexpected(no_memory());
  for (std::size_t k = 0; k < count; ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    (*indices)[k] = position[choice[(*where)[k]]];
  }
  out.indices = std::move(*indices);
  return out;
}

}  // namespace kestrine::codecs::gif
