// Why a batch's geometry stays under exact host control, and the geometric
// predicates the GPU batch entry asks: thumbnail pre-reduction, right-angle
// rotations as transposes, nearest affine sampling in 16.16 fixed point,
// all-fill maps and a pad's default fill.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu_test_util.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using F = ResampleFilter;

using raster::testing::blank;

op::ResizeBox boxed(std::uint32_t w, std::uint32_t h, FloatBox box, F f = F::Bilinear) {
  return op::ResizeBox{f, w, h, box};
}

op::Transform affine(std::uint32_t w, std::uint32_t h, std::vector<double> m,
                     F f = F::Nearest) {
  op::Transform t;
  t.filter = f;
  t.width = w;
  t.height = h;
  t.data = std::make_shared<const std::vector<double>>(std::move(m));
  return t;
}

op::Rotate rotate(double angle, bool expand = false) {
  op::Rotate r;
  r.angle = angle;
  r.filter = F::Bilinear;
  r.expand = expand;
  return r;
}

constexpr GeometryFacts NO_FACTS{};
// The walk alone: every resize proof holds.
constexpr GeometryFacts ALL_FACTS{true, true, true, true, true, true};

TEST(GpuGeometryReasons, ReasonTable) {
  const auto rgb = blank<raster::Rgb8Buffer>(10, 2000);
  const auto la = blank<raster::LumaA8Buffer>(20, 20);
  const auto rgba = blank<raster::Rgba8Buffer>(10, 2000);
  const auto rgba_small = blank<raster::Rgba8Buffer>(20, 20);
  struct Case {
    const char* name;
    PipelineOp op;
    const DynamicImage* image;
    std::optional<Mode> mode;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"left -1e-50 is -0.0 in single precision",
       boxed(10, 100, {-1e-50, 0, 10, 2000}, F::Nearest), &rgb, Mode::RGB, std::nullopt},
      {"left -1e-40 stays negative", boxed(10, 100, {-1e-40, 0, 10, 2000}, F::Nearest), &rgb,
       Mode::RGB, REASON_BOXED_BOUNDS},
      {"right past the source", boxed(10, 100, {0, 0, 10.5, 2000}), &rgb, Mode::RGB,
       REASON_BOXED_BOUNDS},
      {"zero target", boxed(0, 100, {0, 0, 10, 2000}), &rgb, Mode::RGB, REASON_BOXED_TABLES},
      {"tall box without a horizontal pass", boxed(10, 100, {0, 0, 10, 2000}), &rgb, Mode::RGB,
       std::nullopt},
      {"tall box with a horizontal pass", boxed(10, 100, {1, 0, 10, 2000}), &rgb, Mode::RGB,
       REASON_BOXED_PASS_ORDER},
      {"boxed F", boxed(10, 100, {0, 0, 10, 2000}), &rgba, Mode::F, REASON_BOXED_TYPED},
      {"boxed LA", boxed(10, 10, {0, 0, 20, 20}), &la, Mode::LA, REASON_BOXED_STRAIGHT_ALPHA},
      {"boxed La", boxed(10, 10, {0, 0, 20, 20}), &la, Mode::La, std::nullopt},
      {"boxed LA nearest", boxed(10, 10, {0, 0, 20, 20}, F::Nearest), &la, Mode::LA, std::nullopt},
      {"boxed RGBA without mode text", boxed(10, 10, {0, 0, 20, 20}), &rgba_small, std::nullopt,
       REASON_BOXED_STRAIGHT_ALPHA},
      {"fit RGBA", op::Fit{F::Bilinear, 5, 5, 0, {0.5, 0.5}}, &rgba_small, Mode::RGBA, REASON_FIT},
      {"fit without mode text", op::Fit{F::Bilinear, 5, 5, 0, {0.5, 0.5}}, &rgba_small, std::nullopt,
       REASON_FIT},
      {"fit RGB", op::Fit{F::Bilinear, 5, 5, 0, {0.5, 0.5}}, &rgb, Mode::RGB, std::nullopt},
      {"fit F nearest shrinking", op::Fit{F::Nearest, 5, 5, 0, {0.5, 0.5}}, &rgba_small, Mode::F,
       std::nullopt},
      {"F tall resize changing width", op::Resize{F::Bilinear, 12, 100}, &rgba, Mode::F,
       REASON_F_PASS_ORDER},
      {"F tall resize keeping width", op::Resize{F::Bilinear, 10, 100}, &rgba, Mode::F, std::nullopt},
      {"rotate under I", rotate(33), &rgba_small, Mode::I, REASON_ROTATE_TYPED},
      {"rotate under RGBA", rotate(33), &rgba_small, Mode::RGBA, std::nullopt},
      {"projective F beyond the geometry road",
       [] {
         op::Transform t = affine(3000, 1000, {1, 0, 0, 0, 1, 0, 0, 0});
         t.method = TransformMethod::Perspective;
         return t;
       }(),
       &rgba_small, Mode::F, REASON_PROJECTIVE},
      {"affine F inside the source", affine(5, 5, {1, 0.5, 0, 0, 1, 0}, F::Bilinear),
       &rgba_small, Mode::F, REASON_TRANSFORM_TYPED},
      {"affine F all outside", affine(5, 5, {1, 0, 100, 0, 1, 0}, F::Bilinear), &rgba_small, Mode::F,
       std::nullopt},
      {"affine I nearest shift", affine(5, 5, {1, 0.5, 2, 0, 1, 3}), &rgba_small, Mode::I,
       std::nullopt},
      {"thumbnail I", op::Thumbnail{F::Bilinear, 5, 5}, &rgba_small, Mode::I, REASON_THUMBNAIL},
  };
  for (const Case& c : cases) {
    const auto mode = c.mode;
    EXPECT_EQ(gpu_geometry_host_control_reason(std::span(&c.op, 1), *c.image, mode, ALL_FACTS),
              c.want)
        << c.name;
  }
}

