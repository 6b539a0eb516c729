// What a batch costs the device and when it is kept on the host: the work
// of each operation (pixels times filter taps), kinds told apart by their
// filters, the pessimistic rate of a kind never measured, and kinds whose
// wait expired.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/compute/pool_gpu/throughput.h"

namespace quarne::compute::pool_gpu {
namespace {

using F = ResampleFilter;

struct Case {
  const char* name;
  std::vector<PipelineOp> ops;
  std::uint32_t width, height;
  std::uint64_t work;
};

TEST(GpuThroughput, WorkIsPixelsTimesTheSamplesEachReads) {
  const Case cases[] = {
      {"invert", {op::Invert{}}, 10, 20, 200},
      {"empty image counts one", {op::Invert{}}, 0, 20, 1},
      {"nearest rotation", {op::Rotate{.angle = 30, .filter = F::Nearest}}, 30, 20, 600},
      {"bilinear rotation: 2 x 2", {op::Rotate{.angle = 30, .filter = F::Bilinear}}, 30, 20,
       2400},
      {"bicubic rotation: 4 x 4", {op::Rotate{.angle = 30, .filter = F::Bicubic}}, 30, 20, 9600},
      {"bicubic rotation sampled nearest",
       {op::Rotate{.angle = 30, .filter = F::Bicubic, .nearest = true}}, 30, 20, 600},
      {"bicubic transform to 40 x 10",
       {op::Transform{.filter = F::Bicubic, .width = 40, .height = 10}}, 30, 20, 6400},
      // 50 x 50 by 4 taps across, then 50 x 25 by 4 taps down.
      {"bilinear halving", {op::Resize{.filter = F::Bilinear, .width = 50, .height = 25}}, 100,
       50, 15000},
      // Lanczos widened fivefold across (30 taps), not down (6 taps).
      {"lanczos across only", {op::Resize{.filter = F::Lanczos, .width = 20, .height = 50}}, 100,
       50, 20 * 50 * 30 + 20 * 50 * 6},
      {"nearest resize: the larger side", {op::Resize{.filter = F::Nearest, .width = 5, .height = 5}},
       100, 50, 5000},
      {"median 5", {op::MedianFilter{5}}, 10, 10, 2500},
      {"filter 3 x 3", {op::Filter3x3{}}, 10, 10, 900},
      {"box blur radius 2", {op::BoxBlur{2}}, 10, 10, 2500},
      {"box blur wider than the image", {op::BoxBlur{100}}, 3, 2, 6 * 7 * 5},
      {"two box passes", {op::BoxBlurSeparable{1.5f, 1, 2}}, 10, 10, 100 * 2 * (5 + 3)},
      {"gaussian radius 1.5: three passes a side", {op::GaussianBlur{1.5f}}, 10, 10,
       100 * 3 * (5 + 5)},
      {"invert then bicubic rotation",
       {op::Invert{}, op::Rotate{.angle = 30, .filter = F::Bicubic}}, 30, 20, 600 + 9600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_batch_work(c.ops, c.width, c.height), c.work) << c.name;
}

struct Admission {
  const char* name;
  std::vector<PipelineOp> ops;
  std::uint32_t width, height;
  std::string refusal;  // empty: admitted
};

void expect_admissions(const std::vector<Admission>& cases) {
  for (const Admission& c : cases)
    EXPECT_EQ(gpu_throughput_refusal(c.ops, c.width, c.height).value_or(""), c.refusal)
        << c.name;
}

// The measures are the process's: each test starts from none, on a 3 s wait.
struct GpuThroughputAdmission : ::testing::Test {
  void SetUp() override {
    set_gpu_wait_limit_seconds(3);
    reset_gpu_throughput();
  }
  void TearDown() override {
    set_gpu_wait_limit_seconds(0);
    reset_gpu_throughput();
  }
};

const std::vector<PipelineOp> INVERT = {op::Invert{}};
const std::vector<PipelineOp> NEAREST = {op::Rotate{.angle = 30, .filter = F::Nearest}};
const std::vector<PipelineOp> BICUBIC = {op::Rotate{.angle = 30, .filter = F::Bicubic}};

TEST_F(GpuThroughputAdmission, AKindNeverMeasuredIsEstimatedAtThePessimisticRate) {
  // 20 us a unit of work against half of the 3 s wait: below 75,000 units.
  expect_admissions({
      {"72,900 units: 1.458 s", INVERT, 270, 270, ""},
      {"78,400 units: 1.568 s", INVERT, 280, 280,
       "GPU device throughput: the batch would take about 1.6s of the 3s wait limit"},
      {"bicubic, 4,800 units", BICUBIC, 20, 15, ""},
      {"bicubic, 76,800 units", BICUBIC, 80, 60,
       "GPU device throughput: the batch would take about 1.5s of the 3s wait limit"},
  });
}

TEST_F(GpuThroughputAdmission, MeasuresOfOneFilterSayNothingOfAnother) {
  // The first batch of a kind compiles its shaders and is not a measure;
  // then 1 ms for 600 units.
  for (int i = 0; i < 2; ++i) record_gpu_batch_time(NEAREST, 30, 20, 1'000'000);
  expect_admissions({
      {"nearest, 2.4M units: 4 s by the line", NEAREST, 2000, 1200,
       "GPU device throughput: the batch would take about 4s of the 3s wait limit"},
      {"nearest, 600,000 units: 1 s by the line", NEAREST, 1000, 600, ""},
      {"bicubic of the same size: 9.6M units, never measured", BICUBIC, 1000, 600,
       "GPU device throughput: the batch would take about 192s of the 3s wait limit"},
  });
}

TEST_F(GpuThroughputAdmission, AnExpiredWaitKeepsItsKindAndSizeOnTheHost) {
  for (int i = 0; i < 2; ++i) record_gpu_batch_time(INVERT, 10, 10, 1'000);
  record_gpu_batch_expired(INVERT, 200, 100);
  const std::string outlasted =
      "GPU device throughput: a batch of this kind outlasted the 3s wait limit";
  expect_admissions({
      {"as much work", INVERT, 100, 200, outlasted},
      {"more work", INVERT, 300, 100, outlasted},
      {"less work, by the line", INVERT, 199, 100, ""},
      {"another kind", NEAREST, 200, 100, ""},
  });
  // A kind first met by its expiry: a batch with less work is still
  // estimated, here at the pessimistic rate.
  record_gpu_batch_expired(BICUBIC, 20, 10);
  expect_admissions({{"bicubic, 2,400 units", BICUBIC, 15, 10, ""},
                     {"bicubic, 3,200 units", BICUBIC, 20, 10, outlasted}});
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
