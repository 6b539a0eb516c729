/*
 * Checks the helpers that turn floating-point operation parameters into integers for the GPU path,
 * or refuse them with an empty or false result. Inputs sit on both sides of the limits, with NaN,
 * infinities and negative zero among them. Blur weights are fixed-point fractions of 2^24, and the
 * lookup table packs four bytes into each word. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "quarne/compute/contracts.h"
#include "quarne/image/image.h"

namespace quarne::compute {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Contracts, BrightnessFactor) {
  EXPECT_EQ(gpu_brightness_factor_int(1.0), 1000u);
  EXPECT_EQ(gpu_brightness_factor_int(0.5), 500u);
  EXPECT_EQ(gpu_brightness_factor_int(0.0), 0u);
  EXPECT_EQ(gpu_brightness_factor_int(-3.0), 0u);
  // 16843009 × 255 is 4294967295, the largest unsigned 32-bit value, so one more thousandth would
  // overflow the product with a full byte.
  EXPECT_EQ(gpu_brightness_factor_int(16843.009), 16843009u);
  for (double refused : {16843.01, std::nan(""), INF, -INF}) {
    EXPECT_FALSE(gpu_brightness_factor_int(refused).has_value()) << refused;
  }
  // k = 4 from 0.0049 gives 205 × 4 / 1000 = 0 where 205 × 0.0049 = 1.0045.
  EXPECT_FALSE(gpu_brightness_factor_int(0.0049).has_value());
  // The factor is cut to 1 thousandth without changing a byte: 255 × 0.0015 and 255 × 1 / 1000
  // both truncate to 0.
  EXPECT_EQ(gpu_brightness_factor_int(0.0015), 1u);
}

TEST(Contracts, SharpnessFactor) {
  EXPECT_EQ(gpu_sharpness_factor_int(1.0), 1000u);
  EXPECT_EQ(gpu_sharpness_factor_int(0.0), 0u);
  EXPECT_EQ(gpu_sharpness_factor_int(-0.0), 0u);
  EXPECT_EQ(gpu_sharpness_factor_int(2.0), 2000u);
  // A negative factor is refused here, where brightness turns it into 0, and half a thousandth is
  // refused rather than rounded.
  for (double refused : {0.0005, 8420.505, -1.0, std::nan(""), INF}) {
    EXPECT_FALSE(gpu_sharpness_factor_int(refused).has_value()) << refused;
  }
}

TEST(Contracts, BlurPasses) {
  // The fields are radius, centre weight and edge weight. Radius 1 spreads 16777216 over three
  // pixels, 5592405 each. At 0.5 the box is two pixels wide: the centre takes half and each edge a
  // quarter.
  EXPECT_EQ(separable_box_blur_params_f32(1.0f), (BlurPassParams{1, 5592405, 0}));
  EXPECT_EQ(separable_box_blur_params_f32(0.0f), (BlurPassParams{0, 16777216, 0}));
  EXPECT_EQ(separable_box_blur_params_f32(-0.0f), (BlurPassParams{0, 16777216, 0}));
  EXPECT_EQ(separable_box_blur_params_f32(0.5f), (BlurPassParams{0, 8388608, 4194304}));
  for (float refused : {64.5f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()})
    EXPECT_FALSE(separable_box_blur_params_f32(refused).has_value()) << refused;

  EXPECT_EQ(separable_gaussian_blur_radius(0.0f), 0u);
  EXPECT_FALSE(separable_gaussian_blur_radius(std::nanf("")).has_value());
  EXPECT_EQ(separable_gaussian_blur_radius(2.0f), separable_gaussian_blur_radius(-2.0f));
  EXPECT_FALSE(separable_gaussian_blur_radius(1000.0f).has_value());
  EXPECT_EQ(separable_gaussian_blur_params(0.0f), (BlurPassParams{0, 16777216, 0}));
  // NaN falls back to the identity pass here, although the radius helper refuses it.
  EXPECT_EQ(separable_gaussian_blur_params(std::nanf("")), (BlurPassParams{0, 16777216, 0}));
  const auto p = separable_gaussian_blur_params(2.0f);
  EXPECT_EQ(p.radius, *separable_gaussian_blur_radius(2.0f));
  EXPECT_LE(p.centre_weight * (2 * p.radius + 1) + 2 * p.edge_weight, 16777216u);
}

TEST(Contracts, FilterKernels) {
  std::array<float, 9> ones;
  ones.fill(1.0f);
  EXPECT_TRUE(gpu_filter_rational_denominator(ones, 9.0f, 0.0f));
  EXPECT_TRUE(gpu_filter_kernel_is_exact(ones, 9.0f, 0.0f));
  EXPECT_TRUE(gpu_filter_rational_denominator(ones, 1.0f, 0.0f));
  for (auto [scale, offset] : {std::pair{9.0f, 0.5f}, std::pair{0.0f, 0.0f},
                               std::pair{9.0f, std::nanf("")}, std::pair{9.0f, 3e9f}}) {
    EXPECT_FALSE(gpu_filter_kernel_is_exact(ones, scale, offset)) << scale << " " << offset;
    EXPECT_FALSE(gpu_filter_rational_denominator(ones, scale, offset)) << scale << " " << offset;
  }
  // Sevenths of a 511-weight need a denominator the 2^31 bound refuses.
  std::array<float, 9> big;
  big.fill(3.0e6f);
  EXPECT_FALSE(gpu_filter_rational_denominator(big, 7.0f, 0.0f));
  EXPECT_TRUE(gpu_filter_kernel_is_exact(big, 7.0f, 0.0f));
  std::array<float, 9> huge;
  huge.fill(3.0e38f);
  // Each weight fits a float, but their sum of 2.7e39 exceeds the float maximum of about 3.4e38.
  EXPECT_FALSE(gpu_filter_kernel_is_exact(huge, 1.0f, 0.0f));
  // A weight of -2^63 is its own nearest integer; its magnitude overflows the sum.
  std::array<float, 9> lowest{};
  lowest[4] = -0x1p63f;
  EXPECT_FALSE(gpu_filter_rational_denominator(lowest, 1.0f, 0.0f));
}

TEST(Contracts, ChopsTable) {
  auto byte_at = [](const std::array<std::uint32_t, 128>& w, int i) {
    return (w[static_cast<std::size_t>(i / 4)] >> (8 * (i % 4))) & 0xFF;
  };
  // The index is a + b for addition, 0 to 510, and a - b + 255 for subtraction. Index 300 gives
  // 255 in the first table and 45 in the second.
  const auto add = gpu_chops_affine_lut(false, 1.0, 0.0);
  const auto sub = gpu_chops_affine_lut(true, 1.0, 0.0);
  for (int i = 0; i < 511; ++i) {
    EXPECT_EQ(byte_at(add, i), static_cast<std::uint32_t>(std::min(i, 255))) << i;
    EXPECT_EQ(byte_at(sub, i), static_cast<std::uint32_t>(std::max(i - 255, 0))) << i;
  }
  // The 128 words have room for 512 bytes; the one spare byte stays 0.
  EXPECT_EQ(add[127] >> 24, 0u);
  const auto halved = gpu_chops_affine_lut(false, 2.0, 10.0);
  EXPECT_EQ(byte_at(halved, 100), 60u);
  const auto nan = gpu_chops_affine_lut(false, 0.0, 0.0);  // 0 / 0 maps to 0
  EXPECT_EQ(byte_at(nan, 0), 0u);
}

}  // namespace
}  // namespace quarne::compute
