// The native fast-path frame and the flip and transpose paths on the fake
// layer: plans, the error table with injected failures, the mapped upload
// and the resource records.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_fake_layer.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;
using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using K = ZudError::Kind;

// Both checks are non-fatal, so a wrong kind still lets the text be compared. A kind mismatch also
// prints the message, which tells which error came back instead.
void expect_error(const ZudError& e, K kind, std::string_view text) {
  EXPECT_EQ(e.kind, kind) << e.message;
  EXPECT_EQ(e.message, text);
}

// Takes a result instead of a bare error. ASSERT_FALSE returns from this helper when the call
// succeeded, so error() is never read on a value; the calling test itself carries on. The inner
// call picks the plain overload above, because a non-template is preferred on an equal match.
template <class R>
void expect_error(const R& r, K kind, std::string_view text) {
  ASSERT_FALSE(r) << text;
  expect_error(r.error(), kind, text);
}

// Switches the thread's pipeline telemetry on for one test.
struct Telemetry {
  // Holds what set_pipeline_telemetry returned when the switch was made, for the destructor to
  // hand back. Declare the guard before the work to be measured.
  bool was = set_pipeline_telemetry(true);
  // Takes and drops whatever record and dispatch count the test left, so that they do not reach a
  // later test on the same thread, and then hands back the saved setting.
  ~Telemetry() {
    (void)take_pipeline_resource_telemetry();
    (void)take_pipeline_dispatch_count();
    set_pipeline_telemetry(was);
  }
};

