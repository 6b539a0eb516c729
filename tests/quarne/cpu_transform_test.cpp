/*
 * Checks the CPU geometric transforms (affine, perspective, quad and mesh) against small images
 * whose results can be worked out by hand. Most cases go through run, which calls op_transform and
 * throws on failure, and then compare raw bytes; a few call the scalar samplers or the fixed-point
 * step builder directly. The expected values rest on one convention: output pixel (x, y) is
 * sampled at its centre (x + 0.5, y + 0.5), mapped into source coordinates where column k spans k
 * to k + 1. A position outside the source takes the fill. 32-bit samples travel as four-channel
 * byte images, packed by words_image and unpacked by words_of.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "cpu_test_util.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/transform.h"

namespace quarne::compute::pool_cpu::ops::effects {
namespace {

using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;
using M = TransformMethod;
using F = ResampleFilter;

using quarne::compute::pool_cpu::ops::testing::random_bytes;

// The last two arguments are in the opposite order to op_transform, which takes clear before mode,
// so keep the swap when changing either signature. A failed transform throws here and ends the
// test; cases that expect an error call op_transform themselves.
DynamicImage run(const DynamicImage& im, std::uint32_t w, std::uint32_t h, M method,
                 std::vector<double> data, F filter, std::optional<std::uint32_t> fill = 0,
                 ModeArg mode = std::nullopt, bool clear = false) {
  return ok(op_transform(im, w, h, method, data, filter, fill, clear, mode));
}

// Copies each word in the machine's own byte order into one four-channel pixel, so the same
// storage can be read as integer or float samples depending on the mode passed later. The vector
// must hold exactly w * h words or img8 throws.
DynamicImage words_image(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return img8(w, h, 4, b);
}

// Undoes words_image with the same native byte order, so a word that was only copied compares
// equal bit for bit.
std::vector<std::uint32_t> words_of(const DynamicImage& im) {
  std::vector<std::uint32_t> v(im.as_bytes().size() / 4);
  std::memcpy(v.data(), im.as_bytes().data(), v.size() * 4);
  return v;
}

TEST(CpuTransform, FixedPointSteps) {
  const double quarter[6] = {0, 1, 0, 1, 0, 0};
  // Swaps the axes: u = y and v = x. In steps of 1/65536 a coefficient of 1 becomes 65536, and the
  // start at the first pixel centre, 0.5, becomes 32768.
  EXPECT_EQ(affine_nearest_fixed(quarter, 10, 10),
            (AffineFixedSteps{0, 65536, 32768, 65536, 0, 32768}));
  // An offset of 32768 would need 32768 * 65536 = 2^31, one more than a signed 32-bit value holds,
  // so no steps are returned.
  const double far[6] = {0, 1, 32768, 1, 0, 0};
  EXPECT_FALSE(affine_nearest_fixed(far, 10, 10));
  // The numbers would fit here, yet a pure scale, with both cross terms 0, gets no steps either.
  const double scale[6] = {2, 0, 0, 0, 2, 0};
  EXPECT_FALSE(affine_nearest_fixed(scale, 10, 10));
}

TEST(CpuTransform, IdentityKeepsEveryLayout) {
  for (unsigned c = 1; c <= 4; ++c) {
    // Random bytes put arbitrary colours under low alphas. Multiplying by alpha and dividing back
    // would lose those, hence the already premultiplied modes below for two and four channels.
    const auto src = img8(5, 4, c, random_bytes(20 * c, c));
    for (F f : {F::Nearest, F::Bilinear, F::Bicubic}) {
      // No premultiplication round trip.
      const ModeArg mode = c == 4 ? ModeArg(Mode::RGBa) : c == 2 ? ModeArg(Mode::La) : std::nullopt;
      EXPECT_EQ(bytes_of(run(src, 5, 4, M::Affine, {1, 0, 0, 0, 1, 0}, f, 0, mode)), bytes_of(src))
          << c << " " << int(f);
      // The corners run upper left, lower left, lower right, upper right, here the exact outline
      // of the 5 by 4 source. No mode is needed since nearest sampling copies pixels without
      // mixing them.
      EXPECT_EQ(bytes_of(run(src, 5, 4, M::Quad, {0, 0, 0, 4, 5, 4, 5, 0}, F::Nearest)), bytes_of(src));
    }
  }
}

TEST(CpuTransform, AffineSamplingOnBytes) {
  struct Case {
    std::vector<std::uint8_t> row;
    std::vector<double> m;
    F filter;
    std::vector<std::uint8_t> want;
  };
  // With a shift of 0.5 the centres land at 1.0, 2.0 and so on, halfway between two columns. In
  // the first bicubic row, u = 1.0 lies between 0 and 255 and gives 127.5, stored as 127; u = 2.0
  // lies between two 255s with 0 on either side, overshoots and clamps; u = 4.0 equals the width
  // and is already outside, so it takes the fill 7.
  const Case cases[] = {
      // A centre mapped to u = −0.25 is outside although truncation would give column 0.
      {{10, 20, 30}, {1, 0, -0.75, 0, 1, 0}, F::Nearest, {7, 10, 20}},
      // Half-pixel shift: bicubic overshoot clamps, 127.5 truncates.
      {{0, 255, 255, 0}, {1, 0, 0.5, 0, 1, 0}, F::Bicubic, {127, 255, 127, 7}},
      {{255, 0, 0, 255}, {1, 0, 0.5, 0, 1, 0}, F::Bicubic, {127, 0, 127, 7}},
      {{0, 100}, {1, 0, 0.5, 0, 1, 0}, F::Bilinear, {50, 7}},
  };
  for (const Case& c : cases) {
    const auto w = static_cast<std::uint32_t>(c.row.size());
    EXPECT_EQ(bytes_of(run(img8(w, 1, 1, c.row), w, 1, M::Affine, c.m, c.filter, 7)), c.want);
  }
}

TEST(CpuTransform, PremultipliedAndStraightAlphaDiffer) {
  // Opaque red beside fully transparent blue, sampled halfway. Weighted by alpha, the blue
  // contributes nothing, so RGBA stays pure red at alpha 127. RGBa averages the channels as
  // stored, which lets the blue in as 127.
  const auto src = img8(2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 0});
  const std::vector<double> mid = {1, 0, 0.5, 0, 1, 0};
  EXPECT_EQ(bytes_of(run(src, 1, 1, M::Affine, mid, F::Bilinear, 0, Mode::RGBA)),
            (std::vector<std::uint8_t>{255, 0, 0, 127}));
  EXPECT_EQ(bytes_of(run(src, 1, 1, M::Affine, mid, F::Bilinear, 0, Mode::RGBa)),
            (std::vector<std::uint8_t>{127, 0, 127, 127}));
  // Fill pixels of premultiplied paths come out exactly as the fill.
  const std::uint32_t fill = 100 | (128u << 24);
  // Both centres, 5.5 and 6.5, lie past the width of 2. Sending the fill through the alpha round
  // trip would damage it: 100 at alpha 128 becomes 50, and 50 * 255 / 128 truncates to 99.
  const auto out = run(src, 2, 1, M::Affine, {1, 0, 5, 0, 1, 0}, F::Bilinear, fill, Mode::RGBA);
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{100, 0, 0, 128, 100, 0, 0, 128}));
}

TEST(CpuTransform, PaletteFillsWithIndex) {
  const auto src = img8(2, 2, 1, {1, 2, 3, 4});
  // The centres fall at u = 1.5, the middle of column 1 with index 2, and at 2.5, outside. The
  // outside pixel must take fill_index 9, not fill_color 0.
  PipelineOp op(op::Transform{.method = M::Affine, .filter = F::Bilinear, .fill_color = 0,
                              .fill_index = 9, .width = 2, .height = 1,
                              .data = std::make_shared<const std::vector<double>>(
                                  std::vector<double>{1, 0, 1, 0, 1, 0})});
  EXPECT_EQ(bytes_of(ok(transform(src, op, Mode::P))), (std::vector<std::uint8_t>{2, 9}));
}

TEST(CpuTransform, PerspectiveAndQuad) {
  const auto src = img8(7, 5, 3, random_bytes(105, 4));
  const std::vector<double> m = {0.7, 0, 0.3, 0, 1.3, -0.2};
  auto persp = m;
  // With the last two coefficients 0 the denominator is 1 at every pixel, so the perspective
  // result must equal the affine one.
  persp.insert(persp.end(), {0, 0});
  EXPECT_EQ(bytes_of(run(src, 9, 4, M::Perspective, persp, F::Nearest)),
            bytes_of(run(src, 9, 4, M::Affine, m, F::Nearest)));
  // den = 0 at the first centre: fill on bytes, the pre-fill on 32-bit samples.
  const std::vector<double> zero_den = {1, 0, 0, 0, 1, 0, -2, 0};
  EXPECT_EQ(bytes_of(run(img8(2, 1, 1, {5, 6}), 1, 1, M::Perspective, zero_den, F::Bilinear, 7)),
            (std::vector<std::uint8_t>{7}));
  // The fill is written as a raw 32-bit pattern in both modes; for F it is not converted from a
  // number to a float.
  for (Mode mode : {Mode::I, Mode::F})
    EXPECT_EQ(words_of(run(words_image(2, 1, {5, 6}), 1, 1, M::Perspective, zero_den, F::Bilinear,
                           0xDEADBEEF, mode)),
              (std::vector<std::uint32_t>{0xDEADBEEF}));
}

TEST(CpuTransform, MeshItems) {
  std::vector<std::uint32_t> vals(16);
  for (std::uint32_t i = 0; i < 16; ++i) vals[i] = std::bit_cast<std::uint32_t>(float(i) * 1.5f);
  const auto src = words_image(4, 4, vals);
  const std::vector<double> quad = {0.5, 0.25, 0, 3.5, 4, 4, 3.75, 0.5};
  for (Mode mode : {Mode::I, Mode::F}) {
    // A mesh item is a box x0, y0, x1, y1 followed by eight quad values. With the box covering the
    // whole output, the item must match a plain quad transform.
    std::vector<double> mesh = {0, 0, 4, 4};
    mesh.insert(mesh.end(), quad.begin(), quad.end());
    EXPECT_EQ(bytes_of(run(src, 4, 4, M::Mesh, mesh, F::Bilinear, 3, mode)),
              bytes_of(run(src, 4, 4, M::Quad, quad, F::Bilinear, 3, mode)))
        << quarne::testing::mode_name(mode);
  }
  // Two items over the same 2 × 2 output of a 2 × 1 grey source: the later
  // one wins; with clear_outside its outside pixels become 0.
  const auto grey = img8(2, 1, 1, {10, 20});
  // Two output rows share one source row: their centres map to v = 0.25 and 0.75, both inside row
  // 0, so 10, 20 appears twice.
  const std::vector<double> first = {0, 0, 2, 2, 0, 0, 0, 1, 2, 1, 2, 0};
  std::vector<double> both = first;
  both.insert(both.end(), {0, 0, 2, 2, 1, 0, 1, 2, 1, 2, 1, 0});  // column 1; row 1 below the source
  EXPECT_EQ(bytes_of(run(grey, 2, 2, M::Mesh, first, F::Nearest, 7)), (std::vector<std::uint8_t>{10, 20, 10, 20}));
  // The second item paints row 0 with column 1. Its row 1 maps to v = 1.5, below the source, and
  // leaves what the first item drew there.
  EXPECT_EQ(bytes_of(run(grey, 2, 2, M::Mesh, both, F::Nearest, 7)), (std::vector<std::uint8_t>{20, 20, 10, 20}));
  EXPECT_EQ(bytes_of(run(grey, 2, 2, M::Mesh, both, F::Nearest, 7, std::nullopt, true)),
            (std::vector<std::uint8_t>{20, 20, 0, 0}));
  // A 13th value does not start an item; an empty box changes nothing.
  std::vector<double> thirteen = first;
  thirteen.push_back(99);
  EXPECT_EQ(bytes_of(run(grey, 2, 2, M::Mesh, thirteen, F::Nearest, 7)), (std::vector<std::uint8_t>{10, 20, 10, 20}));
  std::vector<double> empty_box = first;
  empty_box[2] = 0;
  // The output starts out filled with 7, and pixels that no box covers keep it.
  EXPECT_EQ(bytes_of(run(grey, 2, 2, M::Mesh, empty_box, F::Nearest, 7)), (std::vector<std::uint8_t>{7, 7, 7, 7}));
}

TEST(CpuTransform, MeshBoxLeftOfOutputKeepsItsOwnOrigin) {
  std::vector<std::uint8_t> cols(20 * 10);
  // Each source pixel holds its own column number, so an output byte tells which column was
  // sampled. The box is 20 wide, matching the source one to one, with its left half off the
  // output.
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = static_cast<std::uint8_t>(i % 20);
  const auto src = img8(20, 10, 1, cols);
  const auto out = run(src, 10, 10, M::Mesh, {-10, 0, 10, 10, 0, 0, 0, 10, 20, 10, 20, 0}, F::Nearest);
  EXPECT_EQ(out.as_bytes()[0], 10);  // column 0 of the output lies 10 box pixels in
  EXPECT_EQ(out.as_bytes()[9], 19);
}

TEST(CpuTransform, ScalarSamplers) {
  const std::vector<std::int32_t> step = {0, 29}, neg = {0, -29};
  // u = 0.6 is 0.1 past the centre of column 0, giving 2.9 and, in the next line, -2.9. Both are
  // cut toward zero, not rounded or floored.
  EXPECT_EQ(sample_transform_i32(step, 2, 1, F::Bilinear, 0.6, 0.5), 2);
  EXPECT_EQ(sample_transform_i32(neg, 2, 1, F::Bilinear, 0.6, 0.5), -2);
  const std::vector<std::int32_t> extremes = {INT32_MIN, INT32_MAX};
  EXPECT_EQ(sample_transform_i32(extremes, 2, 1, F::Bilinear, 1.0, 0.5), 0);  // −0.5, not a wrapped −2^31
  const std::vector<float> ramp = {1.0f, 2.0f}, bump = {0, 1, 1, 0};
  EXPECT_EQ(sample_transform_f32(ramp, 2, 1, F::Bilinear, 1.0, 0.5), 1.5f);
  // Float samples keep the bicubic overshoot above 1, unlike the byte path, which clamps.
  EXPECT_EQ(sample_transform_f32(bump, 4, 1, F::Bicubic, 2.0, 0.5), 1.25f);
}

TEST(CpuTransform, SixteenBitGreyInterpolatesItsValues) {
  raster::Samples<std::uint16_t> s{0x1234, 0x1234, 0x5678, 0x5678};
  const DynamicImage src(*raster::Luma16Buffer::from_raw(4, 1, std::move(s)));
  auto samples = [](const DynamicImage& im) {
    const auto sp = im.get_if<raster::Luma16Buffer>()->samples();
    return std::vector<std::uint16_t>(sp.begin(), sp.end());
  };
  EXPECT_EQ(samples(run(src, 4, 1, M::Affine, {1, 0, 0, 0, 1, 0}, F::Bilinear, 0xABCD, Mode::I16B)),
            (std::vector<std::uint16_t>{0x1234, 0x1234, 0x5678, 0x5678}));
  // The centres map to 2.0 and 3.0: the first is midway between 0x1234 and 0x5678, the second
  // between two equal samples.
  EXPECT_EQ(samples(run(src, 2, 1, M::Affine, {1, 0, 1.5, 0, 1, 0}, F::Bilinear, 0xABCD, Mode::I16)),
            (std::vector<std::uint16_t>{(0x1234 + 0x5678) / 2, 0x5678}));
  EXPECT_EQ(samples(run(src, 2, 1, M::Affine, {1, 0, 3.5, 0, 1, 0}, F::Nearest, 0xABCD, Mode::I16)),
            (std::vector<std::uint16_t>{0xABCD, 0xABCD}));
}

TEST(CpuTransform, WideStorageIsSampledInItsEightBitForm) {
  raster::Samples<std::uint16_t> s(3 * 2 * 4);
  // The largest value is 23 * 2711 = 62353, so nothing wraps at 16 bits.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 2711);
  const DynamicImage wide(*raster::Rgba16Buffer::from_raw(3, 2, std::move(s)));
  const DynamicImage eight(ok(wide.clone()).to_rgba8().value());
  const std::vector<double> m = {0.9, 0.2, 0.1, -0.1, 0.8, 0.3};
  const auto out = run(wide, 3, 2, M::Affine, m, F::Bilinear, 5);
  EXPECT_EQ(out.variant(), DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(out), bytes_of(run(eight, 3, 2, M::Affine, m, F::Bilinear, 5)));
}

TEST(CpuTransform, OutputSizeIsCheckedFirst) {
  const auto src = img8(1, 1, 1, {1});
  for (M method : {M::Affine, M::Perspective, M::Quad, M::Mesh}) {
    // The same twelve values go to each method, since only the requested size matters: the error
    // has to be the dimension one whatever the geometry says.
    auto r = op_transform(src, 20000, 20000, method, std::vector<double>(12, 1.0), F::Nearest, 0,
                          false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::DimensionError);
  }
  // Empty outputs: the interpolating path makes one, the stepped path refuses.
  EXPECT_EQ(run(src, 0, 3, M::Affine, {1, 0, 0, 0, 1, 0}, F::Bilinear).dimensions(), std::make_pair(0u, 3u));
  // This is the axis swap that affine_nearest_fixed accepts, so nearest sampling takes the stepped
  // path, where a zero width is an error.
  EXPECT_FALSE(op_transform(src, 0, 3, M::Affine, std::vector<double>{0, 1, 0, 1, 0, 0}, F::Nearest, 0,
                            false, std::nullopt));
}

}  // namespace
}  // namespace quarne::compute::pool_cpu::ops::effects
