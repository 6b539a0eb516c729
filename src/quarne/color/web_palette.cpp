#include "quarne/color/web_palette.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "quarne/checked_dims.h"
#include "quarne/color/error_diffusion.h"
#include "quarne/raster/buffer.h"
#include "quarne/telemetry_counters.h"

namespace quarne::color {

namespace {

// One 32³ colour box: its slots hold the nearest entry of each 4³ cell.
struct Box {
  bool filled = false;
  std::array<std::uint8_t, 512> slot{};
};
using Cache = std::array<Box, 512>;

int dist2(int dr, int dg, int db) { return dr * dr + dg * dg + db * db; }

void fill_box(Box& box, int r0, int g0, int b0) {
  // Entries farther than some other entry everywhere in the box never win.
  std::array<int, WEB_PALETTE_ENTRIES> dmin{};
  int dmax = INT32_MAX;
  const int lo[3] = {r0, g0, b0};
  for (std::size_t e = 0; e < WEB_PALETTE_ENTRIES; ++e) {
    int near = 0, far = 0;
    for (int c = 0; c < 3; ++c) {
      const int v = WEB_PALETTE[3 * e + c], a = lo[c], b = lo[c] + 31;
      const int n = v < a ? a - v : v > b ? v - b : 0;
      const int f = std::max(std::abs(v - a), std::abs(v - b));
      near += n * n;
      far += f * f;
    }
    dmin[e] = near;
    dmax = std::min(dmax, far);
  }
  std::vector<std::size_t> cand;
  for (std::size_t e = 0; e < WEB_PALETTE_ENTRIES; ++e)
    if (dmin[e] <= dmax) cand.push_back(e);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        const int r = r0 + 4 * i, g = g0 + 4 * j, b = b0 + 4 * k;
        int best = INT32_MAX;
        std::size_t pick = 0;
        for (std::size_t e : cand) {
          const int d = dist2(r - WEB_PALETTE[3 * e], g - WEB_PALETTE[3 * e + 1],
                              b - WEB_PALETTE[3 * e + 2]);
          if (d < best) best = d, pick = e;
        }
        box.slot[i + 8 * j + 64 * k] = static_cast<std::uint8_t>(pick);
      }
  box.filled = true;
}

Cache& thread_cache() {
  thread_local std::unique_ptr<Cache> cache = std::make_unique<Cache>();
  return *cache;
}

}  // namespace

std::uint32_t find_nearest_web(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Box& box = thread_cache()[(r >> 5) + 8 * (g >> 5) + 64 * (b >> 5)];
  if (!box.filled) fill_box(box, r & 0xE0, g & 0xE0, b & 0xE0);
  const std::uint32_t e = box.slot[((r & 31) >> 2) + 8 * ((g & 31) >> 2) + 64 * ((b & 31) >> 2)];
  return e | std::uint32_t{WEB_PALETTE[3 * e]} << 8 | std::uint32_t{WEB_PALETTE[3 * e + 1]} << 16 |
         std::uint32_t{WEB_PALETTE[3 * e + 2]} << 24;
}

Result<WebQuantized> web_palette_quantize(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                          std::uint32_t height, bool dither) {
  const std::uint64_t n = std::uint64_t{width} * height;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  auto plane = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(n));
  if (!plane) return fail(std::move(plane.error()));
  record_pipeline_allocation(n);
  WebQuantized out{std::move(*plane), {WEB_PALETTE.begin(), WEB_PALETTE.end()}};
  if (n == 0) return out;
  if (rgb.size() / 3 < n) return fail(ZudError::value("palette conversion failed"));
  if (!dither) {
    for (std::size_t i = 0; i < n; ++i)
      out.indices[i] = static_cast<std::uint8_t>(
          find_nearest_web(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) & 0xFF);
    return out;
  }
  if (auto r = diffuse_onto_palette(rgb, width, height, out.indices.data(), find_nearest_web); !r)
    return fail(std::move(r.error()));
  return out;
}

}  // namespace quarne::color
