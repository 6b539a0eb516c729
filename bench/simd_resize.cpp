// The vectorised 8-bit resize of 4096 × 4096 "RGBA" and "RGB" images to
// 1024² and 6000² (bilinear, bicubic, Lanczos) against the CPU reference
// entry. Prints "name layout simd-ms cpu-ms" lines, best of runs. With the
// argument "one" the process first pins itself to the processor it runs on,
// so the CPU reference runs on a single worker.

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_simd/resize.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu;
using quarne::PipelineOp;
using quarne::ResampleFilter;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const std::pair<const char*, ResampleFilter> filters[] = {{"bilinear", ResampleFilter::Bilinear},
                                                            {"bicubic", ResampleFilter::Bicubic},
                                                            {"lanczos", ResampleFilter::Lanczos}};
  for (unsigned c : {4u, 3u}) {
    const char* layout = c == 4 ? "RGBA" : "RGB";
    const std::optional<std::string> mode = layout;
    const auto image = bench::pattern(4096, 4096, c, 31);
    for (std::uint32_t side : {1024u, 6000u})
      for (const auto& [fname, f] : filters) {
        const PipelineOp o = op::Resize{f, side, side};
        auto s_run = [&] { return simd::simd_resize(image, o, mode).has_value(); };
        auto c_run = [&] { return cpu::ops::resize::resize(image, o, mode).has_value(); };
        // Alternated, so that both see the same load.
        double s = 1e30, ref = 1e30;
        for (int r = 0; r < 2; ++r) {
          s = std::min(s, bench::best_ms(1, s_run));
          ref = std::min(ref, bench::best_ms(1, c_run));
        }
        std::printf("%s_%u %s %.3f %.3f\n", fname, side, layout, s, ref);
      }
  }
  return 0;
}
