#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quarne/raster/buffer.h"

namespace quarne::raster {
namespace {

using color::Luma;
using color::LumaA;
using color::Rgb;
using color::Rgba;

TEST(PixelTypes, SliceViewsNeedTheExactChannelCount) {
  const std::uint8_t s[5] = {1, 2, 3, 4, 5};
  auto ok = Rgb<std::uint8_t>::from_slice(std::span<const std::uint8_t>(s, 3));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data(), s);
  auto as_dyn = [](auto r) -> Result<std::span<const std::uint8_t>> {
    if (!r) return fail(r.error());
    return std::span<const std::uint8_t>(*r);
  };
  const std::pair<Result<std::span<const std::uint8_t>>, const char*> cases[] = {
      {as_dyn(Luma<std::uint8_t>::from_slice({s, 2})), "Luma expects 1 channel"},
      {as_dyn(LumaA<std::uint8_t>::from_slice({s, 1})), "LumaA expects 2 channels"},
      {as_dyn(Rgb<std::uint8_t>::from_slice({s, 4})), "Rgb expects 3 channels"},
      {as_dyn(Rgba<std::uint8_t>::from_slice({s, 5})), "Rgba expects 4 channels"},
  };
  for (const auto& [r, text] : cases) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, text);
  }
}

TEST(ImageBuffer, ConstructorsFillInRowMajorOrder) {
  auto z = ImageBuffer<Rgba<float>>::create(3, 2).value();
  EXPECT_EQ(z.samples().size(), 24u);
  for (float v : z.samples()) EXPECT_EQ(v, 0.0f);

  auto p = Rgb8Buffer::from_pixel(2, 2, Rgb<std::uint8_t>{{1, 2, 3}}).value();
  EXPECT_EQ(std::vector<std::uint8_t>(p.samples().begin(), p.samples().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  auto f = Luma16Buffer::from_fn(3, 2, [&](std::uint32_t x, std::uint32_t y) {
             calls.emplace_back(x, y);
             return Luma<std::uint16_t>{{static_cast<std::uint16_t>(1000 * y + x)}};
           }).value();
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                       {0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(f.get_pixel(2, 1)[0], 1002);
  f.get_pixel_mut(0, 1)[0] = 7;
  EXPECT_EQ(f.samples()[3], 7);
}

TEST(ImageBuffer, RowsAndPixelsAreViewsOfTheFirstSamples) {
  // Surplus samples given to from_raw are dropped, so no view can see them.
  std::vector<std::uint8_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99, 99};
  auto b = LumaA8Buffer::from_raw(5, 1, std::move(v)).value();
  EXPECT_EQ(b.samples().size(), 10u);
  EXPECT_EQ(b.inner_pixels_mut().size(), 10u);
  std::vector<std::uint8_t> seen;
  for (auto px : b.pixels()) seen.push_back(static_cast<std::uint8_t>(px[0] * 10 + px[1]));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{12, 34, 56, 78, 100}));
  std::size_t rows = 0;
  for (auto r : b.rows()) {
    EXPECT_EQ(r.size(), 10u);
    ++rows;
  }
  EXPECT_EQ(rows, 1u);

  auto empty = Rgb8Buffer::create(0, 5).value();
  EXPECT_TRUE(empty.rows().empty());
  EXPECT_EQ(empty.rows().begin(), empty.rows().end());
  EXPECT_EQ(empty.pixels().begin(), empty.pixels().end());

  std::vector<std::uint8_t> short_v(9);
  EXPECT_FALSE(Rgb8Buffer::from_raw(2, 2, std::move(short_v)).has_value());
}

TEST(ImageBuffer, CloneIsDeep) {
  auto a = Rgba16Buffer::from_pixel(2, 1, Rgba<std::uint16_t>{{1, 2, 3, 65535}}).value();
  auto b = a.clone().value();
  EXPECT_EQ(a, b);
  b.get_pixel_mut(1, 0)[3] = 0;
  EXPECT_EQ(a.get_pixel(1, 0)[3], 65535);
}

TEST(ImageBuffer, OversizedRequestsAreErrorValues) {
  // 2^32-1 squared times four channels overflows 64 bits.
  auto r = Rgba32FBuffer::create(4294967295u, 4294967295u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZudError::Kind::MemoryError);
  // Fits the arithmetic, but not any memory. (AddressSanitizer aborts on a
  // failed allocation instead of throwing, so this part cannot run under it.)
#if !defined(__SANITIZE_ADDRESS__)
  auto r2 = Rgba32FBuffer::create(4294967295u, 65536);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, ZudError::Kind::MemoryError);
#endif
}

}  // namespace
}  // namespace quarne::raster
