// The CPU pool's batch: fused transpose runs, Multiply-then-Screen, folded
// byte tables, and their telemetry.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/unsharp.h"
#include "cpu_test_util.h"
#include "image_test_util.h"

namespace cpu = quarne::compute::pool_cpu;
namespace tel = quarne::compute;
using quarne::Image;
using quarne::PipelineOp;
using quarne::TransposeMethod;
using quarne::raster::DynamicImage;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using cpu::ops::testing::bytes_of;
using cpu::ops::testing::img8;

namespace {

// Since 29 is odd, the bytes do not repeat within 256 samples (3, 32, 61, ...). A pixel that lands
// in the wrong place is therefore very likely to change the comparison.
Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return v;
}

// Runs a batch with telemetry on and keeps what it recorded.
struct Run {
  quarne::Result<DynamicImage> out;
  std::vector<tel::OperationTelemetry> records;
  // Empty when the batch failed. A batch that succeeds fills it, even for an empty list, so tests
  // read it only after runs they expect to succeed.
  std::optional<tel::ResourceTelemetry> resource;
  quarne::AllocationTelemetry alloc;
};

Run run(std::vector<PipelineOp> ops, const DynamicImage& input, std::optional<quarne::Mode> mode = std::nullopt) {
  // Recording must be on before the batch starts. The three takes that follow throw away whatever
  // earlier work left behind, so that the counts read after the batch belong to it alone.
  tel::set_pipeline_telemetry(true);
  (void)tel::take_pipeline_telemetry();
  (void)quarne::take_pipeline_allocation_telemetry();
  (void)tel::take_pipeline_resource_telemetry();
  Run r{cpu::execute_cpu_batch(ops, input, mode), {}, {}, {}};
  r.records = tel::take_pipeline_telemetry().operations;
  r.resource = tel::take_pipeline_resource_telemetry();
  r.alloc = quarne::take_pipeline_allocation_telemetry();
  tel::set_pipeline_telemetry(false);
  return r;
}

// Returns the operation names in the order they were recorded, which is not always list order: a
// fused Multiply and Screen come out as Screen, Multiply. It also checks that each record names
// the CPU path.
std::vector<std::string> keys(const Run& r) {
  std::vector<std::string> k;
  for (const auto& o : r.records) {
    EXPECT_EQ(o.path, "cpu") << o.operation;
    k.push_back(o.operation);
  }
  return k;
}

PipelineOp tr(TransposeMethod m) { return op::Transpose{m}; }

using quarne::testing::shared;

}  // namespace

TEST(CpuBatch, EmptyListCopiesWithoutAllocation) {
  const auto in = img8(3, 2, 3, pattern(18));
  auto r = run({}, in);
  ASSERT_TRUE(r.out);
  EXPECT_TRUE(r.out->same_bits(in));
  // An empty list counts no allocation at all, unlike a list of transposes that cancel, which
  // counts one for its final copy.
  EXPECT_EQ(r.alloc.count, 0u);
  ASSERT_TRUE(r.resource);
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
}

TEST(CpuBatch, TransposeRunsCompose) {
  const auto in = img8(5, 3, 4, pattern(60));
  using M = TransposeMethod;
  // A run that cancels: the input handed on, one copy at the end.
  auto r = run({tr(M::Rotate90), tr(M::Rotate270)}, in);
  ASSERT_TRUE(r.out);
  EXPECT_TRUE(r.out->same_bits(in));
  EXPECT_EQ(r.alloc.count, 1u);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"Transpose", "Transpose"}));
  // The figure counts the operations that were merged, not the number of merged groups, so one run
  // of two transposes gives 2.
  EXPECT_EQ(r.resource->fused_operation_count, 2u);
  // The quarter turn followed by the left-right flip equals Transverse, and Transverse undoes
  // itself. In this 5 × 3 image pixel (0,0) goes to (0,4), then (2,4), then back to (0,0).
  r = run({tr(M::Rotate90), tr(M::FlipLeftRight), tr(M::Transverse)}, in);
  EXPECT_TRUE(r.out->same_bits(in));
  EXPECT_EQ(r.resource->fused_operation_count, 3u);

  // Two flips are one half turn: one transform, one allocation.
  r = run({tr(M::FlipLeftRight), tr(M::FlipTopBottom)}, in);
  // The reference is a plain half turn through the registry, which does not pass through the
  // batch's fusing.
  auto half = quarne::compute::registry::execute_cpu(tr(M::Rotate180), in, std::nullopt);
  ASSERT_TRUE(r.out && half);
  EXPECT_TRUE(r.out->same_bits(*half));
  EXPECT_EQ(r.alloc.count, 1u);
  EXPECT_EQ(r.resource->fused_operation_count, 2u);
  EXPECT_EQ(keys(r).size(), 2u);

  // A single transpose goes through its entry.
  r = run({op::Invert{}, tr(M::Rotate90)}, in);
  ASSERT_TRUE(r.out);
  // The quarter turn swaps 5 × 3 into 3 × 5. A run of one transpose has nothing to merge with, so
  // the fused count stays 0.
  EXPECT_EQ(r.out->dimensions(), std::make_pair(3u, 5u));
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
}

