// How a GPU batch is cut into submissions by its memory, work and
// operation-count bounds.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/chunked.h"

namespace quarne::compute::pool_gpu {
namespace {

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// One row of the table. The bytes and work estimates are matched by index, one pair per operation,
// and expected holds half-open index ranges: {256, 300} covers the last 44 of 300 operations.
struct ChunkCase {
  std::string name;
  std::vector<std::uint64_t> bytes;
  std::vector<std::uint64_t> work;
  std::vector<GpuChunk> expected;
};

std::vector<std::uint64_t> repeat(std::size_t n, std::uint64_t v) { return std::vector(n, v); }

// A sum equal to a bound stays in one chunk and one unit more cuts: B - 10 plus 10 gives {0, 2},
// plus 11 gives {0, 1} and {1, 2}. The row with B + 1 shows that an operation too large for any
// chunk still gets one to itself.
TEST(GpuChunked, CutsAtEachBound) {
  const std::uint64_t B = GPU_CHUNK_MAX_BYTES, W = GPU_CHUNK_MAX_WORK;
  const std::vector<ChunkCase> cases = {
      {"300 cheap ops", repeat(300, 256), repeat(300, 1), {{0, 256}, {256, 300}}},
      {"exactly 256 ops", repeat(256, 0), repeat(256, 0), {{0, 256}}},
      {"bytes exactly at the bound", {B - 10, 10}, {1, 1}, {{0, 2}}},
      {"one byte more splits", {B - 10, 11}, {1, 1}, {{0, 1}, {1, 2}}},
      {"work exactly at the bound", {1, 1}, {W - 1, 1}, {{0, 2}}},
      {"one work item more splits", {1, 1}, {W - 1, 2}, {{0, 1}, {1, 2}}},
      {"a lone op over both bounds runs alone", {1, B + 1, 1}, {1, W + 1, 1},
       {{0, 1}, {1, 2}, {2, 3}}},
      {"a breaking op opens the next chunk", {B / 2, B / 2, 1, 1}, {1, 1, 1, 1},
       {{0, 2}, {2, 4}}},
      {"saturating sums still split", {MAX64, MAX64}, {MAX64, MAX64}, {{0, 1}, {1, 2}}},
      {"one op", {0}, {0}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    auto r = plan_gpu_chunks(c.bytes, c.work);
    // The assertion stops the test before *r is read from a failed plan; the streamed r.error() is
    // evaluated only on that failure.
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// No operations is an error, not an empty list of chunks.
TEST(GpuChunked, RefusesEmptyAndInconsistentPlans) {
  const std::vector<std::uint64_t> one = {1}, two = {1, 1}, none;
  auto empty = plan_gpu_chunks(none, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "GPU batch produced no readback target");
  auto uneven = plan_gpu_chunks(one, two);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().message,
            "GPU chunk scheduling made no progress because its estimates are inconsistent");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
