// Plans of the native RGB crop, RGB merge, HSV pad and the paste family:
// which boxes, sizes and layouts they admit, what they read back and how the masked paste folds a
// large grid into two dimensions within the device's workgroup limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/native/hsv_pad.h"
#include "quarne/compute/pool_gpu/native/paste.h"
#include "quarne/compute/pool_gpu/native/rgb_crop.h"
#include "quarne/compute/pool_gpu/native/rgb_merge.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::testing::make;

// Limits wide enough that most refusals below come from the layout and not from the device. The
// workgroup limit stays at 65,535, which the masked paste test relies on to refuse a row of 65,536
// groups.
DeviceLimits roomy() {
  DeviceLimits l;
  l.max_storage_buffer_binding_size = std::uint64_t{1} << 30;
  l.max_buffer_size = std::uint64_t{1} << 30;
  l.max_compute_workgroups_per_dimension = 65'535;
  return l;
}

template <class B>
DynamicImage flat(std::uint32_t w, std::uint32_t h) {
  // The size is computed as std::size_t, so a large image does not overflow 32 bits. The fill
  // value 7 is nonzero, which lets later tests tell image bytes from zero padding.
  return make<B>(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * B::CHANNELS, 7));
}

using quarne::testing::shared;

TEST(GpuNativeRgbCrop, BoxesAndReadbackSizes) {
  const DeviceLimits l = roomy();
  // A 1 × 1 crop reads back one word and keeps three bytes.
  auto one = plan_gpu_native_rgb_crop(37, 23, 7, 7, 8, 8, l);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->output_bytes, 3u);
  EXPECT_EQ(one->output_buffer_size, 4u);
  EXPECT_EQ(one->output_word_count, 1u);
  // The whole source is uploaded for a crop of any size: 37 * 23 * 3 = 2553 bytes, padded to 2556.
  EXPECT_EQ(one->source_buffer_size, (37u * 23 * 3 + 3) / 4 * 4);
  // Four pixels fill exactly three words.
  auto four = plan_gpu_native_rgb_crop(37, 23, 0, 0, 4, 1, l);
  ASSERT_TRUE(four);
  // Four pixels of three bytes end exactly on a word, so nothing is added, and they form one pixel
  // group.
  EXPECT_EQ(four->output_buffer_size, 12u);
  EXPECT_EQ(four->output_pixel_groups, 1u);
  // Boxes touching the right and bottom edges are admitted; one past is not.
  EXPECT_TRUE(plan_gpu_native_rgb_crop(37, 23, 30, 20, 37, 23, l));
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, 30, 20, 38, 23, l));
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, 0, 20, 37, 24, l));
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, 5, 0, 5, 4, l));  // left = right
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, 0, 4, 5, 4, l));  // upper = lower
  // A negative coordinate read as unsigned is past every edge.
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, static_cast<std::uint32_t>(-1), 0, 5, 4, l));
  // Past 16,777,216 pixels, or past the device's buffers, stays on the host.
  EXPECT_FALSE(plan_gpu_native_rgb_crop(4097, 4096, 0, 0, 1, 1, l));
  DeviceLimits tight = l;
  tight.max_buffer_size = 1024;
  // The 2 × 2 crop itself needs 12 bytes; it is the 2556-byte source that does not fit into 1024.
  EXPECT_FALSE(plan_gpu_native_rgb_crop(37, 23, 0, 0, 2, 2, tight));
}

