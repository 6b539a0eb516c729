// The native byte-operation, composite and put-alpha paths on the fake
// layer: admission, word grids, plans, refusals before device work, the
// error texts and the resource records with and without mapped buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>

#include "gpu_fake_layer.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/native/byte_ops.h"
#include "quarne/compute/pool_gpu/native/composite.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;
using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using K = ZudError::Kind;
using V = DynamicVariant;

struct Telemetry {
  // Turning telemetry on returns the previous setting, which the destructor puts back, so a guard
  // used while telemetry is already enabled leaves it enabled.
  bool was = set_pipeline_telemetry(true);
  // This also runs when a failed ASSERT leaves the test early. The pending record and the dispatch
  // count are taken and dropped before the old setting returns, so what this scope measured does
  // not reach the next reader.
  ~Telemetry() {
    (void)take_pipeline_resource_telemetry();
    (void)take_pipeline_dispatch_count();
    set_pipeline_telemetry(was);
  }
};

// ASSERT_FALSE returns from this helper alone, which keeps r.error() from being read on a success;
// the calling test goes on to its next check. The message is compared as a whole, so rewording an
// error text in the library means changing it here too.
template <class R>
void expect_error(const R& r, K kind, std::string_view text) {
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind, kind) << r.error().message;
  EXPECT_EQ(r.error().message, text);
}

using quarne::testing::shared_copy;

// The expected counts follow from workgroups of 16 × 16 words: 1024 words across give 1024 / 16 =
// 64 groups, 16 rows still fit one group down, and the 17th row needs a second. Under 1024 words
// the row is as long as the word count.
TEST(GpuNativeByteOps, WordGridRowsOfAtMost1024Words) {
  struct Row {
    std::uint64_t bytes;
    std::uint32_t words, w, h, gx, gy;
  };
  // 4096 bytes fill one row exactly; 4100 bytes are 1025 words, so a single extra word opens a
  // second row while the row length stays 1024.
  for (const Row r : {Row{5, 2, 2, 1, 1, 1}, Row{4096, 1024, 1024, 1, 64, 1},
                      Row{4100, 1025, 1024, 2, 64, 1}, Row{4 * 1024 * 16, 16384, 1024, 16, 64, 1},
                      Row{4 * 1024 * 17, 17408, 1024, 17, 64, 2}}) {
    const NativeByteGrid g = native_byte_grid(r.bytes);
    // Integer division rounds up to whole words: 5 bytes give (5 + 3) / 4 * 4 = 8, and 4096 stays
    // 4096.
    EXPECT_EQ(g.padded_size, (r.bytes + 3) / 4 * 4);
    EXPECT_EQ(g.word_count, r.words);
    EXPECT_EQ(g.row_words, r.w);
    EXPECT_EQ(g.rows, r.h);
    EXPECT_EQ(g.workgroups_x, r.gx) << r.bytes;
    EXPECT_EQ(g.workgroups_y, r.gy) << r.bytes;
  }
}

