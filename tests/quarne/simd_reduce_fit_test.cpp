// The vectorised reduce, thumbnail, contain, cover, fit and pad: hand-worked
// block averages, the CPU's bytes over every layout they admit, and the
// boxes and modes they leave to the CPU.
#include <gtest/gtest.h>

#include <cstring>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/fit.h"
#include "quarne/compute/pool_cpu/ops/pad.h"
#include "quarne/compute/pool_cpu/ops/reduce.h"
#include "quarne/compute/pool_simd/frame_resize.h"
#include "quarne/compute/pool_simd/reduce.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using raster::DynamicImage;
using testing::noise;

Bytes reduced(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy, const ModeText& mode) {
  auto r = simd_reduce(image, PipelineOp(op::Reduce{fx, fy}), mode);
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? bytes_of(*r) : Bytes{};
}

Bytes cpu(Result<DynamicImage> r) {
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? bytes_of(*r) : Bytes{};
}

struct FitLayout {
  unsigned channels;
  std::optional<Mode> mode;
};
const FitLayout FIT_LAYOUTS[] = {{1, Mode::L},   {2, Mode::LA},   {3, Mode::RGB},
                                 {3, Mode::HSV}, {4, Mode::RGBA}, {4, Mode::CMYK}};

TEST(SimdReduce, BlockAndTailCounts) {
  struct Case {
    std::uint32_t w, h, f;
    bool zero;
    std::uint64_t blocks, tail;
  } cases[] = {
      // 86 × 86 out: the all-zero shortcut counts ceil(7,396 / 8) blocks.
      {256, 256, 3, true, 925, 0},
      {256, 256, 3, false, 860, 516},
      // Output widths 5, 8 and 9 over four output rows.
      {10, 8, 2, false, 4, 0},
      {16, 8, 2, false, 4, 0},
      {18, 8, 2, false, 4, 4},
  };
  for (const Case& k : cases) {
    Bytes px(std::size_t{k.w} * k.h, 0);
    if (!k.zero) px[px.size() / 2] = 1;
    const auto image = img8(k.w, k.h, 1, px);
    testing::Recording rec("Reduce");
    const Bytes got = reduced(image, k.f, k.f, Mode::L);
    const auto t = rec.finish();
    EXPECT_EQ(got, cpu(pool_cpu::ops::reduce::execute_reduce(image, k.f, k.f, Mode::L)));
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, k.blocks) << k.w << " " << k.zero;
    EXPECT_EQ(t.scalar_tail_count, k.tail) << k.w << " " << k.zero;
  }
}

TEST(SimdReduce, HandWorkedBlocks) {
  // Alpha-weighted: (200 · 255 + 0) / 2 colour over alpha 128.
  EXPECT_EQ(reduced(img8(2, 1, 2, {200, 255, 100, 0}), 2, 1, Mode::LA), (Bytes{199, 128}));
  // (2 + 1) · 5,592,405 >> 24 = 0.
  EXPECT_EQ(reduced(img8(3, 1, 1, {0, 1, 1}), 3, 1, Mode::L), (Bytes{0}));
  EXPECT_EQ(reduced(img8(2, 2, 1, {1, 2, 2, 2}), 2, 2, Mode::L), (Bytes{(7 + 2) >> 2}));
  // 15 × 4 by 2: eight columns, the last of one pixel by two rows.
  const auto rgb = img8(15, 4, 3, noise(180, 5));
  const Bytes r = reduced(rgb, 2, 2, Mode::RGB);
  ASSERT_EQ(r.size(), 8u * 2 * 3);
  const auto s = bytes_of(rgb);
  for (unsigned k = 0; k < 3; ++k)
    EXPECT_EQ(r[7 * 3 + k], (s[14 * 3 + k] + s[(15 + 14) * 3 + k] + 1) / 2);
  // One block over the whole image; a block of 2^24 pixels stays with the CPU.
  EXPECT_EQ(reduced(img8(100, 100, 1, Bytes(10000, 9)), 4096, 4096, Mode::L), (Bytes{9}));
  const auto big = img8(4096, 4096, 1, Bytes(4096u * 4096, 255));
  EXPECT_FALSE(simd_reduce_admitted(big, 4096, 4096, Mode::L));
  // The largest block: its 32-bit average still gives 255.
  EXPECT_EQ(reduced(big, 4095, 4096, Mode::L), (Bytes{255, 255}));
}

