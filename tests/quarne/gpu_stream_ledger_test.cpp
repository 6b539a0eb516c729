// The streaming executor's budget ledger and reservations: admission tests,
// splits and shrinks that never grow a credit or wrap the ledger, and a
// poisoned mutex that leaves the values usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "quarne/compute/pool_gpu/stream/batch_error.h"
#include "quarne/compute/pool_gpu/stream/ledger.h"

namespace quarne::compute::pool_gpu::stream {
namespace {

using Pair = std::pair<unsigned long long, unsigned long long>;
Pair in_use(const UsageHandle& u) {
  auto v = u->values();
  return Pair{v.gpu_in_use, v.host_in_use};
}

TEST(StreamLedger, ReserveFitsAtTheLimitAndRefusesBeyondIt) {
  auto u = std::make_shared<Usage>(100, 50);
  auto a = Credit::reserve(u, 60, 20, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(in_use(u), std::make_pair(60ull, 20ull));
  // Exactly filling both limits is admitted; one byte more is not.
  EXPECT_FALSE(Credit::reserve(u, 41, 30, true));
  EXPECT_FALSE(Credit::reserve(u, 40, 31, true));
  EXPECT_FALSE(Credit::reserve(u, 40, 30, false));  // no job room
  EXPECT_FALSE(Credit::reserve(u, UINT64_MAX, 0, true));
  EXPECT_EQ(in_use(u), std::make_pair(60ull, 20ull));  // refusals change nothing
  {
    auto b = Credit::reserve(u, 40, 30, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(in_use(u), std::make_pair(100ull, 50ull));
  }
  EXPECT_EQ(in_use(u), std::make_pair(60ull, 20ull));
  a.reset();
  EXPECT_EQ(in_use(u), std::make_pair(0ull, 0ull));
}

TEST(StreamLedger, SplitAndShrinkMoveBytesWithoutChangingTotals) {
  auto u = std::make_shared<Usage>(1000, 1000);
  auto c = *Credit::reserve(u, 300, 200, true);
  Credit part = c.split(100, 50);
  EXPECT_EQ(part.gpu(), 100u);
  EXPECT_EQ(c.host(), 150u);
  EXPECT_EQ(in_use(u), std::make_pair(300ull, 200ull));
  c.shrink_to(0, 100);
  EXPECT_EQ(in_use(u), std::make_pair(100ull, 150ull));
  // A shrink target above what is held keeps the held amount: no growth.
  c.shrink_to(500, 500);
  EXPECT_EQ(c.gpu(), 0u);
  EXPECT_EQ(c.host(), 100u);
  EXPECT_EQ(in_use(u), std::make_pair(100ull, 150ull));
  Credit moved = std::move(part);
  EXPECT_EQ(in_use(u), std::make_pair(100ull, 150ull));
  moved = Credit::reserve(u, 0, 0, true).value();  // the old amount goes back
  EXPECT_EQ(in_use(u), std::make_pair(0ull, 100ull));
}

TEST(StreamLedger, OversizedSplitTakesWhatIsHeldAndWarns) {
  auto u = std::make_shared<Usage>(1000, 1000);
  test_support::LogCapture log(common::log::Level::Warn, "compute::gpu");
  {
    auto c = *Credit::reserve(u, 16, 32, true);
    Credit part = c.split(64, 8);
    EXPECT_EQ(part.gpu(), 16u);
    EXPECT_EQ(part.host(), 8u);
    EXPECT_EQ(c.gpu(), 0u);
    EXPECT_EQ(c.host(), 24u);
    EXPECT_EQ(in_use(u), std::make_pair(16ull, 32ull));
  }
  EXPECT_EQ(in_use(u), std::make_pair(0ull, 0ull));  // never wrapped below 0
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("64 GPU and 8 host"), std::string::npos);
}

TEST(StreamLedger, PoisonedMutexStillServesItsValues) {
  auto u = std::make_shared<Usage>(10, 10);
  auto c = Credit::reserve(u, 4, 4, true);
  u->poison();
  EXPECT_EQ(in_use(u), std::make_pair(4ull, 4ull));
  EXPECT_TRUE(Credit::reserve(u, 6, 6, true));  // reserved and dropped again
  c.reset();
  EXPECT_EQ(in_use(u), std::make_pair(0ull, 0ull));
}

TEST(StreamLedger, KeyCostsAndKindNames) {
  EXPECT_EQ(key_host_cost(InputKey{}), 8u);
  EXPECT_EQ(key_host_cost(InputKey{std::uint64_t{7}}), 8u);
  EXPECT_EQ(key_host_cost(InputKey{std::string("h\xc3\xa9llo")}), 6u);
  EXPECT_EQ(batch_error_kind_name(BatchErrorKind::QueueFull), "QueueFull");
  EXPECT_EQ(batch_error_kind_name(BatchErrorKind::Execution), "Execution");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::stream
