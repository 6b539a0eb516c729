// Enhancers, colour lookup tables, autocontrast and equalize on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace en = quarne::compute::pool_cpu::ops::enhance;
namespace io = quarne::compute::pool_cpu::ops::imageops;
namespace cl = quarne::compute::pool_cpu::ops::color_lut;
namespace op = quarne::op;
using quarne::PipelineOp;
using quarne::ZudError;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;
using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;
using quarne::Mode;

namespace {

using quarne::compute::pool_cpu::ops::testing::random_bytes;

// Unwraps a result that must succeed. Tests that expect a refusal call the registry directly and
// look at the error themselves.
DynamicImage run_ok(const PipelineOp& o, const DynamicImage& img,
                    std::optional<Mode> mode = std::nullopt) {
  return ok(quarne::compute::registry::execute_cpu(o, img, mode));
}

}  // namespace

TEST(CpuEnhance, BrightnessTruncatesAndKeepsAlpha) {
  const auto l = img8(3, 1, 1, {200, 255, 7});
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{2.0}, l)), (Bytes{255, 255, 14}));
  // Halves are cut, not rounded: 255 × 0.5 = 127.5 gives 127 and 7 × 0.5 = 3.5 gives 3. The
  // doubling above is held to 255 and the negative factor to 0.
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{0.5}, l)), (Bytes{100, 127, 3}));
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{-1.0}, l)), (Bytes{0, 0, 0}));
  // The shift factors give the bytes of the multiplication.
  const Bytes all = [] { Bytes b(256); for (int i = 0; i < 256; ++i) b[i] = i; return b; }();
  // Powers of two are exact in binary, so the truncated product is an exact reference for every
  // byte value: 7 × 0.25 = 1.75 gives 1.
  for (double f : {0.5, 0.25, 0.125}) {
    const auto out = bytes_of(run_ok(op::Brightness{f}, img8(256, 1, 1, all)));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i * f)) << f;
  }
  const auto rgba = img8(1, 1, 4, {100, 50, 20, 77});
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{0.0}, rgba)), (Bytes{0, 0, 0, 77}));
  // The storage is the same as in the line above, but under CMYK the fourth byte is ink and not
  // alpha, so 77 is scaled to 0 as well.
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{0.0}, rgba, quarne::Mode::CMYK)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(run_ok(op::Brightness{0.0}, img8(1, 1, 2, {90, 33}))), (Bytes{0, 33}));
}

TEST(CpuEnhance, ContrastTable) {
  // Factor 0 fills with the mean grey, alpha stays; RGBX's fourth band becomes 255.
  const auto rgba = img8(2, 1, 4, {0, 0, 0, 10, 255, 255, 255, 20});
  // The mean of one black and one white pixel is 127.5, and it is rounded up to 128. Each pixel
  // keeps its own alpha, 10 and 20.
  EXPECT_EQ(bytes_of(run_ok(op::Contrast{0.0}, rgba)), (Bytes{128, 128, 128, 10, 128, 128, 128, 20}));
  EXPECT_EQ(bytes_of(run_ok(op::Contrast{0.0}, rgba, quarne::Mode::RGBX)),
            (Bytes{128, 128, 128, 255, 128, 128, 128, 255}));
  EXPECT_EQ(bytes_of(run_ok(op::Contrast{0.0}, img8(2, 1, 3, {0, 0, 0, 255, 255, 255}))),
            (Bytes{128, 128, 128, 128, 128, 128}));
  // The base is built by hand so that the table is tested against a known centre of 100, without
  // an image to measure.
  en::ContrastBase base{1, std::nullopt, {100, 100, 100, 255}};
  // Each entry is centre + factor × (value − centre). With centre 100 and factor −1, value 250
  // gives −50, held to 0, and value 0 gives 200.
  const auto t = en::contrast_lut(base, -1.0);
  EXPECT_EQ(t[250], 0);
  EXPECT_EQ(t[0], 200);
  // CMYK centres K on 255 − m.
  const auto cmyk = en::contrast_base(img8(1, 1, 4, {0, 0, 0, 100}), quarne::Mode::CMYK);
  // Asserted before the arrow below dereferences it; a failed base holds no value to read.
  ASSERT_TRUE(cmyk);
  EXPECT_EQ(cmyk->degenerate[3], 255 - en::cmyk_grey(0, 0, 0, 100));
  // The fourth band of CMYK takes part in the contrast, so it must not be recorded as an alpha to
  // carry over.
  EXPECT_FALSE(cmyk->alpha);
}

