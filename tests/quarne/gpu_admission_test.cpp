// What the GPU back end admits before any device work: operation
// parameters, batch size walks, dispatch grids, second and third images with
// their shared arenas, and the capacity and byte estimates of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/resource_estimate.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

using raster::testing::blank;
DynamicImage grey(std::uint32_t w, std::uint32_t h) { return blank<raster::Luma8Buffer>(w, h); }

// Each call makes a new object, so two calls with equal sizes give equal pixels under different
// addresses. The cache test relies on that difference.
template <class B>
SharedDynamicImage shared(std::uint32_t w, std::uint32_t h) {
  return std::make_shared<const DynamicImage>(blank<B>(w, h));
}

// A failed creation throws, which gtest reports as a failure of the running test.
Image image_of(Mode mode, std::uint32_t w, std::uint32_t h, std::uint32_t fill = 0) {
  auto img = Image::new_image(mode, w, h, fill);
  if (!img) throw std::runtime_error(img.error().display());
  return std::move(*img);
}

std::string error_text(const ZudError& e) { return e.display(); }

// The eight coefficients are the identity: x and y are taken as they are and the divisor stays 1.
// Tests that need other mappings replace data.
op::Transform perspective(std::uint32_t w, std::uint32_t h) {
  op::Transform t;
  t.method = TransformMethod::Perspective;
  t.width = w;
  t.height = h;
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0});
  return t;
}

// Leaves the source unset, because the admission checks take the pixels from the AuxiliaryImages
// passed beside the operation. The mask, when asked for, has the size of the pasted region, so
// both sides must not be negative.
op::Paste paste_of(std::int32_t w, std::int32_t h, bool mask = false) {
  op::Paste p;
  p.width = w;
  p.height = h;
  if (mask) p.mask = std::make_shared<const Image>(image_of(Mode::L, w, h));
  return p;
}

// ---- operation parameters ---------------------------------------------------------

TEST(GpuOperationIsSafe, ParameterTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    PipelineOp op;
    bool want;
  };
  // Many rows pair the last accepted value with the first refused one: 64 and 65 for reduce and
  // box blur, 15 and 16 for rank filters, 2^-16 and 2^-17 for scale. The two perspectives straddle
  // 128 MiB at 52 bytes a pixel: 1607 x 1606 needs 134,203,784 bytes and 1607 x 1607 needs
  // 134,287,348, against 134,217,728. Sharpness must be a whole number of thousandths, which
  // 1.0005 is not. 1e39 is a finite double but overflows single precision. Bands count from 0, so
  // 4 is one past the last.
  const Case cases[] = {
      {"reduce 64x64", op::Reduce{64, 64}, true},
      {"reduce 65x1", op::Reduce{65, 1}, false},
      {"reduce 0x1", op::Reduce{0, 1}, false},
      {"posterize 0", op::Posterize{0}, false},
      {"posterize 8", op::Posterize{8}, true},
      {"rank 15", op::RankFilter{15, 0}, true},
      {"rank 16", op::RankFilter{16, 0}, false},
      {"rank 17", op::RankFilter{17, 0}, false},
      {"median 0", op::MedianFilter{0}, false},
      {"brightness -3", op::Brightness{-3.0}, true},
      {"brightness 0", op::Brightness{0.0}, true},
      {"brightness at the bound", op::Brightness{16843.009}, true},
      {"brightness past the bound", op::Brightness{16843.01}, false},
      {"brightness NaN", op::Brightness{nan}, false},
      {"sharpness 1.5", op::Sharpness{1.5}, true},
      {"sharpness not thousandths", op::Sharpness{1.0005}, false},
      {"sharpness NaN", op::Sharpness{nan}, false},
      {"sharpness negative", op::Sharpness{-1.0}, false},
      {"scale 2^-16", op::Scale{ResampleFilter::Bilinear, std::ldexp(1.0, -16)}, true},
      {"scale 2^-17", op::Scale{ResampleFilter::Bilinear, std::ldexp(1.0, -17)}, false},
      {"perspective 1607x1606", perspective(1607, 1606), true},
      {"perspective 1607x1607", perspective(1607, 1607), false},
      {"contrast beyond single", op::Contrast{1e39}, false},
      {"box blur 64", op::BoxBlur{64}, true},
      {"box blur 65", op::BoxBlur{65}, false},
      {"extract band 4", op::ExtractBand{4}, false},
      {"spread -1", op::EffectSpread{-1}, false},
      {"invert", op::Invert{}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_operation_is_safe(c.op), c.want) << c.name;
}

