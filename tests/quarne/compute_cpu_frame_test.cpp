// The CPU pool's batch frame: registry entries, records and resource accounting.
#include <gtest/gtest.h>

#include "compute_test_pools.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_cpu {
namespace {

using compute::testing::ScopedTelemetry;
using compute::testing::bytes_of;
using compute::testing::grey;

TEST(ComputeCpuFrame, EmptyBatchCopiesAndStoresTheInputRecord) {
  ScopedTelemetry t;
  auto img = grey({4, 5, 6});
  auto r = execute_cpu_batch({}, img, Mode::L);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), bytes_of(img));
  auto res = take_pipeline_resource_telemetry();
  ASSERT_TRUE(res);
  ResourceTelemetry expected;
  expected.host_buffer_count = 1;
  expected.host_buffer_bytes = 3;
  expected.peak_live_host_bytes = 3;
  EXPECT_EQ(*res, expected);
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});
}

TEST(ComputeCpuFrame, FailingEntryFailsAfterClosingItsRecord) {
  ScopedTelemetry t;
  auto img = grey({1});
  op::DrawRoundedRect inverted;
  inverted.x1 = -1;
  const std::vector<PipelineOp> ops{inverted, op::Flip{}};
  auto r = execute_cpu_batch(ops, img, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(r.error().message, "x1 must be greater than or equal to x0");
  EXPECT_FALSE(take_pipeline_resource_telemetry());
  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 1u);
  EXPECT_EQ(taken.operations[0].operation, "DrawRoundedRect");
  EXPECT_EQ(taken.operations[0].path, "cpu");
}

TEST(ComputeCpuFrame, PoolSlots) {
  CpuPool pool;
  EXPECT_EQ(pool.name(), Backend::Cpu);
  EXPECT_EQ(pool.priority(), 0);
  auto s = pool.supports(op::Invert{});
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s);
}

}  // namespace
}  // namespace quarne::compute::pool_cpu
