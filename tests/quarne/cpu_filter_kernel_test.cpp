// The 3x3 and 5x5 kernel entries: exact single-precision steps, orientation,
// frames, and every shortcut and build against the general route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_test_util.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"

namespace quarne::compute::pool_cpu::ops::filter {
namespace {

using testing::bytes_of;
using testing::img8;
using testing::ok;

// Takes both bounds, inclusive, and fills from a seeded generator so that each run sees the same
// bytes.
std::vector<std::uint8_t> bytes_between(std::size_t n, unsigned seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  return v;
}

// Rows listed top to bottom, as one sees the image.
raster::DynamicImage grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rows) {
  return img8(w, h, 1, std::move(rows));
}

TEST(KernelFilter, FusedStepsDecideTheRounding) {
  // DETAIL on a window whose exact value is 168.5: the fused row sums end at 169.
  const std::vector<float> detail = {0, -1, 0, -1, 10, -1, 0, -1, 0};
  // The centre is 145, so the sum is 1450 - (134 + 215 + 77 + 13) = 1011, and 1011 / 6 = 168.5. On
  // an exact half the tiniest float error decides the byte, so a changed order of steps shows up
  // here.
  auto out = ok(apply_kernel(grey(3, 3, {185, 134, 162, 215, 145, 77, 120, 13, 94}), detail, 6, 0,
                             Mode::L));
  // Index 4 is the centre, the single pixel of a 3 by 3 image with a full window.
  EXPECT_EQ(bytes_of(out)[4], 169);
  // SMOOTH_MORE on a window whose exact value is 155.5 gives 155.
  const std::vector<float> smooth_more = {1, 1, 1, 1, 1, 1, 5, 5,  5, 1, 1, 5, 44,
                                          5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1};
  // The rim adds up to 2122, the inner ring to 5 * 1128 = 5640 and the centre to 44 * 177 = 7788,
  // together 15550, or 155.5 after dividing by 100. The expected 155 therefore means that the
  // float steps end just under the half.
  auto out5 = ok(apply_kernel(grey(5, 5, {7,   71,  218, 181, 146, 242, 75,  221, 128,
                                          202, 104, 212, 177, 17,  174, 1,   191, 56,
                                          228, 152, 109, 62,  127, 176, 150}),
                              smooth_more, 100, 0, Mode::L));
  EXPECT_EQ(bytes_of(out5)[12], 155);
}

TEST(KernelFilter, FirstCoefficientWeighsTheLowerLeftNeighbour) {
  for (int side : {3, 5}) {
    const int half = side / 2;
    const std::uint32_t w = 9, h = 8;
    const auto src = bytes_between(w * h, 3);
    std::vector<float> k(side * side, 0.0f);
    // With a single one in an otherwise zero kernel, the output is a shifted copy that shows which
    // neighbour the coefficient belongs to.
    k[0] = 1;
    auto first = bytes_of(ok(apply_kernel(grey(w, h, src), k, 1, 0, Mode::L)));
    k[0] = 0;
    // The last coefficient must pick the opposite corner, which rules out a flip along just one
    // axis.
    k.back() = 1;
    auto last = bytes_of(ok(apply_kernel(grey(w, h, src), k, 1, 0, Mode::L)));
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto uhalf = static_cast<std::uint32_t>(half);
        // A pixel is filtered when its whole window lies inside; the rest are copied. The test
        // adds half to x and y because subtracting it from an unsigned size could wrap. On this 9
        // by 8 image, side 5 leaves x from 2 to 6 and y from 2 to 5.
        const bool inner = x >= uhalf && y >= uhalf && x + uhalf < w && y + uhalf < h;
        const auto at = [&](int dx, int dy) { return src[(y + dy) * w + (x + dx)]; };
        // Rows are stored top to bottom, so +half in y is a lower row: the kernel is laid out
        // bottom row first. The shifted sample is read for inner pixels alone, which keeps the
        // index in range.
        EXPECT_EQ(first[y * w + x], inner ? at(-half, half) : at(0, 0)) << side << " " << x << "," << y;
        EXPECT_EQ(last[y * w + x], inner ? at(half, -half) : at(0, 0)) << side << " " << x << "," << y;
      }
  }
}

