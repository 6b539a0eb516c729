// Output sizes, rotation matrices and pad placement the GPU back end plans
// with, and the dispatch grids and work estimates built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/work_items.h"
#include "quarne/image/image.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using Opt = std::optional<Dims>;

op::Pad pad_to(std::uint32_t w, std::uint32_t h, ResampleFilter f = ResampleFilter::Bilinear) {
  op::Pad p;
  p.filter = f;
  p.width = w;
  p.height = h;
  p.centering = {0.5, 0.5};
  return p;
}

using quarne::testing::image_of;

// ---- output dimensions ------------------------------------------------------

TEST(GpuOutputDims, TableOfOperations) {
  struct Case {
    const char* name;
    PipelineOp op;
    std::uint32_t w, h;
    Opt want;
  };
  const double half = 0.5;
  const Case cases[] = {
      {"contain wide", op::Contain{ResampleFilter::Bilinear, 50, 50}, 400, 100, Dims{50, 12}},
      {"cover wide", op::Cover{ResampleFilter::Bilinear, 50, 50}, 400, 100, Dims{200, 50}},
      {"contain to zero", op::Contain{ResampleFilter::Bilinear, 1, 1000}, 1000, 1, Dims{1, 0}},
      // A side past the 32-bit range is not known: the host computes it.
      {"cover past the range", op::Cover{ResampleFilter::Bilinear, 4294967295u, 1}, 1,
       4294967295u, std::nullopt},
      {"contain zero side", op::Contain{ResampleFilter::Bilinear, 0, 5}, 10, 10, std::nullopt},
      {"scale half", op::Scale{ResampleFilter::Bilinear, half}, 5, 3, Dims{2, 2}},
      {"scale negative", op::Scale{ResampleFilter::Bilinear, -2.0}, 5, 3, std::nullopt},
      {"scale too large", op::Scale{ResampleFilter::Bilinear, 1e10}, 5, 3, std::nullopt},
      {"transpose 90", op::Transpose{TransposeMethod::Rotate90}, 300, 200, Dims{200, 300}},
      {"transpose 180", op::Transpose{TransposeMethod::Rotate180}, 300, 200, Dims{300, 200}},
      {"transpose bad byte", op::Transpose{static_cast<TransposeMethod>(9)}, 300, 200,
       Dims{300, 200}},
      {"crop inverted", op::Crop{{10, 10, 5, 20}}, 50, 50, std::nullopt},
      {"crop negative left", op::Crop{{-5, 0, 10, 10}}, 50, 50, std::nullopt},
      {"crop empty width", op::Crop{{0, 0, 0, 7}}, 50, 50, Dims{0, 7}},
      {"reduce zero factor", op::Reduce{0, 3}, 10, 10, Dims{10, 4}},
      {"thumbnail", op::Thumbnail{ResampleFilter::Bicubic, 8, 100}, 10, 20, Dims{8, 20}},
      {"expand negative", op::Expand{-1, 0}, 4, 4, std::nullopt},
      {"expand overflow", op::Expand{2, 0}, 4294967293u, 4, std::nullopt},
      {"crop border to zero", op::CropBorder{3}, 6, 10, Dims{0, 4}},
      {"crop border too wide", op::CropBorder{4}, 6, 10, std::nullopt},
      {"pad", pad_to(60, 100), 100, 50, Dims{60, 100}},
      {"composite operand", op::CompositeModule{image_of(7, 9), nullptr, false}, 7, 7, Dims{7, 9}},
      {"multiply by a smaller operand", op::Multiply{image_of(45, 3)}, 48, 5, Dims{45, 3}},
      {"invert keeps", op::Invert{}, 7, 7, Dims{7, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(op_output_dims(c.op, c.w, c.h), c.want) << c.name;
}

TEST(GpuRotateAffine, QuarterTurnAndFortyFive) {
  // 90 degrees: the cosine rounds to 0 at 15 decimals; corners land on
  // half pixels, so expand widens both extents.
  const auto r90 = gpu_rotate_affine(true, std::nullopt, std::nullopt, 3, 2, 90.0);
  ASSERT_TRUE(r90);
  EXPECT_EQ(std::pair(r90->width, r90->height), std::pair(3u, 4u));
  EXPECT_EQ(r90->a, 0.0);
  EXPECT_EQ(r90->e, 0.0);
  EXPECT_EQ(r90->b, -1.0);
  EXPECT_EQ(r90->d, 1.0);
  const auto even = gpu_rotate_affine(true, std::nullopt, std::nullopt, 4, 2, 90.0);
  EXPECT_EQ(std::pair(even->width, even->height), std::pair(2u, 4u));
  const auto flat = gpu_rotate_affine(false, std::nullopt, std::nullopt, 3, 2, 90.0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(std::pair(flat->width, flat->height), std::pair(3u, 2u));
  EXPECT_EQ(flat->c, 2.5);
  EXPECT_EQ(flat->f, -0.5);

  const auto r45 = gpu_rotate_affine(true, std::nullopt, std::nullopt, 100, 50, 45.0);
  ASSERT_TRUE(r45);
  EXPECT_EQ(std::pair(r45->width, r45->height), std::pair(108u, 108u));
  EXPECT_EQ(r45->a, 0.707106781186548);
  EXPECT_EQ(r45->b, -0.707106781186547);
  EXPECT_EQ(r45->e, r45->a);
}

TEST(GpuRotateAffine, UnrepresentableExpandedSizeIsNone) {
  const FloatPair far{std::numeric_limits<double>::infinity(), 0.0};
  EXPECT_FALSE(gpu_rotate_affine(true, far, std::nullopt, 10, 10, 30.0));
  const FloatPair nan{std::nan(""), 0.0};
  EXPECT_FALSE(gpu_rotate_affine(true, std::nullopt, nan, 10, 10, 30.0));
  // Without expand the size is the input's whatever the centre.
  EXPECT_TRUE(gpu_rotate_affine(false, far, std::nullopt, 10, 10, 30.0));
  // The Rotate operation reports the same size.
  op::Rotate r;
  r.angle = 45.0;
  r.expand = true;
  EXPECT_EQ(op_output_dims(r, 100, 50), (Dims{108, 108}));
}

TEST(GpuRotateAffine, MatrixSizeIsThePlannedSize) {
  // Off the quarter turns, which run as transposes, a rotation samples
  // through the matrix: its size must be the one the batch is planned with.
  const std::optional<FloatPair> centres[] = {std::nullopt, FloatPair{1.5, -2.0}};
  for (double angle : {0.5, 13.0, 30.0, 45.0, 45.5, 123.25, 200.0, 352.75, 359.5})
    for (auto [w, h] : {Dims{1, 1}, Dims{3, 2}, Dims{100, 50}, Dims{7, 31}, Dims{257, 3}})
      for (bool expand : {false, true})
        for (const auto& centre : centres) {
          op::Rotate r;
          r.angle = angle;
          r.expand = expand;
          r.center = centre;
          const auto m = gpu_rotate_affine(expand, centre, std::nullopt, w, h, angle);
          ASSERT_TRUE(m);
          EXPECT_EQ(op_output_dims(r, w, h), (Dims{m->width, m->height}))
              << angle << " " << w << "x" << h << " " << expand;
        }
}

TEST(GpuPadGeometry, PlacementAndRefusals) {
  EXPECT_EQ(gpu_pad_geometry(pad_to(100, 100), 100, 50), (PadGeometry{100, 50, 0, 25}));
  EXPECT_EQ(gpu_pad_geometry(pad_to(60, 100), 100, 50), (PadGeometry{60, 30, 0, 35}));
  // Tall picture: placed horizontally; centring clamped, NaN at 0.
  op::Pad tall = pad_to(100, 100);
  tall.centering = {2.0, 0.5};
  EXPECT_EQ(gpu_pad_geometry(tall, 50, 100), (PadGeometry{50, 100, 50, 0}));
  tall.centering = {std::nan(""), 0.5};
  EXPECT_EQ(gpu_pad_geometry(tall, 50, 100), (PadGeometry{50, 100, 0, 0}));
  // A contained side of 0, a zero side, another operation: none.
  EXPECT_FALSE(gpu_pad_geometry(pad_to(1, 1000), 1000, 1));
  EXPECT_FALSE(gpu_pad_geometry(pad_to(10, 10), 0, 5));
  EXPECT_FALSE(gpu_pad_geometry(op::Invert{}, 10, 10));
}

// ---- planners ---------------------------------------------------------------

std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

TEST(GpuPlanners, PackedLayouts) {
  EXPECT_EQ(*plan_packed_luma_dispatch(1024, 1, 65535), (WorkgroupGrid{1, 1}));
  EXPECT_EQ(*plan_packed_luma_dispatch(1025, 1, 65535), (WorkgroupGrid{2, 1}));
  EXPECT_EQ(error_of(plan_packed_luma_dispatch(1025, 1, 1)),
            "GPU packed-luma dispatch exceeds adapter workgroup limits");
  EXPECT_EQ(error_of(plan_packed_luma_dispatch(0, 1, 1)),
            "GPU packed-luma dimensions exceed shader indexing limits");
  EXPECT_EQ(error_of(plan_packed_luma_dispatch(4, 1, 0)),
            "GPU adapter reports no compute workgroups per dimension");
  EXPECT_EQ(*plan_packed_la_dispatch(3, 1, 65535), (WorkgroupGrid{1, 1}));
  EXPECT_EQ(*plan_packed_la_dispatch(513, 1, 65535), (WorkgroupGrid{2, 1}));
  EXPECT_EQ(error_of(plan_packed_la_dispatch(0, 5, 65535)),
            "GPU packed-LA dimensions exceed shader indexing limits");
  EXPECT_EQ(*plan_packed_luma_resize_dispatch(65, 17, 65535), (WorkgroupGrid{2, 2}));
  EXPECT_EQ(error_of(plan_packed_luma_resize_dispatch(65, 17, 1)),
            "GPU packed-L resize exceeds adapter workgroup limits");
  EXPECT_EQ(error_of(plan_packed_luma_resize_dispatch(65536, 65536, 65535)),
            "GPU packed-L resize dimensions exceed shader indexing limits");
}

TEST(GpuPlanners, FoldedAndRowGrids) {
  EXPECT_EQ(*plan_extract_band_dispatch(1000, 1000, 65535), (WorkgroupGrid{63, 63}));
  EXPECT_EQ(*plan_extract_band_dispatch(1, 1, 65535), (WorkgroupGrid{1, 1}));
  EXPECT_EQ(error_of(plan_extract_band_dispatch(1000, 1000, 2)),
            "GPU channel extraction exceeds adapter workgroup limits");
  const auto row = plan_sharpness_l_dispatch(64, 16, 65535);
  EXPECT_EQ(row->grid, (WorkgroupGrid{1, 1}));
  EXPECT_TRUE(row->row_grid);
  const auto folded = plan_sharpness_l_dispatch(66, 16, 65535);
  EXPECT_EQ(folded->grid, (WorkgroupGrid{2, 1}));
  EXPECT_FALSE(folded->row_grid);
  EXPECT_EQ(*plan_blur_dispatch(0, 0, 8), (WorkgroupGrid{1, 1}));
  EXPECT_EQ(*plan_blur_dispatch(100000, 16, 8), (WorkgroupGrid{8, 1}));
  EXPECT_EQ(error_of(plan_blur_dispatch(1, 1, 0)),
            "GPU adapter reports no compute workgroups per dimension");
}

TEST(GpuPlanners, PackedPadPredicates) {
  EXPECT_TRUE(gpu_packed_luma_pad_dispatch_supported(pad_to(60, 100), 100, 50, 65535));
  // The resize passes need two groups across; one is all the adapter has.
  EXPECT_FALSE(gpu_packed_luma_pad_dispatch_supported(pad_to(200, 100), 100, 50, 1));
  EXPECT_FALSE(gpu_packed_luma_pad_dispatch_supported(op::Invert{}, 100, 50, 65535));
  EXPECT_TRUE(gpu_packed_la_pad_dispatch_supported(pad_to(60, 100), 100, 50, 65535));
  EXPECT_FALSE(gpu_packed_la_pad_dispatch_supported(pad_to(60, 100), 0, 50, 65535));
}

TEST(GpuDispatchCount, PerOperationAndFusedPairs) {
  const auto count = [](std::vector<PipelineOp> ops, std::optional<Mode> mode,
                        std::uint32_t w = 64, std::uint32_t h = 64) {
    return gpu_dispatch_count(ops, mode, w, h);
  };
  auto second = image_of(64, 64, Mode::RGB);
  EXPECT_EQ(count({op::Multiply{second}, op::Screen{second}}, Mode::RGB), 1u);
  EXPECT_EQ(count({op::Multiply{second}, op::Screen{image_of(64, 64, Mode::RGB)}}, Mode::RGB), 2u);
  EXPECT_EQ(count({op::AlphaComposite{image_of(64, 64), {}}, op::Mirror{}}, Mode::RGBA), 1u);
  EXPECT_EQ(count({op::AlphaComposite{image_of(63, 64), {}}, op::Mirror{}}, Mode::RGBA), 2u);
  EXPECT_EQ(count({op::GaussianBlur{2.0f}}, Mode::RGB), 6u);
  EXPECT_EQ(count({op::Autocontrast{}}, Mode::L), 4u);
  EXPECT_EQ(count({op::Equalize{}}, Mode::L), 3u);
  EXPECT_EQ(count({op::BoxBlurSeparable{1.0f, 1.0f, 3}}, Mode::L), 6u);
  EXPECT_EQ(count({op::Resize{ResampleFilter::Bilinear, 8, 8}}, Mode::RGB), 2u);
  EXPECT_EQ(count({op::Resize{ResampleFilter::Nearest, 8, 8}}, Mode::I16), 1u);
  EXPECT_EQ(count({op::ResizeBox{ResampleFilter::Bilinear, 8, 8, {}}}, Mode::RGB), 1u);
  EXPECT_EQ(count({op::Resize{ResampleFilter::Box, 1, 1}}, Mode::F, 1, 8'388'608), 1u);
  EXPECT_EQ(count({op::Resize{ResampleFilter::Box, 1, 1}}, Mode::F, 1, 8'388'607), 2u);
  EXPECT_EQ(count({}, Mode::RGB), 0u);
  // Pad: resize passes plus the placement; RGBX letterboxing writes in place.
  EXPECT_EQ(count({pad_to(60, 100)}, Mode::RGB, 100, 50), 3u);
  EXPECT_EQ(count({pad_to(60, 100)}, Mode::RGBX, 100, 50), 2u);
  EXPECT_EQ(count({pad_to(100, 100)}, Mode::RGB, 100, 100), 0u);
  EXPECT_EQ(count({pad_to(200, 100)}, Mode::RGB, 100, 100), 1u);
  EXPECT_EQ(count({pad_to(0, 100)}, Mode::RGB, 100, 100), 3u);
  // The size follows the chain: Reduce 2 makes the Pad's input 50 × 25.
  EXPECT_EQ(count({op::Reduce{2, 2}, pad_to(50, 25)}, Mode::RGB, 100, 50), 1u);
}

// ---- work items -------------------------------------------------------------

TEST(GpuWorkItems, EstimatesAndSaturation) {
  const auto items = [](const PipelineOp& op, std::optional<Mode> mode,
                        std::uint32_t w = 10, std::uint32_t h = 10) {
    return gpu_shader_work_items(op, w, h, w, h, mode);
  };
  EXPECT_EQ(items(op::MedianFilter{3}, Mode::RGB), 24'300u);
  EXPECT_EQ(items(op::MedianFilter{3}, Mode::LA), 16'200u);
  EXPECT_EQ(items(op::MedianFilter{3}, std::nullopt), 32'400u);
  EXPECT_EQ(items(op::GaussianBlur{0.0f}, Mode::L), 7'200u);
  EXPECT_EQ(items(op::GaussianBlur{std::numeric_limits<float>::infinity()}, Mode::L), std::nullopt);
  EXPECT_EQ(items(op::BoxBlurSeparable{1.5f, 2.5f, 0}, Mode::L, 1, 1), 48u);
  EXPECT_EQ(items(op::BoxBlurSeparable{-1.0f, 2.5f, 0}, Mode::L), std::nullopt);
  EXPECT_EQ(items(op::BoxBlurSeparable{-0.0f, 0.0f, 1}, Mode::L, 1, 1), 24u);
  EXPECT_EQ(items(op::MedianFilter{65535}, Mode::RGB, 65535, 65535),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(items(op::Invert{}, Mode::RGB), 100u);
  EXPECT_EQ(gpu_shader_work_items(op::Resize{ResampleFilter::Bilinear, 5, 5}, 10, 20, 5, 5, Mode::RGB),
            25u + 5u * 20u);
  EXPECT_EQ(gpu_shader_work_items(op::Reduce{3, 100}, 10, 20, 4, 1, Mode::RGB), 4u * 3u * 20u);
  EXPECT_EQ(gpu_shader_work_items(pad_to(10, 10), 10, 5, 10, 10, Mode::RGB), 100u + 50u + 50u);
  // Letterboxing "RGBX" resamples into the canvas: no contained image.
  EXPECT_EQ(gpu_shader_work_items(pad_to(10, 10), 20, 10, 10, 10, Mode::RGB), 100u + 100u + 50u);
  EXPECT_EQ(gpu_shader_work_items(pad_to(10, 10), 20, 10, 10, 10, Mode::RGBX), 100u + 100u);
  EXPECT_EQ(items(pad_to(0, 10), Mode::RGB), std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
