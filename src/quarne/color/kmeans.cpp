// K-means (Lloyd) refinement of a palette and its assignment. From the
// second pass on, all pixels of one colour share an entry, so every move
// strictly lowers the total squared error and the passes end without a cap.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarne/color/colour_hash.h"
#include "quarne/color/quantize.h"

namespace quarne::quantize {

namespace {

struct Sums {
  std::uint64_t s[3] = {};
  std::uint32_t count = 0;
};

void recompute(std::vector<Rgb>& palette, const std::vector<Sums>& sums) {
  for (std::size_t k = 0; k < palette.size(); ++k) {
    const double t = std::max<std::uint32_t>(sums[k].count, 1);
    for (int c = 0; c < 3; ++c)
      palette[k][c] = static_cast<std::uint8_t>(
          std::clamp(static_cast<double>(sums[k].s[c]) / t + 0.5, 0.0, 255.0));
  }
}

}  // namespace

void palette_distances(const std::vector<Rgb>& palette, std::vector<std::uint32_t>& D) {
  const std::size_t K = palette.size();
  D.resize(K * K);
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t j = 0; j < K; ++j) D[i * K + j] = rgb_distance2(palette[i].data(), palette[j].data());
}

void kmeans_refine(std::span<const std::uint8_t> pixels, std::vector<Rgb>& palette,
                   std::span<std::uint32_t> indices, std::int32_t threshold) {
  const std::size_t K = palette.size(), n = indices.size();
  if (K == 0) return;
  std::vector<Sums> sums(K);
  for (std::size_t i = 0; i < n; ++i) {
    Sums& e = sums[indices[i]];
    for (int c = 0; c < 3; ++c) e.s[c] += pixels[3 * i + c];
    ++e.count;
  }
  recompute(palette, sums);
  std::vector<std::uint32_t> D;
  palette_distances(palette, D);
  // Neighbour orders: all entries, self included, by (distance, index).
  std::vector<std::uint32_t> order(K * K);
  for (std::size_t i = 0; i < K; ++i) {
    std::uint32_t* o = order.data() + i * K;
    for (std::uint32_t j = 0; j < K; ++j) o[j] = j;
    std::stable_sort(o, o + K, [&](std::uint32_t a, std::uint32_t b) { return D[i * K + a] < D[i * K + b]; });
  }
  while (true) {
    std::int64_t changes = 0;
    MaxCoverageHash cache;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* px = pixels.data() + 3 * i;
      const std::uint32_t colour = MaxCoverageHash::pack(px);
      std::uint32_t best;
      if (const auto hit = cache.lookup(colour)) {
        best = *hit;
      } else {
        const std::uint32_t h = indices[i];
        best = h;
        std::uint32_t bd = rgb_distance2(px, palette[h].data());
        const std::uint32_t limit = 4 * bd;
        const std::uint32_t* o = order.data() + h * K;
        for (std::size_t q = 0; q < K; ++q) {
          const std::uint32_t j = o[q];
          if (D[h * K + j] > limit) break;
          const std::uint32_t d = rgb_distance2(px, palette[j].data());
          if (d < bd) best = j, bd = d;
        }
        cache.insert(colour, best);
      }
      if (best == indices[i]) continue;
      Sums &to = sums[best], &from = sums[indices[i]];
      for (int c = 0; c < 3; ++c) to.s[c] += px[c], from.s[c] -= px[c];
      ++to.count;
      --from.count;
      indices[i] = best;
      ++changes;
    }
    if (changes <= threshold) return;
    recompute(palette, sums);
    palette_distances(palette, D);
    // Insertion sort from the current order: equal distances keep their order.
    for (std::size_t i = 0; i < K; ++i) {
      std::uint32_t* o = order.data() + i * K;
      const std::uint32_t* d = D.data() + i * K;
      for (std::size_t a = 1; a < K; ++a) {
        const std::uint32_t v = o[a];
        std::size_t b = a;
        for (; b > 0 && d[o[b - 1]] > d[v]; --b) o[b] = o[b - 1];
        o[b] = v;
      }
    }
  }
}

}  // namespace quarne::quantize