TEST(GpuOperationIsSafe, ValidationNamesTheFirstRefusedOperation) {
  const auto img = grey(4, 4);
  const std::vector<PipelineOp> ok = {op::Invert{}, op::Posterize{3}};
  EXPECT_TRUE(validate_gpu_operations(ok, img, std::nullopt));
  // Both Posterize and Reduce would be refused; the message has to name the earlier one.
  const std::vector<PipelineOp> bad = {op::Invert{}, op::Posterize{0}, op::Reduce{0, 0}};
  const auto r = validate_gpu_operations(bad, img, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(error_text(r.error()),
            "GPU operation 'Posterize' exceeds the bounded shader safety limits");
}

TEST(GpuBatchPredicates, ModeChangesAndNativeInputs) {
  const std::vector<PipelineOp> convert_first = {op::Convert{Mode::L}, op::Mirror{}};
  const std::vector<PipelineOp> convert_last = {op::Mirror{}, op::Convert{Mode::L}};
  // The result is the index of the offending operation. A Convert at the very end is no obstacle,
  // as nothing after it has to run in the new mode.
  EXPECT_EQ(gpu_nonterminal_mode_change(convert_first, std::nullopt), 0u);
  EXPECT_EQ(gpu_nonterminal_mode_change(convert_last, std::nullopt), std::nullopt);

  op::Filter5x5 f;
  f.kernel.fill(1.0f);
  f.scale = 25.0f;
  const std::vector<PipelineOp> filter = {f};
  // The refused image is 6 pixels wide, not a multiple of four; the accepted one is 8 wide with
  // "L" given explicitly.
  EXPECT_FALSE(gpu_packed_native_byte_filter_input(filter, grey(6, 3), std::nullopt));
  EXPECT_TRUE(gpu_packed_native_byte_filter_input(filter, grey(8, 3), Mode::L));
  // Grey-alpha storage read as "PA" has two channels to multiply. "RGB" does not fit that storage,
  // so there is no answer instead of a wrong count.
  EXPECT_EQ(gpu_native_multiply_channels(DynamicVariant::ImageLumaA8, Mode::PA), 2u);
  EXPECT_EQ(gpu_native_multiply_channels(DynamicVariant::ImageLumaA8, Mode::RGB), std::nullopt);
}

TEST(GpuBatchPredicates, SixteenBitFloatAndIntegerBatches) {
  using Ops = std::vector<PipelineOp>;
  const auto l16 = blank<raster::Luma16Buffer>(4, 4);
  op::Convert dithered{Mode::L};
  // Setting the field at all is enough to be refused, even to None; the plain Convert to "L" in
  // the table, with its default dither, is accepted.
  dithered.dither = Dither::None;
  // The two answers exclude each other here: a batch is either geometry alone or geometry followed
  // by one final Convert to a grey mode. An empty batch is neither.
  const struct {
    const char* name;
    Ops ops;
    bool geometry, convert;
  } luma16[] = {
      {"geometry", {op::Crop{{0, 0, 2, 2}}, op::Mirror{}}, true, false},
      {"nearest resize", {op::Resize{ResampleFilter::Nearest, 2, 2}}, true, false},
      {"invert", {op::Invert{}}, false, false},
      {"empty", {}, false, false},
      {"convert to L", {op::Mirror{}, op::Convert{Mode::L}}, false, true},
      {"two converts", {op::Convert{Mode::L}, op::Convert{Mode::LA}}, false, false},
      {"dithered convert", {dithered}, false, false},
      {"convert to CMYK", {op::Convert{Mode::CMYK}}, false, false},
  };
  for (const auto& c : luma16) {
    EXPECT_EQ(gpu_luma16_geometry_is_supported(c.ops, l16, Mode::I16), c.geometry) << c.name;
    EXPECT_EQ(gpu_luma16_convert_is_supported(c.ops, l16.variant()), c.convert) << c.name;
  }
  // The same Mirror that is accepted on 16-bit grey is refused on 8-bit grey: the storage decides
  // too, not just the operations.
  EXPECT_FALSE(gpu_luma16_geometry_is_supported(Ops{op::Mirror{}}, grey(4, 4), std::nullopt));
  // A paste is no pure geometry, but 16-bit grey supports it through the wider check of the
  // logical mode.
  EXPECT_TRUE(gpu_logical_mode_is_supported(Ops{paste_of(2, 2)}, l16, Mode::I16));

  // "I" samples: the integer sums of a filter must stay exact in single precision.
  const auto words = [](std::vector<std::uint32_t> w) {
    // "I" and "F" samples take four bytes each and travel in RGBA storage, one sample a pixel. The
    // words are copied byte for byte into a single row as wide as their count.
    raster::ByteSamples bytes(w.size() * 4);
    std::memcpy(bytes.data(), w.data(), bytes.size());
    return DynamicImage(*raster::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(w.size()), 1,
                                                       std::move(bytes)));
  };
  const auto ints = words({1, 2, 3, 4});
  // Nine ones divided by nine: the sums are whole numbers, and those of 1 to 4 are far below the
  // limit of single precision.
  op::Filter3x3 mean;
  mean.kernel.fill(1.0f);
  mean.scale = 9.0f;
  // Half a unit of offset makes the result fractional, which the integer path refuses.
  op::Filter3x3 half_offset = mean;
  half_offset.offset = 0.5f;
  // Only the mode matters here, so the operation carries no bytes.
  const op::PutData put_i{Mode::I, nullptr};
  EXPECT_TRUE(gpu_int_filter_is_supported(Ops{put_i, mean}, ints));
  EXPECT_FALSE(gpu_int_filter_is_supported(Ops{half_offset}, ints));
  // A PutData without a filter after it gives the integer path nothing to do, and an Invert after
  // the filter is no part of the accepted form.
  EXPECT_FALSE(gpu_int_filter_is_supported(Ops{put_i}, ints));
  EXPECT_FALSE(gpu_int_filter_is_supported(Ops{mean, op::Invert{}}, ints));
  // A nearest resize copies samples unchanged, so it may follow the filter; a bilinear one would
  // blend them.
  EXPECT_TRUE(gpu_int_filter_resize_chain_is_supported(
      Ops{mean, op::Resize{ResampleFilter::Nearest, 2, 1}}, ints));
  EXPECT_FALSE(gpu_int_filter_resize_chain_is_supported(
      Ops{mean, op::Resize{ResampleFilter::Bilinear, 2, 1}}, ints));

  // "F" samples: rank filters and Mirror over finite words only.
  const Ops rank = {op::Mirror{}, op::MedianFilter{3}};
  // The words are the bit patterns of 1.0 and -2.0; in the next check the second one is a NaN.
  EXPECT_TRUE(gpu_float_filter_is_supported(rank, words({0x3F80'0000, 0xC000'0000})));
  EXPECT_FALSE(gpu_float_filter_is_supported(rank, words({0x3F80'0000, 0x7FC0'0000})));
  // The size bound of the rank filters holds for float samples too: 16 is refused although both
  // words are finite.
  EXPECT_FALSE(gpu_float_filter_is_supported(Ops{op::MedianFilter{16}}, words({0, 0})));
}