TEST(SimdReduce, UnitFactorsCopyAndOtherModesRefuse) {
  const auto four = img8(3, 2, 4, noise(24, 1));
  for (Mode mode : {Mode::RGBX, Mode::RGBa, Mode::I, Mode::F}) {
    EXPECT_EQ(reduced(four, 1, 1, mode), bytes_of(four)) << quarne::testing::mode_name(mode);
    EXPECT_FALSE(simd_reduce_admitted(four, 2, 1, mode)) << quarne::testing::mode_name(mode);
  }
  const auto one = img8(3, 2, 1, noise(6, 2));
  for (Mode mode : {Mode::One, Mode::P}) {
    EXPECT_EQ(reduced(one, 1, 1, mode), bytes_of(one)) << quarne::testing::mode_name(mode);
    EXPECT_FALSE(simd_reduce_admitted(one, 1, 2, mode)) << quarne::testing::mode_name(mode);
  }
  const auto two = img8(3, 2, 2, noise(12, 3));
  EXPECT_EQ(reduced(two, 1, 1, Mode::PA), bytes_of(two));
  EXPECT_FALSE(simd_reduce_admitted(two, 2, 2, Mode::PA));
  EXPECT_FALSE(simd_reduce_admitted(two, 2, 2, Mode::La));
  EXPECT_FALSE(simd_reduce_admitted(two, 0, 2, Mode::LA));
}

TEST(SimdReduce, EveryLayoutAndFactorGivesTheCpuBytes) {
  // Tall factors take the 32-bit column sums; the wide image the pool.
  struct Case {
    std::uint32_t w, h, fx, fy;
  } cases[] = {{37, 23, 2, 2}, {37, 23, 3, 3}, {37, 23, 4, 1}, {37, 23, 1, 5}, {37, 23, 7, 6},
               {5, 300, 2, 299}, {3, 600, 1, 300}, {700, 400, 3, 2}, {8, 2, 2, 2},
               {12, 4, 2, 2}, {13, 5, 2, 2}, {515, 9, 2, 2}};
  unsigned seed = 0;
  for (const FitLayout& l : FIT_LAYOUTS)
    for (const Case& c : cases) {
      Bytes b = noise(std::size_t{c.w} * c.h * l.channels, ++seed);
      // Runs of transparent and opaque pixels beside random alpha.
      if (l.channels % 2 == 0)
        for (std::size_t p = 0; p < b.size() / l.channels; p += 3)
          b[p * l.channels + l.channels - 1] = p % 2 ? 0 : 255;
      const auto img = img8(c.w, c.h, l.channels, b);
      EXPECT_EQ(reduced(img, c.fx, c.fy, l.mode),
                cpu(pool_cpu::ops::reduce::execute_reduce(img, c.fx, c.fy, l.mode)))
          << quarne::testing::mode_name(l.mode) << " " << c.w << "x" << c.h << " by " << c.fx << "," << c.fy;
    }
}

