// Operations on palette images through the real CPU pool: reorientations keep
// the index plane and its palette, colour operations see the expanded pixels.
#include <gtest/gtest.h>

#include <vector>

#include "compute_test_pools.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/image/image.h"

namespace quarne {
namespace {

using Bytes = std::vector<std::uint8_t>;

Image palette_image() {
  // Indices 0 1 2 / 1 0 2 over a three-colour palette.
  auto plane = raster::testing::make<raster::Luma8Buffer>(3, 2, {0, 1, 2, 1, 0, 2});
  LoadedData d;
  d.explicit_mode = quarne::Mode::P;
  d.palette = Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90};
  d.pixels = std::make_shared<const raster::DynamicImage>(std::move(plane));
  return Image(Image::Variant(std::move(d)));
}

Bytes pixels(const Image& im) {
  auto px = im.materialized_shared();
  if (!px) throw std::runtime_error(px.error().display());
  return Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end());
}

TEST(CpuPalette, TransposeRunsOnIndicesInvertOnColours) {
  compute::testing::ScopedActive cpu_only({Backend::Cpu});
  const Image src = palette_image();
  ASSERT_EQ(quarne::mode_text(src.mode().value()), "P");

  // A quarter turn counter-clockwise of the index plane; still "P", same palette.
  const Image turned = src.push_op(op::Transpose{TransposeMethod::Rotate90});
  EXPECT_EQ(pixels(turned), (Bytes{2, 2, 1, 0, 0, 1}));
  EXPECT_EQ(quarne::mode_text(turned.mode().value()), "P");
  EXPECT_EQ(turned.palette(), src.palette());
  EXPECT_EQ((*turned.materialized_shared())->variant(), raster::DynamicVariant::ImageLuma8);

  // Invert works on the colours the indices stand for.
  const Image inverted = src.push_op(op::Invert{});
  EXPECT_EQ(pixels(inverted), (Bytes{245, 235, 225, 215, 205, 195, 185, 175, 165,
                                     215, 205, 195, 245, 235, 225, 185, 175, 165}));
  EXPECT_EQ(quarne::mode_text(inverted.mode().value()), "RGB");
}

}  // namespace
}  // namespace quarne
