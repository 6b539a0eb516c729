#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "comma_locale.h"
#include "cpu_test_util.h"
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_cpu/geometry/sampling.h"

namespace quarne::compute::pool_cpu::geometry {
namespace {

using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;
using ops::DynamicImage;
using ops::DynamicVariant;

DynamicImage run(const DynamicImage& im, op::Rotate r, ops::ModeArg mode = std::nullopt) {
  return ok(rotate(im, PipelineOp(r), mode));
}

using quarne::compute::pool_cpu::ops::testing::random_bytes;

DynamicImage words_image(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> b(words.size() * 4);
  std::memcpy(b.data(), words.data(), b.size());
  return img8(w, h, 4, b);
}

std::vector<std::uint32_t> words_of(const DynamicImage& im) {
  std::vector<std::uint32_t> v(im.as_bytes().size() / 4);
  std::memcpy(v.data(), im.as_bytes().data(), v.size() * 4);
  return v;
}

// The coefficients have to be exactly 0 and ±1, although the cosine of 90° in double precision is
// a tiny nonzero number. Output pixel (0, 0) then reads source x = 4 − 0.5 = 3.5, which is 229376
// / 65536, and y = 0.5, which is 32768 / 65536: the top right pixel, as in a counter-clockwise
// turn.
TEST(CpuRotate, QuarterTurnAboutCentreUsesExactFixedPointSteps) {
  const RotationGeometry g = rotation_geometry(4, 4, 90.0, false, FloatPair{2, 2}, std::nullopt);
  EXPECT_EQ(g.a[0], 0.0);
  EXPECT_EQ(g.a[1], -1.0);
  EXPECT_EQ(g.a[3], 1.0);
  EXPECT_EQ(g.a[2], 4.0);
  EXPECT_EQ(g.a[5], 0.0);
  EXPECT_EQ(fixed_16_16((g.a[2] + g.a[0] * 0.5) + g.a[1] * 0.5), 229376);
  EXPECT_EQ(fixed_16_16((g.a[5] + g.a[3] * 0.5) + g.a[4] * 0.5), 32768);
  const auto src = img8(4, 4, 3, random_bytes(48, 1));
  const auto turned = run(src, {.angle = 90, .center = FloatPair{2, 2}, .nearest = true});
  EXPECT_EQ(bytes_of(turned), bytes_of(ok(src.rotate270())));
}

// Each edge is rounded outwards on its own. A 10 × 10 square at 45° spans −2.07 to 12.07 about its
// centre, so −3 to 13 makes 16, where rounding up the 14.14 diagonal would give 15.
TEST(CpuRotate, ExpandedSizes) {
  struct Case {
    std::uint32_t w, h;
    double angle;
    std::uint32_t ew, eh;
  };
  for (const Case c : {Case{10, 10, 45, 16, 16}, Case{100, 50, 30, 112, 94}}) {
    const auto out = run(img8(c.w, c.h, 1, std::vector<std::uint8_t>(c.w * c.h, 9)),
                         {.angle = c.angle, .filter = ResampleFilter::Bilinear, .expand = true});
    EXPECT_EQ(out.dimensions(), std::make_pair(c.ew, c.eh)) << c.angle;
  }
}

TEST(CpuRotate, CoefficientsRoundThroughFifteenDecimalsInAnyLocale) {
  auto check = [] {
    const RotationGeometry g = rotation_geometry(10, 10, 45.0, false, std::nullopt, std::nullopt);
    EXPECT_EQ(g.a[0], 0.707106781186548);
    EXPECT_EQ(g.a[1], -0.707106781186547);
  };
  check();
  if (!quarne::testing::comma_decimal_locale()) GTEST_SKIP() << "no comma-decimal locale";
  char buf[16];
  // Proves that the comma locale is in force; without it the second check would merely repeat the
  // first.
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  ASSERT_STREQ(buf, "1,5");
  check();
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(CpuRotate, ParallelNearestEqualsSerialStepping) {
  // 512 × 512 is exactly 2^18 pixels and 511 × 512 falls just short, so the same stepping is
  // demanded on both sides of that count.
  for (const std::uint32_t w : {512u, 511u}) {
    const std::uint32_t h = 512;
    const auto src = img8(w, h, 4, random_bytes(std::size_t{w} * h * 4, 2));
    const auto out = run(src, {.angle = 33, .nearest = true});
    const RotationGeometry g = rotation_geometry(w, h, 33, false, std::nullopt, std::nullopt);
    const double* a = g.a;
    const std::int64_t A0 = fixed_16_16(a[0]), A1 = fixed_16_16(a[1]), A3 = fixed_16_16(a[3]),
                       A4 = fixed_16_16(a[4]);
    // The half steps move the sample to the output pixel's centre. The grouping matters, since
    // floating-point sums in another order can round to a different fixed-point start.
    const std::int64_t A2 = fixed_16_16((a[2] + a[0] * 0.5) + a[1] * 0.5);
    const std::int64_t A5 = fixed_16_16((a[5] + a[3] * 0.5) + a[4] * 0.5);
    const auto s = src.as_bytes(), o = out.as_bytes();
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Multiplying the integer steps gives exactly what adding them one by one would, so a row
        // can start anywhere without drift.
        const std::int64_t X = A2 + y * A1 + x * A0, Y = A5 + y * A4 + x * A3;
        // The sign is tested before the shift result is used as an index. Positions outside the
        // source expect zeros, as no fill is given.
        const bool in = X >= 0 && Y >= 0 && (X >> 16) < w && (Y >> 16) < h;
        const std::uint8_t* want = in ? &s[((Y >> 16) * w + (X >> 16)) * 4] : nullptr;
        for (int k = 0; k < 4; ++k)
          mismatches += o[(std::size_t{y} * w + x) * 4 + k] != (want ? want[k] : 0);
      }
    EXPECT_EQ(mismatches, 0u) << w;
  }
}

// Half a pixel to the right: output x samples between source x − 1 and x.
op::Rotate half_shift(ResampleFilter f, std::optional<PackedColor> fill = std::nullopt) {
  // With no turn and the centre at the origin, the translation is the sole movement: output centre
  // x + 0.5 lands on source position x, the border between two pixels.
  return {.angle = 0, .filter = f, .fill = fill, .center = FloatPair{0, 0}, .translate = FloatPair{0.5, 0}};
}

// Halfway between the two M samples each weighs 0.625, and the outer zeros take the negative
// weights, hence 1.25 × M. The float case does this sum in double and narrows once at the end.
TEST(CpuRotate, WideSamplesSaturateOrKeepSinglePrecision) {
  const std::int32_t M = INT32_MAX;
  const auto i_out = words_of(run(words_image(4, 1, {0, std::uint32_t(M), std::uint32_t(M), 0}),
                                  half_shift(ResampleFilter::Bicubic), Mode::I));
  EXPECT_EQ(static_cast<std::int32_t>(i_out[2]), M);  // 1.25 × M saturates
  const float q = 1.0f / 3.0f;
  const auto f_out = words_of(run(words_image(4, 1, {0, std::bit_cast<std::uint32_t>(q),
                                                      std::bit_cast<std::uint32_t>(q), 0}),
                                  half_shift(ResampleFilter::Bicubic), Mode::F));
  EXPECT_EQ(std::bit_cast<float>(f_out[2]), static_cast<float>(1.25 * static_cast<double>(q)));
  // Neighbours at both ends of the 32-bit range: the midpoint is −0.5, stored as 0.
  const auto extremes = words_of(run(words_image(2, 1, {0x80000000u, std::uint32_t(M)}),
                                     half_shift(ResampleFilter::Bilinear), Mode::I));
  // The two samples lie 2^32 − 1 apart, so taking their difference in 32-bit integers would
  // overflow.
  EXPECT_EQ(static_cast<std::int32_t>(extremes[1]), 0);
}

TEST(CpuRotate, SixteenBitGreyInterpolatesItsValues) {
  raster::Samples<std::uint16_t> s{0x1234, 0x5678};
  const DynamicImage src(*raster::Luma16Buffer::from_raw(2, 1, std::move(s)));
  struct Case {
    op::Rotate r;
    std::uint16_t first, second;
  };
  // In the half-shift case output 0 samples source position 0, which counts as inside: the absent
  // left neighbour is replaced by the edge pixel and the fill 0xABCD is not mixed in. Output 1 is
  // the midpoint, 0x3456.
  const Case cases[] = {
      {{.angle = 0, .filter = ResampleFilter::Bilinear, .center = FloatPair{1, 0.5}}, 0x1234, 0x5678},
      {half_shift(ResampleFilter::Bilinear, 0xABCD), 0x1234, (0x1234 + 0x5678) / 2},
      {{.angle = 0, .center = FloatPair{1, 0.5}, .nearest = true}, 0x1234, 0x5678},
  };
  for (const Case& c : cases) {
    const auto out = run(src, c.r, Mode::I16);
    ASSERT_EQ(out.variant(), DynamicVariant::ImageLuma16);
    const auto samples = out.get_if<raster::Luma16Buffer>()->samples();
    EXPECT_EQ(samples[0], c.first);
    EXPECT_EQ(samples[1], c.second);
  }
}

TEST(CpuRotate, PremultipliedPathsLeaveFillPixelsAsGiven) {
  // The fill has red 100 at alpha 128. Were it written before the colours are divided by alpha
  // again, red would grow to about 199. The top left corner of an expanded 45° turn lies outside
  // the source, so it shows the fill itself.
  const std::uint32_t fill = 100 | (0u << 8) | (0u << 16) | (128u << 24);
  const auto src = img8(3, 3, 4, std::vector<std::uint8_t>(36, 200));
  const auto out = run(src, {.angle = 45, .filter = ResampleFilter::Bilinear, .expand = true, .fill = fill}, Mode::RGBA);
  const auto b = bytes_of(out);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4),
            (std::vector<std::uint8_t>{100, 0, 0, 128}));
}

