// Box and gaussian blurs of the vectorised back end against the CPU entries,
// with the per-kernel telemetry counts.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/compute/pool_simd/blur.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/telemetry.h"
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
using testing::Recording;

// Box and gaussian blurs run through the vectorised adapters and through the CPU entries, and the
// results must agree byte for byte. Tables of layouts and operations are crossed with image
// shapes; further tests pin the weights of a pass, the block, tail and allocation counts of the
// kernel paths, the copy shortcuts and the refusals. A pair of helpers sends an operation to the
// entry for its kind, so that one table can hold both sorts of blur.
const Layout BLUR_LAYOUTS[] = {{1, Mode::L},    {2, Mode::LA},   {3, Mode::RGB},
                              {4, Mode::RGBA}, {4, Mode::RGBa}, {4, Mode::RGBX}};

// A separable blur takes its row radius, its column radius and the number of passes. The table
// mixes whole and fractional radii, zero on one axis, one to five passes, and radii such as 40 and
// 100 that are wider than the small images, so the window runs past both edges at once.
const PipelineOp BLURS[] = {
    op::BoxBlur{1},  op::BoxBlur{2},  op::BoxBlur{3},  op::BoxBlur{7},  op::BoxBlur{40},
    op::BoxBlurSeparable{1.5f, 1.5f, 1}, op::BoxBlurSeparable{1.0f, 2.5f, 1},
    op::BoxBlurSeparable{0.0f, 2.0f, 1}, op::BoxBlurSeparable{2.25f, 0.0f, 1},
    op::BoxBlurSeparable{1.0f, 1.0f, 2}, op::BoxBlurSeparable{1.5f, 1.25f, 3},
    op::BoxBlurSeparable{1.0f, 2.0f, 3}, op::BoxBlurSeparable{100.0f, 70.0f, 1},
    op::BoxBlurSeparable{1.5f, 1.25f, 4}, op::BoxBlurSeparable{2.0f, 1.0f, 5},
    op::BoxBlurSeparable{40.0f, 30.0f, 3}, op::BoxBlurSeparable{70.5f, 0.5f, 2},
    op::GaussianBlur{0.5f}, op::GaussianBlur{1.0f}, op::GaussianBlur{2.0f}, op::GaussianBlur{3.0f},
    op::GaussianBlur{7.5f}, op::GaussianBlur{-2.0f}, op::GaussianBlur{1.7f},
};

Result<raster::DynamicImage> simd_blur(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode) {
  // The adapters refuse an operation of the wrong kind, so gaussians must be told apart here; the
  // rest goes to the box adapter.
  return op.is<op::GaussianBlur>() ? simd_gaussian_blur(image, op, mode) : simd_box_blur(image, op, mode);
}

raster::DynamicImage cpu_blur(const raster::DynamicImage& image, const PipelineOp& op,
                              const ModeText& mode) {
  return ok(op.is<op::GaussianBlur>() ? pool_cpu::ops::filter::gaussian_blur(image, op, mode)
                                      : pool_cpu::ops::filter::box_blur(image, op, mode));
}

TEST(SimdBlur, EqualsTheCpuOnEveryLayoutAndShape) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
  for (std::uint32_t w : {1u, 7u, 9u, 10u, 15u, 17u, 31u, 33u})
    for (std::uint32_t h : {1u, 2u, 3u, 15u, 33u}) shapes.emplace_back(w, h);
  shapes.emplace_back(1023, 3);
  shapes.emplace_back(5, 1025);
  for (const Layout& l : BLUR_LAYOUTS)
    for (auto [w, h] : shapes) {
      const auto image = img8(w, h, l.c, noise(std::size_t{w} * h * l.c, w * 31 + h));
      for (const PipelineOp& op : BLURS) {
        // A skipped case still has to justify itself: the image must be under 16 bytes, such as 7
        // × 2 in L, so support lost on a larger one fails here.
        if (!simd_supports_for_image(image, op, l.mode)) {
          // Only the identity copy of a tiny image is left to the CPU.
          EXPECT_LT(std::uint64_t{w} * h * l.c, 16u) << w << "x" << h;
          continue;
        }
        auto r = simd_blur(image, op, l.mode);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(bytes_of(*r), bytes_of(cpu_blur(image, op, l.mode)))
            << *l.mode << " " << w << "x" << h << " op " << op.index();
        // Equal bytes would not show a change of storage type, so it is checked apart.
        ASSERT_EQ(r->variant(), image.variant());
      }
    }
}

