// Output buffers and grids of the native-layout shaders: row-tiled against
// folded grids, the device limits, the exact corner check of affine maps and
// the packed Cover passes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quarne/compute/pool_gpu/native/output_plans.h"

namespace quarne::compute::pool_gpu {
namespace {

using Grid = NativeGridKind;

// Limits shared by most of the tests. They are constexpr and never changed; a test copies them and
// lowers one field, so a refusal can be put down to that field.
constexpr NativePlanLimits DEVICE{65'535, 134'217'728, 268'435'456, 16'777'216};

// Lowers only the workgroups allowed in a dimension and keeps every size limit of DEVICE, so a
// plan that vanishes here was refused for its grid and not for its buffers.
NativePlanLimits with_max_workgroups(std::uint32_t max) {
  NativePlanLimits l = DEVICE;
  l.max_workgroups = max;
  return l;
}

// An affine map with 0.5 in both off-diagonal places (indices 1 and 3). Method and filter keep
// their defaults, which the planners accept. TransformPlans shows that the same map with zeros in
// those two places is refused, so the shear has to stay.
PipelineOp sheared_transform(std::uint32_t w, std::uint32_t h) {
  op::Transform t;
  t.width = w;
  t.height = h;
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0.5, 0, 0.5, 1, 0});
  return PipelineOp(t);
}

// Output is tightly packed at three bytes a pixel and rounded up to whole words: 5 x 3 is 45
// bytes, so 48 bytes or 12 words. A folded workgroup covers 1,024 pixels, so 5 x 4096 = 20,480
// pixels take 20 of them. With one workgroup allowed, 32 x 32 still fits by folding, while 33 x 32
// = 1,056 pixels fits neither grid.
TEST(GpuNativeOutputPlans, RgbPointGrids) {
  struct Case {
    std::uint32_t w, h, max;
    Grid kind;
    std::uint32_t gx, gy;
    std::uint64_t bytes;
    std::uint32_t words;
  };
  const Case cases[] = {
      {64, 16, 65'535, Grid::RowTiled, 1, 1, 3072, 768},
      // The row-tiled grid (1, 2) needs more than the one folded workgroup.
      {4, 32, 65'535, Grid::Folded, 1, 1, 384, 96},
      {5, 3, 65'535, Grid::Folded, 1, 1, 48, 12},
      {5, 4096, 65'535, Grid::Folded, 20, 1, 61'440, 15'360},
      {1, 1, 65'535, Grid::Folded, 1, 1, 4, 1},
      // One workgroup a dimension holds at most 1,024 pixels.
      {64, 16, 1, Grid::RowTiled, 1, 1, 3072, 768},
      {32, 32, 1, Grid::Folded, 1, 1, 3072, 768},
      {1025, 1, 1, Grid::None, 0, 0, 0, 0},
      {33, 32, 1, Grid::None, 0, 0, 0, 0},
      {0, 5, 65'535, Grid::None, 0, 0, 0, 0},
      {5, 5, 0, Grid::None, 0, 0, 0, 0},
      // Above MAX_PIXELS.
      {16'385, 16'384, 65'535, Grid::None, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
    const auto p = plan_native_rgb_point_output(c.w, c.h, with_max_workgroups(c.max));
    EXPECT_EQ(p.kind, c.kind);
    // A refused plan has to equal a default layout in every field, so no half-filled size or grid
    // is left beside Grid::None. The case's own numbers are zeros and need no further comparison.
    if (c.kind == Grid::None) {
      EXPECT_EQ(p, NativeOutputLayout{});
      continue;
    }
    EXPECT_EQ(p.workgroups_x, c.gx);
    EXPECT_EQ(p.workgroups_y, c.gy);
    EXPECT_EQ(p.output_buffer_size, c.bytes);
    EXPECT_EQ(p.output_word_count, c.words);
  }
}

// Limits of 2^40 take the buffer sizes out of the question, because 16,384 x 16,384 x 3 =
// 805,306,368 bytes would already exceed DEVICE. The cap counts pixels, not a side: 2^28 pixels
// pass, and 2^28 + 1 in a single row are refused.
TEST(GpuNativeOutputPlans, ExactlyMaxPixelsIsPlanned) {
  NativePlanLimits huge{65'535, 1ull << 40, 1ull << 40, 1ull << 40};
  const auto most = plan_native_rgb_point_output(16'384, 16'384, huge);
  EXPECT_EQ(most.kind, Grid::RowTiled);
  EXPECT_EQ(most.output_buffer_size, 805'306'368u);
  EXPECT_EQ(plan_native_rgb_point_output(16'385, 16'384, huge).kind, Grid::None);
  EXPECT_EQ(plan_native_rgb_point_output(268'435'457, 1, huge).kind, Grid::None);
}

// The padded size is what has to fit. A 5 x 3 image has 45 bytes of pixels, yet a max_buffer of 47
// refuses it because 48 are allocated. capacity_words counts words, so 12 is just enough and 11 is
// not.
TEST(GpuNativeOutputPlans, BuffersMustFitTheDeviceAndTheWorkingSet) {
  NativePlanLimits l = DEVICE;
  l.capacity_words = 12;  // 5 × 3 RGB needs 48 bytes
  EXPECT_EQ(plan_native_rgb_point_output(5, 3, l).kind, Grid::Folded);
  l.capacity_words = 11;
  EXPECT_EQ(plan_native_rgb_point_output(5, 3, l).kind, Grid::None);
  // Each limit starts again from DEVICE; otherwise the capacity of 11 words would go on refusing
  // and hide the limit tested next.
  l = DEVICE;
  l.max_binding = 44;
  EXPECT_EQ(plan_native_rgb_point_output(5, 3, l).kind, Grid::None);
  l = DEVICE;
  l.max_buffer = 47;
  EXPECT_EQ(plan_native_rgb_point_output(5, 3, l).kind, Grid::None);
}

// The sums have to stay within signed 32 bits. For a 2 x 2 output with A = B = 1 the far corner is
// 1 + 1 + C, so C = MAX - 2 gives exactly MAX and passes, and one more gives 2^31 and fails.
TEST(GpuNativeOutputPlans, AffineCornerSumsAreCheckedExactly) {
  constexpr std::int64_t MAX = 2'147'483'647;
  // (A, B, C, w, h): the far corner sum (w-1)A + (h-1)B + C.
  EXPECT_TRUE(native_affine_corners_fit(1, 1, MAX - 2, 2, 2));
  EXPECT_FALSE(native_affine_corners_fit(1, 1, MAX - 1, 2, 2));  // 2^31
  // -MAX - 1 is -2^31, the lowest value allowed. Adding 2 to C makes up for the two steps of -1,
  // so the corner lands exactly on the bound; the next line lands one below it.
  EXPECT_TRUE(native_affine_corners_fit(-1, -1, -MAX - 1 + 2, 2, 2));
  EXPECT_FALSE(native_affine_corners_fit(-1, -1, -MAX - 1 + 1, 2, 2));
  // Terms that would wrap a 64-bit product still refuse.
  EXPECT_FALSE(native_affine_corners_fit(INT64_MAX, 0, 0, 3, 1));
  // 4 x INT64_MIN is -2^65, which wraps to 0 in 64 bits and would look like a perfect fit. The
  // check therefore can't rest on a plain 64-bit product.
  EXPECT_FALSE(native_affine_corners_fit(0, INT64_MIN, 0, 1, 5));
  // The step terms alone: x·A over the range with C bringing the sum back.
  EXPECT_FALSE(native_affine_corners_fit(MAX, 0, -MAX, 3, 1));
  EXPECT_TRUE(native_affine_corners_fit(0, 0, 0, 1, 1));
}

// The channel count sets the bytes per pixel: 64 x 16 gives 3,072 bytes for three channels and
// 2,048 for two. Luma has its own planner, which refuses with an empty optional instead of
// Grid::None.
TEST(GpuNativeOutputPlans, TransformPlans) {
  const PipelineOp t64 = sheared_transform(64, 16);
  const auto rgb = plan_native_transform_output({&t64, 1}, 3, DEVICE);
  EXPECT_EQ(rgb, (NativeOutputLayout{3072, 1, 1, 768, Grid::RowTiled}));
  const auto la = plan_native_transform_output({&t64, 1}, 2, DEVICE);
  EXPECT_EQ(la, (NativeOutputLayout{2048, 1, 1, 512, Grid::RowTiled}));
  const PipelineOp t5 = sheared_transform(5, 3);
  EXPECT_EQ(plan_native_transform_output({&t5, 1}, 3, DEVICE).kind, Grid::Folded);

  // 15 luma bytes round up to 16, which is four words.
  const auto luma = plan_native_luma_transform_output({&t5, 1}, DEVICE);
  ASSERT_TRUE(luma);
  EXPECT_EQ(*luma, (NativeLumaTransformOutputPlan{16, 1, 1, 16, 4}));
  EXPECT_TRUE(plan_native_luma_transform_output({&t64, 1}, with_max_workgroups(1)));
  // 65 x 16 is 1,040 pixels, just over the 1,024 that a single workgroup covers; 64 x 16 above
  // fills it exactly.
  const PipelineOp t_big = sheared_transform(65, 16);
  EXPECT_FALSE(plan_native_luma_transform_output({&t_big, 1}, with_max_workgroups(1)));
  EXPECT_EQ(plan_native_transform_output({&t_big, 1}, 3, with_max_workgroups(1)).kind, Grid::None);

  // Only one affine nearest Transform with six coefficients is planned.
  op::Transform bilinear = *t5.get_if<op::Transform>();
  bilinear.filter = ResampleFilter::Bilinear;
  op::Transform perspective = *t5.get_if<op::Transform>();
  perspective.method = TransformMethod::Perspective;
  op::Transform short_data = *t5.get_if<op::Transform>();
  short_data.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0.5, 0});
  // Still affine, nearest and six coefficients long. It differs from t5 only in the zeros at
  // indices 1 and 3, and that alone makes both planners refuse it.
  op::Transform no_shear = *t5.get_if<op::Transform>();
  no_shear.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0});
  // Each of the two would be planned alone, so the refusal comes from the length of the span.
  const PipelineOp two[] = {t5, t5};
  EXPECT_EQ(plan_native_transform_output(two, 3, DEVICE).kind, Grid::None);
  for (const op::Transform& t : {bilinear, perspective, short_data, no_shear}) {
    const PipelineOp op(t);
    EXPECT_EQ(plan_native_transform_output({&op, 1}, 3, DEVICE).kind, Grid::None);
    EXPECT_FALSE(plan_native_luma_transform_output({&op, 1}, DEVICE));
  }
}

// 5,121 pixels need six workgroups of 1,024. With at most four a row that makes a 4 x 2 grid, and
// the size rounds up to 5,124 bytes or 1,281 words. With a limit of 1 the second workgroup for
// 1,025 pixels has nowhere to go.
TEST(GpuNativeOutputPlans, ExpandDispatch) {
  EXPECT_EQ(plan_native_expand_output_dispatch(1024, 1),
            (NativeExpandDispatch{1024, 1, 1, 16, 256}));
  EXPECT_FALSE(plan_native_expand_output_dispatch(1025, 1));
  EXPECT_EQ(plan_native_expand_output_dispatch(5 * 1024 + 1, 4),
            (NativeExpandDispatch{5 * 1024 + 4, 4, 2, 64, 1281}));
  EXPECT_FALSE(plan_native_expand_output_dispatch(0, 4));
  EXPECT_FALSE(plan_native_expand_output_dispatch(5, 0));
}

// The fifth argument is the row count of the intermediate. Five LA pixels are 10 bytes, so a row
// takes 3 words; the output has 7 rows and 21 words, the intermediate 9 rows and 27 words.
TEST(GpuNativeOutputPlans, PackedCoverPasses) {
  const PipelineOp resize5(op::Resize{ResampleFilter::Bilinear, 5, 7});
  const auto la = gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 2, Mode::LA, 9, DEVICE);
  ASSERT_TRUE(la);
  EXPECT_EQ(la->vertical_row_words, 3u);  // two LA pixels a word
  EXPECT_EQ(la->output_words, 21u);
  EXPECT_EQ(la->output_bytes, 84u);
  EXPECT_EQ(la->intermediate_words, 27u);
  EXPECT_EQ(la->intermediate_bytes, 108u);
  EXPECT_EQ(la->vertical_grid_x, 1u);
  EXPECT_EQ(la->vertical_grid_y, 1u);
  EXPECT_EQ(la->horizontal_grid_y, 1u);
  EXPECT_EQ(la->channels, 2);
  // Without a mode, one channel is accepted. Five bytes take 2 words a row, and 40 intermediate
  // rows in steps of 16 need 3 workgroups down.
  const auto l = gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 1, std::nullopt, 40,
                                                         DEVICE);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->vertical_row_words, 2u);
  EXPECT_EQ(l->horizontal_grid_y, 3u);

  // Each refusal changes one thing: the flag, a mode that disagrees with the channel count, three
  // channels, no rows, and 17 rows that need a second workgroup where one is allowed.
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&resize5, 1}, false, 1, Mode::L, 9, DEVICE));
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 1, Mode::LA, 9, DEVICE));
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 3, Mode::RGB, 9, DEVICE));
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 1, Mode::L, 0, DEVICE));
  EXPECT_FALSE(
      gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 1, Mode::L, 17, with_max_workgroups(1)));
  // A nearest resize indexing the source directly is not a coefficient pass.
  const PipelineOp nearest(op::Resize{ResampleFilter::Nearest, 5, 7});
  // The operation is the same in both lines; only Mode::One makes the nearest resize unfit for
  // these passes.
  EXPECT_TRUE(gpu_native_cover_packed_output_dispatch({&nearest, 1}, true, 1, Mode::L, 9, DEVICE));
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&nearest, 1}, true, 1, Mode::One, 9, DEVICE));
  // 26 words would hold the 21-word output, so this shows that the larger intermediate is checked
  // as well.
  NativePlanLimits small = DEVICE;
  small.capacity_words = 26;  // the intermediate needs 27 words
  EXPECT_FALSE(gpu_native_cover_packed_output_dispatch({&resize5, 1}, true, 2, Mode::LA, 9, small));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