TEST(GpuBatchPredicates, ModeTrackingAndOutputSizes) {
  op::Color3DLut to_cmyk;
  to_cmyk.target_mode = Mode::CMYK;
  const struct {
    PipelineOp op;
    std::uint32_t want;
  } cases[] = {
      {op::Convert{Mode::L}, 0}, {op::Convert{Mode::P}, 3}, {op::Convert{Mode::F}, 8},
      {op::Grayscale{}, 0},         {op::Colorize{}, 2},           {to_cmyk, 4},
      {op::Invert{}, 3},
      // A merge leaves its target's transport: CMYK its own, HSV three channels.
      {op::Merge{Mode::LA}, 1}, {op::Merge{Mode::HSV}, 2}, {op::Merge{Mode::CMYK}, 4},
  };
  // Each case starts from kind 3, so the 3 of Invert means unchanged, whereas the 3 of the Convert
  // to "P" is the kind that mode is carried in.
  for (const auto& c : cases) EXPECT_EQ(gpu_mode_after_op(3, c.op), c.want) << variant_key(c.op);
}

TEST(GpuBatchPredicates, HostValuesOfSharpnessAndContrast) {
  using Ops = std::vector<PipelineOp>;
  auto la = raster::LumaA8Buffer::create(3, 2);
  const DynamicImage grey_alpha(std::move(*la));
  const auto put = [](std::int32_t x, std::int32_t y, PackedColor v) {
    return op::PutPixel{0, x, y, v};
  };
  // The patch holds the grey byte 0 and the alpha byte 3 the host writes.
  EXPECT_EQ(gpu_native_sharpness_la_putpixel(Ops{put(1, 1, 0xAB001234), op::Sharpness{2.0}},
                                             grey_alpha, Mode::LA),
            (SharpnessPutPixel{8, 0xAB34}));
  // Column 3 is just past a width of 3, so there is no pixel to patch.
  EXPECT_EQ(gpu_native_sharpness_la_putpixel(Ops{put(3, 1, 0x1234), op::Sharpness{2.0}},
                                             grey_alpha, Mode::LA),
            std::nullopt);

  auto buf = raster::Luma8Buffer::from_raw(2, 1, raster::ByteSamples{30, 10});
  const DynamicImage two(std::move(*buf));
  // The PutPixel is applied before the mean is taken: 30 and 10 become 30 and 30, so the mean is
  // 30 and not 20.
  EXPECT_EQ(gpu_contrast_mean_after_exact_prefix(two, Ops{put(1, 0, 30), op::Contrast{2.0}},
                                                 std::nullopt),
            30);
  // The second Contrast would need the mean of the first one's output, which the host does not
  // work out, so there is no value. An Invert before the Contrast has the same effect.
  EXPECT_EQ(gpu_contrast_mean_after_exact_prefix(two, Ops{op::Contrast{2.0}, op::Contrast{2.0}},
                                                 std::nullopt),
            std::nullopt);
  EXPECT_EQ(gpu_contrast_mean_after_exact_prefix(two, Ops{op::Invert{}, op::Contrast{2.0}},
                                                 std::nullopt),
            std::nullopt);
}

// ---- routing walks ------------------------------------------------------------------

