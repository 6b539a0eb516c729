// The host half of preparing a GPU chunk: sizes, checks and the parameter
// arena.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/prepare.h"

namespace quarne::compute::pool_gpu {
namespace {

ChunkStart start_at(std::uint32_t w, std::uint32_t h, std::uint64_t capacity) {
  ChunkStart s;
  s.width = w;
  s.height = h;
  s.mode_code = 2;
  s.mode = "RGB";
  s.pixel_capacity = capacity;
  s.uniform_alignment = 256;
  return s;
}

TEST(GpuPrepare, WalksSizesAndAlignsEachOperationsWords) {
  op::Transpose rot;
  rot.method = TransposeMethod::Rotate90;
  const std::vector<PipelineOp> ops = {op::Invert{}, rot, op::Duplicate{}};
  const std::vector<AuxiliaryImages> aux(3);
  auto p = prepare_gpu_params(ops, aux, start_at(30, 20, 600));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->params_slices,
            (std::vector<ArenaSlice>{{0, 256}, {256, 256}, {512, 256}}));
  EXPECT_EQ(p->input_sizes, (std::vector<Dims>{{30, 20}, {30, 20}, {20, 30}}));
  EXPECT_EQ(p->output_sizes, (std::vector<Dims>{{30, 20}, {20, 30}, {20, 30}}));
  EXPECT_EQ(p->final_size, (Dims{20, 30}));
  // Each record ends with the dispatch extent of its operation.
  EXPECT_EQ(p->words[4], 30u);
  EXPECT_EQ(p->words[5], 20u);
  EXPECT_EQ(p->words[128 + 0], 20u);  // the rotation's header takes its output size
  EXPECT_EQ(p->words[128 + 1], 30u);
}

TEST(GpuPrepare, Refusals) {
  const std::vector<PipelineOp> invert = {op::Invert{}};
  op::Resize to_zero;
  to_zero.width = 0;
  to_zero.height = 4;
  op::Resize grow;
  grow.width = 100;
  grow.height = 100;
  struct Case {
    std::string name;
    std::vector<PipelineOp> ops;
    std::size_t aux;
    ChunkStart start;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"counts differ", invert, 2, start_at(4, 4, 16),
       "GPU operation and auxiliary-image counts differ"},
      {"zero side", {to_zero}, 1, start_at(4, 4, 16), "image dimensions cannot be zero: 0×4"},
      {"over capacity", {grow}, 1, start_at(4, 4, 16),
       "GPU buffer capacity 16 < output image size 10000"},
  };
  for (const auto& c : cases) {
    const std::vector<AuxiliaryImages> aux(c.aux);
    auto p = prepare_gpu_params(c.ops, aux, c.start);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