TEST(GpuNativeMaskedPaste, GridFoldsOnlyForRgba) {
  const DeviceLimits l = roomy();
  // The mask and the box take the size of the source, so the cases below vary the destination, the
  // source and the mode alone.
  auto plan_for = [&](DynamicImage dest, DynamicImage src, Mode mode) {
    // The size must be read before src is moved into the operation two lines further down.
    const auto [w, h] = src.dimensions();
    op::Paste p;
    p.source = shared(std::move(src), mode);
    p.mask = shared(flat<raster::Luma8Buffer>(w, h));
    p.width = static_cast<std::int32_t>(w);
    p.height = static_cast<std::int32_t>(h);
    const PipelineOp op(std::move(p));
    return plan_native_masked_paste({&op, 1}, dest, mode, l);
  };
  // 4096 × 4096 RGBA: 262,144 workgroups fold to 512 × 512.
  auto rgba = plan_for(flat<raster::Rgba8Buffer>(4096, 4096), flat<raster::Rgba8Buffer>(3, 2),
                       Mode::RGBA);
  ASSERT_TRUE(rgba);
  // 4096 × 4096 pixels at 64 to a workgroup are 262,144 groups, four times the 65,535 a single row
  // allows and a little more; 512 * 512 gives the same number without spare groups.
  EXPECT_EQ(rgba->workgroups_x, 512u);
  EXPECT_EQ(rgba->workgroups_y, 512u);
  EXPECT_EQ(rgba->workgroups, 262'144u);
  // The same size in "L" needs 65,536 workgroups in one row: refused.
  EXPECT_FALSE(plan_for(flat<raster::Luma8Buffer>(4096, 4096), flat<raster::Luma8Buffer>(3, 2),
                        Mode::L));
  // Within the limit the grid stays one row.
  auto small = plan_for(flat<raster::Rgba8Buffer>(100, 10), flat<raster::Rgba8Buffer>(3, 2),
                        Mode::RGBA);
  ASSERT_TRUE(small);
  // 1000 pixels at 64 to a workgroup round up to 16 groups.
  EXPECT_EQ(small->workgroups_x, 16u);
  EXPECT_EQ(small->workgroups_y, 1u);
  // Five RGB pixels: one invocation for four pixels each, 16 bytes read back.
  auto five = plan_for(flat<raster::Rgb8Buffer>(5, 1), flat<raster::Rgb8Buffer>(2, 1), Mode::RGB);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->image_bytes, 15u);
  EXPECT_EQ(five->image_buffer_size, 16u);
  EXPECT_EQ(five->mask_buffer_size, 4u);
  // The source's 6 bytes pad to 8 and the mask's 2 bytes pad to 4; the two share one auxiliary
  // buffer.
  EXPECT_EQ(five->auxiliary_size, 12u);
  EXPECT_EQ(five->workgroups, 1u);
  // A mode that the destination's storage does not hold is refused.
  EXPECT_FALSE(plan_for(flat<raster::Rgb8Buffer>(5, 1), flat<raster::Rgb8Buffer>(2, 1), Mode::RGBA));
}

TEST(GpuNativePaste, UnmaskedPlansSizeTheSourceByItsOwnSize) {
  const DeviceLimits l = roomy();
  // A source larger than the destination uploads all of its own bytes; the
  // shader clips per destination pixel.
  auto rgba = plan_gpu_native_rgb_to_rgba_paste(11, 7, 14, 9, l);
  ASSERT_TRUE(rgba);
  // RGBA pixels are whole words, so the destination's 308 bytes need no padding. The source's 378
  // bytes pad to 380, which makes the total upload 688.
  EXPECT_EQ(rgba->destination_bytes, 11u * 7 * 4);
  EXPECT_EQ(rgba->source_bytes, 14u * 9 * 3);
  EXPECT_EQ(rgba->source_buffer_size, (14u * 9 * 3 + 3) / 4 * 4);
  EXPECT_EQ(rgba->total_upload, rgba->destination_bytes + rgba->source_buffer_size);
  auto bytes = plan_gpu_native_byte_paste(11, 7, 14, 9, 3, l);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->destination_buffer_size, (11u * 7 * 3 + 3) / 4 * 4);
  EXPECT_EQ(bytes->source_bytes, 14u * 9 * 3);
  // The destination's 231 bytes become 232, or 58 words; for this path the count follows the
  // destination and not the larger source.
  EXPECT_EQ(bytes->word_count, (11u * 7 * 3 + 3) / 4);
  // Three channels were admitted for the same sizes, four are not.
  EXPECT_FALSE(plan_gpu_native_byte_paste(11, 7, 14, 9, 4, l));
  EXPECT_FALSE(plan_gpu_native_byte_paste(0, 7, 14, 9, 1, l));
  DeviceLimits few = l;
  // With one workgroup allowed, 10,000 bytes in 2,500 words are too many, while the 8 × 8 RGBA
  // destination below fits its 64 pixels into one. A limit of 0 then refuses that one as well.
  few.max_compute_workgroups_per_dimension = 1;
  EXPECT_FALSE(plan_gpu_native_byte_paste(100, 100, 1, 1, 1, few));
  EXPECT_TRUE(plan_gpu_native_rgb_to_rgba_paste(8, 8, 1, 1, few));
  few.max_compute_workgroups_per_dimension = 0;
  EXPECT_FALSE(plan_gpu_native_rgb_to_rgba_paste(8, 8, 1, 1, few));
}

