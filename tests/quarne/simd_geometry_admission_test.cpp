// Admission of the vectorised resampling and geometry operations and the
// pure geometry helpers they share with the adapters.
#include <gtest/gtest.h>

#include <cmath>

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using V = raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;
using Idx = std::vector<std::uint64_t>;
constexpr std::uint8_t NEAREST = 0, BILINEAR = 1, BICUBIC = 2;

// The three builders fill a buffer with exactly width * height * channels bytes, which the
// comparison of images with their shapes relies on. The product is taken in size_t so it cannot
// wrap at 32 bits, and a zero side gives an empty buffer.
raster::DynamicImage grey(std::uint32_t w, std::uint32_t h) {
  return make<raster::Luma8Buffer>(w, h, Bytes(std::size_t{w} * h, 1));
}
raster::DynamicImage rgb(std::uint32_t w, std::uint32_t h) {
  return make<raster::Rgb8Buffer>(w, h, Bytes(std::size_t{w} * h * 3, 1));
}
raster::DynamicImage rgba(std::uint32_t w, std::uint32_t h) {
  return make<raster::Rgba8Buffer>(w, h, Bytes(std::size_t{w} * h * 4, 1));
}

TEST(SimdGeometryHelpers, NearestIndexMapsFollowTheRunningPosition) {
  const struct {
    std::uint32_t n, m;
    std::optional<Idx> want;
  } cases[] = {
      {2, 5, Idx{0, 0, 1, 1, 1}}, {4, 2, Idx{1, 3}}, {3, 7, Idx{0, 0, 1, 1, 1, 2, 2}},
      {10, 3, Idx{1, 5, 8}},      {0, 3, std::nullopt}, {3, 0, std::nullopt},
      {5, 5, Idx{0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_nearest_indices(c.n, c.m), c.want) << c.n << "->" << c.m;
}

TEST(SimdGeometryHelpers, ReduceGeometryBlocks) {
  // 10 × 7 by 3 × 2: 3 full columns and a remainder of 1, 3 full rows and 1.
  const auto g = NativeReduceGeometry::create(10, 7, 3, 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->full_columns, 3u);
  EXPECT_EQ(g->remainder_columns, 1u);
  EXPECT_EQ(g->covered_width, 9u);
  EXPECT_EQ(g->full_rows, 3u);
  EXPECT_EQ(g->remainder_rows, 1u);
  // The leftovers form separate blocks with their own pixel counts: full 3x2, right 1x2, bottom
  // 3x1 and corner 1x1.
  EXPECT_TRUE(g->full.present && g->right.present && g->bottom.present && g->corner.present);
  // The multiplier is a fixed-point reciprocal of the block's pixel count, 2^24 / 6 truncated to
  // 2796202, and the rounding term is half the count, 3. The one-pixel corner therefore gets
  // exactly 2^24.
  EXPECT_EQ(g->full.multiplier, (1ull << 32) / (256 * 6));
  EXPECT_EQ(g->full.rounding, 3u);
  EXPECT_EQ(g->corner.multiplier, (1ull << 32) / 256);

  // Factors past the image: only the corner block, covering the whole image.
  const auto big = NativeReduceGeometry::create(4, 3, 9, 9);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->full.present || big->right.present || big->bottom.present);
  EXPECT_TRUE(big->corner.present);
  // The corner holds all 4 * 3 = 12 pixels, so half of that is 6.
  EXPECT_EQ(big->corner.rounding, 6u);

  // A block of 2^24 pixels is too large; 2^24 − 1 is not.
  EXPECT_FALSE(NativeReduceGeometry::create(4096, 4096, 4096, 4096));
  // 4095 * 4097 is 4096 squared minus 1, the largest block that still passes.
  EXPECT_TRUE(NativeReduceGeometry::create(4095, 4097, 4095, 4097));
  EXPECT_FALSE(NativeReduceGeometry::create(4, 4, 0, 1));
}

// A mode has to suit the storage, and a matching byte count is not enough: LAB on three-byte
// pixels and RGBa on four-byte pixels are refused. With no mode the 8-bit grey variant answers
// from its own layout, while the 16-bit and float variants have no answer.
TEST(SimdGeometryHelpers, PadChannels) {
  using O = std::optional<std::uint8_t>;
  const struct {
    V v;
    ModeText mode;
    O want;
  } cases[] = {
      {V::ImageLuma8, std::nullopt, 1}, {V::ImageLuma8, Mode::P, 1},      {V::ImageLuma8, Mode::LA, {}},
      {V::ImageLumaA8, Mode::PA, 2},        {V::ImageRgb8, Mode::YCbCr, 3},   {V::ImageRgb8, Mode::LAB, {}},
      {V::ImageRgba8, Mode::I, 4},          {V::ImageRgba8, Mode::RGBX, 4},   {V::ImageRgba8, Mode::RGBa, {}},
      {V::ImageLuma16, std::nullopt, {}}, {V::ImageRgb32F, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(native_pad_channels_for_image(c.v, c.mode), c.want);
  // Mode F yields 4 even though the first argument is 3, so here the mode sets the count.
  EXPECT_EQ(native_pad_channels_for_shape(3, Mode::F), O(4));
  EXPECT_EQ(native_pad_channels_for_shape(4, std::nullopt), O());
  EXPECT_EQ(native_pad_channels_for_shape(5, std::nullopt), O());
}

// The coefficients map an output point back to the source: x = a*X + b*Y + c and y = d*X + e*Y +
// f. For the quarter turn of a 4x4 image, the output centre (0.5, 0.5) reads (3.5, 0.5), the top
// right pixel. The zeros are compared exactly, so the tiny residue of a cosine at 90 degrees must
// be rounded away.
TEST(SimdGeometryHelpers, RotateGeometry) {
  const auto q = simd_rotate_geometry(4, 4, false, std::nullopt, std::nullopt, 90.0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->a, 0.0);
  EXPECT_EQ(q->e, 0.0);
  EXPECT_EQ(q->b, -1.0);
  EXPECT_EQ(q->d, 1.0);
  EXPECT_EQ(q->c, 4.0);
  EXPECT_EQ(q->f, 0.0);
  EXPECT_EQ(std::pair(q->width, q->height), std::pair(4u, 4u));

  const auto d45 = simd_rotate_geometry(10, 10, true, std::nullopt, std::nullopt, 45.0);
  ASSERT_TRUE(d45);
  // The coefficients carry fifteen decimals, and the cosine and sine of this turn differ in the
  // last one. The comparison is exact, so computing one from the other would fail here.
  EXPECT_EQ(d45->a, 0.707106781186548);
  EXPECT_EQ(d45->b, -0.707106781186547);
  EXPECT_EQ(d45->d, 0.707106781186547);
  // The expanded size is the ceiling of the far edge minus the floor of the near edge, not the
  // rounded span. A 10x10 square turned by 45 degrees spans 14.14 about centre 5, from -2.07 to
  // 12.07, so 13 - (-3) = 16.
  EXPECT_EQ(std::pair(d45->width, d45->height), std::pair(16u, 16u));
  const auto d30 = simd_rotate_geometry(4, 3, true, std::nullopt, std::nullopt, 30.0);
  ASSERT_TRUE(d30);
  // Here the width spans -0.48 to 4.48, giving 5 + 1 = 6, and the height -0.80 to 3.80, giving 4 +
  // 1 = 5.
  EXPECT_EQ(std::pair(d30->width, d30->height), std::pair(6u, 5u));

  EXPECT_FALSE(simd_rotate_geometry(4, 4, false, std::nullopt, std::nullopt, NAN));
  EXPECT_FALSE(simd_rotate_geometry(4, 4, false, FloatPair{INFINITY, 0}, std::nullopt, 10));
  // An expanded 45-degree turn of the largest image does not fit 32 bits.
  EXPECT_FALSE(simd_rotate_geometry(UINT32_MAX, UINT32_MAX, true, std::nullopt, std::nullopt, 45));
}

TEST(SimdGeometryHelpers, Luma16CopyBytes) {
  const auto l16 = make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 9));
  EXPECT_TRUE(has_valid_luma16_copy_bytes(l16, std::nullopt));
  EXPECT_TRUE(has_valid_luma16_copy_bytes(l16, Mode::I16B));
  EXPECT_FALSE(has_valid_luma16_copy_bytes(l16, Mode::I));
  EXPECT_FALSE(has_valid_luma16_copy_bytes(grey(3, 2), std::nullopt));
}

TEST(SimdGeometryAdmission, ResizeEdges) {
  const auto empty = grey(0, 10);
  // An empty source is admitted as long as the target is not empty; the next check shows that a
  // zero target side is refused.
  EXPECT_TRUE(native_resize_supported(empty, 5, 5, BICUBIC, std::nullopt));
  EXPECT_FALSE(native_resize_supported(grey(3, 3), 0, 5, NEAREST, std::nullopt));
  // Identity copies need 16 bytes.
  EXPECT_FALSE(native_resize_supported(grey(2, 2), 2, 2, BILINEAR, Mode::L));
  // 2 * 2 * 4 is exactly 16 bytes, the smallest identity copy that passes; the grey one above has
  // only 4.
  EXPECT_TRUE(native_resize_supported(rgba(2, 2), 2, 2, BILINEAR, Mode::RGBA));
  // "F" needs the 4-byte storage; the "I;16" family the 16-bit one.
  EXPECT_TRUE(native_resize_supported(rgba(3, 3), 7, 7, BILINEAR, Mode::F));
  EXPECT_FALSE(native_resize_supported(rgb(3, 3), 7, 7, BILINEAR, Mode::F));
  const auto l16 = make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 9));
  EXPECT_TRUE(native_resize_supported(l16, 7, 7, BILINEAR, Mode::I16));
  // Without a mode the 16-bit buffer is refused, although has_valid_luma16_copy_bytes accepts that
  // same pair.
  EXPECT_FALSE(native_resize_supported(l16, 7, 7, BILINEAR, std::nullopt));
  // The horizontal pass's intermediate must fit 64 bits.
  EXPECT_FALSE(native_resize_supported_for_dimensions(UINT32_MAX, UINT32_MAX, UINT32_MAX, 2,
                                                      BILINEAR, 4));
  // The intermediate is target width by source height, here nearly 2^64 pixels of 4 bytes, which
  // cannot be counted in 64 bits. Nearest is admitted at the same sizes, since its output of
  // UINT32_MAX * 2 * 4 bytes is small enough to count.
  EXPECT_TRUE(native_resize_supported_for_dimensions(UINT32_MAX, UINT32_MAX, UINT32_MAX, 2,
                                                     NEAREST, 4));
}

