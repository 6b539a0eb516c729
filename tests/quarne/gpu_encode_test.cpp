// Workgroup grids of GPU dispatches and which dispatches move the image to
// the other ping-pong buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/image/image.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

// Invert works in 16 × 16 tiles, rounded up on both axes: 640 × 480 gives 40 × 30, and the one
// pixel left over from a width of 17 costs a second group. The horizontal resize mixes the two
// sizes: the output width of 40 gives 3 groups and the input height of 33 gives the other 3, where
// the output height of 20 would give only 2.
TEST(GpuEncode, DispatchGrids) {
  struct Case {
    std::string variant;
    std::uint32_t in_w, in_h, out_w, out_h;
    WorkgroupGrid grid;
  };
  // 640 × 480 is 307'200 pixels, or 1200 groups of 256; the root of 1200 is about 34.6, so the
  // square has a side of 35. The equalize histogram rows fit 4096 pixels a group, held between 1
  // and 256 groups: an empty image still gets one group, 4097 pixels get two, and 10'000'000
  // pixels would take 2442 but stop at 256. In the packed rows 64 × 64 input samples fill 4 groups
  // and 128 × 128 output samples fill 16.
  const std::vector<Case> cases = {
      {"Invert", 640, 480, 640, 480, {40, 30}},
      {"Invert", 17, 1, 17, 1, {2, 1}},
      // 1200 groups of 64 invocations (4 pixels each), folded into a square.
      {"Constant", 640, 480, 640, 480, {35, 35}},
      {"__internal_resize_h", 100, 33, 40, 20, {3, 3}},
      {"__internal_histogram_clear", 640, 480, 640, 480, {1, 1}},
      {"__internal_equalize_histogram", 0, 0, 0, 0, {1, 1}},
      {"__internal_equalize_histogram", 10'000, 1'000, 10'000, 1'000, {256, 1}},
      {"__internal_equalize_histogram", 4097, 1, 4097, 1, {2, 1}},
      // Packed grey: 1024 samples a group, over the input for the point
      // shader and over the output for the blur passes.
      {"__internal_point_luma_packed", 64, 64, 128, 128, {4, 1}},
      {"__internal_blur_h_luma_packed", 64, 64, 128, 128, {16, 1}},
  };
  for (const auto& c : cases) {
    auto g = gpu_dispatch_grid(c.variant, c.in_w, c.in_h, c.out_w, c.out_h, 65'535);
    // Must stop the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(g) << c.variant << ": " << g.error().display();
    EXPECT_EQ(*g, c.grid) << c.variant << " " << c.in_w << "x" << c.in_h;
  }
  // A planner's refusal passes through.
  EXPECT_FALSE(gpu_dispatch_grid("Constant", 0, 0, 0, 5, 65'535));
}

// True means the dispatch leaves the image in the buffer it was in, so the next one must read from
// the same side. Clearing a histogram and building a lookup table only touch side data; the remap
// that applies such a table writes pixels and therefore flips. A wrong answer here would make
// later dispatches read a stale image.
TEST(GpuEncode, OnlyImageWritingDispatchesFlipTheBuffers) {
  EXPECT_TRUE(gpu_dispatch_keeps_image("__internal_histogram_clear", false));
  EXPECT_TRUE(gpu_dispatch_keeps_image("__internal_autocontrast_lut", false));
  EXPECT_TRUE(gpu_dispatch_keeps_image("AlphaComposite", true));
  EXPECT_FALSE(gpu_dispatch_keeps_image("__internal_histogram_remap", false));
  EXPECT_FALSE(gpu_dispatch_keeps_image("Invert", false));
}

using quarne::testing::image_of;

TEST(GpuEncode, EncodingShapes) {
  // Both images share size and mode, so those two properties cannot be what decides between the
  // fused and the unfused row below.
  const SharedImage one = image_of(8, 8, Mode::RGB), other = image_of(8, 8, Mode::RGB);
  // Only the radii are set here; the row that uses this still expects one horizontal and one
  // vertical dispatch's worth, 2 in all.
  op::BoxBlurSeparable no_passes;
  no_passes.radius_x = no_passes.radius_y = 1;
  op::MedianFilter median;
  median.size = 3;
  struct Case {
    std::string name;
    std::vector<PipelineOp> ops;
    std::optional<Mode> mode;
    std::size_t dispatches;
    std::size_t fused_ops;  // operations absorbed into a fused dispatch, both counted
    // Whether some entry of the plan asks for the histogram to be cleared. That request is
    // separate from the dispatch count: Equalize expects 3 dispatches plus the flag, Autocontrast
    // 4 dispatches without it.
    bool clears;
  };
  const std::vector<Case> cases = {
      {"Multiply+Screen on one image", {op::Multiply{one}, op::Screen{one}}, Mode::RGB, 1, 2, false},
      {"Multiply+Screen on two images", {op::Multiply{one}, op::Screen{other}}, Mode::RGB, 2, 0,
       false},
      {"Gaussian", {op::GaussianBlur{2.0f}}, Mode::RGB, 6, 0, false},
      {"BoxBlur with 0 passes", {no_passes}, Mode::RGB, 2, 0, false},
      {"Equalize", {op::Equalize{}}, Mode::L, 3, 0, true},
      {"Autocontrast", {op::Autocontrast{}}, Mode::L, 4, 0, false},
      {"median on L", {median}, Mode::L, 1, 0, false},
      {"Invert, Duplicate", {op::Invert{}, op::Duplicate{}}, Mode::RGB, 2, 0, false},
  };
  for (const auto& c : cases) {
    const auto plan = gpu_encoding_plan(c.ops, c.mode, 8, 8);
    // The plan keeps one entry per operation even when two are fused, so callers can index it by
    // operation. The fused pair thus has two entries that share a single dispatch.
    ASSERT_EQ(plan.size(), c.ops.size()) << c.name;
    std::size_t dispatches = 0, fused = 0;
    bool clears = false;
    for (const EncodedOp& e : plan) {
      dispatches += e.variants.size();
      // Only one entry of a fused pair is marked absorbed, so it counts for two: Multiply and
      // Screen on one image give one marked entry and a total of 2.
      fused += e.absorbed ? 2 : 0;
      clears = clears || e.clears_histogram;
    }
    EXPECT_EQ(dispatches, c.dispatches) << c.name;
    EXPECT_EQ(fused, c.fused_ops) << c.name;
    EXPECT_EQ(clears, c.clears) << c.name;
    // The chunk planner counts the same dispatches.
    EXPECT_EQ(gpu_dispatch_count(c.ops, c.mode, 8, 8), c.dispatches) << c.name;
  }
  // A median on "F" is the registry's own shader.
  EXPECT_EQ(gpu_encoding_plan(std::vector<PipelineOp>{median}, Mode::F, 8, 8)[0].variants,
            std::vector<std::string_view>{"MedianFilter"});
}

// Packed shaders are reached in two ways: through a layout fact or through the output plans. The
// box blur shows both, with a fact on "LA" and with a plan on "RGB", and Equalize does the same on
// "L" and "RGB". The median on "L" with neither stays on the unpacked 3x3 shader.
TEST(GpuEncode, ProvenLayoutsSelectTheirPasses) {
  op::BoxBlur box1;
  box1.radius = 1;
  op::MedianFilter median;
  median.size = 3;
  op::Pad rgbx;
  rgbx.filter = ResampleFilter::Bilinear;
  rgbx.width = 8;
  rgbx.height = 8;
  GpuLayoutFacts packed;
  packed.packed_filters = true;
  GpuLayoutFacts point;
  point.packed_luma_point = true;
  GpuLayoutFacts put;
  put.packed_luma_put_data = true;
  using V = std::vector<std::string_view>;
  struct Case {
    PipelineOp op;
    GpuLayoutFacts facts;
    GpuOutputPlans plans;
    std::optional<Mode> mode;
    V variants;
  };
  const std::vector<Case> cases = {
      {box1, packed, {}, Mode::LA, V{"__internal_blur_h_la_packed", "__internal_blur_v_la_packed"}},
      {box1, {}, {true, false}, Mode::RGB,
       V{"__internal_blur_h_rgb_packed", "__internal_blur_v_rgb_packed"}},
      {op::Equalize{}, point, {}, Mode::L,
       V{"__internal_equalize_histogram_l_packed", "__internal_equalize_lut",
         "__internal_equalize_remap_l_packed"}},
      {op::Equalize{}, {}, {true, false}, Mode::RGB,
       V{"__internal_equalize_histogram_rgb_packed", "__internal_equalize_lut",
         "__internal_histogram_remap_rgb_packed"}},
      {median, {}, {}, Mode::L, V{"__internal_median_filter_3x3"}},
      {median, packed, {}, Mode::LA, V{"__internal_median_filter_3x3_la_packed"}},
      {op::PutData{}, put, {}, Mode::L, V{"__internal_put_data_luma_packed"}},
      {op::Eval{}, point, {}, Mode::L, V{"__internal_point_luma_packed"}},
      // 16 × 8 letterboxed onto an 8 × 8 "RGBX" canvas: one fused vertical pass.
      {rgbx, {}, {}, Mode::RGBX,
       V{"__internal_resize_h", "__internal_resize_v", "__internal_pad_place",
         "__internal_resize_v_pad_rgbx"}},
  };
  for (const auto& c : cases) {
    const std::vector<PipelineOp> ops = {c.op};
    // The pad needs an input that does not already fill its 8 × 8 canvas. At 16 × 8 the image has
    // to shrink to 8 × 4, which brings in the resize passes before the placement.
    const auto w = c.op.is<op::Pad>() ? 16u : 8u;
    EXPECT_EQ(gpu_encoding_plan(ops, c.facts, c.plans, c.mode, w, 8)[0].variants, c.variants)
        << c.variants[0];
  }
}

TEST(GpuEncode, ProjectiveTransformsTakeTheGeometryShaderUnlessProven) {
  op::Transform t;
  t.method = TransformMethod::Perspective;
  t.width = t.height = 8;
  // These eight coefficients are the identity: x maps to (1x + 0y + 0) / (0x + 0y + 1) = x, and y
  // likewise. The shader choice tested below therefore does not hang on an unusual matrix.
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0});
  const std::vector<PipelineOp> ops = {t};
  // With no mode given the planner has to take the geometry shader; the same operation with
  // Mode::L may use the registered one. The filter was left at its default, which selects the
  // nearest variant.
  EXPECT_EQ(gpu_encoding_plan(ops, std::nullopt, 8, 8)[0].variants[0],
            "__internal_transform_geometry_nearest");
  EXPECT_EQ(gpu_encoding_plan(ops, Mode::L, 8, 8)[0].variants[0], "Transform");
  // Each filter has its own geometry shader.
  for (auto [filter, variant] :
       {std::pair{ResampleFilter::Bilinear, "__internal_transform_geometry_bilinear"},
        std::pair{ResampleFilter::Bicubic, "__internal_transform_geometry_bicubic"}}) {
    t.filter = filter;
    // The list above was built before the filter changed, so a fresh one is made for each filter.
    const std::vector<PipelineOp> filtered = {t};
    EXPECT_EQ(gpu_encoding_plan(filtered, std::nullopt, 8, 8)[0].variants[0], variant);
  }
}

// Each operation's resize passes follow the transport mode code it reads:
// float, INT32 and 16-bit samples take the typed shaders, the rest the byte
// ones, also when the code changes within the chunk.
TEST(GpuEncode, ResizePassesFollowTheModeCodeEachOperationReads) {
  using V = std::vector<std::string_view>;
  const V bytes{"__internal_resize_h", "__internal_resize_v"};
  const V typed{"__internal_resize_h_typed", "__internal_resize_v_typed"};
  const V typed_int{"__internal_resize_h_typed_int", "__internal_resize_v_typed_int"};
  const PipelineOp resize(op::Resize{ResampleFilter::Bilinear, 4, 4});
  // The second resize asks for the 4 × 4 size that the first has already produced. Both passes are
  // still expected for it, so an unchanged size does not drop an operation from the plan.
  const std::vector<PipelineOp> ops = {resize, resize};
  struct Case {
    // One code per operation, in order: codes[0] picks the passes of the first resize and codes[1]
    // those of the second. The {L, F} row catches a planner that applies one code to the whole
    // chunk. An empty list falls back to the byte shaders.
    std::vector<std::uint32_t> codes;
    V first, second;
  };
  const std::vector<Case> cases = {
      {{gpu_mode::RGB, gpu_mode::RGBA}, bytes, bytes},
      {{gpu_mode::F, gpu_mode::F}, typed, typed},
      {{gpu_mode::I16, gpu_mode::I}, typed_int, typed_int},
      {{gpu_mode::L, gpu_mode::F}, bytes, typed},
      {{}, bytes, bytes},
  };
  for (const auto& c : cases) {
    GpuOutputPlans plans;
    plans.mode_codes = c.codes;
    // The mode is left unknown on purpose, so that only the mode codes can steer the choice.
    const auto plan = gpu_encoding_plan(ops, {}, plans, std::nullopt, 8, 8);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].variants, c.first) << c.codes.size();
    EXPECT_EQ(plan[1].variants, c.second) << c.codes.size();
  }
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_h_typed"), "resize_convolution_h_typed.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_v_typed"), "resize_convolution_v_typed.wgsl");
  // A float resize whose marker is known and not ordered skips the ordered
  // emulation; an ordered or unknown marker keeps it.
  const std::vector<std::uint32_t> f_codes = {gpu_mode::F, gpu_mode::F};
  const V typed_exact{"__internal_resize_h_typed_exact", "__internal_resize_v_typed_exact"};
  // Markers also go one per operation. 9, 6 and 2 lead to the exact shaders, while 12, 13 and 0
  // keep the plain typed ones. Each row mixes both results, so using one marker for both resizes
  // would fail.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::pair<V, V>>> marked = {
      {{9, 12}, {typed_exact, typed}},
      {{13, 6}, {typed, typed_exact}},
      {{0, 2}, {typed, typed_exact}},
  };
  for (const auto& [markers, want] : marked) {
    GpuOutputPlans plans;
    plans.mode_codes = f_codes;
    plans.typed_markers = markers;
    const auto plan = gpu_encoding_plan(ops, {}, plans, std::nullopt, 8, 8);
    EXPECT_EQ(plan[0].variants, want.first) << markers[0];
    EXPECT_EQ(plan[1].variants, want.second) << markers[1];
  }
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_h_typed_exact"),
            "resize_convolution_h_typed_exact.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_v_typed_exact"),
            "resize_convolution_v_typed_exact.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_h_typed_int"),
            "resize_convolution_h_typed_int.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_v_typed_int"),
            "resize_convolution_v_typed_int.wgsl");
  EXPECT_EQ(gpu_internal_shader_file("__internal_resize_tiled_f"), "resize_tiled_f.wgsl");
}