TEST(GpuNativePaste, LayoutsAdmitOnlyMatchingModesAndBoxes) {
  const DynamicImage rgba = flat<raster::Rgba8Buffer>(5, 4);
  const DynamicImage rgb = flat<raster::Rgb8Buffer>(2, 2);
  op::Paste p;
  p.source = shared(flat<raster::Rgb8Buffer>(2, 2));
  // With a 2 × 2 box these offsets put the source wholly above and to the left of the destination.
  // The layout still admits it and hands the negative offsets on unchanged.
  p.left = -3;
  p.top = -2;
  p.width = 2;
  p.height = 2;
  const PipelineOp op(p);
  const auto at = gpu_native_rgb_to_rgba_paste_layout(op, rgba, rgb, Mode::RGBA);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (std::pair<std::int32_t, std::int32_t>{-3, -2}));
  // RGBX shares its storage with RGBA, so it is the mode alone that refuses here. The same holds
  // for HSV against RGB in the byte paste below.
  EXPECT_FALSE(gpu_native_rgb_to_rgba_paste_layout(op, rgba, rgb, Mode::RGBX));
  const auto same = gpu_native_byte_paste_layout(op, flat<raster::Rgb8Buffer>(5, 4), rgb, Mode::RGB);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->channels, 3);
  EXPECT_FALSE(gpu_native_byte_paste_layout(op, flat<raster::Rgb8Buffer>(5, 4), rgb, Mode::HSV));
  op::Paste wrong_box = p;
  // The box must have the source's own size; 3 against 2 would need a resize.
  wrong_box.width = 3;
  EXPECT_FALSE(gpu_native_byte_paste_layout(PipelineOp(wrong_box), flat<raster::Rgb8Buffer>(5, 4),
                                            rgb, Mode::RGB));
  // The masked shader is chosen from mode and channel count together: HSV with three channels uses
  // the RGB shader, although the unmasked byte paste refuses HSV.
  EXPECT_TRUE(gpu_native_masked_byte_paste_shader(Mode::HSV, 3));
  EXPECT_EQ(gpu_native_masked_byte_paste_shader(Mode::HSV, 3)->file,
            "paste_native_masked_rgb.wgsl");
  // A channel count that contradicts the mode finds no shader.
  EXPECT_FALSE(gpu_native_masked_byte_paste_shader(Mode::RGB, 4));
  EXPECT_FALSE(gpu_native_masked_byte_paste_shader(Mode::One, 1));
}

