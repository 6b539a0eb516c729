// How a GPU result read back as transport words gets the CPU's layout.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/compute/pool_gpu/shaping.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// RGBA transport words of a 2 × 1 result: (10, 20, 30, 40), (50, 60, 70, 80).
DynamicImage words() {
  // Two pixels of four channels need exactly 2 × 1 × 4 = 8 bytes, and the optional from from_raw
  // is dereferenced at once. All eight values differ, so an expected byte shows which channel of
  // which pixel it came from.
  raster::ByteSamples b = {10, 20, 30, 40, 50, 60, 70, 80};
  return DynamicImage(*raster::Rgba8Buffer::from_raw(2, 1, std::move(b)));
}

std::vector<std::uint8_t> bytes_of(const DynamicImage& img) {
  return {img.as_bytes().begin(), img.as_bytes().end()};
}

TEST(GpuShaping, TheBatchsColourTypeDecidesTheLayoutOfTheResult) {
  struct Case {
    const char* name;
    std::vector<PipelineOp> ops;
    // Decides the layout when no operation does: Invert yields one byte per pixel here because the
    // source is L.
    DynamicVariant source;
    DynamicVariant result;
    std::vector<std::uint8_t> bytes;
  };
  // Channels are picked, not recomputed. L takes the first byte of each pixel, so (10, 20, 30, 40)
  // gives 10 even for RGB to L, where a weighted grey would give about 18. LA takes the first and
  // fourth, 10 and 40; RGB drops the fourth.
  const std::vector<Case> cases = {
      // An "L" source keeps grey only while no operation changes its colour type.
      {"invert on L", {op::Invert{}}, DynamicVariant::ImageLuma8, DynamicVariant::ImageLuma8,
       {10, 50}},
      {"put alpha on L", {op::PutAlpha{0, Mode::L}}, DynamicVariant::ImageLuma8,
       DynamicVariant::ImageLumaA8, {10, 40, 50, 80}},
      {"convert L to RGB", {op::Convert{Mode::RGB}}, DynamicVariant::ImageLuma8,
       DynamicVariant::ImageRgb8, {10, 20, 30, 50, 60, 70}},
      {"convert RGB to L", {op::Convert{Mode::L}}, DynamicVariant::ImageRgb8,
       DynamicVariant::ImageLuma8, {10, 50}},
      {"put alpha on RGB", {op::PutAlpha{0, Mode::RGB}}, DynamicVariant::ImageRgb8,
       DynamicVariant::ImageRgba8, {10, 20, 30, 40, 50, 60, 70, 80}},
      {"convert to P keeps the type", {op::Convert{Mode::P}}, DynamicVariant::ImageRgb8,
       DynamicVariant::ImageRgb8, {10, 20, 30, 50, 60, 70}},
      {"duplicate on LA", {op::Duplicate{}}, DynamicVariant::ImageLumaA8,
       DynamicVariant::ImageLumaA8, {10, 40, 50, 80}},
  };
  for (const Case& c : cases) {
    auto r = shape_transport_result(words(), c.ops, c.source);
    // Must stay an ASSERT: it leaves the test before the lines below dereference a failed result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->variant(), c.result) << c.name;
    EXPECT_EQ(bytes_of(*r), c.bytes) << c.name;
  }
}

TEST(GpuShaping, TheLastOperationThatFixesAColourTypeWins) {
  EXPECT_EQ(gpu_output_color_type(std::vector<PipelineOp>{op::Invert{}}), std::nullopt);
  // Order matters here, as the later Colorize settles the answer.
  EXPECT_EQ(gpu_output_color_type(std::vector<PipelineOp>{op::Grayscale{}, op::Colorize{}}), 2);
  EXPECT_EQ(gpu_output_color_type(std::vector<PipelineOp>{op::Convert{Mode::CMYK}}), 3);
  // A conversion need not fix a type: One gives nullopt, just as Invert does.
  EXPECT_EQ(gpu_output_color_type(std::vector<PipelineOp>{op::Convert{Mode::One}}),
            std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