TEST(GpuRoutingChecks, SizeWalk) {
  const std::vector<PipelineOp> invert = {op::Invert{}};
  // 4096 x 4096 is 16,777,216 pixels, the largest accepted image; one more row goes to the CPU,
  // and so does an image with a zero side.
  EXPECT_FALSE(gpu_dimensions_require_cpu(invert, grey(4096, 4096), std::nullopt));
  EXPECT_TRUE(gpu_dimensions_require_cpu(invert, grey(4096, 4097), std::nullopt));
  EXPECT_TRUE(gpu_dimensions_require_cpu(invert, grey(0, 3), std::nullopt));
  // A crop to a zero width.
  const std::vector<PipelineOp> crop = {op::Crop{{0, 0, 0, 7}}};
  EXPECT_TRUE(gpu_dimensions_require_cpu(crop, grey(50, 50), std::nullopt));
  // Storage rules: Posterize never on grey-alpha, a PutData of another layout.
  const std::vector<PipelineOp> posterize = {op::Posterize{4}};
  EXPECT_TRUE(gpu_dimensions_require_cpu(posterize, blank<raster::LumaA8Buffer>(4, 4), Mode::LA));
  EXPECT_FALSE(gpu_dimensions_require_cpu(posterize, grey(4, 4), std::nullopt));
  // Three-channel data cannot replace the pixels of grey storage in place. The missing bytes play
  // no part in this check.
  const std::vector<PipelineOp> put = {op::PutData{Mode::RGB, nullptr}};
  EXPECT_TRUE(gpu_dimensions_require_cpu(put, grey(4, 4), std::nullopt));
  // An empty batch passes once the image does.
  EXPECT_FALSE(gpu_dimensions_require_cpu({}, grey(4, 4), std::nullopt));
}

TEST(GpuRoutingChecks, DispatchGridsAgainstTheLimit) {
  struct Case {
    std::uint32_t out_w;
    std::uint32_t limit;
    bool want;
  };
  // 65,535 groups of 16 pixels cover 1,048,560 pixels.
  const Case cases[] = {{1'048'560, 65'535, false}, {1'048'561, 65'535, true}, {16, 0, true}};
  for (const Case& c : cases) {
    const std::vector<PipelineOp> ops = {op::Resize{ResampleFilter::Nearest, c.out_w, 1}};
    // One pixel more needs a 65,536th group and crosses the limit; with a limit of 0 even a single
    // group is too many.
    EXPECT_EQ(gpu_dispatch_dimensions_require_cpu(ops, 1, 1, c.limit, std::nullopt, false), c.want)
        << c.out_w;
  }
  // The horizontal pass of a filtered resize runs on the source height.
  const std::vector<PipelineOp> tall = {op::Resize{ResampleFilter::Bilinear, 1, 1}};
  // Both the source width and the output are a single pixel, so the output grid alone would pass.
  // The first pass still covers 1,048,561 rows, one group over the limit.
  EXPECT_TRUE(gpu_dispatch_dimensions_require_cpu(tall, 1, 1'048'561, 65'535, std::nullopt, false));
}

TEST(GpuRoutingChecks, SecondAndThirdImages) {
  const auto img = grey(4, 4);
  const std::vector<PipelineOp> paste = {paste_of(4, 4)};
  // The paste is 4 x 4 onto 8-bit grey. Its image has to match in sample width, in size and in
  // channel layout; each refused row breaks one of these.
  const struct {
    const char* name;
    SharedDynamicImage second;
    bool want;
  } cases[] = {
      {"8-bit paste", shared<raster::Luma8Buffer>(4, 4), false},
      {"16-bit paste onto 8-bit", shared<raster::Luma16Buffer>(4, 4), true},
      {"paste of another size", shared<raster::Luma8Buffer>(4, 3), true},
      {"paste of another storage", shared<raster::Rgb8Buffer>(4, 4), true},
  };
  for (const auto& c : cases) {
    // One entry for each operation: the second image, then the third or mask.
    const std::vector<AuxiliaryImages> aux = {{c.second, nullptr}};
    EXPECT_EQ(gpu_pipeline_requires_cpu(paste, img, aux, std::nullopt), c.want) << c.name;
  }
  // The list must match the operations; an empty batch passes.
  EXPECT_TRUE(gpu_pipeline_requires_cpu(paste, img, {}, std::nullopt));
  EXPECT_FALSE(gpu_pipeline_requires_cpu({}, img, {}, std::nullopt));
  EXPECT_TRUE(gpu_empty_two_input_inputs_are_safe({}, img, {}));

  // On an empty primary image a channel operation needs an 8-bit operand of
  // the same (empty) size and kind.
  const auto empty = grey(0, 3);
  const std::vector<PipelineOp> multiply = {op::Multiply{}};
  const std::vector<AuxiliaryImages> same = {{shared<raster::Luma8Buffer>(0, 3), nullptr}};
  const std::vector<AuxiliaryImages> other = {{shared<raster::Luma8Buffer>(1, 3), nullptr}};
  // Both operands are 0 x 3. In the next check the operand is 1 x 3, so it has pixels while the
  // primary has none, and the sizes no longer agree.
  EXPECT_TRUE(gpu_empty_two_input_inputs_are_safe(multiply, empty, same));
  EXPECT_FALSE(gpu_empty_two_input_inputs_are_safe(multiply, empty, other));
}

// ---- auxiliary images -------------------------------------------------------------

TEST(GpuAuxiliaryImages, ProducedShapes) {
  op::Merge merge;
  merge.mode = Mode::RGB;
  // Each band has its own fill value, so the position of a byte in the result shows which band it
  // came from.
  merge.bands = std::make_shared<const std::vector<Image>>(
      std::vector<Image>{image_of(Mode::L, 10, 10, 1), image_of(Mode::L, 10, 10, 2),
                         image_of(Mode::L, 10, 10, 3)});
  auto m = extract_auxiliary_images(merge, 10, 10, nullptr);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->second);
  // The first band is the primary image, and the others are laid end to end in one row: 2 * 100
  // pixels. Byte 0 therefore belongs to the second band and byte 199 to the third.
  EXPECT_EQ(m->second->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{200, 1}));
  EXPECT_EQ(m->second->as_bytes()[0], 2);
  EXPECT_EQ(m->second->as_bytes()[199], 3);
  EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(merge, m->second.get(), nullptr, 10, 10));
  // For a 10 x 9 image the row would have to be 180 long, so 200 is refused.
  EXPECT_FALSE(gpu_auxiliary_shapes_are_safe(merge, m->second.get(), nullptr, 10, 9));

  op::Merge single = merge;
  single.bands =
      std::make_shared<const std::vector<Image>>(std::vector<Image>{image_of(Mode::L, 4, 4)});
  auto one = extract_auxiliary_images(single, 4, 4, nullptr);
  ASSERT_TRUE(one);
  // With a single band nothing is left to upload beside the primary image.
  EXPECT_FALSE(one->second);

  auto spread = extract_auxiliary_images(op::EffectSpread{3}, 300, 200, nullptr);
  ASSERT_TRUE(spread) << spread.error().display();
  // One entry for each pixel of the picture, 300 * 200, again as a single row.
  EXPECT_EQ(spread->second->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{60'000, 1}));
  EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(op::EffectSpread{3}, spread->second.get(), nullptr,
                                            300, 200));
}

