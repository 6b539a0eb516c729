// Shader, parameter words and workgroup grid of the streamed byte, paste and
// relocation stages.
#include <gtest/gtest.h>

#include <bit>

#include "quarne/compute/pool_gpu/stream/stage_params.h"

namespace quarne::compute::pool_gpu::stream {
namespace {

using Words = std::vector<std::uint32_t>;

// Checks what the shaders are handed without recording anything on a device: from a planned op,
// three functions each give a shader, its parameter words and a workgroup grid, or refuse. This
// helper builds plans with no aux and the ByteStage layout. The relocation and paste tests use it
// too, since they call their functions directly and get their results whatever the layout says.
// The paste test then adds the aux its stage requires.
PlannedOp planned(Mode mode, PipelineOp op, std::uint32_t w, std::uint32_t h) {
  return PlannedOp{mode, std::move(op), nullptr, w, h, StageLayout::ByteStage};
}

TEST(StreamStageParams, ByteStageWordsShaderAndGrid) {
  struct Case {
    const char* name;
    PlannedOp p;
    std::string_view variant;
    Words params;
    WorkgroupGrid groups;
  };
  // The op is given 0.1 as a double, but the shader's word is the bit pattern of the 32-bit float.
  const auto blend = std::bit_cast<std::uint32_t>(0.1f);
  auto image = std::make_shared<const Image>(*Image::new_image("RGB", 3, 1, 0));
  // The fourth parameter counts 4-byte words, and the first two are the columns and rows laid over
  // them. For 1025 x 17 RGBA that is 17,425 words; 17 rows of 1,024 hold only 17,408, so an 18th
  // row is needed.
  std::vector<Case> cases = {
      // 9 bytes: three words, the last one padded.
      {"duplicate", planned(Mode::RGB, op::Duplicate{}, 3, 1), "__internal_duplicate_native_bytes",
       {3, 1, 9, 3}, {1, 1}},
      {"invert LA", planned(Mode::LA, op::Invert{}, 5, 3), "__internal_solarize_native_bytes",
       {8, 1, 9, 8, 0}, {1, 1}},
      {"solarize", planned(Mode::L, op::Solarize{100}, 7, 1), "__internal_solarize_native_bytes",
       {2, 1, 9, 2, 100}, {1, 1}},
      {"posterize", planned(Mode::RGB, op::Posterize{3}, 3, 1), "__internal_posterize_native_bytes",
       {3, 1, 9, 3, 3}, {1, 1}},
      {"blend", planned(Mode::RGB, op::BlendModule{0.1, image}, 3, 1), "BlendModule",
       {3, 1, 9, 3, blend, 0, 0, 0}, {1, 1}},
      {"multiply wide", planned(Mode::RGBA, op::Multiply{image}, 1025, 17), "Multiply",
       {1024, 18, 9, 1025 * 17}, {64, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = byte_stage_dispatch(c.p, 65535);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->variant, c.variant);
    EXPECT_EQ(d->params, c.params);
    EXPECT_EQ(d->groups, c.groups);
  }
  // This size needs 64 groups across, as in the multiply case, one more than the limit given here.
  auto limited = byte_stage_dispatch(planned(Mode::RGBA, op::Invert{}, 1025, 17), 63);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "native byte dispatch exceeds device limit");
  auto other = byte_stage_dispatch(planned(Mode::RGB, op::Flip{}, 3, 1), 65535);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(other.error().message, "unrecognized native byte stage");
  auto mode = byte_stage_dispatch(planned(Mode::P, op::Invert{}, 3, 1), 65535);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message, "GPU plan has no native channel layout for P");
}

TEST(StreamStageParams, RelocationOpcodesOffsetsAndFill) {
  struct Case {
    const char* name;
    PlannedOp p;
    Words params;
  };
  // After the input and output sizes come the channel count, an opcode, an x and y offset and the
  // fill. Crop and CropBorder share opcode 7: a border of 1 on 5 x 3 is a crop at 1,1 that leaves
  // 3 x 1. Expand by 2 adds 4 to each side, giving 9 x 7.
  std::vector<Case> cases = {
      {"mirror", planned(Mode::L, op::Mirror{}, 5, 3), {5, 3, 5, 3, 1, 0, 0, 0, 0}},
      {"flip", planned(Mode::RGBA, op::Flip{}, 5, 3), {5, 3, 5, 3, 4, 1, 0, 0, 0}},
      {"transpose", planned(Mode::RGB, op::Transpose{TransposeMethod::Transpose}, 2, 3),
       {2, 3, 3, 2, 3, 5, 0, 0, 0}},
      {"crop", planned(Mode::LA, op::Crop{IntBox{1, 2, 4, 3}}, 5, 3), {5, 3, 3, 1, 2, 7, 1, 2, 0}},
      {"crop border", planned(Mode::RGB, op::CropBorder{1}, 5, 3), {5, 3, 3, 1, 3, 7, 1, 1, 0}},
      {"expand", planned(Mode::LA, op::Expand{2, 0xAA0000BBu}, 5, 3),
       {5, 3, 9, 7, 2, 8, 2, 2, 0xAA0000BBu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = relocation_stage_dispatch(c.p, 65535);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->variant, "__internal_relocate_native_bytes");
    EXPECT_EQ(d->shader_file, "relocate_native_bytes.wgsl");
    EXPECT_EQ(d->params, c.params);
  }
  auto other = relocation_stage_dispatch(planned(Mode::RGB, op::Invert{}, 3, 1), 65535);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unrecognized native relocation");
}

TEST(StreamStageParams, PasteNeedsItsSourcePlan) {
  auto source = std::make_shared<const Image>(*Image::new_image("RGB", 2, 2, 0));
  PlannedOp p = planned(Mode::RGB, op::Paste{source, nullptr, -1, 3, 2, 2}, 5, 7);
  // The op already carries its image and size, yet without an aux plan the stage is refused.
  auto missing = paste_stage_dispatch(p, 65535);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "GPU Paste source is missing from its plan");
  auto aux = std::make_shared<Plan>();
  aux->output_width = 2;
  aux->output_height = 2;
  p.aux = aux;
  auto d = paste_stage_dispatch(p, 65535);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->variant, "__internal_stream_native_paste");
  // 105 bytes: 27 words; the origin's negative x travels as its bit pattern.
  EXPECT_EQ(d->params, (Words{5, 7, 2, 2, 35, 27, 0xFFFFFFFFu, 3, 0, 0, 3, 0}));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::stream