TEST(CpuEnhance, ColorSaturation) {
  const auto rgb = img8(1, 1, 3, {200, 100, 0});
  // The grey of (200, 100, 0) is 118, from 59.8 + 58.7 = 118.5 cut down. Factor 2 doubles the
  // distance from it: 118 + 2 × 82 = 282 is held to 255, 118 − 36 = 82, and 118 − 236 is held to
  // 0.
  EXPECT_EQ(bytes_of(run_ok(op::ColorSaturation{2.0}, rgb)), (Bytes{255, 82, 0}));
  EXPECT_EQ(bytes_of(run_ok(op::ColorSaturation{1.0}, rgb)), (Bytes{200, 100, 0}));
  EXPECT_EQ(bytes_of(run_ok(op::ColorSaturation{0.0}, img8(1, 1, 4, {200, 100, 0, 9}))),
            (Bytes{118, 118, 118, 9}));
  // Grey-alpha pixels have no colour to strengthen, so even factor 3 returns them unchanged.
  EXPECT_EQ(bytes_of(run_ok(op::ColorSaturation{3.0}, img8(2, 1, 2, {5, 6, 7, 8}))), (Bytes{5, 6, 7, 8}));
  auto wide = quarne::raster::Luma16Buffer::create(1, 1);
  auto r = quarne::compute::registry::execute_cpu(op::ColorSaturation{2.0}, DynamicImage(std::move(*wide)),
                                                  std::nullopt);
  // The error may be read only from a failed result, so the test stops here if the 16-bit image
  // was accepted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "image has wrong mode");
}

TEST(CpuEnhance, SharpnessKernel) {
  struct Case { std::uint8_t fill, centre; double f; std::uint8_t want; };
  // The expected values fit a smoothing kernel with centre 5, neighbours 1 and divisor 13. For
  // fill 10 and centre 100 it gives 580 / 13 = 44.6, rounded to 45. Factor 2 then gives 45 + 2 ×
  // (100 − 45) = 155, and factor 0 gives the smoothed 45 itself.
  for (const Case c : {Case{0, 100, 2.0, 162}, Case{10, 100, 2.0, 155}, Case{10, 100, 0.0, 45}}) {
    Bytes px(9, c.fill);
    px[4] = c.centre;
    Bytes want = px;
    // In a 3×3 image only the centre has all eight neighbours. The border pixels are expected back
    // unchanged, so want differs from the input at index 4 alone.
    want[4] = c.want;
    EXPECT_EQ(bytes_of(run_ok(op::Sharpness{c.f}, img8(3, 3, 1, px))), want) << int(c.fill) << " " << c.f;
  }
  // Alpha kept on RGBA, sharpened on CMYK; general and native routes agree on RGB data.
  const Bytes src = random_bytes(7 * 5 * 4, 3);
  const auto rgba = run_ok(op::Sharpness{2.5}, img8(7, 5, 4, src));
  for (std::size_t i = 3; i < src.size(); i += 4) ASSERT_EQ(bytes_of(rgba)[i], src[i]);
  // Pixel 8 of a seven-pixel-wide image is row 1, column 1, the first one inside the border. A
  // border pixel would keep its fourth byte under either mode and prove nothing.
  EXPECT_NE(bytes_of(run_ok(op::Sharpness{2.5}, img8(7, 5, 4, src), quarne::Mode::CMYK))[8 * 4 + 3], src[8 * 4 + 3]);
  const Bytes rgb = random_bytes(7 * 5 * 3, 4);
  // The HSV tag sends the same three-band data down the general route, which must give the bytes
  // of the native RGB one.
  EXPECT_EQ(bytes_of(run_ok(op::Sharpness{2.5}, img8(7, 5, 3, rgb))),
            bytes_of(run_ok(op::Sharpness{2.5}, img8(7, 5, 3, rgb), quarne::Mode::HSV)));
}

