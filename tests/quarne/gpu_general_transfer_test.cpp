// The layouts the general GPU road uploads a source in and reads a result
// back from, as the batch's layout facts and its last chunk's plans decide.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quarne/compute/pool_gpu/general_transfer.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using Ops = std::vector<PipelineOp>;

DynamicImage luma(std::uint32_t w, std::uint32_t h) {
  return DynamicImage(std::move(*raster::Luma8Buffer::create(w, h)));
}

TEST(GpuGeneralTransfer, UploadTakesTheFirstLayoutThatApplies) {
  using T = SourceTransport;
  struct Case {
    void (*set)(GpuLayoutFacts&);
    std::optional<Mode> mode;
    T transport;
    std::uint8_t channels;
  };
  const Case cases[] = {
      {[](GpuLayoutFacts&) {}, std::nullopt, T::Standard, 4},
      {[](GpuLayoutFacts& f) { f.output_only_constant = true; }, std::nullopt, T::None, 0},
      // 16-bit words win over every byte layout.
      {[](GpuLayoutFacts& f) { f.native_luma16 = true, f.packed_luma_pad = true; }, Mode::I16B,
       T::Luma16, 0},
      {[](GpuLayoutFacts& f) { f.native_luma16_paste = true; }, std::nullopt, T::Luma16Numeric, 0},
      // Packed filters on LA travel as byte pairs, on L as packed samples.
      {[](GpuLayoutFacts& f) { f.packed_filters = true; }, Mode::LA, T::NativeChannels, 2},
      {[](GpuLayoutFacts& f) { f.packed_filters = true; }, Mode::L, T::PackedLuma, 1},
      {[](GpuLayoutFacts& f) { f.native_convert_l_to_rgba = true; }, std::nullopt, T::PackedLuma, 1},
      {[](GpuLayoutFacts& f) { f.native_colorize = true; }, std::nullopt, T::PackedLuma, 1},
      {[](GpuLayoutFacts& f) { f.native_grayscale_rgb = true; }, std::nullopt, T::NativeChannels, 3},
      {[](GpuLayoutFacts& f) { f.native_extract_band = true, f.extract_band_channels = 4; },
       std::nullopt, T::NativeChannels, 4},
      {[](GpuLayoutFacts& f) { f.sharpness_l_native_switch = true; }, std::nullopt, T::PackedLuma, 1},
      {[](GpuLayoutFacts& f) { f.native_rgb_reduce = true; }, std::nullopt, T::NativeChannels, 3},
      {[](GpuLayoutFacts& f) { f.native_expand_channels = 2; }, std::nullopt, T::NativeChannels, 2},
      {[](GpuLayoutFacts& f) { f.native_cover_channels = 3; }, std::nullopt, T::NativeChannels, 3},
  };
  const DynamicImage image = luma(5, 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    GpuLayoutFacts f;
    cases[i].set(f);
    const SourceUpload u = choose_gpu_source_upload(Ops{op::Duplicate{}}, image, f, cases[i].mode);
    EXPECT_EQ(u.transport, cases[i].transport) << i;
    if (u.transport == T::NativeChannels || u.transport == T::PackedLuma) {
      EXPECT_EQ(u.channels, cases[i].channels) << i;
    }
  }

  // A PutData covering every pixel leaves nothing of the source to upload.
  GpuLayoutFacts put;
  put.packed_luma_put_data = true;
  const auto data = [](std::size_t n) {
    return std::make_shared<const std::vector<std::uint8_t>>(n, 7);
  };
  EXPECT_EQ(choose_gpu_source_upload(Ops{op::PutData{Mode::L, data(15)}}, image, put, Mode::L)
                .transport,
            T::None);
  EXPECT_EQ(choose_gpu_source_upload(Ops{op::PutData{Mode::L, data(14)}}, image, put, Mode::L)
                .transport,
            T::PackedLuma);

  // Only the LA Sharpness carries an absorbed pixel into its upload.
  GpuLayoutFacts sharp;
  sharp.sharpness_la_native_switch = true;
  const SharpnessPutPixel pixel{6, 0xAB34};
  EXPECT_EQ(choose_gpu_source_upload(Ops{op::Sharpness{2.0}}, image, sharp, Mode::LA, pixel).la_patch,
            pixel);
  EXPECT_EQ(choose_gpu_source_upload(Ops{op::Duplicate{}}, image, {}, Mode::LA, pixel).la_patch,
            std::nullopt);
}

