// Alpha composite, sharpness, the Mandelbrot generator, merge and band
// extraction of the vectorised back end against the CPU reference. Prints
// "name layout simd-ms cpu-ms" lines, best of runs (cpu-ms is 0 where the
// peer is measured by the Python side). With the argument "one" the process
// first pins itself to the processor it runs on, so the CPU reference runs
// on a single worker.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/alpha_composite.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_simd/alpha_composite.h"
#include "quarne/compute/pool_simd/bands.h"
#include "quarne/compute/pool_simd/generators.h"
#include "quarne/compute/pool_simd/sharpness.h"
#include "quarne/ops/generators.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu::ops;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 5;

// The best of both, alternated so that both see the same load.
std::pair<double, double> side_by_side(const std::function<bool()>& a, const std::function<bool()>& b) {
  double s = 1e30, c = 1e30;
  for (int r = 0; r < 3; ++r) {
    s = std::min(s, bench::best_ms(RUNS, a));
    if (b) c = std::min(c, bench::best_ms(RUNS, b));
  }
  return {s, b ? c : 0.0};
}

// An RGBA image with flat areas, opaque and transparent runs and busy parts:
// rows of 64 alternate between a flat colour, a busy pattern with alpha
// stripes and a busy pattern throughout.
DynamicImage layered(unsigned mul) {
  auto base = bench::pattern(W, H, 4, mul);
  auto* b = base.as_bytes_mut()->data();
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = b + (std::size_t{y} * W + x) * 4;
      switch ((y / 64 + mul) % 3) {
        case 0: p[0] = 40, p[1] = 90, p[2] = 200, p[3] = 255; break;
        case 1: p[3] = (x / 32) % 2 ? 255 : 0; break;
        default: break;
      }
    }
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const std::optional<quarne::Mode> rgba = quarne::Mode::RGBA;
  {
    const auto dst = bench::pattern(W, H, 4, 31);
    const auto src = bench::operand(W, H, 4, 17);
    const PipelineOp o = op::AlphaComposite{src, {}};
    auto [s, c] = side_by_side([&] { return simd::simd_alpha_composite(dst, o, rgba).has_value(); },
                               [&] { return cpu::effects::alpha_composite(dst, o, rgba).has_value(); });
    std::printf("alpha_composite RGBA %.3f %.3f\n", s, c);
    const auto ldst = layered(1);
    const auto lsrc = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(layered(2)));
    (void)lsrc->materialized_shared();
    const PipelineOp lo = op::AlphaComposite{lsrc, {}};
    std::tie(s, c) = side_by_side([&] { return simd::simd_alpha_composite(ldst, lo, rgba).has_value(); },
                                  [&] { return cpu::effects::alpha_composite(ldst, lo, rgba).has_value(); });
    std::printf("alpha_composite_layered RGBA %.3f %.3f\n", s, c);
  }
  for (double f : {2.0, 0.5}) {
    const auto image = bench::pattern(W, H, 4, 31);
    const PipelineOp o = op::Sharpness{f};
    auto [s, c] = side_by_side([&] { return simd::simd_sharpness(image, o, rgba).has_value(); },
                               [&] { return cpu::enhance::sharpness(image, o, rgba).has_value(); });
    std::printf("sharpness_%g RGBA %.3f %.3f\n", f, s, c);
  }
  {
    const std::array<double, 4> extent{-2, -1.5, 1, 1.5};
    auto [s, c] = side_by_side(
        [&] { return simd::simd_mandelbrot_generate(1024, 1024, extent, 256).has_value(); },
        [&] { return quarne::ops::generators::mandelbrot(1024, 1024, extent, 256).has_value(); });
    std::printf("mandelbrot L %.3f %.3f\n", s, c);
  }
  for (unsigned n : {3u, 4u}) {
    auto list = std::make_shared<std::vector<quarne::Image>>();
    for (unsigned i = 0; i < n; ++i) list->push_back(quarne::Image::from_dynamic(bench::pattern(W, H, 1, 7 + i), quarne::Mode::L));
    for (const auto& b : *list) (void)b.materialized_shared();
    const auto first = bench::pattern(W, H, 1, 7);
    const PipelineOp o = op::Merge{n == 3 ? quarne::Mode::RGB : quarne::Mode::RGBA, list,
                                   n == 3 ? "RGB" : "RGBA"};
    auto [s, c] = side_by_side([&] { return simd::simd_merge(first, o, quarne::Mode::L).has_value(); }, {});
    std::printf("merge %s %.3f %.3f\n", n == 3 ? "RGB" : "RGBA", s, c);
    const auto image = bench::pattern(W, H, n, 31);
    std::tie(s, c) = side_by_side(
        [&] { return simd::simd_extract_band(image, op::ExtractBand{1}, std::nullopt).has_value(); }, {});
    std::printf("extract %s %.3f %.3f\n", n == 3 ? "RGB" : "RGBA", s, c);
  }
  return 0;
}
