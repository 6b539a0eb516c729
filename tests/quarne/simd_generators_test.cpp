// The vectorised gradient and Mandelbrot generators against the CPU rule.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/pool_simd/generators.h"
#include "quarne/ops/generators.h"
#include "quarne/ops/module_fns.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;

// Gives the expected bytes one pixel at a time in row order. The steps divide by w - 1 and h - 1
// so that the first and last samples land on the extent's edges: 8 columns over -2 to 1 step by
// 3/7. With h = 1, dy is infinite and 0 * dy is NaN, so the 16x1 case feeds a NaN ordinate to each
// pixel.
Bytes cpu_mandelbrot(std::uint32_t w, std::uint32_t h, std::array<double, 4> e, std::int32_t q) {
  const double dx = (e[2] - e[0]) / (w - 1.0), dy = (e[3] - e[1]) / (h - 1.0);
  // The margin grows with the square of q: for q = 100 it is 10201 * 2^-45, about 2.9e-10.
  const double margin = (q + 1.0) * (q + 1.0) * std::ldexp(1.0, -45);
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out.push_back(ops::generators::mandelbrot_pixel(x * dx + e[0], y * dy + e[1], q, margin));
  return out;
}

TEST(SimdGenerators, MandelbrotEqualsTheCpu) {
  const std::array<double, 4> full{-2, -1.5, 1, 1.5};
  struct Case {
    std::uint32_t w, h;
    std::array<double, 4> extent;
    std::uint32_t q;
  } cases[] = {
      {8, 8, full, 100},   {8, 8, full, 2},      {33, 17, full, 3},    {40, 9, full, 255},
      {40, 9, full, 256},  {24, 7, full, 1000},  {16, 4, full, 5000},  {13, 6, full, 100},
      {16, 1, full, 100},  {16, 3, {-2, std::nan(""), 1, 1.5}, 20}, {64, 48, {-0.8, 0.1, -0.7, 0.2}, 500},
  };
  for (const Case& k : cases) {
    testing::Recording rec("EffectMandelbrot");
    auto r = simd_mandelbrot_generate(k.w, k.h, k.extent, k.q);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(bytes_of(*r), cpu_mandelbrot(k.w, k.h, k.extent, static_cast<std::int32_t>(k.q)))
        << k.w << "x" << k.h << " q " << k.q;
    EXPECT_EQ(t.path, "vector");
    // Rows are vectorised eight pixels at a time and the rest is counted as scalar: 33x17 leaves 1
    // pixel per row, 17 in all, while 24x7 leaves none.
    EXPECT_EQ(t.scalar_tail_count, std::uint64_t{k.h} * (k.w % 8));
  }
  // Fixed bytes for rows 0 and 2, so a change that shifts the CPU rule and the vector code
  // together still fails.
  const auto r = simd_mandelbrot_generate(8, 8, full, 100);
  const auto b = r->as_bytes();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{7, 7, 10, 10, 10, 10, 7, 7}));
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 24), (Bytes{10, 12, 12, 17, 0, 94, 12, 10}));
  // Escaping at the last step saturates: 255, not the low byte 126.
  const auto q2 = simd_mandelbrot_generate(8, 8, full, 2);
  EXPECT_EQ(Bytes(q2->as_bytes().begin(), q2->as_bytes().begin() + 8), (Bytes{255, 255, 0, 0, 0, 0, 255, 255}));
}

TEST(SimdGenerators, MandelbrotRefusals) {
  const auto inverted = simd_mandelbrot_generate(8, 8, {1, -1.5, -2, 1.5}, 100);
  ASSERT_FALSE(inverted);
  EXPECT_NE(inverted.error().display().find("SIMD Mandelbrot is unsupported"), std::string::npos);
  // 20,000 squared is 400,000,000 pixels, above the 2^28 limit, and the message must name both
  // numbers.
  const auto huge = simd_mandelbrot_generate(20'000, 20'000, {-2, -1.5, 1, 1.5}, 100);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().display().find("image size 400000000 exceeds MAX_PIXELS (268435456)"),
            std::string::npos);
}

// The block counts all mean 16-byte blocks: 65,536 one-byte pixels make 4096, and 262,144 bytes of
// "I" or "F" make 16,384.
TEST(SimdGenerators, Gradients) {
  struct Case {
    std::string_view mode;
    std::size_t bpp;
    std::uint64_t blocks;
  } cases[] = {{"L", 1, 4096}, {"P", 1, 4096}, {"1", 1, 4096}, {"I", 4, 16'384}, {"F", 4, 16'384}};
  for (const Case& k : cases) {
    testing::Recording rec("LinearGradient");
    auto r = simd_linear_gradient_generate(k.mode);
    ASSERT_TRUE(r);
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, k.blocks);
    const auto b = r->as_bytes();
    // Must stop the test on a mismatch, since the iterators below index up to the last pixel.
    ASSERT_EQ(b.size(), 65'536 * k.bpp);
    for (std::size_t y : {0, 1, 3, 255}) {
      Bytes want(k.bpp);
      // Copies only the low byte of y into a zeroed buffer, which is the whole value on a
      // little-endian machine because y stays below 256.
      if (k.mode == "I") std::memcpy(want.data(), &y, 1);
      else if (k.mode == "F") { const float f = static_cast<float>(y); std::memcpy(want.data(), &f, 4); }
      else want[0] = k.mode == "1" ? (y == 0 ? 0 : 255) : static_cast<std::uint8_t>(y);
      // A row holds one value throughout, so three columns stand for it; x = 100, y = 3 in "I"
      // starts at byte (768 + 100) * 4 = 3472.
      for (std::size_t x : {0, 100, 255})
        EXPECT_EQ(Bytes(b.begin() + (y * 256 + x) * k.bpp, b.begin() + (y * 256 + x + 1) * k.bpp), want)
            << k.mode << " " << y;
    }
  }
  EXPECT_FALSE(simd_linear_gradient_generate("RGB"));
  testing::Recording rec("RadialGradient");
  auto r = simd_radial_gradient_generate();
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.finish().vector_block_count, 4096u);
  const auto& t = ops::module_fns::RADIAL_GRADIENT_L_TEMPLATE;
  EXPECT_EQ(Bytes(r->as_bytes().begin(), r->as_bytes().end()), Bytes(t.begin(), t.end()));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
