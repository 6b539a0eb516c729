// Pad, Expand, CropBorder and Crop through the registry's CPU entries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/registry.h"
#include "quarne/raster/preserve_mode.h"
#include "raster_test_util.h"
#include "cpu_test_util.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace reg = quarne::compute::registry;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;
namespace op = quarne::op;
namespace rt = quarne::raster::testing;
using Bytes = std::vector<std::uint8_t>;
using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;

namespace {

// Hands back the entry's result unopened, so a test can either unwrap it with ok or inspect the
// error. Leaving out the mode passes no tracked mode.
ops::EntryResult run(const DynamicImage& im, PipelineOp o, ops::ModeArg mode = std::nullopt) {
  return reg::execute_cpu(o, im, mode);
}

// Leaving out the fill keeps the op's fill empty, which is a different case from a fill of 0. The
// centring shares out the spare room: 0.5 splits it evenly, and 1 puts it all before the image, as
// the 16-bit test relies on.
op::Pad pad_to(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> fill = {},
               double cx = 0.5, double cy = 0.5) {
  op::Pad p;
  p.filter = quarne::ResampleFilter::Bilinear;
  p.width = w;
  p.height = h;
  p.fill = fill;
  p.centering = {cx, cy};
  return p;
}

using quarne::compute::pool_cpu::ops::testing::random_bytes;

}  // namespace

TEST(CpuPad, CentresTheImageOnOneAxis) {
  // 4 × 1 into 10 × 5: contained size 10 × 2 (rhe(2.5) = 2), top offset rhe(1.5) = 2.
  auto out = ok(run(img8(4, 1, 1, {200, 200, 200, 200}), pad_to(10, 5, 7), Mode::L));
  ASSERT_EQ(out.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{10, 5}));
  const Bytes b = bytes_of(out);
  // The source is one constant value, so bilinear scaling cannot change it, and any 7 in rows 2
  // and 3 or any 200 elsewhere means a wrong size or offset.
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 10; ++x)
      EXPECT_EQ(b[y * 10 + x], y == 2 || y == 3 ? 200 : 7) << x << "," << y;
}

TEST(CpuPad, SixteenBitGreyKeepsItsStorageAndSamples) {
  auto src = rt::make<quarne::raster::Luma16Buffer>(2, 1, {300, 40000});
  // No fill pads with 0; a fill is the sample itself.
  for (auto [fill, pad] : {std::pair<std::optional<std::uint32_t>, std::uint16_t>{{}, 0},
                           {0x1C350u, 50000}}) {
    // A 2 × 1 image already fills the width of the 2 × 3 box, so nothing is resampled. Vertical
    // centring 1.0 puts both spare rows on top, hence four pad samples before 300 and 40000. The
    // fill 0x1C350 is 115536, whose low 16 bits are 115536 − 65536 = 50000.
    auto out = ok(run(src, pad_to(2, 3, fill, 0.5, 1.0), Mode::I16));
    ASSERT_EQ(out.variant(), DynamicVariant::ImageLuma16);
    const auto* l16 = out.get_if<quarne::raster::Luma16Buffer>();
    EXPECT_EQ(std::vector<std::uint16_t>(l16->samples().begin(), l16->samples().end()),
              (std::vector<std::uint16_t>{pad, pad, pad, pad, 300, 40000}));
  }
  auto out = ok(run(src, op::Expand{1, 0x1C350u}, Mode::I16));
  ASSERT_EQ(out.variant(), DynamicVariant::ImageLuma16);
  const auto* l16 = out.get_if<quarne::raster::Luma16Buffer>();
  std::vector<std::uint16_t> want(12, 50000);
  // The bordered image is 4 × 3, so row 1 starts at index 4 and its first sample inside the border
  // is at 5.
  want[5] = 300, want[6] = 40000;
  EXPECT_EQ(std::vector<std::uint16_t>(l16->samples().begin(), l16->samples().end()), want);
}

