// Admission of paste, merge, put-alpha, alpha composite and composite, and
// the whole-buffer copies of the vectorised adapters.
#include <gtest/gtest.h>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/composite.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using V = raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

using testing::flat_pixels;

// Grey image of 16-bit samples, all of them 3. The width is widened to std::size_t first, so the
// sample count is not computed in 32 bits.
raster::DynamicImage luma16(std::uint32_t w, std::uint32_t h) {
  return make<raster::Luma16Buffer>(w, h, std::vector<std::uint16_t>(std::size_t{w} * h, 3));
}
// An operand image of mode `mode` backed by c-channel bytes.
SharedImage operand(std::uint32_t w, std::uint32_t h, unsigned c, std::optional<Mode> mode) {
  // Channel count and mode are separate arguments because one storage serves several modes: four
  // channels back RGBA, RGBa or RGBX in the tests below.
  return std::make_shared<const Image>(Image::from_dynamic(flat_pixels(w, h, c), mode));
}

TEST(SimdPasteAdmission, PlanRegionAndKind) {
  const auto dst = flat_pixels(100, 100, 3);
  const auto src = operand(10, 10, 3, Mode::RGB);
  // The box defaults to the source's own 10 x 10, so a call that passes only x and y varies the
  // clipping alone.
  const auto plan = [&](std::int32_t x, std::int32_t y, std::int32_t bw = 10) {
    return native_paste_plan_for_image(dst, src, x, y, bw, 10, nullptr, 0, std::nullopt);
  };
  // The box covers columns -20 to -11, left of the destination. The plan is still Plain, with an
  // empty region, which keeps a paste that changes nothing distinct from a refusal,
  // PasteKind::None.
  const auto outside = plan(-20, 5);
  EXPECT_EQ(outside.kind, PasteKind::Plain);
  EXPECT_EQ(outside.region, NativePasteRegion{});
  const auto corner = plan(-3, -2);
  EXPECT_EQ(corner.kind, PasteKind::Plain);
  // The region holds source x and y, destination x and y, then width and height. At (-3, -2) three
  // columns and two rows of the source are skipped, which leaves 10 - 3 = 7 by 10 - 2 = 8 pixels
  // at the destination's origin.
  EXPECT_EQ(corner.region, (NativePasteRegion{3, 2, 0, 0, 7, 8}));
  // No mode was passed for the destination, yet the layout resolves to RGB with three channels.
  EXPECT_EQ(corner.layout, (PasteLayout{Mode::RGB, 3}));
  // The source size stays 10 x 10 after clipping, because source rows are addressed with the full
  // width and not with the region's 7.
  EXPECT_EQ(corner.src_width, 10u);
  EXPECT_EQ(corner.src_height, 10u);
  // The box would reach column 105 and row 107, so 5 columns and 3 rows remain inside 100 x 100.
  EXPECT_EQ(plan(95, 97).region, (NativePasteRegion{0, 0, 95, 97, 5, 3}));
  EXPECT_EQ(plan(0, 0, -1).kind, PasteKind::None);
  EXPECT_EQ(plan(0, 0, 9).kind, PasteKind::None);  // the source is not the box's size
  // Four channels into three is not a plain paste; that pairing has its own predicate, tested in
  // ChannelChangingPastes.
  EXPECT_EQ(native_paste_plan_for_image(dst, operand(10, 10, 4, Mode::RGBA), 0, 0, 10, 10, nullptr, 0,
                                        std::nullopt)
                .kind,
            PasteKind::None);
}

TEST(SimdPasteAdmission, RegionClipsInSixtyFourBits) {
  // Negating INT32_MIN overflows 32 bits. In 64 bits the offset skips 2147483648 source columns,
  // more than the 3 there are, so nothing overlaps.
  EXPECT_EQ(native_paste_region(5, 5, 3, 3, INT32_MIN, 0), std::nullopt);
  // An x equal to the destination width is the first column outside, whereas x = 4 in the next
  // check still leaves one pixel.
  EXPECT_EQ(native_paste_region(5, 5, 3, 3, 5, 0), std::nullopt);
  EXPECT_EQ(native_paste_region(5, 5, 3, 3, 4, 4), (NativePasteRegion{0, 0, 4, 4, 1, 1}));
  // The right edge, 2147483647 + 4294967295, does not fit in 32 bits. The width left is 4294967295
  // - 2147483647 = 2147483648, itself one more than INT32_MAX.
  EXPECT_EQ(native_paste_region(UINT32_MAX, 5, UINT32_MAX, 3, INT32_MAX, 0),
            (NativePasteRegion{0, 0, INT32_MAX, 0, UINT32_MAX - std::uint64_t{INT32_MAX}, 3}));
}