TEST(SimdGeometryAdmission, BoxedResize) {
  const auto img = rgb(10, 10);
  // Holds the image, filter and mode fixed so that the checks below differ only in the box, whose
  // right and lower edges may touch the 10-pixel sides but not pass them.
  const auto ok = [&](FloatBox b, std::uint32_t w, std::uint32_t h) {
    return native_resize_boxed_supported(img, w, h, BILINEAR, b, std::nullopt);
  };
  // The whole image at its own size: accepted without the 16-byte test.
  EXPECT_TRUE(native_resize_boxed_supported(grey(2, 2), 2, 2, BILINEAR, {0, 0, 2, 2}, Mode::L));
  EXPECT_FALSE(ok({0, 0, 11, 10}, 5, 5));
  EXPECT_FALSE(ok({-1, 0, 5, 5}, 5, 5));
  // 2^-150 lies halfway between 0 and the smallest float, and ties go to even, so the edge becomes
  // -0.0, which does not compare below zero. Testing the sign before narrowing would refuse this
  // box.
  EXPECT_TRUE(ok({-std::ldexp(1.0, -150), 0, 5, 5}, 5, 5));  // narrows to -0.0
  EXPECT_FALSE(ok({0, 0, NAN, 5}, 5, 5));
  // The left edge 6 lies beyond the right edge 5.
  EXPECT_FALSE(ok({6, 0, 5, 5}, 5, 5));
  // A very tall box shrunk vertically is left to the CPU.
  EXPECT_FALSE(native_resize_boxed_supported(grey(1, 200), 1, 100, BILINEAR,
                                                       {0, 0, 1, 200}, std::nullopt));
  // "I" only with nearest; "P" forces nearest.
  EXPECT_FALSE(native_resize_boxed_supported(rgba(4, 4), 2, 2, BILINEAR, {0, 0, 4, 4}, Mode::I));
  // The same image, box and target as the refused call above; only the filter differs.
  EXPECT_TRUE(native_resize_boxed_supported(rgba(4, 4), 2, 2, NEAREST, {0, 0, 4, 4}, Mode::I));
}

