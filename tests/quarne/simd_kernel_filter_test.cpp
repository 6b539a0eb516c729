// The vectorised 3x3 and 5x5 kernel filters against the CPU entries, with
// and without the fused lanes; the exact integer kernels; shortcuts,
// telemetry counts and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "cpu_test_util.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"
#include "quarne/compute/pool_simd/dyadic_filter.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/pool_simd/integer_filter.h"
#include "quarne/compute/pool_simd/kernel_filter.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using raster::DynamicImage;
using testing::Layout;
using testing::noise;
using testing::Recording;

// Later tests pick entries 0, 3, 5 and 8 to get one layout of each channel count from 1 to 4, so
// the order matters: an entry added in the middle would change what they cover.
const Layout BYTE_LAYOUTS[] = {{1, std::nullopt}, {1, Mode::L},    {1, Mode::One},    {2, Mode::LA},
                               {2, Mode::PA},         {3, Mode::RGB},  {3, Mode::HSV},  {3, Mode::YCbCr},
                               {4, Mode::RGBA},       {4, Mode::RGBa}, {4, Mode::RGBX}, {4, Mode::CMYK}};

struct Kernel {
  // Stored row by row with the bottom row of the window first: coefficient 7 weights the pixel
  // above the centre, as WorkedExamples shows. The length, 9 or 25, selects the filter size in the
  // helpers.
  std::vector<float> k;
  float scale;
  float offset;
};

// Any length other than 9 is copied as a 5x5 kernel, so the list must then hold exactly 25 values;
// a longer one would run past the array.
PipelineOp make_op(const Kernel& k) {
  if (k.k.size() == 9) {
    op::Filter3x3 f;
    std::copy(k.k.begin(), k.k.end(), f.kernel.begin());
    f.scale = k.scale;
    f.offset = k.offset;
    return f;
  }
  op::Filter5x5 f;
  std::copy(k.k.begin(), k.k.end(), f.kernel.begin());
  f.scale = k.scale;
  f.offset = k.offset;
  return f;
}

Result<DynamicImage> simd(const DynamicImage& image, const Kernel& k, const ModeText& mode) {
  const PipelineOp op = make_op(k);
  return k.k.size() == 9 ? simd_filter_3x3(image, op, mode) : simd_filter_5x5(image, op, mode);
}

Bytes cpu(const DynamicImage& image, const Kernel& k, const ModeText& mode) {
  return bytes_of(ok(pool_cpu::ops::filter::apply_kernel(image, k.k, k.scale, k.offset, mode)));
}

// Integer coefficients over a power of two: every product and sum is exact
// in single precision, so fused and unfused sums agree.
Kernel random_exact(int side, unsigned seed) {
  std::mt19937 rng(seed);
  // The scale is a power of two from 1 to 32, the offset lies in -32 to 31 and the coefficients in
  // -8 to 8. Braces evaluate left to right, so the scale is drawn before the offset and a seed
  // keeps its kernel. The largest weighted sum is 25 · 8 · 255 = 51,000, far below 2^24, where
  // single precision stops holding every integer.
  Kernel k{std::vector<float>(side * side), static_cast<float>(1 << (rng() % 6)),
           static_cast<float>(static_cast<int>(rng() % 64) - 32)};
  for (float& v : k.k) v = static_cast<float>(static_cast<int>(rng() % 17) - 8);
  return k;
}

