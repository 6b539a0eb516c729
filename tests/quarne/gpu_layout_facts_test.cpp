// The byte layouts the policy decides for a batch, and the workgroup limits
// of the packed ones.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/compute/pool_gpu/layout_facts.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;

using raster::testing::blank;

GpuLayoutFacts facts_of(std::vector<PipelineOp> ops, const DynamicImage& image,
                        ModeView mode = std::nullopt, bool from_autocontrast = false) {
  return gpu_layout_facts(ops, ops, image, mode, from_autocontrast);
}

op::Transform nearest_affine() {
  op::Transform t;
  t.width = 4;
  t.height = 4;
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0});
  return t;
}

TEST(GpuLayoutFacts, OneOperationBatchesOnTheirOwnBytes) {
  const DynamicImage grey = blank<raster::Luma8Buffer>(8, 6);
  const DynamicImage la = blank<raster::LumaA8Buffer>(8, 6);
  const DynamicImage rgb = blank<raster::Rgb8Buffer>(8, 6);
  const auto eval = op::Eval{std::make_shared<const std::vector<std::uint8_t>>(256, 0)};

  EXPECT_TRUE(facts_of({op::Equalize{}}, grey).packed_luma_point);
  EXPECT_TRUE(facts_of({op::Equalize{}}, grey, Mode::L).packed_luma_point);
  EXPECT_FALSE(facts_of({op::Equalize{}}, grey, Mode::P).packed_luma_point);
  EXPECT_TRUE(facts_of({eval}, grey).packed_luma_point);
  // An Eval that folded other operations is packed only when it was a
  // lowered Autocontrast.
  const std::vector<PipelineOp> folded = {eval};
  const std::vector<PipelineOp> caller = {op::Invert{}, op::Invert{}};
  EXPECT_FALSE(gpu_layout_facts(folded, caller, grey, std::nullopt, false).packed_luma_point);
  EXPECT_TRUE(gpu_layout_facts(folded, caller, grey, std::nullopt, true).packed_luma_point);
  EXPECT_TRUE(facts_of({eval}, rgb, std::nullopt, true).native_rgb_input);
  EXPECT_FALSE(facts_of({eval}, rgb).native_rgb_input);

  EXPECT_TRUE(facts_of({op::Constant{}}, rgb).output_only_constant);
  EXPECT_TRUE(facts_of({op::Convert{Mode::RGBA}}, grey).native_convert_l_to_rgba);
  EXPECT_TRUE(facts_of({op::Colorize{}}, grey).native_colorize);
  EXPECT_TRUE(facts_of({nearest_affine()}, la).native_la_transform);
  EXPECT_TRUE(facts_of({nearest_affine()}, grey).packed_luma_transform);
  EXPECT_EQ(facts_of({op::Cover{ResampleFilter::Bilinear, 4, 4}}, la).native_cover_channels, 2u);
  EXPECT_EQ(facts_of({op::Cover{ResampleFilter::Bilinear, 4, 4}}, rgb, Mode::HSV).native_cover_channels,
            3u);
  EXPECT_FALSE(facts_of({op::Invert{}}, rgb).any());
  EXPECT_FALSE(facts_of({op::Equalize{}, op::Invert{}}, grey).packed_luma_point);
}

TEST(GpuLayoutFacts, APackedPadOverTheWorkgroupLimitRefusesTheBatch) {
  const DynamicImage grey = blank<raster::Luma8Buffer>(64, 64);
  const std::vector<PipelineOp> pad = {op::Pad{ResampleFilter::Nearest, 64, 96, {}, {0.5, 0.5}}};
  GpuLayoutFacts f = gpu_layout_facts(pad, pad, grey, std::nullopt, false);
  ASSERT_TRUE(f.packed_luma_pad);
  EXPECT_EQ(gpu_packed_layout_refusal(f, pad, grey, std::nullopt, 65'535), std::nullopt);
  EXPECT_EQ(gpu_packed_layout_refusal(f, pad, grey, std::nullopt, 1), "adapter workgroup limit");

  // The packed point layout only falls back to the standard transport.
  const std::vector<PipelineOp> eq = {op::Equalize{}};
  f = gpu_layout_facts(eq, eq, grey, std::nullopt, false);
  EXPECT_EQ(gpu_packed_layout_refusal(f, eq, grey, std::nullopt, 1), std::nullopt);
  EXPECT_FALSE(f.packed_luma_point);
}

TEST(GpuLayoutFacts, ALoneTransformKeepsItsPackedLayoutOnlyWithAnOutputPlan) {
  const DynamicImage grey = blank<raster::Luma8Buffer>(8, 6);
  const DynamicImage la = blank<raster::LumaA8Buffer>(8, 6);
  const DynamicImage rgb = blank<raster::Rgb8Buffer>(8, 6);
  auto with = [](std::vector<double> c, std::uint32_t side, TransformMethod m) {
    op::Transform t = nearest_affine();
    t.method = m;
    t.width = t.height = side;
    t.data = std::make_shared<const std::vector<double>>(std::move(c));
    return std::vector<PipelineOp>{t};
  };
  const auto sheared = with({1, 0.5, 0, 0.5, 1, 0}, 4, TransformMethod::Affine);
  // A map without shear has no fixed-point steps; a perspective no packed
  // shader; a 2048 × 2048 output no grid within one workgroup a side.
  const std::vector<std::vector<PipelineOp>> standard = {
      with({1, 0, 3, 0, 1, 0}, 4, TransformMethod::Affine),
      with({1, 0, 3, 0, 1, 0, 0, 0}, 4, TransformMethod::Perspective),
      with({1, 0.5, 0, 0.5, 1, 0}, 2048, TransformMethod::Affine)};
  for (const DynamicImage* im : {&grey, &la, &rgb}) {
    auto packed = [&](const std::vector<PipelineOp>& ops, std::uint32_t limit) {
      GpuLayoutFacts f = gpu_layout_facts(ops, ops, *im, std::nullopt, false);
      EXPECT_EQ(gpu_packed_layout_refusal(f, ops, *im, std::nullopt, limit), std::nullopt);
      return f.packed_luma_transform || f.native_la_transform || f.native_rgb_input;
    };
    EXPECT_TRUE(packed(sheared, 1));
    for (const auto& ops : standard) EXPECT_FALSE(packed(ops, 1));
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