// Going from 400 to 100 is a fourfold shrink, and a pre-reduce by 2 leaves 200, still twice the
// target, for the filter to finish. A factor pair of 1, 1 means no pre-reduce.
TEST(SimdGeometryAdmission, ThumbnailPreReduce) {
  const auto factors = [](V v, ModeText mode, std::uint8_t filter) {
    return native_thumbnail_reduce_factors(v, mode, 400, 400, 100, 100, filter);
  };
  EXPECT_EQ(factors(V::ImageRgb8, std::nullopt, BICUBIC), Size2(2, 2));
  EXPECT_EQ(factors(V::ImageRgb8, std::nullopt, NEAREST), Size2(1, 1));
  // RGBA and RGBX share one storage variant, so the mode alone decides whether the pre-reduce is
  // used.
  EXPECT_EQ(factors(V::ImageRgba8, Mode::RGBA, BICUBIC), Size2(1, 1));
  EXPECT_EQ(factors(V::ImageRgba8, Mode::RGBX, BICUBIC), Size2(2, 2));
  EXPECT_EQ(factors(V::ImageLuma8, Mode::P, BICUBIC), Size2(1, 1));
  EXPECT_TRUE(native_thumbnail_supported(rgb(400, 400), 100, 100, BICUBIC, std::nullopt));
  // Unlike a plain resize, the thumbnail refuses an empty source as well as an empty target.
  EXPECT_FALSE(native_thumbnail_supported(rgb(400, 400), 0, 100, BICUBIC, std::nullopt));
  EXPECT_FALSE(native_thumbnail_supported(rgb(0, 4), 2, 2, BICUBIC, std::nullopt));
}

