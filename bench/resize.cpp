// 4096 × 4096 "RGBA" resized to 1024² and 6000² with bilinear, bicubic and
// Lanczos through the CPU Resize entry, all cores. Prints "name milliseconds"
// lines (best of runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bench_util.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/raster/buffer.h"

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 3;

double best_ms(const std::function<bool()>& f) { return bench::best_ms(RUNS, f); }

}  // namespace

int main() {
  std::mt19937 rng(5);
  quarne::raster::ByteSamples px(std::size_t{W} * H * 4);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  const quarne::raster::DynamicImage img(*quarne::raster::Rgba8Buffer::from_raw(W, H, std::move(px)));
  const std::pair<const char*, quarne::ResampleFilter> filters[] = {
      {"bilinear", quarne::ResampleFilter::Bilinear},
      {"bicubic", quarne::ResampleFilter::Bicubic},
      {"lanczos", quarne::ResampleFilter::Lanczos}};
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;
  for (std::uint32_t side : {1024u, 6000u})
    for (const auto& [name, f] : filters)
      std::printf("%s_%u %.3f\n", name, side, best_ms([&] {
                    return quarne::compute::pool_cpu::ops::resize::execute_resize(img, side, side, f, mode)
                        .has_value();
                  }));
  return 0;
}