TEST(CpuEnhance, RowScheduleDoesNotChangeBytes) {
  for (const PipelineOp& o : {PipelineOp(op::Brightness{1.7}), PipelineOp(op::Contrast{1.3}),
                              PipelineOp(op::ColorSaturation{1.9}), PipelineOp(op::Sharpness{2.2})}) {
    for (std::uint32_t h : {511u, 512u}) {  // 262,143·… and 262,144 pixels with width 513/512
      // Height 511 is paired with width 513 for 262,143 pixels, one short of 2^18; height 512 with
      // width 512 reaches it exactly.
      const std::uint32_t w = h == 511 ? 513 : 512;
      const Bytes src = random_bytes(std::size_t{w} * h * 4, h);
      const auto big = bytes_of(run_ok(o, img8(w, h, 4, src)));
      // Each row computed on its own small image gives the same bytes, barring
      // the whole-image contrast mean and the sharpness neighbourhood.
      if (o.is<op::Brightness>() || o.is<op::ColorSaturation>()) {
        // Row 0 is cut out as an image of its own and compared with the first w × 4 bytes of the
        // large result. This works for these two operations because each output pixel depends on
        // its own input pixel alone.
        const auto row = bytes_of(run_ok(o, img8(w, 1, 4, Bytes(src.begin(), src.begin() + w * 4))));
        ASSERT_TRUE(std::equal(row.begin(), row.end(), big.begin()));
      }
    }
  }
}

