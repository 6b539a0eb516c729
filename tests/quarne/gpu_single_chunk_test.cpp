// The road's own refusals: the table operations read only the storage
// their shaders were built for, and the blurs come in on every 8-bit layout.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;

using raster::testing::blank;

TEST(GpuSingleChunk, TableOperationsAndBlursAreRefusedOnlyOutsideTheirLayouts) {
  const DynamicImage grey = blank<raster::Luma8Buffer>(7, 3);
  const DynamicImage la = blank<raster::LumaA8Buffer>(7, 3);
  const DynamicImage rgb = blank<raster::Rgb8Buffer>(7, 3);
  const DynamicImage rgba = blank<raster::Rgba8Buffer>(7, 3);
  const auto map =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{2, 0, 1});
  struct Case {
    PipelineOp op;
    const DynamicImage* image;
    ModeText mode;
    std::optional<std::string> refusal;
  };
  const std::string why = "GPU does not support ";
  const Case cases[] = {
      {op::Colorize{}, &grey, std::nullopt, std::nullopt},
      {op::Colorize{}, &rgb, Mode::RGB, why + "Colorize for mode RGB"},
      {op::RemapPalette{map}, &grey, Mode::L, std::nullopt},
      {op::RemapPalette{map}, &grey, Mode::P, std::nullopt},  // palette indices
      {op::RemapPalette{map}, &la, Mode::LA, why + "RemapPalette for mode LA"},
      {op::RemapPalette{map}, &la, Mode::PA, why + "RemapPalette for mode PA"},
      {op::ConvertLab{}, &rgb, Mode::RGB, std::nullopt},
      {op::ConvertLab{}, &rgba, Mode::RGBA, why + "ConvertLab for mode RGBA"},
      {op::BoxBlur{.radius = 5}, &la, std::nullopt, std::nullopt},
      {op::BoxBlurSeparable{.radius_x = 1.5f, .radius_y = 0.5f, .passes = 1}, &rgb, std::nullopt,
       std::nullopt},
      {op::GaussianBlur{.radius = 2.0f}, &rgba, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<PipelineOp> ops{c.op};
    EXPECT_EQ(single_chunk_refusal(ops, *c.image, c.mode), c.refusal) << variant_key(c.op);
  }
}

// A resize pass runs its window once per band of the word it writes, four
// times when it writes packed grey or grey-alpha words: the bound of 65,000
// loop iterations an invocation counts them all. A bilinear window from w
// samples to 4 has w / 2 + 1 taps.
TEST(GpuSingleChunk, WindowBoundCountsEveryRunAnInvocationMakes) {
  const std::string refused =
      "GPU does not support Resize with more than 65,000 window taps an invocation";
  GpuLayoutFacts cover;
  cover.native_cover_channels = 1;
  struct Case {
    DynamicImage image;
    const GpuLayoutFacts* layout;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {blank<raster::Luma8Buffer>(60000, 1), nullptr, std::nullopt},   // 30,001
      {blank<raster::Luma8Buffer>(60000, 1), &cover, refused},         // 120,004
      {blank<raster::Luma8Buffer>(30000, 1), &cover, std::nullopt},    // 60,004
      {blank<raster::LumaA8Buffer>(64000, 1), nullptr, std::nullopt},  // 64,002
      {blank<raster::LumaA8Buffer>(66000, 1), nullptr, refused},       // 66,002
      {blank<raster::Rgb8Buffer>(43000, 1), nullptr, std::nullopt},    // 64,503
      {blank<raster::Rgb8Buffer>(44000, 1), nullptr, refused},         // 66,003
      {blank<raster::Rgba8Buffer>(32000, 1), nullptr, std::nullopt},   // 64,004
      {blank<raster::Rgba8Buffer>(33000, 1), nullptr, refused},        // 66,004
  };
  for (const Case& c : cases) {
    const std::vector<PipelineOp> ops{op::Resize{ResampleFilter::Bilinear, 4, 1}};
    EXPECT_EQ(single_chunk_refusal(ops, c.image, std::nullopt, nullptr, c.layout), c.refusal)
        << c.image.channels() << " " << c.image.width();
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