TEST(GpuAuxiliaryImages, ExtractionErrors) {
  op::Merge none;
  none.bands = std::make_shared<const std::vector<Image>>();
  op::Merge mismatched;
  mismatched.bands = std::make_shared<const std::vector<Image>>(
      std::vector<Image>{image_of(Mode::L, 10, 10), image_of(Mode::L, 10, 9)});
  // Each message is checked with its kind. A Merge without bands or with bands of unequal size is
  // the caller's mistake, hence ValueError. The DrawPoint fails because the last argument below,
  // its control canvas, is null, which is an internal error.
  const struct {
    PipelineOp op;
    ZudError::Kind kind;
    const char* text;
  } cases[] = {
      {none, ZudError::Kind::ValueError, "GPU Merge requires at least one band"},
      {mismatched, ZudError::Kind::ValueError, "GPU Merge band dimensions do not match"},
      {op::DrawPoint{}, ZudError::Kind::InternalError,
       "internal error: GPU draw operation is missing its control canvas"},
  };
  for (const auto& c : cases) {
    const auto r = extract_auxiliary_images(c.op, 10, 10, nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(error_text(r.error()), c.text);
  }
}

TEST(GpuAuxiliaryImages, StorageRules) {
  const auto rgb = shared<raster::Rgb8Buffer>(4, 4);
  const auto mask = shared<raster::Luma8Buffer>(4, 4);
  // RGB pasted onto an explicit RGBA image: only without a mask.
  EXPECT_TRUE(
      gpu_auxiliary_modes_are_safe_for_color(paste_of(4, 4), 3, rgb.get(), nullptr, Mode::RGBA));
  // Only the mask differs from the accepted call above.
  EXPECT_FALSE(gpu_auxiliary_modes_are_safe_for_color(paste_of(4, 4, true), 3, rgb.get(),
                                                      mask.get(), Mode::RGBA));
  // The same images without a mask, but "RGBX" is not treated like "RGBA".
  EXPECT_FALSE(
      gpu_auxiliary_modes_are_safe_for_color(paste_of(4, 4), 3, rgb.get(), nullptr, Mode::RGBX));
  // A 16-bit grey target takes only a 16-bit grey paste.
  const auto l16 = shared<raster::Luma16Buffer>(4, 4);
  EXPECT_TRUE(gpu_auxiliary_modes_are_safe_for_color(paste_of(4, 4), KIND_LUMA16, l16.get(),
                                                     nullptr, Mode::I16));
  // Here mask serves as the pasted image: 8-bit grey is not widened to 16 bits.
  EXPECT_FALSE(gpu_auxiliary_modes_are_safe_for_color(paste_of(4, 4), KIND_LUMA16, mask.get(),
                                                      nullptr, Mode::I16));
  // An Equalize mask is 8-bit grey.
  op::EqualizeMasked eq;
  EXPECT_TRUE(gpu_auxiliary_modes_are_safe_for_color(eq, 0, nullptr, mask.get(), std::nullopt));
  // The same operation with an RGB picture as its mask.
  EXPECT_FALSE(gpu_auxiliary_modes_are_safe_for_color(eq, 0, nullptr, rgb.get(), std::nullopt));
}

TEST(GpuAuxiliaryCache, SharesByIdentityAndContents) {
  const auto a = shared<raster::Luma8Buffer>(3, 2);
  const auto b = shared<raster::Luma8Buffer>(3, 2);  // equal pixels, another object
  const auto once = shared<raster::Luma8Buffer>(3, 2);
  auto table = std::make_shared<const std::vector<std::uint8_t>>(256, 7);
  // The entries of ops and aux pair up by position: a and b are each used twice, once is used a
  // single time, and the two Evals share one table and need no image.
  const std::vector<PipelineOp> ops = {op::Multiply{}, op::Screen{},   op::Multiply{},
                                       op::Screen{},   op::Eval{table}, op::Eval{table},
                                       op::Darker{}};
  const std::vector<AuxiliaryImages> aux = {{a, nullptr}, {b, nullptr}, {a, nullptr}, {b, nullptr},
                                            {},           {},           {once, nullptr}};
  auto cache = GpuAuxiliaryCache::from_batch(ops, aux, 0, 1024, 256);
  ASSERT_TRUE(cache) << cache.error().display();
  // An image has to occur at least twice to earn a slice, so once gets none. Although a and b hold
  // equal pixels, each has its own slice, because images are told apart by address.
  EXPECT_EQ(cache->second_slices.size(), 2u);
  EXPECT_TRUE(cache->second_slices.contains(a.get()));
  EXPECT_TRUE(cache->second_slices.contains(b.get()));
  EXPECT_EQ(cache->second_slices.at(b.get()).offset, 256u);  // aligned after a's six words
  // The table is stored once for both Evals, each of its 256 bytes widened to a word.
  EXPECT_EQ(cache->lut_slices.size(), 1u);
  EXPECT_EQ(cache->lut_words.size(), 256u);

  // A 16-bit grey paste onto 16-bit grey is read in its own layout, never cached.
  const auto l16 = shared<raster::Luma16Buffer>(2, 2);
  const std::vector<PipelineOp> pastes = {paste_of(2, 2), paste_of(2, 2)};
  const std::vector<AuxiliaryImages> sources = {{l16, nullptr}, {l16, nullptr}};
  auto grey16 = GpuAuxiliaryCache::from_batch(pastes, sources, 5, 1024, 4);
  ASSERT_TRUE(grey16);
  EXPECT_TRUE(grey16->second_slices.empty());
  // On a target of kind 3 the same two pastes do share their source, so one slice is made for
  // both.
  auto rgba = GpuAuxiliaryCache::from_batch(pastes, sources, 3, 1024, 4);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->second_slices.size(), 1u);
}

