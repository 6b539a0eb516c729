// The vectorised paste, put data, put alpha and composite on 4096 × 4096
// images against the CPU reference entries. Prints "name layout simd-ms
// cpu-ms" lines, best of runs. With the argument "one" the process first pins
// itself to the processor it runs on, so the CPU reference runs on a single
// worker.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/blend_composite.h"
#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_cpu/ops/put_alpha.h"
#include "quarne/compute/pool_simd/composite.h"
#include "quarne/compute/pool_simd/in_place.h"
#include "quarne/compute/pool_simd/paste.h"
#include "quarne/compute/pool_simd/put_alpha.h"
#include "quarne/compute/pool_simd/put_data.h"

namespace fx = quarne::compute::pool_cpu::ops::effects;
namespace simd = quarne::compute::pool_simd;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;

using Fn = quarne::Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&,
                                            const std::optional<quarne::Mode>&);

std::shared_ptr<const quarne::Image> with_mode(DynamicImage d, quarne::Mode mode) {
  auto im = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(std::move(d), mode));
  (void)im->materialized_shared();
  return im;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "one") {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  }
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const auto rgba = bench::pattern(W, H, 4, 31);
  const auto rgb = bench::pattern(W, H, 3, 29);
  const auto grey = bench::pattern(W, H, 1, 13);
  const auto src = with_mode(bench::pattern(W, H, 4, 17), quarne::Mode::RGBA);
  const auto mask = with_mode(bench::pattern(W, H, 1, 7), quarne::Mode::L);
  op::Paste plain;
  plain.source = src;
  plain.width = W, plain.height = H;
  op::Paste masked = plain;
  masked.mask = mask;
  const auto data = std::make_shared<const std::vector<std::uint8_t>>(
      bench::pattern(W, H, 1, 3).as_bytes().begin(), bench::pattern(W, H, 1, 3).as_bytes().end());
  struct Case {
    const char* name;
    const char* layout;
    const DynamicImage& image;
    Fn simd;
    Fn cpu;
    PipelineOp op;
  };
  const Case cases[] = {
      {"paste", "RGBA", rgba, simd::simd_paste, fx::paste, plain},
      {"paste_l_mask", "RGBA", rgba, simd::simd_paste, fx::paste, masked},
      {"putalpha", "RGB", rgb, simd::simd_put_alpha, quarne::compute::pool_cpu::ops::put_alpha::put_alpha,
       op::PutAlpha{128, quarne::Mode::RGB}},
      {"composite_l_mask", "RGBA", rgba, simd::simd_composite_module, fx::composite_module,
       op::CompositeModule{src, mask, false}},
      {"putdata", "L", grey, simd::simd_put_data, fx::put_data, op::PutData{quarne::Mode::L, data}},
  };
  for (const Case& k : cases) {
    const std::optional<quarne::Mode> mode = quarne::mode_from_text(k.layout);
    auto run = [&](Fn f) { return [&, f] { return f(k.image, k.op, mode).has_value(); }; };
    double s = 1e30, cpu = 1e30;
    for (int r = 0; r < 3; ++r) {  // alternated, so that both see the same load
      s = std::min(s, bench::best_ms(5, run(k.simd)));
      cpu = std::min(cpu, bench::best_ms(5, run(k.cpu)));
    }
    std::printf("%s %s %.3f %.3f\n", k.name, k.layout, s, cpu);
  }
  // A paste after another step of a SIMD pipeline writes into the buffer the
  // batch already owns; the CPU reference still makes its copy.
  auto owned = rgba.clone();
  const std::optional<quarne::Mode> rgba_mode = quarne::Mode::RGBA;
  for (const auto& [name, o] : {std::pair{"paste_in_place", &plain}, {"paste_l_mask_in_place", &masked}}) {
    const PipelineOp op = *o;
    double s = 1e30, cpu = 1e30;
    for (int r = 0; r < 3; ++r) {
      s = std::min(s, bench::best_ms(5, [&] {
        const auto ok = simd::simd_execute_in_place(*owned, op, rgba_mode);
        return ok && *ok;
      }));
      cpu = std::min(cpu, bench::best_ms(5, [&] { return fx::paste(rgba, op, rgba_mode).has_value(); }));
    }
    std::printf("%s RGBA %.3f %.3f\n", name, s, cpu);
  }
  return 0;
}