TEST(GpuNativeRgbMerge, PlanSizesAndGrid) {
  auto p = plan_gpu_native_rgb_merge(5, 3, roomy());
  ASSERT_TRUE(p);
  // 15 pixels give planes of 15 bytes padded to 16. The other two planes are joined before
  // padding, so they take 30 bytes padded to 32, not twice 16.
  EXPECT_EQ(p->plane_buffer_size, 16u);
  EXPECT_EQ(p->auxiliary_bytes, 30u);
  EXPECT_EQ(p->auxiliary_buffer_size, 32u);
  EXPECT_EQ(p->output_bytes, 45u);
  EXPECT_EQ(p->output_word_count, 12u);
  EXPECT_EQ(p->pixel_groups, 4u);
  EXPECT_EQ(p->grid_row_length, 16u);
  // Four pixels become three words, so 4 pixel groups need 12 words, as many as the 45 output
  // bytes padded to 48.
  EXPECT_EQ(p->working_words, 12u);
  // 4096 × 4096 needs 16,384 groups of 256 invocations: a grid of 2 rows
  // when at most 8,192 fit a row.
  DeviceLimits l = roomy();
  l.max_compute_workgroups_per_dimension = 8'192;
  auto big = plan_gpu_native_rgb_merge(4096, 4096, l);
  ASSERT_TRUE(big);
  // 16,777,216 pixels make 4,194,304 groups of four, and 256 of those to a workgroup leave 16,384:
  // two rows of 8,192.
  EXPECT_EQ(big->workgroups_x, 8'192u);
  EXPECT_EQ(big->workgroups_y, 2u);
  // One column more than the size admitted above, under limits that are wider still, so the
  // refusal is about the pixel count.
  EXPECT_FALSE(plan_gpu_native_rgb_merge(4097, 4096, roomy()));
  EXPECT_FALSE(plan_gpu_native_rgb_merge(0, 3, roomy()));
}

TEST(GpuNativeHsvPad, AdmitsOnlyPadsThatKeepTheImage) {
  const DeviceLimits l = roomy();
  // The lambda fixes the centring at one half in both directions; size, mode and fill are what the
  // cases vary.
  auto plan = [&](const DynamicImage& im, std::uint32_t w, std::uint32_t h, Mode mode,
                  std::optional<std::uint32_t> fill = std::nullopt) {
    op::Pad pad;
    pad.width = w;
    pad.height = h;
    pad.fill = fill;
    pad.centering = {0.5, 0.5};
    const PipelineOp op(pad);
    return plan_native_hsv_pad_dispatch({&op, 1}, im, mode, l);
  };
  const DynamicImage hsv = flat<raster::Rgb8Buffer>(8, 4);
  auto p = plan(hsv, 8, 10, Mode::HSV);
  ASSERT_TRUE(p);
  // The six spare rows are split evenly by the centring: (10 - 4) / 2 = 3.
  EXPECT_EQ(p->top, 3u);
  EXPECT_EQ(p->fill, 0xFF000000u);  // no fill: zero colour bytes
  EXPECT_EQ(p->input_buffer_size, 96u);
  // 8 × 10 pixels of three bytes are 240 bytes; like the input's 96 they are already whole words.
  EXPECT_EQ(p->output.output_buffer_size, 240u);
  // The same size copies the image.
  auto same = plan(hsv, 8, 4, Mode::HSV, 0x00030201u);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->top, 0u);
  // A fill that is given passes through as it stands, with its top byte 0, unlike the default,
  // whose top byte is 0xFF.
  EXPECT_EQ(same->fill, 0x00030201u);
  EXPECT_FALSE(plan(hsv, 8, 10, Mode::RGB));
  EXPECT_FALSE(plan(hsv, 12, 10, Mode::HSV));  // another width
  EXPECT_FALSE(plan(hsv, 16, 10, Mode::HSV));  // a resize
  EXPECT_FALSE(plan(flat<raster::Rgb8Buffer>(7, 4), 7, 9, Mode::HSV));
  // An input over 64 MiB stays on the host; 48 MiB (16,777,216 pixels) runs.
  EXPECT_FALSE(plan(flat<raster::Rgb8Buffer>(4096, 5462), 4096, 5462, Mode::HSV));
  // A row of 4096 pixels has 12,288 bytes. The 5,462 rows refused above make 67,117,056 bytes,
  // just over the 67,108,864 of 64 MiB; 4,096 rows make 50,331,648. Source and target sizes are
  // equal in both cases, so no padding is involved.
  EXPECT_TRUE(plan(flat<raster::Rgb8Buffer>(4096, 4096), 4096, 4096, Mode::HSV));
}

// The thread's pipeline telemetry on for one scope.
struct TelemetryOn {
  // Keeps the setting found on entry for the destructor.
  bool was = set_pipeline_telemetry(true);
  // The pending record and count are dropped before the setting returns, also when a failed ASSERT
  // ends the test early.
  ~TelemetryOn() {
    (void)take_pipeline_resource_telemetry();
    (void)take_pipeline_dispatch_count();
    set_pipeline_telemetry(was);
  }
};

// Kind and full text are both part of what callers see, so both are compared. A failed
// ASSERT_FALSE ends this helper, not the test that called it, and prevents error() from being read
// on a success.
void expect_error(const Result<DynamicImage>& r, ZudError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, text);
}

