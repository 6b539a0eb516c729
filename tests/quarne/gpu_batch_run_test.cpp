// The general GPU road on a fake device: chunks share the ping-pong image
// buffers, the result is read back once, and a device failure ends the batch.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/batch_run.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {
namespace {

using testing::FakeBuffer;
using testing::FakeGpu;

// RGBA Invert: every byte of the input word flipped into the output.
void invert_kernel(std::vector<FakeBuffer*>& bound, std::uint32_t, std::uint32_t, std::uint32_t) {
  // Binding 0 is the input and binding 1 the output. Alpha is flipped along with the colours,
  // which the expected bytes in the tests below rely on.
  auto& in = bound[0]->bytes;
  auto& out = bound[1]->bytes;
  // Covers the whole of the bound buffers rather than the image's 24 bytes, and stops at the
  // shorter one so that neither is overrun.
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = 255 - in[i];
}

// A 3 × 2 RGBA image takes 3 * 2 * 4 = 24 bytes, so from_raw gets the length it needs and its
// result is dereferenced unchecked. The last byte is 23 * 11 = 253, so nothing wraps and all bytes
// differ, which makes a misplaced byte show up.
raster::DynamicImage small_rgba() {
  raster::ByteSamples bytes(24);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11);
  return raster::DynamicImage(*raster::Rgba8Buffer::from_raw(3, 2, std::move(bytes)));
}