TEST(CpuColorLut, PreparationAndIdentity) {
  struct V { double v; std::int16_t want; };
  // Values are scaled by 255 × 64 = 16320 and held to the 16-bit signed range: 0.5 gives 8160, 2.5
  // would be 40800 and stops at 32767, and −2.1 would be −34272 and stops at −32768. NaN becomes
  // 0.
  for (const V c : {V{1.0, 16320}, V{0.5, 8160}, V{-0.5, -8160}, V{2.5, 32767}, V{-2.1, -32768}, V{NAN, 0}})
    EXPECT_EQ(cl::prepare_value(c.v), c.want) << c.v;
  const Bytes src = random_bytes(64 * 4 * 3, 5);
  for (std::uint32_t s : {2u, 17u, 33u, 65u}) {
    // Builds an identity table: each grid point stores its own position as red, green, blue in
    // 0..1. The order matters, as red (i) must vary fastest and blue (k) slowest; a table in
    // another order would swap channels.
    std::vector<double> t;
    for (std::uint32_t k = 0; k < s; ++k)
      for (std::uint32_t j = 0; j < s; ++j)
        for (std::uint32_t i = 0; i < s; ++i)
          for (std::uint32_t v : {i, j, k}) t.push_back(double(v) / (s - 1));
    op::Color3DLut o{s, s, s, 3, quarne::Mode::RGB, quarne::Mode::RGB,
                     std::make_shared<const std::vector<double>>(t)};
    // Random colours mostly fall between grid points, so getting the source back exactly tests the
    // interpolation and its rounding as well as the lookup.
    EXPECT_EQ(bytes_of(run_ok(o, img8(64, 4, 3, src))), src) << s;
    // Three-channel tables keep RGBA alpha and CMYK's K.
    o.source_mode = quarne::Mode::CMYK;
    o.target_mode = quarne::Mode::CMYK;
    EXPECT_EQ(bytes_of(run_ok(o, img8(1, 1, 4, {10, 20, 30, 40})))[3], 40);
    o.source_mode = quarne::Mode::RGB;
    o.target_mode = quarne::Mode::RGBA;
    // An RGB source has no alpha to carry over, so the RGBA target is filled with 255.
    EXPECT_EQ(bytes_of(run_ok(o, img8(1, 1, 3, {10, 20, 30})))[3], 255);
    // A payload that does not match its sizes is refused.
    o.size_z = s == 2 ? 3 : 2;
    auto r = quarne::compute::registry::execute_cpu(o, img8(1, 1, 3, {1, 2, 3}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::InternalError);
  }
}

TEST(CpuAutocontrast, StretchAndCuts) {
  Bytes span;
  for (int v = 50; v <= 100; ++v) span.push_back(v);
  // The second 75 changes a count inside the range but neither end, so the stretch still runs from
  // 50 to 100.
  span.push_back(75);
  // The scale is 255 / 50 = 5.1, and results are truncated: 51 gives 5.1, so 5, and 75 gives
  // 127.5, so 127. As 5.1 has no exact binary form, 100 lands just below 255 and comes out as 254.
  auto out = bytes_of(run_ok(op::Autocontrast{0.0, nullptr}, img8(span.size(), 1, 1, span)));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[25], 127);
  EXPECT_EQ(out[50], 254);
  Bytes hundred(100);
  for (int v = 0; v < 100; ++v) hundred[v] = v;
  // Each value occurs once, so a cut of 10 percent drops ten pixels at each end. The expected
  // bytes fit a stretch from 10 to 90: (50 − 10) × 255 / 80 = 127.5 gives 127, and everything from
  // 90 up is 255.
  out = bytes_of(run_ok(op::Autocontrast{10.0, nullptr}, img8(100, 1, 1, hundred)));
  EXPECT_EQ(out[50], 127);
  for (int v = 90; v < 100; ++v) EXPECT_EQ(out[v], 255);
  // A mask with no set pixel leaves the image; a smaller one is refused.
  auto zero = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(img8(100, 1, 1, Bytes(100, 0))));
  // With nothing counted there is no range to stretch, so the input must come back as it is.
  EXPECT_EQ(bytes_of(run_ok(op::Autocontrast{0.0, zero}, img8(100, 1, 1, hundred))), hundred);
  auto small = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(img8(10, 1, 1, Bytes(10, 1))));
  auto r = quarne::compute::registry::execute_cpu(op::Autocontrast{0.0, small}, img8(100, 1, 1, hundred),
                                                  std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "images do not match");
}

// 16-bit and float storage is stretched in its 8-bit layout: the bytes of the
// stretch of that layout, with and without cuts.
TEST(CpuAutocontrast, WideStorageStretchesItsEightBitLayout) {
  std::mt19937 rng(7);
  auto grey = quarne::raster::Luma16Buffer::create(300, 200).value();
  // Samples run from 30 to 219. They fit in eight bits, so the conversion does not flatten them,
  // and they leave room at both ends for the stretch to change something.
  for (auto& v : grey.inner_pixels_mut()) v = static_cast<std::uint16_t>(30 + rng() % 190);
  auto rgb = quarne::raster::Rgb32FBuffer::create(300, 200).value();
  // The samples lie between 0.2 and about 0.7, which again leaves space at both ends of the range.
  for (auto& v : rgb.inner_pixels_mut()) v = 0.2f + static_cast<float>(rng() % 1000) / 2000.0f;
  const DynamicImage wide[] = {DynamicImage(std::move(grey)), DynamicImage(std::move(rgb))};
  for (const DynamicImage& img : wide) {
    // The reference is converted to eight bits first and then stretched in the loop below; the
    // operation under test has to reach the same bytes and the same storage from the wide image
    // directly.
    const DynamicImage eight = img.variant() == DynamicVariant::ImageLuma16
                                   ? DynamicImage(img.to_luma8().value())
                                   : DynamicImage(img.to_rgb8().value());
    for (double cutoff : {0.0, 2.5}) {
      const DynamicImage out = run_ok(op::Autocontrast{cutoff, nullptr}, img);
      EXPECT_EQ(out.variant(), eight.variant());
      EXPECT_EQ(bytes_of(out), bytes_of(run_ok(op::Autocontrast{cutoff, nullptr}, eight))) << cutoff;
      // Guards the comparison above: if neither run stretched anything, the two would still agree,
      // so the output must also differ from the plain conversion.
      EXPECT_NE(bytes_of(out), bytes_of(eight)) << cutoff;
    }
  }
}

