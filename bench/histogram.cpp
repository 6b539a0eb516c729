// The histogram of an 8192 × 8192 RGBA image (256 MiB, larger than any cache)
// against one parallel read pass over the same bytes. Prints "name
// milliseconds" lines (best of runs).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bench_util.h"
#include "quarne/image/image.h"
#include "quarne/ops/histogram.h"
#include "quarne/parallel.h"

int main() {
  constexpr std::uint32_t W = 8192, H = 8192;
  auto buf = quarne::raster::Rgba8Buffer::create(W, H);
  if (!buf) return 1;
  auto samples = buf->inner_pixels_mut();
  std::uint32_t x = 12345;
  for (auto& s : samples) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::uint8_t>(x >> 24);
  }
  const std::uint8_t* bytes = samples.data();
  const std::size_t row = std::size_t{W} * 4;
  const quarne::Image img = quarne::Image::from_dynamic(std::move(*buf));

  std::atomic<std::uint64_t> sink{0};
  const double read = bench::best_ms(7, [&] {
    quarne::parallel::for_each_row_band(H, 16, [&](std::uint32_t y0, std::uint32_t y1) {
      std::uint64_t acc = 0;
      const std::uint8_t* p = bytes + y0 * row;
      const std::size_t words = (y1 - y0) * row / 8;
      for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        acc += w;
      }
      sink.fetch_add(acc, std::memory_order_relaxed);
    });
    return true;
  });
  const double hist = bench::best_ms(7, [&] {
    return quarne::analysis::histogram_with_mask(img, std::nullopt).has_value();
  });
  std::printf("workers %zu\nread %.3f\nhistogram %.3f\n", quarne::parallel::worker_count(), read,
              hist);
  return sink.load() == 1 ? 2 : 0;
}