TEST(GpuNativeByteOps, AdmissionTable) {
  const DynamicImage dummy = make<raster::Luma8Buffer>(1, 1, {0});
  // One 1 × 1 "L" operand serves the two-image rows, although they ask about 3 × 2 images of up to
  // four channels. The admitted rows therefore also state that admission does not compare the
  // operand's size or storage; a differing size is refused later, by the executor.
  const SharedImage other = shared_copy(dummy);
  struct Row {
    PipelineOp op;
    V storage;
    std::optional<Mode> mode;
    // An empty value here means the operation is refused, while an empty mode above means the
    // caller names no mode.
    std::optional<std::uint32_t> channels;
  };
  // Many rows come in pairs that differ in one thing. Posterize is refused at 0 and at 9 bits, on
  // either side of the range 1 to 8. LogicalXor needs the mode "1" to be named, since "L" storage
  // alone does not tell. PutAlpha carries a mode of its own: LA passes without an image mode, PA
  // passes once the image says PA too.
  const std::vector<Row> rows = {
      {op::Invert{}, V::ImageLuma8, Mode::P, 1},
      {op::Invert{}, V::ImageLumaA8, std::nullopt, 2},
      {op::Invert{}, V::ImageRgba8, Mode::CMYK, std::nullopt},
      {op::InvertChops{}, V::ImageLuma8, Mode::P, 1},
      {op::InvertChops{}, V::ImageLuma8, std::nullopt, std::nullopt},
      {op::Posterize{8}, V::ImageRgb8, Mode::RGB, 3},
      {op::Posterize{0}, V::ImageLuma8, Mode::L, std::nullopt},
      {op::Posterize{9}, V::ImageLuma8, Mode::L, std::nullopt},
      {op::Solarize{3}, V::ImageLumaA8, Mode::LA, std::nullopt},
      {op::Multiply{other}, V::ImageRgba8, Mode::RGBX, 4},
      {op::Multiply{other}, V::ImageRgba8, Mode::I, std::nullopt},
      {op::SoftLight{other}, V::ImageLumaA8, Mode::PA, 2},
      {op::LogicalXor{other}, V::ImageLuma8, Mode::One, 1},
      {op::LogicalXor{other}, V::ImageLuma8, std::nullopt, std::nullopt},
      {op::LogicalAnd{other}, V::ImageLuma8, Mode::L, std::nullopt},
      {op::Duplicate{}, V::ImageRgba8, Mode::F, 4},
      {op::Brightness{0.0}, V::ImageLumaA8, Mode::LA, 2},
      {op::Brightness{-3.0}, V::ImageRgb8, Mode::RGB, 3},
      {op::Brightness{16843.01}, V::ImageLuma8, Mode::L, std::nullopt},
      {op::Brightness{std::numeric_limits<double>::infinity()}, V::ImageLuma8, Mode::L, std::nullopt},
      {op::Brightness{1.0}, V::ImageRgba8, Mode::RGBA, std::nullopt},
      {op::AlphaComposite{other, {}}, V::ImageRgba8, Mode::RGBA, 4},
      {op::AlphaComposite{other, {0, 0, 1, 0}}, V::ImageRgba8, Mode::RGBA, std::nullopt},
      {op::AlphaComposite{other, {}}, V::ImageRgb8, Mode::RGB, std::nullopt},
      {op::BlendModule{0.5, other}, V::ImageLumaA8, Mode::La, 2},
      {op::PutAlpha{9, quarne::Mode::LA}, V::ImageLumaA8, std::nullopt, 2},
      {op::PutAlpha{9, quarne::Mode::PA}, V::ImageLumaA8, std::nullopt, std::nullopt},
      {op::PutAlpha{9, quarne::Mode::PA}, V::ImageLumaA8, Mode::PA, 2},
      {op::PutAlpha{9, quarne::Mode::RGB}, V::ImageLumaA8, Mode::LA, std::nullopt},
      {op::Add{1.0, 0.0, other}, V::ImageLuma8, Mode::L, std::nullopt},
  };
  // The optionals are compared whole, so a row that expects a refusal fails if a channel count
  // comes back, and the reverse.
  for (const Row& r : rows)
    EXPECT_EQ(gpu_native_byte_op_channels(r.op, r.storage, 3, 2, r.mode), r.channels)
        << variant_key(r.op) << " " << quarne::testing::mode_name(r.mode);
  // "Sized" rows refuse an image without pixels; the others do not ask.
  EXPECT_FALSE(gpu_native_byte_op_channels(op::Duplicate{}, V::ImageLuma8, 0, 2, Mode::L));
  EXPECT_TRUE(gpu_native_byte_op_channels(op::Invert{}, V::ImageLuma8, 0, 2, Mode::L));
}

