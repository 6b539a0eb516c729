// The streamed graph's byte, paste, relocation and RGB blur stages recorded
// on the real layer, chained on one pair of working buffers, against the
// CPU reference byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "mode_test_util.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/stream/stage_encoders.h"
#include "gpu_shader_harness.h"

namespace quarne::compute::pool_gpu::stream {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

// Runs chains of image operations through the GPU stage encoders and the CPU pool and requires
// equal output bytes. Tests build random Source images and list Stages, which expect_same hands to
// gpu_bytes and cpu_bytes. gpu_bytes plans the sizes, uploads the source into buffer A, then
// passes a parity from encoder to encoder that says which of two working buffers holds the current
// image. A stage's second image travels twice, inside the op for the CPU and as Stage::second for
// the GPU, so both must hold the same pixels. The last test calls encoders directly to check their
// refusals.
struct Source {
  Mode mode;
  DynamicImage image;
};

// Modes other than L, LA and RGB fall through to four bytes a pixel, which is how CMYK and RGBX
// sources are made.
Source random_source(Mode mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const DynamicVariant v = mode == Mode::L    ? DynamicVariant::ImageLuma8
                           : mode == Mode::LA ? DynamicVariant::ImageLumaA8
                           : mode == Mode::RGB ? DynamicVariant::ImageRgb8
                                               : DynamicVariant::ImageRgba8;
  return {mode, testing::random_image(v, w, h, seed)};
}

// Copies first, because from_dynamic takes the image by move and the Source is still read for the
// GPU upload.
SharedImage shared(const Source& s) {
  auto copy = s.image.clone();
  EXPECT_TRUE(copy);
  return std::make_shared<const Image>(Image::from_dynamic(std::move(*copy), s.mode));
}

Bytes bytes_of(const DynamicImage& im) { return {im.as_bytes().begin(), im.as_bytes().end()}; }

// A chain's stage ops: each with its layout and, for two-image stages, the
// second image's bytes.
struct Stage {
  PipelineOp op;
  // Picks the encoder in gpu_bytes; General has no case of its own there and ends in the paste
  // encoder.
  StageLayout layout = StageLayout::ByteStage;
  // Borrowed, so the Source must outlive the comparison. Null for one-image stages; a paste stage
  // must set it, since gpu_bytes dereferences its buffer.
  const Source* second = nullptr;
};

// The chain on the CPU.
Bytes cpu_bytes(const std::vector<Stage>& stages, const Source& src) {
  std::vector<PipelineOp> ops;
  for (const Stage& s : stages) ops.push_back(s.op);
  pool_cpu::CpuPool cpu;
  auto out = cpu.execute_batch(ops, src.image, src.mode);
  if (!out) {
    ADD_FAILURE() << out.error().message;
    return {};
  }
  return bytes_of(*out);
}

Bytes padded(std::span<const std::uint8_t> b) {
  Bytes out(b.begin(), b.end());
  // Zeros fill up to the padded size, at least 4 bytes: the 9 bytes of a 3 x 1 RGB image become
  // 12, three whole words.
  out.resize(std::max<std::size_t>(4, native_padded_size(out.size())), 0);
  return out;
}

// The chain recorded stage by stage into one encoder, submitted once and read
// back from the buffer the final parity names.
Result<Bytes> gpu_bytes(const std::vector<Stage>& stages, const Source& src) {
  GpuInner& g = testing::shader_device();
  GpuDevice& dev = g.device();
  Mode mode = src.mode;
  std::uint32_t w = src.image.width(), h = src.image.height();
  // Counted in pixels, for the largest image anywhere in the chain. Expanding 5 x 3 by 2 gives 9 x
  // 7, so capacity grows from 15 to 63 and one pair of buffers serves every stage.
  std::uint64_t capacity = std::uint64_t{w} * h;
  std::vector<PlannedOp> planned;
  for (const Stage& s : stages) {
    std::shared_ptr<Plan> aux;
    if (s.second) {
      aux = std::make_shared<Plan>();
      aux->output_width = s.second->image.width();
      aux->output_height = s.second->image.height();
    }
    // The op is planned with the size it reads, so this comes before w and h move on to the size
    // it writes.
    planned.push_back(PlannedOp{mode, s.op, aux, w, h, s.layout});
    const auto out = op_output_dims(s.op, w, h).value_or(Dims{w, h});
    w = out.first;
    h = out.second;
    capacity = std::max(capacity, std::uint64_t{w} * h);
  }
  auto set = BufferPool::create(dev, static_cast<std::uint32_t>(capacity), 0);
  if (!set) return fail(set.error());
  const Bytes source = padded(src.image.as_bytes());
  if (auto r = native_padded_upload(dev, *set->buf_a, src.image.as_bytes(), source.size(), "test");
      !r)
    return fail(r.error());
  // Indexed like stages, with null where there is no second image. The vector holds the buffers
  // until after the submit and the readback.
  std::vector<BufferPtr> seconds(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].second) continue;
    const Bytes b = padded(stages[i].second->image.as_bytes());
    seconds[i] = dev.create_buffer("test_second", b.size(), USAGE_STORAGE | USAGE_COPY_DST);
    dev.write_buffer(*seconds[i], 0, b);
  }

  // Opened before recording and popped after the submit, so a validation error in either comes
  // back as a failed Result.
  dev.push_validation_scope();
  auto enc = dev.create_command_encoder("test");
  // Declared outside the loop so that what the encoders put in it lives through the submit and the
  // readback.
  StageKeep keep;
  StageFrame frame{g, *enc, *set->buf_a, *set->buf_b, capacity, keep};
  // True means buffer A holds the current image, as it does at the start because the source was
  // uploaded there.
  bool parity = true;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    Result<bool> next = parity;
    switch (planned[i].layout) {
      case StageLayout::RgbBlur: next = encode_rgb_blur_stage(frame, planned[i], parity); break;
      case StageLayout::Relocation:
        next = encode_relocation_stage(frame, planned[i], parity);
        break;
      case StageLayout::ByteStage:
        next = encode_byte_stage(frame, planned[i], seconds[i].get(), parity);
        break;
      default: next = encode_paste_stage(frame, planned[i], *seconds[i], parity); break;
    }
    if (!next) return fail(next.error());
    // A stage may make several passes over the buffers, so the parity it returns, not a plain
    // toggle, tells the next stage where to read.
    parity = *next;
  }
  // Every stage keeps the mode.
  const std::uint64_t n = std::uint64_t{w} * h * *native_channels(src.mode);
  // Copy and readback use the padded size, and the resize to n cuts the padding off again: 7 x 5
  // RGB has 105 bytes, read as 108.
  const std::uint64_t size = std::max<std::uint64_t>(4, native_padded_size(n));
  GpuBuffer& result = parity ? *set->buf_a : *set->buf_b;
  auto target = g.prepare_readback(result, size);
  if (!target) return fail(target.error());
  // The copy has to be recorded before the encoder is submitted. Without a staging buffer the
  // target is read directly.
  if (target->staging) enc->copy_buffer_to_buffer(result, 0, target->buffer(), 0, size);
  if (auto r = g.submit("test stages", std::move(enc)); !r) return fail(r.error());
  if (auto err = dev.pop_validation_scope()) return fail(ZudError::value(*err));
  auto read = g.readback_bytes(size, target->buffer());
  if (target->staging) g.recycle_staging(std::move(*target->staging));
  if (!read) return fail(read.error());
  read->resize(n);
  return *read;
}