TEST(SimdReduce, AlphaWeightedBlocksGiveTheCpuBytes) {
  // Uniform 2 × 2 blocks over every (colour, alpha) pair: block column c,
  // block row a; wider factors mix neighbouring alphas.
  Bytes all(512u * 512 * 4);
  for (std::uint32_t y = 0; y < 512; ++y)
    for (std::uint32_t x = 0; x < 512; ++x) {
      std::uint8_t* p = all.data() + (std::size_t{y} * 512 + x) * 4;
      const std::uint8_t c = static_cast<std::uint8_t>(x / 2);
      p[0] = c;
      p[1] = static_cast<std::uint8_t>(255 - c);
      p[2] = static_cast<std::uint8_t>(c * 7);
      p[3] = static_cast<std::uint8_t>(y / 2);
    }
  std::vector<std::pair<DynamicImage, std::string>> images;
  images.emplace_back(img8(512, 512, 4, all), "512x512 every pair");
  // Mixed alphas in a block, mostly from the edges 0, 1, 254 and 255; odd
  // sizes end rows and columns in narrower blocks, the largest runs on the pool.
  const std::uint8_t edges[] = {0, 1, 2, 127, 128, 253, 254, 255};
  struct Size {
    std::uint32_t w, h;
  } sizes[] = {{1, 1}, {2, 2}, {7, 3}, {8, 2}, {9, 5}, {10, 4}, {33, 17}, {515, 9}, {777, 701}};
  unsigned seed = 40;
  for (const Size& z : sizes) {
    Bytes b = noise(std::size_t{z.w} * z.h * 4, ++seed);
    const Bytes pick = noise(std::size_t{z.w} * z.h, ++seed);
    for (std::size_t p = 0; p < pick.size(); ++p)
      if (pick[p] < 224) b[p * 4 + 3] = edges[pick[p] % 8];
    images.emplace_back(img8(z.w, z.h, 4, b), std::to_string(z.w) + "x" + std::to_string(z.h));
  }
  for (const auto& [img, name] : images)
    for (const auto& [fx, fy] : {std::pair{2u, 2u}, {3u, 3u}, {4u, 2u}})
      EXPECT_EQ(reduced(img, fx, fy, Mode::RGBA),
                cpu(pool_cpu::ops::reduce::execute_reduce(img, fx, fy, Mode::RGBA)))
          << name << " by " << fx << "," << fy;
}

TEST(SimdReduce, NearlyTransparentRgbaBlocks) {
  // 2 × 2 blocks of white over alphas {a, b, 0, 0}: an alpha sum of 0 or 1
  // averages to zero alpha and zero colour, from 2 on the colour comes back.
  // Twelve blocks, so the first eight take the four-block steps.
  const std::uint8_t alphas[][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {255, 0}, {0, 1},
                                    {3, 0}, {128, 1}, {1, 2}, {0, 0}, {1, 0}, {255, 255}};
  Bytes px(24u * 2 * 4, 255);
  for (std::size_t b = 0; b < 12; ++b) {
    px[(b * 2) * 4 + 3] = alphas[b][0];
    px[(b * 2 + 1) * 4 + 3] = alphas[b][1];
    px[(24 + b * 2) * 4 + 3] = 0;
    px[(24 + b * 2 + 1) * 4 + 3] = 0;
  }
  const auto img = img8(24, 2, 4, px);
  const Bytes got = reduced(img, 2, 2, Mode::RGBA);
  EXPECT_EQ(got, cpu(pool_cpu::ops::reduce::execute_reduce(img, 2, 2, Mode::RGBA)));
  ASSERT_EQ(got.size(), 48u);
  // premul8(255, a) = a: colour and alpha sums agree, so the colour is 255 wherever alpha is not 0.
  for (std::size_t b = 0; b < 12; ++b) {
    const std::uint8_t a = static_cast<std::uint8_t>((alphas[b][0] + alphas[b][1] + 2) >> 2);
    const std::uint8_t c = a == 0 ? 0 : 255;
    EXPECT_EQ(Bytes(got.begin() + b * 4, got.begin() + b * 4 + 4), (Bytes{c, c, c, a})) << b;
  }
}