// The fake device and the working set are shared down the test, so the order matters: refusals
// that need no device failure come first, then a failure switch is set and cleared before the next
// one. The workgroup limit is lowered last and stays lowered.
TEST(GpuNativeByteOps, RefusalsAndErrorsBeforeAndDuringDeviceWork) {
  FakeGpu gpu;
  FakeDevice& dev = *gpu.device;
  const DynamicImage l = make<raster::Luma8Buffer>(5, 1, {1, 2, 3, 4, 5});
  // Six bytes pad to the same 8 as five, so either image fits the two-word set and the refusal can
  // come from the differing size alone.
  const DynamicImage wide = make<raster::Luma8Buffer>(6, 1, {1, 2, 3, 4, 5, 6});
  // Five bytes pad to 8, which is two words: the smallest set with which the cases below get past
  // the working-set check.
  auto set = gpu.inner.acquire_buffers(2);
  ASSERT_TRUE(set);
  const std::string layout = "GPU native byte operation layout mismatch";
  // A second image of another size; an operand the operation does not take.
  expect_error(execute_native_byte_op(gpu.inner, op::Multiply{}, l, &wide, 1, Mode::L, false, *set),
               K::InternalError, layout);
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, &l, 1, Mode::L, false, *set),
               K::InternalError, layout);
  // The seventh argument is true here. Multiply runs with it in the resource record test, where
  // two fused operations are counted; Screen is refused with it even though image and operand
  // agree.
  expect_error(execute_native_byte_op(gpu.inner, op::Screen{}, l, &l, 1, Mode::L, true, *set),
               K::InternalError, layout);
  expect_error(execute_native_byte_op(gpu.inner, op::Multiply{}, l, nullptr, 1, Mode::L, false, *set),
               K::InternalError, layout);
  // The storage has one channel but the call announces three.
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, nullptr, 3, Mode::L, false, *set),
               K::InternalError, layout);
  // Admission already refuses this factor, but the executor can be called directly, as here, and
  // checks again. The kind is ValueError, unlike the layout mismatches above.
  expect_error(execute_native_byte_op(gpu.inner, op::Brightness{16843.01}, l, nullptr, 1, Mode::L,
                                      false, *set),
               K::ValueError, "GPU native brightness factor is not exact");
  // Image, operand and channel count agree, so the layout check lets this through and the refusal
  // is about the operation itself, with its own text.
  expect_error(execute_native_byte_op(gpu.inner, op::Grayscale{}, l, &l, 1, Mode::L, false, *set),
               K::InternalError, "unsupported native binary GPU operation");
  // One word is half of what the padded image needs.
  auto small = gpu.inner.acquire_buffers(1);
  ASSERT_TRUE(small);
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, nullptr, 1, Mode::L, false, *small),
               K::InternalError, "GPU native byte operation exceeds its working set");
  // Device failures are errors, never aborts.
  dev.refuse_views = true;
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, nullptr, 1, Mode::L, false, *set),
               K::InternalError, "GPU native byte operation staging allocation failed");
  // Left on, this switch would still stop the run at the staging upload, and the readback failure
  // below would not be reached.
  dev.refuse_views = false;
  dev.refuse_mapped_view = true;
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, nullptr, 1, Mode::L, false, *set),
               K::InternalError, "GPU native byte operation readback length mismatch");
  dev.refuse_mapped_view = false;
  // Even a two-word image needs one workgroup, so a limit of 0 refuses it.
  dev.device_limits.max_compute_workgroups_per_dimension = 0;
  expect_error(execute_native_byte_op(gpu.inner, op::Invert{}, l, nullptr, 1, Mode::L, false, *set),
               K::ValueError, "GPU native byte operation exceeds adapter workgroup limit");
}