// Contain fits the image inside the target and cover fills it, both keeping the aspect ratio. For
// 400x200 into 100x100, contain scales by the width to 100x50 and cover by the height to 200x100.
// For 3x2 into 2x2, the contained height 1.33 rounds to 1. Equal ratios give the target itself,
// and a zero side gives no size.
TEST(SimdGeometryAdmission, FramedSizes) {
  const struct {
    std::uint32_t w, h, tw, th;
    std::optional<Size2> contain, cover;
  } cases[] = {
      {400, 200, 100, 100, Size2{100, 50}, Size2{200, 100}},
      {3, 2, 2, 2, Size2{2, 1}, Size2{3, 2}},
      {10, 10, 7, 7, Size2{7, 7}, Size2{7, 7}},
      {0, 10, 7, 7, std::nullopt, std::nullopt},
      {10, 10, 0, 7, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_pad_contained_dimensions(c.w, c.h, c.tw, c.th), c.contain) << c.w << "x" << c.h;
    EXPECT_EQ(native_cover_dimensions(c.w, c.h, c.tw, c.th), c.cover) << c.w << "x" << c.h;
  }
  EXPECT_EQ(native_scale_dimensions(3, 3, 0.5), Size2(2, 2));  // 1.5 rounds to even
  EXPECT_EQ(native_scale_dimensions(5, 5, 0.5), Size2(2, 2));  // 2.5 too
  // 0.3 rounds to 0, and a size of zero is refused rather than raised to 1.
  EXPECT_EQ(native_scale_dimensions(3, 3, 0.1), std::nullopt);
  EXPECT_EQ(native_scale_dimensions(3, 3, -1.0), std::nullopt);
  EXPECT_EQ(native_scale_dimensions(UINT32_MAX, 1, 2.0), std::nullopt);
  // The limit applies after rounding: .4 goes down to 4294967295, the largest 32-bit value, while
  // .6 goes up to 4294967296, one too many.
  EXPECT_EQ(round_size_ties_even(4294967295.4), std::optional<std::uint32_t>(UINT32_MAX));
  EXPECT_EQ(round_size_ties_even(4294967295.6), std::nullopt);
}