// Both builds of the passes, on images whose rows are wider than one strip
// of a sweep and columns longer than its rings.
TEST(SimdBlur, PlainAndAvxBuildsEqualTheCpu) {
  const PipelineOp ops[] = {op::GaussianBlur{2.0f}, op::GaussianBlur{5.0f}, op::BoxBlur{2},
                            op::BoxBlurSeparable{1.5f, 2.5f, 4}, op::BoxBlurSeparable{80.0f, 1.0f, 2},
                            op::BoxBlurSeparable{1.0f, 3.0f, 1}};
  for (bool vex : {false, true}) {
    allow_vex(vex);
    for (auto [w, h, c] : {std::tuple{1001u, 37u, 4u}, {2051u, 19u, 1u}, {29u, 301u, 3u}, {700u, 9u, 2u}}) {
      const auto image = img8(w, h, c, noise(std::size_t{w} * h * c, w + h + c));
      const ModeText mode = c == 1 ? Mode::L : c == 2 ? Mode::LA : c == 3 ? Mode::RGB : Mode::RGBA;
      for (const PipelineOp& op : ops) {
        auto r = simd_blur(image, op, mode);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(bytes_of(*r), bytes_of(cpu_blur(image, op, mode)))
            << (vex ? "avx " : "plain ") << w << "x" << h << "x" << c << " op " << op.index();
      }
    }
  }
  // The setting is not tied to this test, so it is put back on for those that follow.
  allow_vex(true);
}

TEST(SimdBlur, PassParametersAndGaussianRadius) {
  struct Case {
    float radius;
    std::int64_t r;
    std::uint32_t ww, fw;
  };
  for (const Case& c : {Case{1.0f, 1, 5592405, 0}, Case{1.5f, 1, 4194304, 2097152},
                        Case{0.0f, 0, 16777216, 0}, Case{1.375f, 1, 4473924, 1677722},
                        Case{0.25f, 0, 11184811, 2796202}}) {
    // The whole part of the radius is r, w is the weight of a full sample and e that of the two
    // edge samples, scaled so that they add up to 16777216. For 1.375, w = 16777216 / 3.75 =
    // 4473924 and e = (16777216 - 3 × 4473924) / 2 = 1677722. For 1.0 the remainder is 1, and
    // halving it leaves e = 0.
    const BlurParams p = pool_cpu::ops::filter::box_params(c.radius);
    EXPECT_EQ(p.r, c.r) << c.radius;
    EXPECT_EQ(p.w, c.ww) << c.radius;
    EXPECT_EQ(p.e, c.fw) << c.radius;
  }
  // 1.375 and 0.25 are exact in binary and can be compared for equality; 2.4166667 is not and
  // needs a tolerance. The whole part of 1.375 is 1, which is why the cases below call a gaussian
  // of 2 radius-one.
  EXPECT_EQ(gaussian_blur_radius(2.0f), 1.375f);
  EXPECT_EQ(gaussian_blur_radius(1.0f), 0.25f);
  EXPECT_NEAR(*gaussian_blur_radius(3.0f), 2.4166667f, 1e-6f);
  // Without a finite radius above zero the result is empty, not zero.
  for (float bad : {0.0f, -1.0f, INFINITY, NAN}) EXPECT_FALSE(gaussian_blur_radius(bad)) << bad;
}

