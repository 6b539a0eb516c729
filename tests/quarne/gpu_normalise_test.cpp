// The rewrite of a GPU batch before admission: identity operations dropped,
// folds of point tables, transposes and border crops, geometry lowered, a
// constant blur turned into a copy, the split at a change of mode and the
// merge of the two halves' telemetry.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quarne/compute/pool_gpu/normalise.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// f gets the index of the byte, not of the pixel, so with several channels a ramp also differs
// between the channels of one pixel. A failed creation throws, which GoogleTest reports as a
// failure of the test.
template <class B>
DynamicImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t (*f)(std::size_t)) {
  auto b = B::create(w, h);
  if (!b) throw std::runtime_error(b.error().display());
  DynamicImage img(std::move(*b));
  auto bytes = *img.as_bytes_mut();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = f(i);
  return img;
}
// Wraps modulo 256. As 7 is odd, any 256 bytes in a row are all different, so an image made with
// it is never constant.
std::uint8_t ramp(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }
// One value in every byte, so the image is constant in whatever storage it is given.
std::uint8_t flat(std::size_t) { return 90; }

// Unwraps the result by throwing on an error, so the tests can read the batch directly. Leaving
// out the mode means that no logical mode is given.
NormalisedBatch normalise(std::vector<PipelineOp> ops, const DynamicImage& image,
                          ModeView mode = std::nullopt) {
  auto b = normalise_gpu_batch(ops, image, mode);
  if (!b) throw std::runtime_error(b.error().display());
  return std::move(*b);
}

// Lists only the kind and the order of the operations. Two batches with different parameters look
// equal here, so the tests that care read the fields with get_if.
std::vector<std::string_view> keys(const std::vector<PipelineOp>& ops) {
  std::vector<std::string_view> k;
  for (const PipelineOp& op : ops) k.push_back(variant_key(op));
  return k;
}

op::Transpose tr(TransposeMethod m) { return op::Transpose{m}; }

// The two exits are different outcomes: operations that do nothing end in IdentityOnly, while
// transposes that cancel each other end in NativeCopy.
TEST(GpuNormalise, IdentityOperationsAndCancellingTransposesLeaveNothing) {
  const DynamicImage grey = filled<raster::Luma8Buffer>(6, 4, ramp);
  EXPECT_EQ(normalise({op::Sharpness{1.0}, op::Reduce{1, 1}}, grey).exit,
            NormalisedBatch::Exit::IdentityOnly);
  // A NaN factor is not the identity.
  EXPECT_EQ(normalise({op::Sharpness{std::nan("")}}, grey).ops.size(), 1u);
  const auto lr = tr(TransposeMethod::FlipLeftRight);
  const auto r90 = tr(TransposeMethod::Rotate90);
  EXPECT_EQ(normalise({lr, lr}, grey).exit, NormalisedBatch::Exit::NativeCopy);
  EXPECT_EQ(normalise({r90, r90, r90, r90}, grey).exit, NormalisedBatch::Exit::NativeCopy);
  // Two quarter turns make a half turn, and the third makes 270 degrees, so one operation is left.
  const auto three = normalise({r90, r90, r90}, grey);
  ASSERT_EQ(three.ops.size(), 1u);
  EXPECT_EQ(three.ops[0].get_if<op::Transpose>()->method, TransposeMethod::Rotate270);
}