// Each check builds its message from the path name P plus a fixed suffix, so the expected texts
// spell out both halves. The 16-byte buffer is the target for the upload and readback parts
// further down.
TEST(GpuNativeFrame, ErrorTableSuffixesFixTheKind) {
  FakeGpu gpu;
  FakeDevice& dev = *gpu.device;
  auto buffer = dev.create_buffer("gpu_buf_a", 16, USAGE_STORAGE);
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  const std::string_view P = "GPU native Paste";

  // Five bytes are given where six are expected; an exact match passes.
  expect_error(check_native_layout(P, bytes, 6), K::InternalError, "GPU native Paste layout mismatch");
  EXPECT_TRUE(check_native_layout(P, bytes, 5));
  // The end of the span must fit a signed 32-bit integer: 2,147,483,000 + 648 is 2,147,483,648,
  // one past the maximum, while + 647 lands exactly on it.
  expect_error(check_native_coordinates(P, 2'147'483'000, 648), K::ValueError,
               "GPU native Paste coordinate overflow");
  EXPECT_TRUE(check_native_coordinates(P, 2'147'483'000, 647));
  // The sum counts, not the extent alone. With a start of -5 the extent may be above the signed
  // maximum: -5 + 2,147,483,652 is 2,147,483,647 and passes, and one more is refused.
  EXPECT_TRUE(check_native_coordinates(P, -5, 2'147'483'652u));
  EXPECT_FALSE(check_native_coordinates(P, -5, 2'147'483'653u));
  // The last argument counts 4-byte words, so 4 words hold 16 bytes: 20 is refused and 16 just
  // fits.
  expect_error(check_native_working_set(P, 20, 4), K::InternalError,
               "GPU native Paste exceeds its working set");
  EXPECT_TRUE(check_native_working_set(P, 16, 4));
  const std::uint64_t sizes[] = {16, 24};
  // Five words are 20 bytes, too few for the 24-byte entry; six words are 24 bytes and take both
  // sizes.
  expect_error(check_native_buffer_limits(P, DeviceLimits{}, 5, sizes), K::ValueError,
               "GPU native Paste exceeds adapter buffer limits");
  EXPECT_TRUE(check_native_buffer_limits(P, DeviceLimits{}, 6, sizes));
  DeviceLimits small;
  small.max_buffer_size = 20;
  // Here six words would hold 24 bytes, so it is the device's 20-byte buffer limit that refuses.
  // The sizes go in the second list, which shows that this list is checked too.
  expect_error(check_native_buffer_limits(P, small, 6, {}, sizes), K::ValueError,
               "GPU native Paste exceeds adapter buffer limits");

  // The padded write: empty, no write area, an area of another length.
  expect_error(native_padded_upload(dev, *buffer, {}, 0, P), K::InternalError,
               "GPU native Paste upload is empty");
  // A 4-byte area cannot hold the 5 source bytes, and the 20-byte area in the next check is larger
  // than the 16-byte buffer. Both give the same length error.
  expect_error(native_padded_upload(dev, *buffer, bytes, 4, P), K::InternalError,
               "GPU native Paste upload length mismatch");
  expect_error(native_padded_upload(dev, *buffer, bytes, 20, P), K::InternalError,
               "GPU native Paste upload length mismatch");
  // The fake now hands out no write view, so arguments that are valid in themselves reach the
  // staging failure. The flag has to be cleared before the successful upload below.
  dev.refuse_views = true;
  expect_error(native_padded_upload(dev, *buffer, bytes, 8, P), K::InternalError,
               "GPU native Paste staging allocation failed");
  dev.refuse_views = false;
  ASSERT_TRUE(native_padded_upload(dev, *buffer, bytes, 8, P));
  // Reads the fake buffer's own storage to show that the three bytes after the five source bytes
  // were written as zeros.
  const auto& b = static_cast<FakeBuffer&>(*buffer).bytes;
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));

  // The readback: an empty or short mapped range is an error, never an abort.
  int shaped = 0;
  // The shaper counts its calls, so the test can tell whether a failed readback got as far as
  // building an image. The 1 × 1 image it returns is not inspected.
  const NativeShaper shape = [&](std::span<const std::uint8_t>) -> Result<DynamicImage> {
    ++shaped;
    return make<raster::Luma8Buffer>(1, 1, {7});
  };
  dev.refuse_mapped_view = true;
  expect_error(readback_with(gpu.inner, 8, *buffer, "GPU native Paste readback length mismatch",
                             shape),
               K::InternalError, "GPU native Paste readback length mismatch");
  // The failed view must still be followed by an unmap, or the staging buffer would stay mapped.
  EXPECT_EQ(dev.unmaps, 1);
  dev.refuse_mapped_view = false;
  // A readback of zero bytes fails before the shaper runs. It adds no unmap either: the count is 1
  // before it and 2 after the one good readback that follows.
  auto empty = readback_with(gpu.inner, 0, *buffer, "unused", shape);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, K::InternalError);
  EXPECT_EQ(shaped, 0);
  ASSERT_TRUE(readback_with(gpu.inner, 8, *buffer, "unused", shape));
  EXPECT_EQ(shaped, 1);
  EXPECT_EQ(dev.unmaps, 2);

  for (NativeFault f : {NativeFault::StorageVariant, NativeFault::WorkgroupLimit,
                        NativeFault::ReadbackLength}) {
    // The message is the given path name followed directly by the fault's suffix, with no
    // separator added between them.
    const ZudError e = native_error("GPU native transpose", f);
    EXPECT_EQ(e.message, "GPU native transpose" + std::string(native_fault_suffix(f)));
  }
  // The kind depends on the fault: passing the workgroup limit is a value error, since the request
  // is too large for the adapter, while the other two are internal errors.
  EXPECT_EQ(native_error("x", NativeFault::StorageVariant).kind, K::InternalError);
  EXPECT_EQ(native_error("x", NativeFault::WorkgroupLimit).kind, K::ValueError);
  EXPECT_EQ(native_error("x", NativeFault::ReadbackLength).kind, K::InternalError);
}

TEST(GpuNativeFlip, LayoutClassesAndPlans) {
  const PipelineOp flip(op::Flip{});
  const PipelineOp mirror(op::Mirror{});
  using V = DynamicVariant;
  struct Case {
    V storage;
    std::optional<Mode> mode;
    // Expected layout class. Class 7 is the answer for input the native flip does not take.
    std::uint8_t cls;
  };
  // Mode and storage must agree. HSV and CMYK get 7 although their storage is an accepted one, and
  // so does LA on single-channel storage. With no mode the storage decides: ImageLuma8 is then
  // classed as L, not as One or P.
  const Case cases[] = {
      {V::ImageLuma8, Mode::One, 0},     {V::ImageLuma8, Mode::L, 1},      {V::ImageLuma8, Mode::P, 2},
      {V::ImageLumaA8, Mode::LA, 3},   {V::ImageLumaA8, Mode::PA, 4},    {V::ImageRgb8, Mode::RGB, 5},
      {V::ImageRgba8, Mode::RGBA, 6},  {V::ImageRgb8, Mode::HSV, 7},     {V::ImageRgba8, Mode::CMYK, 7},
      {V::ImageLuma8, std::nullopt, 1}, {V::ImageLumaA8, std::nullopt, 3},
      {V::ImageRgb8, std::nullopt, 5},  {V::ImageRgba8, std::nullopt, 6},
      {V::ImageLuma16, std::nullopt, 7}, {V::ImageLuma8, Mode::LA, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_native_flip_format({&flip, 1}, c.storage, c.mode), c.cls)
        << static_cast<int>(c.storage) << " " << quarne::testing::mode_name(c.mode);
  // Another operation, or more than one operation, also gives 7, even for two flips of an accepted
  // layout.
  EXPECT_EQ(gpu_native_flip_format({&mirror, 1}, V::ImageLuma8, Mode::L), 7);
  const PipelineOp two[] = {flip, flip};
  EXPECT_EQ(gpu_native_flip_format(two, V::ImageLuma8, Mode::L), 7);

  // The plans below list row bytes, padded bytes in total, words per row, total words and the
  // workgroup counts in x and y. For 5 × 3 at one byte per pixel, 5 bytes round up to 2 words, so
  // 3 rows make 6 words or 24 bytes.
  const DeviceLimits limits;
  // "L" 5 × 3: rows of 5 bytes padded to 8.
  EXPECT_EQ(plan_native_byte_flip_dispatch(5, 3, 1, limits),
            (NativeFlipPlan{5, 24, 2, 6, 1, 1}));
  // "LA" of width 2: whole words, no padding.
  EXPECT_EQ(plan_native_byte_flip_dispatch(2, 3, 2, limits),
            (NativeFlipPlan{4, 12, 1, 3, 1, 1}));
  // 16,777,216 words at most: 4096 × 8192 "LA" fits, one more row does not.
  const auto most = plan_native_byte_flip_dispatch(4096, 8192, 2, limits);
  ASSERT_TRUE(most);
  // A row is 4096 × 2 = 8192 bytes or 2048 words, and 8192 rows give 16,777,216 words. At 64 words
  // per workgroup that is 262,144 groups, more than 4 × 65,535 = 262,140, so a fifth row of groups
  // is needed.
  EXPECT_EQ(most->total_words, 16'777'216u);
  EXPECT_EQ(most->workgroups_x, 65'535u);
  EXPECT_EQ(most->workgroups_y, 5u);
  DeviceLimits big = limits;
  // Both buffer limits are raised far above the frame's size, so the refusal of 8193 rows can only
  // come from the word limit.
  big.max_storage_buffer_binding_size = big.max_buffer_size = 1ull << 40;
  EXPECT_FALSE(plan_native_byte_flip_dispatch(4096, 8193, 2, big));
  EXPECT_FALSE(plan_native_byte_flip_dispatch(0, 3, 1, limits));
  DeviceLimits one = limits;
  // With one workgroup allowed per dimension the plan may cover 64 words. Width 64 needs 16 words
  // × 4 rows = 64; width 65 pads to 68 bytes, so 17 × 4 = 68 words would need a second group.
  one.max_compute_workgroups_per_dimension = 1;
  EXPECT_TRUE(plan_native_byte_flip_dispatch(64, 4, 1, one));   // 64 words
  EXPECT_FALSE(plan_native_byte_flip_dispatch(65, 4, 1, one));  // 68 words
  DeviceLimits binding = limits;
  // The limit applies to the padded size: the 15 pixel bytes would fit in 20, but the padded rows
  // take 24.
  binding.max_storage_buffer_binding_size = 20;
  EXPECT_FALSE(plan_native_byte_flip_dispatch(5, 3, 1, binding));
}

TEST(GpuNativeTranspose, PackedRgbLayoutAndShaderChoice) {
  // The layout lists RGB bytes, those bytes rounded up to a multiple of 4, and workgroups: 5 × 1 ×
  // 3 = 15, rounded to 16. The 513-pixel case needs a second workgroup, so it is refused when the
  // device allows only one.
  EXPECT_EQ(packed_rgb_transpose_layout(5, 1, 65'535), (PackedRgbTransposeLayout{15, 16, 1}));
  EXPECT_EQ(packed_rgb_transpose_layout(10, 7, 65'535), (PackedRgbTransposeLayout{210, 212, 1}));
  EXPECT_EQ(packed_rgb_transpose_layout(513, 1, 65'535), (PackedRgbTransposeLayout{1539, 1540, 2}));
  EXPECT_FALSE(packed_rgb_transpose_layout(513, 1, 1));
  EXPECT_FALSE(packed_rgb_transpose_layout(0, 1, 65'535));
  EXPECT_FALSE(packed_rgb_transpose_layout(16'385, 16'384, 65'535));
  // ROTATE_90 of 10 × 8 gives an 8-wide output: tiled, one workgroup.
  EXPECT_TRUE(native_rgb_transpose_is_tiled(TransposeMethod::Rotate90, 8, 10, 65'535));
  // Changing only the width from 8 to 7, or only the method to Rotate180, loses the tiled path.
  // The last check allows a single workgroup per dimension for an output 32 wide.
  EXPECT_FALSE(native_rgb_transpose_is_tiled(TransposeMethod::Rotate90, 7, 10, 65'535));
  EXPECT_FALSE(native_rgb_transpose_is_tiled(TransposeMethod::Rotate180, 8, 10, 65'535));
  EXPECT_FALSE(native_rgb_transpose_is_tiled(TransposeMethod::Transpose, 32, 10, 1));

  const PipelineOp t(op::Transpose{TransposeMethod::Rotate90});
  using V = DynamicVariant;
  // The final flag stands for a device that can map storage buffers, and without it the answer is
  // no. A missing mode is accepted for RGBA storage, but RGBX is refused although it uses the same
  // storage.
  EXPECT_TRUE(mapped_rgba_transpose_is_supported({&t, 1}, V::ImageRgba8, Mode::RGBA, true));
  EXPECT_TRUE(mapped_rgba_transpose_is_supported({&t, 1}, V::ImageRgba8, std::nullopt, true));
  EXPECT_FALSE(mapped_rgba_transpose_is_supported({&t, 1}, V::ImageRgba8, Mode::RGBA, false));
  EXPECT_FALSE(mapped_rgba_transpose_is_supported({&t, 1}, V::ImageRgba8, Mode::RGBX, true));
  EXPECT_FALSE(mapped_rgba_transpose_is_supported({&t, 1}, V::ImageRgb8, std::nullopt, true));
}

// RGBA words moved as transpose.wgsl moves them, on the host: the fake
// device's stand-in for the shader, reading the bound input, output and
// parameter block.
void host_rgba_transpose(std::vector<FakeBuffer*>& bound, std::uint32_t, std::uint32_t,
                         std::uint32_t) {
  // The block is eight words: p[0] and p[1] are the output's width and height and p[4] is the
  // method number. The other words are not read here.
  std::uint32_t p[8];
  std::memcpy(p, bound[2]->bytes.data(), 32);
  const std::uint32_t w = p[0], h = p[1], op = p[4];
  // These four methods swap the axes, so the source's width is the output's height and the
  // reverse. A 2 × 3 output of method 2 therefore reads a source of 3 × 2.
  const bool swap = op == 2 || op == 4 || op == 5 || op == 6;
  const std::uint32_t iw = swap ? h : w, ih = swap ? w : h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t sx = x, sy = y;
      // Maps an output pixel back to its source pixel. For method 2 with a source 3 wide, output
      // (0, 0) gives sx = 3 - 1 - 0 = 2 and sy = 0. An unlisted number would keep sx = x and sy =
      // y.
      switch (op) {
        case 0: sx = iw - 1 - x; break;
        case 1: sy = ih - 1 - y; break;
        case 2: sx = iw - 1 - y; sy = x; break;
        case 3: sx = iw - 1 - x; sy = ih - 1 - y; break;
        case 4: sx = y; sy = ih - 1 - x; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = iw - 1 - y; sy = ih - 1 - x; break;
      }
      std::memcpy(bound[1]->bytes.data() + 4 * (y * w + x),
                  bound[0]->bytes.data() + 4 * (sy * iw + sx), 4);
    }
}

TEST(GpuNativeTranspose, MappedUploadOwnsAReusedInputBuffer) {
  // The argument asks for a fake device that can map storage buffers; the one built without it at
  // the end of this test is refused.
  FakeGpu gpu(true);
  FakeDevice& dev = *gpu.device;
  dev.kernels["Transpose"] = host_rgba_transpose;
  Telemetry tel;
  std::vector<std::uint8_t> px(3 * 2 * 4);
  // The 24 values run from 0 to 161 in steps of 7 without wrapping, so they are all different and
  // a misplaced byte shows up.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  const DynamicImage im = make<raster::Rgba8Buffer>(3, 2, px);
  const PipelineOp rot(op::Transpose{TransposeMethod::Rotate90});

  // Eight words are 32 bytes, enough for the 24-byte image here and for the 28-byte upload later.
  auto set = gpu.inner.acquire_buffers(8);
  ASSERT_TRUE(set);
  auto out = execute_native_transpose_with_upload(gpu.inner, rot, {&im, std::nullopt}, *set, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  // Output (0, 0) is source (2, 0).
  EXPECT_EQ(std::vector<std::uint8_t>(out->as_bytes().begin(), out->as_bytes().begin() + 4),
            std::vector<std::uint8_t>(px.begin() + 8, px.begin() + 12));
  ASSERT_TRUE(set->mapped_upload);
  EXPECT_EQ(set->mapped_upload->label(), "gpu_mapped_transpose_input");
  EXPECT_EQ(set->mapped_upload->usage(), USAGE_STORAGE | USAGE_MAP_WRITE);
  EXPECT_EQ(set->mapped_upload_size, 24u);
  // Kept only to compare addresses: the same pointer later means that the slot's buffer was reused
  // rather than replaced.
  const GpuBuffer* first = set->mapped_upload.get();
  auto rec = take_pipeline_resource_telemetry();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->parameter_bytes, 32u);
  EXPECT_EQ(rec->upload_bytes, 24u);
  // Mapped upload, mapped output: no frame-sized copy.
  EXPECT_EQ(rec->full_frame_copy_count, 0u);
  EXPECT_EQ(rec->retained_cache_bytes, set->retained_bytes());
  EXPECT_EQ(take_pipeline_dispatch_count(), 1u);

  // Every method through the mapped slot gives the CPU's bytes.
  for (std::uint8_t m = 0; m < 7; ++m) {
    // The numbers 0 to 6 are the ones the host kernel switches on. The CPU result is the
    // reference, so the kernel and the CPU code must agree on what each number means.
    const PipelineOp op(op::Transpose{static_cast<TransposeMethod>(m)});
    auto got = execute_native_transpose_with_upload(gpu.inner, op, {&im, std::nullopt}, *set, true);
    auto cpu = registry::execute_cpu(op, im, std::nullopt);
    ASSERT_TRUE(got && cpu);
    EXPECT_EQ(got->dimensions(), cpu->dimensions());
    EXPECT_TRUE(std::ranges::equal(got->as_bytes(), cpu->as_bytes())) << int(m);
  }
  // A smaller upload reuses the slot; a larger one grows it.
  const DynamicImage small = make<raster::Rgba8Buffer>(1, 2, std::vector<std::uint8_t>(8, 9));
  ASSERT_TRUE(execute_native_transpose_with_upload(gpu.inner, rot, {&small, std::nullopt}, *set, true));
  EXPECT_EQ(set->mapped_upload.get(), first);
  const std::uint8_t big[28] = {};
  // 28 bytes exceed the 24 the slot has held so far, so the recorded size must rise to 28.
  ASSERT_TRUE(upload_native_transpose_mapped(gpu.inner, big, 28, 28, *set));
  EXPECT_EQ(set->mapped_upload_size, 28u);

  // The mapped upload's refusals.
  expect_error(upload_native_transpose_mapped(gpu.inner, big, 27, 28, *set), K::InternalError,
               "GPU mapped transpose upload does not fit its checked working set");
  expect_error(upload_native_transpose_mapped(gpu.inner, big, 28, 32, *set), K::InternalError,
               "GPU mapped transpose upload does not fit its checked working set");
  dev.refuse_mapped_view = true;
  const int unmaps = dev.unmaps;
  // Twenty bytes fit the 28-byte slot and the counts agree, so the call gets as far as mapping
  // before the view fails. The unmap count must still rise by one, or the reused buffer would stay
  // mapped for the next upload.
  expect_error(upload_native_transpose_mapped(gpu.inner, std::span(big, 20), 20, 20, *set),
               K::InternalError,
               "GPU mapped transpose upload has an unexpected byte length");
  EXPECT_EQ(dev.unmaps, unmaps + 1);
  dev.refuse_mapped_view = false;
  // An empty upload is refused by the mapping wait instead of the layer.
  auto empty = upload_native_transpose_mapped(gpu.inner, {}, 0, 0, *set);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, K::InternalError);

  FakeGpu plain;
  auto plain_set = plain.inner.acquire_buffers(8);
  ASSERT_TRUE(plain_set);
  expect_error(upload_native_transpose_mapped(plain.inner, big, 28, 28, *plain_set),
               K::InternalError, "GPU mapped transpose upload requires supported shared Metal storage");
}

TEST(GpuNativeTranspose, RefusalsBeforeDeviceWork) {
  FakeGpu gpu;
  FakeDevice& dev = *gpu.device;
  const DynamicImage rgba = make<raster::Rgba8Buffer>(3, 2, std::vector<std::uint8_t>(24, 1));
  const DynamicImage rgb = make<raster::Rgb8Buffer>(5, 1, std::vector<std::uint8_t>(15, 1));
  const PipelineOp rot(op::Transpose{TransposeMethod::Rotate90});
  // Six words are 24 bytes, exactly the 3 × 2 RGBA image, so the set's size is not what the checks
  // on that image refuse.
  auto set = gpu.inner.acquire_buffers(6);
  ASSERT_TRUE(set);
  const auto layout = packed_rgb_transpose_layout(5, 1, 65'535);

  expect_error(execute_native_transpose_with_upload(gpu.inner, PipelineOp(op::Flip{}),
                                                    {&rgba, std::nullopt}, *set, false),
               K::InternalError, "GPU native dispatch requires one transpose");
  // The packed layout goes with RGB storage, so passing one with an RGBA image is refused.
  expect_error(execute_native_transpose_with_upload(gpu.inner, rot, {&rgba, layout}, *set, false),
               K::InternalError, "GPU native transpose storage variant mismatch");
  auto wrong = layout;
  // The image needs 5 × 1 × 3 = 15 bytes, so a layout that claims 12 no longer describes it.
  wrong->rgb_bytes = 12;
  expect_error(execute_native_transpose_with_upload(gpu.inner, rot, {&rgb, wrong}, *set, false),
               K::InternalError, "GPU packed RGB output differs from its checked transfer size");
  // Three words are 12 bytes, less than the 16 the packed layout needs.
  auto tiny = gpu.inner.acquire_buffers(3);
  ASSERT_TRUE(tiny);
  expect_error(execute_native_transpose_with_upload(gpu.inner, rot, {&rgb, layout}, *tiny, false),
               K::ValueError, "GPU native transpose exceeds adapter buffer limits");
  // With zero workgroups allowed, even the smallest dispatch is over the limit.
  dev.device_limits.max_compute_workgroups_per_dimension = 0;
  expect_error(execute_native_transpose_with_upload(gpu.inner, rot, {&rgba, std::nullopt}, *set, false),
               K::ValueError, "GPU native transpose exceeds adapter workgroup limit");
  // None of the refusals above may have submitted work.
  EXPECT_EQ(dev.submits, 0);

  // A mapped range of the wrong length after the dispatch.
  dev.device_limits = {};
  // The limits are back at their defaults, so the dispatch now runs and the error comes from
  // reading the result. The submit count of 1 below confirms that order.
  dev.refuse_mapped_view = true;
  expect_error(execute_native_transpose_with_upload(gpu.inner, rot, {&rgba, std::nullopt}, *set, false),
               K::InternalError, "GPU native transpose readback has an unexpected byte length");
  EXPECT_EQ(dev.submits, 1);
}

TEST(GpuNativeFlip, RowLayoutChecksAndReadback) {
  FakeGpu gpu;
  FakeDevice& dev = *gpu.device;
  // The fake's flip: output word k from input word (height - 1 - r) · wpr + c.
  dev.kernels["__internal_flip_native_byte_rows"] = [](std::vector<FakeBuffer*>& bound,
                                                       std::uint32_t, std::uint32_t,
                                                       std::uint32_t) {
    // p[0] is the height, p[1] the words per row and p[2] the total words. With 3 rows of 2 words,
    // output word 0 has r = 0 and c = 0 and reads input word (3 - 1 - 0) × 2 + 0 = 4, the start of
    // the last row.
    std::uint32_t p[4];
    std::memcpy(p, bound[2]->bytes.data(), 16);
    for (std::uint32_t k = 0; k < p[2]; ++k) {
      const std::uint32_t r = k / p[1], c = k % p[1];
      std::memcpy(bound[1]->bytes.data() + 4 * k,
                  bound[0]->bytes.data() + 4 * ((p[0] - 1 - r) * p[1] + c), 4);
    }
  };
  Telemetry tel;
  std::vector<std::uint8_t> px(15);
  // Pixel values start at 1, so a zero in the buffer can only be padding.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i + 1);
  const DynamicImage im = make<raster::Luma8Buffer>(5, 3, px);
  const auto plan = plan_native_byte_flip_dispatch(5, 3, 1, DeviceLimits{});
  ASSERT_TRUE(plan);
  auto set = gpu.inner.acquire_buffers(plan->total_words);
  ASSERT_TRUE(set);
  // The result has 15 bytes, not 24: the rows come back in reverse order with their three padding
  // bytes removed.
  auto out = execute_native_byte_flip(gpu.inner, im, 1, *plan, *set);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(std::vector<std::uint8_t>(out->as_bytes().begin(), out->as_bytes().end()),
            (std::vector<std::uint8_t>{11, 12, 13, 14, 15, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5}));
  // The upload padded each row to 8 bytes with zeros.
  const auto& a = static_cast<FakeBuffer&>(*set->buf_a).bytes;
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 8),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  auto rec = take_pipeline_resource_telemetry();
  ASSERT_TRUE(rec);
  // Upload and readback are counted in padded bytes, 3 rows × 8, not the 15 bytes of the image.
  EXPECT_EQ(rec->upload_bytes, 24u);
  EXPECT_EQ(rec->readback_bytes, 24u);
  EXPECT_EQ(rec->parameter_bytes, 16u);
  EXPECT_EQ(rec->full_frame_copy_count, 3u);  // upload, staging copy, copy out
  EXPECT_EQ(set->params.buffer->label(), "gpu_native_flip_params");

  // A plan that disagrees with the image.
  auto other = *plan;
  // The plan for this image has 6 words, so 8 contradicts the row layout and is refused.
  other.total_words = 8;
  expect_error(execute_native_byte_flip(gpu.inner, im, 1, other, *set), K::InternalError,
               "GPU native Flip does not match its checked row layout");
  dev.refuse_views = true;
  expect_error(execute_native_byte_flip(gpu.inner, im, 1, *plan, *set), K::InternalError,
               "GPU native Flip staging allocation failed");
  // Views must work again here, or the next call would stop at the staging error and never reach
  // the readback.
  dev.refuse_views = false;
  dev.refuse_mapped_view = true;
  expect_error(execute_native_byte_flip(gpu.inner, im, 1, *plan, *set), K::InternalError,
               "GPU native Flip readback length mismatch");
}

TEST(GpuNativeEntry, RoutesFlipsAndTransposesByLayout) {
  FakeGpu gpu;
  const PipelineOp flip(op::Flip{});
  const PipelineOp rot(op::Transpose{TransposeMethod::Rotate90});
  const DynamicImage l = make<raster::Luma8Buffer>(5, 3, std::vector<std::uint8_t>(15, 1));
  const DynamicImage rgba = make<raster::Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  // L Flip runs; an L transpose is left to the other roads.
  EXPECT_TRUE(gpu_native_flip_transpose(gpu.inner, {&flip, 1}, l, Mode::L).result);
  // The route has three outcomes: a result, a refusal with a reason, or applies() being false,
  // which leaves the operation to the caller.
  EXPECT_FALSE(gpu_native_flip_transpose(gpu.inner, {&rot, 1}, l, Mode::L).applies());
  // RGBA transposes other than Flip need a mapping device.
  EXPECT_FALSE(gpu_native_flip_transpose(gpu.inner, {&rot, 1}, rgba, Mode::RGBA).applies());
  EXPECT_TRUE(gpu_native_flip_transpose(gpu.inner, {&flip, 1}, rgba, Mode::RGBA).result);
  // A plan the device cannot run is refused with the class's reason.
  gpu.device->device_limits.max_compute_workgroups_per_dimension = 0;
  // The same single-channel image is passed with mode P, so the reason names the palette-index
  // class. The RGBA call below gives no mode and is classed by its storage.
  const auto refused = gpu_native_flip_transpose(gpu.inner, {&flip, 1}, l, Mode::P);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(*refused.refusal, "native palette-index Flip exceeds adapter or shader limits");
  EXPECT_EQ(*gpu_native_flip_transpose(gpu.inner, {&flip, 1}, rgba, std::nullopt).refusal,
            "native RGBA Flip exceeds adapter or shader limits");
  // More than 16,777,216 words is refused whatever the device allows.
  gpu.device->device_limits.max_compute_workgroups_per_dimension = 65'535;
  // Both buffer limits are raised above the frame's size so that the word limit is what refuses
  // the next image.
  gpu.device->device_limits.max_storage_buffer_binding_size = 1ull << 40;
  gpu.device->device_limits.max_buffer_size = 1ull << 40;
  // 4096 × 8193 pixels at 2 bytes are 67,117,056 bytes or 16,779,264 words, one row of 2048 words
  // over the limit.
  const DynamicImage la = make<raster::LumaA8Buffer>(4096, 8193, std::vector<std::uint8_t>(2 * 4096 * 8193));
  EXPECT_EQ(*gpu_native_flip_transpose(gpu.inner, {&flip, 1}, la, Mode::LA).refusal,
            "native LA Flip exceeds adapter or shader limits");
  // The calls that did not apply and the refused ones must add no submits.
  EXPECT_EQ(gpu.device->submits, 2);  // the L and RGBA flips above
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
