// The vectorised reduce, thumbnail, contain, fit and pad against the CPU
// reference entries: 4096 × 4096 "RGB" and "RGBA" reduced by 2, 3 and 4, and
// a 4000 × 3000 "RGB" image to a 256² thumbnail, contained and fitted into
// 256², padded into 256 × 512. Prints "name layout simd-ms cpu-ms" lines,
// best of runs. With the argument "one" the process first pins itself to the
// processor it runs on, so the CPU reference runs on a single worker.

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/fit.h"
#include "quarne/compute/pool_cpu/ops/pad.h"
#include "quarne/compute/pool_cpu/ops/reduce.h"
#include "quarne/compute/pool_simd/frame_resize.h"
#include "quarne/compute/pool_simd/reduce.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu::ops;
using quarne::PipelineOp;
using quarne::ResampleFilter;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

template <class S, class C>
void row(const char* name, const char* layout, S s_run, C c_run) {
  // Alternated, so that both see the same load.
  double s = 1e30, ref = 1e30;
  for (int r = 0; r < 2; ++r) {
    s = std::min(s, bench::best_ms(2, s_run));
    ref = std::min(ref, bench::best_ms(1, c_run));
  }
  std::printf("%s %s %.3f %.3f\n", name, layout, s, ref);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  for (unsigned c : {3u, 4u}) {
    const char* layout = c == 4 ? "RGBA" : "RGB";
    const std::optional<quarne::Mode> mode = quarne::mode_from_text(layout);
    const auto image = bench::pattern(4096, 4096, c, 31);
    for (std::uint32_t f : {2u, 3u, 4u}) {
      const PipelineOp o = op::Reduce{f, f};
      const std::string name = "reduce_" + std::to_string(f);
      row(name.c_str(), layout, [&] { return simd::simd_reduce(image, o, mode).has_value(); },
          [&] { return cpu::reduce::reduce(image, o, mode).has_value(); });
    }
  }
  const std::optional<quarne::Mode> mode = quarne::Mode::RGB;
  const auto photo = bench::pattern(4000, 3000, 3, 31);
  const PipelineOp thumb = op::Thumbnail{ResampleFilter::Bicubic, 256, 256};
  row("thumbnail_256", "RGB", [&] { return simd::simd_thumbnail(photo, thumb, mode).has_value(); },
      [&] { return cpu::reduce::thumbnail(photo, thumb, mode).has_value(); });
  const PipelineOp contain = op::Contain{ResampleFilter::Bicubic, 256, 256};
  row("contain_256", "RGB", [&] { return simd::simd_contain(photo, contain, mode).has_value(); },
      [&] { return cpu::fit::contain(photo, contain, mode).has_value(); });
  const PipelineOp fit = op::Fit{ResampleFilter::Bicubic, 256, 256, 0.0, {0.5, 0.5}};
  row("fit_256", "RGB", [&] { return simd::simd_fit(photo, fit, mode).has_value(); },
      [&] { return cpu::fit::fit(photo, fit, mode).has_value(); });
  const PipelineOp pad = op::Pad{ResampleFilter::Bicubic, 256, 512, 0x204060, {0.5, 0.5}};
  row("pad_256x512", "RGB", [&] { return simd::simd_pad(photo, pad, mode).has_value(); },
      [&] { return cpu::imageops::pad(photo, pad, mode).has_value(); });
  return 0;
}
