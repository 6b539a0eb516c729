// The road's own refusals: the table operations read only the storage
// their shaders were built for, and the blurs come in on every 8-bit layout.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace quarne::compute::pool_gpu
