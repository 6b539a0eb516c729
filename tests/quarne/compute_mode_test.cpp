// Mode tracking through a batch.
#include <gtest/gtest.h>

#include <utility>

#include "every_kind_test_util.h"
#include "mode_test_util.h"
#include "quarne/compute/tracked_mode.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;

op::Convert convert_to(Mode m) {
  op::Convert c;
  c.target = m;
  return c;
}
op::Color3DLut lut(Mode from, Mode to) {
  op::Color3DLut l;
  l.source_mode = from;
  l.target_mode = to;
  return l;
}
op::PutAlpha put_alpha(Mode m) {
  op::PutAlpha p;
  p.mode = m;
  return p;
}
op::Merge merge(std::string text) {
  op::Merge m;
  m.mode_text = std::move(text);
  return m;
}

TEST(ComputeMode, InitialMode) {
  auto rgb = make<raster::Rgb8Buffer>(1, 1, {1, 2, 3});
  auto rgba16 = make<raster::Rgba16Buffer>(1, 1, {1, 2, 3, 4});
  const std::vector<PipelineOp> invert{op::Invert{}};
  const std::vector<PipelineOp> to_l{op::Invert{}, convert_to(Mode::L)};
  const std::vector<PipelineOp> lut_first{lut(Mode::RGB, Mode::RGBA)};
  const std::vector<PipelineOp> l_then_lab{convert_to(Mode::L), op::ConvertLab{}};
  auto luma = make<raster::Luma8Buffer>(1, 1, {1});
  const std::vector<PipelineOp> to_one{op::Invert{}, convert_to(Mode::One)};

  struct Case {
    const raster::DynamicImage* image;
    const std::vector<PipelineOp>* ops;
    TrackedMode mode;
    TrackedMode expected;
  };
  const std::vector<PipelineOp> none;
  const Case cases[] = {
      {&rgb, &to_l, std::nullopt, std::nullopt},
      {&rgb, &to_l, Mode::PA, Mode::PA},
      {&rgb, &none, Mode::HSV, Mode::HSV},
      {&rgb, &invert, Mode::L, Mode::L},
      {&rgba16, &to_l, Mode::L, Mode::L},
      {&rgb, &lut_first, Mode::HSV, Mode::RGB},  // a leading 3D table names its input
      // The mode as given, as the CPU batch takes it, even when the list
      // makes that mode again or the storage cannot hold it.
      {&rgb, &l_then_lab, Mode::LAB, Mode::LAB},
      {&luma, &to_one, Mode::One, Mode::One},
      {&rgb, &to_l, Mode::L, Mode::L},
  };
  for (const auto& c : cases)
    EXPECT_EQ(initial_tracked_mode(*c.image, *c.ops, c.mode), c.expected)
        << quarne::testing::mode_name(c.mode);
}

TEST(ComputeMode, ModeAfterOperation) {
  struct Case {
    PipelineOp op;
    TrackedMode before;
    TrackedMode after;
  };
  const Case cases[] = {
      {convert_to(Mode::One), Mode::RGB, Mode::One},
      {convert_to(Mode::YCbCr), std::nullopt, Mode::YCbCr},
      {op::ConvertLab{}, Mode::RGB, Mode::LAB},
      {op::Grayscale{}, Mode::RGB, Mode::L},
      {op::ExtractBand{}, Mode::RGBA, Mode::L},
      {op::Colorize{}, Mode::L, Mode::RGB},
      {merge("RGBA"), Mode::L, Mode::RGBA},
      {lut(Mode::RGB, Mode::RGBA), Mode::RGB, Mode::RGBA},
      {put_alpha(Mode::P), Mode::P, Mode::PA},
      {put_alpha(Mode::PA), Mode::PA, Mode::PA},
      {put_alpha(Mode::CMYK), Mode::CMYK, Mode::RGBA},
      {put_alpha(Mode::L), Mode::L, Mode::LA},
      {put_alpha(Mode::RGB), std::nullopt, Mode::RGBA},
      {put_alpha(Mode::YCbCr), Mode::YCbCr, Mode::RGBA},
      // "RGBX" and "RGBa" record "RGBA" and keep their own text.
      {put_alpha(Mode::RGBA), Mode::RGBX, Mode::RGBX},
      {put_alpha(Mode::RGBA), Mode::RGBa, Mode::RGBa},
      {put_alpha(Mode::RGBA), std::nullopt, Mode::RGBA},
      {put_alpha(Mode::F), Mode::F, Mode::F},
      {op::EffectNoise{1.0}, Mode::CMYK, Mode::L},
      {op::Equalize{}, Mode::P, Mode::RGB},
      {op::EqualizeMasked{}, Mode::PA, Mode::RGB},
      {op::Equalize{}, Mode::L, Mode::L},
      // A remap of grey gives a palette image.
      {op::RemapPalette{}, Mode::L, Mode::P},
      {op::RemapPalette{}, std::nullopt, Mode::P},
      {op::Invert{}, Mode::HSV, Mode::HSV},
      {op::Invert{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tracked_mode_after_op(c.op, c.before), c.after) << variant_key(c.op);
}

// Every kind that claims to keep the mode leaves each tracked mode as it is
// and names no mode of its own; the others may change it.
TEST(ComputeMode, KeepersLeaveEveryModeAlone) {
  const TrackedMode modes[] = {std::nullopt, Mode::P, Mode::PA, Mode::RGB, Mode::L};
  std::size_t keepers = 0;
  for (const PipelineOp& op : quarne::testing::one_of_each_kind()) {
    if (!keeps_tracked_mode(op)) continue;
    ++keepers;
    EXPECT_EQ(operation_target_mode(op), std::nullopt) << variant_key(op);
    for (const TrackedMode& m : modes)
      EXPECT_EQ(tracked_mode_after_op(op, m), m) << variant_key(op);
  }
  EXPECT_EQ(keepers, OP_KIND_COUNT - 15);
  for (const PipelineOp& op : {PipelineOp(convert_to(Mode::L)), PipelineOp(op::Equalize{}),
                               PipelineOp(op::RemapPalette{}),
                               PipelineOp(op::CompositeModule{}), PipelineOp(merge("RGB"))})
    EXPECT_FALSE(keeps_tracked_mode(op)) << variant_key(op);
}

TEST(ComputeMode, TransposeIdentityReuseNeedsExactStorage) {
  auto exact = make<raster::Rgb8Buffer>(3, 2, std::vector<std::uint8_t>(18, 0));
  EXPECT_TRUE(transpose_identity_can_reuse(exact));
  EXPECT_TRUE(transpose_identity_can_reuse(raster::DynamicImage()));
  auto wide = make<raster::Rgba32FBuffer>(2, 1, std::vector<float>(8, 0.5f));
  EXPECT_TRUE(transpose_identity_can_reuse(wide));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
