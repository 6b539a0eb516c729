// Lookup tables, colour-cube words, fused pairs and put-alpha shaping of the
// GPU back end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/image/image.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

SharedBytes bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

TEST(GpuPointLut, RulesPerOperationAndKind) {
  const auto posterize = gpu_point_lut(op::Posterize{3}, 0);
  ASSERT_TRUE(posterize);
  EXPECT_EQ((*posterize)[200], 192);
  EXPECT_EQ(gpu_point_lut(op::Posterize{8}, 2)->at(511), 255);  // identity, G band
  EXPECT_FALSE(gpu_point_lut(op::Posterize{3}, 1));  // alpha stays untouched
  EXPECT_FALSE(gpu_point_lut(op::Posterize{0}, 0));
  EXPECT_FALSE(gpu_point_lut(op::Posterize{9}, 0));
  const auto solarize = gpu_point_lut(op::Solarize{128}, 2);
  ASSERT_EQ(solarize->size(), 768u);
  EXPECT_EQ((*solarize)[127], 127);
  EXPECT_EQ((*solarize)[256 + 128], 127);
  EXPECT_FALSE(gpu_point_lut(op::Solarize{128}, 3));
  const auto invert = gpu_point_lut(op::InvertChops{}, 3);
  ASSERT_EQ(invert->size(), 1024u);
  EXPECT_EQ((*invert)[768 + 5], 250);
  std::vector<std::uint8_t> table(256);
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i ^ 0x55);
  EXPECT_EQ(*gpu_point_lut(op::Eval{bytes(table)}, 0), table);
  EXPECT_FALSE(gpu_point_lut(op::Eval{bytes(std::vector<std::uint8_t>(768))}, 0));
  EXPECT_FALSE(gpu_point_lut(op::Mirror{}, 0));
  EXPECT_FALSE(gpu_point_lut(op::Invert{}, 4));
}

TEST(GpuExtractLut, EvalColorizeAndPaletteWords) {
  std::vector<std::uint8_t> la(512);
  for (int i = 0; i < 256; ++i) la[i] = static_cast<std::uint8_t>(i), la[256 + i] = 7;
  const auto w = extract_lut(op::Eval{bytes(la)}, 1);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[9], 0x07090909u);
  std::vector<std::uint8_t> rgb(768);
  for (int i = 0; i < 768; ++i) rgb[i] = static_cast<std::uint8_t>(i / 256 + 1);
  EXPECT_EQ((*extract_lut(op::Eval{bytes(rgb)}, 2))[0], 0xFF030201u);
  EXPECT_FALSE(extract_lut(op::Eval{bytes(rgb)}, 0));
  EXPECT_FALSE(extract_lut(op::Eval{bytes(std::vector<std::uint8_t>(256))}, 5));

  op::Colorize c;
  c.black = {10, 20, 30};
  c.white = {200, 210, 220};
  c.whitepoint = 255;
  const auto cw = extract_lut(c, 2);
  const auto ramp = pool_cpu::ops::imageops::colorize_lut(c.black, c.white, c.mid, c.blackpoint,
                                                          c.midpoint, c.whitepoint);
  for (int k : {0, 77, 255})
    EXPECT_EQ((*cw)[k], ramp[k] | (ramp[256 + k] << 8) | (ramp[512 + k] << 16) | 0xFF000000u);

  const auto remap = extract_lut(op::RemapPalette{bytes({5, 5})}, 0);
  ASSERT_TRUE(remap);
  for (int k = 0; k < 256; ++k) EXPECT_EQ((*remap)[k], k == 5 ? 0x01010101u : 0u) << k;
  EXPECT_FALSE(extract_lut(op::Invert{}, 0));
}

TEST(GpuColorCube, WordsAndNonFiniteRefusal) {
  const double values[] = {1.0, -1.0, 2.5, 0.0, -0.0, 1.0 / 16320.0 * 0.5, -3.0};
  const auto words = color3dlut_table_words(values);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{16320, 0xC040, 32767, 0, 0, 1, 0x8000}));
  const double bad[] = {0.5, std::numeric_limits<double>::infinity()};
  const auto r = color3dlut_table_words(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(r.error().message, "GPU Color3DLut table contains a non-finite value");
  EXPECT_TRUE(color3dlut_table_words({})->empty());
}

using quarne::testing::image_of;

TEST(GpuFusedPairs, AlphaCompositeMirrorConditions) {
  const auto fuse = [](std::vector<PipelineOp> ops, std::size_t i, std::optional<Mode> mode) {
    return can_fuse_gpu_alpha_composite_mirror(ops, i, mode, 8, 6);
  };
  EXPECT_TRUE(fuse({op::AlphaComposite{image_of(8, 6), {}}, op::Mirror{}}, 0, Mode::RGBA));
  EXPECT_FALSE(fuse({op::AlphaComposite{image_of(8, 6), {}}, op::Mirror{}}, 0, Mode::RGBa));
  EXPECT_FALSE(fuse({op::AlphaComposite{image_of(8, 6), {}}, op::Mirror{}}, 0, std::nullopt));
  EXPECT_FALSE(fuse({op::AlphaComposite{image_of(8, 6), {1, 0, 0, 0}}, op::Mirror{}}, 0, Mode::RGBA));
  EXPECT_FALSE(fuse({op::AlphaComposite{image_of(7, 6), {}}, op::Mirror{}}, 0, Mode::RGBA));
  EXPECT_FALSE(fuse({op::Mirror{}, op::AlphaComposite{image_of(8, 6), {}}}, 1, Mode::RGBA));
  EXPECT_FALSE(fuse({op::AlphaComposite{image_of(8, 6), {}}, op::Flip{}}, 0, Mode::RGBA));
}

TEST(GpuPutAlphaOutput, GreyKindsNarrowOthersWiden) {
  // The GPU result: RGBA transport words, grey in R.
  const auto transport = [](std::uint32_t w, std::uint32_t h) {
    auto b = raster::Rgba8Buffer::from_fn(w, h, [](std::uint32_t x, std::uint32_t y) {
      return raster::color::Rgba<std::uint8_t>{{static_cast<std::uint8_t>(x + 10 * y), 1, 2,
                                        static_cast<std::uint8_t>(200 + x)}};
    });
    return DynamicImage(std::move(*b));
  };
  for (DynamicVariant grey : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA16}) {
    auto la = put_alpha_output(transport(3, 2), grey);
    ASSERT_TRUE(la);
    EXPECT_EQ(la->variant(), DynamicVariant::ImageLumaA8);
    const auto px = la->as_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.end()),
              (std::vector<std::uint8_t>{0, 200, 1, 201, 2, 202, 10, 200, 11, 201, 12, 202}));
  }
  auto rgba = put_alpha_output(transport(3, 2), DynamicVariant::ImageRgb8);
  EXPECT_EQ(rgba->variant(), DynamicVariant::ImageRgba8);
  auto empty = put_alpha_output(transport(0, 5), DynamicVariant::ImageLuma8);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->variant(), DynamicVariant::ImageLumaA8);
  EXPECT_EQ(empty->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 5}));
  const std::vector<std::uint8_t> short_words(4 * 5);
  const auto wrong = narrow_rgba_to_grey_alpha(short_words, 3, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(wrong.error().message, "GPU putalpha buffer shape mismatch");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