TEST(SimdPasteAdmission, SixteenBitGreyPlans) {
  const auto dst = luma16(8, 8);
  const auto src = std::make_shared<const Image>(Image::from_dynamic(luma16(2, 2), quarne::Mode::I16L));
  const auto big_endian = native_paste_plan_for_image(dst, src, 1, 1, 2, 2, nullptr, 0, Mode::I16B);
  EXPECT_EQ(big_endian.kind, PasteKind::Plain);
  // The tracked I16B is folded into I16 with two bytes a sample, so the layout alone no longer
  // tells the byte order. That difference survives in byte_shift, 8 for I16B and 0 for I16.
  EXPECT_EQ(big_endian.layout, (PasteLayout{Mode::I16, 2}));
  EXPECT_EQ(big_endian.byte_shift, 8u);
  EXPECT_EQ(native_paste_plan_for_image(dst, src, 1, 1, 2, 2, nullptr, 0, Mode::I16).byte_shift, 0u);
  EXPECT_EQ(native_paste_plan_for_image(dst, src, 1, 1, 2, 2, nullptr, 0, Mode::I).kind, PasteKind::None);
}

TEST(SimdPasteAdmission, Masks) {
  const struct {
    unsigned dst_c;
    Mode dst_mode;
    unsigned mask_c;
    Mode mask_mode;
    // With the flag set, the mask needs an alpha band (LA, RGBa) and plain L is refused; with it
    // clear, L and One masks are taken as they are.
    std::uint8_t flag;
    std::uint32_t mask_w;
    PasteKind kind;
    // Compared for Masked plans only; the 0 in the other rows is filler.
    std::uint64_t index;
  } cases[] = {
      {1, Mode::L, 1, Mode::L, 1, 4, PasteKind::None, 0},     // flag set: an "L" mask is refused
      {1, Mode::L, 2, Mode::LA, 1, 4, PasteKind::Masked, 1},  // the alpha band is the coverage
      {1, Mode::L, 1, Mode::One, 0, 4, PasteKind::Bilevel, 0},
      {1, Mode::L, 1, Mode::L, 0, 3, PasteKind::None, 0},     // mask of another size
      {1, Mode::P, 1, Mode::L, 0, 4, PasteKind::None, 0},     // no masked paste into "P" or "1"
      {1, Mode::One, 1, Mode::L, 0, 4, PasteKind::None, 0},
      {4, Mode::RGBA, 4, Mode::RGBa, 1, 4, PasteKind::Masked, 3},
  };
  for (const auto& c : cases) {
    const auto dst = flat_pixels(8, 8, c.dst_c);
    // The source shares the destination's channels and mode, so a refusal in this loop can come
    // only from the mask or from masking into that mode. The maskless plan at the end of the loop
    // confirms it.
    const auto src = operand(4, 4, c.dst_c, c.dst_mode);
    const auto mask = operand(c.mask_w, 4, c.mask_c, c.mask_mode);
    const auto plan = native_paste_plan_for_image(dst, src, 0, 0, 4, 4, mask, c.flag, c.dst_mode);
    EXPECT_EQ(plan.kind, c.kind) << quarne::testing::mode_name(c.dst_mode) << " " << quarne::testing::mode_name(c.mask_mode);
    if (plan.kind == PasteKind::Masked) {
      EXPECT_EQ(plan.mask_alpha_index, c.index);
    }
    // Without the mask the same paste is planned.
    EXPECT_EQ(native_paste_plan_for_image(dst, src, 0, 0, 4, 4, nullptr, 0, c.dst_mode).kind,
              PasteKind::Plain);
  }
}

TEST(SimdPasteAdmission, ChannelChangingPastes) {
  const auto rgba_src = operand(4, 4, 4, Mode::RGBA);
  const auto rgb_src = operand(4, 4, 3, Mode::RGB);
  // The accepted call comes first, and the three refusals after it each change one argument: a
  // mask, a box height that differs from the source, and a tracked mode.
  EXPECT_TRUE(native_paste_rgba_to_rgb_supported(V::ImageRgb8, rgba_src, 4, 4, nullptr, std::nullopt));
  EXPECT_FALSE(native_paste_rgba_to_rgb_supported(V::ImageRgb8, rgba_src, 4, 4, operand(4, 4, 1, Mode::L), std::nullopt));
  EXPECT_FALSE(native_paste_rgba_to_rgb_supported(V::ImageRgb8, rgba_src, 4, 3, nullptr, std::nullopt));
  // HSV shares the three-channel storage with RGB, so the variant alone would let it through.
  EXPECT_FALSE(native_paste_rgba_to_rgb_supported(V::ImageRgb8, rgba_src, 4, 4, nullptr, Mode::HSV));
  EXPECT_TRUE(native_paste_rgb_to_rgba_supported(V::ImageRgba8, rgb_src, 4, 4, nullptr, Mode::RGBA));
  // Unlike the RGBA to RGB direction, this one needs the destination to be tracked as RGBA; an
  // untracked four-channel image is refused.
  EXPECT_FALSE(native_paste_rgb_to_rgba_supported(V::ImageRgba8, rgb_src, 4, 4, nullptr, std::nullopt));
}