// A 5x5 kernel on "I" words takes its own shader; the byte modes, 16-bit
// grey and the 3x3 kernel keep the registered one.
TEST(GpuEncode, FiveByFiveKernelOnIntegerWordsTakesItsOwnShader) {
  using V = std::vector<std::string_view>;
  // The 3x3 kernel rides along as a control: in the {I, I} and {L, I} rows it reads "I" words too
  // and must still keep its registered shader. In the {L, I} row the 5x5 kernel reads "L", so the
  // code of a later operation must not leak back to it.
  const std::vector<PipelineOp> ops = {PipelineOp(op::Filter5x5{}), PipelineOp(op::Filter3x3{})};
  struct Case {
    std::vector<std::uint32_t> codes;
    V first, second;
  };
  const std::vector<Case> cases = {
      {{gpu_mode::I, gpu_mode::I}, V{"__internal_filter_5x5_i"}, V{"Filter3x3"}},
      {{gpu_mode::RGB, gpu_mode::RGB}, V{"Filter5x5"}, V{"Filter3x3"}},
      {{gpu_mode::I16, gpu_mode::I16}, V{"Filter5x5"}, V{"Filter3x3"}},
      {{gpu_mode::L, gpu_mode::I}, V{"Filter5x5"}, V{"Filter3x3"}},
  };
  for (const auto& c : cases) {
    GpuOutputPlans plans;
    plans.mode_codes = c.codes;
    const auto plan = gpu_encoding_plan(ops, {}, plans, std::nullopt, 8, 8);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].variants, c.first) << c.codes[0];
    EXPECT_EQ(plan[1].variants, c.second) << c.codes[0];
  }
  // The shader file name is looked up separately from the plan, so a new internal variant needs an
  // entry there as well.
  EXPECT_EQ(gpu_internal_shader_file("__internal_filter_5x5_i"), "filter_5x5_i.wgsl");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