TEST(CpuBatch, MultiplyThenScreenOnOneOperand) {
  const auto in = img8(4, 2, 1, Bytes(8, 200));
  const auto opnd = shared(img8(4, 2, 1, Bytes(8, 100)));
  auto r = run({op::Multiply{opnd}, op::Screen{opnd}}, in);
  ASSERT_TRUE(r.out);
  // Multiply gives 200 * 100 / 255 = 78. Screen then gives 255 - 177 * 155 / 255 = 255 - 107 =
  // 148. Both divisions drop the fraction, and the fused pass must drop it at the same two points.
  EXPECT_EQ(bytes_of(*r.out), Bytes(8, 148));
  EXPECT_EQ(r.resource->fused_operation_count, 2u);
  // The fused pass records Screen before Multiply. The unfused runs below record them in list
  // order, so the key order also tells which path was taken.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"Screen", "Multiply"}));
  // Two images holding the same pixels share the holder too.
  const auto copy = std::make_shared<const Image>(opnd->clone());
  r = run({op::Multiply{opnd}, op::Screen{copy}}, in);
  EXPECT_EQ(r.resource->fused_operation_count, 2u);

  // With a batch mode, or with another operand of equal pixels: two steps, same bytes.
  r = run({op::Multiply{opnd}, op::Screen{opnd}}, in, quarne::Mode::L);
  EXPECT_EQ(bytes_of(*r.out), Bytes(8, 148));
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
  const auto twin = shared(img8(4, 2, 1, Bytes(8, 100)));
  // Equal pixels are not enough: the fusion depends on both operations sharing one holder, and
  // `twin` was built separately.
  r = run({op::Multiply{opnd}, op::Screen{twin}}, in);
  EXPECT_EQ(bytes_of(*r.out), Bytes(8, 148));
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"Multiply", "Screen"}));

  // Every byte pair: the fused pass equals the two entries in turn.
  Bytes a, b;
  // x fills the first image and y the operand, so the 65,536 pixels of a 256 × 256 image hold each
  // pair of bytes exactly once.
  for (unsigned x = 0; x < 256; ++x)
    for (unsigned y = 0; y < 256; ++y) {
      a.push_back(static_cast<std::uint8_t>(x));
      b.push_back(static_cast<std::uint8_t>(y));
    }
  const auto big = img8(256, 256, 1, a);
  const auto bop = shared(img8(256, 256, 1, b));
  auto fused = run({op::Multiply{bop}, op::Screen{bop}}, big);
  // Passing a mode switches the fusion off, as checked above, which makes this run the two-step
  // reference for the same list.
  auto apart = run({op::Multiply{bop}, op::Screen{bop}}, big, quarne::Mode::L);
  EXPECT_EQ(fused.resource->fused_operation_count, 2u);
  EXPECT_EQ(bytes_of(*fused.out), bytes_of(*apart.out));
}