TEST(GpuNativeRgbCrop, RecordsCopiesWithAndWithoutMappedOutput) {
  const DynamicImage im = flat<raster::Rgb8Buffer>(5, 3);
  // The box from (1, 1) to (4, 3) is 3 × 2 pixels.
  const auto plan = plan_gpu_native_rgb_crop(5, 3, 1, 1, 4, 3, DeviceLimits{});
  ASSERT_TRUE(plan);
  for (bool mappable : {false, true}) {
    testing::FakeGpu gpu(mappable);
    TelemetryOn tel;
    auto set = gpu.inner.acquire_buffers(plan->working_words);
    ASSERT_TRUE(set);
    // The plan holds the crop's size but the corner is passed again, so a caller must give the
    // same left and top with which it made the plan.
    auto out = execute_native_rgb_crop(gpu.inner, im, 1, 1, *plan, *set);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // The source's 45 bytes are uploaded as 48 and the crop's 18 bytes are read back as 20; the
    // records count padded sizes.
    EXPECT_EQ(rec->upload_bytes, 48u);
    EXPECT_EQ(rec->readback_bytes, 20u);
    EXPECT_EQ(rec->parameter_bytes, 48u);
    EXPECT_EQ(rec->full_frame_copy_count, mappable ? 2u : 3u);
    EXPECT_EQ(set->params.buffer->label(), "gpu_crop_native_rgb_params");
  }
  // The refusals run on a fresh device without telemetry. Its failure switches are set near the
  // end, once the cases that need no device failure are done.
  testing::FakeGpu gpu;
  testing::FakeDevice& dev = *gpu.device;
  auto set = gpu.inner.acquire_buffers(plan->working_words);
  ASSERT_TRUE(set);
  using K = ZudError::Kind;
  expect_error(execute_native_rgb_crop(gpu.inner, flat<raster::Luma8Buffer>(5, 3), 1, 1, *plan,
                                       *set),
               K::InternalError, "GPU native RGB Crop storage variant mismatch");
  auto other = *plan;
  other.crop_width = 5;  // past the right edge from left 1
  // 5 × 2 pixels of three bytes are 30, so the altered plan agrees with itself and the refusal has
  // to come from the right edge: 1 + 5 is past 5.
  other.output_bytes = 30;
  expect_error(execute_native_rgb_crop(gpu.inner, im, 1, 1, other, *set), K::InternalError,
               "GPU native RGB Crop layout mismatch");
  // Left plus the crop width of 3 would wrap to 2 in 32 bits and look like a column inside the
  // image. The overflow has its own text and is a ValueError.
  expect_error(execute_native_rgb_crop(gpu.inner, im, UINT32_MAX, 1, *plan, *set), K::ValueError,
               "GPU native RGB Crop coordinate overflow");
  dev.refuse_views = true;
  expect_error(execute_native_rgb_crop(gpu.inner, im, 1, 1, *plan, *set), K::InternalError,
               "GPU native RGB Crop staging allocation failed");
  // The first switch is cleared so that the run gets past staging and reaches the readback.
  dev.refuse_views = false;
  dev.refuse_mapped_view = true;
  expect_error(execute_native_rgb_crop(gpu.inner, im, 1, 1, *plan, *set), K::InternalError,
               "GPU native RGB Crop readback length mismatch");
}