TEST(SimdPasteAdmission, Merge) {
  const auto image = flat_pixels(5, 3, 1);
  // Builds single-band images of height 3, so an entry's width and mode are all that can clash
  // with the 5 x 3 image.
  const auto bands = [](std::vector<std::pair<std::uint32_t, Mode>> entries) {
    auto list = std::make_shared<std::vector<Image>>();
    for (auto& [w, m] : entries) list->push_back(Image::from_dynamic(flat_pixels(w, 3, 1), m));
    return SharedImageList(list);
  };
  const auto three = bands({{5, Mode::L}, {5, Mode::L}, {5, Mode::L}});
  // Three bands, and 5 x 3 = 15 pixels in each.
  EXPECT_EQ(native_merge_contract_for_image(image, Mode::RGB, three, std::nullopt, "RGB"),
            (NativeMergeContract{3, 15}));
  EXPECT_EQ(native_merge_contract_for_image(image, Mode::RGB, bands({{5, Mode::L}, {4, Mode::L}, {5, Mode::L}}),
                                            std::nullopt, "RGB"),
            std::nullopt);
  EXPECT_EQ(native_merge_contract_for_image(image, Mode::One, bands({{5, Mode::L}}), std::nullopt, "1"),
            std::nullopt);
  // LA has two bands and the list holds three, so the count has to match the target mode.
  EXPECT_EQ(native_merge_contract_for_image(image, Mode::LA, three, std::nullopt, "LA"), std::nullopt);
  // The bands are the ones accepted above; the three-channel image is what fails here.
  EXPECT_EQ(native_merge_contract_for_image(flat_pixels(5, 3, 3), Mode::RGB, three, std::nullopt, "RGB"),
            std::nullopt);

  const auto palette = bands({{5, Mode::P}, {5, Mode::L}});
  // A leading P band passes when the last argument is P as well and the target is LA. The refusals
  // below change the target to L, then the last argument to L and to RGB.
  EXPECT_TRUE(native_merge_band_contract(Mode::LA, palette, Mode::P));
  EXPECT_FALSE(native_merge_band_contract(Mode::L, bands({{5, Mode::P}}), Mode::P));
  EXPECT_FALSE(native_merge_band_contract(Mode::LA, palette, Mode::L));
  EXPECT_FALSE(native_merge_band_contract(Mode::LA, palette, Mode::RGB));
}

TEST(SimdPasteAdmission, PutAlphaShapes) {
  const auto p = put_alpha_shape(V::ImageLuma8, Mode::P, Mode::P);
  EXPECT_EQ(p.tag, PutAlphaTag::Plain);
  EXPECT_EQ(p.output_channels, 2u);
  // Eight pixels of two output channels fill 16 bytes. RGB gains alpha and becomes four channels,
  // so its block further down holds 4 pixels.
  EXPECT_EQ(p.pixels_per_block, 8u);
  // P needs the third argument to confirm it, while RGB below is accepted with none.
  EXPECT_EQ(put_alpha_shape(V::ImageLuma8, Mode::P, std::nullopt).tag, PutAlphaTag::None);
  EXPECT_EQ(put_alpha_shape(V::ImageRgba8, Mode::CMYK, Mode::CMYK).tag, PutAlphaTag::CmykInput);
  EXPECT_EQ(put_alpha_shape(V::ImageRgb8, Mode::RGB, std::nullopt).pixels_per_block, 4u);
  EXPECT_EQ(put_alpha_shape(V::ImageRgb8, Mode::I, std::nullopt).tag, PutAlphaTag::None);
  // The alpha image must have one channel and the same size as the colour image; the next two
  // checks break the height and then the channel count.
  EXPECT_EQ(put_alpha_data_shape(flat_pixels(4, 2, 3), flat_pixels(4, 2, 1), Mode::RGB, Mode::RGB).tag,
            PutAlphaTag::Plain);
  EXPECT_EQ(put_alpha_data_shape(flat_pixels(4, 2, 3), flat_pixels(4, 3, 1), Mode::RGB, Mode::RGB).tag,
            PutAlphaTag::None);
  EXPECT_EQ(put_alpha_data_shape(flat_pixels(4, 2, 3), flat_pixels(4, 2, 2), Mode::RGB, Mode::RGB).tag,
            PutAlphaTag::None);
}