TEST(CpuBatch, ByteTableRunsFold) {
  const auto rgb = img8(4, 3, 3, pattern(36));
  auto one = quarne::compute::registry::execute_cpu(op::Invert{}, rgb, std::nullopt);
  ASSERT_TRUE(one);
  auto r = run({op::Invert{}, op::Invert{}, op::Invert{}}, rgb);
  // Three inversions reduce to one, since each pair cancels. The records still name all three,
  // because folding merges the work and not the telemetry.
  EXPECT_TRUE(r.out->same_bits(*one));
  EXPECT_EQ(r.resource->fused_operation_count, 3u);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"Invert", "Invert", "Invert"}));
  r = run({op::Invert{}, op::Invert{}}, rgb);
  EXPECT_TRUE(r.out->same_bits(rgb));

  // The run must reach the end of the list.
  r = run({op::Invert{}, op::Flip{}}, rgb);
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
  r = run({op::Flip{}, op::Invert{}, op::Posterize{4}}, rgb);
  // Only the tail after the Flip folds, so the count is 2 and not 3.
  EXPECT_EQ(r.resource->fused_operation_count, 2u);
  auto flipped = quarne::compute::registry::execute_cpu(op::Flip{}, rgb, std::nullopt);
  const auto fb = bytes_of(*flipped);
  Bytes want(fb.size());
  // Invert and then Posterize to 4 bits, written out by hand: a byte of 3 becomes 252 and then
  // 240, the top four bits of 252. Swapping the two steps would give 255 for the same byte.
  for (std::size_t i = 0; i < fb.size(); ++i) want[i] = static_cast<std::uint8_t>((255 - fb[i]) & 0xF0);
  EXPECT_EQ(bytes_of(*r.out), want);

  // Posterize 8 is the identity; a 256-entry table on RGB stops the fold.
  r = run({op::Posterize{8}, op::Posterize{8}}, rgb);
  EXPECT_TRUE(r.out->same_bits(rgb));
  EXPECT_EQ(r.resource->fused_operation_count, 2u);
  Bytes t256(256);
  for (unsigned i = 0; i < 256; ++i) t256[i] = static_cast<std::uint8_t>(i / 2);
  r = run({op::Invert{}, op::Eval{std::make_shared<const Bytes>(t256)}}, rgb);
  // RGB needs 3 * 256 = 768 entries, so this Eval has no byte tables here. That leaves Invert
  // without a run reaching the end of the list, and it is not folded either.
  EXPECT_EQ(r.resource->fused_operation_count, 0u);

  // Only for the natural mode (or none).
  r = run({op::Invert{}, op::Invert{}, op::Invert{}}, rgb, quarne::Mode::HSV);
  EXPECT_EQ(r.resource->fused_operation_count, 0u);
  // The mode only stops the fold; the three steps taken singly must still give the bytes of one
  // inversion.
  EXPECT_TRUE(r.out->same_bits(*one));
}

TEST(CpuBatch, FoldedTablesGiveWhatTheEntriesGive) {
  // With alpha, Posterize and Solarize return alpha 255; the folded table must too.
  const auto rgba = img8(3, 2, 4, pattern(24));
  const auto la = img8(3, 2, 2, pattern(12));
  const std::vector<std::vector<PipelineOp>> lists = {
      {op::Invert{}, op::Posterize{3}},
      {op::Solarize{100}, op::Invert{}},
      {op::Posterize{2}, op::Solarize{7}, op::Invert{}},
  };
  for (const auto* in : {&rgba, &la}) {
    for (const auto& ops : lists) {
      auto fused = run(ops, *in);
      ASSERT_TRUE(fused.out);
      // Comparing the count with the list's length proves that the whole list was folded. Without
      // it the byte comparison could pass on the unfolded path.
      EXPECT_EQ(fused.resource->fused_operation_count, ops.size());
      quarne::Result<DynamicImage> step = in->clone();
      // The reference runs each entry through the registry on the previous result, with no batch
      // and so no folding.
      for (const auto& o : ops) step = quarne::compute::registry::execute_cpu(o, *step, std::nullopt);
      ASSERT_TRUE(step);
      EXPECT_EQ(bytes_of(*fused.out), bytes_of(*step));
    }
  }
}

TEST(CpuBatch, ErrorsEndTheBatchWithRecordsClosed) {
  const auto in = img8(2, 2, 1, Bytes(4, 1));
  op::DrawRoundedRect inverted;
  // Only y1 is moved, to -1, which gives a rectangle that the operation refuses. Invert comes
  // first so that the failure falls in the middle of a batch.
  inverted.y1 = -1;
  auto r = run({op::Invert{}, inverted}, in);
  ASSERT_FALSE(r.out);
  // The failing operation still has its record, after the one that succeeded. The resource summary
  // is absent, because only a completed batch leaves one.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"Invert", "DrawRoundedRect"}));
  EXPECT_FALSE(r.resource);
}

TEST(CpuBatch, StepsOnImagesTheBatchMadeLeaveTheInputAlone) {
  // After a Flip the batch owns its image; table steps may then work in place.
  const auto in = img8(33, 9, 3, pattern(33 * 9 * 3));
  // Taken before any batch runs. The input is compared with it after each list, so a step that
  // wrote into the caller's pixels would be caught at once.
  const auto before = bytes_of(in);
  Bytes t768(768);
  // The square makes the three bands' tables differ and wraps at a byte: entry 20 is 400 / 8 = 50,
  // and entry 100 is 1250, which is stored as 226.
  for (unsigned i = 0; i < 768; ++i) t768[i] = static_cast<std::uint8_t>((i * i) >> 3);
  const auto eval = PipelineOp(op::Eval{std::make_shared<const Bytes>(t768)});
  const std::vector<std::vector<PipelineOp>> lists = {
      {op::Flip{}, op::Invert{}},
      {op::Flip{}, eval},
      {op::Flip{}, op::Invert{}, op::Invert{}},
      {op::Flip{}, op::Solarize{90}, eval},
      {op::Flip{}, op::Posterize{2}, op::Posterize{8}},
  };
  for (const auto& ops : lists) {
    auto fused = run(ops, in);
    ASSERT_TRUE(fused.out);
    quarne::Result<DynamicImage> step = in.clone();
    for (const auto& o : ops) step = quarne::compute::registry::execute_cpu(o, *step, std::nullopt);
    ASSERT_TRUE(step);
    EXPECT_EQ(bytes_of(*fused.out), bytes_of(*step)) << ops.size();
    EXPECT_EQ(bytes_of(in), before);
    // Folded or not, each operation of the list must leave one record.
    EXPECT_EQ(keys(fused).size(), ops.size());
  }
}