TEST(SimdBlur, TelemetryCountsOfEveryKernelPath) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    // The mode takes part in choosing the kernel: the same two-channel gaussian counts 45 blocks
    // and a tail of 75 as LA, but 60 + 117 = 177 blocks and no tail when no mode is given.
    Layout layout;
    PipelineOp op;
    std::uint64_t blocks, tail, allocations;
  };
  // 13 × 5 throughout, but for the worked example of 10 × 3.
  const Case cases[] = {
      {"general, transposed", 10, 3, {1, Mode::L}, op::BoxBlur{2}, 19, 0, 1},
      {"general on 13x5", 13, 5, {1, Mode::L}, op::BoxBlur{2}, 15 + 39, 0, 1},
      {"grey radius-one gaussian", 13, 5, {1, Mode::L}, op::GaussianBlur{2.0f}, 60 + 15, 0, 1},
      {"grey-alpha radius-one gaussian", 13, 5, {2, Mode::LA}, op::GaussianBlur{2.0f}, 15 + 30, 75, 1},
      {"RGB radius-one gaussian", 13, 5, {3, Mode::RGB}, op::GaussianBlur{2.0f}, 15 + 45, 345, 1},
      {"RGB radius one, one pass", 13, 5, {3, Mode::RGB}, op::BoxBlur{1}, 5 + 15, 115, 2},
      {"RGBA radius one", 13, 5, {4, Mode::RGBA}, op::BoxBlurSeparable{1.5f, 1.5f, 1}, 10 + 20, 25, 1},
      {"RGBA general with radius-one columns", 13, 5, {4, Mode::RGBA},
       op::BoxBlurSeparable{2.0f, 1.0f, 1}, 15 + 20, 0, 1},
      {"grey one-pass radius one", 13, 5, {1, Mode::L}, op::BoxBlur{1}, 20 + 5, 0, 1},
      {"grey-alpha without a mode", 13, 5, {2, std::nullopt}, op::GaussianBlur{2.0f},
       3 * 20 + 3 * 39, 0, 1},
  };
  for (const Case& c : cases) {
    const auto image = img8(c.w, c.h, c.layout.c, noise(std::size_t{c.w} * c.h * c.layout.c, 3));
    // The return value is dropped on purpose: taking the count empties it, so the next take holds
    // this blur alone.
    take_pipeline_allocation_telemetry();
    Recording rec(c.op.is<op::GaussianBlur>() ? "GaussianBlur" : "BoxBlur");
    auto r = simd_blur(image, c.op, c.layout.mode);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    // Both records are read before cpu_blur runs further down, so its work cannot enter the
    // counts.
    const auto alloc = take_pipeline_allocation_telemetry();
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector") << c.what;
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.what;
    EXPECT_EQ(t.scalar_tail_count, c.tail) << c.what;
    EXPECT_EQ(alloc.count, c.allocations) << c.what;
    // Each counted allocation is as large as the image: 13 × 5 RGB is 195 bytes, and the two of
    // the one-pass radius-one blur make 390.
    EXPECT_EQ(alloc.bytes, c.allocations * c.w * c.h * c.layout.c) << c.what;
    EXPECT_EQ(bytes_of(*r), bytes_of(cpu_blur(image, c.op, c.layout.mode))) << c.what;
  }
}