// The byte routes give what padding the RGBA form and bringing it back gives.
TEST(CpuPad, ByteRoutesEqualTheRgbaCanvasRoute) {
  // Looked up with c − 1 below, so the order must follow the channel count.
  const DynamicVariant variants[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                     DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
  for (unsigned c = 1; c <= 4; ++c) {
    const auto src = img8(6, 3, c, random_bytes(18 * c, c));
    // The first two boxes match one side of the 6 × 3 image and test placement without scaling,
    // the second also without a fill. The 9 × 9 box forces a scale of 1.5, so resampling has to
    // agree between the two routes as well.
    for (const auto& p : {pad_to(6, 9, 0x11223344u, 0.3, 0.7), pad_to(12, 3, std::nullopt, 1, 0),
                          pad_to(9, 9, 0xA0B0C0D0u)}) {
      auto direct = ok(run(src, p));
      auto rgba = ok(run(DynamicImage(*src.to_rgba8()), p));
      auto back = ok(quarne::image::preserve_mode(variants[c - 1], std::move(rgba)));
      // Without a fill the RGBA form pads with zero alpha, grey and RGB with 255;
      // both drop or keep alpha as their storage does.
      EXPECT_EQ(bytes_of(direct), bytes_of(back)) << "channels " << c << " box " << p.width;
    }
  }
}

// Scaling goes through the per-mode resize: "I" samples as numbers, "1"
// thresholded, "P" and "PA" indices never interpolated.
TEST(CpuPad, ScalesEveryModeThroughItsOwnResize) {
  // The lowest byte comes first: 0x70 + 0x11 · 256 + 0x01 · 65536 = 112 + 4352 + 65536 = 70000.
  // Interpolating the four bytes separately would lose the carries between them.
  const Bytes words = {0, 0, 0, 0, 0x70, 0x11, 0x01, 0};  // "I" samples 0 and 70000
  auto scaled = ok(ops::resize::execute_resize(img8(2, 1, 4, words), 4, 2,
                                               quarne::ResampleFilter::Bilinear, Mode::I));
  auto padded = ok(run(img8(2, 1, 4, words), pad_to(4, 4, 0), Mode::I));
  const Bytes s = bytes_of(scaled), p = bytes_of(padded);
  // The 2 × 1 image becomes 4 × 2 in a 4 × 4 box, with one spare row above it. A row is 4 samples
  // of 4 bytes, so the image takes bytes 16 to 47.
  EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 48), s);

  struct Case { std::optional<Mode> mode; unsigned c; Bytes src; Bytes allowed; };
  // The allowed bytes are those of the source plus bytes 0 and 3 of the fill 0x80000009, which are
  // 9 and 0x80. A blend of indices 3 and 200, such as 101, is in no list and fails.
  const Case cases[] = {
      {Mode::One, 1, {0, 255}, {0, 255, 9}},
      {Mode::P, 1, {3, 200}, {3, 200, 9}},
      {Mode::PA, 2, {3, 255, 200, 255}, {3, 200, 9, 255, 0x80}},
  };
  for (const auto& c : cases) {
    // Scaling by four to 8 × 4 gives interpolation plenty of in-between positions. The check
    // covers which values occur, not where they land.
    const Bytes out = bytes_of(ok(run(img8(2, 1, c.c, c.src), pad_to(8, 8, 0x80000009u), c.mode)));
    for (std::uint8_t b : out)
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), b), c.allowed.end())
          << quarne::testing::mode_name(c.mode) << " byte " << int(b);
  }
}

TEST(CpuPad, IndexCanvasesAreCheckedAgainstThePixelLimit) {
  // The box holds 4,900,000,000 pixels, more than 32 bits can count: a wrapped product would be
  // 605,032,704. The count must therefore be taken in a wider type.
  auto r = run(img8(1, 1, 1, {3}), pad_to(70000, 70000), Mode::P);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quarne::ZudError::Kind::DimensionError);
}