TEST(KernelFilter, ImagesNarrowerThanTheKernelComeBackUnchanged) {
  const std::vector<float> k3(9, 1.0f), k5(25, 1.0f);
  struct Case {
    std::uint32_t w, h;
    const std::vector<float>* k;
  };
  // Each case falls short in one dimension while the other is large enough, so both dimensions
  // have to be checked.
  for (Case c : {Case{2, 7, &k3}, Case{7, 2, &k3}, Case{4, 9, &k5}, Case{9, 4, &k5}}) {
    const auto src = bytes_between(c.w * c.h * 4, c.w);
    const std::vector<std::uint8_t> rgb(src.begin(), src.begin() + c.w * c.h * 3);
    // Scale 3 and offset 7 would alter the bytes if any step were applied, so equality proves a
    // plain copy.
    EXPECT_EQ(bytes_of(ok(apply_kernel(img8(c.w, c.h, 3, rgb), *c.k, 3, 7, Mode::RGB))), rgb);
    EXPECT_EQ(bytes_of(ok(apply_kernel(img8(c.w, c.h, 4, src), *c.k, 3, 7, Mode::I))), src);
  }
  // An empty image is an error in mode "L" but comes back empty in mode "I". Callers can see the
  // difference, so both results are pinned.
  EXPECT_FALSE(apply_kernel(img8(0, 3, 1, {}), k3, 1, 0, Mode::L).has_value());
  EXPECT_EQ(ok(apply_kernel(img8(0, 3, 4, {}), k3, 1, 0, Mode::I)).width(), 0u);
}

// Every shortcut, and the portable and fused builds, give the general route's bytes.
TEST(KernelFilter, ShortcutsAndBuildsEqualTheGeneralRoute) {
  // The reference route for every comparison below. Calls without a route argument are free to
  // choose their own, and must still match it byte for byte.
  const KernelRoute general{KernelBuild::Portable, false};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coef(-3, 3);
  auto same = [&](const raster::DynamicImage& im, const std::vector<float>& k, float scale,
                  float offset, ModeArg mode) {
    const auto want = bytes_of(ok(apply_kernel(im, k, scale, offset, mode, general)));
    EXPECT_EQ(bytes_of(ok(apply_kernel(im, k, scale, offset, mode))), want) << quarne::testing::mode_name(mode);
    // The fused build depends on the machine, so it is asked for just where it is available.
    if (fused_build_available()) {
      EXPECT_EQ(bytes_of(ok(apply_kernel(im, k, scale, offset, mode, {KernelBuild::Fused, false}))),
                want)
          << quarne::testing::mode_name(mode);
    }
  };
  for (int side : {3, 5}) {
    std::vector<float> k(side * side);
    // Random coefficients follow no special pattern, so these calls compare the builds on
    // arbitrary kernels. The generator carries on between sides, giving the 5 by 5 kernel fresh
    // values.
    for (auto& v : k) v = coef(rng);
    same(img8(61, 37, 4, bytes_between(61 * 37 * 4, 1)), k, 2.5f, 7.0f, Mode::RGBA);
    same(img8(33, 20, 3, bytes_between(33 * 20 * 3, 2)), k, 1.0f, -3.0f, Mode::RGB);
    // Uniform images of up to 4096 pixels.
    same(img8(64, 64, 2, std::vector<std::uint8_t>(64 * 64 * 2, 77)), k, 0.7f, 1.0f, Mode::LA);
    // Mode "I" on 32-bit values, large and small.
    auto words = bytes_between(40 * 30 * 4, 5);
    // Random bytes read as 32-bit integers give values of both signs, many of them too large for a
    // float to hold exactly.
    same(img8(40, 30, 4, words), k, 3.0f, 0.0f, Mode::I);
  }
  // "L" box of 25 ones over 25.
  same(grey(70, 45, bytes_between(70 * 45, 6)), std::vector<float>(25, 1.0f), 25, 0, Mode::L);
  // Binomial over 256 (and doubled over 512) on values within and beyond ±65535.
  std::vector<float> binomial(25), doubled(25);
  const float b[5] = {1, 4, 6, 4, 1};
  for (int i = 0; i < 25; ++i) {
    // The outer product of 1 4 6 4 1 with itself: entry 12 is 6 * 6 = 36, and all entries add up
    // to 16 * 16 = 256. Doubling the entries and the scale leaves the mathematical result as it
    // was.
    binomial[i] = b[i / 5] * b[i % 5];
    doubled[i] = 2 * binomial[i];
  }
  // Floats hold every integer up to 2^24 = 16777216, so single values are exact at both limits,
  // while weighted sums at the larger one can go beyond that.
  for (std::int32_t limit : {65535, 1 << 24}) {
    std::uniform_int_distribution<std::int32_t> value(-limit, limit);
    std::vector<std::uint8_t> px(23 * 19 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      const std::int32_t v = value(rng);
      std::memcpy(&px[i], &v, 4);
    }
    same(img8(23, 19, 4, px), binomial, 256, 0, Mode::I);
    same(img8(23, 19, 4, px), doubled, 512, 0, Mode::I);
  }
  // A uniform "I" image the kernel reproduces, small enough for the identity test and larger.
  for (std::uint32_t side : {8u, 1100u}) {
    std::vector<std::uint8_t> px(std::size_t{side} * side * 4);
    const std::int32_t v = 1000;
    for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &v, 4);
    // Sixteen ones around a zero middle, used with scale 16: on a flat image of 1000 the result is
    // 16000 / 16 = 1000. Inner pixels thus equal the copied rim and the whole image must come back
    // unchanged.
    const std::vector<float> blur = {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    auto out = ok(apply_kernel(img8(side, side, 4, px), blur, 16, 0, Mode::I));
    EXPECT_EQ(bytes_of(out), px);
  }
}

