// 4096 × 4096 "RGBA": a 30° bilinear rotation through the CPU Rotate entry
// and a nearest affine (30° with a slight scale) through the CPU Transform
// entry. Prints "name milliseconds" lines (best of runs).
#include <cmath>
#include <cstdio>
#include <random>

#include "bench_util.h"
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/raster/buffer.h"

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 3;

}  // namespace

int main() {
  std::mt19937 rng(5);
  quarne::raster::ByteSamples px(std::size_t{W} * H * 4);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  const quarne::raster::DynamicImage img(*quarne::raster::Rgba8Buffer::from_raw(W, H, std::move(px)));
  const std::optional<quarne::Mode> mode = quarne::Mode::RGBA;
  const quarne::PipelineOp rot(quarne::op::Rotate{.angle = 30, .filter = quarne::ResampleFilter::Bilinear});
  std::printf("rotate_bilinear %.3f\n", bench::best_ms(RUNS, [&] {
                return quarne::compute::pool_cpu::geometry::rotate(img, rot, mode).has_value();
              }));
  // The inverse map the Python side hands to cv2.warpAffine as well.
  const double t = 30 * 3.141592653589793 / 180, s = 1.1;
  const double m[6] = {s * std::cos(t), s * std::sin(t), -800, -s * std::sin(t), s * std::cos(t), 1600};
  std::printf("affine_nearest %.3f\n", bench::best_ms(RUNS, [&] {
                return quarne::compute::pool_cpu::ops::effects::op_transform(
                           img, W, H, quarne::TransformMethod::Affine, m,
                           quarne::ResampleFilter::Nearest, 0u, false, mode)
                    .has_value();
              }));
  return 0;
}