TEST(GpuBatchRun, ChunksShareTheImageBuffersAndReadBackOnce) {
  FakeGpu gpu;
  gpu.device->kernels["Invert"] = invert_kernel;
  const raster::DynamicImage image = small_rgba();
  // These counts sit on both sides of the 256-operation chunk limit: 256 fills one chunk, 257
  // splits into 256 + 1 and 301 into 256 + 45. The odd ones leave the image inverted and 256
  // restores it.
  for (std::size_t n : {1u, 256u, 257u, 301u}) {
    const std::vector<PipelineOp> ops(n, op::Invert{});
    // The same fake device serves all four counts and its counters keep growing, so the checks
    // compare differences from these starting values.
    const int submits = gpu.device->submits;
    const std::size_t maps = gpu.device->mapped_sizes.size();
    auto out = run_gpu_batch(gpu.inner, ops, image, std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::uint8_t> expected(image.as_bytes().begin(), image.as_bytes().end());
    // Inverting twice gives the original back, so the parity of n decides the result. With 257,
    // the second chunk has to read the buffer the first one finished in, or the image comes out
    // wrong.
    if (n % 2 == 1)
      for (auto& b : expected) b = 255 - b;
    EXPECT_TRUE(std::ranges::equal(out->as_bytes(), expected)) << n;
    // One submission per chunk of at most 256 operations, one mapping.
    EXPECT_EQ(gpu.device->submits - submits, n > 256 ? 2 : 1) << n;
    // This has to stop the test on failure, because back() below needs at least one entry.
    ASSERT_EQ(gpu.device->mapped_sizes.size() - maps, 1u) << n;
    EXPECT_EQ(gpu.device->mapped_sizes.back(), 24u) << n;
  }
}

// 300 operations need two chunks, 256 + 44. The kernel marks the device failed while the first
// chunk's work runs, so the batch must notice before it submits the second one. The error must
// carry both the stage that failed and the reason given to mark_failed.
TEST(GpuBatchRun, ADeviceFailureEndsTheBatchAndEmptiesThePools) {
  FakeGpu gpu;
  gpu.device->kernels["Invert"] = [&](std::vector<FakeBuffer*>& bound, std::uint32_t x,
                                      std::uint32_t y, std::uint32_t z) {
    invert_kernel(bound, x, y, z);
    gpu.inner.mark_failed("device lost mid-batch");
  };
  const std::vector<PipelineOp> ops(300, op::Invert{});
  auto out = run_gpu_batch(gpu.inner, ops, small_rgba(), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(out.error().message,
            "GPU device unavailable during GPU batch submission: device lost mid-batch");
  EXPECT_EQ(gpu.device->submits, 1);  // the second chunk never went out
  // Both the buffer pools and the pipeline cache must be empty after a failure, so that a later
  // batch cannot pick up objects made on the failed device.
  EXPECT_TRUE((*gpu.inner.working_pools.lock())->empty());
  EXPECT_TRUE((*gpu.inner.pipeline_cache.lock())->empty());
}

// Returns a shared pointer so that a test can hand the very same image to several operations. The
// uniform fill value tells which image a stretch of the arena came from.
SharedDynamicImage filled_rgba(std::uint8_t v) {
  raster::ByteSamples bytes(24, v);
  return std::make_shared<const raster::DynamicImage>(
      *raster::Rgba8Buffer::from_raw(3, 2, std::move(bytes)));
}

TEST(GpuBatchRun, SharedInputsAreUploadedOnceAndEachChunkAppendsItsOwn) {
  FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(6);
  ASSERT_TRUE(set) << set.error().display();
  const auto a = filled_rgba(1), b = filled_rgba(2);
  const std::vector<PipelineOp> ops(3, op::Invert{});
  // Image a serves two operations and goes into the cache that is uploaded ahead of the chunks; b
  // serves one and is appended by the chunk that uses it.
  const std::vector<AuxiliaryImages> aux = {{a, nullptr}, {a, nullptr}, {b, nullptr}};
  auto cache = GpuAuxiliaryCache::from_batch(ops, aux, 3, set->capacity, 16);
  ASSERT_TRUE(cache) << cache.error().display();
  int writes = gpu.device->writes;
  ASSERT_TRUE(upload_gpu_auxiliary_cache(*gpu.device, *set, *cache, 16));
  EXPECT_EQ(gpu.device->writes - writes, 1);  // only the second-image arena holds words
  // One image is 24 bytes, rounded up to 32 by the alignment of 16. A capacity of 32 therefore
  // means that a is stored once and b is not there yet.
  EXPECT_EQ(set->batch_img2.capacity, 32u);

  ChunkStart start;
  start.width = 3;
  start.height = 2;
  start.mode_code = 3;
  start.pixel_capacity = set->capacity;
  start.storage_alignment = 16;
  // The start holds a plain pointer to the cache, so the cache must outlive both prepare calls
  // below.
  start.cache = &*cache;
  // The first chunk outgrows the buffer, which is replaced and given the
  // cache's words again; the second fits and writes only its own.
  for (int chunk : {3, 2}) {
    writes = gpu.device->writes;
    auto prepared = prepare_gpu_batch(gpu.inner, *set, ops, aux, start);
    ASSERT_TRUE(prepared) << prepared.error().display();
    // Here chunk is the expected number of writes, not an index or a size. The first call makes
    // one more than the second because the replaced buffer needs the cached words again.
    EXPECT_EQ(gpu.device->writes - writes, chunk);
    EXPECT_TRUE(prepared->has_second_arena);
    EXPECT_FALSE(prepared->has_third_arena || prepared->has_lut_arena);
    EXPECT_EQ(prepared->params.appended_bytes(), 32u);
    // Taken after the prepare call, since that call may replace the buffer and leave an earlier
    // reference dangling. The cast holds because the fake device creates the buffers.
    const auto& bytes = static_cast<FakeBuffer&>(*set->batch_img2.buffer).bytes;
    // The loop below reads up to index 32 + 23 = 55, so a wrong size has to end the test here.
    // Bytes 24 to 31 and 56 to 63 are alignment padding and are left unchecked.
    ASSERT_EQ(bytes.size(), 64u);
    for (std::size_t i = 0; i < 24; ++i) {
      EXPECT_EQ(bytes[i], 1) << i;
      EXPECT_EQ(bytes[32 + i], 2) << i;
    }

    // A shader of four bindings reads its operation's slice as binding 1.
    CachedPipeline pipe;
    pipe.variant = "Multiply";
    pipe.binding_count = 4;
    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a lambda that
    // returns a value.
    const auto second_of = [&](std::size_t i) {
      auto bound = gpu_dispatch_bindings(pipe, i, *prepared, *set, true);
      EXPECT_TRUE(bound) << bound.error().display();
      return (*bound)[1];
    };
    EXPECT_EQ(second_of(1).buffer, set->batch_img2.buffer.get());
    // Operation 1 shares image a with operation 0, so its slice starts at the front of the arena.
    // Operation 2 reads b, which begins after a's 32 padded bytes.
    EXPECT_EQ(second_of(1).offset, 0u);
    EXPECT_EQ(second_of(2).offset, 32u);
    // The bound size is the padded 32 bytes, not the image's 24.
    EXPECT_EQ(second_of(2).size, 32u);
    // Five bindings: the third image falls back to the set's own buffer.
    pipe.binding_count = 5;
    // The last argument says whether the current image is in buf_a. With false the pass reads
    // buf_b and writes buf_a, and the output moves to binding 3 because two auxiliary images come
    // before it.
    auto five = gpu_dispatch_bindings(pipe, 0, *prepared, *set, false);
    ASSERT_TRUE(five);
    EXPECT_EQ((*five)[0].buffer, set->buf_b.get());
    EXPECT_EQ((*five)[2].buffer, set->img3.get());
    EXPECT_EQ((*five)[3].buffer, set->buf_a.get());
  }
}

// A slice without an arena buffer is an error and does not fall back to the set's own buffer, and
// a slice of size zero is refused too. The fallback applies when there is no slice at all, and
// then binds the whole buffer.
TEST(GpuBatchRun, AuxiliaryBindingRefusals) {
  FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(4);
  ASSERT_TRUE(set);
  auto no_arena = auxiliary_binding(nullptr, *set->img2, ArenaSlice{0, 16});
  ASSERT_FALSE(no_arena);
  EXPECT_EQ(no_arena.error().message, "GPU auxiliary range has no backing buffer");
  auto empty = ranged_binding(*set->img2, ArenaSlice{0, 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "GPU buffer binding range cannot be empty");
  auto whole = auxiliary_binding(nullptr, *set->img2, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size, set->img2->size());
}

// A pipeline on the fake device from a WGSL text that only declares its
// bindings; the variant names the fake kernel it runs.
std::shared_ptr<const CachedPipeline> fake_pipeline(FakeGpu& gpu, std::string_view variant,
                                                    std::string_view wgsl) {
  auto p = gpu.inner.resolve_pipeline(variant, "fake.wgsl", wgsl);
  // ASSERT cannot be used in a function that returns a value, so a failure is thrown; gtest
  // reports the exception as a failed test with this text.
  if (!p) throw std::runtime_error(p.error().display());
  return *p;
}

// Input, output and parameters, in the order the encoder binds them for a shader without auxiliary
// images. Params is never defined, so this text would not compile on a real device.
constexpr std::string_view THREE_BINDINGS =
    "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> b: array<u32>;\n"
    "@group(0) @binding(2) var<uniform> p: Params;\n";

TEST(GpuBatchRun, MultiPassOperationsEncodeEveryPassInOrder) {
  FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(64);
  ASSERT_TRUE(set);
  const auto same = std::make_shared<const Image>(*Image::new_image("RGB", 8, 8, 0));
  const std::vector<PipelineOp> ops = {op::GaussianBlur{2.0f}, op::Equalize{}, op::Multiply{same},
                                       op::Screen{same}, op::Invert{}};
  // The auxiliary entries stay empty: the three-binding pipelines used here have no slot for a
  // second image.
  const std::vector<AuxiliaryImages> aux(ops.size());
  ChunkStart start;
  start.width = start.height = 8;
  start.mode_code = 2;
  start.mode = Mode::RGB;
  start.pixel_capacity = 64;
  PreparedGpuBatch batch;
  auto params = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(params) << params.error().display();
  batch.params = std::move(*params);

  const auto plan = gpu_encoding_plan(ops, Mode::RGB, 8, 8);
  // Indexed like ops, one entry per operation, each holding the pipelines of all its passes in
  // order. Equalize gets three, while Multiply and Screen share a single pass.
  std::vector<ResolvedOp> resolved(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    resolved[i].clears_histogram = plan[i].clears_histogram;
    for (std::string_view v : plan[i].variants)
      resolved[i].pipelines.push_back(fake_pipeline(gpu, v, THREE_BINDINGS));
  }
  auto encoder = gpu.device->create_command_encoder("gpu_batch_encoder");
  std::vector<ObjectPtr> keep;
  auto flag = encode_gpu_batch(*gpu.device, *encoder, batch, resolved, *set, true, 65'535, keep);
  ASSERT_TRUE(flag) << flag.error().display();
  gpu.device->submit(std::move(encoder));
  // Six blur passes, the histogram cleared then gathered, mapped and
  // remapped, the fused pair once, and Invert: nine writes of the image.
  EXPECT_EQ(gpu.device->dispatched,
            (std::vector<std::string>{"__internal_blur_h", "__internal_blur_h", "__internal_blur_h",
                                      "__internal_blur_v", "__internal_blur_v", "__internal_blur_v",
                                      "__internal_equalize_histogram", "__internal_equalize_lut",
                                      "__internal_histogram_remap", "__internal_multiply_screen",
                                      "Invert"}));
  // The histogram pass adds to whatever counts the buffer already holds, so it is cleared once
  // before Equalize gathers.
  EXPECT_EQ(gpu.device->clears, 1);
  // The flag starts true and flips with each write of the image. The histogram and lookup-table
  // passes do not write it, so 11 dispatches give 9 flips and the result ends in buf_b.
  EXPECT_FALSE(*flag);
  // Counts the operations that were fused, Multiply and Screen, not the one pass they became.
  EXPECT_EQ(gpu_fused_operation_count(plan), 2u);
}

// Pad has up to three passes: horizontal resize, vertical resize and placement. A contain size
// equal to the input needs no resize, and one equal to the output needs no placement.
TEST(GpuBatchRun, PadLeavesOutTheStepsThatChangeNothing) {
  FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(400);
  ASSERT_TRUE(set);
  ResolvedOp pad;
  pad.pad = true;
  for (std::string_view v : {"__internal_resize_h", "__internal_resize_v", "__internal_pad_place"})
    pad.pipelines.push_back(fake_pipeline(gpu, v, THREE_BINDINGS));
  struct Case {
    std::optional<Dims> contain;
    std::size_t dispatches;
  };
  // From 10 × 10 onto 20 × 20.
  for (const Case& c : {Case{Dims{10, 10}, 1}, Case{Dims{20, 20}, 2}, Case{Dims{20, 15}, 3},
                        Case{std::nullopt, 0}}) {
    PreparedGpuBatch batch;
    // The parameters are filled in by hand with one entry per operation, bypassing the prepare
    // step, so the contain size can be chosen freely.
    batch.params.params_slices = {{0, 64}};
    batch.params.second_image_slices = {std::nullopt};
    batch.params.input_sizes = {{10, 10}};
    batch.params.output_sizes = {{20, 20}};
    batch.params.pad_contain_sizes = {c.contain};
    auto encoder = gpu.device->create_command_encoder("gpu_batch_encoder");
    std::vector<ObjectPtr> keep;
    const int before = gpu.device->dispatches;
    auto flag = encode_gpu_batch(*gpu.device, *encoder, batch, std::span(&pad, 1), *set, true,
                                 65'535, keep);
    if (!c.contain) {
      ASSERT_FALSE(flag);
      EXPECT_EQ(flag.error().message, "GPU Pad is missing its contain dimensions");
      ResolvedOp typed = pad;
      // typed_pad changes the name in the error message; the refusal is otherwise the same.
      typed.typed_pad = true;
      auto e = gpu.device->create_command_encoder("gpu_batch_encoder");
      auto f = encode_gpu_batch(*gpu.device, *e, batch, std::span(&typed, 1), *set, true, 65'535,
                                keep);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, "GPU I Pad is missing its contain dimensions");
      continue;
    }
    ASSERT_TRUE(flag) << flag.error().display();
    gpu.device->submit(std::move(encoder));
    EXPECT_EQ(static_cast<std::size_t>(gpu.device->dispatches - before), c.dispatches);
    // An even number of passes brings the image back to the buffer it started in: 2 gives true, 1
    // and 3 give false.
    EXPECT_EQ(*flag, c.dispatches % 2 == 0);
  }
}

// Shader file names cannot be derived from pass names, as "__internal_equalize_lut" maps to
// "equalize_cdf.wgsl". Public variants such as Invert resolve through the registry instead.
TEST(GpuBatchRun, PassesResolveByRegistryKeyOrInternalShaderFile) {
  EXPECT_EQ(gpu_internal_shader_file("__internal_blur_v"), "box_blur_v.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_equalize_lut"), "equalize_cdf.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_multiply_screen"), "multiply_screen.wgsl");
  FakeGpu gpu;
  auto invert = resolve_gpu_variant(gpu.inner, "Invert", "Invert");
  ASSERT_TRUE(invert) << invert.error().display();
  EXPECT_EQ((*invert)->shader_file, "invert.wgsl");
  // A pass whose shader this build does not carry names its operation.
  auto missing = resolve_gpu_variant(gpu.inner, "__internal_no_such_pass", "Equalize");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "GPU operation 'Equalize' has no registered shader source");
}

// The batch carries slices and sizes but no output or dispatch plans. Encoding a packed shader
// must then fail with the message for its own family instead of dispatching with unchecked sizes.
TEST(GpuBatchRun, PackedShadersNeedTheirOutputPlans) {
  FakeGpu gpu;
  auto set = gpu.inner.acquire_buffers(64);
  ASSERT_TRUE(set);
  PreparedGpuBatch batch;
  batch.params.params_slices = {{0, 64}};
  batch.params.input_sizes = batch.params.output_sizes = {{8, 8}};
  for (const auto& [variant, message] :
       {std::pair{"__internal_point_rgb_packed", "packed-RGB point shader has no checked output plan"},
        std::pair{"__internal_transform_l_nearest_packed",
                  "packed-L Transform shader has no checked output plan"},
        std::pair{"__internal_resize_h_cover_native_packed",
                  "packed native-L Cover intermediate has no dispatch plan"},
        std::pair{"__internal_resize_v_cover_native_packed",
                  "packed native-L Cover output has no dispatch plan"}}) {
    // Built anew for each case so that it holds just the one pipeline under test.
    ResolvedOp op;
    op.pipelines.push_back(fake_pipeline(gpu, variant, THREE_BINDINGS));
    auto encoder = gpu.device->create_command_encoder("gpu_batch_encoder");
    std::vector<ObjectPtr> keep;
    auto flag = encode_gpu_batch(*gpu.device, *encoder, batch, std::span(&op, 1), *set, true,
                                 65'535, keep);
    ASSERT_FALSE(flag) << variant;
    EXPECT_EQ(flag.error().message, message);
  }
}

// With no operations the input is not handed back unchanged: the call fails, so a caller has to
// deal with an empty batch itself.
TEST(GpuBatchRun, AnEmptyBatchHasNothingToReadBack) {
  FakeGpu gpu;
  auto out = run_gpu_batch(gpu.inner, {}, small_rgba(), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "GPU batch produced no readback target");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
