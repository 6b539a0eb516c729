// The vectorised Rotate and Transform on a 4096 × 4096 "RGBA" image against
// the CPU reference entries: a 30-degree rotation and the same inverse map as
// an affine transform, nearest and bilinear, and a perspective, nearest.
// Prints "name layout simd-ms cpu-ms" lines, best of runs. With the argument
// "one" the process first pins itself to the processor it runs on, so the
// CPU reference runs on a single worker.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/rotate.h"
#include "quarne/compute/pool_simd/transform.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu;
using quarne::PipelineOp;
using quarne::ResampleFilter;
using quarne::TransformMethod;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 3;

using Fn = quarne::Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&,
                                            const std::optional<quarne::Mode>&);

op::Rotate rotation(ResampleFilter f) {
  op::Rotate r;
  r.angle = 30;
  r.filter = f;
  r.nearest = f == ResampleFilter::Nearest;
  return r;
}

op::Transform transform(TransformMethod m, ResampleFilter f, std::vector<double> data) {
  op::Transform t;
  t.method = m;
  t.filter = f;
  t.width = W;
  t.height = H;
  t.fill_color = 0;
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const auto image = bench::pattern(W, H, 4, 31);
  // The rotation's own inverse map, as an affine transform.
  const auto g = *simd::simd_rotate_geometry(W, H, false, std::nullopt, std::nullopt, 30);
  const std::vector<double> m = {g.a, g.b, g.c, g.d, g.e, g.f};
  const std::vector<double> p = {0.9, 0.1, 30, -0.05, 1.1, 20, 0.00002, 0.00003};
  struct Case {
    const char* name;
    Fn simd;
    Fn cpu;
    PipelineOp op;
  };
  const Case cases[] = {
      {"rotate_nearest", simd::simd_rotate, cpu::geometry::rotate, rotation(ResampleFilter::Nearest)},
      {"rotate_bilinear", simd::simd_rotate, cpu::geometry::rotate, rotation(ResampleFilter::Bilinear)},
      {"affine_nearest", simd::simd_transform, cpu::ops::effects::transform,
       transform(TransformMethod::Affine, ResampleFilter::Nearest, m)},
      {"affine_bilinear", simd::simd_transform, cpu::ops::effects::transform,
       transform(TransformMethod::Affine, ResampleFilter::Bilinear, m)},
      {"perspective_nearest", simd::simd_transform, cpu::ops::effects::transform,
       transform(TransformMethod::Perspective, ResampleFilter::Nearest, p)},
  };
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;
  for (const Case& k : cases) {
    auto run = [&](Fn f) { return [&, f] { return f(image, k.op, mode).has_value(); }; };
    double s = 1e30, ref = 1e30;
    for (int r = 0; r < 2; ++r) {
      s = std::min(s, bench::best_ms(RUNS, run(k.simd)));
      ref = std::min(ref, bench::best_ms(RUNS, run(k.cpu)));
    }
    std::printf("%s RGBA %.3f %.3f\n", k.name, s, ref);
  }
  return 0;
}
