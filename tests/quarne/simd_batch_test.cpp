// The SIMD pool's batch: per-operation re-check, adapter step, palette
// normalisation and the resource record.
#include <gtest/gtest.h>

#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;

using quarne::testing::shared;

// The pool must run a list of operations one after another, refuse one that does not suit the
// image it would receive, and report what it did. The tests go through whole batches first, then a
// single adapter step, the return of palette results to index form, and the support checks. Lookup
// tables that invert a byte serve as the usual operation, as their results are easy to work out by
// hand. Telemetry is switched outside the pool, so tests that read it hold a guard for their whole
// length.
PipelineOp eval_of(Bytes table) { return op::Eval{std::make_shared<const Bytes>(std::move(table))}; }
// One run of 256 entries per channel, each mapping v to 255 - v; the remainder restarts the run,
// so entry 256 is 255 again.
Bytes inverse(unsigned c) {
  Bytes t(256 * c);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(255 - i % 256);
  return t;
}

struct Telemetry {
  Telemetry() {
    set_pipeline_telemetry(true);
    reset_pipeline_execution_telemetry();
  }
  // Runs also when an ASSERT returns early, so telemetry does not stay on for the next test.
  ~Telemetry() { set_pipeline_telemetry(false); }
};

TEST(SimdBatch, RunsAdaptersInOrderAndPublishesTheResourceRecord) {
  Telemetry on;
  const SimdPool pool;
  const auto image = img8(5, 3, 1, Bytes(15, 10));
  const std::vector<PipelineOp> ops{eval_of(inverse(1)),
                                    op::Multiply{shared(img8(5, 3, 1, Bytes(15, 255)))}};
  auto r = pool.execute_batch(ops, image, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  // Eval turns 10 into 255 - 10 = 245, and Multiply by 255 leaves that unchanged.
  EXPECT_EQ(bytes_of(*r), Bytes(15, 245));
  EXPECT_EQ(bytes_of(image), Bytes(15, 10));  // the input is never changed

  const auto res = take_pipeline_resource_telemetry();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->host_buffer_count, 3u);
  EXPECT_EQ(res->host_buffer_bytes, 45u);
  // With 15 bytes a buffer, 45 in all and a peak of 30 mean that no more than two of the three are
  // live at once.
  EXPECT_EQ(res->peak_live_host_bytes, 30u);
  EXPECT_EQ(res->mode_conversion_count, 0u);
  EXPECT_EQ(res->fused_operation_count, 0u);
  const auto ops_seen = take_pipeline_telemetry().operations;
  ASSERT_EQ(ops_seen.size(), 2u);
  EXPECT_EQ(ops_seen[0].operation, "Eval");
  EXPECT_EQ(ops_seen[0].path, "vector");
  EXPECT_EQ(ops_seen[1].operation, "Multiply");
  EXPECT_EQ(ops_seen[1].vector_block_count, 1u);
}

