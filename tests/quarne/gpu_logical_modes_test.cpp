// Which batches may run on the storage bytes of a logical mode.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/compute/pool_gpu/logical_modes.h"
#include "quarne/compute/pool_gpu/normalise.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;

using raster::testing::blank;

op::Paste paste(bool masked) {
  op::Paste p;
  p.source = std::make_shared<const Image>(*Image::new_image("RGBa", 2, 2, 0));
  p.width = 2;
  p.height = 2;
  if (masked) p.mask = std::make_shared<const Image>(*Image::new_image("L", 2, 2, 0));
  return p;
}

op::Fit fit(ResampleFilter f) {
  op::Fit o;
  o.filter = f;
  o.width = 4;
  o.height = 4;
  o.centering = {0.5, 0.5};
  return o;
}

TEST(GpuLogicalModes, AllowListsDecidePerModeText) {
  const DynamicImage grey = blank<raster::Luma8Buffer>(8, 8);
  const DynamicImage rgb = blank<raster::Rgb8Buffer>(8, 8);
  const DynamicImage rgba = blank<raster::Rgba8Buffer>(8, 8);
  const op::Resize bilinear{ResampleFilter::Bilinear, 4, 4};
  const op::Resize nearest{ResampleFilter::Nearest, 4, 4};
  const op::Crop crop{IntBox{0, 0, 2, 2}};
  const op::Transpose t90{TransposeMethod::Rotate90};
  op::PutPixel indexed;
  indexed.kind = 1;
  struct Case {
    const char* name;
    std::vector<PipelineOp> ops;
    const DynamicImage* image;
    Mode mode;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"L always", {op::Sharpness{3.0}}, &grey, Mode::L, true},
      {"P resize crop", {bilinear, crop}, &grey, Mode::P, true},
      {"P fit bicubic", {fit(ResampleFilter::Bicubic)}, &grey, Mode::P, false},
      {"P fit nearest", {fit(ResampleFilter::Nearest)}, &grey, Mode::P, true},
      {"1 nearest", {nearest}, &grey, Mode::One, true},
      {"1 bilinear", {bilinear}, &grey, Mode::One, false},
      {"1 flip", {op::Flip{}}, &grey, Mode::One, true},
      {"RGBa paste masked", {paste(true)}, &rgba, Mode::RGBa, false},
      {"RGBa paste", {paste(false)}, &rgba, Mode::RGBa, true},
      {"CMYK lut", {op::Color3DLut{}}, &rgba, Mode::CMYK, true},
      {"CMYK lut colorize", {op::Color3DLut{}, op::Colorize{}}, &rgba, Mode::CMYK, false},
      {"CMYK convert RGB", {op::Convert{Mode::RGB}}, &rgba, Mode::CMYK, true},
      {"HSV transpose", {t90}, &rgb, Mode::HSV, true},
      {"HSV two transposes", {t90, t90}, &rgb, Mode::HSV, false},
      {"HSV invert", {op::Invert{}}, &rgb, Mode::HSV, false},
      {"LAB putpixel", {op::PutPixel{}}, &rgb, Mode::LAB, true},
      {"LAB indexed putpixel", {indexed}, &rgb, Mode::LAB, false},
      {"I nearest pad", {op::Pad{ResampleFilter::Nearest, 9, 9, {}, {0.5, 0.5}}}, &rgba, Mode::I, true},
      {"F nearest fit", {fit(ResampleFilter::Nearest)}, &rgba, Mode::F, true},
      {"F invert", {op::Invert{}}, &rgba, Mode::F, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_logical_mode_admits(c.ops, *c.image, c.mode, {}), c.admitted) << c.name;
}

TEST(GpuLogicalModes, TwoHsvTransposesFoldIntoOneAdmittedOperation) {
  const DynamicImage rgb = blank<raster::Rgb8Buffer>(8, 6);
  const std::vector<PipelineOp> ops = {op::Transpose{TransposeMethod::Rotate90},
                                       op::Transpose{TransposeMethod::Rotate90}};
  const auto folded = normalise_gpu_batch(ops, rgb, Mode::HSV);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(gpu_logical_mode_admits(folded->ops, rgb, Mode::HSV, {}));
}

TEST(GpuLogicalModes, AUniformFloatImageAdmitsALonePad) {
  const DynamicImage f = blank<raster::Rgba8Buffer>(8, 8);
  const std::vector<PipelineOp> pad = {op::Pad{ResampleFilter::Bilinear, 9, 9, {}, {0.5, 0.5}}};
  EXPECT_FALSE(gpu_logical_mode_admits(pad, f, Mode::F, {}));
  EXPECT_TRUE(gpu_logical_mode_admits(pad, f, Mode::F, {.uniform_float = true}));
  EXPECT_TRUE(gpu_logical_mode_admits(pad, f, Mode::F, {.float_pad = true}));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
