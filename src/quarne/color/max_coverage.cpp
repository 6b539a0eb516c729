// Maximum coverage: farthest-point sampling over the distinct colours, then
// nearest-entry mapping pruned by the distances from entry 0.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarne/color/colour_hash.h"
#include "quarne/color/quantize.h"

namespace quarne::quantize {

namespace {

std::uint32_t dist2(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d = 0;
  for (int s = 0; s < 24; s += 8) {
    const int t = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
    d += static_cast<std::uint32_t>(t * t);
  }
  return d;
}

Rgb unpack(std::uint32_t c) {
  return {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
          static_cast<std::uint8_t>(c)};
}

}  // namespace

Quantized maxcoverage_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors,
                                   std::int32_t kmeans) {
  const std::size_t target = palette_target(colors);
  const std::size_t n = rgb.size() / 3;
  if (n == 0) return no_pixels_quantized();
  Quantized out;
  const auto colour_at = [&](std::size_t i) { return MaxCoverageHash::pack(rgb.data() + 3 * i); };
  const std::uint32_t first = colour_at(0);
  bool uniform = true;
  for (std::size_t i = 1; i < n && uniform; ++i) uniform = colour_at(i) == first;
  if (uniform) {
    out.indices.assign(n, 0);
    for (std::size_t k = 0; k < target; ++k) out.palette.insert(out.palette.end(), {rgb[0], rgb[1], rgb[2]});
    return out;
  }

  std::uint64_t sum[3] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += rgb[3 * i + c];
  std::uint32_t ref = 0;
  for (int c = 0; c < 3; ++c) {
    const double m = std::clamp(static_cast<double>(sum[c]) / static_cast<double>(n) + 0.5, 0.0, 255.0);
    ref |= static_cast<std::uint32_t>(m) << (16 - 8 * c);
  }

  MaxCoverageHash distinct;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = colour_at(i);
    if (!distinct.lookup(c)) distinct.insert(c, 0xFFFFFFFFu);
  }
  // The distinct colours in the table's iteration order, as flat channel
  // arrays, with the distance each has to the entries chosen so far.
  const std::size_t m = distinct.size();
  std::vector<std::int32_t> cr(m), cg(m), cb(m);
  std::vector<std::uint32_t> packed(m), value(m);
  {
    std::size_t k = 0;
    distinct.for_each([&](std::uint32_t c, std::uint32_t& v) {
      packed[k] = c;
      value[k] = v;
      cr[k] = static_cast<std::int32_t>(c >> 16);
      cg[k] = static_cast<std::int32_t>((c >> 8) & 0xFF);
      cb[k] = static_cast<std::int32_t>(c & 0xFF);
      ++k;
    });
  }
  std::vector<std::uint32_t> palette(target);
  for (std::size_t l = 0; l < target; ++l) {
    const std::int32_t rr = static_cast<std::int32_t>(ref >> 16), rg = static_cast<std::int32_t>((ref >> 8) & 0xFF),
                       rb = static_cast<std::int32_t>(ref & 0xFF);
    std::uint32_t top = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const std::int32_t dr = cr[k] - rr, dg = cg[k] - rg, db = cb[k] - rb;
      const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
      const std::uint32_t v = l == 1 ? d : std::min(value[k], d);
      value[k] = v;
      top = std::max(top, v);
    }
    // The first colour holding the largest value; with every value 0 the first pixel's.
    std::uint32_t far = first;
    if (top > 0)
      for (std::size_t k = 0; k < m; ++k)
        if (value[k] == top) {
          far = packed[k];
          break;
        }
    palette[l] = far;
    ref = far;
  }

  // Entry 0's neighbours, itself included, by (distance, index).
  std::vector<std::uint32_t> order(target);
  for (std::uint32_t j = 0; j < target; ++j) order[j] = j;
  std::vector<std::uint32_t> d0(target);
  for (std::size_t j = 0; j < target; ++j) d0[j] = dist2(palette[0], palette[j]);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return d0[a] < d0[b]; });

  std::vector<std::uint32_t> indices(n);
  MaxCoverageHash cache;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = colour_at(i);
    if (const auto hit = cache.lookup(c)) {
      indices[i] = *hit;
      continue;
    }
    std::uint32_t best = 0, bd = dist2(c, palette[0]);
    const std::uint32_t limit = 4 * bd;
    for (std::uint32_t j : order) {
      if (d0[j] > limit) break;
      const std::uint32_t d = dist2(c, palette[j]);
      if (d < bd) best = j, bd = d;
    }
    cache.insert(c, best);
    indices[i] = best;
  }

  std::vector<Rgb> entries(target);
  for (std::size_t k = 0; k < target; ++k) entries[k] = unpack(palette[k]);
  if (kmeans != 0) kmeans_refine(rgb.first(3 * n), entries, indices, kmeans - 1);
  out.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.indices[i] = static_cast<std::uint8_t>(indices[i]);
  for (const Rgb& e : entries) out.palette.insert(out.palette.end(), e.begin(), e.end());
  return out;
}

}  // namespace quarne::quantize