void expect_same(const std::vector<Stage>& stages, const Source& src) {
  auto gpu = gpu_bytes(stages, src);
  // ASSERT keeps an absent result from being dereferenced, but returns from this helper only, so
  // the caller goes on to its next case.
  ASSERT_TRUE(gpu) << gpu.error().message;
  EXPECT_EQ(*gpu, cpu_bytes(stages, src));
}

class StreamStageEncoders : public ::testing::Test {
 protected:
  void TearDown() override { testing::shader_device().invalidate_resource_pools(); }
};

TEST_F(StreamStageEncoders, ByteStagesMatchTheCpuOnEveryNativeLayout) {
  struct Size {
    Mode mode;
    std::uint32_t w, h;
  };
  // 3 × 1 "RGB" is 9 bytes: the last word carries three padding bytes.
  const Size sizes[] = {{Mode::L, 5, 3}, {Mode::LA, 3, 3}, {Mode::RGB, 3, 1}, {Mode::RGB, 7, 5},
                        {Mode::RGBA, 5, 3}, {Mode::CMYK, 3, 3}, {Mode::RGBX, 5, 1}};
  std::uint32_t seed = 1;
  for (const Size& size : sizes) {
    const Source src = random_source(size.mode, size.w, size.h, seed++);
    const Source other = random_source(size.mode, size.w, size.h, seed++);
    const SharedImage second = shared(other);
    const Mode mode = size.mode;
    std::vector<PipelineOp> ops = {op::Invert{}, op::InvertChops{}, op::Duplicate{}};
    // The thresholds take both ends and the middle of the byte range; the bit counts include the
    // extremes 1 and 8.
    if (mode == Mode::L || mode == Mode::RGB)
      ops.insert(ops.end(), {op::Solarize{0}, op::Solarize{128}, op::Solarize{255},
                             op::Posterize{1}, op::Posterize{3}, op::Posterize{8}});
    // Ops appended after this index read a second image, so their stages must be given other as
    // well.
    const std::size_t one_image = ops.size();
    if (mode != Mode::CMYK && mode != Mode::RGBX)
      ops.insert(ops.end(), {op::Multiply{second}, op::Screen{second}, op::Darker{second},
                             op::Lighter{second}, op::Difference{second}, op::Overlay{second},
                             op::HardLight{second}, op::SoftLight{second},
                             op::AddModulo{second}, op::SubtractModulo{second},
                             op::BlendModule{0.1, second}, op::BlendModule{0.75, second}});
    for (std::size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE(quarne::testing::mode_name(size.mode) + " " + std::to_string(size.w) + "x" +
                   std::to_string(size.h) + " " + std::string(variant_key(ops[i])));
      expect_same({Stage{ops[i], StageLayout::ByteStage,
                         i < one_image ? nullptr : &other}},
                  src);
    }
  }
}

