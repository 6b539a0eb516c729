// The GPU host's per-operation rows: every kind has one; a row that names a
// shader of the single-chunk road is admitted there on some 8-bit layout,
// runs on the device there (the batch's other proofs may still keep a
// layout on the host) and gives the CPU's bytes; a row without one is
// refused for that reason alone; and the mode a row says an operation
// leaves is the storage the CPU's result has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "op_samples.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace compute::testing;
using raster::DynamicImage;
using raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

// Samples of the kinds the shared table leaves out.
const std::map<OpKind, Maker>& geometry_makers() {
  static const std::map<OpKind, Maker> m = {
      {OpKind::Resize,
       [](const Operands&) { return PipelineOp(op::Resize{ResampleFilter::Bilinear, 9, 4}); }},
      {OpKind::ResizeBox,
       [](const Operands&) {
         return PipelineOp(op::ResizeBox{ResampleFilter::Box, 6, 3, FloatBox{1, 0, 12, 4}});
       }},
      {OpKind::Rotate, [](const Operands&) { return PipelineOp(op::Rotate{.angle = 30}); }},
      {OpKind::Thumbnail,
       [](const Operands&) { return PipelineOp(op::Thumbnail{ResampleFilter::Bicubic, 8, 8}); }},
      {OpKind::Reduce, [](const Operands&) { return PipelineOp(op::Reduce{2, 2}); }},
      {OpKind::Contain,
       [](const Operands&) { return PipelineOp(op::Contain{ResampleFilter::Nearest, 8, 8}); }},
      {OpKind::Cover,
       [](const Operands&) { return PipelineOp(op::Cover{ResampleFilter::Nearest, 8, 8}); }},
      {OpKind::Fit,
       [](const Operands&) {
         return PipelineOp(op::Fit{ResampleFilter::Bilinear, 8, 4, 0, {0.5, 0.5}});
       }},
      {OpKind::Pad,
       [](const Operands&) {
         return PipelineOp(op::Pad{ResampleFilter::Nearest, 20, 9, PackedColor{0x80402010},
                                   {0.5, 0.5}});
       }},
      {OpKind::Scale,
       [](const Operands&) { return PipelineOp(op::Scale{ResampleFilter::Nearest, 0.5}); }},
      {OpKind::Transform,
       [](const Operands& o) {
         op::Transform t;
         t.width = o.width;
         t.height = o.height;
         t.data = std::make_shared<const std::vector<double>>(
             std::vector<double>{1, 0, 2, 0, 1, -1});
         return PipelineOp(t);
       }},
      {OpKind::Paste,
       [](const Operands& o) {
         return PipelineOp(op::Paste{.source = o.second,
                                     .width = static_cast<std::int32_t>(o.width),
                                     .height = static_cast<std::int32_t>(o.height)});
       }},
  };
  return m;
}

const Maker* maker(OpKind kind) {
  if (auto it = makers().find(kind); it != makers().end()) return &it->second;
  if (auto it = geometry_makers().find(kind); it != geometry_makers().end()) return &it->second;
  return nullptr;
}

// The storage a transport mode code travels in.
DynamicVariant storage_of(std::uint32_t code) {
  if (code == gpu_mode::L) return DynamicVariant::ImageLuma8;
  if (code == gpu_mode::LA) return DynamicVariant::ImageLumaA8;
  if (code == gpu_mode::RGB) return DynamicVariant::ImageRgb8;
  return DynamicVariant::ImageRgba8;
}

std::uint32_t code_of(DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8: return gpu_mode::L;
    case DynamicVariant::ImageLumaA8: return gpu_mode::LA;
    case DynamicVariant::ImageRgb8: return gpu_mode::RGB;
    default: return gpu_mode::RGBA;
  }
}

constexpr const Mode NATIVE_MODE[] = {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA};

struct Sample {
  DynamicImage image;
  PipelineOp op;
  ModeText mode;  // the layout's own mode
};

// The sample of kind on a w × h image of c bytes a pixel, its second image of
// the same layout.
Sample sample(OpKind kind, std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed) {
  const Operands operands{
      std::make_shared<const Image>(
          Image::from_dynamic(pixels(w, h, c, seed + 1), NATIVE_MODE[c - 1])),
      std::make_shared<const Image>(Image::from_dynamic(pixels(w, h, 1, seed + 2), Mode::L)),
      std::make_shared<const DynamicImage>(pixels(w, h, 1, seed + 3)), w, h};
  return {pixels(w, h, c, seed), (*maker(kind))(operands), NATIVE_MODE[c - 1]};
}

