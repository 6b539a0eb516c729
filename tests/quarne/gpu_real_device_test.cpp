// The process's device on the real layer (the CPU Vulkan device that
// scripts/install-deps provides).
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/registry.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::testing::make;

GpuInner& device() {
  setenv("NODEVICE_SELECT", "1", 0);
  auto inner = GpuPool::ensure_init();
  if (!inner) ADD_FAILURE() << inner.error().message;
  return **inner;
}

std::vector<std::uint8_t> bytes_of(const DynamicImage& im) {
  return {im.as_bytes().begin(), im.as_bytes().end()};
}

TEST(GpuRealDevice, ReadsBackThroughAPooledStagingBuffer) {
  setenv("NODEVICE_SELECT", "1", 0);
  auto inner = GpuPool::ensure_init();
  ASSERT_TRUE(inner) << inner.error().message;
  GpuInner& g = **inner;
  EXPECT_FALSE(g.mappable_primary());
  ASSERT_TRUE(g.ensure_healthy("GPU batch start"));

  auto set = g.acquire_buffers(64);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->buf_a->size(), 256u);
  auto target = g.prepare_readback(*set->buf_a, 256);
  ASSERT_TRUE(target && target->staging);
  // A new buffer reads as zeros.
  auto bytes = g.readback_bytes(256, target->buffer());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(256, 0));
  // Out-of-range mapping is refused before it reaches the layer.
  auto bad = g.wait_for_buffer_mapping(257, target->buffer(), MapMode::Read, "GPU readback");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);

  g.recycle_staging(std::move(*target->staging));
  g.recycle_buffers(std::move(*set));
  EXPECT_EQ((*g.staging_pools.lock())->size(), 1u);
  EXPECT_EQ((*g.working_pools.lock())->size(), 1u);
  EXPECT_EQ(g.failure_detail(), std::nullopt);

  // The pool asks the device and admits the road's operations only.
  GpuPool pool;
  for (const PipelineOp& op : {PipelineOp(op::Invert{}), PipelineOp(op::InvertChops{})}) {
    auto s = pool.supports(op);
    ASSERT_TRUE(s && *s);
  }
  auto s = pool.supports(PipelineOp(op::Duplicate{}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(pool.priority(), 100);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

namespace quarne::compute::pool_gpu {
namespace {

TEST(GpuRealDevice, EveryEmbeddedShaderCompilesWithItsDerivedLayout) {
  GpuInner& g = device();
  for (const EmbeddedShader& s : embedded_shaders()) {
    auto p = g.resolve_pipeline(s.file, s.file, s.source);
    ASSERT_TRUE(p) << s.file << ": " << p.error().message;
    EXPECT_EQ((*p)->binding_count, derive_binding_count(s.source)) << s.file;
  }
  // A text the compiler refuses fails each time and is never cached.
  for (int i = 0; i < 2; ++i) {
    auto bad = g.resolve_pipeline("__internal_broken", "broken.wgsl",
                                  "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
                                  "@compute @workgroup_size(1) fn main() { let x = ; }\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "GPU operation '__internal_broken' has no validated executable pipeline");
  }
  EXPECT_FALSE((*g.pipeline_cache.lock())->contains("__internal_broken"));
  EXPECT_EQ(g.failure_detail(), std::nullopt);
}

// Runs duplicate.wgsl over buffer A of the set in the given mode and reads
// `bytes` of the result back through `read`.
template <class Read>
Result<DynamicImage> duplicate_and_read(GpuInner& g, BufferPool& set, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t mode,
                                        std::uint32_t words, std::uint64_t bytes, Read read) {
  GpuDevice& dev = g.device();
  auto p = g.resolve_pipeline("Duplicate", "duplicate.wgsl", *embedded_shader("duplicate.wgsl"));
  if (!p) return fail(p.error());
  const std::uint32_t params[4] = {width, height, mode, words};
  if (auto r = set.params.ensure_capacity(dev, "gpu_batch_params", USAGE_UNIFORM | USAGE_COPY_DST,
                                          16, 256);
      !r)
    return fail(r.error());
  dev.write_buffer(*set.params.buffer, 0, {reinterpret_cast<const std::uint8_t*>(params), 16});
  const BufferBinding bindings[] = {{set.buf_a.get(), 0, set.buf_a->size()},
                                    {set.buf_b.get(), 0, set.buf_b->size()},
                                    {set.params.buffer.get(), 0, 16}};
  ObjectPtr group = dev.create_bind_group("Duplicate", *(*p)->bind_group_layout, bindings);
  auto enc = dev.create_command_encoder("round trip");
  enc->dispatch(*(*p)->pipeline, *group, (width + 15) / 16, (height + 15) / 16, 1);
  auto target = g.prepare_readback(*set.buf_b, bytes);
  if (!target) return fail(target.error());
  enc->copy_buffer_to_buffer(*set.buf_b, 0, target->buffer(), 0, bytes);
  dev.submit(std::move(enc));
  auto out = read(target->buffer());
  g.recycle_staging(std::move(*target->staging));
  return out;
}

TEST(GpuRealDevice, RoundTripsThroughDuplicateKeepEveryByte) {
  GpuInner& g = device();
  auto set = g.acquire_buffers(64);
  ASSERT_TRUE(set) << set.error().message;
  GpuDevice& dev = g.device();
  constexpr std::uint32_t WORDS = 9;  // mode 9: stored bytes, words in a row

  std::vector<std::uint8_t> rgba_bytes(4 * 15);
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
  r = duplicate_and_read(g, *set, 5, 3, 2, 0, 60,
                         [&](GpuBuffer& b) { return g.readback_to_image(5, 3, b, true); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), rgb_bytes);

  const auto l5 = make<raster::Luma8Buffer>(5, 1, {9, 8, 7, 6, 250});
  ASSERT_TRUE(set->upload_packed_luma8(dev, *l5.get_if<raster::Luma8Buffer>()));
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

  const auto i16 = make<raster::Luma16Buffer>(3, 1, {4660, 0xFFFF, 1});
  const auto& i16b = *i16.get_if<raster::Luma16Buffer>();
  ASSERT_TRUE(set->upload_luma16(dev, i16b, "I;16B"));
  r = duplicate_and_read(g, *set, 3, 1, 5, 0, 12,
                         [&](GpuBuffer& b) { return g.readback_to_luma16(3, 1, b, "I;16B"); });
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
  (void)device();
  GpuPool pool;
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
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
