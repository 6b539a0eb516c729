// The per-image support contract's rows for geometry, compositing, pixel
// writes and drawing, asked directly and through the back end.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/compute/pool_simd/support_rows.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using V = raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

using testing::flat_pixels;

// The defaults describe a bare angle: nearest filter, no centre, no shift. filter and nearest are
// separate inputs and must not be merged: the table refuses a 4 x 3 quarter turn with Bicubic, but
// accepts the same turn and filter once nearest is set.
op::Rotate rotation_at(double angle, ResampleFilter filter = ResampleFilter::Nearest,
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

// Takes the rotation by value, so the flag is set on a copy. It matters for the 0 x 5 image turned
// by 30 degrees, which is accepted with expand and refused without it.
op::Rotate expanded(op::Rotate r) {
  r.expand = true;
  return r;
}

// Each row pairs an image, a mode and an operation with the expected answer, and many rows come in
// pairs that differ in one property, so that a failure points at one rule. A crop box has
// exclusive right and bottom edges: on a 4 x 4 image a bottom of 4 is accepted and a right of 5
// refused. Pixel coordinates are inclusive: on 4 x 3 the point (3, 2) is accepted and x = 4
// refused.
TEST(SimdSupportRows, Table) {
  using RF = ResampleFilter;
  // Several rows sit on either side of a size limit. A line is accepted on rows of 16 pixels and
  // refused on 15, sharpness needs a width of 3, and put alpha is accepted with 4 pixels and
  // refused with 3. Scaling 3 x 3 by 0.1 is refused because 0.3 of a pixel leaves no output, while
  // 0.5 is accepted.
  const struct {
    // Printed when the row fails. The loop uses EXPECT, so one run can report several rows, and a
    // distinct label is what tells them apart.
    const char* what;
    // Built by flat_pixels, since the answers depend on shape and storage and not on sample
    // values. Zero sides are deliberate: transpose and offset accept an empty image, whereas flip
    // refuses one.
    raster::DynamicImage image;
    // The same storage can get different answers under different modes. One-band resizing with a
    // filter is refused for mode One but accepted with Nearest, and mode F is accepted on four
    // bands and refused on three. nullopt stands for an image without a tracked mode.
    ModeText mode;
    // Operations do not share one list of modes: LAB is refused for transpose and accepted for
    // putpixel, and HSV is refused for rotate and accepted for constant. Keep such pairs when a
    // row's rule changes.
    PipelineOp op;
    // False means only that this back end declines the case, not that the operation is invalid: a
    // bicubic quarter turn of a 4 x 3 image is a legal request.
    bool want;
  } cases[] = {
      {"rotate 720 identity", flat_pixels(4, 4, 1), Mode::L, rotation_at(720, RF::Bicubic), true},
      // A centre or translate makes every angle a sampled rotation, as on the CPU.
      {"rotate 720 about a centre", flat_pixels(4, 4, 1), Mode::L,
       rotation_at(720, RF::Nearest, FloatPair{1, 1}), false},
      {"rotate 720 zero shift", flat_pixels(4, 4, 1), Mode::L,
       rotation_at(720, RF::Bilinear, FloatPair{1, 1}, FloatPair{0, 0}), true},
      // Not the identity: an arbitrary-angle rotation, bilinear or forced nearest only.
      {"rotate 720 shifted", flat_pixels(4, 4, 1), Mode::L,
       rotation_at(720, RF::Bilinear, FloatPair{1, 1}, FloatPair{1, 0}), true},
      {"rotate 720 shifted nearest filter", flat_pixels(4, 4, 1), Mode::L,
       rotation_at(720, RF::Nearest, FloatPair{1, 1}, FloatPair{1, 0}), false},
      {"rotate 720 shifted bicubic", flat_pixels(4, 4, 1), Mode::L,
       rotation_at(720, RF::Bicubic, FloatPair{1, 1}, FloatPair{1, 0}), false},
      {"quarter turn square", flat_pixels(4, 4, 3), std::nullopt, rotation_at(90, RF::Bicubic), true},
      {"quarter turn 4x3 bicubic", flat_pixels(4, 3, 3), std::nullopt, rotation_at(90, RF::Bicubic), false},
      {"quarter turn 4x3 bilinear", flat_pixels(4, 3, 3), std::nullopt, rotation_at(90, RF::Bilinear), true},
      {"quarter turn 4x3 P", flat_pixels(4, 3, 1), Mode::P, rotation_at(90, RF::Bicubic), true},
      {"quarter turn 4x3 1", flat_pixels(4, 3, 1), Mode::One, rotation_at(90, RF::Bicubic), true},
      {"quarter turn 4x3 forced", flat_pixels(4, 3, 3), std::nullopt,
       rotation_at(90, RF::Bicubic, std::nullopt, std::nullopt, true), true},
      {"rotate HSV", flat_pixels(4, 4, 3), Mode::HSV, rotation_at(90), false},
      {"rotate empty expanded", flat_pixels(0, 5, 3), std::nullopt, expanded(rotation_at(30)), true},
      // Without expand the output has a zero side, which the CPU rejects.
      {"rotate empty", flat_pixels(0, 5, 3), std::nullopt, rotation_at(30), false},
      {"transpose empty", flat_pixels(0, 5, 3), std::nullopt, op::Transpose{}, true},
      {"transpose LAB", flat_pixels(2, 2, 3), Mode::LAB, op::Transpose{}, false},
      {"crop inside", flat_pixels(4, 4, 3), std::nullopt, op::Crop{{1, 1, 3, 4}}, true},
      {"crop past the edge", flat_pixels(4, 4, 3), std::nullopt, op::Crop{{1, 1, 5, 4}}, false},
      {"crop negative", flat_pixels(4, 4, 3), std::nullopt, op::Crop{{-1, 1, 3, 4}}, false},
      {"crop empty", flat_pixels(4, 4, 3), std::nullopt, op::Crop{{2, 1, 2, 4}}, false},
      {"flip", flat_pixels(3, 3, 1), Mode::P, op::Flip{}, true},
      {"flip empty", flat_pixels(0, 3, 1), Mode::P, op::Flip{}, false},
      {"crop border any size", flat_pixels(0, 0, 4), Mode::RGBX, op::CropBorder{5}, true},
      {"offset small", flat_pixels(3, 3, 1), std::nullopt, op::Offset{1, 1}, false},
      {"offset", flat_pixels(4, 4, 1), std::nullopt, op::Offset{1, 1}, true},
      {"offset empty", flat_pixels(0, 4, 1), std::nullopt, op::Offset{1, 1}, true},
      {"putpixel at W", flat_pixels(4, 3, 3), std::nullopt, op::PutPixel{0, 4, 0, 0}, false},
      {"putpixel at corner", flat_pixels(4, 3, 3), std::nullopt, op::PutPixel{0, 3, 2, 0}, true},
      {"putpixel negative", flat_pixels(4, 3, 3), std::nullopt, op::PutPixel{0, -1, 0, 0}, false},
      {"putpixel LAB", flat_pixels(4, 3, 3), Mode::LAB, op::PutPixel{0, 0, 0, 0}, true},
      {"blend", flat_pixels(8, 8, 3), std::nullopt, op::BlendModule{0.5, nullptr}, false},
      {"line left of image", flat_pixels(16, 4, 1), std::nullopt,
       op::DrawLine{false, 0, -9, 0, -2, 3, 1}, false},
      {"line across", flat_pixels(16, 4, 1), std::nullopt, op::DrawLine{false, 0, -9, 0, 2, 3, 1}, true},
      {"line on narrow rows", flat_pixels(15, 4, 1), std::nullopt,
       op::DrawLine{false, 0, 0, 0, 2, 3, 1}, false},
      {"rectangle outside", flat_pixels(16, 4, 1), std::nullopt,
       op::DrawRectangle{std::nullopt, std::nullopt, false, 100, 100, 120, 120, 1}, true},
      {"rectangle reversed", flat_pixels(16, 4, 1), std::nullopt,
       op::DrawRectangle{std::nullopt, std::nullopt, false, 5, 0, 4, 1, 1}, false},
      {"points empty", flat_pixels(1, 1, 1), std::nullopt,
       op::DrawPoint{false, 0, std::make_shared<const std::vector<IntPoint>>()}, true},
      {"points on narrow rows", flat_pixels(1, 1, 1), std::nullopt,
       op::DrawPoint{false, 0, std::make_shared<const std::vector<IntPoint>>(1, IntPoint{0, 0})},
       false},
      {"extract band", flat_pixels(2, 2, 4), Mode::CMYK, op::ExtractBand{3}, true},
      {"extract band past", flat_pixels(2, 2, 3), std::nullopt, op::ExtractBand{3}, false},
      {"scale", flat_pixels(3, 3, 4), std::nullopt, op::Scale{RF::Bilinear, 0.5}, true},
      {"resize", flat_pixels(3, 3, 4), Mode::RGBA, op::Resize{RF::Lanczos, 5, 2}, true},
      {"resize F", flat_pixels(3, 3, 4), Mode::F, op::Resize{RF::Lanczos, 5, 2}, true},
      {"resize F on 3 bytes", flat_pixels(3, 3, 3), Mode::F, op::Resize{RF::Lanczos, 5, 2}, false},
      {"resize 1 filtered", flat_pixels(3, 3, 1), Mode::One, op::Resize{RF::Bilinear, 5, 2}, false},
      {"resize 1 nearest", flat_pixels(3, 3, 1), Mode::One, op::Resize{RF::Nearest, 5, 2}, true},
      {"resize box", flat_pixels(3, 3, 3), std::nullopt, op::ResizeBox{RF::Nearest, 2, 2, {0, 0, 2, 2}}, true},
      {"resize box of P filtered", flat_pixels(3, 3, 1), Mode::P, op::ResizeBox{RF::Bilinear, 2, 2, {0, 0, 2, 2}}, false},
      {"resize box past the edge", flat_pixels(3, 3, 3), std::nullopt, op::ResizeBox{RF::Bilinear, 2, 2, {0, 0, 3.5, 2}}, false},
      {"scale to nothing", flat_pixels(3, 3, 4), std::nullopt, op::Scale{RF::Bilinear, 0.1}, false},
      {"sharpness", flat_pixels(3, 3, 3), std::nullopt, op::Sharpness{2.0}, true},
      {"sharpness narrow", flat_pixels(2, 3, 3), std::nullopt, op::Sharpness{2.0}, false},
      {"constant", flat_pixels(1, 1, 3), Mode::HSV, op::Constant{1}, true},
      {"put alpha", flat_pixels(4, 1, 3), std::nullopt, op::PutAlpha{255, Mode::RGB}, true},
      {"put alpha few", flat_pixels(3, 1, 3), std::nullopt, op::PutAlpha{255, Mode::RGB}, false},
  };
  // Asked through the contract's entry: some of these operations' rows now
  // sit beside their kernels.
  for (const auto& c : cases) EXPECT_EQ(simd_supports_row(c.image, c.op, c.mode), c.want) << c.what;
}

// Asks two helpers directly, because the table's images all have 8-bit storage and so cannot reach
// the 16-bit rules.
TEST(SimdSupportRows, OffsetAndPixelHelpers) {
  // Six samples, matching 3 x 2; the value 1 plays no part in the answers.
  const auto l16 = make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 1));
  EXPECT_TRUE(has_vectorized_luma16_offset(l16, Mode::I16N));
  // Same buffer as the line above, so the mode alone turns the answer to false.
  EXPECT_FALSE(has_vectorized_luma16_offset(l16, Mode::I));
  // An empty image is accepted, here without a tracked mode.
  EXPECT_TRUE(has_vectorized_luma16_offset(make<raster::Luma16Buffer>(0, 2, {}), std::nullopt));
  // The answer is 3, the band count of the storage, although the mode names four bands.
  EXPECT_EQ(native_putpixel_layout(V::ImageRgb8, Mode::RGBA), std::optional<std::uint8_t>(3));
  // 16-bit grey has no native layout here, which is reported as nullopt and not as a count of 0.
  EXPECT_EQ(native_putpixel_layout(V::ImageLuma16, std::nullopt), std::nullopt);
}

// A true row is of no use if the back end does not consult it, so both operations are asked twice,
// once through the row function and once through the pool, and the two answers must agree.
TEST(SimdSupportRows, ReduceAndPadReachTheirAdapters) {
  const SimdPool pool;
  // 8 x 8 divides evenly by the 2 x 2 reduction and is larger than the 4 x 4 pad target.
  const auto image = flat_pixels(8, 8, 3);
  for (const PipelineOp& op : {PipelineOp(op::Reduce{2, 2}),
                               PipelineOp(op::Pad{ResampleFilter::Nearest, 4, 4})}) {
    // ASSERT ends the test here, so a false row is not reported a second time as a fault of the
    // pool.
    ASSERT_TRUE(simd_supports_row(image, op, Mode::RGB)) << variant_key(op);
    const auto r = pool.supports_for_image(op, image, Mode::RGB);
    // The pool wraps its answer: this checks that the query itself succeeded, and the next line
    // reads the bool inside. Testing r alone would accept a wrapped false.
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << variant_key(op);
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