TEST(SimdGeometryAdmission, ContainCoverPadFit) {
  EXPECT_TRUE(native_frame_supported(rgb(400, 200), Frame::Contain, 100, 100, BICUBIC, std::nullopt));
  // Contain admits an empty source even though native_pad_contained_dimensions gives no size for
  // one; Cover refuses the same source below. The target must still be non-empty.
  EXPECT_TRUE(native_frame_supported(rgb(0, 5), Frame::Contain, 3, 3, BICUBIC, std::nullopt));
  EXPECT_FALSE(native_frame_supported(rgb(0, 5), Frame::Contain, 0, 3, BICUBIC, std::nullopt));
  EXPECT_FALSE(native_frame_supported(rgb(0, 5), Frame::Cover, 3, 3, BICUBIC, std::nullopt));
  EXPECT_TRUE(native_frame_supported(rgb(400, 200), Frame::Cover, 100, 100, BICUBIC, Mode::HSV));
  EXPECT_FALSE(native_frame_supported(rgba(4, 4), Frame::Cover, 2, 2, BICUBIC, Mode::RGBa));
  // Pad of an unchanged size needs no resize test (2 × 2 "L" is below 16 bytes).
  EXPECT_TRUE(native_frame_supported(grey(2, 2), Frame::Pad, 2, 4, BICUBIC, Mode::L));
  EXPECT_FALSE(native_frame_supported(grey(2, 2), Frame::Pad, 0, 4, BICUBIC, Mode::L));
  EXPECT_TRUE(native_fit_supported(rgb(8, 8), 4, 2, BICUBIC, std::nullopt, 0, 0.5, 0.5));
  // A NaN in the trailing numbers must be refused on its own account, because image, target and
  // filter match the admitted call above.
  EXPECT_FALSE(native_fit_supported(rgb(8, 8), 4, 2, BICUBIC, std::nullopt, NAN, 0.5, 0.5));
  EXPECT_FALSE(native_fit_supported(rgb(8, 8), 4, 0, BICUBIC, std::nullopt, 0, 0.5, 0.5));
  EXPECT_TRUE(native_fit_supported(rgba(8, 8), 4, 2, BICUBIC, Mode::F, 0, 0.5, 0.5));
}