TEST(CpuBatch, LargeOwnedImageTableInPlace) {
  // Large enough for the pair tables and for rows on the pool.
  const auto in = img8(1024, 600, 4, pattern(1024 * 600 * 4));
  Bytes t(1024);
  // Each band has its own 256 entries. Entry 300 is value 44 of band 1: 2100 has the low byte 52,
  // and 52 xor 37 gives 17.
  for (unsigned i = 0; i < 1024; ++i) t[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 3));
  const std::vector<PipelineOp> ops = {op::Flip{}, op::Eval{std::make_shared<const Bytes>(t)}};
  auto fused = run(ops, in);
  ASSERT_TRUE(fused.out);
  auto flipped = quarne::compute::registry::execute_cpu(op::Flip{}, in, std::nullopt);
  const auto f = bytes_of(*flipped);
  const auto got = bytes_of(*fused.out);
  ASSERT_EQ(got.size(), f.size());
  // The expected byte is looked up directly in `t`, so this check does not lean on the Eval entry.
  // Stopping at the first mismatch avoids millions of failure lines.
  for (std::size_t k = 0; k < f.size(); ++k) ASSERT_EQ(got[k], t[256 * (k % 4) + f[k]]) << k;
}

TEST(CpuUnsharpBlend, ValuesAndVectorBlocksEqualTheByteRule) {
  namespace pc = quarne::compute::pool_cpu;
  // The rule adds one and a half times the difference o - u to o, but only if its size exceeds the
  // threshold. 100 and 90 give 100 + 15 = 115. Halves are cut towards zero: 101 and 100 give 102,
  // 100 and 101 give 99. With threshold 3, a difference of 3 leaves 100 alone and one of 4 gives
  // 94. Results are clamped to 0 and 255.
  const struct {
    std::uint8_t o, u;
    std::int32_t threshold;
    std::uint8_t want;
  } cases[] = {
      {100, 90, 3, 115}, {10, 90, 3, 0},   {100, 100, -1, 100}, {250, 200, 0, 255},
      {101, 100, 0, 102}, {100, 101, 0, 99}, {100, 103, 3, 100},  {100, 104, 3, 94},
      {0, 255, 1000, 0},  {0, 255, -5, 0},   {255, 0, 254, 255},  {7, 4, 2, 11},
  };
  for (const auto& c : cases) {
    // The same case in a vector block and in the byte tail.
    Bytes o(19, c.o), u(19, c.u);
    // The second buffer is both input and output: it comes in holding u and goes out holding the
    // blend.
    ASSERT_TRUE(pc::simd_unsharp_blend_rgb_150(o, u, c.threshold));
    for (std::size_t k = 0; k < u.size(); ++k)
      ASSERT_EQ(u[k], c.want) << int(c.o) << " " << int(c.u) << " " << c.threshold << " @" << k;
  }
  // Every pair of bytes, blocks against the byte rule, for a few thresholds.
  Bytes o, u;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      o.push_back(static_cast<std::uint8_t>(a));
      u.push_back(static_cast<std::uint8_t>(b));
    }
  // The lowest 32-bit value is written as a subtraction because 2147483648 alone does not fit the
  // type. At 254 only a difference of 255 still passes; from 255 upwards none can, and the
  // original bytes come back.
  for (std::int32_t t : {-2147483647 - 1, -1, 0, 3, 254, 255, 256, 2147483647}) {
    // The blend overwrites its second argument, so each threshold needs a fresh copy; `u` itself
    // must survive for the byte rule below.
    Bytes got = u;
    ASSERT_TRUE(pc::simd_unsharp_blend_rgb_150(o, got, t));
    for (std::size_t k = 0; k < o.size(); ++k)
      ASSERT_EQ(got[k], pc::unsharp_blend_byte_150(o[k], u[k], t)) << k << " " << t;
  }
  Bytes shorter(3, 9), longer(4, 1);
  // Buffers of unequal length are refused with false, and the output must not have been touched by
  // then.
  EXPECT_FALSE(pc::simd_unsharp_blend_rgb_150(shorter, longer, 0));
  EXPECT_EQ(longer, Bytes(4, 1));
}