// The order counts. Flipping left to right and then turning by 90 degrees reads source (y, x),
// which is Transpose; turning first and then flipping gives Transverse. Both orders are in the
// table so that swapped arguments would be noticed.
TEST(GpuNormalise, TransposesComposeAsTheSymmetriesOfTheSquare) {
  using M = TransposeMethod;
  struct Case {
    M first, second;
    // Empty when the pair cancels to the identity, for which TransposeMethod has no value.
    std::optional<M> both;
  };
  const Case cases[] = {
      {M::FlipLeftRight, M::Rotate90, M::Transpose},
      {M::Rotate90, M::Rotate180, M::Rotate270},
      {M::Transpose, M::Transverse, M::Rotate180},
      {M::FlipTopBottom, M::FlipLeftRight, M::Rotate180},
      {M::Rotate90, M::FlipLeftRight, M::Transverse},
      {M::Rotate270, M::Rotate90, std::nullopt},
      {M::Transverse, M::Transverse, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compose_transposes(c.first, c.second), c.both)
        << static_cast<int>(c.first) << " " << static_cast<int>(c.second);
}

TEST(GpuNormalise, PointTablesFoldOnNaturalModesOnly) {
  // Calls the fold directly, without the rest of the rewrite. By default no mode is given and the
  // device supports Eval.
  const auto fold = [](std::vector<PipelineOp> ops, DynamicVariant v, ModeView mode = std::nullopt,
                       bool eval = true) { return fold_point_tables(ops, v, mode, eval); };
  // Two inversions make the identity table, yet the result stays an Eval: this fold merges tables
  // and doesn't drop the ones that change nothing.
  const auto two = fold({op::Invert{}, op::Invert{}}, DynamicVariant::ImageLuma8, Mode::L);
  ASSERT_EQ(keys(two), std::vector<std::string_view>{"Eval"});
  const auto& table = *two[0].get_if<op::Eval>()->table;
  ASSERT_EQ(table.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);
  // Posterize after Invert: the composed table per block.
  const auto composed = fold({op::Invert{}, op::Posterize{2}}, DynamicVariant::ImageRgb8);
  // RGB has one block of 256 entries per channel, so index 256 + 10 is green at value 10.
  // Inverting gives 245, and keeping the top two bits gives 192. In the wrong order it would be
  // 255, so the entry also pins the order of composition.
  const auto& t = *composed[0].get_if<op::Eval>()->table;
  ASSERT_EQ(t.size(), 3u * 256);
  EXPECT_EQ(t[256 + 10], (255 - 10) & 0xC0);
  // A logical mode keeps its operations, and so does a device without Eval.
  EXPECT_EQ(fold({op::Invert{}, op::Invert{}}, DynamicVariant::ImageLuma8, Mode::P).size(), 2u);
  // Only the last argument differs from the first case, which did fold.
  EXPECT_EQ(fold({op::Invert{}, op::Invert{}}, DynamicVariant::ImageLuma8, Mode::L, false).size(), 2u);
  // A single table stays the operation it was.
  EXPECT_EQ(keys(fold({op::Invert{}, op::Flip{}}, DynamicVariant::ImageLuma8)),
            (std::vector<std::string_view>{"Invert", "Flip"}));
}

TEST(GpuNormalise, CropBordersAddWhileTheSumStaysABorder) {
  const DynamicImage grey = filled<raster::Luma8Buffer>(40, 40, ramp);
  // Taking 2 and then 3 off each side is the same as taking 5 at once, so one crop remains.
  const auto five = normalise({op::CropBorder{2}, op::CropBorder{3}}, grey);
  ASSERT_EQ(five.ops.size(), 1u);
  EXPECT_EQ(five.ops[0].get_if<op::CropBorder>()->border, 5);
  // Unsigned, these patterns would carry out of 32 bits; signed, the sum
  // would no longer be a border. Neither merges.
  const auto kept = merge_crop_borders(std::vector<PipelineOp>{
      op::CropBorder{-1}, op::CropBorder{1}, op::CropBorder{0x7FFF'FFFF}, op::CropBorder{1}});
  // The middle pair, 1 and 0x7FFFFFFF, also adds up to 2^31, so none of the three neighbouring
  // pairs may merge and all four operations remain.
  ASSERT_EQ(kept.size(), 4u);
}

TEST(GpuNormalise, GeometryLowersToResizesTransposesAndTransforms) {
  const DynamicImage grey = filled<raster::Luma8Buffer>(40, 40, ramp);
  // -270 degrees is the same turn as +90, so the angle has to be brought into one full turn before
  // a transpose can be chosen.
  op::Rotate minus270;
  minus270.angle = -270;
  auto r = normalise({minus270}, grey);
  ASSERT_EQ(keys(r.ops), std::vector<std::string_view>{"Transpose"});
  EXPECT_EQ(r.ops[0].get_if<op::Transpose>()->method, TransposeMethod::Rotate90);
  // A full turn leaves every pixel in place and becomes a plain copy, not an empty batch.
  op::Rotate full;
  full.angle = 360;
  EXPECT_EQ(keys(normalise({full}, grey).ops), std::vector<std::string_view>{"Duplicate"});
  op::Rotate thirty;
  thirty.angle = 30;
  thirty.filter = ResampleFilter::Bicubic;
  r = normalise({thirty}, grey);
  ASSERT_EQ(keys(r.ops), std::vector<std::string_view>{"Transform"});
  // No transpose can express 30 degrees, so the rotation becomes a Transform that keeps its
  // filter. It uses the eight-coefficient perspective form with the last two at zero, which makes
  // the divisor 1 everywhere and the map affine.
  const auto& t = *r.ops[0].get_if<op::Transform>();
  EXPECT_EQ(t.method, TransformMethod::Perspective);
  EXPECT_EQ(t.filter, ResampleFilter::Bicubic);
  ASSERT_EQ(t.data->size(), 8u);
  EXPECT_EQ((*t.data)[6], 0.0);
  EXPECT_EQ((*t.data)[7], 0.0);

  // Thumbnail 1000 x 600 to 100 x 60: fx = fy = trunc(10 * 0.5) = 5.
  const DynamicImage wide = filled<raster::Rgb8Buffer>(1000, 600, ramp);
  r = normalise({op::Thumbnail{ResampleFilter::Bicubic, 100, 60}}, wide, Mode::RGB);
  // The reduction by 5 brings 1000 x 600 down to 200 x 120, and the filtered resize does the
  // remaining factor of 2.
  ASSERT_EQ(keys(r.ops), (std::vector<std::string_view>{"Reduce", "Resize"}));
  EXPECT_EQ(r.ops[0].get_if<op::Reduce>()->factor_x, 5u);
  EXPECT_EQ(r.ops[0].get_if<op::Reduce>()->factor_y, 5u);
  EXPECT_EQ(r.ops[1].get_if<op::Resize>()->width, 100u);
  // Nearest only picks source pixels. Averaging them first would change the result, so there is no
  // Reduce step.
  r = normalise({op::Thumbnail{ResampleFilter::Nearest, 100, 60}}, wide, Mode::RGB);
  ASSERT_EQ(keys(r.ops), std::vector<std::string_view>{"Resize"});

  // Fit to the image's own size is a copy only without bleed.
  op::Fit fit;
  fit.filter = ResampleFilter::Bicubic;
  fit.width = 40;
  fit.height = 40;
  fit.centering = {0.5, 0.5};
  const DynamicImage rgb = filled<raster::Rgb8Buffer>(40, 40, ramp);
  EXPECT_EQ(keys(normalise({fit}, rgb, Mode::RGB).ops), std::vector<std::string_view>{"Duplicate"});
  // Bleed trims the edges before scaling, so even at the same size the output is no longer the
  // input and the Fit has to stay.
  fit.bleed = 0.1;
  EXPECT_EQ(keys(normalise({fit}, rgb, Mode::RGB).ops), std::vector<std::string_view>{"Fit"});

  // An affine filtered Transform becomes perspective with g = h = 0.
  op::Transform affine;
  affine.filter = ResampleFilter::Bilinear;
  affine.width = 8;
  affine.height = 8;
  affine.data =
      std::make_shared<const std::vector<double>>(std::vector<double>{1, 0.5, 0, 0, 1, 0});
  r = normalise({affine}, grey);
  // Method and data have to change together: the six coefficients are extended to eight, in the
  // same form that the rotation above takes.
  EXPECT_EQ(r.ops[0].get_if<op::Transform>()->method, TransformMethod::Perspective);
  EXPECT_EQ(r.ops[0].get_if<op::Transform>()->data->size(), 8u);
}

// From 10 x 2000 to 20 x 100, the vertical pass first leaves 10 x 100 = 1,000 values between the
// passes; the horizontal pass first would leave 20 x 2000 = 40,000. The stored pixels are four
// bytes each and are read as one float in mode F.
TEST(GpuNormalise, TallFloatResizeTakesItsVerticalPassFirstAndSplits) {
  auto b = raster::Rgba8Buffer::create(10, 2000);
  const DynamicImage f(std::move(*b));
  const auto r = normalise({op::Resize{ResampleFilter::Bilinear, 20, 100}}, f, Mode::F);
  ASSERT_EQ(r.ops.size(), 2u);
  EXPECT_EQ(r.ops[0].get_if<op::Resize>()->width, 10u);
  EXPECT_EQ(r.ops[0].get_if<op::Resize>()->height, 100u);
  EXPECT_EQ(r.ops[1].get_if<op::Resize>()->width, 20u);
  EXPECT_EQ(gpu_split_index(r.ops, Mode::F), 0u);
  EXPECT_EQ(gpu_split_index(r.ops, Mode::I), std::nullopt);
}

TEST(GpuNormalise, OnlyASmallConstantImageHasItsBlurLowered) {
  const DynamicImage uniform = filled<raster::Luma8Buffer>(1000, 1000, flat);
  EXPECT_EQ(keys(normalise({op::GaussianBlur{2.0f}}, uniform).ops),
            std::vector<std::string_view>{"Duplicate"});
  // Just as constant as the image before but larger: 1,100,000 bytes against 1,000,000. Past the
  // size limit the blur is kept whatever the content.
  const DynamicImage larger = filled<raster::Luma8Buffer>(1100, 1000, flat);
  EXPECT_EQ(keys(normalise({op::GaussianBlur{2.0f}}, larger).ops),
            std::vector<std::string_view>{"GaussianBlur"});
  // Small enough to be looked at, but the bytes differ, so the blur stays.
  const DynamicImage varied = filled<raster::Luma8Buffer>(10, 10, ramp);
  EXPECT_EQ(keys(normalise({op::GaussianBlur{2.0f}}, varied).ops),
            std::vector<std::string_view>{"GaussianBlur"});
  // "I" words are blurred on their values, which keep a constant; "I" in
  // any other storage takes a road not proven to.
  const DynamicImage words = filled<raster::Rgba8Buffer>(8, 8, flat);
  // All four bytes of each pixel are 90, so the 32-bit values are all equal too.
  EXPECT_EQ(keys(normalise({op::BoxBlur{1}}, words, Mode::I).ops),
            std::vector<std::string_view>{"Duplicate"});
  const DynamicImage grey_i = filled<raster::Luma8Buffer>(8, 8, flat);
  EXPECT_EQ(keys(normalise({op::BoxBlur{1}}, grey_i, Mode::I).ops),
            std::vector<std::string_view>{"BoxBlur"});
  // The same image as in the check above; only the mode differs, so the mode is what held the blur
  // back there.
  EXPECT_EQ(keys(normalise({op::BoxBlur{1}}, grey_i, Mode::L).ops),
            std::vector<std::string_view>{"Duplicate"});
}

// Without a mask the contrast table can be worked out from the image beforehand, and the operation
// becomes an ordinary Eval. The flag records where that Eval came from.
TEST(GpuNormalise, AutocontrastWithoutMaskBecomesItsTable) {
  const DynamicImage grey = filled<raster::Luma8Buffer>(6, 4, ramp);
  const auto r = normalise({op::Autocontrast{0.0, nullptr}}, grey);
  ASSERT_EQ(keys(r.ops), std::vector<std::string_view>{"Eval"});
  EXPECT_TRUE(r.eval_from_autocontrast);
  // The mask is 255 everywhere and so selects each pixel, but its mere presence keeps the
  // operation as it is.
  const auto mask = std::make_shared<const Image>(*Image::new_image("L", 6, 4, 255));
  const auto masked = normalise({op::Autocontrast{0.0, mask}}, grey);
  EXPECT_EQ(keys(masked.ops), std::vector<std::string_view>{"Autocontrast"});
  EXPECT_FALSE(masked.eval_from_autocontrast);
}

// Sets only the mode text, the part that names the mode the merge leaves.
op::Merge merge_into(std::string text) {
  op::Merge m;
  m.mode_text = std::move(text);
  return m;
}

// The index returned is that of the last operation of the first half. With Invert, Convert, Invert
// on RGB it is 1, so the second half starts after the conversion. When the Convert comes last
// there is nothing left to split off and the result is empty.
TEST(GpuNormalise, SplitsAtTheFirstNonTerminalModeChange) {
  const std::vector<PipelineOp> ops = {op::Invert{}, op::Convert{Mode::L}, op::Invert{}};
  EXPECT_EQ(gpu_split_index(ops, Mode::RGB), 1u);
  EXPECT_EQ(gpu_split_index(std::span(ops).first(2), Mode::RGB), std::nullopt);
  // Every operation that leaves another mode than it receives ends its half,
  // as do the ones the road only runs last; one that keeps the mode does not.
  struct Case {
    std::vector<PipelineOp> ops;
    ModeText mode;
    std::optional<std::size_t> at;
  };
  // Equalize appears twice to show that the incoming mode decides: it ends the half in P but not
  // in L. Grayscale on L splits although the mode remains L, because it may only run last.
  const Case cases[] = {
      {{merge_into("RGBX"), op::Reduce{1, 2}}, std::nullopt, 0},
      {{op::Invert{}, merge_into("CMYK"), op::MinFilter{3}}, Mode::L, 1},
      {{op::PutAlpha{7, Mode::CMYK}, op::Convert{Mode::RGB}}, Mode::CMYK, 0},
      {{op::Equalize{}, op::Invert{}}, Mode::P, 0},
      {{op::Equalize{}, op::Invert{}}, Mode::L, std::nullopt},
      {{op::Grayscale{}, op::Invert{}}, Mode::L, 0},
      {{op::Invert{}, merge_into("RGB")}, Mode::L, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_split_index(c.ops, c.mode), c.at) << variant_key(c.ops[0]);
}

// Telemetry is on for each test and off afterwards, even when an assertion ends the test early.
class GpuSplitTelemetry : public ::testing::Test {
 protected:
  void SetUp() override { set_pipeline_telemetry(true); }
  void TearDown() override { set_pipeline_telemetry(false); }
};

// Uploads add up, 10 + 5 = 15, but retained_cache_bytes comes out as 7 and not 10, so it isn't
// summed. The first half fell back without a dispatch and the second ran two, so the merged record
// names the GPU with the first half's reason.
TEST_F(GpuSplitTelemetry, HalvesMergeNamingTheDeviceAndTheFallenBackHalfsReason) {
  ResourceTelemetry a, b;
  a.upload_bytes = 10;
  a.retained_cache_bytes = 7;
  b.upload_bytes = 5;
  b.retained_cache_bytes = 3;
  HalfTelemetry first{BackendOverride{Backend::Cpu, "palette index requires P logical mode"}, 0, a};
  // No override here: this half ran on the device as planned and so has no reason to give.
  HalfTelemetry second{std::nullopt, 2, b};
  restore_merged_telemetry(first, second);
  const auto o = take_pipeline_backend_override();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->backend, Backend::Gpu);
  EXPECT_EQ(o->reason, "palette index requires P logical mode");
  EXPECT_EQ(take_pipeline_dispatch_count(), 2u);
  const auto r = take_pipeline_resource_telemetry();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->upload_bytes, 15u);
  EXPECT_EQ(r->retained_cache_bytes, 7u);

  // Either half on the device makes the batch the device's, with the reason
  // of the half that fell back; both fallen back leave the second's record;
  // counts of halves without one add as 0.
  struct Case {
    std::optional<BackendOverride> first, second, merged;
  };
  const BackendOverride cpu1{Backend::Cpu, "first"}, cpu2{Backend::Cpu, "second"};
  // In the fourth row both halves have a reason, and the first one wins because that is the half
  // that fell back; the backend still comes from the second.
  const Case cases[] = {
      {std::nullopt, cpu2, BackendOverride{Backend::Gpu, "second"}},
      {cpu1, cpu2, cpu2},
      {BackendOverride{Backend::Gpu, "first"}, std::nullopt, BackendOverride{Backend::Gpu, "first"}},
      {cpu1, BackendOverride{Backend::Gpu, "second"}, BackendOverride{Backend::Gpu, "first"}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Empty braces leave the dispatch count and the resources unset. The count then reads as 0,
    // but missing resources stay missing instead of turning into a record of zeros.
    restore_merged_telemetry(HalfTelemetry{c.first, {}, {}}, HalfTelemetry{c.second, {}, {}});
    EXPECT_EQ(take_pipeline_backend_override(), c.merged);
    EXPECT_EQ(take_pipeline_dispatch_count(), 0u);
    EXPECT_FALSE(take_pipeline_resource_telemetry());
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