TEST(GpuNativeByteOps, ResourceRecordsWithAndWithoutMappedBuffers) {
  const DynamicImage l = make<raster::Luma8Buffer>(5, 1, {1, 2, 3, 4, 5});
  for (bool mapped : {false, true}) {
    // A fresh fake device in each pass keeps buffers made without mapping out of the mapped pass.
    FakeGpu gpu(mapped);
    Telemetry tel;
    auto set = gpu.inner.acquire_buffers(2);
    ASSERT_TRUE(set);
    auto r = execute_native_byte_op(gpu.inner, op::Multiply{}, l, &l, 1, Mode::L, true, *set);
    ASSERT_TRUE(r) << r.error().message;
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // Five bytes count as their padded 8. The operand is the same size but is not part of the
    // upload figure; it appears as auxiliary bytes alone.
    EXPECT_EQ(rec->upload_bytes, 8u);
    EXPECT_EQ(rec->readback_bytes, 8u);
    EXPECT_EQ(rec->auxiliary_bytes, 8u);
    EXPECT_EQ(rec->parameter_bytes, 16u);
    // This is the image operation plus the one requested by the true flag in the call above.
    EXPECT_EQ(rec->fused_operation_count, 2u);
    // Upload, staging copy and copy out; the mapped upload and the mapped
    // readback each save one.
    EXPECT_EQ(rec->full_frame_copy_count, mapped ? 1u : 3u);
    EXPECT_EQ(take_pipeline_dispatch_count(), 1u);
    if (mapped) { EXPECT_TRUE(set->mapped_upload); }
    // The parameter sizes of the other shader groups.
    for (const auto& [op, bytes] : {std::pair{PipelineOp(op::Solarize{9}), 20u},
                                    std::pair{PipelineOp(op::Brightness{2.0}), 32u}}) {
      // The same working set serves these runs. Each of them writes a new record, which must be
      // taken before the next run to pair the parameter size with its operation.
      ASSERT_TRUE(execute_native_byte_op(gpu.inner, op, l, nullptr, 1, Mode::L, false, *set));
      EXPECT_EQ(take_pipeline_resource_telemetry()->parameter_bytes, bytes);
    }
  }
}