TEST(GpuOpTable, EveryKindHasOneRow) {
  std::set<OpKind> seen;
  for (const GpuOp* row : gpu_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    EXPECT_TRUE(seen.insert(row->kind).second) << key << " has two rows";
    EXPECT_EQ(&gpu_op(row->kind), row) << key;
    EXPECT_TRUE(maker(row->kind) != nullptr) << key << " has no case in this test";
    EXPECT_EQ(row->effect == GpuModeEffect::Target, row->target != nullptr) << key;
  }
  EXPECT_EQ(seen.size(), OP_KIND_COUNT);
}

TEST(GpuOpTable, ByteStagesNameEmbeddedShaders) {
  int stages = 0;
  for (const GpuOp* row : gpu_ops()) {
    if (row->byte_stage == nullptr) continue;
    ++stages;
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    EXPECT_TRUE(embedded_shader(row->byte_stage->file)) << key << ": " << row->byte_stage->file;
    // A stage is its own registered shader or an internal variant.
    const std::string_view v = row->byte_stage->variant;
    EXPECT_TRUE(v == key || v.starts_with("__internal_")) << key << ": " << v;
  }
  EXPECT_EQ(stages, 16);
}

// The road's plain refusal of an operation it has no shader for.
std::string no_shader(const PipelineOp& op) {
  return "GPU does not support " + std::string(variant_key(op));
}

TEST(GpuOpTable, RowsAgreeWithTheRoadAndTheCpu) {
  setenv("NODEVICE_SELECT", "1", 0);
  const bool was = set_pipeline_telemetry(true);
  GpuPool pool;
  // Drawn from the shared generator afresh on every run.
  const std::set<OpKind> random_bytes = {OpKind::EffectNoise, OpKind::EffectSpread};
  // The front records a merge on its first band, a grey image.
  const std::set<OpKind> on_grey_only = {OpKind::Merge};
  unsigned seed = 40;
  for (const GpuOp* row : gpu_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    int admitted = 0, on_device = 0;
    for (unsigned c = 1; c <= 4; ++c) {
      if (c > 1 && on_grey_only.contains(row->kind)) continue;
      const Sample s = sample(row->kind, 16, 8, c, seed += 4);
      const std::string what = std::string(key) + " on " + std::to_string(c) + " bytes a pixel";
      const std::vector<PipelineOp> ops{s.op};
      const auto why = single_chunk_refusal(ops, s.image, s.mode);
      if (row->shader == GpuShader::None) {
        EXPECT_EQ(why, no_shader(s.op)) << what;
        continue;
      }
      EXPECT_NE(why, no_shader(s.op)) << what;
      const auto cpu = registry::execute_cpu(s.op, s.image, s.mode);
      // The mode the row says the operation leaves is the CPU result's storage.
      if (cpu && row->effect != GpuModeEffect::Keeps) {
        EXPECT_EQ(storage_of(gpu_mode_after_op(code_of(s.image.variant()), s.op)),
                  cpu->variant())
            << what;
      }
      if (why) continue;
      ++admitted;
      (void)take_pipeline_backend_override();
      const auto gpu = pool.execute_batch_strict(ops, s.image, s.mode);
      const auto moved = take_pipeline_backend_override();
      if (!cpu) {
        // A second image the operation cannot take fails on both alike.
        ASSERT_FALSE(gpu) << what << ": the CPU failed with " << cpu.error().display();
        EXPECT_EQ(gpu.error().display(), cpu.error().display()) << what;
        continue;
      }
      ASSERT_TRUE(gpu) << what << ": " << gpu.error().display();
      on_device += !(moved && moved->backend == Backend::Cpu);
      EXPECT_EQ(gpu->variant(), cpu->variant()) << what;
      EXPECT_EQ(gpu->dimensions(), cpu->dimensions()) << what;
      if (!random_bytes.contains(row->kind)) {
        const auto a = gpu->as_bytes(), b = cpu->as_bytes();
        EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << what;
      }
    }
    if (row->shader != GpuShader::None) {
      EXPECT_GT(admitted, 0) << key << " is never admitted";
      EXPECT_GT(on_device, 0) << key << " never runs on the device";
    }
  }
  set_pipeline_telemetry(was);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