// The scales must stay powers of two: dividing by them only moves the exponent, which is what lets
// the test demand equal bytes whether or not the lanes fuse.
const std::vector<Kernel> EXACT_3X3 = {
    {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0},             // binomial
    {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 8, 0},              // uniform over a power of two
    {{-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 255},    // CONTOUR
    {{-1, -1, -1, -1, 10, -1, -1, -1, -1}, 2, 0},     // EDGE_ENHANCE
    {{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},      // EDGE_ENHANCE_MORE
    {{-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128},           // EMBOSS
    {{-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0},      // FIND_EDGES
    {{-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0},    // SHARPEN
    random_exact(3, 1), random_exact(3, 2)};
const std::vector<Kernel> EXACT_5X5 = {
    {{1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 16, 0},  // BLUR
    {{1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1}, 256, 0},
    {std::vector<float>(25, 1.0f), 32, 3}, random_exact(5, 3), random_exact(5, 4)};

TEST(SimdKernelFilter, ExactKernelsGiveTheCpuBytesOnEveryLayout) {
  // Widths fall on either side of 16 and 32 and go down to the smallest a 5x5 window fits, so rows
  // end in part blocks. Height 5 leaves one filtered row for the 5x5 kernels and 6 leaves two.
  for (const Layout& l : BYTE_LAYOUTS)
    for (std::uint32_t w : {5u, 7u, 15u, 17u, 33u})
      for (std::uint32_t h : {5u, 6u}) {
        const auto image = img8(w, h, l.c, noise(w * h * l.c, w * 7 + h + l.c));
        for (const auto* set : {&EXACT_3X3, &EXACT_5X5})
          for (const Kernel& k : *set) {
            auto r = simd(image, k, l.mode);
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_EQ(bytes_of(*r), cpu(image, k, l.mode))
                << quarne::testing::mode_name(l.mode) << " " << w << "x" << h << " side " << k.k.size();
          }
      }
}

TEST(SimdKernelFilter, ExactIntegerFormAtItsLimits) {
  // Which kernels take the 16-bit form, and with which shift.
  struct Plan {
    // Coefficients already divided by the scale: SHARPEN's -2 / 16 appears as -0.125.
    std::vector<float> kf;
    // The offset with a rounding half added: SHARPEN's offset of 0 appears as 0.5, and the -0.5
    // offsets further down bring it to 0.
    float o5;
    // The shift that makes the coefficients and o5 whole numbers: eighths need 3, and a
    // coefficient of 1 with 0.75 needs 2. Empty when the 16-bit form must refuse the kernel.
    std::optional<int> shift;
  };
  // A signed 16-bit sum holds up to 32,767. Coefficients 64 and -64 are bounded by 255 · 128 =
  // 32,640, which fits; 64 and -65 by 255 · 129 = 32,895, which does not. A ninth has no finite
  // binary form, so no shift makes it whole.
  const Plan plans[] = {
      {{-0.125f, -0.125f, -0.125f, -0.125f, 2, -0.125f, -0.125f, -0.125f, -0.125f}, 0.5f, 3},  // SHARPEN
      {{64, -64, 0, 0, 0, 0, 0, 0, 0}, 0, 0},             // 255 · 128 units: the largest sum
      {{64, -65, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},  // one unit more
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, 0.75f, 2},
      {{1.0f / 9, 0, 0, 0, 0, 0, 0, 0, 0}, 0.5f, std::nullopt},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, 32767.5f, std::nullopt},
      {{0.5f, 0, 0, 0, 0, 0, 0, 0, 0}, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const Plan& p : plans) {
    const auto k = dyadic_kernel(p.kf, p.o5, 3, 30, 3);
    EXPECT_EQ(k.has_value(), p.shift.has_value()) << p.kf[0] << " " << p.o5;
    if (k && p.shift) {
      EXPECT_EQ(k->shift, *p.shift);
    }
  }
  // Both sides of the limits give the CPU's bytes on every sample width,
  // with rows that end in part blocks.
  const std::vector<Kernel> kernels = {
      {{64, -64, 0, 0, 0, 0, 0, 0, 0}, 1, -0.5f}, {{64, -65, 0, 0, 0, 0, 0, 0, 0}, 1, -0.5f},
      {{127, 1, 0, 0, -1, 0, 0, 0, -127}, 256, 0.25f}, {{3, 1, 0, 0, 9, 0, 0, 2, 5}, 32768, 100},
      {{-1, 2, -1, 2, -4, 2, -1, 2, -1}, 1, 128}};
  for (const Layout& l : {BYTE_LAYOUTS[0], BYTE_LAYOUTS[3], BYTE_LAYOUTS[5], BYTE_LAYOUTS[8]})
    for (std::uint32_t w : {3u, 18u, 37u}) {
      const auto image = img8(w, 4, l.c, noise(w * 4 * l.c, w + l.c));
      for (const Kernel& k : kernels)
        EXPECT_EQ(bytes_of(ok(simd(image, k, l.mode))), cpu(image, k, l.mode)) << w << " " << l.c;
    }
}

TEST(SimdKernelFilter, InexactKernelsEqualTheCpuInBothBuilds) {
  // Sums that land near an integer part a fused order from an unfused one;
  // the lanes and the single samples must both take the reference's.
  const std::vector<Kernel> kernels = {
      {std::vector<float>(9, 1.0f), 9, 0},                       // 1/9
      {{1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},                      // SMOOTH
      {{0, -1, 0, -1, 10, -1, 0, -1, 0}, 6, 0},                  // DETAIL
      {{0.3f, -1.7f, 0.1f, 2.2f, 1.05f, -0.4f, 0.9f, 0.2f, -1.1f}, 1.3f, 0.7f},
      {{1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1}, 100, 0},
      {std::vector<float>(25, 1.0f), 25, 0.3f},
  };
  for (bool wide : {true, false}) {
    // This setting outlives the loop, so it is turned back on afterwards for the tests that
    // follow.
    allow_wide_fma(wide);
    for (const Layout& l : {BYTE_LAYOUTS[0], BYTE_LAYOUTS[3], BYTE_LAYOUTS[5], BYTE_LAYOUTS[8]})
      for (const Kernel& k : kernels) {
        // A 3x3 window filters 35 columns and a 5x5 one 33: four groups of eight with 3 or 1 left
        // over, so on one channel both lanes and leftovers are exercised.
        const std::uint32_t w = 37, h = 23;
        const auto image = img8(w, h, l.c, noise(w * h * l.c, 40 + l.c));
        ASSERT_EQ(bytes_of(ok(simd(image, k, l.mode))), cpu(image, k, l.mode))
            << l.c << " " << k.scale << " wide " << wide;
      }
  }
  allow_wide_fma(true);
}

DynamicImage i32_image(std::uint32_t w, std::uint32_t h, const std::vector<std::int32_t>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return img8(w, h, 4, b);
}

std::vector<std::int32_t> i32_of(const DynamicImage& image) {
  std::vector<std::int32_t> v(image.as_bytes().size() / 4);
  std::memcpy(v.data(), image.as_bytes().data(), v.size() * 4);
  return v;
}

// Multiplying by a power of two is exact here, so a fused step and a separate multiply and add
// round alike. What is left to compare is conversion, the order of the sums and saturation.
TEST(SimdKernelFilter, ModeIWithPowerOfTwoCoefficientsEqualsTheCpu) {
  std::mt19937 rng(9);
  for (std::uint32_t w : {5u, 6u, 9u, 13u, 17u})
    for (std::uint32_t h : {5u, 7u}) {
      std::vector<std::int32_t> v(w * h);
      for (auto& x : v) {
        const int pick = static_cast<int>(rng() % 4);
        // About a quarter of the pixels lie within 1,000 of the largest integer and a quarter
        // within 1,000 of the smallest, so windows can cancel or leave the integer range; the rest
        // lie in -2048 to 2047.
        x = pick == 0   ? std::numeric_limits<std::int32_t>::max() - static_cast<int>(rng() % 1000)
            : pick == 1 ? std::numeric_limits<std::int32_t>::min() + static_cast<int>(rng() % 1000)
                        : static_cast<std::int32_t>(rng() % 4096) - 2048;
      }
      const auto image = i32_image(w, h, v);
      for (const Kernel& k : {Kernel{{0.5f, 0, 0.25f, 0, 1, 0, 0.125f, 0, 2}, 1, 0},
                              Kernel{{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0},
                              Kernel{{0, 0, 0, 0, 0, 0, 0, 1, 0}, 2, 0},
                              Kernel{std::vector<float>(25, 0.0625f), 1, 0},
                              Kernel{{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 8, 0}}) {
        auto r = simd(image, k, Mode::I);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(bytes_of(*r), cpu(image, k, Mode::I)) << w << "x" << h << " " << k.k.size();
      }
    }
}

TEST(SimdKernelFilter, ModeIShortRowsAreFusedAndSaturate) {
  // w = 9: columns 1-4 are one block of lanes, 5-7 single pixels; values
  // past 2^24 round when converted, so the sums' order shows.
  std::mt19937 rng(4);
  std::vector<std::int32_t> v(9 * 6);
  // Values run from 16,777,216 to 18,777,215, where single precision steps by 2, so odd pixels are
  // rounded before they are weighted.
  for (auto& x : v) x = static_cast<std::int32_t>(rng() % 2000000) + 16777216;
  const auto image = i32_image(9, 6, v);
  for (const Kernel& k : {Kernel{std::vector<float>(9, 1.0f), 9, 0}, Kernel{std::vector<float>(25, 0.7f), 13, 0}})
    for (bool wide : {true, false}) {
      allow_wide_fma(wide);
      EXPECT_EQ(i32_of(ok(simd(image, k, Mode::I))),
                i32_of(ok(pool_cpu::ops::filter::apply_kernel(image, k.k, k.scale, 0, Mode::I))))
          << k.k.size() << " wide " << wide;
    }
  allow_wide_fma(true);
  // Sums at or above 2^31 saturate, negative ones give 0.
  for (auto [value, want] : {std::pair{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
                             std::pair{-5, 0}}) {
    // A 7x3 image has one filtered row with columns 1 to 5: four pixels in a block and one on its
    // own, so both ways of clamping are checked. Nine times the largest integer is far above 2^31,
    // and 9 · -5 = -45 is below 0.
    const auto img = i32_image(7, 3, std::vector<std::int32_t>(21, value));
    const auto out = i32_of(ok(simd(img, Kernel{std::vector<float>(9, 1.0f), 1, 0}, Mode::I)));
    for (std::uint32_t x = 1; x < 6; ++x) EXPECT_EQ(out[7 + x], want);
  }
}

TEST(SimdKernelFilter, WorkedExamples) {
  const Kernel box3{std::vector<float>(9, 1.0f), 9, 0};
  const Kernel box5{std::vector<float>(25, 1.0f), 25, 0};
  // Images no kernel pixel reaches are copied.
  for (auto [w, h, k] : {std::tuple{2u, 50u, box3}, std::tuple{4u, 25u, box5}}) {
    // Both shapes hold 100 bytes, so they share the counts below: 100 / 16 rounded up is 7, and
    // the remainder is 4.
    const Bytes src = noise(100, 5);
    Recording rec(k.k.size() == 9 ? "Filter3x3" : "Filter5x5");
    EXPECT_EQ(bytes_of(ok(simd(img8(w, h, 1, src), k, Mode::L))), src);
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "native-copy");
    EXPECT_EQ(t.vector_block_count, 7u);
    EXPECT_EQ(t.scalar_tail_count, 4u);
  }
  // A 3x3 (5x5) image changes only its centre.
  for (const Kernel& k : {box3, box5}) {
    const std::uint32_t n = k.k.size() == 9 ? 3 : 5;
    const std::size_t centre = n * n / 2;
    Bytes src(n * n, 200);
    src[centre] = 0;
    Bytes out = bytes_of(ok(simd(img8(n, n, 1, src), k, std::nullopt)));
    // One zero pixel among 200s: 1,600 / 9 = 177.8 rounds to 178 where integer division gives 177,
    // hence the added 1. For 5x5 it is 4,800 / 25 = 192 with nothing to round.
    EXPECT_EQ(out[centre], 200 * (n * n - 1) / (n * n) + (n == 3 ? 1 : 0));
    // With the centre put back, comparing the whole buffer shows that the border was copied.
    out[centre] = src[centre];
    EXPECT_EQ(out, src);
  }
  // Offsets on the identity kernel; a kernel that reads the pixel above;
  // NaN and infinite offsets.
  const Bytes src = noise(8 * 6, 7);
  const auto image = img8(8, 6, 1, src);
  // want gives the expected value of a filtered pixel; the outermost rows and columns must equal
  // the source. The ranges fit a 3x3 kernel on this 8x6 image and no other size.
  auto interior = [&](const Kernel& k, auto want) {
    const Bytes out = bytes_of(ok(simd(image, k, Mode::L)));
    for (std::size_t y = 0; y < 6; ++y)
      for (std::size_t x = 0; x < 8; ++x) {
        const bool inside = y >= 1 && y <= 4 && x >= 1 && x <= 6;
        EXPECT_EQ(out[y * 8 + x], inside ? want(x, y) : src[y * 8 + x]) << x << "," << y;
      }
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Results are rounded by adding a half and cutting: v + 0.4 stays v, while v + 0.5 becomes v +
  // 1, with 255 held at 255.
  interior({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0.4f}, [&](auto x, auto y) { return src[y * 8 + x]; });
  interior({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0.5f},
           [&](auto x, auto y) { return static_cast<std::uint8_t>(std::min(255, src[y * 8 + x] + 1)); });
  interior({{0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 0}, [&](auto x, auto y) { return src[(y - 1) * 8 + x]; });
  // A NaN sum must give 0 rather than an arbitrary byte, and infinities clamp to the end they
  // point at.
  interior({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, nan}, [](auto, auto) { return 0; });
  interior({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, inf}, [](auto, auto) { return 255; });
  interior({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, -inf}, [](auto, auto) { return 0; });
}

TEST(SimdKernelFilter, TelemetryCountsOfEachPath) {
  const Kernel k3{{0.3f, 1, 0, 1, 2, 1, 0, 1, 0.7f}, 3, 0};
  std::vector<float> k25(25, 1.0f);
  // One unequal coefficient keeps this kernel apart from the uniform 5x5 one, whose integer path
  // counts its blocks differently.
  k25[3] = 2;
  const Kernel k5{k25, 27, 0};
  struct Case {
    std::uint32_t w, h, c;
    ModeText mode;
    const Kernel* k;
    // On 17x6 RGB a filtered row has 3 · 15 = 45 samples, which take 6 groups of eight, so 4 rows
    // give 24. The 5x5 filter counts RGB channels one by one: 9 columns need 2 groups, times 3
    // channels and 3 rows is 18.
    std::uint64_t blocks, tail;
  };
  const Case cases[] = {
      {17, 6, 1, Mode::L, &k3, 4 * 2, 0},          // (h-2)·ceil(bpp(w-2)/8)
      {17, 6, 3, Mode::RGB, &k3, 4 * 6, 0},
      {10, 5, 2, Mode::LA, &k3, 3 * 2, 0},
      {13, 7, 4, Mode::RGBA, &k3, 5 * 6, 0},
      {13, 7, 1, Mode::L, &k5, 3 * 2, 0},          // (h-4)·bpp·ceil((w-4)/8)
      {13, 7, 3, Mode::RGB, &k5, 3 * 3 * 2, 0},
      {13, 7, 2, Mode::LA, &k5, 3 * 3, 0},         // (h-4)·ceil(bpp(w-4)/8)
      {13, 7, 4, Mode::CMYK, &k5, 3 * 5, 0},
      {9, 6, 4, Mode::I, &k3, 4 * 1, 4 * 3},       // blocks of four, fused rest
      {5, 5, 4, Mode::I, &k3, 0, 3 * 3},
      {13, 6, 4, Mode::I, &k5, 2 * 2, 0},          // (h-4)·ceil((w-4)/8)
  };
  for (const Case& c : cases) {
    Recording rec(c.k->k.size() == 9 ? "Filter3x3" : "Filter5x5");
    ASSERT_TRUE(simd(img8(c.w, c.h, c.c, noise(c.w * c.h * c.c, c.w)), *c.k, c.mode));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector") << c.w << "x" << c.h << " " << *c.mode;
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.w << "x" << c.h << " " << *c.mode;
    EXPECT_EQ(t.scalar_tail_count, c.tail) << c.w << "x" << c.h << " " << *c.mode;
  }
}

TEST(SimdKernelFilter, UniformShortcuts) {
  // The coefficients add up to 10, so a flat 100 becomes 100 · 10 / 8 + 3 = 128 and the source
  // cannot simply be returned; a box kernel keeps 100 and can be a copy.
  const Kernel changing{{1, 1, 1, 1, 2, 1, 1, 1, 1}, 8, 3};
  struct Case {
    std::uint32_t w, h;
    const Kernel k;
    std::string_view path;
  };
  // 64x64 is 4,096 pixels and 65x64 is 4,160: past the limit the same flat image goes through the
  // lanes. The 5x5 box still copies at 256x256, so it is not bound by the 3x3 limit.
  const Case cases[] = {
      {64, 64, changing, "scalar-control"},
      {64, 64, {std::vector<float>(9, 1.0f), 9, 0}, "native-copy"},
      {65, 64, changing, "vector"},
      {256, 256, {std::vector<float>(25, 1.0f), 25, 0}, "native-copy"},
      {64, 64, {std::vector<float>(25, 1.0f), 16, 0}, "vector"},  // the 5x5 one never fills
  };
  for (const Case& c : cases) {
    const auto image = img8(c.w, c.h, 3, Bytes(c.w * c.h * 3, 100));
    Recording rec(c.k.k.size() == 9 ? "Filter3x3" : "Filter5x5");
    const Bytes got = bytes_of(ok(simd(image, c.k, Mode::RGB)));
    EXPECT_EQ(rec.finish().path, c.path) << c.w;
    EXPECT_EQ(got, cpu(image, c.k, Mode::RGB)) << c.w;
  }
  // 77,777 is below 2^24 and survives the trip through single precision, so the identity kernel
  // must return the exact pixels.
  const auto flat = i32_image(6, 6, std::vector<std::int32_t>(36, 77777));
  Recording rec("Filter5x5");
  std::vector<float> id(25, 0.0f);
  id[12] = 1;
  EXPECT_EQ(bytes_of(ok(simd(flat, {id, 1, 0}, Mode::I))), bytes_of(flat));
  EXPECT_EQ(rec.finish().path, "scalar-control");
}

// ---- the integer kernels ----

using KernelFn = IntegerFilterResult (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                         std::uint32_t, std::uint32_t);

std::optional<IntegerFilterCounts> run_kernel(KernelFn f, const Bytes& src, Bytes& dst, std::uint32_t w,
                                              std::uint32_t h) {
  // The kernels need a destination as long as the source. Starting from a copy also means the
  // border holds the source's bytes before the kernel runs.
  dst = src;
  auto r = f(src, dst, w, h);
  // An error is thrown so that it is not mistaken for a decline, which comes back as an empty
  // optional.
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

TEST(SimdIntegerFilter, BoxKernelCountsAndRounding) {
  Bytes dst;
  auto c = run_kernel(native_filter_5x5_uniform_luma_rows, noise(25, 1), dst, 5, 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->blocks, 0u);
  EXPECT_EQ(c->singles, 1u);
  c = run_kernel(native_filter_5x5_uniform_luma_rows, noise(72, 2), dst, 12, 6);
  EXPECT_EQ(c->blocks, 2u);
  EXPECT_EQ(c->singles, 0u);
  // Window sums 12, 13, 37, 38 and 6,375 on a 5x5 image: the centre.
  for (auto [sum, want] : {std::pair{12, 0}, {13, 1}, {37, 1}, {38, 2}, {6375, 255}}) {
    // Builds a window with the wanted sum: each pixel gets sum / 25 and the first sum % 25 get one
    // more. For 38 that is 12 ones and 13 twos, and 38 / 25 = 1.52 rounds to 2.
    Bytes src(25, static_cast<std::uint8_t>(sum / 25));
    for (int i = 0; i < sum % 25; ++i) ++src[i];
    run_kernel(native_filter_5x5_uniform_luma_rows, src, dst, 5, 5);
    EXPECT_EQ(dst[12], want) << sum;
  }
  // Also on the vector lanes: a 12-wide row of one sum per window.
  for (unsigned v = 0; v <= 6387; ++v) ASSERT_EQ((v * 5243) >> 17, v / 25) << v;
}

TEST(SimdIntegerFilter, KernelsEqualTheSinglePrecisionPath) {
  const Kernel binomial3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0};
  const Kernel box{std::vector<float>(25, 1.0f), 25, 0};
  const Kernel binomial5{{1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1}, 256, 0};
  struct Case {
    KernelFn f;
    unsigned c;
    const Kernel* k;
    // Sends simd() down the single-precision route on the same bytes; otherwise it could reach the
    // kernel under test and compare it with itself.
    ModeText float_mode;  // a mode the integer kernel does not take
  };
  const Case cases[] = {{native_filter_3x3_la_binomial_rows, 2, &binomial3, std::nullopt},
                        {native_filter_5x5_uniform_luma_rows, 1, &box, Mode::One},
                        {native_filter_5x5_binomial_luma_rows, 1, &binomial5, Mode::One},
                        {native_filter_5x5_binomial_la_rows, 2, &binomial5, Mode::PA}};
  for (const Case& c : cases)
    for (std::uint32_t w : {5u, 12u, 13u, 31u, 33u})
      for (std::uint32_t h : {5u, 9u}) {
        const Bytes src = noise(w * h * c.c, w + h);
        Bytes dst;
        ASSERT_TRUE(run_kernel(c.f, src, dst, w, h));
        const auto image = img8(w, h, c.c, src);
        EXPECT_EQ(dst, bytes_of(ok(simd(image, *c.k, c.float_mode)))) << w << "x" << h << " " << c.c;
        // The kernels are exact, so the CPU agrees too.
        EXPECT_EQ(dst, cpu(image, *c.k, c.float_mode));
        // A wrong-length destination declines and leaves it alone.
        Bytes short_dst(src.size() - 1, 9);
        auto r = c.f(src, short_dst, w, h);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(short_dst, Bytes(src.size() - 1, 9));
      }
  // A uniform image stays as it is under the binomial 5x5.
  Bytes dst;
  // The weights add up to 256, so dividing by 256 gives back 201 exactly.
  run_kernel(native_filter_5x5_binomial_luma_rows, Bytes(11 * 7, 201), dst, 11, 7);
  EXPECT_EQ(dst, Bytes(11 * 7, 201));
  // The LA binomial filters alpha with the same weights as grey: swapping
  // the channels swaps the results.
  const Bytes la = noise(9 * 6 * 2, 3);
  Bytes swapped = la;
  for (std::size_t i = 0; i < la.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  Bytes a, b;
  run_kernel(native_filter_3x3_la_binomial_rows, la, a, 9, 6);
  run_kernel(native_filter_3x3_la_binomial_rows, swapped, b, 9, 6);
  // b is swapped back before the comparison, so the results would differ if the two channels had
  // different weights.
  for (std::size_t i = 0; i < la.size(); i += 2) std::swap(b[i], b[i + 1]);
  EXPECT_EQ(a, b);
}

TEST(SimdIntegerFilter, AdaptersReportTheKernelCounts) {
  const Kernel binomial3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0};
  const Kernel box{std::vector<float>(25, 1.0f), 25, 0};
  struct Case {
    std::uint32_t w, h, c;
    ModeText mode;
    const Kernel* k;
    std::uint64_t blocks, tail;
  };
  // These modes reach the integer kernels. 21x7 leaves 17 columns in 3 rows, two blocks of eight
  // and one single pixel each. 19x4 LA leaves 34 samples in each of 2 rows, counted as 3 blocks
  // with no tail, where the single-precision route would count 5 groups of eight.
  const Case cases[] = {{5, 5, 1, Mode::L, &box, 0, 1},
                        {12, 6, 1, std::nullopt, &box, 2, 0},
                        {21, 7, 1, Mode::L, &box, 3 * 2, 3 * 1},
                        {19, 4, 2, Mode::LA, &binomial3, 2 * 3, 0}};
  for (const Case& c : cases) {
    Recording rec(c.k->k.size() == 9 ? "Filter3x3" : "Filter5x5");
    ASSERT_TRUE(simd(img8(c.w, c.h, c.c, noise(c.w * c.h * c.c, 8)), *c.k, c.mode));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.w;
    EXPECT_EQ(t.scalar_tail_count, c.tail) << c.w;
  }
}

TEST(SimdKernelFilter, Refusals) {
  const auto image = img8(6, 6, 4, noise(144, 1));
  auto r = simd_filter_3x3(image, op::Filter5x5{}, Mode::RGBA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected Filter3x3 op");
  r = simd_filter_5x5(image, op::Filter3x3{}, Mode::RGBA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected Filter5x5 op");
  const auto rgb = img8(6, 6, 3, noise(108, 1));
  for (auto [img, mode] : {std::pair{&image, Mode::F}, std::pair{&rgb, Mode::LAB}, std::pair{&rgb, Mode::I}}) {
    for (std::size_t side : {9u, 25u}) {
      auto e = simd(*img, Kernel{std::vector<float>(side, 1.0f), 1, 0}, mode);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind, ZudError::Kind::NotImplementedError);
      EXPECT_EQ(e.error().message, std::string("SIMD ") + (side == 9 ? "Filter3x3" : "Filter5x5") +
                                       " is unsupported for the validated image layout/parameters");
    }
  }
}

TEST(SimdKernelFilter, SupportRule) {
  op::Filter3x3 f3{{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0};
  op::Filter5x5 f5;
  f5.kernel[12] = 1;
  f5.scale = 1;
  auto with = [](op::Filter3x3 f, float scale, float k0) {
    f.scale = scale;
    f.kernel[0] = k0;
    return f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DynamicImage image;
    ModeText mode;
    PipelineOp op;
    bool want;
  };
  // Parameters are tested even where the image is too small to filter: on 2x2 a zero scale or a
  // NaN coefficient is still refused. The 7x4 image has no room for a 5x5 window and is accepted.
  const Case cases[] = {
      {img8(2, 2, 1, Bytes(4, 1)), Mode::L, f3, true},            // nothing to filter: a copy
      {img8(2, 2, 1, Bytes(4, 1)), Mode::L, with(f3, 0, 0), false},
      {img8(2, 2, 1, Bytes(4, 1)), Mode::L, with(f3, 1, nan), false},
      {img8(3, 3, 1, Bytes(9, 1)), Mode::L, with(f3, std::numeric_limits<float>::infinity(), 0), false},
      {img8(3, 3, 1, Bytes(9, 1)), Mode::L, op::Filter3x3{{}, 1, nan}, true},  // the offset is not tested
      {img8(3, 3, 4, Bytes(36, 1)), Mode::I, f3, true},
      {img8(4, 4, 4, Bytes(64, 1)), Mode::I, f5, true},            // within the margin: a copy
      {img8(5, 5, 4, Bytes(100, 1)), Mode::F, f5, false},
      {img8(5, 5, 3, Bytes(75, 1)), Mode::LAB, f5, false},
      {img8(5, 5, 1, Bytes(25, 1)), Mode::P, f3, false},
      {img8(5, 5, 2, Bytes(50, 1)), Mode::La, f3, false},
      {img8(5, 5, 4, Bytes(100, 1)), Mode::RGBX, f5, true},
      {img8(7, 4, 3, Bytes(84, 1)), Mode::YCbCr, f5, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(native_kernel_filter_supported_for_image(c.image, c.op, c.mode), c.want)
        << c.image.width() << "x" << c.image.height() << " " << quarne::testing::mode_name(c.mode);
}

TEST(SimdKernelFilter, UniformByteTest) {
  // Uniform means that whole pixels repeat, not single bytes: 1, 2, 3 four times over passes, and
  // one changed last byte fails.
  EXPECT_TRUE(native_uniform_byte_image_up_to(img8(2, 2, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}), 3, 4096));
  EXPECT_FALSE(native_uniform_byte_image_up_to(img8(2, 2, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 4}), 3, 4096));
  // 65 · 65 = 4,225 pixels exceed the limit of 4,096, so the answer is false although the bytes
  // are equal.
  EXPECT_FALSE(native_uniform_byte_image_up_to(img8(65, 65, 1, Bytes(65 * 65, 0)), 1, 4096));
  // The channel count asked for must be the image's own: two channels are not tested as three.
  EXPECT_FALSE(native_uniform_byte_image_up_to(img8(1, 1, 2, {5, 5}), 3, 4096));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