TEST(SimdThumbnail, RoutesGiveTheCpuBytes) {
  const auto rgb = img8(1000, 800, 3, noise(1000u * 800 * 3, 7));
  const auto rgb1001 = img8(1001, 800, 3, noise(1001u * 800 * 3, 8));
  const auto rgba = img8(1000, 800, 4, noise(1000u * 800 * 4, 9));
  struct Case {
    const DynamicImage* image;
    std::optional<Mode> mode;
    op::Thumbnail t;
  } cases[] = {{&rgb, Mode::RGB, {ResampleFilter::Bicubic, 100, 100}},
               {&rgb1001, Mode::RGB, {ResampleFilter::Bicubic, 100, 100}},
               {&rgb, Mode::RGB, {ResampleFilter::Bicubic, 60, 48}},
               {&rgb, Mode::RGB, {ResampleFilter::Nearest, 60, 48}},
               {&rgb, Mode::RGB, {ResampleFilter::Lanczos, 2000, 2000}},
               {&rgba, Mode::RGBA, {ResampleFilter::Bilinear, 100, 100}},
               {&rgba, Mode::F, {ResampleFilter::Bicubic, 90, 70}}};
  for (const Case& c : cases) {
    const PipelineOp op(c.t);
    ASSERT_TRUE(simd_thumbnail_admitted(*c.image, c.t, c.mode)) << quarne::testing::mode_name(c.mode) << c.t.width;
    auto simd = simd_thumbnail(*c.image, op, c.mode);
    ASSERT_TRUE(simd) << simd.error().display();
    EXPECT_EQ(bytes_of(*simd),
              cpu(pool_cpu::ops::reduce::thumbnail(*c.image, op, c.mode)))
        << quarne::testing::mode_name(c.mode) << " " << c.t.width;
  }
}

TEST(SimdFit, BoxesOutsideTheSourceStayWithTheCpu) {
  const auto f = img8(100, 50, 4, noise(100u * 50 * 4, 11));
  const op::Fit half{ResampleFilter::Bicubic, 50, 50, 0, {0.5, 0.5}};
  const FloatBox b = pool_cpu::ops::fit::fit_box(100, 50, half);
  EXPECT_EQ((std::array{b.left, b.upper, b.right, b.lower}), (std::array{25.0, 0.0, 75.0, 50.0}));
  const auto rgb = img8(100, 50, 3, noise(15000, 12));
  for (Mode mode : {Mode::F, Mode::RGB, Mode::RGBA}) {
    const DynamicImage& image = mode == Mode::RGB ? rgb : f;
    ASSERT_TRUE(simd_fit_admitted(image, half, mode)) << quarne::testing::mode_name(mode);
    auto simd = simd_fit(image, PipelineOp(half), mode);
    ASSERT_TRUE(simd);
    EXPECT_EQ(bytes_of(*simd),
              cpu(pool_cpu::ops::fit::fit(image, PipelineOp(half), mode)))
        << quarne::testing::mode_name(mode);
  }
  // Centering 2 cuts (50, 0, 100, 50) past each row; bleed −0.1 reaches
  // past the image; NaN centering is no box at all.
  const op::Fit outside[] = {{ResampleFilter::Nearest, 50, 50, 0, {2.0, 0.0}},
                             {ResampleFilter::Bicubic, 120, 60, -0.1, {0.5, 0.5}},
                             {ResampleFilter::Bicubic, 50, 50, 0, {std::nan(""), 0.5}},
                             {ResampleFilter::Bicubic, 50, 50, 0, {-0.5, 0.5}}};
  for (const op::Fit& o : outside) {
    EXPECT_FALSE(simd_fit_admitted(f, o, Mode::F));
    EXPECT_FALSE(simd_fit_admitted_for_shape(shape_of(f), o, Mode::F));
    EXPECT_FALSE(simd_fit(f, PipelineOp(o), Mode::F));
  }
}