TEST(GpuAuxiliaryCache, ArenaBound) {
  // Exactly 64 MiB of words is cached; nothing fits after it.
  const auto big = shared<raster::Rgba8Buffer>(4096, 4096);
  const auto small = shared<raster::Rgba8Buffer>(1, 1);
  auto table = std::make_shared<const std::vector<std::uint8_t>>(256, 9);
  const std::vector<PipelineOp> ops = {op::Multiply{}, op::Screen{}, op::Eval{table},
                                       op::Eval{table}, op::Multiply{}, op::Screen{}};
  const std::vector<AuxiliaryImages> aux = {{big, nullptr}, {big, nullptr},  {}, {},
                                            {small, nullptr}, {small, nullptr}};
  auto cache = GpuAuxiliaryCache::from_batch(ops, aux, 3, 4096 * 4096, 4);
  ASSERT_TRUE(cache) << cache.error().display();
  // Entries that do not fit are left out without an error. The single pixel and the table both
  // occur twice and would otherwise have been cached.
  EXPECT_EQ(cache->total_words() * 4, AUX_ARENA_LIMIT_BYTES);
  EXPECT_TRUE(cache->second_slices.contains(big.get()));
  EXPECT_FALSE(cache->second_slices.contains(small.get()));
  EXPECT_TRUE(cache->lut_slices.empty());
}

// ---- capacity and estimates -------------------------------------------------------