TEST(SimdBlur, UniformAndIdentityImagesAreCopied) {
  // The 64 × 64 uniform pixels are copied outright, while the 4097 × 1 go through the passes,
  // whose weights must then return 77 unchanged.
  for (auto [w, h, path] : {std::tuple{64u, 64u, "native-copy"}, {4097u, 1u, "vector"}}) {
    const auto image = img8(w, h, 3, Bytes(std::size_t{w} * h * 3, 77));
    Recording rec("GaussianBlur");
    auto r = simd_gaussian_blur(image, op::GaussianBlur{2.0f}, Mode::RGB);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().path, path);
    EXPECT_EQ(bytes_of(*r), bytes_of(image));
  }
  // Radius 0 is a copy on SIMD from 16 bytes up; smaller images stay on the CPU.
  for (auto [w, h, accepted] : {std::tuple{4u, 4u, true}, {5u, 3u, false}}) {
    // Noise rules out the shortcut for uniform images, so native-copy here comes from the zero
    // radius.
    const auto image = img8(w, h, 1, noise(w * h, 9));
    for (const PipelineOp& op : {PipelineOp(op::BoxBlur{0}), PipelineOp(op::GaussianBlur{0.0f}),
                                 PipelineOp(op::BoxBlurSeparable{0.0f, -0.0f, 1})}) {
      EXPECT_EQ(simd_supports_for_image(image, op, Mode::L), accepted) << w << "x" << h;
      Recording rec("BoxBlur");
      // The call is made whatever the support check answered: the adapter copies 15 bytes too, so
      // the 16-byte bound belongs to the support check.
      auto r = simd_blur(image, op, Mode::L);
      ASSERT_TRUE(r);
      EXPECT_EQ(rec.finish().path, "native-copy");
      EXPECT_EQ(bytes_of(*r), bytes_of(image));
    }
  }
}

TEST(SimdBlur, SupportRowsAndRefusals) {
  const auto rgb = img8(8, 8, 3, noise(192, 1));
  const auto rgba = img8(8, 8, 4, noise(256, 1));
  struct Row {
    const raster::DynamicImage* image;
    ModeText mode;
    PipelineOp op;
    // A refusal can come from the mode alone: CMYK and RGBX both have four channels, and just RGBX
    // is accepted. A negative gaussian radius is accepted, a negative box radius is not, and
    // neither are NaN, infinity or zero passes.
    bool yes;
  };
  const Row rows[] = {
      {&rgb, Mode::RGB, op::GaussianBlur{-2.0f}, true},
      {&rgb, Mode::RGB, op::GaussianBlur{NAN}, false},
      {&rgb, Mode::HSV, op::GaussianBlur{2.0f}, false},
      {&rgb, Mode::YCbCr, op::BoxBlur{2}, false},
      {&rgba, Mode::CMYK, op::BoxBlur{2}, false},
      {&rgba, Mode::RGBX, op::BoxBlur{2}, true},
      {&rgb, Mode::RGB, op::BoxBlurSeparable{-1.0f, 1.0f, 1}, false},
      {&rgb, Mode::RGB, op::BoxBlurSeparable{1.0f, INFINITY, 1}, false},
      {&rgb, Mode::RGB, op::BoxBlurSeparable{1.0f, 1.0f, 0}, false},
      {&rgb, Mode::RGB, op::BoxBlurSeparable{0.0f, 0.5f, 2}, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(simd_supports_for_image(*r.image, r.op, r.mode), r.yes) << r.op.index() << " " << *r.mode;
    if (r.yes) continue;
    // The adapter must refuse by itself too, for a caller that skips the support check.
    auto out = simd_blur(*r.image, r.op, r.mode);
    ASSERT_FALSE(out);
    const std::string key = r.op.is<op::GaussianBlur>() ? "GaussianBlur" : "BoxBlur";
    EXPECT_EQ(out.error().message,
              "SIMD " + key + " is unsupported for the validated image layout/parameters");
  }
  const auto bilevel = img8(8, 8, 1, Bytes(64, 255));
  EXPECT_FALSE(simd_supports_for_image(bilevel, op::BoxBlur{1}, Mode::One));
  // A mismatch of kind gets its own message; the image and mode are ones that a fitting blur
  // accepts.
  auto wrong = simd_gaussian_blur(rgb, op::BoxBlur{1}, Mode::RGB);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "expected GaussianBlur op");
  wrong = simd_box_blur(rgb, op::GaussianBlur{1.0f}, Mode::RGB);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "expected BoxBlur op");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
