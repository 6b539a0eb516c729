// Times the GPU batch policy's host-side work before any device call (the
// rewrite of the batch and its admission, with the brightness, sharpness
// and constant-image replays) against the CPU pool computing the same batch
// on a 1024 x 1024 image. Prints one line per batch.
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/normalise.h"
#include "quarne/compute/pool_gpu/preflight.h"

using namespace quarne;
using bench::best_ms;

namespace {

template <class B>
raster::DynamicImage image(std::uint32_t side, bool uniform) {
  auto b = B::create(side, side);
  raster::DynamicImage img(std::move(*b));
  auto bytes = *img.as_bytes_mut();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uniform ? 90 : static_cast<std::uint8_t>(i * 31);
  return img;
}

// The rewrite, the parameter replays and the preflight checks of a batch.
bool preflight(const std::vector<PipelineOp>& ops, const raster::DynamicImage& img) {
  auto b = compute::pool_gpu::normalise_gpu_batch(ops, img, std::nullopt);
  if (!b) return false;
  (void)compute::pool_gpu::validate_gpu_operations(b->ops, img, std::nullopt);
  return static_cast<bool>(compute::pool_gpu::gpu_preflight(b->ops, img, std::nullopt));
}

}  // namespace

int main() {
  const auto rgb = image<raster::Rgb8Buffer>(1024, false);
  const auto flat = image<raster::Luma8Buffer>(1024, true);
  struct Case {
    const char* name;
    std::vector<PipelineOp> ops;
    const raster::DynamicImage* img;
  };
  const Case cases[] = {
      {"brightness 1.3 (256-value replay), RGB", {op::Brightness{1.3}}, &rgb},
      {"sharpness 1.7 (65,536-pair replay), RGB", {op::Sharpness{1.7}}, &rgb},
      {"gaussian blur 2 of a constant image (2^20-pixel scan), L", {op::GaussianBlur{2.0f}}, &flat},
      {"invert, RGB", {op::Invert{}}, &rgb},
  };
  const compute::BackendImpl* cpu = compute::pool_for(Backend::Cpu);
  for (const Case& c : cases) {
    const double pre = best_ms(5, [&] { return preflight(c.ops, *c.img); });
    const double host = best_ms(3, [&] {
      return static_cast<bool>(cpu->execute_batch(c.ops, *c.img, std::nullopt));
    });
    std::printf("%s: preflight %.3f ms per batch, cpu %.3f ms, preflight/cpu %.3f\n", c.name, pre,
                host, pre / host);
  }
  return 0;
}
