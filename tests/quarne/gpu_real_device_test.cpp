// The process's device on the real layer (the CPU Vulkan device that
// scripts/install-deps provides).
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/mod.h"

namespace quarne::compute::pool_gpu {
namespace {

TEST(GpuRealDevice, ReadsBackThroughAPooledStagingBuffer) {
  setenv("NODEVICE_SELECT", "1", 0);
  auto inner = GpuPool::ensure_init();
  ASSERT_TRUE(inner) << inner.error().message;
  GpuInner& g = **inner;
  EXPECT_FALSE(g.mappable_primary());
  ASSERT_TRUE(g.ensure_healthy("GPU batch start"));

  auto set = g.acquire_buffers(64);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->buf_a->size(), 256u);
  auto target = g.prepare_readback(*set->buf_a, 256);
  ASSERT_TRUE(target && target->staging);
  // A new buffer reads as zeros.
  auto bytes = g.readback_bytes(256, target->buffer());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(256, 0));
  // Out-of-range mapping is refused before it reaches the layer.
  auto bad = g.wait_for_buffer_mapping(257, target->buffer(), MapMode::Read, "GPU readback");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);

  g.recycle_staging(std::move(*target->staging));
  g.recycle_buffers(std::move(*set));
  EXPECT_EQ((*g.staging_pools.lock())->size(), 1u);
  EXPECT_EQ((*g.working_pools.lock())->size(), 1u);
  EXPECT_EQ(g.failure_detail(), std::nullopt);

  // The pool asks the device and still admits nothing.
  GpuPool pool;
  auto s = pool.supports(PipelineOp(op::Invert{}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(pool.priority(), 100);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
