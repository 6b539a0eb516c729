// Alpha-compositing, blending and mask-compositing 4096 × 4096 images of four
// channels, against a copy of the same bytes into a new buffer on all workers.
// Prints "name milliseconds" lines (best of runs).
#include <cstdio>
#include <memory>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/alpha_composite.h"
#include "quarne/compute/pool_cpu/ops/blend_composite.h"
#include "quarne/image/image.h"

namespace fx = quarne::compute::pool_cpu::ops::effects;
using quarne::Image;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 10;

std::shared_ptr<const Image> operand(unsigned c, unsigned mul) { return bench::operand(W, H, c, mul); }

void report(const char* name, double ms) { std::printf("%s %.3f\n", name, ms); }

}  // namespace

int main() {
  const auto dest = bench::pattern(W, H, 4, 31);
  const auto source = operand(4, 17);
  const auto mask = operand(1, 7);
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;
  const op::AlphaComposite over{.source = source};
  const op::BlendModule blend{.alpha = 0.3, .image = source};
  const op::CompositeModule composite{.image = source, .mask = mask};

  std::printf("workers %zu\n", quarne::parallel::worker_count());
  report("copy", bench::copy_ms(RUNS, dest));
  report("alpha_composite", bench::best_ms(RUNS, [&] {
           return fx::alpha_composite(dest, over, mode).has_value();
         }));
  report("blend", bench::best_ms(RUNS, [&] { return fx::blend_module(dest, blend, mode).has_value(); }));
  report("composite", bench::best_ms(RUNS, [&] {
           return fx::composite_module(dest, composite, mode).has_value();
         }));
  return 0;
}
