// The vectorised byte movers (transposes, flip, mirror, a strided crop, an
// offset) on 4096 × 4096 "L" and "RGBA" images against the CPU reference
// entries. Prints "name layout simd-ms cpu-ms" lines, best of runs. With the
// argument "one" the process first pins itself to the processor it runs on,
// so the CPU reference runs on a single worker.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/geometry/crop.h"
#include "quarne/compute/pool_cpu/geometry/transpose.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/imageops.h"
#include "quarne/compute/pool_simd/crop.h"
#include "quarne/compute/pool_simd/flip.h"
#include "quarne/compute/pool_simd/offset.h"
#include "quarne/compute/pool_simd/transpose.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu;
using quarne::PipelineOp;
using quarne::TransposeMethod;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 5;

using Fn = quarne::Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&,
                                            const std::optional<quarne::Mode>&);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  for (unsigned c : {1u, 4u}) {
    const char* layout = c == 1 ? "L" : "RGBA";
    const auto image = bench::pattern(W, H, c, 31);
    struct Case {
      const char* name;
      Fn simd;
      Fn cpu;
      PipelineOp op;
    };
    const Case cases[] = {
        {"rotate_90", simd::simd_transpose, cpu::geometry::transpose, op::Transpose{TransposeMethod::Rotate90}},
        {"rotate_180", simd::simd_transpose, cpu::geometry::transpose, op::Transpose{TransposeMethod::Rotate180}},
        {"rotate_270", simd::simd_transpose, cpu::geometry::transpose, op::Transpose{TransposeMethod::Rotate270}},
        {"transpose", simd::simd_transpose, cpu::geometry::transpose, op::Transpose{TransposeMethod::Transpose}},
        {"transverse", simd::simd_transpose, cpu::geometry::transpose, op::Transpose{TransposeMethod::Transverse}},
        {"flip", simd::simd_flip, cpu::ops::imageops::flip, op::Flip{}},
        {"mirror", simd::simd_mirror, cpu::ops::imageops::mirror, op::Mirror{}},
        {"crop", simd::simd_crop, cpu::geometry::crop, op::Crop{{101, 77, 4001, 3999}}},
        {"offset", simd::simd_offset, cpu::ops::chops::offset, op::Offset{1237, -611}},
    };
    for (const Case& k : cases) {
      auto run = [&](Fn f) { return [&, f] { return f(image, k.op, std::nullopt).has_value(); }; };
      // Alternated, so that both see the same load.
      double s = 1e30, ref = 1e30;
      for (int r = 0; r < 3; ++r) {
        s = std::min(s, bench::best_ms(RUNS, run(k.simd)));
        ref = std::min(ref, bench::best_ms(RUNS, run(k.cpu)));
      }
      std::printf("%s %s %.3f %.3f\n", k.name, layout, s, ref);
    }
  }
  return 0;
}
