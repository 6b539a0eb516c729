// What a batch costs the device and when it is kept on the host: the work
// of each operation (pixels times filter taps), kinds told apart by their
// filters, the pessimistic rate of a kind never measured, a kind's fixed
// cost and rate, kinds whose wait expired, when a kind is sampled (again),
// kinds kept apart by their road, and the samples of its own work it is
// timed on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quarne/compute/pool_gpu/batch_road.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/throughput.h"
#include "quarne/compute/pool_gpu/work_sample.h"
#include "raster_test_util.h"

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

// The road of batches whose kind has no other.
constexpr std::string_view ANY_ROAD = "";

struct Admission {
  const char* name;
  std::vector<PipelineOp> ops;
  std::uint32_t width, height;
  std::string refusal;  // empty: admitted
};

void expect_admissions(const std::vector<Admission>& cases) {
  for (const Admission& c : cases)
    EXPECT_EQ(gpu_throughput_refusal(c.ops, ANY_ROAD, c.width, c.height).value_or(""), c.refusal)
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
const std::vector<PipelineOp> MIRROR = {op::Mirror{}};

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
  for (int i = 0; i < 2; ++i) record_gpu_batch_time(NEAREST, ANY_ROAD, 30, 20, 1'000'000);
  expect_admissions({
      {"nearest, 2.4M units: 4 s by the line", NEAREST, 2000, 1200,
       "GPU device throughput: the batch would take about 4s of the 3s wait limit"},
      {"nearest, 600,000 units: 1 s by the line", NEAREST, 1000, 600, ""},
      {"bicubic of the same size: 9.6M units, never measured", BICUBIC, 1000, 600,
       "GPU device throughput: the batch would take about 192s of the 3s wait limit"},
  });
}

TEST_F(GpuThroughputAdmission, AnExpiredWaitKeepsItsKindAndSizeOnTheHost) {
  for (int i = 0; i < 2; ++i) record_gpu_batch_time(INVERT, ANY_ROAD, 10, 10, 1'000);
  record_gpu_batch_expired(INVERT, ANY_ROAD, 200, 100);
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
  record_gpu_batch_expired(BICUBIC, ANY_ROAD, 20, 10);
  expect_admissions({{"bicubic, 2,400 units", BICUBIC, 15, 10, ""},
                     {"bicubic, 3,200 units", BICUBIC, 20, 10, outlasted}});
}

// The first batch of a kind builds its shaders and is not a measure.
using Run = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>;  // width, height, ns

void record_times(const std::vector<PipelineOp>& ops, std::initializer_list<Run> runs,
                  std::string_view road = ANY_ROAD) {
  record_gpu_batch_time(ops, road, 1, 1, 1'000'000'000);
  for (const auto& [w, h, ns] : runs) record_gpu_batch_time(ops, road, w, h, ns);
}

TEST_F(GpuThroughputAdmission, TheFixedCostOfSmallBatchesIsNotTakenForARate) {
  // Small inverts, all about 1 ms whatever their size: no rate yet. The
  // largest one scaled up bounds a larger batch, here 600 x 600 by 1.2 ms /
  // 256 units.
  record_times(INVERT, {{1, 1, 1'000'000}, {4, 4, 1'100'000}, {16, 16, 1'200'000}});
  expect_admissions({
      {"no larger than one measured: what it took", INVERT, 3, 5, ""},
      {"600 x 600 scaled from 16 x 16", INVERT, 600, 600,
       "GPU device throughput: the batch would take about 1.7s of the 3s wait limit"},
  });
  EXPECT_FALSE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 16, 16));
  // A batch whose work outweighs the fixed cost: 5 ms for 65,536 units,
  // 4 ms of them past the fixed cost.
  record_gpu_batch_time(INVERT, ANY_ROAD, 256, 256, 5'000'000);
  EXPECT_TRUE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 256, 256));
  EXPECT_TRUE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 200, 200))
      << "no larger than the one measured";
  EXPECT_FALSE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 300, 300)) << "larger";
  // 1 ms + 359,999 units at 4 ms / 65,535 units.
  EXPECT_NEAR(gpu_estimate_seconds(INVERT, ANY_ROAD, 600, 600),
              0.001 + 359'999 * (0.004 / 65'535), 1e-9);
  EXPECT_NEAR(gpu_estimate_seconds(INVERT, ANY_ROAD, 100, 100),
              0.001 + 9'999 * (0.004 / 65'535), 1e-9);
  expect_admissions({{"600 x 600 by the rate", INVERT, 600, 600, ""},
                     {"7,000 x 7,000 by the rate: 2.99 s", INVERT, 7000, 7000,
                      "GPU device throughput: the batch would take about 3s of the 3s wait "
                      "limit"}});
}