TEST_F(StreamStageEncoders, RelocationsMatchTheCpu) {
  using T = TransposeMethod;
  std::vector<PipelineOp> ops = {op::Mirror{}, op::Flip{}};
  for (T t : {T::FlipLeftRight, T::FlipTopBottom, T::Rotate90, T::Rotate180, T::Rotate270,
              T::Transpose, T::Transverse})
    ops.push_back(op::Transpose{t});
  ops.insert(ops.end(), {op::Expand{2, 0xAA3377BBu}, op::Expand{1, 0x0000FF10u}});
  std::uint32_t seed = 40;
  for (Mode mode : {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA})
    for (auto [w, h] : {std::pair{5u, 3u}, std::pair{2u, 3u}, std::pair{7u, 4u}}) {
      const Source src = random_source(mode, w, h, seed++);
      std::vector<PipelineOp> sized = ops;
      const auto iw = static_cast<std::int32_t>(w), ih = static_cast<std::int32_t>(h);
      // Boxes are left, top, right, bottom with the far sides excluded. On 5 x 3 the first leaves
      // 4 x 2, and the second keeps the single pixel at column 0, row 1.
      sized.insert(sized.end(), {op::Crop{IntBox{1, 1, iw, ih}}, op::Crop{IntBox{0, 1, 1, ih - 1}}});
      // A border of 1 takes two off each side, which would leave the 2 x 3 image no columns.
      if (w > 2 && h > 2) sized.push_back(op::CropBorder{1});
      for (const PipelineOp& op : sized) {
        SCOPED_TRACE(quarne::testing::mode_name(mode) + " " + std::to_string(w) + "x" + std::to_string(h) + " " +
                     std::string(variant_key(op)));
        expect_same({Stage{op, StageLayout::Relocation, nullptr}}, src);
      }
    }
}