// A layout is packed into one number: 1 in the low byte, then the image's channels, the mask's
// channels and the index of the mask byte to read. RGBA through an RGBA mask gives 1, 4, 4, 3, or
// 0x03040401. The low 1 keeps an admitted layout apart from 0, which means refused.
TEST(GpuNativeComposite, LayoutAdmissionAndGrid) {
  const DynamicImage l = make<raster::Luma8Buffer>(2, 1, {1, 2});
  const DynamicImage rgba = make<raster::Rgba8Buffer>(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  const DynamicImage la = make<raster::LumaA8Buffer>(2, 1, {1, 2, 3, 4});
  const Image l_img = Image::from_dynamic(*l.clone());
  const Image rgba_img = Image::from_dynamic(*rgba.clone());
  const Image la_img = Image::from_dynamic(*la.clone());
  // The bytes are those of l; the second argument alone makes this a "1" image, so the cases below
  // differ by mode and not by storage.
  const Image one_img = Image::from_dynamic(*l.clone(), quarne::Mode::One);
  EXPECT_EQ(gpu_native_composite_layout(l, Mode::L, l_img, l, l_img, l, false), 1u | 1u << 8 | 1u << 16);
  EXPECT_EQ(gpu_native_composite_layout(l, std::nullopt, l_img, l, one_img, l, false),
            1u | 1u << 8 | 1u << 16);
  EXPECT_EQ(gpu_native_composite_layout(rgba, Mode::RGBA, rgba_img, rgba, rgba_img, rgba, true),
            1u | 4u << 8 | 4u << 16 | 3u << 24);
  // An LA mask is read at byte 1 of its two, its alpha.
  EXPECT_EQ(gpu_native_composite_layout(l, Mode::L, l_img, l, la_img, la, true),
            1u | 1u << 8 | 2u << 16 | 1u << 24);
  // An RGBA mask without the flag, a "1" image, an operand of another mode.
  EXPECT_EQ(gpu_native_composite_layout(l, Mode::L, l_img, l, rgba_img, rgba, false), 0u);
  EXPECT_EQ(gpu_native_composite_layout(l, Mode::One, one_img, l, l_img, l, false), 0u);
  EXPECT_EQ(gpu_native_composite_layout(l, Mode::L, one_img, l, l_img, l, false), 0u);
  EXPECT_EQ(gpu_native_composite_layout(rgba, Mode::RGBA, la_img, la, l_img, l, false), 0u);

  // 5 "L" pixels: 2 words, 1 workgroup; 70,000 workgroups under a limit of
  // 65,535 fold into 65,535 × 2.
  auto g = native_composite_grid(2, 65'535);
  ASSERT_TRUE(g);
  EXPECT_EQ((std::tuple{g->groups, g->x, g->y}), (std::tuple{1ull, 1u, 1u}));
  // A workgroup takes 64 words. Two rows of 65,535 offer more places than the 70,000 groups need,
  // so the group count is kept apart from x times y.
  g = native_composite_grid(70'000ull * 64, 65'535);
  ASSERT_TRUE(g);
  EXPECT_EQ((std::tuple{g->groups, g->x, g->y}), (std::tuple{70'000ull, 65'535u, 2u}));
  // These words need 65,536 full rows of 65,535 groups, one row more than the limit allows.
  EXPECT_FALSE(native_composite_grid(65'536ull * 65'535 * 64, 65'535));
  EXPECT_FALSE(native_composite_grid(2, 0));
}

TEST(GpuNativeComposite, CoverageCountsWorkgroupsAndCopiesFollowTheStagingBuffer) {
  // The exchange hands back the old switch, which the last line of the test restores.
  const bool was = GPU_SHADER_COVERAGE_ENABLED.exchange(true);
  (void)GPU_SHADER_COVERAGE.get();
  {
    // The surrounding block releases the mutex before the composites run; the records are read
    // again under a new lock at the end.
    std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex);
    GPU_SHADER_COVERAGE.get().records.clear();
  }
  // 10 workgroups of 64 words under a limit of 7: a 7 × 2 grid.
  const std::uint32_t n = 10 * 64 * 4 - 3;
  const DynamicImage a = make<raster::Luma8Buffer>(n, 1, std::vector<std::uint8_t>(n, 1));
  for (bool mapped : {false, true}) {
    FakeGpu gpu(mapped);
    gpu.device->device_limits.max_compute_workgroups_per_dimension = 7;
    Telemetry tel;
    auto set = gpu.inner.acquire_buffers(640);
    ASSERT_TRUE(set);
    auto r = execute_native_composite(gpu.inner, a, a, a, 1, 1, 0, *set);
    ASSERT_TRUE(r) << r.error().message;
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // Here the upload figure covers both images and the mask, and the auxiliary figure repeats two
    // of those three. The byte operations above leave their operand out of the upload figure.
    EXPECT_EQ(rec->upload_bytes, 3u * 2560);
    EXPECT_EQ(rec->auxiliary_bytes, 2u * 2560);
    EXPECT_EQ(rec->parameter_bytes, 32u);
    EXPECT_EQ(rec->full_frame_copy_count, mapped ? 3u : 4u);
    // A limit of 3 allows at most 3 × 3 = 9 workgroups, one fewer than the 10 needed.
    gpu.device->device_limits.max_compute_workgroups_per_dimension = 3;
    expect_error(execute_native_composite(gpu.inner, a, a, a, 1, 1, 0, *set), K::ValueError,
                 "GPU native composite exceeds adapter workgroup grid limit");
    // The limit is still 3, yet the layout error is the one reported: the two mask channels
    // announced for a one-channel mask are checked before the grid.
    expect_error(execute_native_composite(gpu.inner, a, a, a, 1, 2, 0, *set), K::InternalError,
                 "GPU native composite layout mismatch");
  }
  std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex);
  const auto& rec = GPU_SHADER_COVERAGE.get().records.at(
      {"__internal_composite_native", "composite_native.wgsl"});
  // One dispatch for each pass of the loop; the refused runs add nothing.
  EXPECT_EQ(rec.dispatches, 2u);
  EXPECT_EQ(rec.workgroups, 20u);  // 10 a dispatch, not 7 × 2
  GPU_SHADER_COVERAGE.get().records.clear();
  GPU_SHADER_COVERAGE_ENABLED = was;
}

// For 3 × 1 RGB with a mask, 9 image bytes pad to 12, 3 mask bytes pad to 4, and three output
// pixels take 12 bytes. With a constant alpha the mask sizes are 0; 17 × 2 pixels give 102 bytes
// padded to 104, 136 output bytes, and two workgroups across for the 17 columns.
TEST(GpuNativePutAlpha, PlansAndCopyCounts) {
  const DeviceLimits limits;
  auto rgb = plan_native_rgb_put_alpha_data_dispatch(3, 1, limits);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(*rgb, (NativePutAlphaPlan{9, 12, 3, 4, 12, 12, 1, 1}));
  auto rgba = plan_native_rgba_put_alpha_data_dispatch(3, 1, limits);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(*rgba, (NativePutAlphaPlan{12, 12, 3, 4, 12, 0, 1, 1}));
  auto constant = plan_native_rgb_put_alpha_dispatch(17, 2, limits);
  ASSERT_TRUE(constant);
  EXPECT_EQ(*constant, (NativePutAlphaPlan{102, 104, 0, 0, 136, 136, 2, 1}));
  EXPECT_FALSE(plan_native_rgb_put_alpha_dispatch(0, 2, limits));
  DeviceLimits tight;
  // One byte less than the 12 that the padded image needs.
  tight.max_storage_buffer_binding_size = 11;
  EXPECT_FALSE(plan_native_rgb_put_alpha_data_dispatch(3, 1, tight));
  // Starting again from the defaults leaves the workgroup count as the one tight limit.
  tight = DeviceLimits{};
  tight.max_compute_workgroups_per_dimension = 1;
  EXPECT_FALSE(plan_native_rgba_put_alpha_data_dispatch(17, 1, tight));

  const DynamicImage im = make<raster::Rgb8Buffer>(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const DynamicImage mask = make<raster::Luma8Buffer>(3, 1, {10, 20, 30});
  for (bool mapped : {false, true}) {
    FakeGpu gpu(mapped);
    Telemetry tel;
    // Three words hold three RGBA pixels, the whole output.
    auto set = gpu.inner.acquire_buffers(3);
    ASSERT_TRUE(set);
    ASSERT_TRUE(execute_native_rgb_put_alpha_data(gpu.inner, im, mask, *rgb, *set));
    auto rec = take_pipeline_resource_telemetry();
    EXPECT_EQ((std::tuple{rec->upload_bytes, rec->auxiliary_bytes, rec->readback_bytes,
                          rec->parameter_bytes, rec->full_frame_copy_count}),
              (std::tuple{12ull, 4ull, 12ull, 16ull, mapped ? 2ull : 3ull}));
    ASSERT_TRUE(execute_native_rgb_put_alpha(gpu.inner, im, 5,
                                             *plan_native_rgb_put_alpha_dispatch(3, 1, limits),
                                             *set));
    rec = take_pipeline_resource_telemetry();
    EXPECT_EQ(rec->full_frame_copy_count, mapped ? 1u : 2u);
    EXPECT_EQ(rec->auxiliary_bytes, 0u);
    // Layout and storage refusals.
    expect_error(execute_native_rgb_put_alpha_data(gpu.inner, mask, mask, *rgb, *set),
                 K::InternalError, "GPU native RGB PutAlphaData requires RGB and L storage");
    expect_error(execute_native_rgba_put_alpha_data(gpu.inner, im, mask, *rgba, *set),
                 K::InternalError, "GPU native RGBA PutAlphaData requires RGBA and L storage");
    // This plan was made for 17 × 2 pixels and the image has 3 × 1, so an executor must not take a
    // plan's sizes on trust.
    expect_error(execute_native_rgb_put_alpha(gpu.inner, im, 5, *constant, *set),
                 K::InternalError, "GPU native RGB PutAlpha layout mismatch");
    gpu.device->refuse_views = true;
    expect_error(execute_native_rgb_put_alpha_data(gpu.inner, im, mask, *rgb, *set),
                 K::InternalError, "GPU native channel staging allocation failed");
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