TEST(SimdGeometryAdmission, ReduceAndExpand) {
  EXPECT_TRUE(native_reduce_supported(rgb(10, 7), 3, 2, std::nullopt));
  EXPECT_FALSE(native_reduce_supported(rgb(10, 7), 0, 2, std::nullopt));
  // The unit factors do not rescue an empty source.
  EXPECT_FALSE(native_reduce_supported(rgb(0, 7), 1, 1, std::nullopt));
  // Without a reduce layout only the unit factors (a copy) pass.
  EXPECT_TRUE(native_reduce_supported(grey(4, 4), 1, 1, Mode::P));
  EXPECT_FALSE(native_reduce_supported(grey(4, 4), 2, 2, Mode::P));
  // One block of 4096 * 4096 = 2^24 pixels meets the same limit that NativeReduceGeometry::create
  // enforces.
  EXPECT_FALSE(native_reduce_supported(grey(4096, 4096), 4096, 4096, Mode::L));

  // The border is added on both sides: 3 + 2 * 2 = 7 wide and 2 + 2 * 2 = 6 high.
  const auto e = native_expand_contract_for_image(rgb(3, 2), 2, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes_per_pixel, 3);
  EXPECT_EQ(std::pair(e->width, e->height), std::pair(7u, 6u));
  EXPECT_FALSE(native_expand_contract_for_image(rgb(3, 2), -1, std::nullopt));
  EXPECT_FALSE(native_expand_contract_for_image(rgba(3, 2), 1, Mode::I));
  // With no border around a 0x0 image the result would still be empty.
  EXPECT_FALSE(native_expand_contract_for_image(grey(0, 0), 0, std::nullopt));
  // The new width would be 4294967294 + 2 = 4294967296, which is one past 32 bits.
  EXPECT_FALSE(native_expand_supported_for_shape({UINT32_MAX - 1, 1, 0}, 1, std::nullopt));
}

// A batch plans on shapes and runs on images: on an image holding exactly its
// bytes, every predicate answers for the image as for its shape.
TEST(SimdGeometryAdmission, ExactImagesAnswerAsTheirShapes) {
  // The set covers three 8-bit layouts, an empty image, a single pixel and 16-bit storage, so
  // refusals and acceptances arise for different reasons.
  const raster::DynamicImage images[] = {
      grey(5, 3), rgb(8, 8), rgba(4, 9), grey(0, 5), rgb(1, 1), rgba(33, 2),
      make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 9))};
  const ModeText modes[] = {std::nullopt, Mode::L, Mode::P, Mode::One, Mode::LA, Mode::RGB, Mode::HSV, Mode::RGBA,
                            Mode::RGBa, Mode::CMYK, Mode::I, Mode::F, Mode::I16};
  // These include an empty target, the identity sizes of the 5x3 grey and 3x2 16-bit images, and a
  // tall narrow one.
  const std::pair<std::uint32_t, std::uint32_t> targets[] = {{3, 2}, {16, 16}, {0, 4}, {5, 3}, {1, 40}};
  // The lengths 6, 8 and 12 are those the affine, quad and mesh predicates accept in the
  // Transforms test, so a refusal here comes from some other argument.
  const std::vector<double> six{1.0, 0.2, 0.0, 0.1, 1.0, 0.0}, eight(8, 0.5), twelve(12, 0.5);
  int accepted = 0;
  for (const auto& image : images) {
    const SimdShape s = shape_of(image);
    // Half of an odd width leaves a fractional edge, 2.5 for the 5-wide image, and the empty image
    // gets a box of zero width.
    const FloatBox half{0.0, 0.0, image.width() / 2.0, double(image.height())};
    for (const ModeText& mode : modes) {
      for (const std::uint8_t f : {NEAREST, BILINEAR, BICUBIC}) {
        for (const auto& [w, h] : targets) {
          const std::string what = std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + " variant " +
                                   std::to_string(int(image.variant())) + " " +
                                   quarne::testing::mode_name(mode) + " filter " + std::to_string(f) + " to " +
                                   std::to_string(w) + "x" + std::to_string(h);
          // Compares the two answers and counts the image's acceptances. Agreement alone proves
          // little, because two overloads that refused everything would also agree.
          const auto same = [&](bool on_image, bool on_shape, const char* name) {
            EXPECT_EQ(on_image, on_shape) << name << " " << what;
            accepted += on_image;
          };
          same(native_resize_supported(image, w, h, f, mode),
               native_resize_supported(s, w, h, f, mode), "resize");
          same(native_resize_boxed_supported(image, w, h, f, half, mode),
               native_resize_boxed_supported(s, w, h, f, half, mode), "boxed resize");
          // Here the target pair serves as reduction factors, so {0, 4} tests a zero factor. The
          // filter plays no part, and each answer is checked and counted once per filter.
          same(native_reduce_supported(image, w, h, mode), native_reduce_supported(s, w, h, mode),
               "reduce");
          same(native_thumbnail_supported(image, w, h, f, mode),
               native_thumbnail_supported(s, w, h, f, mode), "thumbnail");
          for (const Frame frame : {Frame::Contain, Frame::Cover, Frame::Pad})
            same(native_frame_supported(image, frame, w, h, f, mode),
                 native_frame_supported(s, frame, w, h, f, mode), "frame");
          same(native_fit_supported(image, w, h, f, mode, 0.0, 0.5, 0.5),
               native_fit_supported(s, w, h, f, mode, 0.0, 0.5, 0.5), "fit");
          same(native_affine_luma16_transform_supported(image, w, h, six, f, mode),
               native_affine_luma16_transform_supported(s, w, h, six, f, mode), "16-bit affine");
          same(native_affine_nearest_transform_supported(image, w, h, six, f, mode),
               native_affine_nearest_transform_supported(s, w, h, six, f, mode), "affine");
          // This predicate takes only the number of coefficients, so the values in the vector are
          // not looked at.
          same(native_projective_nearest_transform_supported(image, w, h, 2, eight.size(), f, mode),
               native_projective_nearest_transform_supported(s, w, h, 2, eight.size(), f, mode),
               "quad");
          same(native_mesh_transform_supported(image, w, h, twelve, f, mode),
               native_mesh_transform_supported(s, w, h, twelve, f, mode), "mesh");
        }
      }
    }
  }
  // 7 images, 13 modes, 3 filters and 5 targets with 12 checks each make 16,380 comparisons; the
  // floor fails the test if changed tables or predicates turn almost all of them into refusals.
  EXPECT_GT(accepted, 500);  // the table reaches the accepting paths, not only refusals
}

