// RGB to "LAB" of a 4096 × 4096 image through the Lab grid, all cores, and
// the CMYK to RGB kernel on the same pixel count. Prints "name milliseconds"
// lines (best of runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bench_util.h"
#include "quarne/color/kernels.h"
#include "quarne/color/lab.h"

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 7;

double best_ms(const std::function<bool()>& f) { return bench::best_ms(RUNS, f); }

}  // namespace

int main() {
  const std::size_t n = std::size_t{W} * H;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> rgb(3 * n);
  quarne::raster::ByteSamples cmyk(4 * n);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
  for (auto& v : cmyk) v = static_cast<std::uint8_t>(rng());
  std::printf("lab %.3f\n", best_ms([&] { return quarne::lab::convert_rgb_bytes(rgb, n).has_value(); }));
  auto img = quarne::raster::Rgba8Buffer::from_raw(W, H, std::move(cmyk));
  const quarne::raster::DynamicImage cmyk_img(std::move(*img));
  std::printf("cmyk_to_rgb %.3f\n",
              best_ms([&] { return quarne::color::cmyk_to_rgb(cmyk_img).has_value(); }));
  return 0;
}
