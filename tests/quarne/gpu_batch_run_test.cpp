// The general GPU road on a fake device: chunks share the ping-pong image
// buffers, the result is read back once, and a device failure ends the batch.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/batch_run.h"

namespace quarne::compute::pool_gpu {
namespace {

using testing::FakeBuffer;
using testing::FakeGpu;

// RGBA Invert: every byte of the input word flipped into the output.
void invert_kernel(std::vector<FakeBuffer*>& bound, std::uint32_t, std::uint32_t, std::uint32_t) {
  auto& in = bound[0]->bytes;
  auto& out = bound[1]->bytes;
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = 255 - in[i];
}

raster::DynamicImage small_rgba() {
  raster::ByteSamples bytes(24);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11);
  return raster::DynamicImage(*raster::Rgba8Buffer::from_raw(3, 2, std::move(bytes)));
}

TEST(GpuBatchRun, ChunksShareTheImageBuffersAndReadBackOnce) {
  FakeGpu gpu;
  gpu.device->kernels["Invert"] = invert_kernel;
  const raster::DynamicImage image = small_rgba();
  for (std::size_t n : {1u, 256u, 257u, 301u}) {
    const std::vector<PipelineOp> ops(n, op::Invert{});
    const int submits = gpu.device->submits;
    const std::size_t maps = gpu.device->mapped_sizes.size();
    auto out = run_gpu_batch(gpu.inner, ops, image, std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::uint8_t> expected(image.as_bytes().begin(), image.as_bytes().end());
    if (n % 2 == 1)
      for (auto& b : expected) b = 255 - b;
    EXPECT_TRUE(std::ranges::equal(out->as_bytes(), expected)) << n;
    // One submission per chunk of at most 256 operations, one mapping.
    EXPECT_EQ(gpu.device->submits - submits, n > 256 ? 2 : 1) << n;
    ASSERT_EQ(gpu.device->mapped_sizes.size() - maps, 1u) << n;
    EXPECT_EQ(gpu.device->mapped_sizes.back(), 24u) << n;
  }
}

TEST(GpuBatchRun, ADeviceFailureEndsTheBatchAndEmptiesThePools) {
  FakeGpu gpu;
  gpu.device->kernels["Invert"] = [&](std::vector<FakeBuffer*>& bound, std::uint32_t x,
                                      std::uint32_t y, std::uint32_t z) {
    invert_kernel(bound, x, y, z);
    gpu.inner.mark_failed("device lost mid-batch");
  };
  const std::vector<PipelineOp> ops(300, op::Invert{});
  auto out = run_gpu_batch(gpu.inner, ops, small_rgba(), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(out.error().message,
            "GPU device unavailable during GPU batch submission: device lost mid-batch");
  EXPECT_EQ(gpu.device->submits, 1);  // the second chunk never went out
  EXPECT_TRUE((*gpu.inner.working_pools.lock())->empty());
  EXPECT_TRUE((*gpu.inner.pipeline_cache.lock())->empty());
}

TEST(GpuBatchRun, AnEmptyBatchHasNothingToReadBack) {
  FakeGpu gpu;
  auto out = run_gpu_batch(gpu.inner, {}, small_rgba(), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "GPU batch produced no readback target");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
