// The tiled "F" resize submissions on the fake device: one tile's dispatch,
// bindings and recorded work, and the bounded wait for the queue.
#include <gtest/gtest.h>

#include <array>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;

std::uint64_t recorded_workgroups() {
  ShaderCoverage& c = GPU_SHADER_COVERAGE.get();
  std::lock_guard lock(c.mutex);
  const auto it = c.records.find({"__internal_resize_h", "resize_convolution_h.wgsl"});
  return it == c.records.end() ? 0 : it->second.workgroups;
}

TEST(GpuTiledFResize, ATileDispatchesOneColumnOfRowGroupsAndRecordsItsWork) {
  FakeGpu gpu;
  auto pipe_object = std::make_shared<FakeObject>();
  pipe_object->label = "__internal_resize_h";
  CachedPipeline pipe;
  pipe.variant = "__internal_resize_h";
  pipe.shader_file = "resize_convolution_h.wgsl";
  pipe.pipeline = pipe_object;
  pipe.bind_group_layout = std::make_shared<FakeObject>();
  pipe.binding_count = 4;
  struct Seen {
    std::uint32_t x, y;
    std::vector<FakeBuffer*> bound;
  };
  std::vector<Seen> seen;
  gpu.device->kernels["__internal_resize_h"] = [&](std::vector<FakeBuffer*>& bound,
                                                   std::uint32_t x, std::uint32_t y,
                                                   std::uint32_t z) {
    EXPECT_EQ(z, 1u);
    seen.push_back({x, y, bound});
  };
  std::vector<BufferPtr> owned;
  std::array<GpuBuffer*, 4> buffers{};
  for (std::size_t i = 0; i < 4; ++i) {
    owned.push_back(gpu.device->create_buffer("tile", 64 * (i + 1), USAGE_STORAGE));
    buffers[i] = owned.back().get();
  }

  const bool was_on = GPU_SHADER_COVERAGE_ENABLED.exchange(true);
  const std::uint64_t before = recorded_workgroups();
  ASSERT_TRUE(gpu.inner.submit_f_resize_tile(pipe, buffers, 8, 33));
  EXPECT_EQ(recorded_workgroups(), before + 3);
  // A tile without columns still submits, with no workgroups, and records
  // no work.
  ASSERT_TRUE(gpu.inner.submit_f_resize_tile(pipe, buffers, 0, 16));
  EXPECT_EQ(recorded_workgroups(), before + 3);
  GPU_SHADER_COVERAGE_ENABLED.store(was_on);

  EXPECT_EQ(gpu.device->submits, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].x, 1u);
  EXPECT_EQ(seen[0].y, 3u);
  EXPECT_EQ(seen[1].x, 0u);
  EXPECT_EQ(seen[1].y, 1u);
  ASSERT_EQ(seen[0].bound.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[0].bound[i], buffers[i]) << i;

  // A recorded failure surfaces through the poll after the submission.
  gpu.inner.mark_failed("Device lost");
  auto r = gpu.inner.submit_f_resize_tile(pipe, buffers, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "GPU device unavailable during GPU tiled F resize submission: Device lost");
}

TEST(GpuTiledFResize, TheQueueWaitIsBounded) {
  const std::string step = "GPU device unavailable during GPU tiled F resize bounded queue: ";
  {
    // The device runs the queue: the marker is cleared behind the tiles,
    // mapped and given back.
    FakeGpu gpu;
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    ASSERT_TRUE(gpu.inner.wait_for_tiled_f_resize_queue(*marker));
    EXPECT_EQ(gpu.device->submits, 1);
    EXPECT_EQ(gpu.device->clears, 1);
    EXPECT_EQ(gpu.device->unmaps, 1);
  }
  {
    // A stalled device fails after the 30 s of every other wait, instead of
    // blocking the caller.
    FakeGpu gpu;
    gpu.device->outcome = MapOutcome::Never;
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    const std::uint64_t start = gpu.clock.now;
    auto r = gpu.inner.wait_for_tiled_f_resize_queue(*marker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, step +
                                     "GPU tiled F resize bounded queue timed out after 30s: "
                                     "device did not complete the submission");
    EXPECT_EQ(gpu.clock.now - start, 30'000'000'000ull);
    EXPECT_TRUE(gpu.device->destroyed);
  }
  {
    // A device that failed before the wait is not waited for.
    FakeGpu gpu;
    gpu.inner.mark_failed("Device lost");
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    auto r = gpu.inner.wait_for_tiled_f_resize_queue(*marker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, step + "Device lost");
    EXPECT_EQ(gpu.device->submits, 0);
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
