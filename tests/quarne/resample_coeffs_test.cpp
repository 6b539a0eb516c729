// Kernels, per-axis coefficient records and the two coefficient caches.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/telemetry.h"
#include "quarne/resample/filters.h"

namespace quarne::resample {
namespace {

using quarne::ResizeCacheStats;

SharedCoeffs coeffs(std::uint32_t out, std::uint32_t in, ResampleFilter f) {
  auto c = precompute_coeffs(out, in, f);
  if (!c) throw std::runtime_error(c.error().display());
  return *c;
}

std::vector<std::int64_t> weights_of(const FilterCoeffs& c, std::size_t i) {
  auto b = c.weights.begin() + static_cast<std::ptrdiff_t>(c.weight_offset[i]);
  return {b, b + static_cast<std::ptrdiff_t>(c.tap_count[i])};
}

TEST(ResampleKernels, EdgesOfTheirWindows) {
  EXPECT_EQ(kernel_box(0.5), 1.0);
  EXPECT_EQ(kernel_box(-0.5), 0.0);
  EXPECT_EQ(kernel_lanczos3(-3.0), 0.0);
  EXPECT_EQ(kernel_lanczos3(0.0), 1.0);
  EXPECT_EQ(kernel_hamming(1.0), 0.0);
  EXPECT_EQ(kernel_hamming(0.0), 1.0);
  EXPECT_EQ(kernel_triangle(0.25), 0.75);
  EXPECT_EQ(kernel_catrom(0.0), 1.0);
  EXPECT_EQ(kernel_catrom(1.0), 0.0);
  EXPECT_EQ(kernel_catrom(0.5), 0.5625);
  EXPECT_EQ(kernel_catrom(1.5), -0.0625);
}

TEST(ResampleCoeffs, SameSizeBilinearAndBicubic) {
  auto bl = coeffs(5, 5, ResampleFilter::Bilinear);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bl->first_tap[i], i);
    EXPECT_EQ(weights_of(*bl, i), (std::vector<std::int64_t>{4194304, 0})) << i;
  }
  EXPECT_EQ(weights_of(*bl, 4), (std::vector<std::int64_t>{4194304}));

  auto bc = coeffs(6, 6, ResampleFilter::Bicubic);
  EXPECT_EQ(bc->tap_count, (std::vector<std::size_t>{3, 4, 4, 4, 3, 2}));
  EXPECT_EQ(weights_of(*bc, 2), (std::vector<std::int64_t>{0, 4194304, 0, 0}));
  EXPECT_EQ(bc->weight_offset, (std::vector<std::size_t>{0, 3, 7, 11, 15, 18}));
}

TEST(ResampleCoeffs, BoxFourToOneAndEmptyOutput) {
  auto c = coeffs(1, 4, ResampleFilter::Box);
  EXPECT_EQ(c->first_tap[0], 0u);
  EXPECT_EQ(weights_of(*c, 0), (std::vector<std::int64_t>(4, 1048576)));
  auto e = coeffs(0, 4, ResampleFilter::Box);
  EXPECT_TRUE(e->first_tap.empty() && e->tap_count.empty() && e->weight_offset.empty() &&
              e->weights.empty());
}

TEST(ResampleCoeffs, BoxedWindowsStayInsideTheSource) {
  // A box reaching past the source end: windows clip, those beyond get no taps.
  auto c = precompute_coeffs_boxed(4, 10, kernel_triangle, 8.0, 16.0, 1.0);
  ASSERT_TRUE(c);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(c->first_tap[i] + c->tap_count[i], 10u) << i;
  EXPECT_EQ(c->tap_count[3], 0u);
  auto f = precompute_coeffs_f64_boxed(4, 10, ResampleFilter::Bilinear, 8.0, 16.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tap_count, c->tap_count);
  auto neg = precompute_coeffs_boxed(2, 10, kernel_triangle, -30.0, -20.0, 1.0);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->tap_count, (std::vector<std::size_t>{0, 0}));
}

class CoeffCache : public ::testing::Test {
 protected:
  void SetUp() override {
    compute::set_pipeline_telemetry(false);
    compute::set_pipeline_telemetry(true);
  }
  void TearDown() override { compute::set_pipeline_telemetry(false); }
  static ResizeCacheStats stats() { return take_resize_cache_stats(); }
};

TEST_F(CoeffCache, SeventeenthKeyEvictsTheLeastRecentlyUsed) {
  // Sizes no other test asks for.
  for (std::uint32_t k = 0; k < 16; ++k) coeffs(3, 9100 + k, ResampleFilter::Bilinear);
  EXPECT_EQ(stats(), (ResizeCacheStats{0, 16}));
  coeffs(3, 9100, ResampleFilter::Bilinear);  // a hit moves it to the front
  EXPECT_EQ(stats(), (ResizeCacheStats{1, 0}));
  coeffs(3, 9116, ResampleFilter::Bilinear);  // evicts 9101
  coeffs(3, 9100, ResampleFilter::Bilinear);
  coeffs(3, 9101, ResampleFilter::Bilinear);
  EXPECT_EQ(stats(), (ResizeCacheStats{1, 2}));
  // Same sizes, other filter: a second entry.
  coeffs(3, 9100, ResampleFilter::Bicubic);
  EXPECT_EQ(stats(), (ResizeCacheStats{0, 1}));
}

TEST_F(CoeffCache, CostlyRecordsAreNeverCached) {
  // 349,526 outputs of one tap cost 32 × 349,526 > 8 MiB.
  auto a = coeffs(349526, 1, ResampleFilter::Bilinear);
  auto b = coeffs(349526, 1, ResampleFilter::Bilinear);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(stats(), (ResizeCacheStats{0, 2}));
}

TEST_F(CoeffCache, RecordsAreSharedAndCountedOnlyWithTelemetryOn) {
  auto a = precompute_coeffs_f64(5, 9301, kernel_triangle, 1.0);
  auto b = precompute_coeffs_f64(5, 9301, kernel_triangle, 1.0);
  auto c = precompute_coeffs_f64(5, 9301, kernel_triangle, 1.5);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(stats(), (ResizeCacheStats{1, 2}));
  compute::set_pipeline_telemetry(false);
  coeffs(3, 9302, ResampleFilter::Bilinear);
  coeffs(3, 9302, ResampleFilter::Bilinear);
  compute::set_pipeline_telemetry(true);
  EXPECT_EQ(stats(), (ResizeCacheStats{}));
}

}  // namespace
}  // namespace quarne::resample