TEST(GpuNativePaste, RecordsCopiesAndUploadsOnTheFakeLayer) {
  const DynamicImage dest = flat<raster::Rgb8Buffer>(5, 1);
  const DynamicImage src = flat<raster::Rgb8Buffer>(2, 1);
  op::Paste p;
  p.source = shared(flat<raster::Rgb8Buffer>(2, 1));
  p.mask = shared(flat<raster::Luma8Buffer>(2, 1));
  // One of the two source columns falls outside the destination. Clipping does not change the
  // recorded sizes, since the whole source is uploaded.
  p.left = -1;
  p.width = 2;
  p.height = 1;
  const PipelineOp op(p);
  const auto masked = plan_native_masked_paste({&op, 1}, dest, Mode::RGB, DeviceLimits{});
  ASSERT_TRUE(masked);
  const auto bytes = plan_gpu_native_byte_paste(5, 1, 2, 1, 3, DeviceLimits{});
  ASSERT_TRUE(bytes);
  for (bool mappable : {false, true}) {
    testing::FakeGpu gpu(mappable);
    TelemetryOn tel;
    auto set = gpu.inner.acquire_buffers(masked->image_words);
    ASSERT_TRUE(set);
    // Source and mask are not passed here: the plan made from the operation brings them along.
    ASSERT_TRUE(execute_native_masked_byte_paste(gpu.inner, dest, *masked, *set));
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // The masked path counts its auxiliary bytes inside the upload figure as well as on their own;
    // the unmasked path below leaves the source out of it.
    EXPECT_EQ(rec->upload_bytes, 16u + 12u);  // image, then source (8) and mask (4)
    EXPECT_EQ(rec->readback_bytes, 16u);
    EXPECT_EQ(rec->auxiliary_bytes, 12u);
    EXPECT_EQ(rec->full_frame_copy_count, mappable ? 3u : 4u);
    // The mask starts at the source's padded end.
    const auto& aux = static_cast<testing::FakeBuffer&>(*set->batch_img2.buffer).bytes;
    // Six source bytes, two zeros up to the word boundary at byte 8, then two mask bytes and their
    // padding. A shader that looked for the mask at byte 6 would read zeros.
    EXPECT_EQ(std::vector<std::uint8_t>(aux.begin(), aux.begin() + 12),
              (std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0}));
    ASSERT_TRUE(execute_native_byte_paste(gpu.inner, dest, src, -1, 0, *bytes, *set));
    rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->upload_bytes, 16u);  // the source is counted apart
    EXPECT_EQ(rec->auxiliary_bytes, 8u);
    EXPECT_EQ(rec->full_frame_copy_count, mappable ? 2u : 3u);
    // The label is still the masked paste's: the unmasked run needs 8 auxiliary bytes and uses the
    // 12-byte buffer already in the set instead of making its own.
    EXPECT_EQ(set->batch_img2.buffer->label(), "gpu_paste_native_masked_source_mask");
  }
  testing::FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(masked->image_words);
  ASSERT_TRUE(set);
  using K = ZudError::Kind;
  // The plan was made for three channels and the destination has four.
  expect_error(execute_native_byte_paste(gpu.inner, flat<raster::Rgba8Buffer>(5, 1), src, 0, 0,
                                         *bytes, *set),
               K::InternalError, "GPU native Paste storage variant mismatch");
  auto short_plan = *masked;
  // 12 bytes would be four pixels, one fewer than the destination's five.
  short_plan.image_bytes = 12;
  expect_error(execute_native_masked_byte_paste(gpu.inner, dest, short_plan, *set),
               K::InternalError, "GPU native masked Paste layout mismatch");
  // This comes last because the switch stays on for the rest of the device's life.
  gpu.device->refuse_views = true;
  expect_error(execute_native_masked_byte_paste(gpu.inner, dest, *masked, *set), K::InternalError,
               "GPU native masked Paste staging allocation failed");
}