TEST(SimdGeometryAdmission, Rotation) {
  const auto none = std::nullopt;
  // The CPU copies only an unmoved turn within one epsilon of 0.
  EXPECT_TRUE(rotate_identity_contract(none, none, 720.0));
  EXPECT_TRUE(rotate_identity_contract(none, none, -360.0));
  // 2e-16 is just under the double epsilon of about 2.22e-16.
  EXPECT_TRUE(rotate_identity_contract(none, none, 2e-16));
  EXPECT_FALSE(rotate_identity_contract(none, none, 89.9999999999));
  // Adding 360 to -1e-20 rounds to 360 in double, far from 0, so an angle just below zero is not
  // treated as an identity although one just above is.
  EXPECT_FALSE(rotate_identity_contract(none, none, -1e-20));  // reduced to 360 itself
  EXPECT_FALSE(rotate_identity_contract(FloatPair{3, 4}, none, 720.0));
  // A pair of zeros still counts as given: the contract tests whether the pair is present, not
  // what it holds.
  EXPECT_FALSE(rotate_identity_contract(none, FloatPair{0, 0}, 720.0));
  EXPECT_FALSE(rotate_identity_contract(none, none, NAN));
  EXPECT_FALSE(rotate_identity_contract(none, none, INFINITY));
  // For an empty source the outcome turns on the flag and on a known channel count; the two calls
  // below change one of these each.
  EXPECT_TRUE(rotate_empty_source_supported(0, 5, 3, true, none, none, 45.0));
  EXPECT_FALSE(rotate_empty_source_supported(0, 5, 3, false, none, none, 45.0));
  EXPECT_FALSE(rotate_empty_source_supported(0, 5, std::nullopt, true, none, none, 45.0));
  // -270 is the same turn as 90. A quarter turn swaps the sides, so with the third flag off it
  // needs a square image: 5x5 passes and 4x3 does not. A half turn keeps the sides and passes for
  // 4x3, and setting the first flag rules the path out even for a square.
  EXPECT_TRUE(rotate_uses_discrete_fast_path(false, false, false, 5, 5, -270.0));
  EXPECT_FALSE(rotate_uses_discrete_fast_path(false, false, false, 4, 3, -270.0));
  EXPECT_TRUE(rotate_uses_discrete_fast_path(false, false, true, 4, 3, 90.0));
  EXPECT_TRUE(rotate_uses_discrete_fast_path(false, false, false, 4, 3, 180.0));
  EXPECT_FALSE(rotate_uses_discrete_fast_path(true, false, false, 4, 4, 90.0));
  // The arbitrary-angle samplers decline what the quarter-turn path takes.
  EXPECT_FALSE(rotate_nearest_supported_for_shape(4, 4, 1, 90.0, false, none, none));
  // A 4x3 image at 90 degrees without expansion is not taken by the quarter-turn path, so the
  // sampler must admit it, or neither path would handle it.
  EXPECT_TRUE(rotate_nearest_supported_for_shape(4, 3, 1, 90.0, false, none, none));
  EXPECT_TRUE(rotate_bilinear_supported_for_shape(4, 3, 3, 30.0, true, none, none));
  EXPECT_FALSE(rotate_nearest_supported_for_shape(4, 3, std::nullopt, 30.0, true, none, none));
  EXPECT_FALSE(rotate_nearest_supported_for_shape(0, 3, 1, 30.0, true, none, none));
}

