// The vector loop-filter and reconstruction kernels give the scalar kernels' bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <random>
#include <vector>

#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_filter_kernels.h"

namespace kestrine::codecs::webp::webp_vp8_kernels_test {
namespace {

using Taps = std::array<std::array<std::uint8_t, 16>, 8>;

Taps filtered(bool vector, EdgeFilter kind, Taps t, int n, const EdgeLimits& lim) {
  std::uint8_t* p[8];
  for (int k = 0; k < 8; ++k) p[k] = t[k].data();
  (vector ? filter_edge_vector : filter_edge_scalar)(kind, p, n, lim);
  return t;
}

TEST(WebpVp8Kernels, VectorFilterMatchesScalar) {
  std::mt19937 rng(11);
  // Pixel sources: anything, near-flat edges (which pass the tests and
  // filter), and the saturating extremes 0 and 255.
  auto pixel = [&](int style, int base) -> std::uint8_t {
    switch (style) {
      case 0: return static_cast<std::uint8_t>(rng() & 255);
      case 1: return static_cast<std::uint8_t>(std::clamp(base + static_cast<int>(rng() % 9) - 4, 0, 255));
      default: return (rng() & 1) ? 255 : 0;
    }
  };
  int changed = 0;
  for (EdgeFilter kind : {EdgeFilter::Macroblock, EdgeFilter::Subblock, EdgeFilter::Simple})
    for (int trial = 0; trial < 3000; ++trial) {
      const int style = trial % 3, n = 1 + static_cast<int>(rng() % 16);
      Taps t{};
      const int p_base = static_cast<int>(rng() % 256), q_base = std::clamp(p_base + static_cast<int>(rng() % 61) - 30, 0, 255);
      for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 16; ++i) t[k][i] = pixel(style, k < 4 ? p_base : q_base);
      const EdgeLimits lim{static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 63),
                           static_cast<int>(rng() % 256)};
      const Taps s = filtered(false, kind, t, n, lim);
      ASSERT_EQ(filtered(true, kind, t, n, lim), s) << static_cast<int>(kind) << " trial " << trial;
      changed += s != t;
    }
  EXPECT_GT(changed, 1000);  // the cases reach the filters, not only their tests
}

// A column edge over two separate 8-row blocks against the scalar filter
// applied row by row (each row's eight pixels are that position's taps).
TEST(WebpVp8Kernels, ColumnEdgeMatchesScalarRows) {
  std::mt19937 rng(13);
  constexpr std::ptrdiff_t STRIDE = 11;
  for (EdgeFilter kind : {EdgeFilter::Macroblock, EdgeFilter::Subblock, EdgeFilter::Simple})
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<std::uint8_t> plane(24 * STRIDE);
      const int p_base = static_cast<int>(rng() % 256), q_base = std::clamp(p_base + static_cast<int>(rng() % 41) - 20, 0, 255);
      for (int r = 0; r < 24; ++r)
        for (int c = 0; c < STRIDE; ++c) {
          const int base = c < 4 ? p_base : q_base;
          plane[r * STRIDE + c] = static_cast<std::uint8_t>(
              trial % 4 == 0 ? rng() & 255 : std::clamp(base + static_cast<int>(rng() % 9) - 4, 0, 255));
        }
      const EdgeLimits lim{static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 63),
                           static_cast<int>(rng() % 200)};
      std::vector<std::uint8_t> expect = plane;
      // Rows 0..7 and 14..21: the second block need not follow the first.
      for (int r : {0, 1, 2, 3, 4, 5, 6, 7, 14, 15, 16, 17, 18, 19, 20, 21}) {
        std::uint8_t* taps[8];
        for (int k = 0; k < 8; ++k) taps[k] = expect.data() + r * STRIDE + 1 + k;
        filter_edge_scalar(kind, taps, 1, lim);
      }
      filter_column_edge_vector(kind, plane.data() + 1, plane.data() + 14 * STRIDE + 1, STRIDE, lim);
      ASSERT_EQ(plane, expect) << static_cast<int>(kind) << " trial " << trial;
    }
}

TEST(WebpVp8Kernels, TransposeMovesEveryByte) {
  std::uint8_t src[8 * 11], dst[8 * 13] = {};
  for (int i = 0; i < 8 * 11; ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
  transpose8x8(src, 11, dst, 13);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_EQ(dst[c * 13 + r], src[r * 11 + c]) << r << "," << c;
}

TEST(WebpVp8Kernels, VectorResidualAddMatchesScalar) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 2000; ++trial) {
    std::uint8_t a[4 * 6], b[4 * 6];
    std::int32_t res[16];
    for (auto& p : a) p = static_cast<std::uint8_t>(trial % 3 == 0 ? (rng() & 1) * 255 : rng());
    // Residuals from small to past every clip, including the int32 extremes.
    for (auto& r : res) r = trial % 5 == 0 ? static_cast<std::int32_t>(rng()) / 2 : static_cast<int>(rng() % 1200) - 600;
    res[trial % 16] = trial % 2 ? INT32_MAX - 255 : INT32_MIN;
    std::copy(a, a + 24, b);
    add_residual_scalar(a, 6, res);
    add_residual_vector(b, 6, res);
    ASSERT_TRUE(std::equal(a, a + 24, b)) << trial;
  }
}

TEST(WebpVp8Kernels, VectorTrueMotionMatchesScalar) {
  std::mt19937 rng(7);
  for (int size : {8, 16})
    for (int trial = 0; trial < 1000; ++trial) {
      const int stride = size + 1 + trial % 5;
      std::vector<std::uint8_t> a((size + 1) * stride);
      // Edges of extremes as well as of any value, so both clips are reached.
      for (auto& p : a) p = static_cast<std::uint8_t>(trial % 2 ? (rng() & 1) * 255 : rng());
      std::vector<std::uint8_t> b = a;
      predict_tm_scalar(a.data(), size, stride);
      predict_tm_vector(b.data(), size, stride);
      ASSERT_EQ(a, b) << size << " trial " << trial;
    }
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_vp8_kernels_test
