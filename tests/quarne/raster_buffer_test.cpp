#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quarne/checked_dims.h"
#include "quarne/image/image.h"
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
  ByteSamples v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99, 99};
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

  ByteSamples short_v(9);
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

// The whole pages of [p, p + n), and how many of them are resident.
std::pair<std::size_t, std::size_t> resident_pages(const void* p, std::size_t n) {
  constexpr std::uintptr_t PAGE = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(PAGE - 1);
  std::vector<unsigned char> flags((end - begin) / PAGE);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) return {0, 0};
  std::size_t resident = 0;
  for (unsigned char f : flags) resident += f & 1;
  return {flags.size(), resident};
}

// Zeroed storage comes from a zeroing allocation, not a fill pass: a fresh
// whole-image buffer has none of its pages touched until a kernel writes it,
// and a new image of a zero colour is not filled at all.
TEST(ImageBuffer, ZeroedStorageIsNotFilled) {
  constexpr std::uint32_t SIDE = 4096;
  constexpr std::size_t BYTES = std::size_t{SIDE} * SIDE * 4;
  using Probe = std::function<std::pair<const void*, std::size_t>(void)>;
  std::vector<std::shared_ptr<void>> keep;
  auto hold = [&](auto value) {
    auto p = std::make_shared<decltype(value)>(std::move(value));
    keep.push_back(p);
    return p;
  };
  const std::pair<const char*, Probe> cases[] = {
      {"alloc_buffer", [&]() -> std::pair<const void*, std::size_t> {
         auto b = hold(CheckedDims::create(SIDE, SIDE, 4).value().alloc_buffer().value());
         return {b->data(), b->size()};
       }},
      {"ImageBuffer::create", [&]() -> std::pair<const void*, std::size_t> {
         auto b = hold(Rgba8Buffer::create(SIDE, SIDE).value());
         return {b->samples().data(), b->samples().size()};
       }},
      {"Image::new of colour 0", [&]() -> std::pair<const void*, std::size_t> {
         auto img = hold(Image::new_image("RGBA", SIDE, SIDE, 0).value());
         const auto bytes = img->loaded()->pixels->as_bytes();
         return {bytes.data(), bytes.size()};
       }},
  };
  for (const auto& [name, probe] : cases) {
    const auto [data, size] = probe();
    ASSERT_EQ(size, BYTES) << name;
    const auto [pages, resident] = resident_pages(data, size);
    EXPECT_GE(pages, BYTES / 4096 - 1) << name;
    EXPECT_EQ(resident, 0u) << name;
  }
  // A colour is placed in one pass and reads back everywhere.
  auto red = Image::new_image("RGBA", SIDE, SIDE, 0x04030201).value();
  const auto bytes = red.loaded()->pixels->as_bytes();
  const auto [pages, resident] = resident_pages(bytes.data(), bytes.size());
  EXPECT_GE(pages, BYTES / 4096 - 1);
  EXPECT_EQ(resident, pages);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quarne::raster