TEST(GpuBatchCapacity, LargestImageOfTheBatch) {
  const std::vector<PipelineOp> invert = {op::Invert{}};
  // One entry with neither a second nor a third image; the list must be as long as the batch.
  const std::vector<AuxiliaryImages> one(1);
  EXPECT_EQ(gpu_batch_capacity(invert, 4096, 4096, one).value(), 16'777'216u);
  // 4097 * 4096 is 16,781,312, one column of 4,096 pixels over the capacity.
  const auto over = gpu_batch_capacity(invert, 4097, 4096, one);
  ASSERT_FALSE(over);
  EXPECT_EQ(error_text(over.error()),
            "GPU batch requires 16781312 pixels; supported capacity is 16777216");

  // The image between the two passes of a filtered resize counts.
  const std::vector<PipelineOp> bilinear = {op::Resize{ResampleFilter::Bilinear, 5000, 100}};
  const auto mid = gpu_batch_capacity(bilinear, 100, 5000, one);
  ASSERT_FALSE(mid);
  EXPECT_EQ(error_text(mid.error()),
            "GPU batch requires 25000000 pixels; supported capacity is 16777216");
  // A nearest resize runs the same two passes, one tap each.
  const std::vector<PipelineOp> nearest = {op::Resize{ResampleFilter::Nearest, 5000, 100}};
  EXPECT_FALSE(gpu_batch_capacity(nearest, 100, 5000, one));
  // A boxed resize or a fit widening a band can outgrow its source and its
  // result in between: 33 x 17 -> 67 x 3 passes through 67 x 17.
  op::ResizeBox boxed;
  boxed.filter = ResampleFilter::Bilinear;
  boxed.width = 67;
  boxed.height = 3;
  // The box has a fractional right edge, yet the rows of the image in between stay whole: 17.
  boxed.box = {0, 0, 32.5, 17};
  // 67 * 17 is 1,139, against 561 pixels in the source and 201 in the result.
  EXPECT_EQ(gpu_batch_capacity(std::vector<PipelineOp>{boxed}, 33, 17, one).value(), 67u * 17);
  op::Fit fit;
  fit.filter = ResampleFilter::Bicubic;
  fit.width = 26;
  fit.height = 13;
  fit.centering = {0.5, 0.5};
  // 26 * 257 is 6,682, against 771 pixels in the source and 338 in the result.
  EXPECT_EQ(gpu_batch_capacity(std::vector<PipelineOp>{fit}, 3, 257, one).value(), 26u * 257);

  // Auxiliary images, PutData and output sizes raise it; errors are kept.
  const std::vector<AuxiliaryImages> mask = {{nullptr, shared<raster::Luma8Buffer>(30, 30)}};
  // The 30 x 30 mask outgrows the 10 x 10 picture, so its 900 pixels set the capacity.
  EXPECT_EQ(gpu_batch_capacity(invert, 10, 10, mask).value(), 900u);
  // Each grey byte is unpacked to a word of its own, so 1,001 bytes need 1,001 places although the
  // picture has 100.
  const std::vector<PipelineOp> put = {
      op::PutData{Mode::L, std::make_shared<const std::vector<std::uint8_t>>(1001, 0)}};
  EXPECT_EQ(gpu_batch_capacity(put, 10, 10, one).value(), 1001u);
  const std::vector<PipelineOp> crop = {op::Crop{{0, 0, 0, 7}}};
  // A zero side is reported as a DimensionError by the step that works out the sizes, and the
  // capacity walk has to pass that error on unchanged.
  const auto zero = gpu_batch_capacity(crop, 50, 50, one);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ZudError::Kind::DimensionError);
  EXPECT_EQ(zero.error().message, "image dimensions cannot be zero: 0\u00d77");
  // The right edge lies left of the left edge, so there is no size at all to name; the text
  // differs from the one for a zero side.
  const std::vector<PipelineOp> reduce = {op::Crop{{5, 0, 2, 7}}};
  const auto none = gpu_batch_capacity(reduce, 50, 50, one);
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()), "GPU operation 'Crop' has no safe output dimensions");
  // One operation with an empty list breaks the rule of one entry for each operation. That is an
  // error of the calling code, hence InternalError.
  const auto counts = gpu_batch_capacity(invert, 10, 10, {});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind, ZudError::Kind::InternalError);
}

// A Pad's horizontal pass writes its contained width at the source height.
// Where the contained picture is wider than the source it is also taller, so
// that image never outgrows both ends; the capacity covers it either way.
// The contained size here is worked out in integers, independently of the
// host's geometry.
TEST(GpuBatchCapacity, PadPassesStayWithinTheCapacity) {
  const std::vector<AuxiliaryImages> one(1);
  // round-half-even of p / q for positive integers.
  const auto rounded = [](std::uint64_t p, std::uint64_t q) {
    // Comparing twice the remainder with q finds the half exactly, without floating point: 5 / 2
    // stays at 2 because 2 is even, while 7 / 2 goes from 3 up to 4.
    const std::uint64_t f = p / q, twice = 2 * (p % q);
    return twice < q || (twice == q && f % 2 == 0) ? f : f + 1;
  };
  for (std::uint32_t w = 1; w <= 20; ++w)
    for (std::uint32_t h = 1; h <= 20; ++h)
      for (std::uint32_t tw = 1; tw <= 20; ++tw)
        for (std::uint32_t th = 1; th <= 20; ++th) {
          // Width-bound where the source is relatively wider than the canvas.
          const bool wide = std::uint64_t{w} * th > std::uint64_t{h} * tw;
          const std::uint64_t inner_w = wide ? tw : rounded(std::uint64_t{w} * th, h);
          const std::uint64_t inner_h = wide ? rounded(std::uint64_t{h} * tw, w) : th;
          // For example 20 x 1 into 10 x 10 is bound by its width, and the height of 10 / 20 is a
          // tie that rounds to 0.
          if (inner_w == 0 || inner_h == 0) continue;  // no geometry: never on the GPU
          op::Pad pad;
          pad.filter = ResampleFilter::Bilinear;
          pad.width = tw;
          pad.height = th;
          pad.centering = {0.5, 0.5};
          const auto cap = gpu_batch_capacity(std::vector<PipelineOp>{pad}, w, h, one);
          ASSERT_TRUE(cap) << cap.error().display();
          // The property under test: the horizontal pass, contained width times source height,
          // fits into the capacity.
          ASSERT_GE(*cap, inner_w * h) << w << "x" << h << " -> " << tw << "x" << th;
          // The stronger check: the capacity is exactly the larger of source and canvas, so no
          // extra space is reserved for the pass in between.
          ASSERT_EQ(*cap, std::max(std::uint64_t{w} * h, std::uint64_t{tw} * th))
              << w << "x" << h << " -> " << tw << "x" << th;
        }
}

