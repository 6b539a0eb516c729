#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "quarne/raster/dynamic.h"
#include "raster_test_util.h"

namespace quarne::raster {
namespace {

using testing::make;
using testing::samples_of;
using V8 = std::vector<std::uint8_t>;

// 3 × 2 grey:  1 2 3
//              4 5 6
DynamicImage grid() { return make<Luma8Buffer>(3, 2, {1, 2, 3, 4, 5, 6}); }

V8 luma(const DynamicImage& img) { return samples_of(*img.get_if<Luma8Buffer>()); }

TEST(Geometry, ExactPixelPlacement) {
  const auto g = grid();
  struct Case {
    const char* name;
    Result<DynamicImage> got;
    std::uint32_t w, h;
    V8 want;
  };
  Case cases[] = {
      {"flipv", g.flipv(), 3, 2, {4, 5, 6, 1, 2, 3}},
      {"fliph", g.fliph(), 3, 2, {3, 2, 1, 6, 5, 4}},
      // Clockwise: the left column, bottom first, becomes the top row.
      {"rotate90", g.rotate90(), 2, 3, {4, 1, 5, 2, 6, 3}},
      {"rotate180", g.rotate180(), 3, 2, {6, 5, 4, 3, 2, 1}},
      {"rotate270", g.rotate270(), 2, 3, {3, 6, 2, 5, 1, 4}},
      {"crop", g.crop_imm(1, 0, 2, 2), 2, 2, {2, 3, 5, 6}},
      {"crop whole", g.crop_imm(0, 0, 3, 2), 3, 2, {1, 2, 3, 4, 5, 6}},
      {"crop row", g.crop_imm(0, 1, 3, 1), 3, 1, {4, 5, 6}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got->dimensions(), std::make_pair(c.w, c.h)) << c.name;
    EXPECT_EQ(luma(*c.got), c.want) << c.name;
  }
}

TEST(Geometry, Compositions) {
  // Every variant; float samples carry NaN payloads that must survive bit for bit.
  const float nan1 = std::bit_cast<float>(0x7fa00001u);
  const float nan2 = std::bit_cast<float>(0xffc0beefu);
  DynamicImage imgs[] = {
      grid(),
      make<Rgb16Buffer>(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}),
      make<Rgba32FBuffer>(2, 3, {nan1, 0.5f, -0.0f, 1.0f, 2.0f, nan2, 3.0f, 4.0f, 5.0f, 6.0f,
                                 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f,
                                 16.0f, 17.0f, 18.0f, 19.0f, nan1}),
  };
  for (const auto& img : imgs) {
    const auto name = variant_name(img.variant());
    auto r90 = img.rotate90().value();
    EXPECT_EQ(r90.dimensions(), std::make_pair(img.height(), img.width())) << name;
    EXPECT_TRUE(r90.rotate270().value().same_bits(img)) << name;
    EXPECT_TRUE(img.rotate270().value().rotate90().value().same_bits(img)) << name;
    EXPECT_TRUE(img.rotate180().value().same_bits(img.fliph().value().flipv().value())) << name;
    EXPECT_TRUE(r90.rotate90().value().same_bits(img.rotate180().value())) << name;
    EXPECT_TRUE(img.fliph().value().fliph().value().same_bits(img)) << name;
    EXPECT_TRUE(img.crop_imm(0, 0, img.width(), img.height()).value().same_bits(img)) << name;
    EXPECT_FALSE(img.fliph().value().same_bits(img)) << name;
  }
}

TEST(Geometry, SinglePixelAndEmptyImages) {
  auto one = make<Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  Result<DynamicImage> ones[] = {one.flipv(),     one.fliph(),     one.rotate90(),
                                 one.rotate180(), one.rotate270(), one.crop_imm(0, 0, 1, 1)};
  for (const auto& r : ones) EXPECT_TRUE(r.value().same_bits(one));

  for (auto [w, h] : {std::pair{0u, 3u}, std::pair{4u, 0u}}) {
    auto e = make<LumaA16Buffer>(w, h, {});
    struct Case {
      Result<DynamicImage> r;
      std::pair<std::uint32_t, std::uint32_t> dims;
    };
    const Case cases[] = {
        {e.flipv(), {w, h}},     {e.fliph(), {w, h}},     {e.rotate90(), {h, w}},
        {e.rotate180(), {w, h}}, {e.rotate270(), {h, w}}, {e.crop_imm(0, 0, w, h), {w, h}},
    };
    for (const auto& [r, dims] : cases) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->variant(), DynamicVariant::ImageLumaA16);
      EXPECT_EQ(r->dimensions(), dims);
      EXPECT_TRUE(r->as_bytes().empty());
    }
  }
  auto g = grid();
  auto zero = g.crop_imm(1, 1, 0, 1).value();
  EXPECT_EQ(zero.dimensions(), std::make_pair(0u, 1u));
  EXPECT_TRUE(zero.as_bytes().empty());
}

TEST(Geometry, CropOutsideTheImageIsRefused) {
  auto g = grid();
  for (auto [x, y, w, h] : {std::array<std::uint32_t, 4>{2, 0, 2, 1}, {0, 1, 1, 2},
                            {4294967295u, 0, 2, 1}, {0, 0, 4, 0}}) {
    auto r = g.crop_imm(x, y, w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  }
}

}  // namespace
}  // namespace quarne::raster