TEST(CpuExpand, BordersAndErrors) {
  auto out = ok(run(img8(2, 1, 3, {1, 2, 3, 4, 5, 6}), op::Expand{1, 0x00332211u}, Mode::RGB));
  ASSERT_EQ(out.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
  Bytes want;
  for (int i = 0; i < 12; ++i) want.insert(want.end(), {17, 34, 51});
  // The fill's bytes from the lowest up are 0x11, 0x22, 0x33, or 17, 34, 51. In the 4 × 3 result
  // row 1 starts at byte 12, and one border pixel of 3 bytes puts the image at 15.
  std::copy_n(Bytes{1, 2, 3, 4, 5, 6}.begin(), 6, want.begin() + 15);
  EXPECT_EQ(bytes_of(out), want);

  // "LA" takes grey and alpha from bytes 0 and 3; "P" pads its indices with byte 0.
  EXPECT_EQ(bytes_of(ok(run(img8(1, 1, 2, {9, 9}), op::Expand{1, 0x80000005u}, Mode::LA)))[0], 5);
  EXPECT_EQ(bytes_of(ok(run(img8(1, 1, 2, {9, 9}), op::Expand{1, 0x80000005u}, Mode::LA)))[1], 0x80);
  EXPECT_EQ(bytes_of(ok(run(img8(1, 1, 1, {9}), op::Expand{1, 4}, Mode::P))),
            (Bytes{4, 4, 4, 4, 9, 4, 4, 4, 4}));

  struct Case { std::int32_t border; std::optional<Mode> mode; unsigned channels; const char* message; };
  // A border of −1 would leave the 2 × 1 image 0 wide and −1 high. A border of 20000 gives 40002 ×
  // 40001, about 1.6 billion pixels. A null message means that just the error kind is checked.
  const Case cases[] = {
      {-1, Mode::RGB, 3, "expand border overflows dimensions"},
      {20000, Mode::RGB, 3, nullptr},  // beyond MAX_PIXELS, on the byte, index and RGBA routes
      {20000, Mode::P, 1, nullptr},
      {20000, Mode::I, 4, nullptr},
  };
  for (const auto& c : cases) {
    auto r = run(img8(2, 1, c.channels, Bytes(2 * c.channels, 0)), op::Expand{c.border, 0},
                 c.mode);
    ASSERT_FALSE(r) << quarne::testing::mode_name(c.mode) << " " << c.border;
    EXPECT_EQ(r.error().kind, quarne::ZudError::Kind::DimensionError);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// A border comes off both sides. On the 4 × 6 image, 2 leaves left = right = 2, a valid result of
// zero width; 3 gives left 3 and right 1, which is an error.
TEST(CpuCropBorder, HalfTheWidthIsEmptyOneMoreFails) {
  const auto src = img8(4, 6, 1, random_bytes(24, 3));
  auto empty = ok(run(src, op::CropBorder{2}));
  EXPECT_EQ(empty.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
  auto r = run(src, op::CropBorder{3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Coordinate 'right' is less than 'left'");
  auto one = ok(run(src, op::CropBorder{1}));
  const Bytes s = bytes_of(src);
  // Rows 1 to 4 and columns 1 to 2 remain, at index y · 4 + x: 5 and 6, then 9 and 10, and so on.
  EXPECT_EQ(bytes_of(one), (Bytes{s[5], s[6], s[9], s[10], s[13], s[14], s[17], s[18]}));
}

TEST(CpuCrop, CopiesTheBoxAndRefusesOneOutside) {
  // Both sides of the parallel threshold (4 MiB of output).
  for (std::uint32_t w : {1024u, 1023u}) {
    // The box is 1024 rows high, so width 1024 gives exactly 4 MiB of output and width 1023 falls
    // 4096 bytes short. The 1030-pixel source leaves a margin on each side, so a wrong row stride
    // or offset shows up.
    const Bytes s = random_bytes(std::size_t{1030} * 1030 * 4, w);
    auto out = ok(run(img8(1030, 1030, 4, s), op::Crop{{3, 5, static_cast<std::int32_t>(3 + w), 1029}}));
    Bytes want;
    // The right and bottom edges are exclusive: rows 5 to 1028 are copied, each from column 3 to
    // column 2 + w.
    for (std::uint32_t y = 5; y < 1029; ++y)
      want.insert(want.end(), s.begin() + (y * 1030 + 3) * 4, s.begin() + (y * 1030 + 3 + w) * 4);
    EXPECT_EQ(bytes_of(out), want) << w;
  }
  auto wide = ok(run(rt::make<quarne::raster::Luma16Buffer>(2, 2, {1, 2, 3, 4}), op::Crop{{1, 0, 2, 2}}));
  EXPECT_EQ(wide.variant(), DynamicVariant::ImageLuma16);
  // The right edge 3 lies one past the width of 2. The box must be refused, not clipped to the
  // image.
  auto r = run(img8(2, 2, 1, Bytes(4, 0)), op::Crop{{0, 0, 3, 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quarne::ZudError::Kind::ValueError);
}