TEST(SimdPasteAdmission, AlphaCompositeOperands) {
  const struct {
    std::uint32_t w, h;
    Mode operand_mode;
    // The minimum is 8 pixels in the whole image, with an empty image accepted as a special case.
    // The 4 x 2 rows do have 8 pixels, so their refusal comes from the operand's mode.
    bool want;
  } cases[] = {{7, 1, Mode::RGBA, false}, {8, 1, Mode::RGBA, true}, {0, 0, Mode::RGBA, true},
               {4, 2, Mode::RGBa, false}, {4, 2, Mode::RGBX, false}};
  for (const auto& c : cases)
    EXPECT_EQ(simd_alpha_composite_operands_supported(flat_pixels(c.w, c.h, 4),
                                                      operand(c.w, c.h, 4, c.operand_mode), Mode::RGBA),
              c.want)
        << c.w << "x" << c.h << " " << quarne::testing::mode_name(c.operand_mode);
  EXPECT_FALSE(simd_alpha_composite_operands_supported(flat_pixels(8, 1, 4), operand(8, 1, 4, Mode::RGBA), Mode::CMYK));
  // Both images hold 8 pixels, so this shows that width and height are compared and not just the
  // pixel count.
  EXPECT_FALSE(simd_alpha_composite_operands_supported(flat_pixels(8, 1, 4), operand(4, 2, 4, Mode::RGBA), Mode::RGBA));
  EXPECT_TRUE(simd_alpha_composite_operands_supported(flat_pixels(8, 1, 2), operand(8, 1, 2, Mode::LA), std::nullopt));
  // Three channels carry no alpha to composite with, whereas the LA pair above does.
  EXPECT_FALSE(simd_alpha_composite_operands_supported(flat_pixels(8, 1, 3), operand(8, 1, 3, Mode::RGB), std::nullopt));
}

TEST(SimdPasteAdmission, CompositePlan) {
  const auto image = flat_pixels(10, 10, 3);
  const auto plan = native_composite_plan_for_image(image, operand(10, 10, 3, Mode::RGB),
                                                    operand(10, 10, 1, Mode::L), 0, std::nullopt);
  EXPECT_EQ(plan.kind, PasteKind::Masked);
  EXPECT_EQ(plan.region, (NativePasteRegion{0, 0, 0, 0, 10, 10}));
  // Sizes that differ: the overlap of all three, with the current image and
  // the mask read packed to its width.
  const auto overlap = native_composite_plan_for_image(image, operand(12, 7, 3, Mode::RGB),
                                                       operand(9, 11, 1, Mode::L), 0, std::nullopt);
  EXPECT_EQ(overlap.kind, PasteKind::Masked);
  // The smallest extent wins on each axis: min(10, 12, 9) = 9 columns and min(10, 7, 11) = 7 rows.
  EXPECT_EQ(overlap.region, (NativePasteRegion{0, 0, 0, 0, 9, 7}));
  EXPECT_EQ(std::pair(overlap.src_width, overlap.src_height), std::pair(9ul, 7ul));
  const struct {
    Mode image2_mode;
    unsigned mask_c;
    Mode mask_mode;
    std::uint8_t flag;
    // A 9-wide mask against 10-wide images is accepted here because composite works on the
    // overlap; a paste refuses a mask of another size.
    std::uint32_t mask_w;
    PasteKind kind;
  } cases[] = {
      {Mode::RGB, 2, Mode::LA, 0, 10, PasteKind::None},  {Mode::RGB, 1, Mode::L, 1, 10, PasteKind::None},
      {Mode::RGB, 4, Mode::RGBa, 1, 10, PasteKind::Masked}, {Mode::RGB, 1, Mode::One, 0, 10, PasteKind::Bilevel},
      {Mode::RGB, 1, Mode::L, 0, 9, PasteKind::Masked},  {Mode::HSV, 1, Mode::L, 0, 10, PasteKind::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_composite_plan_for_image(image, operand(10, 10, 3, c.image2_mode),
                                              operand(c.mask_w, 10, c.mask_c, c.mask_mode), c.flag,
                                              std::nullopt)
                  .kind,
              c.kind)
        << quarne::testing::mode_name(c.mask_mode);
}

TEST(SimdPasteAdmission, Copies) {
  const struct {
    std::size_t from, to;
    // Blocks, then tail bytes. 35 bytes are two full 16-byte blocks and 3 bytes over; the partial
    // step counts as a third block and its 3 bytes also as tail. Unequal lengths give no counts at
    // all.
    std::optional<CopyCounts> want;
  } cases[] = {{35, 35, CopyCounts{3, 3}}, {32, 32, CopyCounts{2, 0}}, {35, 36, std::nullopt},
               {0, 0, CopyCounts{0, 0}}};
  for (const auto& c : cases) {
    const Bytes src = testing::noise(c.from, 1);
    // Zero-filled, so a match with the noise can only come from the copy.
    Bytes dst(c.to, 0);
    EXPECT_EQ(copy_native_bytes(src, dst), c.want) << c.from;
    if (c.want) {
      EXPECT_EQ(dst, src);
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