TEST(SimdContainCover, SizesAndBytes) {
  const auto src = img8(4, 3, 3, noise(36, 13));
  const auto cover_src = img8(5, 2, 3, noise(30, 14));
  auto size = [](Result<DynamicImage> r) {
    return r ? std::pair{r->width(), r->height()} : std::pair{0u, 0u};
  };
  EXPECT_EQ(size(simd_contain(src, PipelineOp(op::Contain{ResampleFilter::Bicubic, 6, 6}), Mode::RGB)),
            std::pair(6u, 4u));
  EXPECT_EQ(size(simd_contain(src, PipelineOp(op::Contain{ResampleFilter::Bicubic, 10, 10}), Mode::RGB)),
            std::pair(10u, 8u));
  EXPECT_EQ(size(simd_cover(cover_src, PipelineOp(op::Cover{ResampleFilter::Bicubic, 7, 3}), Mode::RGB)),
            std::pair(8u, 3u));
  EXPECT_FALSE(simd_contain_admitted(img8(1000, 1, 1, Bytes(1000, 1)),
                                     {ResampleFilter::Bicubic, 10, 10}, Mode::L));
  const auto p = img8(61, 47, 1, noise(61 * 47, 15));
  const op::Contain c{ResampleFilter::Bicubic, 20, 20};
  auto simd = simd_contain(p, PipelineOp(c), Mode::P);
  ASSERT_TRUE(simd);
  EXPECT_EQ(bytes_of(*simd), cpu(pool_cpu::ops::fit::contain(p, PipelineOp(c), Mode::P)));
}

TEST(SimdPad, PlacementFillsAndRefusals) {
  // 8 × 2 into 8 × 4 at 0.5: N(1) = 1, the source in rows 1 and 2.
  Bytes rows(16);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i + 1);
  const auto l = img8(8, 2, 1, rows);
  auto r = simd_pad(l, PipelineOp(op::Pad{ResampleFilter::Bicubic, 8, 4, std::nullopt, {0.5, 0.5}}),
                    Mode::L);
  ASSERT_TRUE(r);
  Bytes want(8, 0);
  want.insert(want.end(), rows.begin(), rows.end());
  want.resize(32, 0);
  EXPECT_EQ(bytes_of(*r), want);
  struct Case {
    unsigned c;
    std::optional<Mode> mode;
    std::optional<PackedColor> fill;
    double cx, cy;
    std::uint32_t w, h;
  } cases[] = {{2, Mode::LA, 0x2800000A, 0.5, 0.5, 30, 40},  {3, Mode::RGB, 0x1E140A, 0.2, 0.7, 40, 30},
               {1, Mode::P, 0xC0, 1.5, -1, 40, 30},           {4, Mode::I, 0x89ABCDEF, 0.5, 0.5, 40, 30},
               {4, Mode::F, 0x3F800000, 0.0, 1.0, 30, 40},    {4, Mode::RGBX, 0x11223344, 0.5, 0.5, 20, 40},
               {2, Mode::PA, std::nullopt, 0.5, 0.5, 40, 30}, {4, Mode::RGBA, std::nullopt, 0.3, 0.3, 31, 90},
               {1, Mode::One, 0xFF, 0.5, 0.5, 17, 40}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    const auto img = img8(23, 17, c.c, noise(23 * 17 * c.c, ++seed));
    const op::Pad o{ResampleFilter::Bicubic, c.w, c.h, c.fill, {c.cx, c.cy}};
    const bool one = c.mode == Mode::One;
    // A filtered "1" is thresholded by the CPU.
    ASSERT_EQ(simd_pad_admitted(img, o, c.mode), !one) << quarne::testing::mode_name(c.mode);
    if (one) continue;
    auto simd = simd_pad(img, PipelineOp(o), c.mode);
    ASSERT_TRUE(simd) << quarne::testing::mode_name(c.mode);
    EXPECT_EQ(bytes_of(*simd),
              cpu(pool_cpu::ops::imageops::pad(img, PipelineOp(o), c.mode)))
        << quarne::testing::mode_name(c.mode);
  }
  const auto rgba = img8(23, 17, 4, noise(23 * 17 * 4, 40));
  EXPECT_FALSE(simd_pad_admitted(rgba, {ResampleFilter::Bicubic, 40, 40, std::nullopt, {0.5, 0.5}},
                                 Mode::RGBa));
  EXPECT_FALSE(simd_pad_admitted(
      rgba, {ResampleFilter::Bicubic, 40, 40, std::nullopt, {std::nan(""), 0.5}}, Mode::RGBA));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