TEST_F(GpuThroughputAdmission, ARateIsTakenFromBatchesNearTheSize) {
  // Per unit of work, the 2048 x 2048 batch ran four times slower than the
  // 256 x 256 one (the device's caches): a batch larger than both is
  // estimated by the one within a sixteenth of its size, a smaller one by
  // the fastest near it.
  record_times(INVERT, {{16, 16, 1'000'000}, {256, 256, 5'000'000}, {2048, 2048, 1'000'000'000}});
  const double small = 0.004 / (65'536 - 256), large = 0.999 / (4'194'304 - 256);
  EXPECT_NEAR(gpu_estimate_seconds(INVERT, ANY_ROAD, 4096, 4096),
              0.001 + (16'777'216 - 256) * large, 1e-9);
  EXPECT_NEAR(gpu_estimate_seconds(INVERT, ANY_ROAD, 300, 300),
              0.001 + (90'000 - 256) * small, 1e-9);
  EXPECT_TRUE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 2048, 2048));
}

TEST_F(GpuThroughputAdmission, TheFastestTimeOfASizeStands) {
  record_times(INVERT, {{16, 16, 1'000'000}, {256, 256, 5'000'000}});
  const double before = gpu_estimate_seconds(INVERT, ANY_ROAD, 2000, 2000);
  // A busy moment: the same sizes, and larger ones, far slower.
  record_gpu_batch_time(INVERT, ANY_ROAD, 256, 256, 900'000'000);
  record_gpu_batch_time(INVERT, ANY_ROAD, 16, 16, 80'000'000);
  record_gpu_batch_time(INVERT, ANY_ROAD, 300, 300, 1'000'000'000);
  EXPECT_EQ(gpu_estimate_seconds(INVERT, ANY_ROAD, 2000, 2000), before);
  EXPECT_EQ(gpu_estimate_seconds(INVERT, ANY_ROAD, 16, 16), 0.001);
  // A quieter one: a faster run lowers the estimate.
  record_gpu_batch_time(INVERT, ANY_ROAD, 256, 256, 4'500'000);
  EXPECT_NEAR(gpu_estimate_seconds(INVERT, ANY_ROAD, 2000, 2000),
              0.001 + (4'000'000 - 256) * (0.0035 / (65'536 - 256)), 1e-9);
  EXPECT_LT(gpu_estimate_seconds(INVERT, ANY_ROAD, 2000, 2000), before);
}

TEST_F(GpuThroughputAdmission, ManySizesKeptFewerStillBoundEachSizeByItsOwnTime) {
  // Far more sizes than are kept, none outweighing the 1 ms fixed cost: each
  // size is estimated at no less than its own time, nor much more.
  const auto ns = [](std::uint64_t side) { return 1'000'000 + side * side; };
  record_gpu_batch_time(INVERT, ANY_ROAD, 1, 1, 1);
  for (std::uint32_t side = 10; side <= 1700; side += 10)
    record_gpu_batch_time(INVERT, ANY_ROAD, side, side, ns(side));
  for (std::uint32_t side = 10; side <= 1700; side += 10) {
    const double own = static_cast<double>(ns(side)) / 1e9;
    EXPECT_GE(gpu_estimate_seconds(INVERT, ANY_ROAD, side, side), own) << side;
    EXPECT_LE(gpu_estimate_seconds(INVERT, ANY_ROAD, side, side), 1.5 * own) << side;
  }
  EXPECT_FALSE(gpu_measures_tell_rate(INVERT, ANY_ROAD, 10, 10));
}

TEST_F(GpuThroughputAdmission, ARefusedKindIsSampledAgainAfterGrowingNumbersOfRefusals) {
  EXPECT_EQ(claim_gpu_sample(INVERT, ANY_ROAD, 270, 270), GpuSample::None) << "admitted as it is";
  EXPECT_EQ(claim_gpu_sample(INVERT, ANY_ROAD, 280, 280), GpuSample::First);
  // Refused again and again: sampled after 1, 2, 4, ... refusals, at most 64.
  std::vector<int> gaps;
  int since = 0;
  for (int i = 0; i < 700; ++i) {
    ++since;
    if (claim_gpu_sample(INVERT, ANY_ROAD, 2000, 1500) == GpuSample::Again) {
      gaps.push_back(since);
      since = 0;
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64, 64, 64}));
  // A sample that shows the device fast lets the kind through.
  record_times(INVERT, {{8, 8, 1'000'000}, {256, 256, 5'000'000}});
  EXPECT_EQ(claim_gpu_sample(INVERT, ANY_ROAD, 2000, 1500), GpuSample::None);
  EXPECT_EQ(gpu_throughput_refusal(INVERT, ANY_ROAD, 2000, 1500), std::nullopt);
  // A kind whose wait expired at this size is not sampled again.
  EXPECT_FALSE(gpu_kind_seen(BICUBIC, ANY_ROAD));
  record_gpu_batch_expired(BICUBIC, ANY_ROAD, 20, 10);
  EXPECT_TRUE(gpu_kind_seen(BICUBIC, ANY_ROAD));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(claim_gpu_sample(BICUBIC, ANY_ROAD, 2000, 1200), GpuSample::None);
  // A rate a test sets stands for every kind never measured, unsampled.
  set_gpu_unmeasured_rate(1e-6);
  EXPECT_EQ(claim_gpu_sample(MIRROR, ANY_ROAD, 4000, 3000), GpuSample::None);
  set_gpu_unmeasured_rate(0);
  // With the guard off nothing is sampled or refused.
  set_gpu_throughput_guard(false);
  EXPECT_EQ(claim_gpu_sample(MIRROR, ANY_ROAD, 4000, 3000), GpuSample::None);
  EXPECT_EQ(gpu_throughput_refusal(BICUBIC, ANY_ROAD, 2000, 1200), std::nullopt);
  set_gpu_throughput_guard(true);
  EXPECT_EQ(claim_gpu_sample(MIRROR, ANY_ROAD, 4000, 3000), GpuSample::First);
}

// A kind of its own for every k > 0: the bijective base-3 digits of k, each
// an operation.
std::vector<PipelineOp> nth_kind(std::uint64_t k) {
  const PipelineOp digits[] = {op::Invert{}, op::Mirror{}, op::Flip{}};
  std::vector<PipelineOp> ops;
  while (k > 0) {
    --k;
    ops.push_back(digits[k % 3]);
    k /= 3;
  }
  return ops;
}

TEST_F(GpuThroughputAdmission, PastItsBoundTheKindUsedLeastRecentlyIsForgottenAndLearntAgain) {
  const std::size_t bound = GPU_ESTIMATE_MAX_KINDS;
  record_times(BICUBIC, {{20, 15, 1'000'000}});
  const double learnt = gpu_estimate_seconds(BICUBIC, ANY_ROAD, 20, 15);
  EXPECT_EQ(learnt, 0.001);
  for (std::uint64_t k = 1; k < bound; ++k) record_gpu_batch_expired(nth_kind(k), ANY_ROAD, 1, 1);
  EXPECT_EQ(gpu_estimate_kind_count(), bound);
  // Asked about, the bicubic kind is no longer the least recently used.
  EXPECT_EQ(gpu_estimate_seconds(BICUBIC, ANY_ROAD, 20, 15), learnt);
  record_gpu_batch_expired(nth_kind(bound), ANY_ROAD, 1, 1);
  EXPECT_EQ(gpu_estimate_kind_count(), bound);
  EXPECT_FALSE(gpu_kind_seen(nth_kind(1), ANY_ROAD)) << "the least recently used went";
  EXPECT_TRUE(gpu_kind_seen(nth_kind(2), ANY_ROAD));
  EXPECT_EQ(gpu_estimate_seconds(BICUBIC, ANY_ROAD, 20, 15), learnt);
  // As many new kinds again: the bicubic kind goes too, and is estimated as
  // one never measured until it is measured again.
  for (std::uint64_t k = bound + 1; k <= 2 * bound; ++k)
    record_gpu_batch_expired(nth_kind(k), ANY_ROAD, 1, 1);
  EXPECT_EQ(gpu_estimate_kind_count(), bound);
  EXPECT_FALSE(gpu_kind_seen(BICUBIC, ANY_ROAD));
  EXPECT_EQ(gpu_estimate_seconds(BICUBIC, ANY_ROAD, 20, 15), 4'800 * UNMEASURED_NS_PER_WORK / 1e9);
  record_times(BICUBIC, {{20, 15, 1'000'000}});
  EXPECT_EQ(gpu_estimate_seconds(BICUBIC, ANY_ROAD, 20, 15), learnt);
  EXPECT_EQ(gpu_estimate_kind_count(), bound);
}

TEST_F(GpuThroughputAdmission, KindsDifferingOnlyInTheirRoadKeepSeparateMeasures) {
  // The same operation and filter (4 taps a pixel, 360,000 units at 300 x
  // 300) on two roads, say the shader's own map and host-computed positions.
  const std::vector<PipelineOp> ops = {op::Rotate{.angle = 30, .filter = F::Bilinear}};
  const std::string_view shader = "uniform", host = "geometry";
  record_times(ops, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, shader);
  EXPECT_TRUE(gpu_kind_seen(ops, shader));
  EXPECT_FALSE(gpu_kind_seen(ops, host));
  EXPECT_EQ(gpu_estimate_seconds(ops, shader, 300, 300), 0.009);
  // Never measured on the other road: 360,000 units at 20 us.
  EXPECT_EQ(gpu_estimate_seconds(ops, host, 300, 300), 7.2);
  EXPECT_EQ(claim_gpu_sample(ops, shader, 300, 300), GpuSample::None);
  EXPECT_EQ(claim_gpu_sample(ops, host, 300, 300), GpuSample::First);
  EXPECT_EQ(gpu_throughput_refusal(ops, shader, 300, 300), std::nullopt);
  EXPECT_EQ(gpu_throughput_refusal(ops, host, 300, 300).value_or(""),
            "GPU device throughput: the batch would take about 7.2s of the 3s wait limit");
  // Its own measures, far slower, and an expired wait, leave the first
  // road's as they were.
  record_times(ops, {{100, 100, 250'000'000}, {200, 200, 1'000'000'000}}, host);
  EXPECT_EQ(gpu_throughput_refusal(ops, host, 300, 300).value_or(""),
            "GPU device throughput: the batch would take about 2.3s of the 3s wait limit");
  record_gpu_batch_expired(ops, host, 250, 250);
  EXPECT_EQ(gpu_throughput_refusal(ops, host, 300, 300).value_or(""),
            "GPU device throughput: a batch of this kind outlasted the 3s wait limit");
  EXPECT_EQ(gpu_estimate_seconds(ops, shader, 300, 300), 0.009);
  EXPECT_EQ(gpu_throughput_refusal(ops, shader, 300, 300), std::nullopt);
  EXPECT_TRUE(gpu_measures_tell_rate(ops, shader, 300, 300));
  EXPECT_FALSE(gpu_measures_tell_rate(ops, host, 300, 300));
  EXPECT_EQ(gpu_estimate_kind_count(), 2u);
}

TEST_F(GpuThroughputAdmission, BeforeItsRoadIsKnownABatchIsJudgedByTheFastestRoadItCouldTake) {
  // 360,000 units of a bilinear rotation of RGB bytes ("s2m3"), on roads
  // the layout begins: never measured, 7.2 s at 20 us a unit.
  const std::vector<PipelineOp> ops = {op::Rotate{.angle = 30, .filter = F::Bilinear}};
  const std::string_view layout = "s2m3";
  const auto before = [&](std::uint32_t side = 300) {
    return gpu_throughput_refusal_before_road(ops, layout, side, side).value_or("");
  };
  const std::string never = "GPU device throughput: the batch would take about 7.2s of the 3s "
                            "wait limit";
  EXPECT_EQ(before(), never);
  EXPECT_EQ(before(100), "") << "0.8 s: admitted without looking further";
  // Measured elsewhere: on another layout, a layout that only starts with
  // the same text, or other operations.
  record_times(ops, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, "s3m4 0:t2u");
  record_times(ops, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, "s2m31 0:t2u");
  record_times(NEAREST, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, "s2m3 0:t2u");
  EXPECT_EQ(before(), never);
  // Slow on one road of the layout: the batch may take it or one never
  // measured, and takes at least the faster of the two.
  record_times(ops, {{100, 100, 250'000'000}, {200, 200, 1'000'000'000}}, "s2m3 0:t2g");
  const std::string slow = "GPU device throughput: the batch would take about 2.3s or more of "
                           "the 3s wait limit";
  EXPECT_EQ(before(), slow);
  // Fast on another: it may be admitted, which only its road can tell.
  record_times(ops, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, "s2m3 0:t2u");
  EXPECT_EQ(before(), "");
  EXPECT_TRUE(gpu_throughput_refusal(ops, "s2m3 0:t2g", 300, 300)) << "its own road decides";
  // A road whose wait ran out is one the batch cannot take.
  record_gpu_batch_expired(ops, "s2m3 0:t2u", 250, 250);
  EXPECT_EQ(before(), slow);
  EXPECT_EQ(before(220), "") << "less work than the expired batch";
  // Once batches of its work were found to take some roads, the fastest of
  // those decides; batches of other work are judged as before.
  reset_gpu_throughput();
  record_times(ops, {{100, 100, 1'000'000}, {300, 300, 9'000'000}}, "s2m3 0:t2u");
  EXPECT_EQ(before(), "");
  remember_gpu_batch_road(ops, layout, 300, 300, "s2m3 0:t2g");
  EXPECT_EQ(before(), never) << "only the slow road was found";
  EXPECT_EQ(before(299), "");
  remember_gpu_batch_road(ops, layout, 300, 300, "s2m3 0:t2u");
  EXPECT_EQ(before(), "");
  for (const char* road : {"s2m3 0:t2g", "s2m3 1", "s2m3 2", "s2m3 3"})
    remember_gpu_batch_road(ops, layout, 300, 300, road);
  EXPECT_EQ(before(), "GPU device throughput: the batch would take about 7.2s or more of the "
                      "3s wait limit")
      << "the fast road forgotten after four others";
  record_gpu_batch_expired(ops, "s2m3 0:t2g", 300, 300);
  remember_gpu_batch_road(ops, layout, 301, 301, "s2m3 0:t2g");
  EXPECT_EQ(gpu_throughput_refusal_before_road(ops, layout, 301, 301).value_or(""),
            "GPU device throughput: a batch of this kind outlasted the 3s wait limit");
  EXPECT_EQ(before(), "") << "another work replaced the roads remembered";
  // Claims before the road is known are counted apart from the kinds'.
  EXPECT_EQ(claim_gpu_sample_before_road(ops, layout), GpuSample::First);
  std::vector<int> gaps;
  int since = 0;
  for (int i = 0; i < 200; ++i) {
    ++since;
    if (claim_gpu_sample_before_road(ops, layout) == GpuSample::Again) {
      gaps.push_back(since);
      since = 0;
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64}));
  EXPECT_EQ(claim_gpu_sample(ops, "s2m3 1", 300, 300), GpuSample::First);
  EXPECT_EQ(gpu_estimate_kind_count(), 3u) << "the families are not kinds";
  set_gpu_throughput_guard(false);
  EXPECT_EQ(before(), "");
  EXPECT_EQ(claim_gpu_sample_before_road(ops, layout), GpuSample::None);
  set_gpu_throughput_guard(true);
  reset_gpu_throughput();
  EXPECT_EQ(claim_gpu_sample_before_road(ops, layout), GpuSample::First);
}

// ---- the road a kind is kept apart by ----

using raster::DynamicImage;
using raster::DynamicVariant;

DynamicImage blank_image(DynamicVariant v, std::uint32_t w, std::uint32_t h) {
  return std::move(*DynamicImage::create(v, w, h));
}

std::string road_of(std::span<const PipelineOp> ops, const DynamicImage& image, ModeText mode,
                 std::span<const AuxiliaryImages> aux = {}) {
  TypedResizeFactsOnce typed(ops, image, mode);
  return gpu_batch_road(ops, image, mode, typed, aux).text;
}

// A bilinear map of a w x h image onto itself by its corners.
std::vector<PipelineOp> identity_quad_ops(std::uint32_t w, std::uint32_t h) {
  const double x = w, y = h;
  return {op::Transform{.method = TransformMethod::Quad, .filter = ResampleFilter::Bilinear,
                        .width = w, .height = h,
                        .data = std::make_shared<const std::vector<double>>(
                            std::vector<double>{0, 0, 0, y, x, y, x, 0})}};
}

// A side n whose reciprocal does not give n * (1 / n) == 1 in binary64 puts
// the CPU's quad positions a hair off the pixel centres, which only the
// geometry road reproduces.
bool side_inexact(std::uint32_t n) { return n * (1.0 / n) != 1.0; }

TEST(GpuBatchRoad, AQuadTakesTheGeometryRoadExactlyWhereASideIsInexact) {
  const std::string geometry = road_of(identity_quad_ops(927, 32),
                                    blank_image(DynamicVariant::ImageRgb8, 927, 32), Mode::RGB);
  const std::string uniform = road_of(identity_quad_ops(928, 32),
                                   blank_image(DynamicVariant::ImageRgb8, 928, 32), Mode::RGB);
  EXPECT_NE(geometry, uniform);
  for (std::uint32_t w : {49u, 64u, 98u, 100u, 103u, 255u, 256u, 927u, 928u, 1000u}) {
    for (std::uint32_t h : {32u, 49u}) {
      const std::string r =
          road_of(identity_quad_ops(w, h), blank_image(DynamicVariant::ImageRgb8, w, h), Mode::RGB);
      EXPECT_EQ(r, side_inexact(w) || side_inexact(h) ? geometry : uniform) << w << " x " << h;
    }
  }
}

TEST(GpuBatchRoad, StorageModeMapAndSecondImageChooseTheRoadNotTheSize) {
  const std::vector<PipelineOp> invert = {op::Invert{}};
  const std::vector<PipelineOp> paste = {op::Paste{}};
  const auto rgb = blank_image(DynamicVariant::ImageRgb8, 30, 20);
  const auto affine = [](double dx) {
    return std::vector<PipelineOp>{op::Transform{
        .method = TransformMethod::Affine, .filter = ResampleFilter::Bilinear, .width = 30,
        .height = 20,
        .data = std::make_shared<const std::vector<double>>(
            std::vector<double>{1, 0, dx, 0, 1, 0})}};
  };
  const auto perspective = std::vector<PipelineOp>{op::Transform{
      .method = TransformMethod::Perspective, .filter = ResampleFilter::Bilinear, .width = 30,
      .height = 20,
      .data = std::make_shared<const std::vector<double>>(
          std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0})}};
  const auto with = [](DynamicVariant v) {
    auto second = std::make_shared<const DynamicImage>(blank_image(v, 4, 4));
    return std::vector<AuxiliaryImages>{{std::move(second), {}}};
  };
  // Float images: random words, or zeros, which the proof copies as a constant.
  const auto floats = [](std::uint32_t w, std::uint32_t h) {
    return raster::testing::words_image(raster::testing::random_f32_words(std::size_t{w} * h, 7,
                                                                          20, 97),
                                        w, h);
  };
  const auto zeros = raster::testing::words_image(std::vector<std::uint32_t>(40 * 30), 40, 30);
  const std::vector<PipelineOp> box_to_one = {op::Resize{ResampleFilter::Box, 1, 3}};
  const std::vector<PipelineOp> halving = {op::Resize{ResampleFilter::Bilinear, 20, 15}};
  const auto grey_second = with(DynamicVariant::ImageLuma8);
  const auto rgb_second = with(DynamicVariant::ImageRgb8);
  struct Pair {
    const char* name;
    std::string a, b;
    bool same;
  };
  const Pair cases[] = {
      {"invert of two sizes", road_of(invert, rgb, Mode::RGB),
       road_of(invert, blank_image(DynamicVariant::ImageRgb8, 300, 200), Mode::RGB), true},
      {"invert of grey and RGB bytes",
       road_of(invert, blank_image(DynamicVariant::ImageLuma8, 30, 20), Mode::L),
       road_of(invert, rgb, Mode::RGB), false},
      {"invert of RGB bytes, by mode or by storage", road_of(invert, rgb, Mode::RGB),
       road_of(invert, rgb, std::nullopt), true},
      {"two offsets of an affine map", road_of(affine(0), rgb, Mode::RGB),
       road_of(affine(3), rgb, Mode::RGB), true},
      {"affine against perspective", road_of(affine(0), rgb, Mode::RGB),
       road_of(perspective, rgb, Mode::RGB), false},
      {"paste of grey against RGB", road_of(paste, rgb, Mode::RGB, grey_second),
       road_of(paste, rgb, Mode::RGB, rgb_second), false},
      {"paste of RGB twice", road_of(paste, rgb, Mode::RGB, rgb_second),
       road_of(paste, rgb, Mode::RGB, with(DynamicVariant::ImageRgb8)), true},
      // Windows of 16,385 taps are cut into tiles.
      {"a float resize tiled or in one dispatch", road_of(box_to_one, floats(16'385, 3), Mode::F),
       road_of(box_to_one, floats(300, 3), Mode::F), false},
      {"a float resize of a constant or of varied words", road_of(halving, zeros, Mode::F),
       road_of(halving, floats(40, 30), Mode::F), false},
      {"a float resize of varied words at two sizes", road_of(halving, floats(40, 30), Mode::F),
       road_of(halving, floats(60, 50), Mode::F), true},
  };
  for (const Pair& c : cases)
    EXPECT_EQ(c.a == c.b, c.same) << c.name << ": " << c.a << " / " << c.b;
}

// The sides an operation states, if any.
std::optional<Dims> stated(const PipelineOp& op) {
  return op.visit([](const auto& o) -> std::optional<Dims> {
    if constexpr (requires { o.width; o.height; }) return Dims{o.width, o.height};
    else return std::nullopt;
  });
}

TEST(GpuWorkSample, ACentredCropWithTheStatedSizesScaledDoesAtMostTheSampleWork) {
  struct Sampled {
    const char* name;
    std::vector<PipelineOp> ops;
    std::uint32_t width, height;
  };
  const Sampled cases[] = {
      {"invert", {op::Invert{}}, 2000, 1500},
      {"nearest halving", {op::Resize{.filter = F::Nearest, .width = 1000, .height = 750}}, 2000,
       1500},
      {"nearest enlargement", {op::Resize{.filter = F::Nearest, .width = 4000, .height = 3000}},
       100, 100},
      {"lanczos thumbnail", {op::Thumbnail{.filter = F::Lanczos, .width = 300, .height = 300}},
       3000, 2000},
      {"median 5", {op::MedianFilter{5}}, 1400, 1000},
      {"gaussian radius 5", {op::GaussianBlur{5.0f}}, 1400, 1000},
      {"nearest rotation, expanded",
       {op::Rotate{.angle = 30, .filter = F::Nearest, .expand = true, .center = FloatPair{100, 50}}},
       1400, 1000},
      {"grey, then a bilinear fit", {op::Grayscale{}, op::Fit{.filter = F::Bilinear, .width = 640,
                                                              .height = 480}},
       4000, 3000},
  };
  for (const Sampled& c : cases) {
    const auto s = gpu_work_sample(c.ops, c.width, c.height, GPU_SAMPLE_WORK, true);
    ASSERT_TRUE(s) << c.name;
    const std::uint64_t work = gpu_batch_work(s->ops, s->width, s->height);
    EXPECT_LE(work, GPU_SAMPLE_WORK) << c.name;
    EXPECT_GE(work, GPU_SAMPLE_WORK / 3) << c.name;
    EXPECT_EQ(s->x, (c.width - s->width) / 2) << c.name;
    EXPECT_EQ(s->y, (c.height - s->height) / 2) << c.name;
    ASSERT_EQ(s->ops.size(), c.ops.size()) << c.name;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      EXPECT_EQ(s->ops[i].kind(), c.ops[i].kind()) << c.name;
      const auto big = stated(c.ops[i]), small = stated(s->ops[i]);
      if (!big) continue;
      // In proportion to the crop, to the nearest pixel.
      EXPECT_NEAR(small->first, big->first * double(s->width) / c.width, 0.5) << c.name;
      EXPECT_NEAR(small->second, big->second * double(s->height) / c.height, 0.5) << c.name;
    }
  }
  // One worked out by hand: sqrt(65536 / 3,000,000) of each side.
  const auto s = gpu_work_sample(
      std::vector<PipelineOp>{op::Resize{.filter = F::Nearest, .width = 1000, .height = 750}},
      2000, 1500, GPU_SAMPLE_WORK);
  ASSERT_TRUE(s);
  EXPECT_EQ((std::vector<std::uint32_t>{s->x, s->y, s->width, s->height}),
            (std::vector<std::uint32_t>{852, 639, 295, 221}));
  const auto* r = s->ops[0].get_if<op::Resize>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Dims(r->width, r->height), Dims(148, 111));
}

TEST(GpuWorkSample, FilteredAffineMapsAreSampledOnlyWhenAllowed) {
  // A filtered rotation runs as a perspective map without its last terms.
  const auto map = [](TransformMethod method, std::vector<double> d) {
    return std::vector<PipelineOp>{op::Transform{.method = method, .filter = F::Bicubic,
        .width = 1600, .height = 1200,
        .data = std::make_shared<const std::vector<double>>(std::move(d))}};
  };
  const auto flat = map(TransformMethod::Perspective, {0.8, -0.6, 300, 0.6, 0.8, -200, 0, 0});
  EXPECT_FALSE(gpu_work_sample(flat, 1400, 1000, GPU_SAMPLE_WORK));
  const auto s = gpu_work_sample(flat, 1400, 1000, GPU_SAMPLE_WORK, true);
  ASSERT_TRUE(s);
  const auto* t = s->ops[0].get_if<op::Transform>();
  ASSERT_NE(t, nullptr);
  const double fx = double(s->width) / 1400, fy = double(s->height) / 1000;
  EXPECT_EQ(*t->data, (std::vector<double>{0.8, -0.6, 300 * fx, 0.6, 0.8, -200 * fy, 0, 0}));
  EXPECT_NEAR(t->width, 1600 * fx, 0.5);
  EXPECT_NEAR(t->height, 1200 * fy, 0.5);
  EXPECT_LE(gpu_batch_work(s->ops, s->width, s->height), GPU_SAMPLE_WORK);
}

TEST(GpuWorkSample, ProjectiveMapsAndQuadsAreScaledToTheCrop) {
  const auto map = [](TransformMethod method, F filter, std::vector<double> d) {
    return std::vector<PipelineOp>{op::Transform{.method = method, .filter = filter,
        .width = 928, .height = 150,
        .data = std::make_shared<const std::vector<double>>(std::move(d))}};
  };
  // The map scaled: its output (x, y) on the crop reads f * map(x / f, y / f).
  const auto perspective =
      map(TransformMethod::Perspective, F::Nearest, {1, 0.25, 3, 0, 1, -2, 1e-4, 2e-4});
  auto s = gpu_work_sample(perspective, 928, 150, GPU_SAMPLE_WORK / 16);
  ASSERT_TRUE(s);
  const auto* t = s->ops[0].get_if<op::Transform>();
  ASSERT_NE(t, nullptr);
  const double fx = double(s->width) / 928, fy = double(s->height) / 150;
  EXPECT_EQ(*t->data, (std::vector<double>{1, 0.25, 3 * fx, 0, 1, -2 * fy, 1e-4 * 928 / s->width,
                                           2e-4 * 150 / s->height}));
  // A quad's corners scale with the crop's sides, whole where the sides are.
  const auto quad = map(TransformMethod::Quad, F::Bicubic, {0, 0, 0, 150, 928, 150, 928, 0});
  EXPECT_FALSE(gpu_work_sample(quad, 928, 150, GPU_SAMPLE_WORK)) << "filtered at first contact";
  s = gpu_work_sample(quad, 928, 150, GPU_SAMPLE_WORK, true);
  ASSERT_TRUE(s);
  t = s->ops[0].get_if<op::Transform>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((std::vector<std::uint32_t>{s->width, s->height, t->width, t->height}),
            (std::vector<std::uint32_t>{159, 25, 159, 25}));
  EXPECT_EQ(*t->data, (std::vector<double>{0, 0, 0, 25, 159, 25, 159, 0}));
  EXPECT_LE(gpu_batch_work(s->ops, s->width, s->height), GPU_SAMPLE_WORK);
  // A mesh's boxes are not carried over.
  EXPECT_FALSE(gpu_work_sample(
      map(TransformMethod::Mesh, F::Nearest, {0, 0, 928, 150, 0, 0, 0, 150, 928, 150, 928, 0}),
      928, 150, GPU_SAMPLE_WORK, true));
}

TEST(GpuWorkSample, NoneWhereACropDoesNotCarryTheWorkOverOrTheBatchIsSmall) {
  const struct {
    const char* name;
    std::vector<PipelineOp> ops;
    std::uint32_t width, height;
  } cases[] = {
      {"no more work than a sample", {op::Invert{}}, 256, 256},
      {"empty image", {op::Invert{}}, 0, 3000},
      {"bicubic rotation", {op::Rotate{.angle = 30, .filter = F::Bicubic}}, 1400, 1000},
      {"bilinear transform", {op::Transform{.filter = F::Bilinear, .width = 1400, .height = 1000}},
       1400, 1000},
      {"a second image", {op::Multiply{}}, 2000, 1500},
      {"invert, then a crop", {op::Invert{}, op::Crop{.box = {0, 0, 10, 10}}}, 2000, 1500},
      {"noise", {op::EffectNoise{.sigma = 5}}, 2000, 1500},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(gpu_work_sample(c.ops, c.width, c.height, GPU_SAMPLE_WORK)) << c.name;
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