TEST_F(StreamStageEncoders, PasteOfTheSecondGraphMatchesTheCpu) {
  struct Case {
    Mode mode;
    std::int32_t x, y;
    std::uint32_t sw, sh;
  };
  // Inside, hanging over each edge, and wholly outside.
  const Case cases[] = {{Mode::RGB, 2, 1, 3, 2},  {Mode::RGB, -1, 3, 3, 2}, {Mode::L, 5, -1, 3, 3},
                        {Mode::LA, -2, -1, 4, 5}, {Mode::RGBA, 1, 2, 5, 1}, {Mode::L, 9, 0, 2, 2}};
  std::uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(quarne::testing::mode_name(c.mode) + " at " + std::to_string(c.x) + "," +
                 std::to_string(c.y));
    // On this 7 x 5 target a 3 x 3 source at 5,-1 covers columns 5 to 7 and rows -1 to 1; column 7
    // and row -1 fall outside, so 2 x 2 pixels land. At 9,0 none do.
    const Source dst = random_source(c.mode, 7, 5, seed++);
    const Source src = random_source(c.mode, c.sw, c.sh, seed++);
    const PipelineOp paste = op::Paste{shared(src), nullptr, c.x, c.y,
                                       static_cast<std::int32_t>(c.sw),
                                       static_cast<std::int32_t>(c.sh)};
    expect_same({Stage{paste, StageLayout::General, &src}}, dst);
  }
}

TEST_F(StreamStageEncoders, RgbBlursMatchTheCpu) {
  // Radius 5 spans 11 pixels, more than any side used below, so its windows always run over an
  // edge.
  const std::vector<PipelineOp> ops = {
      op::BoxBlur{0}, op::BoxBlur{1}, op::BoxBlur{2}, op::BoxBlur{5},
      op::GaussianBlur{1.5f}, op::GaussianBlur{0.6f},
      // Zero passes leave the image as it is, as on the CPU.
      op::BoxBlurSeparable{1.0f, 2.0f, 0}, op::BoxBlurSeparable{2.5f, 0.5f, 2}};
  std::uint32_t seed = 90;
  // 8 wide lets groups of four tile each row.
  for (auto [w, h] : {std::pair{7u, 5u}, std::pair{8u, 3u}, std::pair{1u, 9u}}) {
    const Source src = random_source(Mode::RGB, w, h, seed++);
    for (const PipelineOp& op : ops) {
      // Several cases share a variant name; the first parameter word helps tell them apart.
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " +
                   std::string(variant_key(op)) + " " +
                   std::to_string(gpu_op_params(op)[0]));
      expect_same({Stage{op, StageLayout::RgbBlur, nullptr}}, src);
    }
  }
}

