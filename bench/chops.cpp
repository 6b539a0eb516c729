// Channel operations on two 4096 × 4096 RGB images and a merge of three
// 4096 × 4096 grey bands into RGB, against copying the output's bytes into a
// new buffer on all workers. Prints "name milliseconds copy-milliseconds"
// lines: best of runs, the copy timed in turn with each operation so that both
// see the same load.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/merge.h"
#include "quarne/image/image.h"

namespace ch = quarne::compute::pool_cpu::ops::chops;
namespace fx = quarne::compute::pool_cpu::ops::effects;
using quarne::Image;
using quarne::PipelineOp;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 15;

std::shared_ptr<const Image> operand(unsigned c, unsigned mul) { return bench::operand(W, H, c, mul); }

// Alternates the copy of `like` and the operation, keeping the best of each.
void report(const char* name, const quarne::raster::DynamicImage& like,
            const std::function<bool()>& f) {
  double best = 1e30, copy = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    copy = std::min(copy, bench::copy_ms(1, like));
    best = std::min(best, bench::best_ms(1, f));
  }
  std::printf("%s %.3f %.3f\n", name, best, copy);
}

}  // namespace

int main() {
  const auto first = bench::pattern(W, H, 3, 31);
  const auto second = operand(3, 17);
  using Entry = decltype(&ch::add);
  struct Case {
    const char* name;
    Entry fn;
    PipelineOp op;
  };
  const Case cases[] = {
      {"add", ch::add, op::Add{1.0, 0.0, second}},
      {"add_scaled", ch::add, op::Add{2.0, 10.0, second}},
      {"subtract", ch::subtract, op::Subtract{1.0, 0.0, second}},
      {"multiply", ch::multiply, op::Multiply{second}},
      {"screen", ch::screen, op::Screen{second}},
      {"darker", ch::darker, op::Darker{second}},
      {"lighter", ch::lighter, op::Lighter{second}},
      {"difference", ch::difference, op::Difference{second}},
      {"add_modulo", ch::add_modulo, op::AddModulo{second}},
      {"subtract_modulo", ch::subtract_modulo, op::SubtractModulo{second}},
      {"overlay", ch::overlay, op::Overlay{second}},
      {"soft_light", ch::soft_light, op::SoftLight{second}},
      {"hard_light", ch::hard_light, op::HardLight{second}},
  };

  std::printf("workers %zu\n", quarne::parallel::worker_count());
  for (const Case& c : cases) {
    report(c.name, first, [&] { return c.fn(first, c.op, std::nullopt).has_value(); });
  }

  const auto band0 = operand(1, 5);
  const auto& band0_pixels = **band0->materialized_shared();
  auto bands = std::make_shared<std::vector<Image>>();
  bands->push_back(*band0);
  bands->push_back(*operand(1, 9));
  bands->push_back(*operand(1, 13));
  const PipelineOp merge = op::Merge{quarne::Mode::RGB, bands, "RGB"};
  report("merge", first, [&] { return fx::merge(band0_pixels, merge, std::nullopt).has_value(); });
  return 0;
}
