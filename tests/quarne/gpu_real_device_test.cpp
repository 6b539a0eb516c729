// The process's device on the real layer (the CPU Vulkan device that
// scripts/install-deps provides).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "gpu_shader_harness.h"
#include "raster_test_util.h"
#include "cpu_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::testing::make;

using pool_cpu::ops::testing::bytes_of;

// Follows one buffer set through its whole life: acquire, pair with a staging buffer, map and
// read, hand back. The pool sizes at the end close the loop, so the order of the steps is part of
// the check.
TEST(GpuRealDevice, ReadsBackThroughAPooledStagingBuffer) {
  // The last argument 0 keeps a value the caller has already exported. The call stands before
  // ensure_init so that the variable is in place when the device comes up.
  setenv("NODEVICE_SELECT", "1", 0);
  auto inner = GpuPool::ensure_init();
  ASSERT_TRUE(inner) << inner.error().message;
  GpuInner& g = **inner;
  // Primary buffers that cannot be mapped are why a readback goes through a staging buffer; the
  // uses of target->staging below rest on this.
  EXPECT_FALSE(g.mappable_primary());
  ASSERT_TRUE(g.ensure_healthy("GPU batch start"));
  // Otherwise buffers returned by earlier tests would be counted in the two pool sizes checked
  // further down.
  g.invalidate_resource_pools();  // empty, whatever ran before in this process

  // The count is in 32-bit words: 64 words make the 256 bytes checked next.
  auto set = g.acquire_buffers(64);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->buf_a->size(), 256u);
  auto target = g.prepare_readback(*set->buf_a, 256);
  ASSERT_TRUE(target && target->staging);
  // A new buffer reads as zeros.
  auto bytes = g.readback_bytes(256, target->buffer());
  // No copy from buf_a was recorded, so these zeros are the staging buffer's own first contents.
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(256, 0));
  // Out-of-range mapping is refused before it reaches the layer.
  auto bad = g.wait_for_buffer_mapping(257, target->buffer(), MapMode::Read, "GPU readback");
  // 257 is one byte more than was prepared. The refusal is an error value and no device failure:
  // failure_detail is still empty at the end.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);

  // Both moves give up ownership, so neither the staging buffer nor the set may be used
  // afterwards. Each pool then holds the one entry returned to it.
  g.recycle_staging(std::move(*target->staging));
  g.recycle_buffers(std::move(*set));
  EXPECT_EQ((*g.staging_pools.lock())->size(), 1u);
  EXPECT_EQ((*g.working_pools.lock())->size(), 1u);
  EXPECT_EQ(g.failure_detail(), std::nullopt);

  // The pool asks the device and admits the road's operations only.
  GpuPool pool;
  for (const PipelineOp& op : {PipelineOp(op::Invert{}), PipelineOp(op::InvertChops{}),
                               PipelineOp(op::Constant{77}), PipelineOp(op::Duplicate{})}) {
    auto s = pool.supports(op);
    // The outer result says that the question could be answered, the inner bool is the answer. The
    // NaN factor below gets the answer false, not an error.
    ASSERT_TRUE(s && *s);
  }
  // A contrast without a finite factor has no road.
  auto s = pool.supports(PipelineOp(op::Contrast{.factor = std::nan("")}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(pool.priority(), 100);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

namespace quarne::compute::pool_gpu {
namespace {

// The binding count of the resolved pipeline must equal the one derived from the same text, or a
// bind group built for that layout would not fit the shader.
TEST(GpuRealDevice, EveryEmbeddedShaderCompilesWithItsDerivedLayout) {
  GpuInner& g = testing::shader_device();
  for (const EmbeddedShader& s : embedded_shaders()) {
    auto p = g.resolve_pipeline(s.file, s.file, s.source);
    ASSERT_TRUE(p) << s.file << ": " << p.error().message;
    EXPECT_EQ((*p)->binding_count, derive_binding_count(s.source)) << s.file;
  }
  // A text the compiler refuses fails each time and is never cached.
  for (int i = 0; i < 2; ++i) {
    // `let x = ;` lacks its expression, which makes the text invalid; the binding line above it is
    // well formed. The second round shows that the first left nothing behind.
    auto bad = g.resolve_pipeline("__internal_broken", "broken.wgsl",
                                  "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
                                  "@compute @workgroup_size(1) fn main() { let x = ; }\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "GPU operation '__internal_broken' has no validated executable pipeline");
  }
  EXPECT_FALSE((*g.pipeline_cache.lock())->contains("__internal_broken"));
  // A refused shader must not count as a device failure, because other tests take their device
  // from the same shader_device().
  EXPECT_EQ(g.failure_detail(), std::nullopt);
}

// Runs one embedded shader from buffer A (when it reads an input) into
// buffer B of the set with the given parameter words and reads `bytes` of
// buffer B back through `read`.
template <class Read>
Result<DynamicImage> dispatch_and_read(GpuInner& g, BufferPool& set, std::string_view variant,
                                       std::string_view file, std::vector<std::uint32_t> params,
                                       std::uint32_t groups_x, std::uint32_t groups_y,
                                       std::uint64_t bytes, Read read) {
  GpuDevice& dev = g.device();
  // file must name an embedded shader, since the lookup is dereferenced at once.
  auto p = g.resolve_pipeline(variant, file, *embedded_shader(file));
  if (!p) return fail(p.error());
  const std::uint64_t param_bytes = 4 * params.size();
  if (auto r = set.params.ensure_capacity(dev, "gpu_batch_params", USAGE_PARAMS,
                                          param_bytes, 256);
      !r)
    return fail(r.error());
  dev.write_buffer(*set.params.buffer, 0,
                   {reinterpret_cast<const std::uint8_t*>(params.data()), param_bytes});
  std::vector<BufferBinding> bindings;
  // The list follows the binding slots. A shader with an input gets A, B, parameters; one with its
  // output at binding 0 gets B, parameters, and pushing A there would shift both by one place.
  if (!(*p)->output_at_binding0) bindings.push_back({set.buf_a.get(), 0, set.buf_a->size()});
  bindings.push_back({set.buf_b.get(), 0, set.buf_b->size()});
  bindings.push_back({set.params.buffer.get(), 0, param_bytes});
  ObjectPtr group = dev.create_bind_group(variant, *(*p)->bind_group_layout, bindings);
  auto enc = dev.create_command_encoder("dispatch and read");
  enc->dispatch(*(*p)->pipeline, *group, groups_x, groups_y, 1);
  auto target = g.prepare_readback(*set.buf_b, bytes);
  if (!target) return fail(target.error());
  // Recorded after the dispatch in the same encoder, so that the copy picks up what the shader
  // wrote.
  enc->copy_buffer_to_buffer(*set.buf_b, 0, target->buffer(), 0, bytes);
  if (auto r = g.submit("test dispatch", std::move(enc)); !r) return fail(r.error());
  // The read must finish before the staging buffer returns to the pool, where its next user may
  // overwrite it. A failed read does not return early, so the buffer is recycled in that case too.
  auto out = read(target->buffer());
  g.recycle_staging(std::move(*target->staging));
  return out;
}

// duplicate.wgsl over width x height words in the given mode.
template <class Read>
Result<DynamicImage> duplicate_and_read(GpuInner& g, BufferPool& set, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t mode,
                                        std::uint32_t words, std::uint64_t bytes, Read read) {
  // Rounds up to groups of 16 x 16: a 5 x 3 image gives 20 / 16 = 1 by 18 / 16 = 1, and a width of
  // 17 would give 2.
  return dispatch_and_read(g, set, "Duplicate", "duplicate.wgsl", {width, height, mode, words},
                           (width + 15) / 16, (height + 15) / 16, bytes, read);
}

// Byte rules of the smoke shaders on one transport word (10, 20, 30, 40).
TEST(GpuRealDevice, SmokeShadersByteRules) {
  GpuInner& g = testing::shader_device();
  auto set = g.acquire_buffers(16);
  ASSERT_TRUE(set) << set.error().message;
  struct Case {
    std::string_view variant, file;
    std::uint32_t mode;
    std::vector<std::uint8_t> want;
  };
  // Inverted, the four bytes are 255 - 10 = 245, 235, 225 and 215. A last byte of 215 or 40 means
  // that byte 3 was handled as data, 255 that the shader filled it in. Mode 4 tells Invert from
  // InvertChops in exactly that byte.
  const Case cases[] = {
      {"Invert", "invert.wgsl", 0, {245, 20, 30, 255}},  // L: G, B kept, byte 3 255
      {"Invert", "invert.wgsl", 1, {245, 20, 30, 215}},
      {"Invert", "invert.wgsl", 2, {245, 235, 225, 255}},
      {"Invert", "invert.wgsl", 4, {245, 235, 225, 255}},  // K is not alpha here
      {"InvertChops", "invert_chops.wgsl", 4, {245, 235, 225, 215}},
      {"Duplicate", "duplicate.wgsl", 2, {10, 20, 30, 255}},
      {"Duplicate", "duplicate.wgsl", 7, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> in = {10, 20, 30, 40};
    g.device().write_buffer(*set->buf_a, 0, in);
    auto r = dispatch_and_read(g, *set, c.variant, c.file, {1, 1, c.mode, 0}, 1, 1, 4,
                               [&](GpuBuffer& b) { return g.readback_to_image(1, 1, b, false); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bytes_of(*r), c.want) << c.variant << " mode " << c.mode;
  }
  // Constant over 5 pixels: two words of the value, lanes past the fifth too;
  // the output alone is bound, and the third word is not written.
  g.device().write_buffer(*set->buf_b, 0, std::vector<std::uint8_t>(12, 1));
  // Five one-byte pixels need (5 + 3) / 4 = 2 words. The value 0x1A7 is wider than a byte and
  // comes out as its low eight bits, 0xA7. Reading 3 x 1 pixels of 4 channels, 12 bytes, takes in
  // the word after the output as well.
  auto r = dispatch_and_read(g, *set, "Constant", "constant.wgsl", {5, 1, 0, 0, 0x1A7}, 1, 1, 12,
                             [&](GpuBuffer& b) { return g.readback_to_native_channels(3, 1, 4, b); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{0xA7, 0xA7, 0xA7, 0xA7, 0xA7, 0xA7, 0xA7,
                                                     0xA7, 1, 1, 1, 1}));
  g.recycle_buffers(std::move(*set));
}

// Each part uploads one layout, copies it with duplicate.wgsl and reads it with the matching
// readback, so a packing mismatch shows as changed bytes. The parts share one set of 64 words; the
// largest needs 15.
TEST(GpuRealDevice, RoundTripsThroughDuplicateKeepEveryByte) {
  GpuInner& g = testing::shader_device();
  auto set = g.acquire_buffers(64);
  ASSERT_TRUE(set) << set.error().message;
  GpuDevice& dev = g.device();
  constexpr std::uint32_t WORDS = 9;  // mode 9: stored bytes, words in a row

  std::vector<std::uint8_t> rgba_bytes(4 * 15);
  // 37 is odd, so the 60 values all differ modulo 256 and a lost, swapped or repeated byte shows
  // up.
  for (std::size_t i = 0; i < rgba_bytes.size(); ++i) rgba_bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
  const auto rgba = make<raster::Rgba8Buffer>(5, 3, rgba_bytes);
  ASSERT_TRUE(set->upload_standard_image(dev, rgba));
  auto r = duplicate_and_read(g, *set, 5, 3, 3, 0, 60,
                              [&](GpuBuffer& b) { return g.readback_to_image(5, 3, b, false); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), rgba_bytes);

  const std::vector<std::uint8_t> rgb_bytes(rgba_bytes.begin(), rgba_bytes.begin() + 45);
  const auto rgb = make<raster::Rgb8Buffer>(5, 3, rgb_bytes);
  ASSERT_TRUE(set->upload_standard_image(dev, rgb));
  // An RGB pixel still fills a whole word on the device, hence 60 bytes for 45 bytes of samples.
  // With true, the readback leaves out the fourth byte of each word.
  r = duplicate_and_read(g, *set, 5, 3, 2, 0, 60,
                         [&](GpuBuffer& b) { return g.readback_to_image(5, 3, b, true); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), rgb_bytes);

  const auto l5 = make<raster::Luma8Buffer>(5, 1, {9, 8, 7, 6, 250});
  ASSERT_TRUE(set->upload_packed_luma8(dev, *l5.get_if<raster::Luma8Buffer>()));
  // Five bytes pack into two words, so 8 bytes are copied and the readback cuts off three bytes of
  // padding.
  r = duplicate_and_read(g, *set, WORDS, 1, 9, 2, 8,
                         [&](GpuBuffer& b) { return g.readback_to_luma8(5, 1, b); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), bytes_of(l5));

  const std::vector<std::uint8_t> la = {1, 255, 2, 128, 3, 0};
  ASSERT_TRUE(set->upload_native_channel_bytes_with_la_patch(dev, 3, 1, 2, la, std::nullopt));
  r = duplicate_and_read(g, *set, WORDS, 1, 9, 2, 8,
                         [&](GpuBuffer& b) { return g.readback_to_native_channels(3, 1, 2, b); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), la);

  // 4660 is 0x1234, whose two bytes differ and so reveal a byte swap; 0xFFFF is the top of the
  // range.
  const auto i16 = make<raster::Luma16Buffer>(3, 1, {4660, 0xFFFF, 1});
  const auto& i16b = *i16.get_if<raster::Luma16Buffer>();
  ASSERT_TRUE(set->upload_luma16(dev, i16b, Mode::I16B));
  // Each sample takes a word here, 12 bytes for three. Upload and readback are both told I16B; the
  // numeric pair below takes no mode and must return the same bytes.
  r = duplicate_and_read(g, *set, 3, 1, 5, 0, 12,
                         [&](GpuBuffer& b) { return g.readback_to_luma16(3, 1, b, Mode::I16B); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), bytes_of(i16));
  ASSERT_TRUE(set->upload_luma16_numeric(dev, i16b));
  r = duplicate_and_read(g, *set, 3, 1, 5, 0, 12,
                         [&](GpuBuffer& b) { return g.readback_to_luma16_numeric(3, 1, b); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), bytes_of(i16));

  // Cover rows: 3 one-byte pixels a row, one word of stride, two rows.
  const std::vector<std::uint8_t> rows = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_TRUE(set->upload_native_channel_bytes_with_la_patch(dev, 8, 1, 1, rows, std::nullopt));
  r = duplicate_and_read(g, *set, WORDS, 1, 9, 2, 8, [&](GpuBuffer& b) {
    return g.readback_to_cover_native_bytes(3, 2, CoverRowLayout{8, 1, 2, 1}, b);
  });
  ASSERT_TRUE(r) << r.error().message;
  // The zero that ends each row is stride padding, so the 8 bytes copied come back as 6.
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

  g.recycle_buffers(std::move(*set));
  EXPECT_EQ(g.failure_detail(), std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

namespace quarne::compute::pool_gpu {
namespace {

// The road on every admitted storage, Invert included where the Python
// front refuses the mode, against the CPU entries.
TEST(GpuRealDevice, SingleChunkRoadGivesTheCpuBytes) {
  (void)testing::shader_device();
  GpuPool pool;
  // 19 is a multiple of neither 4 nor 16. The grey image has 57 bytes and ends inside its 15th
  // word, so a partly filled last word is covered.
  const std::uint32_t w = 19, h = 3;
  auto sample = [](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 97 + 13);
    return v;
  };
  const DynamicImage images[] = {
      make<raster::Luma8Buffer>(w, h, sample(w * h)),
      make<raster::LumaA8Buffer>(w, h, sample(2 * w * h)),
      make<raster::Rgb8Buffer>(w, h, sample(3 * w * h)),
      make<raster::Rgba8Buffer>(w, h, sample(4 * w * h)),
  };
  const PipelineOp ops[] = {PipelineOp(op::Invert{}), PipelineOp(op::InvertChops{})};
  for (const DynamicImage& im : images) {
    for (const PipelineOp& op : ops) {
      auto gpu = pool.execute_batch_strict({&op, 1}, im, std::nullopt);
      auto cpu = registry::execute_cpu(op, im, std::nullopt);
      ASSERT_TRUE(gpu && cpu) << variant_key(op);
      EXPECT_TRUE(gpu->same_bits(*cpu)) << variant_key(op) << " " << variant_name(im.variant());
    }
  }

  // Invert on 16-bit grey has no native GPU layout: the host computes it,
  // and a batch that asked for the GPU says the host kept control. With
  // the mode text, the logical-mode rules refuse it first.
  set_pipeline_telemetry(true);
  const auto i16 = make<raster::Luma16Buffer>(2, 1, {1, 65535});
  for (const ModeText& mode : {ModeText(Mode::I16), ModeText()}) {
    const std::string reason = mode ? "GPU logical-mode operation contract is not proven"
                                    : "unsupported native pixel layout";
    for (bool strict : {false, true}) {
      // The strict call gets both operations, the other one just Invert, the first in the array.
      // Both succeed, because the host supplies the result.
      auto r = strict ? pool.execute_batch_strict(ops, i16, mode)
                      : pool.execute_batch({ops, 1}, i16, mode);
      ASSERT_TRUE(r) << r.error().message;
      auto o = take_pipeline_backend_override();
      ASSERT_TRUE(o);
      EXPECT_EQ(o->backend, Backend::Cpu);
      EXPECT_EQ(o->reason, strict ? "exact host semantic control: " + reason : reason);
    }
  }
  set_pipeline_telemetry(false);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
