// Sharpness of the vectorised back end against the CPU entry.
#include <gtest/gtest.h>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_simd/sharpness.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using testing::Layout;
using testing::noise;

// Walks each sum from 0 to 3321, which is thirteen samples of 255 plus 6, the whole part of half
// of 13. ASSERT stops at the first wrong quotient, so a bad constant does not print thousands of
// failures.
TEST(SimdSharpness, DivisionByThirteen) {
  for (std::uint32_t v = 0; v <= 13 * 255 + 6; ++v) ASSERT_EQ(sharpness_div13(v), v / 13) << v;
}

TEST(SimdSharpness, EqualsTheCpu) {
  const Layout layouts[] = {{1, Mode::L}, {2, Mode::LA}, {3, Mode::RGB}, {4, Mode::RGBA}, {4, Mode::RGBX}, {4, Mode::CMYK}, {1, std::nullopt}};
  // Factors outside 0 to 1 extrapolate and can push a sample past the byte range, so clamping is
  // compared too. 1e39 is beyond the largest finite float and turns infinite in single precision.
  const double factors[] = {0.0, 0.5, 1.5, 2.0, 1.0, -1.3, 3.7, 1e39, -1e39, 0.3333};
  // 3 x 3 leaves a single interior pixel. Widths 17 and 33 are one past a multiple of 16, and 1023
  // is one short of one.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{3, 3}, {4, 3}, {7, 5}, {9, 4}, {17, 3}, {33, 6}, {1023, 3}};
  for (const Layout& l : layouts)
    for (const auto& [w, h] : sizes) {
      const auto image = img8(w, h, l.c, noise(std::size_t{w} * h * l.c, w * 31 + h + l.c));
      for (double f : factors) {
        const op::Sharpness op{f};
        auto r = simd_sharpness(image, op, l.mode);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::enhance::sharpness(image, op, l.mode))))
            << quarne::testing::mode_name(l.mode) << " " << w << "x" << h << " f " << f;
      }
    }
}

// The counts follow from the interior, the image less a one-pixel border. At 10 x 5 that is 8 x 3
// = 24 pixels, leaving 26 on the border. RGB needs 3 rows x 3 channels = 9 blocks and 26 x 3 = 78
// tail samples; RGBX works on four channels, giving 12 and 104, while RGBA and LA leave alpha out
// of both counts. The copy rounds up: 150 bytes are 10 blocks with 6 bytes over.
TEST(SimdSharpness, CountsAndRefusals) {
  struct Case {
    std::uint32_t w, h;
    unsigned c;
    ModeText mode;
    double f;
    std::string_view path;
    std::uint64_t blocks, tail;
  } cases[] = {
      {3, 3, 1, Mode::L, 2.0, "vector", 1, 8},
      {10, 5, 3, Mode::RGB, 2.0, "vector", 9, 78},
      {10, 5, 4, Mode::RGBA, 2.0, "vector", 9, 78},
      {10, 5, 4, Mode::RGBX, 2.0, "vector", 12, 104},
      {10, 5, 4, Mode::RGBX, 1e39, "vector", 4 * 3 * 1, 104},  // per channel when f is infinite
      {10, 5, 2, Mode::LA, 0.5, "vector", 3, 26},
      {10, 5, 3, Mode::RGB, 1.0, "native-copy", 10, 6},  // 150 bytes
  };
  for (const Case& k : cases) {
    const auto image = img8(k.w, k.h, k.c, noise(std::size_t{k.w} * k.h * k.c, 5));
    testing::Recording rec("Sharpness");
    ASSERT_TRUE(simd_sharpness(image, op::Sharpness{k.f}, k.mode));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, k.path) << k.w << " " << quarne::testing::mode_name(k.mode);
    EXPECT_EQ(t.vector_block_count, k.blocks) << k.w << " " << quarne::testing::mode_name(k.mode);
    EXPECT_EQ(t.scalar_tail_count, k.tail) << k.w << " " << quarne::testing::mode_name(k.mode);
  }
  // Checks the message as well, so a failure for some other reason does not pass as a refusal.
  const auto refused = [](const raster::DynamicImage& image, double f, ModeText mode) {
    const auto r = simd_sharpness(image, op::Sharpness{f}, mode);
    return !r && r.error().display().find("SIMD Sharpness is unsupported") != std::string::npos;
  };
  // Factor 1.0 would only be a copy, yet a width of 2 is still refused.
  EXPECT_TRUE(refused(img8(2, 5, 1, Bytes(10, 1)), 1.0, Mode::L));
  EXPECT_TRUE(refused(img8(5, 2, 1, Bytes(10, 1)), 2.0, Mode::L));
  EXPECT_TRUE(refused(img8(5, 5, 3, Bytes(75, 1)), 2.0, Mode::HSV));
  EXPECT_TRUE(refused(img8(5, 5, 3, Bytes(75, 1)), std::nan(""), Mode::RGB));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
