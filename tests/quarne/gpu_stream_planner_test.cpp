// Planning of streamed GPU graphs: the layout each operation runs under, the
// refusals with their texts, the shared submission bounds and the byte
// reservation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/stream/planner.h"

namespace quarne::compute::pool_gpu::stream {
namespace {

using L = StageLayout;
using Kd = ZudError::Kind;

// The 5×3 default is relied on elsewhere: the operation table classifies against that size, and
// the reservation sums are worked out from its 15 pixels. Changing it breaks both.
Image blank(Mode mode, std::uint32_t w = 5, std::uint32_t h = 3) {
  return *Image::new_image(mode, w, h, 0x04030201);
}

// Each call starts with fresh GraphBounds, so operations counted for one plan do not carry over
// into the next one in the same test. Within one call the count also takes in the second images of
// Multiply operations.
Result<Plan> plan(const Image& image, DeviceLimits limits = {}) {
  GraphBounds bounds;
  return plan_graph_inner(image, limits, 0, bounds);
}

std::shared_ptr<const Image> shared(Image image) {
  return std::make_shared<const Image>(std::move(image));
}

// One case of the classification table. Where `layout` is set, `text` stays empty and is not read;
// where it is empty, `text` must equal the whole error message, not just part of it.
struct Row {
  const char* name;
  Mode mode;
  PipelineOp op;
  std::optional<L> layout;  // none: refused with `text`
  std::string text;
};

TEST(StreamPlanner, ClassifiesEachOperationByLayout) {
  const auto rgb = shared(blank(Mode::RGB));
  const auto l_img = shared(blank(Mode::L));
  // Tables have 256 entries a band: Eval on L gets 256, and on RGB 3 × 256 = 768.
  auto table = [](std::size_t n) { return std::make_shared<const Bytes>(n, std::uint8_t{7}); };
  // Several neighbouring rows sit on either side of a boundary, so keep them together. On L, rank
  // 1 of a size 3 filter is admitted and rank 2 refused; box radius 1 is admitted on L and radius
  // 2 is not, while RGBA takes radius 2. Ranks count from 0, so rank 8 of 3 × 3 samples and rank
  // 80 of 9 × 9 are the maximum. Nearest resize on RGBA is admitted at 1024 × 1024 = 1,048,576
  // pixels and refused one row later, at 1,049,600.
  std::vector<Row> rows = {
      {"flip", Mode::LA, op::Flip{}, L::Relocation, ""},
      {"crop", Mode::CMYK, op::Crop{IntBox{1, 0, 4, 2}}, L::Relocation, ""},
      {"invert", Mode::RGB, op::Invert{}, L::ByteStage, ""},
      {"duplicate", Mode::RGBA, op::Duplicate{}, L::ByteStage, ""},
      {"posterize", Mode::L, op::Posterize{3}, L::ByteStage, ""},
      {"posterize rgba", Mode::RGBA, op::Posterize{3},
       std::nullopt, "operation Posterize has no composed native RGBA layout"},
      {"solarize rgba", Mode::RGBA, op::Solarize{128}, std::nullopt,
       "operation Solarize has no composed native RGBA layout"},
      {"multiply", Mode::RGB, op::Multiply{rgb}, L::ByteStage, ""},
      {"multiply other mode", Mode::RGB, op::Multiply{l_img}, std::nullopt,
       "GPU byte composition requires identical native modes and dimensions"},
      {"multiply other size", Mode::RGB, op::Multiply{shared(blank(Mode::RGB, 4, 3))}, std::nullopt,
       "GPU byte composition requires identical native modes and dimensions"},
      {"median L", Mode::L, op::MedianFilter{3}, L::LOrderFilter, ""},
      {"max LA", Mode::LA, op::MaxFilter{3}, L::GreyPacked, ""},
      {"min RGB", Mode::RGB, op::MinFilter{3}, L::RgbNative, ""},
      {"median RGBA", Mode::RGBA, op::MedianFilter{3}, L::General, ""},
      {"median CMYK", Mode::CMYK, op::MedianFilter{3}, std::nullopt, "order filter layout unsupported"},
      {"rank L 3", Mode::L, op::RankFilter{3, 1}, L::LOrderFilter, ""},
      {"rank LA", Mode::LA, op::RankFilter{3, 8}, L::GreyPacked, ""},
      {"rank L 9", Mode::L, op::RankFilter{9, 80}, L::LOrderFilter, ""},
      {"rank 3 rank 2 on L", Mode::L, op::RankFilter{3, 2}, std::nullopt,
       "operation RankFilter has no composed native L layout"},
      {"gaussian LA", Mode::LA, op::GaussianBlur{2.0f}, L::GreyPacked, ""},
      {"gaussian RGB", Mode::RGB, op::GaussianBlur{2.0f}, L::RgbBlur, ""},
      {"gaussian CMYK", Mode::CMYK, op::GaussianBlur{2.0f}, std::nullopt,
       "operation GaussianBlur has no composed native CMYK layout"},
      {"box RGB", Mode::RGB, op::BoxBlur{4}, L::RgbBlur, ""},
      {"box L r1", Mode::L, op::BoxBlur{1}, L::GreyPacked, ""},
      {"box L r2", Mode::L, op::BoxBlur{2}, std::nullopt,
       "operation BoxBlur has no composed native L layout"},
      {"box RGBA r2", Mode::RGBA, op::BoxBlur{2}, L::General, ""},
      {"convert L", Mode::L, op::Convert{Mode::RGBA}, L::LToRgba, ""},
      {"convert RGB", Mode::RGB, op::Convert{Mode::RGBA}, L::RgbNative, ""},
      {"grayscale LA", Mode::LA, op::Grayscale{}, L::LumaBand, ""},
      {"grayscale RGB", Mode::RGB, op::Grayscale{}, L::RgbGrayscale, ""},
      {"eval L", Mode::L, op::Eval{table(256)}, L::LLookup, ""},
      {"eval RGB", Mode::RGB, op::Eval{table(768)}, L::RgbNative, ""},
      {"band", Mode::RGB, op::ExtractBand{2}, L::LumaBand, ""},
      {"constant L", Mode::L, op::Constant{77}, L::OutputOnly, ""},
      {"constant LA", Mode::LA, op::Constant{77}, L::OutputOnly, ""},
      {"constant RGB", Mode::RGB, op::Constant{77}, L::OutputOnly, ""},
      {"constant CMYK", Mode::CMYK, op::Constant{77}, L::OutputOnly, ""},
      {"resize nearest", Mode::RGBA, op::Resize{ResampleFilter::Nearest, 1024, 1024}, L::General, ""},
      {"resize too large", Mode::RGBA, op::Resize{ResampleFilter::Nearest, 1024, 1025}, std::nullopt,
       "operation Resize has no composed native RGBA layout"},
      {"resize on RGB", Mode::RGB, op::Resize{ResampleFilter::Nearest, 8, 8}, std::nullopt,
       "operation Resize has no composed native RGB layout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop so that no row is refused for operations counted in earlier rows.
    GraphBounds bounds;
    // The classifier is called directly with a mode and the size 5×3, without a source image. The
    // Multiply rows are therefore compared with 5×3: the 4×3 second image fails on size, the L one
    // on mode.
    auto p = classify_operation(row.op, row.mode, 5, 3, DeviceLimits{}, 0, bounds);
    if (row.layout) {
      if (!p) {
        // Recording the failure and moving on, rather than asserting, lets the remaining rows run
        // and keeps the empty result from being dereferenced below.
        ADD_FAILURE() << p.error().message;
        continue;
      }
      EXPECT_EQ(p->layout, *row.layout);
      // Multiply is the one operation in the table with a second image, so it alone must come back
      // with an auxiliary plan.
      EXPECT_EQ(p->aux != nullptr, row.op.is<op::Multiply>());
    } else {
      if (p) {
        ADD_FAILURE() << "admitted";
        continue;
      }
      EXPECT_EQ(p.error().message, row.text);
    }
  }
}

TEST(StreamPlanner, EmptyChainIsOneCopyAndChainsFollowModeAndSize) {
  auto copy = plan(blank(Mode::RGBA));
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->ops.size(), 1u);
  EXPECT_TRUE(copy->ops[0].op.is<op::Duplicate>());
  EXPECT_EQ(copy->ops[0].layout, L::ByteStage);

  // The box gives left, top, right and bottom: 4 - 1 = 3 on both axes, so the 6×4 image becomes
  // 3×3. Convert then changes the mode and keeps the size.
  auto chain = plan(blank(Mode::L, 6, 4).push_op(op::Crop{IntBox{1, 1, 4, 4}})
                        .push_op(op::Convert{Mode::RGBA}));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // plan that succeeded.
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_EQ(chain->output_mode, Mode::RGBA);
  EXPECT_EQ(chain->output_width, 3u);
  EXPECT_EQ(chain->output_height, 3u);
  // The second operation must see the cropped width of 3, not the source's 6.
  EXPECT_EQ(chain->ops[1].input_width, 3u);
  EXPECT_EQ(chain->operations, 2u);
}

TEST(StreamPlanner, SourcesWithoutNativeLayoutsAreRefused) {
  // No operation is pushed, so the refusal comes from the source mode alone. The message carries
  // the mode's text form, which for I16 is "I;16".
  for (auto [mode, text] : {std::pair{Mode::I16, "I;16"}, {Mode::F, "F"}, {Mode::I, "I"}}) {
    SCOPED_TRACE(text);
    auto p = plan(blank(mode));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, std::string("no native GPU graph layout for ") + text);
  }
}

TEST(StreamPlanner, ReservationFollowsSizesAndAuxiliaryPlans) {
  // 5×3 RGB: S = 45, T = 45 so A = 48, P = 15, one operation.
  const Image base = blank(Mode::RGB);
  // push_op returns a new image and leaves `base` as it was, which is why `base` can be const and
  // start several chains here.
  auto p = plan(base.push_op(op::Invert{}));
  ASSERT_TRUE(p);
  const std::uint64_t m = gpu_metadata_bytes(base);
  // The image's share is 48 + 45 + 120 = 213 bytes, and the whole sum is 136,413. On the host the
  // sum is m + 135 + 65,600 + 96 = m + 65,831.
  EXPECT_EQ(p->gpu_bytes, 48u + 45 + 8 * 15 + 131'072 + 5'128);
  EXPECT_EQ(p->host_bytes, m + 0 + 3 * 45 + 65'600 + 2 * 48);
  EXPECT_EQ(p->metadata_bytes, m);
  EXPECT_EQ(p->largest_pixels, 15u);
  // The main graph holds one Multiply and its second image one Invert, both on 5×3 RGB. Each is
  // charged as much as the single Invert above, so the bytes double and the operations add up to 1
  // + 1 = 2.
  auto both = plan(base.push_op(op::Multiply{shared(base.push_op(op::Invert{}))}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->gpu_bytes, 2 * p->gpu_bytes);
  EXPECT_EQ(both->host_bytes, 2 * p->host_bytes);
  EXPECT_EQ(both->operations, 2u);
}

TEST(StreamPlanner, SubmissionBoundsDepthAndDeviceLimits) {
  // 200 operations here and 57 in the second image: 257 across the submission.
  Image second = blank(Mode::RGB);
  for (int i = 0; i < 57; ++i) second = second.push_op(op::Invert{});
  Image main = blank(Mode::RGB);
  // These 199 and the Multiply pushed below make 200, which passes with a plain second image. With
  // the 57 Inverts of `second` the total is 257. Neither image is over the bound alone, so the
  // refusal shows that the count is shared.
  for (int i = 0; i < 199; ++i) main = main.push_op(op::Invert{});
  auto ok = plan(main.push_op(op::Multiply{shared(blank(Mode::RGB))}));
  ASSERT_TRUE(ok) << ok.error().message;
  auto over = plan(main.push_op(op::Multiply{shared(second)}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "GPU graph exceeds cumulative submission work/operation bounds");

  Image nested = blank(Mode::L);
  // Each round makes the previous image the second operand of a new one, so the innermost ends up
  // 65 levels down, one past the limit. With one operation a level the total stays far below the
  // 200 admitted above, which leaves depth as the reason for the refusal.
  for (int i = 0; i < 65; ++i) nested = blank(Mode::L).push_op(op::Multiply{shared(nested)});
  auto deep = plan(nested);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "GPU auxiliary graph exceeds 64 levels");

  DeviceLimits small;
  // One byte short of 15 pixels at 4 bytes each: 59 against 60. The 45 bytes of packed RGB would
  // still fit, so the refusal depends on storage being sized at four bytes a pixel.
  small.max_buffer_size = 4 * 15 - 1;
  auto storage = plan(blank(Mode::RGB).push_op(op::Invert{}), small);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().message, "GPU graph storage exceeds device binding limit");

  // This is 20,000,000 pixels under the default device limits, and it is refused for its
  // dimensions, with a different message from the storage case above.
  auto wide = plan(blank(Mode::RGBA, 5000, 4000).push_op(op::Flip{}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "GPU graph dimensions exceed native bounds");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::stream
