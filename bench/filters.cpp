// 4096 × 4096 "RGBA" through the CPU filter entries, all cores: a gaussian
// blur of radius 5, the SHARPEN 3x3 kernel and a 3x3 median. Prints "name
// milliseconds" lines (best of runs).
#include <cstdio>
#include <functional>
#include <random>

#include "bench_util.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"
#include "quarne/compute/pool_cpu/ops/rank_filter.h"
#include "quarne/raster/buffer.h"

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 5;

}  // namespace

int main() {
  namespace f = quarne::compute::pool_cpu::ops::filter;
  std::mt19937 rng(5);
  quarne::raster::ByteSamples px(std::size_t{W} * H * 4);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  const quarne::raster::DynamicImage img(*quarne::raster::Rgba8Buffer::from_raw(W, H, std::move(px)));
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;
  quarne::op::Filter3x3 sharpen{.kernel = {-2, -2, -2, -2, 32, -2, -2, -2, -2}, .scale = 16, .offset = 0};
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"gaussian_5", [&] { return f::gaussian_blur(img, quarne::op::GaussianBlur{.radius = 5}, mode).has_value(); }},
      {"sharpen_3x3", [&] { return f::filter3x3(img, sharpen, mode).has_value(); }},
      {"median_3", [&] { return f::median_filter(img, quarne::op::MedianFilter{.size = 3}, mode).has_value(); }},
  };
  for (const auto& [name, run] : cases) std::printf("%s %.3f\n", name, bench::best_ms(RUNS, run));
  return 0;
}