TEST_F(StreamStageEncoders, ChainsKeepTheirParityAndCountCoverage) {
  // The old setting is put back at the end. A mismatch inside expect_same does not skip that,
  // since its ASSERT leaves only the helper.
  const bool was = GPU_SHADER_COVERAGE_ENABLED.exchange(true);
  {
    std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex);
    GPU_SHADER_COVERAGE.get().records.clear();
  }
  const Source src = random_source(Mode::RGB, 7, 5, 120);
  // The crop cuts 7 x 5 to 5 x 5 and the quarter turn keeps that size, so the multiply needs a 5 x
  // 5 second image.
  const Source square = random_source(Mode::RGB, 5, 5, 121);
  const Source patch = random_source(Mode::RGB, 2, 3, 122);
  using T = TransposeMethod;
  const PipelineOp paste = op::Paste{shared(patch), nullptr, 1, 1, 2, 3};
  // Odd and even stage counts; the blur flips the parity six times.
  expect_same({Stage{op::Flip{}, StageLayout::Relocation, nullptr},
               Stage{op::Crop{IntBox{1, 0, 6, 5}}, StageLayout::Relocation, nullptr},
               Stage{op::Transpose{T::Rotate90}, StageLayout::Relocation, nullptr},
               Stage{op::Multiply{shared(square)}, StageLayout::ByteStage, &square},
               Stage{paste, StageLayout::General, &patch},
               Stage{op::GaussianBlur{1.0f}, StageLayout::RgbBlur, nullptr},
               Stage{op::Posterize{4}, StageLayout::ByteStage, nullptr}},
              src);
  expect_same({Stage{op::Invert{}, StageLayout::ByteStage, nullptr},
               Stage{op::Mirror{}, StageLayout::Relocation, nullptr}},
              src);

  std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex);
  const auto& records = GPU_SHADER_COVERAGE.get().records;
  // A shader without a record counts as 0, so a stage that ran a different shader shows up as a
  // wrong count.
  auto dispatches = [&](const char* variant, const char* file) {
    const auto it = records.find({variant, file});
    return it == records.end() ? 0 : it->second.dispatches;
  };
  // Flip, Crop and Transpose from the first chain, plus Mirror from the second.
  EXPECT_EQ(dispatches("__internal_relocate_native_bytes", "relocate_native_bytes.wgsl"), 4u);
  EXPECT_EQ(dispatches("Multiply", "multiply.wgsl"), 1u);
  EXPECT_EQ(dispatches("__internal_stream_native_paste", "paste_native_bytes.wgsl"), 1u);
  // The Gaussian blur is three box passes along each axis.
  EXPECT_EQ(dispatches("__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"), 3u);
  EXPECT_EQ(dispatches("__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl"), 3u);
  EXPECT_EQ(dispatches("__internal_posterize_native_bytes", "posterize.wgsl"), 1u);
  // This is the second chain's Invert, which runs on the solarize shader.
  EXPECT_EQ(dispatches("__internal_solarize_native_bytes", "solarize.wgsl"), 1u);
  GPU_SHADER_COVERAGE.get().records.clear();
  GPU_SHADER_COVERAGE_ENABLED = was;
}

TEST_F(StreamStageEncoders, RefusalsComeBeforeAnythingIsRecorded) {
  GpuInner& g = testing::shader_device();
  // Room for 16 pixels: the 2 x 2 stages below fit, so their refusals come from the mode and the
  // op, not from the size.
  auto set = BufferPool::create(g.device(), 16, 0);
  ASSERT_TRUE(set);
  auto enc = g.device().create_command_encoder("test");
  StageKeep keep;
  StageFrame frame{g, *enc, *set->buf_a, *set->buf_b, 16, keep};
  const PlannedOp hsv{Mode::HSV, op::Invert{}, nullptr, 2, 2, StageLayout::ByteStage};
  auto layout = encode_byte_stage(frame, hsv, nullptr, true);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(layout.error().message, "GPU plan has no native channel layout for HSV");
  const PlannedOp blur{Mode::RGB, op::Invert{}, nullptr, 2, 2, StageLayout::RgbBlur};
  auto count = encode_rgb_blur_stage(frame, blur, true);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(count.error().message, "missing native RGB blur pass count");
  // 5 × 5 pixels do not fit a working set of 16.
  const PlannedOp big{Mode::RGB, op::BoxBlur{1}, nullptr, 5, 5, StageLayout::RgbBlur};
  auto limits = encode_rgb_blur_stage(frame, big, true);
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().message, "native RGB blur dispatch exceeds device limits");
  // The three calls shared this keep, so it would show anything one of them had stored before
  // refusing.
  EXPECT_TRUE(keep.buffers.empty());
  EXPECT_TRUE(keep.objects.empty());
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::stream