TEST(SimdBatch, RefusalsFailWithoutPublishing) {
  Telemetry on;
  const SimdPool pool;
  const auto image = img8(4, 4, 3, Bytes(48, 1));
  // The second operation no longer suits the image: its table is for one channel.
  const std::vector<PipelineOp> ops{eval_of(inverse(3)), eval_of(inverse(1))};
  auto r = pool.execute_batch(ops, image, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(r.error().message, "SIMD does not support Eval for the current image layout/mode");
  EXPECT_FALSE(take_pipeline_resource_telemetry());
  const auto seen = take_pipeline_telemetry().operations;
  // Both operations leave an entry, the refused one included, although the batch publishes no
  // resource record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "unsupported");

  // 16-bit colour storage has no vectorised flip.
  auto rgb16 = raster::DynamicImage::create(raster::DynamicVariant::ImageRgb16, 4, 4);
  ASSERT_TRUE(rgb16);
  auto grey = pool.execute_batch(std::vector<PipelineOp>{op::Flip{}}, *rgb16, std::nullopt);
  ASSERT_FALSE(grey);
  EXPECT_EQ(grey.error().message, "SIMD does not support Flip for the current image layout/mode");
}

// Ignores the operation, so a result equal to the input shows that the step called this function;
// an inverting table would have turned the 3 used below into 252.
Result<raster::DynamicImage> copy_adapter(const raster::DynamicImage& image, const PipelineOp&,
                                          const ModeText&) {
  return image.clone();
}

TEST(SimdBatch, AdapterStepErrors) {
  // Value-initialised, so each slot starts empty, and a step finds no adapter until one is
  // assigned at the index of its operation's kind.
  SimdAdapters adapters{};
  const auto image = img8(1, 1, 1, {3});
  // Kinds sharing a key are named by the key.
  for (const auto& [op, key] : {std::pair<PipelineOp, const char*>{op::Invert{}, "Invert"},
                                {eval_of(inverse(1)), "Eval"},
                                {op::ResizeBox{}, "Resize"}}) {
    auto no_impl = simd_adapter_step(adapters, image, op, std::nullopt);
    ASSERT_FALSE(no_impl);
    EXPECT_EQ(no_impl.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(no_impl.error().message, std::string("SIMD: no native impl for ") + key);
  }
  adapters[static_cast<std::size_t>(OpKind::Eval)] = copy_adapter;
  auto ran = simd_adapter_step(adapters, image, eval_of(inverse(1)), std::nullopt);
  ASSERT_TRUE(ran);
  EXPECT_EQ(bytes_of(*ran), Bytes{3});
}

TEST(SimdBatch, PaletteResultsLeaveInIndexForm) {
  // An exact index plane stays; a P batch maps indices, never the palette.
  const SimdPool pool;
  auto mapped = pool.execute_batch(std::vector<PipelineOp>{eval_of(inverse(1))}, img8(2, 1, 1, {0, 7}), Mode::P);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->variant(), raster::DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*mapped), (Bytes{255, 248}));

  // Just the first channel survives as the index: 1 from (1, 2, 3) and 4 from (4, 5, 6).
  auto from_rgb = normalize_palette_result(img8(2, 1, 3, {1, 2, 3, 4, 5, 6}), Mode::P);
  ASSERT_TRUE(from_rgb);
  EXPECT_EQ(from_rgb->variant(), raster::DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*from_rgb), (Bytes{1, 4}));
  // PA keeps the first channel and the last, so (1, 2, 3, 9) becomes index 1 with alpha 9.
  auto from_rgba = normalize_palette_result(img8(2, 1, 4, {1, 2, 3, 9, 5, 6, 7, 8}), Mode::PA);
  ASSERT_TRUE(from_rgba);
  EXPECT_EQ(from_rgba->variant(), raster::DynamicVariant::ImageLumaA8);
  EXPECT_EQ(bytes_of(*from_rgba), (Bytes{1, 9, 5, 8}));
  // Two channels are already index and alpha, so the bytes pass through; below, a mode without a
  // palette leaves the image alone too.
  auto la = normalize_palette_result(img8(1, 1, 2, {4, 5}), Mode::PA);
  EXPECT_EQ(bytes_of(*la), (Bytes{4, 5}));
  auto untouched = normalize_palette_result(img8(1, 1, 3, {4, 5, 6}), Mode::RGB);
  EXPECT_EQ(bytes_of(*untouched), (Bytes{4, 5, 6}));

  // No operations: a copy of the input.
  auto copy = pool.execute_batch({}, img8(1, 2, 2, {1, 2, 3, 4}), std::nullopt);
  ASSERT_TRUE(copy);
  EXPECT_EQ(bytes_of(*copy), (Bytes{1, 2, 3, 4}));
}

TEST(SimdBatch, SupportRowsOfTheChannelOperations) {
  const auto l = img8(7, 2, 1, Bytes(14, 1));
  auto operand = shared(img8(7, 2, 1, Bytes(14, 2)));
  EXPECT_TRUE(simd_supports_for_image(l, op::Add{1.0, 0.0, operand}, std::nullopt));
  EXPECT_FALSE(simd_supports_for_image(l, op::Add{2.0, 0.0, operand}, std::nullopt));  // rows of 7
  EXPECT_FALSE(simd_supports_for_image(l, op::Add{1.0, std::nan(""), operand}, std::nullopt));
  // Rows of eight take a scale of 2 and an offset, where scale 2 was refused for the rows of seven
  // above.
  EXPECT_TRUE(simd_supports_for_image(img8(8, 1, 1, Bytes(8, 1)),
                                      op::Subtract{2.0, 0.5, shared(img8(8, 1, 1, Bytes(8, 1)))}, Mode::L));
  EXPECT_FALSE(simd_supports_for_image(l, op::Multiply{shared(img8(7, 1, 1, Bytes(7, 2)))}, std::nullopt));
  // The operand is the one accepted under P on the next line, so the mode alone decides here.
  EXPECT_FALSE(simd_supports_for_image(l, op::Multiply{operand}, Mode::La));
  EXPECT_TRUE(simd_supports_for_image(l, op::Multiply{operand}, Mode::P));
  EXPECT_FALSE(simd_supports_for_image(l, op::Pad{ResampleFilter::Nearest, 0, 4}, Mode::L));  // no width
  EXPECT_TRUE(simd_supports_for_image(l, eval_of(inverse(1)), std::nullopt));
  EXPECT_FALSE(simd_supports_for_image(l, eval_of(inverse(2)), std::nullopt));
  // The table holds 512 entries, right for two channels, so its length is not what gets it
  // refused.
  EXPECT_FALSE(simd_supports_for_image(img8(2, 1, 2, Bytes(4, 1)), eval_of(inverse(2)), Mode::La));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
