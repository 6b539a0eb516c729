// The CPU conversion entries: exact values, refusals, and the lazy front's
// results against the kernels applied directly, serially and on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cpu_test_util.h"
#include "quarne/color/convert.h"
#include "quarne/color/kernels.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/image/materialize.h"

namespace quarne::compute::pool_cpu::ops {
namespace {

using testing::bytes_of;
using testing::img8;
using testing::ok;
using Bytes = std::vector<std::uint8_t>;

PipelineOp convert_to(Mode c) {
  op::Convert rec;
  rec.target = c;
  return rec;
}

struct Case {
  unsigned channels;
  Bytes in;
  std::optional<Mode> mode;  // none: the storage's own mode
  Mode target;
  Bytes out;
};

class ConvertEntryValues : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertEntryValues, Bytes) {
  const Case& c = GetParam();
  const auto in = img8(1, 1, c.channels, c.in);
  EXPECT_EQ(bytes_of(ok(color::convert(in, convert_to(c.target), c.mode))), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Convert, ConvertEntryValues,
    ::testing::Values(
        Case{3, {255, 255, 255}, std::nullopt, Mode::YCbCr, {255, 128, 128}},
        Case{1, {77}, std::nullopt, Mode::YCbCr, {77, 128, 128}},
        Case{3, {255, 0, 0}, std::nullopt, Mode::HSV, {0, 255, 255}},
        Case{1, {90}, std::nullopt, Mode::HSV, {0, 0, 90}},
        Case{4, {255, 0, 0, 0}, Mode::CMYK, Mode::L, {179}},
        Case{4, {0, 0, 0, 255}, Mode::CMYK, Mode::L, {0}},
        Case{4, {64, 64, 64, 128}, Mode::RGBa, Mode::L, {127}},
        Case{3, {200, 9, 9}, Mode::YCbCr, Mode::L, {200}},
        Case{3, {61, 250, 3}, Mode::LAB, Mode::L, {61}},
        Case{3, {61, 250, 3}, Mode::LAB, Mode::LA, {61, 255}},
        Case{3, {61, 250, 3}, Mode::LAB, Mode::I, {61, 0, 0, 0}},
        Case{1, {0}, std::nullopt, Mode::CMYK, {0, 0, 0, 255}},
        Case{3, {255, 255, 255}, std::nullopt, Mode::CMYK, {0, 0, 0, 0}},
        Case{2, {7, 9}, Mode::LA, Mode::LA, {7, 255}},
        Case{4, {10, 10, 10, 33}, std::nullopt, Mode::LA, {10, 33}},
        Case{4, {10, 10, 10, 33}, Mode::RGBX, Mode::LA, {10, 255}},
        Case{4, {1, 2, 3, 4}, Mode::RGBX, Mode::RGBA, {1, 2, 3, 255}},
        Case{4, {1, 2, 3, 4}, Mode::RGBA, Mode::RGB, {1, 2, 3}},
        Case{4, {255, 0, 0, 0}, Mode::CMYK, Mode::RGB, {0, 255, 255}},
        Case{1, {201}, std::nullopt, Mode::I, {201, 0, 0, 0}},
        Case{1, {201}, std::nullopt, Mode::F, {0x00, 0x00, 0x49, 0x43}}));

TEST(ConvertEntry, Refusals) {
  const auto in = img8(1, 1, 3, {1, 2, 3});
  for (Mode c : {Mode::P, Mode::One}) {
    auto r = color::convert(in, convert_to(c), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deferred conversion mode must be materialized first");
  }
  // The mode has to be passed in, since two-channel storage alone could not tell La from LA.
  auto la = color::convert(img8(1, 1, 2, {1, 2}), convert_to(Mode::L), quarne::Mode::La);
  ASSERT_FALSE(la);
  EXPECT_EQ(la.error().message, "conversion from La to L not supported");
  auto foreign = color::convert(in, op::Grayscale{}, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "expected Convert op");
}

TEST(ConvertEntry, LabBytesBecomeRgbFirst) {
  // Lab white and black are sRGB white and black; other targets go on from RGB.
  const auto lab = img8(2, 1, 3, {255, 0, 0, 0, 0, 0});
  // Neutral a and b are stored as 0, so lightness 255 followed by 0, 0 is white.
  const auto rgb = ok(color::convert(lab, convert_to(Mode::RGB), quarne::Mode::LAB));
  const std::vector<std::uint8_t> want_rgb = {255, 255, 255, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(rgb.as_bytes().begin(), rgb.as_bytes().end()), want_rgb);
  const auto cmyk = ok(color::convert(lab, convert_to(Mode::CMYK), quarne::Mode::LAB));
  const auto via = ok(color::convert(rgb, convert_to(Mode::CMYK), std::nullopt));
  EXPECT_TRUE(std::ranges::equal(cmyk.as_bytes(), via.as_bytes()));
}

TEST(ConvertEntry, EmptyImagesKeepTheirSize) {
  // There are no bytes to convert, but the height of 3 must still survive.
  const auto in = img8(0, 3, 3, {});
  for (Mode c : {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::CMYK,
                     Mode::YCbCr, Mode::HSV, Mode::I, Mode::F}) {
    const auto out = ok(color::convert(in, convert_to(c), std::nullopt));
    EXPECT_EQ(out.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
    EXPECT_TRUE(out.as_bytes().empty());
  }
}

TEST(RemapPaletteEntry, InverseMap) {
  const auto in = img8(4, 1, 1, {0, 1, 2, 9});
  op::RemapPalette rec;
  // The map lists old indexes in their new order. Old 2 now sits at position 0, old 0 at 1 and old
  // 1 at 2, so 0, 1, 2 become 1, 2, 0. Index 9 is not listed and falls to 0, as do all four pixels
  // when the map is empty.
  rec.dest_map = std::make_shared<const Bytes>(Bytes{2, 0, 1});
  EXPECT_EQ(bytes_of(ok(color::remap_palette(in, rec, quarne::Mode::P))), (Bytes{1, 2, 0, 0}));
  rec.dest_map = std::make_shared<const Bytes>();
  EXPECT_EQ(bytes_of(ok(color::remap_palette(in, rec, quarne::Mode::P))), (Bytes{0, 0, 0, 0}));
}

TEST(ColorizeEntry, Examples) {
  using imageops::colorize_lut;
  // The table holds three planes of 256 entries, red then green then blue, so one grey level is
  // read at three offsets.
  const auto at = [](const std::array<std::uint8_t, 768>& t, int g) {
    return Bytes{t[g], t[256 + g], t[512 + g]};
  };
  const Rgb8 black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0}, blue{0, 0, 255};
  const auto id = colorize_lut(black, white, std::nullopt, 0, 127, 255);
  for (int g : {0, 1, 128, 255}) EXPECT_EQ(at(id, g), (Bytes(3, static_cast<std::uint8_t>(g))));
  const auto rb = colorize_lut(red, blue, std::nullopt, 0, 127, 255);
  EXPECT_EQ(at(rb, 1)[0], 254);
  EXPECT_EQ(at(rb, 2)[0], 253);
  EXPECT_EQ(at(rb, 128), (Bytes{127, 0, 128}));
  EXPECT_EQ(at(rb, 255), (Bytes{0, 0, 255}));
  // A mid colour makes two ramps, both truncating. Level 64 gives red 64 × 255 / 127 = 128.5, cut
  // to 128. Level 128 is one step of 128 from red to white, 255 / 128 = 1.99, cut to 1.
  const auto mid = colorize_lut(black, white, red, 0, 127, 255);
  EXPECT_EQ(at(mid, 64), (Bytes{128, 0, 0}));
  EXPECT_EQ(at(mid, 127), (Bytes{255, 0, 0}));
  EXPECT_EQ(at(mid, 128), (Bytes{255, 1, 1}));
  EXPECT_EQ(at(mid, 255), (Bytes{255, 255, 255}));
  // A midpoint equal to the white point leaves the second ramp empty, so 254 is still on the way
  // to red and 255 jumps to white.
  const auto top = colorize_lut(black, white, red, 0, 255, 255);
  EXPECT_EQ(at(top, 254), (Bytes{254, 0, 0}));
  EXPECT_EQ(at(top, 255), (Bytes{255, 255, 255}));
  // Equal black and white points give a hard step with no ramp: 99 is black and 100 already white.
  const auto step = colorize_lut(black, white, std::nullopt, 100, 127, 100);
  EXPECT_EQ(at(step, 99), (Bytes{0, 0, 0}));
  EXPECT_EQ(at(step, 100), (Bytes{255, 255, 255}));

  op::Colorize rec;
  rec.black = red;
  rec.white = blue;
  rec.whitepoint = 255;
  // Alpha 0 and 9 leave no trace: two LA pixels come out as two RGB pixels, looked up by their
  // grey level.
  const auto la = img8(2, 1, 2, {128, 0, 255, 9});
  EXPECT_EQ(bytes_of(ok(imageops::colorize(la, rec, std::nullopt))),
            (Bytes{127, 0, 128, 0, 0, 255}));
}

// Random RGBA bytes for a w × h image of c channels.
raster::DynamicImage random_image(std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed) {
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(seed);
  Bytes b(std::size_t{w} * h * c);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return img8(w, h, c, std::move(b));
}

// The front's lazy result, computed through the pipeline.
Bytes through_front(const raster::DynamicImage& src, const char* target) {
  // from_dynamic is given the image by move, so it gets a clone and src stays usable for
  // row_by_row.
  auto copy = src.clone();
  const Image img = Image::from_dynamic(std::move(*copy));
  auto out = convert::convert(img, target);
  EXPECT_TRUE(out && out->is_pipeline()) << target;
  auto px = materialized_shared_for_ops(*out);
  // ASSERT macros need a void function, so the failure is thrown instead and fails the calling
  // test.
  if (!px) throw std::runtime_error(px.error().display());
  return {(*px)->as_bytes().begin(), (*px)->as_bytes().end()};
}

// Each row converted alone: rows this short always run serially.
Bytes row_by_row(const raster::DynamicImage& src, Mode target) {
  Bytes out;
  const auto [w, h] = src.dimensions();
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = ok(src.crop_imm(0, y, w, 1));
    const auto r = target == Mode::L ? raster::DynamicImage(std::move(*quarne::color::zud_grayscale_inner(row, true)))
                                         : ok(color::convert(row, convert_to(target), std::nullopt));
    // Joining rows end to end equals the whole image only if each pixel converts on its own and
    // rows carry no padding.
    out.insert(out.end(), r.as_bytes().begin(), r.as_bytes().end());
  }
  return out;
}

TEST(ConvertFront, LazyResultsEqualTheKernelsSeriallyAndOnThePool) {
  const std::pair<const char*, Mode> targets[] = {
      {"L", Mode::L},       {"LA", Mode::LA},       {"RGB", Mode::RGB},
      {"RGBA", Mode::RGBA}, {"CMYK", Mode::CMYK},   {"YCbCr", Mode::YCbCr},
      {"HSV", Mode::HSV},   {"I", Mode::I},         {"F", Mode::F}};
  // 7 × 5 runs serially; 613 × 433 is past the row-parallel threshold.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{7, 5}, {613, 433}}) {
    for (unsigned c : {1u, 3u, 4u}) {
      const auto src = random_image(w, h, c, w + c);
      for (const auto& [name, code] : targets) {
        // The source's own mode is left out, so each source is checked against the other eight
        // targets.
        if (std::string_view(name) == (c == 1 ? "L" : c == 3 ? "RGB" : "RGBA")) continue;
        EXPECT_EQ(through_front(src, name), row_by_row(src, code)) << name << " " << w << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_cpu::ops