TEST(GpuGeometryReasons, FirstReasonAndTheResizeFacts) {
  const auto rgba = blank<raster::Rgba8Buffer>(20, 20);
  // The walk follows the size: the Fit runs on the cropped 5 × 5 image.
  const std::vector<PipelineOp> ops = {op::Crop{{0, 0, 5, 5}},
                                       op::Fit{F::Bilinear, 3, 3, 0, {0.5, 0.5}},
                                       rotate(33)};
  EXPECT_EQ(gpu_geometry_host_control_reason(ops, rgba, Mode::RGBA, NO_FACTS), REASON_FIT);
  EXPECT_EQ(gpu_geometry_host_control_reason(std::span(ops).subspan(2), rgba, Mode::CMYK, NO_FACTS),
            REASON_ROTATE_TYPED);

  const std::vector<PipelineOp> resize = {op::Resize{F::Bilinear, 7, 7}};
  EXPECT_EQ(gpu_geometry_host_control_reason(resize, rgba, Mode::F, NO_FACTS), REASON_RESIZE_TYPED);
  EXPECT_EQ(gpu_geometry_host_control_reason(resize, rgba, Mode::F, GeometryFacts{.integer = true}),
            std::nullopt);
  EXPECT_EQ(gpu_geometry_host_control_reason(resize, rgba, Mode::I, GeometryFacts{.integer = true}),
            REASON_RESIZE_TYPED);
  EXPECT_EQ(gpu_geometry_host_control_reason(resize, rgba, Mode::I, GeometryFacts{.replay = true}),
            std::nullopt);
  EXPECT_EQ(gpu_geometry_host_control_reason({}, rgba, Mode::F, NO_FACTS), std::nullopt);
}