TEST(KernelFilter, ConversionLimits) {
  struct Case {
    std::vector<std::uint8_t> window;
    float centre, offset;
    std::optional<Mode> mode;
    std::int64_t want;
  };
  // Nine 32-bit values in 36 raw bytes, the layout of a 3 by 3 image in mode "I".
  std::vector<std::uint8_t> big(9 * 4, 0);
  const std::int32_t v = 2000000000;
  for (int i = 0; i < 9; ++i) std::memcpy(&big[i * 4], &v, 4);
  // Three times 100 is held at 255, and -100 at 0. In mode "I", 4000000000 stops at the largest
  // 32-bit integer, while -2000000000 becomes 0, although the type could hold it. NaN also becomes
  // 0.
  for (const Case& c : {Case{std::vector<std::uint8_t>(9, 100), 3, 0, Mode::L, 255},
                        Case{std::vector<std::uint8_t>(9, 100), -1, 0, Mode::L, 0},
                        Case{std::vector<std::uint8_t>(9, 101), 0.5f, 0, Mode::L, 51},  // 50.5 → 51
                        Case{big, 2, 0, Mode::I, 2147483647}, Case{big, -1, 0, Mode::I, 0},
                        Case{std::vector<std::uint8_t>(9, 1), NAN, 0, Mode::L, 0}}) {
    std::vector<float> k(9, 0.0f);
    // With just the centre coefficient set, the result is centre * sample + offset, and the
    // kernel's orientation plays no part.
    k[4] = c.centre;
    const unsigned ch = c.mode == Mode::I ? 4 : 1;
    auto out = bytes_of(ok(apply_kernel(img8(3, 3, ch, c.window), k, 1, c.offset, c.mode,
                                        {KernelBuild::Auto, false})));
    // The centre pixel is index 4, so it is byte 4 with one channel and bytes 16 to 19 with four.
    std::int64_t got = out[4];
    if (ch == 4) {
      std::int32_t centre;
      std::memcpy(&centre, &out[16], 4);
      got = centre;
    }
    EXPECT_EQ(got, c.want) << quarne::testing::mode_name(c.mode) << " " << c.centre;
  }
}

TEST(KernelFilter, BinomialPredicates) {
  std::array<float, 9> k3 = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  // Negative zero compares equal to zero and must be accepted. NaN compares unequal to everything,
  // so as an offset or a coefficient it must lead to a refusal.
  EXPECT_TRUE(binomial3x3_parameters_match(k3, 16, -0.0f));
  EXPECT_FALSE(binomial3x3_parameters_match(k3, 16, NAN));
  k3[4] = NAN;
  EXPECT_FALSE(binomial3x3_parameters_match(k3, 16, 0));
  std::array<float, 25> k5{};
  const float b[5] = {1, 4, 6, 4, 1};
  for (int i = 0; i < 25; ++i) k5[i] = b[i / 5] * b[i % 5];
  EXPECT_TRUE(binomial5x5_parameters_match(k5, 256, 0));
  // The scale has to equal the coefficient sum of 256; the right coefficients with another scale
  // are no match.
  EXPECT_FALSE(binomial5x5_parameters_match(k5, 512, 0));
}

TEST(KernelFilter, WrongOperationIsRefused) {
  // The image is valid for a 3 by 3 kernel, so the refusal can come from the operation's kind
  // alone.
  auto r = filter3x3(img8(3, 3, 1, std::vector<std::uint8_t>(9)), op::Filter5x5{}, Mode::L);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "expected Filter3x3 op");
}

}  // namespace
}  // namespace quarne::compute::pool_cpu::ops::filter