TEST(SimdGeometryAdmission, Transforms) {
  const std::vector<double> six(6, 0.5), eight(8, 0.5), twelve(12, 0.5);
  std::vector<double> bad = six;
  // One infinite coefficient among otherwise good ones must be enough to refuse the transform.
  bad[2] = INFINITY;
  EXPECT_TRUE(native_affine_nearest_transform_supported(rgb(4, 4), 3, 3, six, NEAREST, Mode::HSV));
  // Despite its name, the predicate also admits bilinear; bicubic is refused below.
  EXPECT_TRUE(native_affine_nearest_transform_supported(rgb(4, 4), 3, 3, six, BILINEAR, Mode::HSV));
  EXPECT_FALSE(native_affine_nearest_transform_supported(rgba(4, 4), 3, 3, six, BILINEAR, Mode::RGBa));
  EXPECT_FALSE(native_affine_nearest_transform_supported(rgb(4, 4), 3, 3, six, BICUBIC, std::nullopt));
  EXPECT_FALSE(native_affine_nearest_transform_supported(rgb(4, 4), 3, 3, bad, NEAREST, std::nullopt));
  EXPECT_FALSE(native_affine_nearest_transform_supported(rgb(4, 4), 0, 3, six, NEAREST, std::nullopt));
  const auto l16 = make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 9));
  EXPECT_TRUE(native_affine_luma16_transform_supported(l16, 3, 3, six, BILINEAR, Mode::I16));
  // 16-bit storage needs an explicit 16-bit mode here too, as it does for resize.
  EXPECT_FALSE(native_affine_luma16_transform_supported(l16, 3, 3, six, BILINEAR, std::nullopt));
  EXPECT_FALSE(native_affine_luma16_transform_supported(l16, 3, 3, six, BICUBIC, Mode::I16));
  EXPECT_TRUE(native_projective_nearest_transform_supported(rgb(4, 4), 3, 3, 2, 8, NEAREST, std::nullopt));
  // Same image, target and kind as above, but 6 coefficients in place of 8.
  EXPECT_FALSE(native_projective_nearest_transform_supported(rgb(4, 4), 3, 3, 2, 6, NEAREST, std::nullopt));
  EXPECT_TRUE(native_mesh_transform_supported(rgb(4, 4), 3, 3, twelve, NEAREST, std::nullopt));
  // Mesh data of length 12 passes, while 8 values or an empty list are refused.
  EXPECT_FALSE(native_mesh_transform_supported(rgb(4, 4), 3, 3, eight, NEAREST, std::nullopt));
  EXPECT_FALSE(native_mesh_transform_supported(rgb(4, 4), 3, 3, {}, NEAREST, std::nullopt));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
