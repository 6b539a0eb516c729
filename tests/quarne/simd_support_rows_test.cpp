// The per-image support contract's rows for geometry, compositing, pixel
// writes and drawing, asked directly and through the back end.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/compute/pool_simd/support_rows.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using V = raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

raster::DynamicImage pixels(std::uint32_t w, std::uint32_t h, unsigned c) {
  const Bytes b(std::size_t{w} * h * c, 7);
  switch (c) {
    case 1: return make<raster::Luma8Buffer>(w, h, b);
    case 2: return make<raster::LumaA8Buffer>(w, h, b);
    case 3: return make<raster::Rgb8Buffer>(w, h, b);
    default: return make<raster::Rgba8Buffer>(w, h, b);
  }
}

op::Rotate rotation(double angle, ResampleFilter filter = ResampleFilter::Nearest,
                    std::optional<FloatPair> center = std::nullopt,
                    std::optional<FloatPair> translate = std::nullopt, bool nearest = false) {
  op::Rotate r;
  r.angle = angle;
  r.filter = filter;
  r.center = center;
  r.translate = translate;
  r.nearest = nearest;
  return r;
}

op::Rotate expanded(op::Rotate r) {
  r.expand = true;
  return r;
}

TEST(SimdSupportRows, Table) {
  using RF = ResampleFilter;
  const struct {
    const char* what;
    raster::DynamicImage image;
    ModeText mode;
    PipelineOp op;
    bool want;
  } cases[] = {
      {"rotate 720 identity", pixels(4, 4, 1), "L", rotation(720, RF::Bicubic), true},
      // A centre or translate makes every angle a sampled rotation, as on the CPU.
      {"rotate 720 about a centre", pixels(4, 4, 1), "L",
       rotation(720, RF::Nearest, FloatPair{1, 1}), false},
      {"rotate 720 zero shift", pixels(4, 4, 1), "L",
       rotation(720, RF::Bilinear, FloatPair{1, 1}, FloatPair{0, 0}), true},
      // Not the identity: an arbitrary-angle rotation, bilinear or forced nearest only.
      {"rotate 720 shifted", pixels(4, 4, 1), "L",
       rotation(720, RF::Bilinear, FloatPair{1, 1}, FloatPair{1, 0}), true},
      {"rotate 720 shifted nearest filter", pixels(4, 4, 1), "L",
       rotation(720, RF::Nearest, FloatPair{1, 1}, FloatPair{1, 0}), false},
      {"rotate 720 shifted bicubic", pixels(4, 4, 1), "L",
       rotation(720, RF::Bicubic, FloatPair{1, 1}, FloatPair{1, 0}), false},
      {"quarter turn square", pixels(4, 4, 3), std::nullopt, rotation(90, RF::Bicubic), true},
      {"quarter turn 4x3 bicubic", pixels(4, 3, 3), std::nullopt, rotation(90, RF::Bicubic), false},
      {"quarter turn 4x3 bilinear", pixels(4, 3, 3), std::nullopt, rotation(90, RF::Bilinear), true},
      {"quarter turn 4x3 P", pixels(4, 3, 1), "P", rotation(90, RF::Bicubic), true},
      {"quarter turn 4x3 1", pixels(4, 3, 1), "1", rotation(90, RF::Bicubic), true},
      {"quarter turn 4x3 forced", pixels(4, 3, 3), std::nullopt,
       rotation(90, RF::Bicubic, std::nullopt, std::nullopt, true), true},
      {"rotate HSV", pixels(4, 4, 3), "HSV", rotation(90), false},
      {"rotate empty expanded", pixels(0, 5, 3), std::nullopt, expanded(rotation(30)), true},
      // Without expand the output has a zero side, which the CPU rejects.
      {"rotate empty", pixels(0, 5, 3), std::nullopt, rotation(30), false},
      {"transpose empty", pixels(0, 5, 3), std::nullopt, op::Transpose{}, true},
      {"transpose LAB", pixels(2, 2, 3), "LAB", op::Transpose{}, false},
      {"crop inside", pixels(4, 4, 3), std::nullopt, op::Crop{{1, 1, 3, 4}}, true},
      {"crop past the edge", pixels(4, 4, 3), std::nullopt, op::Crop{{1, 1, 5, 4}}, false},
      {"crop negative", pixels(4, 4, 3), std::nullopt, op::Crop{{-1, 1, 3, 4}}, false},
      {"crop empty", pixels(4, 4, 3), std::nullopt, op::Crop{{2, 1, 2, 4}}, false},
      {"flip", pixels(3, 3, 1), "P", op::Flip{}, true},
      {"flip empty", pixels(0, 3, 1), "P", op::Flip{}, false},
      {"crop border any size", pixels(0, 0, 4), "RGBX", op::CropBorder{5}, true},
      {"offset small", pixels(3, 3, 1), std::nullopt, op::Offset{1, 1}, false},
      {"offset", pixels(4, 4, 1), std::nullopt, op::Offset{1, 1}, true},
      {"offset empty", pixels(0, 4, 1), std::nullopt, op::Offset{1, 1}, true},
      {"putpixel at W", pixels(4, 3, 3), std::nullopt, op::PutPixel{0, 4, 0, 0}, false},
      {"putpixel at corner", pixels(4, 3, 3), std::nullopt, op::PutPixel{0, 3, 2, 0}, true},
      {"putpixel negative", pixels(4, 3, 3), std::nullopt, op::PutPixel{0, -1, 0, 0}, false},
      {"putpixel LAB", pixels(4, 3, 3), "LAB", op::PutPixel{0, 0, 0, 0}, true},
      {"blend", pixels(8, 8, 3), std::nullopt, op::BlendModule{0.5, nullptr}, false},
      {"line left of image", pixels(16, 4, 1), std::nullopt,
       op::DrawLine{false, 0, -9, 0, -2, 3, 1}, false},
      {"line across", pixels(16, 4, 1), std::nullopt, op::DrawLine{false, 0, -9, 0, 2, 3, 1}, true},
      {"line on narrow rows", pixels(15, 4, 1), std::nullopt,
       op::DrawLine{false, 0, 0, 0, 2, 3, 1}, false},
      {"rectangle outside", pixels(16, 4, 1), std::nullopt,
       op::DrawRectangle{std::nullopt, std::nullopt, false, 100, 100, 120, 120, 1}, true},
      {"rectangle reversed", pixels(16, 4, 1), std::nullopt,
       op::DrawRectangle{std::nullopt, std::nullopt, false, 5, 0, 4, 1, 1}, false},
      {"points empty", pixels(1, 1, 1), std::nullopt,
       op::DrawPoint{false, 0, std::make_shared<const std::vector<IntPoint>>()}, true},
      {"points on narrow rows", pixels(1, 1, 1), std::nullopt,
       op::DrawPoint{false, 0, std::make_shared<const std::vector<IntPoint>>(1, IntPoint{0, 0})},
       false},
      {"extract band", pixels(2, 2, 4), "CMYK", op::ExtractBand{3}, true},
      {"extract band past", pixels(2, 2, 3), std::nullopt, op::ExtractBand{3}, false},
      {"scale", pixels(3, 3, 4), std::nullopt, op::Scale{RF::Bilinear, 0.5}, true},
      {"resize", pixels(3, 3, 4), "RGBA", op::Resize{RF::Lanczos, 5, 2}, true},
      {"resize F", pixels(3, 3, 4), "F", op::Resize{RF::Lanczos, 5, 2}, true},
      {"resize F on 3 bytes", pixels(3, 3, 3), "F", op::Resize{RF::Lanczos, 5, 2}, false},
      {"resize 1 filtered", pixels(3, 3, 1), "1", op::Resize{RF::Bilinear, 5, 2}, false},
      {"resize 1 nearest", pixels(3, 3, 1), "1", op::Resize{RF::Nearest, 5, 2}, true},
      {"resize box", pixels(3, 3, 3), std::nullopt, op::ResizeBox{RF::Nearest, 2, 2, {0, 0, 2, 2}}, true},
      {"resize box of P filtered", pixels(3, 3, 1), "P", op::ResizeBox{RF::Bilinear, 2, 2, {0, 0, 2, 2}}, false},
      {"resize box past the edge", pixels(3, 3, 3), std::nullopt, op::ResizeBox{RF::Bilinear, 2, 2, {0, 0, 3.5, 2}}, false},
      {"scale to nothing", pixels(3, 3, 4), std::nullopt, op::Scale{RF::Bilinear, 0.1}, false},
      {"sharpness", pixels(3, 3, 3), std::nullopt, op::Sharpness{2.0}, true},
      {"sharpness narrow", pixels(2, 3, 3), std::nullopt, op::Sharpness{2.0}, false},
      {"constant", pixels(1, 1, 3), "HSV", op::Constant{1}, true},
      {"put alpha", pixels(4, 1, 3), std::nullopt, op::PutAlpha{255, PixelMode::RGB}, true},
      {"put alpha few", pixels(3, 1, 3), std::nullopt, op::PutAlpha{255, PixelMode::RGB}, false},
  };
  // Asked through the contract's entry: some of these operations' rows now
  // sit beside their kernels.
  for (const auto& c : cases) EXPECT_EQ(simd_supports_row(c.image, c.op, c.mode), c.want) << c.what;
}

TEST(SimdSupportRows, OffsetAndPixelHelpers) {
  const auto l16 = make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 1));
  EXPECT_TRUE(has_vectorized_luma16_offset(l16, "I;16N"));
  EXPECT_FALSE(has_vectorized_luma16_offset(l16, "I"));
  EXPECT_TRUE(has_vectorized_luma16_offset(make<raster::Luma16Buffer>(0, 2, {}), std::nullopt));
  EXPECT_EQ(native_putpixel_layout(V::ImageRgb8, "RGBA"), std::optional<std::uint8_t>(3));
  EXPECT_EQ(native_putpixel_layout(V::ImageLuma16, std::nullopt), std::nullopt);
}

TEST(SimdSupportRows, ReduceAndPadReachTheirAdapters) {
  const SimdPool pool;
  const auto image = pixels(8, 8, 3);
  for (const PipelineOp& op : {PipelineOp(op::Reduce{2, 2}),
                               PipelineOp(op::Pad{ResampleFilter::Nearest, 4, 4})}) {
    ASSERT_TRUE(simd_supports_row(image, op, "RGB")) << variant_key(op);
    const auto r = pool.supports_for_image(op, image, "RGB");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << variant_key(op);
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