TEST(CpuAutocontrast, AlphaModesRefusedBeforeTheTag) {
  const auto img = img8(1, 1, 4, {1, 2, 3, 4});
  // Two of the three operations do not belong to the autocontrast entry. All three must still get
  // the mode message, which shows that the mode is checked before the operation's type.
  for (const PipelineOp& o : {PipelineOp(op::Autocontrast{}), PipelineOp(op::Equalize{}), PipelineOp(op::Invert{})}) {
    auto r = ops::imageops::autocontrast(img, o, Mode::RGBA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::OsError);
    EXPECT_EQ(r.error().message, "not supported for mode RGBA");
    // The image still has four channels, so it is the mode passed in that is refused here, not the
    // storage.
    EXPECT_FALSE(ops::imageops::equalize(img, o, Mode::LA));
  }
  EXPECT_TRUE(quarne::compute::registry::execute_cpu(op::Autocontrast{}, img, Mode::RGBa));
  EXPECT_TRUE(quarne::compute::registry::execute_cpu(op::Equalize{}, img, Mode::RGBa));
}

TEST(CpuEqualize, TablesFromCounts) {
  Bytes three;
  for (std::uint8_t v : {10, 20, 30}) three.insert(three.end(), 1000, v);
  // The step is (3000 − 1000) / 255 = 7 in whole numbers, leaving out the brightest value's count,
  // and the running sum starts at 3. So 10 maps to 3 / 7 = 0, 20 to 1003 / 7 = 143, and 30 to 2003
  // / 7 = 286, held to 255.
  auto out = bytes_of(run_ok(op::Equalize{}, img8(three.size(), 1, 1, three)));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1000], 143);
  EXPECT_EQ(out[2000], 255);
  Bytes lonely(1000, 0);
  lonely.push_back(255);
  // With 1000 zeros and one 255 the step is 1000 / 255 = 3, the start 1. Value 0 maps to 0 and 255
  // to 1001 / 3, held to 255, so the image is its own result.
  EXPECT_EQ(bytes_of(run_ok(op::Equalize{}, img8(lonely.size(), 1, 1, lonely))), lonely);
  // The mask has the right 3000×1 size but two channels, so its layout alone is what gets refused.
  auto la = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(img8(3000, 1, 2, Bytes(6000, 1))));
  auto r = quarne::compute::registry::execute_cpu(op::EqualizeMasked{la}, img8(three.size(), 1, 1, three),
                                                  std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "images do not match");
}

TEST(CpuEnhance, ContrastGeneralRouteInsideALargerBatch) {
  // 1e300 is infinite in single precision: the blend route runs as a nested
  // CPU pipeline; a large image puts its rows on the pool.
  const std::uint32_t w = 640, h = 420;
  const Bytes src = random_bytes(std::size_t{w} * h, 9);
  // The two inversions put the contrast step in the middle of a batch, so its nested pipeline has
  // to start and finish while the outer one is still running.
  const std::vector<PipelineOp> batch{op::Invert{}, op::Contrast{1e300}, op::Invert{}};
  auto r = quarne::compute::pool_cpu::execute_cpu_batch(batch, img8(w, h, 1, src), std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  const auto out = bytes_of(*r);
  // An infinite factor throws every byte to one end of the range, and the closing inversion only
  // swaps the ends, so no value between them may remain.
  for (std::uint8_t b : out) ASSERT_TRUE(b == 0 || b == 255);
  // Modes without a table and refused by the blend fail with its message.
  auto bad = quarne::compute::registry::execute_cpu(op::Contrast{2.0}, img8(2, 1, 2, {1, 2, 3, 4}),
                                                    Mode::La);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "conversion from La to L not supported");
}