TEST(GpuNativeRgbMerge, RecordsAndBandStorageOnTheFakeLayer) {
  const DynamicImage band0 = flat<raster::Luma8Buffer>(5, 3);
  // The operation holds the list of bands through a shared pointer, so copying the operation does
  // not copy the bands.
  auto bands = std::make_shared<std::vector<Image>>();
  for (int i = 0; i < 3; ++i)
    bands->push_back(Image::from_dynamic(flat<raster::Luma8Buffer>(5, 3)));
  op::Merge merge;
  merge.mode = Mode::RGB;
  merge.mode_text = "RGB";
  merge.bands = bands;
  const PipelineOp op(merge);
  // Admission returns the bands that the executor takes below, next to the first band, which is
  // passed as an image of its own.
  const auto admitted = gpu_native_rgb_luma_merge_bands({&op, 1}, band0, Mode::L);
  ASSERT_TRUE(admitted);
  // The same storage under the name LA is refused, so the mode has to agree as well as the bytes.
  EXPECT_FALSE(gpu_native_rgb_luma_merge_bands({&op, 1}, band0, Mode::LA));
  const auto plan = plan_gpu_native_rgb_merge(5, 3, DeviceLimits{});
  ASSERT_TRUE(plan);
  for (bool mappable : {false, true}) {
    testing::FakeGpu gpu(mappable);
    TelemetryOn tel;
    auto set = gpu.inner.acquire_buffers(plan->working_words);
    ASSERT_TRUE(set);
    auto out = execute_native_rgb_luma_merge(gpu.inner, band0, *admitted, *plan, *set);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->variant(), raster::DynamicVariant::ImageRgb8);
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // The first band goes up as 16 bytes and the other two together as 32. The auxiliary figure
    // repeats those 32.
    EXPECT_EQ(rec->upload_bytes, 16u + 32u);
    EXPECT_EQ(rec->readback_bytes, 48u);
    EXPECT_EQ(rec->auxiliary_bytes, 32u);
    EXPECT_EQ(rec->parameter_bytes, 32u);
    EXPECT_EQ(rec->full_frame_copy_count, mappable ? 3u : 4u);
    // Band 2 follows band 1 at the plane's byte count, not its padded size.
    const auto& aux = static_cast<testing::FakeBuffer&>(*set->batch_img2.buffer).bytes;
    // Band 1 fills bytes 0 to 14 and band 2 bytes 15 to 29. A band 2 placed at the padded size of
    // 16 would leave a zero at byte 15 and the count would fall to 29.
    EXPECT_EQ(std::count(aux.begin(), aux.begin() + 30, 7), 30);
    EXPECT_EQ(aux[30], 0);
  }
  // Bands that say "L" but hold 16-bit samples are refused by the path.
  std::vector<Image> wide;
  // The list has three entries although the first band is passed separately; it is the middle one
  // that carries the wrong storage under an "L" label.
  wide.push_back(Image::from_dynamic(flat<raster::Luma8Buffer>(5, 3)));
  wide.push_back(Image::from_dynamic(
      make<raster::Luma16Buffer>(5, 3, std::vector<std::uint16_t>(15, 7)), quarne::Mode::L));
  wide.push_back(Image::from_dynamic(flat<raster::Luma8Buffer>(5, 3)));
  testing::FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(plan->working_words);
  ASSERT_TRUE(set);
  expect_error(execute_native_rgb_luma_merge(gpu.inner, band0, wide, *plan, *set),
               ZudError::Kind::InternalError,
               "GPU native RGB Merge auxiliary bands must stay in L mode");
  // The list still holds the 16-bit band, yet the error names the first band, so that one is
  // checked before the others.
  expect_error(execute_native_rgb_luma_merge(gpu.inner, flat<raster::Rgb8Buffer>(5, 3), wide,
                                             *plan, *set),
               ZudError::Kind::InternalError,
               "GPU native RGB Merge requires a native L first band");
}

TEST(GpuNativeHsvPad, RecordsOnTheFakeLayer) {
  const DynamicImage hsv = flat<raster::Rgb8Buffer>(8, 2);
  op::Pad pad;
  pad.width = 8;
  pad.height = 4;
  pad.centering = {0.5, 0.5};
  const PipelineOp op(pad);
  const auto plan = plan_native_hsv_pad_dispatch({&op, 1}, hsv, Mode::HSV, DeviceLimits{});
  ASSERT_TRUE(plan);
  // Two spare rows, one of them above the image.
  EXPECT_EQ(plan->top, 1u);
  for (bool mappable : {false, true}) {
    testing::FakeGpu gpu(mappable);
    TelemetryOn tel;
    auto set = gpu.inner.acquire_buffers(plan->output.output_word_count);
    ASSERT_TRUE(set);
    auto out = execute_native_hsv_pad(gpu.inner, hsv, *plan, *set);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{8, 4}));
    auto rec = take_pipeline_resource_telemetry();
    ASSERT_TRUE(rec);
    // 8 × 2 pixels of three bytes go up as 48 bytes and 8 × 4 come back as 96. Both are whole
    // words, so no padding enters the records.
    EXPECT_EQ(rec->upload_bytes, 48u);
    EXPECT_EQ(rec->readback_bytes, 96u);
    EXPECT_EQ(rec->parameter_bytes, 64u);
    EXPECT_EQ(rec->full_frame_copy_count, mappable ? 2u : 3u);
  }
  testing::FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(plan->output.output_word_count);
  ASSERT_TRUE(set);
  // The size matches the plan here, so the storage alone is at odds with it.
  expect_error(execute_native_hsv_pad(gpu.inner, flat<raster::Rgba8Buffer>(8, 2), *plan, *set),
               ZudError::Kind::InternalError, "GPU native HSV Pad requires ImageRgb8 storage");
  // The storage is right but a third row makes 72 bytes, more than the 48 of the plan's input.
  expect_error(execute_native_hsv_pad(gpu.inner, flat<raster::Rgb8Buffer>(8, 3), *plan, *set),
               ZudError::Kind::InternalError,
               "GPU native HSV Pad layout exceeds its checked buffers");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