// Describes a batch whose capacity is just the one picture. The alignment of 4 bytes is that of a
// single word, so it adds no padding unless a test passes a larger s.
ResourceEstimateInput input(std::uint32_t w, std::uint32_t h, std::uint64_t s = 4) {
  ResourceEstimateInput in;
  in.pixel_capacity = std::uint64_t{w} * h;
  in.params_alignment = 4;
  in.storage_alignment = s;
  in.width = w;
  in.height = h;
  return in;
}

TEST(GpuResourceEstimate, ParameterDataAndMaskBytes) {
  // The value-returning lambda cannot use a fatal assertion, so an unexpected refusal ends the
  // test by an exception.
  const auto e = [](const PipelineOp& op, const ResourceEstimateInput& in) {
    auto r = estimate_resource_bytes(op, in);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  };
  // Contrast carries its mean after its one registry word.
  EXPECT_EQ(e(op::Contrast{1.5}, input(4, 4)), e(op::Brightness{1.5}, input(4, 4)) + 4);

  // A 10 x 10 mask with storage alignment 256: 400 bytes rounded to 512.
  auto masked = input(10, 10, 256);
  const op::EqualizeMasked eq;
  // Taken before the mask is attached, so the difference below is the mask's share alone.
  const std::uint64_t bare = e(eq, masked);
  const auto mask = shared<raster::Luma8Buffer>(10, 10);
  masked.third = mask.get();
  EXPECT_EQ(e(eq, masked), bare + 512);

  // 1,001 grey bytes: 1,001 words, or 251 packed four to a word.
  const op::PutData put{Mode::L, std::make_shared<const std::vector<std::uint8_t>>(1001, 0)};
  auto words = input(40, 40);
  auto packed = words;
  packed.packed_luma_put_data = true;
  // 1,001 / 4 is rounded up to 251 words, so packing saves 750 words or 3,000 bytes. Taking the
  // difference leaves out all the buffers the two estimates have in common.
  EXPECT_EQ(e(put, words) - e(put, packed), 4u * (1001 - 251));
  // One place fewer than the bytes need. The estimate refuses instead of returning a size for data
  // that would not fit.
  words.pixel_capacity = 1000;
  const auto small = estimate_resource_bytes(put, words);
  ASSERT_FALSE(small);
  EXPECT_EQ(error_text(small.error()), "GPU buffer capacity 1000 < putdata auxiliary size 1001");

  // An 8 x 8 perspective needs 52 geometry bytes a pixel, unless the uniform
  // shader is proven to evaluate it (an integer shift under "L").
  auto grey_in = input(10, 10);
  grey_in.mode = Mode::L;
  op::Transform shift = perspective(8, 8);
  // Reads the source one pixel to the right and one down; the last two coefficients are zero, so
  // there is no perspective division.
  shift.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 1, 0, 1, 1, 0, 0});
  op::Transform general = shift;
  // Fractional factors and a non-zero divisor term rule out the uniform shader, so the geometry
  // has to be stored.
  general.data = std::make_shared<const std::vector<double>>(
      std::vector<double>{1.1, 0.3, 1, 0.2, 0.9, 1, 0.001, 0});
  // 64 pixels of 52 bytes: 3,328 bytes that only the general transform pays for.
  EXPECT_EQ(e(general, grey_in) - e(shift, grey_in), 8u * 8 * 52);
}

TEST(GpuResourceEstimate, OverflowsRefuseWithTheirTexts) {
  const auto img = shared<raster::Luma8Buffer>(10, 10);
  auto table = std::make_shared<const std::vector<std::uint8_t>>(256, 1);
  // This is 2^64 - 1000, and the rows that add 990 use 2^64 - 10. Sizes are rounded up to the
  // alignment, so even a small buffer comes close to the end of the 64-bit range and the next
  // addition overflows.
  const std::uint64_t near_max = std::numeric_limits<std::uint64_t>::max() - 999;
  const std::uint64_t half = std::uint64_t{1} << 63;
  struct Case {
    PipelineOp op;
    bool second, third;
    std::uint64_t alignment;
    const char* text;
  };
  // For the paste both images round up to 2^63, and their sum, 2^64, no longer fits. Each row
  // drives a different arena over the edge, so each message shows which sum was being checked.
  const Case cases[] = {
      {paste_of(10, 10, true), true, true, half, "GPU auxiliary arena size overflow"},
      {op::EqualizeMasked{}, false, true, near_max, "GPU histogram arena size overflow"},
      {op::Resize{ResampleFilter::Bilinear, 5, 5}, false, false, half,
       "GPU resize coefficient arena size overflow"},
      {perspective(8, 8), false, false, near_max + 990,
       "GPU transform geometry arena size overflow"},
      {op::Eval{table}, false, false, near_max + 990, "GPU LUT arena size overflow"},
  };
  for (const Case& c : cases) {
    auto in = input(10, 10, c.alignment);
    // The images are attached only where the row asks for them; the other overflows have to come
    // from the operation's own data.
    if (c.second) in.second = img.get();
    if (c.third) in.third = img.get();
    const auto r = estimate_resource_bytes(c.op, in);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(error_text(r.error()), c.text);
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