TEST(GpuGeometryLowering, RotateAsTranspose) {
  struct Case {
    double angle;
    bool expand;
    std::uint32_t w, h;
    bool want;
  };
  const Case cases[] = {
      {-90, false, 40, 40, true},  {90, false, 40, 30, false}, {90, true, 40, 30, true},
      {180, false, 40, 30, true},  {-180, false, 40, 30, true}, {0, false, 40, 40, false},
      {270, false, 30, 30, true},  {90.5, true, 40, 40, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_rotate_has_exact_transpose_lowering(rotate(c.angle, c.expand), Mode::L, c.w, c.h),
              c.want)
        << c.angle << " " << c.w << "x" << c.h;
  op::Rotate centred = rotate(180);
  centred.center = FloatPair{1, 1};
  EXPECT_FALSE(gpu_rotate_has_exact_transpose_lowering(centred, Mode::L, 40, 40));
  EXPECT_FALSE(gpu_rotate_has_exact_transpose_lowering(rotate(180), Mode::LAB, 40, 40));
  EXPECT_TRUE(gpu_rotate_has_exact_transpose_lowering(rotate(180), std::nullopt, 40, 40));
}

TEST(GpuGeometryLowering, ThumbnailPreReduce) {
  const auto grey = blank<raster::Luma8Buffer>(1000, 600);
  const auto grey_alpha = blank<raster::LumaA8Buffer>(1000, 600);
  const auto rgbx = blank<raster::Rgba8Buffer>(1000, 600);
  struct Case {
    std::uint32_t tw, th;
    F filter;
    const DynamicImage* image;
    std::optional<Mode> mode;
    bool want;
  };
  const Case cases[] = {
      {300, 200, F::Bilinear, &grey, Mode::L, false},   // factors 1 and 1
      {100, 100, F::Bilinear, &grey, Mode::L, false},   // 5 and 3 divide the sides
      {150, 100, F::Bilinear, &grey, Mode::L, true},    // 3 does not divide 1000
      {150, 100, F::Nearest, &grey, Mode::L, false},
      {150, 100, F::Bilinear, &grey, Mode::P, false},
      {150, 100, F::Bilinear, &grey_alpha, Mode::LA, false},
      {150, 100, F::Bilinear, &rgbx, Mode::RGBX, true},
      {150, 100, F::Bilinear, &rgbx, Mode::RGBA, false},
      {150, 100, F::Bilinear, &grey, Mode::I, true},
      {0, 100, F::Bilinear, &grey, Mode::L, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_thumbnail_requires_exact_host_control(op::Thumbnail{c.filter, c.tw, c.th}, 1000,
                                                        600, *c.image, c.mode),
              c.want)
        << c.tw << "x" << c.th << " " << quarne::testing::mode_name(c.mode);
  EXPECT_FALSE(gpu_thumbnail_requires_exact_host_control(rotate(90), 1000, 600, grey, Mode::L));

  // "F": a constant image keeps its value through the pre-reduction; one
  // differing sample leaves it unproven.
  std::vector<std::uint8_t> words(40 * 30 * 4, 0);
  const op::Thumbnail to_10x10{F::Bilinear, 10, 10};
  EXPECT_FALSE(gpu_thumbnail_requires_exact_host_control(
      to_10x10, 40, 30, pool_cpu::ops::testing::img8(40, 30, 4, words), Mode::F));
  words[4 * 17 + 3] = 0x3F;
  EXPECT_TRUE(gpu_thumbnail_requires_exact_host_control(
      to_10x10, 40, 30, pool_cpu::ops::testing::img8(40, 30, 4, words), Mode::F));
}

TEST(GpuGeometryLowering, PadFillAndFusedRgbxPad) {
  // Without a colour, the CPU's padding pixel: transparent black in
  // grey-alpha and four-byte storage, whether or not a mode names it.
  op::Pad pad{F::Bilinear, 100, 100, std::nullopt, {0.5, 0.5}};
  struct Case {
    std::optional<Mode> mode;
    std::uint32_t code;
    std::uint32_t fill;
  };
  const Case cases[] = {
      {Mode::RGBA, gpu_mode::RGBA, 0u},          {std::nullopt, gpu_mode::RGBA, 0u},
      {Mode::RGBa, gpu_mode::RGBA, 0u},          {Mode::LA, gpu_mode::LA, 0u},
      {std::nullopt, gpu_mode::LA, 0u},          {Mode::PA, gpu_mode::LA, 0u},
      {Mode::La, gpu_mode::LA, 0u},              {Mode::CMYK, gpu_mode::CMYK, 0u},
      {Mode::RGBX, gpu_mode::RGBX, 0u},          {Mode::I, gpu_mode::I, 0u},
      {Mode::F, gpu_mode::F, 0u},                {Mode::I16, gpu_mode::I16, 0xFF000000u},
      {std::nullopt, gpu_mode::BYTES, 0xFF000000u},
      // Opaque on words without an alpha byte: nothing to set.
      {Mode::L, gpu_mode::L, 0u},                {std::nullopt, gpu_mode::L, 0u},
      {Mode::P, gpu_mode::L, 0u},                {Mode::RGB, gpu_mode::RGB, 0u},
      {Mode::HSV, gpu_mode::RGB, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(gpu_pad_fill(pad, c.mode, c.code), c.fill);
  }
  pad.fill = 0x80402010u;
  EXPECT_EQ(gpu_pad_fill(pad, Mode::RGBA, gpu_mode::RGBA), 0x80402010u);
  EXPECT_EQ(gpu_pad_fill(pad, Mode::L, gpu_mode::L), 0x80402010u);
  EXPECT_EQ(gpu_pad_fill(rotate(0), std::nullopt, gpu_mode::RGBA), 0u);

  const op::Pad letterbox{F::Bilinear, 100, 100, std::nullopt, {0.5, 0.5}};
  EXPECT_EQ(gpu_pad_rgbx_fused_vertical_geometry(letterbox, 200, 100, Mode::RGBX),
            (PadGeometry{100, 50, 0, 25}));
  EXPECT_EQ(gpu_pad_rgbx_fused_vertical_geometry(letterbox, 200, 100, Mode::RGB), std::nullopt);
  EXPECT_EQ(gpu_pad_rgbx_fused_vertical_geometry(letterbox, 100, 200, Mode::RGBX), std::nullopt);
}

TEST(GpuNearestAffine, FixedPointPlanTable) {
  struct Case {
    const char* name;
    op::Transform t;
    DynamicVariant storage;
    std::optional<Mode> mode;
    std::uint32_t sw, sh;
    bool want;
  };
  const Case cases[] = {
      {"rotation on P", affine(30, 20, {0, -1, 25, 1, 0, 3}), DynamicVariant::ImageLuma8, Mode::P, 40,
       40, true},
      {"P with a filter samples nearest", affine(30, 20, {0, -1, 25, 1, 0, 3}, F::Bicubic),
       DynamicVariant::ImageLuma8, Mode::P, 40, 40, true},
      {"CMYK scaled copy", affine(30, 20, {0.5, 0, 1, 0, 0.5, 2}), DynamicVariant::ImageRgba8,
       Mode::CMYK, 40, 40, true},
      {"16.16 step overflows", affine(30, 20, {40000, 0.5, 0, 0, 1, 0}),
       DynamicVariant::ImageLuma8, Mode::P, 40, 40, false},
      {"stepping overflows across the row", affine(70000, 1, {1, 0.5, 0, 0, 1, 0}),
       DynamicVariant::ImageLuma8, Mode::P, 40, 40, false},
      {"wrong storage", affine(30, 20, {0, -1, 25, 1, 0, 3}), DynamicVariant::ImageRgb8, Mode::P, 40,
       40, false},
      {"F with a filter", affine(30, 20, {0, -1, 25, 1, 0, 3}, F::Bilinear),
       DynamicVariant::ImageRgba8, Mode::F, 40, 40, false},
      {"F rotation", affine(30, 20, {0, -1, 25, 1, 0, 3}), DynamicVariant::ImageRgba8, Mode::F, 40,
       40, true},
      {"I;16 shift", affine(30, 20, {1, 0, 2, 0, 1, 3}), DynamicVariant::ImageLuma16, Mode::I16, 40,
       40, true},
      {"I;16 off the 16.16 grid", affine(30, 20, {1, 0, 0.1, 0, 1, 3}),
       DynamicVariant::ImageLuma16, Mode::I16, 40, 40, false},
      // The CPU samples 16-bit grey at pixel centres: a mirror lands one
      // column away from the shader's corner-anchored plan.
      {"I;16 mirror", affine(30, 20, {-1, 0, 30, 0, 1, 0}), DynamicVariant::ImageLuma16, Mode::I16,
       40, 40, false},
      {"non-finite coefficient", affine(30, 20, {0, -1, 25, 1, 0, NAN}),
       DynamicVariant::ImageLuma8, Mode::P, 40, 40, false},
      {"no mode text", affine(30, 20, {0, -1, 25, 1, 0, 3}), DynamicVariant::ImageLuma8, std::nullopt,
       40, 40, false},
  };
  for (const Case& c : cases) {
    const auto mode = c.mode;
    EXPECT_EQ(gpu_nearest_affine_is_exact(c.t, c.storage, mode, c.sw, c.sh), c.want) << c.name;
  }
  const auto plan = gpu_nearest_affine_plan(std::vector<double>{0, -1, 25, 1, 0, 3}, false, 30, 20);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (NearestAffinePlan{0, -65536, 25 * 65536 - 32768, 65536, 0, 3 * 65536 + 32768}));
}

TEST(GpuAllFill, OutsideOnBothSides) {
  struct Case {
    const char* name;
    op::Transform t;
    std::optional<Mode> mode;
    bool want;
  };
  const Case cases[] = {
      {"far right, filtered", affine(8, 8, {1, 0, 100, 0, 1, 0}, F::Bilinear), Mode::F, true},
      {"at the margin", affine(8, 8, {1, 0, 20.5, 0, 1, 0}, F::Bilinear), Mode::F, true},
      {"outside, within the margin", affine(8, 8, {1, 0, 20, 0, 1, 0}, F::Bilinear), Mode::F, false},
      {"above, nearest", affine(8, 8, {1, 0, 0, 0, 1, -10}), Mode::HSV, true},
      {"overlapping, nearest", affine(8, 8, {1, 0, -4, 0, 1, -4}), Mode::HSV, false},
      {"palette fill", [] {
         op::Transform t = affine(8, 8, {1, 0, 100, 0, 1, 0});
         t.fill_index = 3;
         return t;
       }(),
       Mode::HSV, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_transform_all_fill_is_exact(c.t, DynamicVariant::ImageRgba8, c.mode, 20, 20),
              c.want)
        << c.name;
  EXPECT_FALSE(gpu_transform_all_fill_is_exact(affine(8, 8, {1, 0, 100, 0, 1, 0}),
                                               DynamicVariant::ImageLuma8, Mode::P, 20, 20));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