TEST(CpuRotate, ExactTurnsAndErrors) {
  const auto src = img8(3, 2, 3, random_bytes(18, 3));
  EXPECT_EQ(bytes_of(run(src, {.angle = 90, .expand = true, .nearest = true})), bytes_of(ok(src.rotate270())));
  EXPECT_EQ(bytes_of(run(src, {.angle = 180, .nearest = true})), bytes_of(ok(src.rotate180())));
  // With a zero angle and no translation, Bicubic must return the source bytes unchanged.
  EXPECT_EQ(bytes_of(run(src, {.angle = 0, .filter = ResampleFilter::Bicubic, .center = FloatPair{1, 1}})),
            bytes_of(src));
  // A translation far beyond the fixed-point range leaves only fill.
  const auto far = run(src, {.angle = 30, .fill = 0x070707, .translate = FloatPair{1e300, 0}, .nearest = true});
  EXPECT_EQ(bytes_of(far), std::vector<std::uint8_t>(18, 7));
  auto empty = rotate(img8(0, 0, 1, {}), PipelineOp(op::Rotate{.angle = 30, .nearest = true}), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ZudError::Kind::DimensionError);
  auto foreign = rotate(src, PipelineOp(op::Crop{}), std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "expected Rotate op");
}

}  // namespace
}  // namespace quarne::compute::pool_cpu::geometry
