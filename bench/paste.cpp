// Pasting a 4096 × 4096 RGBA image onto another, without a mask and through an
// "L" mask, against a copy of the same bytes into a new buffer on all workers.
// Prints "name milliseconds" lines (best of runs).
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/image/image.h"
#include "quarne/parallel.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace fx = quarne::compute::pool_cpu::ops::effects;
using quarne::Image;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 10;

quarne::raster::DynamicImage pattern(unsigned c, unsigned mul) {
  return bench::pattern(W, H, c, mul);
}

void report(const char* name, double ms) { std::printf("%s %.3f\n", name, ms); }

}  // namespace

int main() {
  const auto dest = pattern(4, 31);
  auto source = std::make_shared<const Image>(Image::from_dynamic(pattern(4, 17)));
  auto mask = std::make_shared<const Image>(Image::from_dynamic(pattern(1, 7)));
  // The operands are computed once, as in a pipeline after their first read.
  (void)source->materialized_shared();
  (void)mask->materialized_shared();
  op::Paste plain{.source = source, .mask = nullptr, .left = 0, .top = 0,
                  .width = static_cast<std::int32_t>(W), .height = static_cast<std::int32_t>(H)};
  op::Paste masked = plain;
  masked.mask = mask;
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;

  std::printf("workers %zu\n", quarne::parallel::worker_count());
  report("copy", bench::copy_ms(RUNS, dest));
  report("paste", bench::best_ms(RUNS, [&] { return fx::paste(dest, plain, mode).has_value(); }));
  report("paste_mask_L",
         bench::best_ms(RUNS, [&] { return fx::paste(dest, masked, mode).has_value(); }));
  return 0;
}