TEST(GpuGeneralTransfer, ReadbackLayoutAndBytesFollowTheFactsAndPlans) {
  using T = ResultTransport;
  const Ops dup = {op::Duplicate{}};
  const auto pick = [](const Ops& ops, const GpuLayoutFacts& f, const PreparedParams& p,
                       std::optional<Mode> mode, std::uint32_t w, std::uint32_t h) {
    auto r = choose_gpu_result_readback(ops, f, p, mode, w, h);
    if (!r) throw std::runtime_error(r.error().display());
    return std::tuple(r->transport, r->channels, r->bytes);
  };
  const PreparedParams none;
  EXPECT_EQ(pick(dup, {}, none, std::nullopt, 5, 3), std::tuple(T::Standard, 4, 60u));
  // A grey result leaves as packed samples, rounded up to whole words.
  EXPECT_EQ(pick(Ops{op::Grayscale{}}, {}, none, std::nullopt, 5, 3),
            std::tuple(T::PackedLuma, 1, 16u));
  GpuLayoutFacts la_pad;
  la_pad.packed_la_pad = true;
  EXPECT_EQ(pick(Ops{op::Pad{}}, la_pad, none, Mode::LA, 5, 3),
            std::tuple(T::NativeChannels, 2, 32u));
  GpuLayoutFacts sharp_la;
  sharp_la.sharpness_la_native_switch = true;
  EXPECT_EQ(pick(dup, sharp_la, none, Mode::LA, 5, 3), std::tuple(T::LumaAlphaFromRgba, 4, 60u));

  // The plans' own byte counts come first.
  GpuLayoutFacts rgb;
  rgb.native_rgb_input = true;
  PreparedParams rgb_plan;
  rgb_plan.rgb_plan = NativeOutputLayout{48, 1, 1, 12, NativeGridKind::Folded};
  EXPECT_EQ(pick(Ops{op::Equalize{}}, rgb, rgb_plan, std::nullopt, 5, 3),
            std::tuple(T::NativeChannels, 3, 48u));
  GpuLayoutFacts expand;
  expand.native_expand_channels = 3;
  PreparedParams expand_plan;
  expand_plan.expand_plan = NativeExpandDispatch{56, 1, 1, 16, 14};
  EXPECT_EQ(pick(Ops{op::Expand{}}, expand, expand_plan, std::nullopt, 6, 3),
            std::tuple(T::NativeChannels, 3, 56u));
  // Without its plan a native Expand reads back transport words.
  EXPECT_EQ(pick(Ops{op::Expand{}}, expand, none, std::nullopt, 6, 3),
            std::tuple(T::Standard, 4, 72u));

  // A native Cover reads its rows back through the plan's row layout.
  GpuLayoutFacts cover;
  cover.native_cover_channels = 2;
  PreparedParams cover_plan;
  NativeCoverPackedDispatch plan;
  plan.output_bytes = 4 * 12;
  plan.output_words = 12;
  plan.channels = 2;
  cover_plan.cover_plan = plan;
  auto r = choose_gpu_result_readback(Ops{op::Resize{}}, cover, cover_plan, Mode::LA, 7, 4);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->transport, T::Cover);
  EXPECT_EQ(r->bytes, 48u);
  EXPECT_EQ(r->cover.row_stride_words, 3u);
  EXPECT_EQ(r->cover.total_words, 12u);
  // Rows that do not divide the plan's words are a broken plan.
  auto broken = choose_gpu_result_readback(Ops{op::Resize{}}, cover, cover_plan, Mode::LA, 7, 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "GPU packed Cover readback does not match its row layout");

  // Native bytes whose words do not fit 32 bits.
  PreparedParams big_rgb;
  big_rgb.rgb_plan = NativeOutputLayout{48, 1, 1, 12, NativeGridKind::Folded};
  auto huge = choose_gpu_result_readback(Ops{op::Equalize{}}, rgb, big_rgb, std::nullopt, 100000,
                                         100000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "GPU native RGB readback size overflow");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
