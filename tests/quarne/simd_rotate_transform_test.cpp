// The vectorised Rotate and Transform: geometry and sample neighbourhoods,
// the rotate stages and their counts, the samplers' arithmetic, and the
// transform paths, each against the CPU entries where bytes are compared.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/pool_simd/rotate.h"
#include "quarne/compute/pool_simd/rotate_samplers.h"
#include "quarne/compute/pool_simd/rotate_sampling.h"
#include "quarne/compute/pool_simd/transform.h"
#include "quarne/compute/pool_simd/transform_samplers.h"
#include "quarne/resample/passes.h"
#include "comma_locale.h"
#include "cpu_test_util.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using raster::DynamicImage;
using testing::noise;
using testing::Recording;
namespace rt = quarne::raster::testing;
using RF = ResampleFilter;

// The texts are compared in full by expect_refused, so a change of wording in the implementation
// has to be repeated here.
const std::string REFUSED_ROTATE =
    "SIMD Rotate is unsupported for the validated image layout/parameters";
const std::string REFUSED_TRANSFORM =
    "SIMD Transform is unsupported for the validated image layout/parameters";

// The result is kept unchecked beside its telemetry, so a caller can examine a refusal as well as
// an image.
struct Run {
  Result<DynamicImage> result;
  OperationTelemetry t;
};

// Opens the recording under the operation's key before calling f and closes it afterwards, so the
// telemetry covers just that one call. Work that must stay out of the counts, such as the CPU
// comparison, belongs after this returns.
template <class F>
Run recorded(std::string_view key, F f) {
  Recording rec(key);
  auto r = f();
  return {std::move(r), rec.finish()};
}

op::Rotate rotation(double angle, RF filter = RF::Nearest, bool expand = false) {
  op::Rotate r;
  r.angle = angle;
  r.filter = filter;
  r.expand = expand;
  // The op carries the filter choice twice. Both fields are set from one argument so that they
  // cannot disagree.
  r.nearest = filter == RF::Nearest;
  return r;
}

// The SIMD rotation with its record, checked against the CPU's bytes.
Run rotate_both(const DynamicImage& im, const op::Rotate& o, const ModeText& mode) {
  auto run = recorded("Rotate", [&] { return simd_rotate(im, o, mode); });
  // A refusal skips the comparison without failing the test, so callers that expect an image must
  // assert run.result themselves. The CPU entry runs here, after the recording has ended.
  if (run.result) {
    const auto cpu = ok(pool_cpu::geometry::rotate(im, o, mode));
    EXPECT_EQ(bytes_of(*run.result), bytes_of(cpu));
    EXPECT_EQ(run.result->dimensions(), cpu.dimensions());
  }
  return run;
}

// Builds a transform whose coefficients are moved into a shared constant vector. The meaning of
// data depends on the method: six numbers for Affine, eight for Perspective or Quad, and twelve
// per box for Mesh.
op::Transform transform_op(TransformMethod method, std::uint32_t w, std::uint32_t h,
                           std::vector<double> data, RF filter = RF::Nearest,
                           std::optional<PackedColor> fill = std::nullopt) {
  op::Transform t;
  t.method = method;
  t.filter = filter;
  t.width = w;
  t.height = h;
  t.fill_color = fill;
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return t;
}

// Works like rotate_both but compares bytes alone, since the caller states the output size in the
// op. Here too a refusal passes silently unless the caller asserts the result.
Run transform_both(const DynamicImage& im, const op::Transform& o, const ModeText& mode) {
  auto run = recorded("Transform", [&] { return simd_transform(im, o, mode); });
  if (run.result) {
    const auto cpu = ok(pool_cpu::ops::effects::transform(im, o, mode));
    EXPECT_EQ(bytes_of(*run.result), bytes_of(cpu));
  }
  return run;
}

void expect_record(const OperationTelemetry& t, std::string_view path, Counter blocks,
                   Counter tail) {
  EXPECT_EQ(t.path, path);
  EXPECT_EQ(t.vector_block_count, blocks);
  EXPECT_EQ(t.scalar_tail_count, tail);
}

void expect_refused(const Result<DynamicImage>& r, const std::string& text) {
  // ASSERT leaves this helper before error() is read from a successful result. It does not end the
  // calling test.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(r.error().message, text);
}

// ---- geometry -------------------------------------------------------------------

TEST(SimdRotateGeometry, RightAnglesAreExactUnderAnyNumericLocale) {
  auto check = [] {
    // The six numbers map an output pixel centre to a source point: sx = a·x + b·y + c and sy =
    // d·x + e·y + f. For output pixel (0, 0), the centre (½, ½) gives sx = −½ + 4 = 3.5 and sy =
    // ½, so the top right source pixel lands at the top left, a counterclockwise turn.
    const auto g = simd_rotate_geometry(4, 4, false, std::nullopt, std::nullopt, 90.0);
    const auto g45 = simd_rotate_geometry(4, 4, false, std::nullopt, std::nullopt, 45.0);
    ASSERT_TRUE(g && g45);
    EXPECT_EQ(std::vector<double>({g->a, g->b, g->c, g->d, g->e, g->f}),
              std::vector<double>({0, -1, 4, 1, 0, 0}));
    // This is cos 45° rounded to 15 decimal places, which differs from the nearest double to the
    // cosine, so the comparison is exact on purpose.
    EXPECT_EQ(g45->a, 0.707106781186548);
  };
  check();
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale may reuse the storage behind the returned pointer on a later call, so the name is
  // copied before the locale changes.
  const std::string restore = saved ? saved : "C";
  if (!quarne::testing::comma_decimal_locale()) GTEST_SKIP() << "no comma-decimal locale";
  char buf[16];
  // Proves that the comma locale is really in force. Otherwise the second check() would merely
  // repeat the first.
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1,5");
  check();
  // The locale belongs to the whole process, so it is put back for the tests that follow. An
  // ASSERT failing inside check leaves just the lambda, and this line still runs.
  std::setlocale(LC_NUMERIC, restore.c_str());
}

TEST(SimdRotateGeometry, SampleNeighbourhoods) {
  // The result lists the two columns, the two rows, then the column and row weights. For pixel (2,
  // 3) the centre is (2.5, 3.5), and taking off ½ gives column 2 and row 3. The second column is
  // 3, while the second row would be 4 and is held at 3, the last of four rows.
  const double id[6] = {1, 0, 0, 0, 1, 0};
  // Output (x, y) samples (x + ½, y + ½): the pixel itself, no weights.
  EXPECT_EQ(simd_rotate_sample_coordinates(id, 5, 4, 2, 3),
            (RotateSampleCoordinates{2, 3, 3, 3, 0.0, 0.0}));
  const std::uint64_t W = 7;
  // sx = W − ¼: the edge pixel itself, not a blend with the fill.
  const double edge[6] = {0, 0, W - 0.25, 0, 0, 1.5};
  // sx is 6.75, or 6.25 after taking off ½. Column 7 does not exist, so both columns are 6 and the
  // weight is 0 rather than 0.25. In y, 1.5 − ½ = 1 gives rows 1 and 2 with weight 0.
  EXPECT_EQ(simd_rotate_sample_coordinates(edge, W, 3, 0, 0),
            (RotateSampleCoordinates{W - 1, W - 1, 1, 2, 0.0, 0.0}));
  // Points count as inside from 0 up to but not including W. Exactly 7 is out, and so is −1e-9,
  // which a conversion to integer before the sign test would turn into column 0.
  const double at_w[6] = {0, 0, double(W), 0, 0, 1.5};
  EXPECT_FALSE(simd_rotate_sample_coordinates(at_w, W, 3, 0, 0));
  const double left[6] = {0, 0, -1e-9, 0, 0, 1.5};
  EXPECT_FALSE(simd_rotate_sample_coordinates(left, W, 3, 0, 0));
  // A source one pixel wide repeats its column.
  const double mid[6] = {0, 0, 0.75, 0, 0, 1.25};
  // In x, 0.75 − ½ = 0.25, but both columns are 0 and the weight is dropped. In y, 1.25 − ½ = 0.75
  // lies between rows 0 and 1 and keeps its weight.
  EXPECT_EQ(simd_rotate_sample_coordinates(mid, 1, 3, 0, 0),
            (RotateSampleCoordinates{0, 0, 0, 1, 0.0, 0.75}));
}

TEST(SimdRotateSamplers, PremultipliedSourceIsTheCpus) {
  // Every (colour, alpha) pair: the samplers' premultiplied copy equals the
  // CPU samplers' premultiplied image.
  Bytes all;
  // The 256 × 256 pairs fill the image exactly, one row per alpha. The three colour bytes of a
  // pixel differ, so a mix-up of channels would show as well.
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c)
      all.insert(all.end(), {std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c / 2), std::uint8_t(a)});
  const auto im = img8(256, 256, 4, all);
  const auto cpu = ok(resample::premultiply_alpha(im));
  const auto ours = premultiplied_bytes(im.as_bytes(), 4);
  ASSERT_TRUE(ours);
  EXPECT_EQ(Bytes(ours->begin(), ours->end()), bytes_of(cpu));
}

// ---- rotate stages ----------------------------------------------------------------

TEST(SimdRotate, IdentityTurnsAreCopies) {
  const auto im = img8(5, 3, 3, noise(45, 1));
  // Whole turns in either direction reduce to no turn at all, so the path must be the copy and not
  // the sampler.
  for (double angle : {0.0, 360.0, -360.0, 720.0}) {
    auto run = rotate_both(im, rotation(angle), Mode::RGB);
    ASSERT_TRUE(run.result) << angle;
    EXPECT_EQ(bytes_of(*run.result), bytes_of(im));
    EXPECT_EQ(run.t.path, "native-copy");
  }
  // Just short of a right angle is sampled; so is 0 with a translate.
  auto near = rotate_both(im, rotation(89.9999999999), Mode::RGB);
  ASSERT_TRUE(near.result);
  EXPECT_EQ(near.t.path, "vector");
  auto moved = rotation(0.0);
  moved.translate = FloatPair{0, 0};
  auto shifted = rotate_both(im, moved, Mode::RGB);
  ASSERT_TRUE(shifted.result);
  EXPECT_EQ(shifted.t.path, "vector");
}

TEST(SimdRotate, RightAngles) {
  // Both squares hold 16 pixels. One-byte pixels are counted singly as 16 tail steps, while
  // four-byte pixels go four to a block, which makes 4 blocks and no tail.
  const struct { unsigned bpp; ModeText mode; Counter blocks, tail; } squares[] = {
      {1, Mode::L, 0, 16}, {4, Mode::RGBA, 4, 0}};
  for (const auto& c : squares) {
    const auto im = img8(4, 4, c.bpp, noise(16 * c.bpp, c.bpp));
    for (double angle : {90.0, -90.0}) {
      // Bicubic is accepted here because a quarter turn of a square moves pixels without blending
      // them. The same filter is refused below at 30 degrees.
      auto run = rotate_both(im, rotation(angle, RF::Bicubic), c.mode);
      ASSERT_TRUE(run.result);
      expect_record(run.t, "native-copy", c.blocks, c.tail);
    }
  }
  // 4 × 3 at 90: sampled in place, transposed to 3 × 4 with expand.
  const auto wide = img8(4, 3, 1, noise(12, 3));
  // Without expand the output stays 4 × 3, so a plain transpose would not fit and the turn has to
  // go through the sampler.
  auto sampled = rotate_both(wide, rotation(90), Mode::L);
  ASSERT_TRUE(sampled.result);
  EXPECT_EQ(sampled.t.path, "vector");
  EXPECT_EQ(sampled.result->dimensions(), std::pair(4u, 3u));
  auto turned = rotate_both(wide, rotation(90, RF::Nearest, true), Mode::L);
  ASSERT_TRUE(turned.result);
  EXPECT_EQ(turned.t.path, "native-copy");
  EXPECT_EQ(turned.result->dimensions(), std::pair(3u, 4u));
  // A half turn keeps the dimensions, so it needs no expand even for an image that is not square,
  // and the filter makes no difference.
  for (RF f : {RF::Nearest, RF::Bilinear, RF::Bicubic}) {
    auto half = rotate_both(wide, rotation(180, f), Mode::L);
    ASSERT_TRUE(half.result);
    EXPECT_EQ(half.t.path, "native-copy");
  }
  // Bicubic at any other angle is not vectorised.
  expect_refused(simd_rotate(wide, rotation(30, RF::Bicubic), Mode::L), REFUSED_ROTATE);
  // 16-bit grey turns exactly.
  const auto g16 = rt::make<raster::Luma16Buffer>(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFF});
  // 270 degrees counterclockwise is a quarter turn clockwise: the first output row 7, 4, 1 is the
  // left source column read upwards. The 0xFFFF sample shows that the full 16 bits are carried.
  auto q16 = rotate_both(g16, rotation(270), Mode::I16B);
  ASSERT_TRUE(q16.result);
  EXPECT_EQ(rt::samples_of(*q16.result->get_if<raster::Luma16Buffer>()),
            (std::vector<std::uint16_t>{7, 4, 1, 8, 5, 2, 0xFFFF, 6, 3}));
}

TEST(SimdRotate, EmptySourceIsTheFill) {
  const auto empty = img8(0, 5, 3, {});
  auto o = rotation(45, RF::Bilinear, true);
  // The packed colour holds its first channel in the lowest byte, so these bytes come out as 10,
  // 20, 30.
  o.fill = 10 | (20 << 8) | (30 << 16);
  auto run = recorded("Rotate", [&] { return simd_rotate(empty, o, Mode::RGB); });
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->dimensions(), std::pair(4u, 5u));
  Bytes want;
  for (int i = 0; i < 20; ++i) want.insert(want.end(), {10, 20, 30});
  EXPECT_EQ(bytes_of(*run.result), want);
  expect_record(run.t, "vector", 4, 0);  // 60 bytes: 16, 16, 16 and 12
  // Without expand the output would be 0 × 5, which the CPU rejects.
  o.expand = false;
  expect_refused(simd_rotate(empty, o, Mode::RGB), REFUSED_ROTATE);
}

TEST(SimdRotate, WrongVariant) {
  // An op of another kind is reported by its own message, not by the refusal text for unsupported
  // parameters, so expect_refused does not apply.
  auto r = simd_rotate(img8(2, 2, 1, noise(4, 1)), op::Invert{}, Mode::L);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected Rotate op");
}

// ---- samplers ----------------------------------------------------------------------

TEST(SimdRotateSamplers, IdentityMapPremultipliesAlpha) {
  // A translate of (0, 0) makes angle 0 a sampled identity map.
  auto o = rotation(0, RF::Bilinear);
  o.translate = FloatPair{0, 0};
  const auto la = img8(2, 1, 2, {100, 3, 100, 255});
  auto run = rotate_both(la, o, Mode::LA);
  ASSERT_TRUE(run.result);
  // The first pixel shows the loss from the round trip through premultiplied bytes: 100 · 3 / 255
  // rounds to 1, and 1 · 255 / 3 gives 85. At alpha 255 the colour survives unchanged.
  EXPECT_EQ(bytes_of(*run.result), (Bytes{85, 3, 100, 255}));
  const auto grey = img8(3, 2, 1, noise(6, 4));
  auto plain = rotate_both(grey, o, Mode::L);
  ASSERT_TRUE(plain.result);
  EXPECT_EQ(bytes_of(*plain.result), bytes_of(grey));
}

TEST(SimdRotateSamplers, GreyAlphaBlendAndFill) {
  // Centre (1, 1) of a 2 × 2 source: half way between (200, 0) and (100, 255).
  const auto la = img8(2, 2, 2, {200, 0, 100, 255, 200, 0, 100, 255});
  // With zero coefficients the offsets alone give the source point. Alpha averages 0 and 255 to
  // 127. The premultiplied colours 0 and 100 average to 50, and 50 · 255 / 127 gives 100. Blending
  // the colours without premultiplying would give 150 instead.
  auto r = recorded("Transform", [&] {
    return simd_transform(la, transform_op(TransformMethod::Affine, 1, 1, {0, 0, 1, 0, 0, 1},
                                           RF::Bilinear),
                          Mode::LA);
  });
  ASSERT_TRUE(r.result);
  EXPECT_EQ(bytes_of(*r.result), (Bytes{100, 127}));
  // An RGBA fill comes out exactly where nothing lands.
  auto o = rotation(45, RF::Bilinear, true);
  // The unsigned suffix matters: 128 shifted by 24 reaches the sign bit of an int. The fill must
  // pass through without the premultiplying that sampled pixels undergo.
  o.fill = 10 | (20 << 8) | (30 << 16) | (128u << 24);
  auto run = rotate_both(img8(6, 6, 4, noise(144, 5)), o, Mode::RGBA);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(Bytes(run.result->as_bytes().begin(), run.result->as_bytes().begin() + 4),
            (Bytes{10, 20, 30, 128}));
}

TEST(SimdRotateSamplers, StepCounts) {
  // 13 × 13 turned by 30 without expand: rows of 13 output pixels.
  auto bilinear = rotate_both(img8(13, 13, 1, noise(169, 6)), rotation(30, RF::Bilinear), Mode::L);
  ASSERT_TRUE(bilinear.result);
  // Two steps per row cover all 13 pixels, so the short remainder counts as a block and the tail
  // stays at 0.
  expect_record(bilinear.t, "vector", 2 * 13, 0);
  auto nearest = rotate_both(img8(13, 13, 3, noise(507, 7)), rotation(30), Mode::RGB);
  ASSERT_TRUE(nearest.result);
  // Three-byte pixels go five to a block: 13 = 2 × 5 + 3, hence two blocks and three tail pixels
  // in each of the 13 rows.
  expect_record(nearest.t, "vector", 2 * 13, 3 * 13);
}

TEST(SimdRotateSamplers, TypedSamples) {
  // Source point (1, ½) of a 2 × 1 "I" image: half way between −5 and 0.
  const NativeRotateGeometry g{0, 0, 1.0, 0, 0, 0.5, 1, 1};
  std::int32_t words[2] = {-5, 0};
  Bytes b(8);
  std::memcpy(b.data(), words, 8);
  auto r = simd_typed_bilinear_rotate_native(img8(2, 1, 4, b), g, 0, Mode::I);
  // The outer result and the value inside it can each be missing, so both are tested before the
  // image is read.
  ASSERT_TRUE(r && *r);
  std::int32_t out;
  std::memcpy(&out, (*r)->as_bytes().data(), 4);
  // The blend is −2.5 and comes out as −2. Rounding down would give −3.
  EXPECT_EQ(out, -2);
  const float nan = NAN, one = 1;
  std::memcpy(b.data(), &nan, 4);
  std::memcpy(b.data() + 4, &one, 4);
  auto f = simd_typed_bilinear_rotate_native(img8(2, 1, 4, b), g, 0, Mode::F);
  ASSERT_TRUE(f && *f);
  float fo;
  std::memcpy(&fo, (*f)->as_bytes().data(), 4);
  // A not-a-number sample must spread through the blend with 1. It needs isnan, since NaN compares
  // unequal to itself.
  EXPECT_TRUE(std::isnan(fo));
  // A huge translate places every point outside (no wrapped walk).
  auto o = rotation(30);
  // The coordinates exceed any integer type, so the outside test has to be made on the floating
  // values. With no fill given, all 36 pixels are 0.
  o.translate = FloatPair{1e300, -1e300};
  auto far = rotate_both(img8(6, 6, 1, noise(36, 8)), o, Mode::L);
  ASSERT_TRUE(far.result);
  EXPECT_EQ(bytes_of(*far.result), Bytes(36, 0));
}

TEST(SimdRotateSamplers, FourLaneFormsMatchTheScalarOnes) {
  // Only meaningful where the processor has the four-lane forms.
  const auto im = img8(37, 29, 4, noise(37 * 29 * 4, 14));
  auto o = rotation(33, RF::Bilinear, true);
  o.fill = 0x80402010;
  // Over this output the denominator 0.004·x − 0.003·y + 1 stays between about 0.93 and 1.16, so
  // the zero case does not arise here. The width of 41 is not a multiple of four, which leaves a
  // remainder in each row.
  const auto persp = transform_op(TransformMethod::Perspective, 41, 23,
                                  {1.1, 0.2, -2, 0.1, 0.9, 1, 0.004, -0.003}, RF::Nearest, 7);
  const auto quad = transform_op(TransformMethod::Quad, 41, 23, {1, 2, 0, 30, 40, 28, 36, -1});
  std::vector<Bytes> wide, narrow;
  for (bool allowed : {true, false}) {
    // The switch outlives the call, so it is set before each pass and turned back on after the
    // loop for later tests. Both passes push their four outputs in the same order, which lets the
    // lists be compared directly.
    allow_wide_fma(allowed);
    auto& got = allowed ? wide : narrow;
    for (const ModeText mode : {Mode::RGBA, Mode::RGBX}) got.push_back(bytes_of(*simd_rotate(im, o, mode)));
    got.push_back(bytes_of(*simd_transform(im, persp, Mode::RGBA)));
    got.push_back(bytes_of(*simd_transform(im, quad, Mode::RGBA)));
  }
  allow_wide_fma(true);
  EXPECT_EQ(wide, narrow);
}

// ---- transform ---------------------------------------------------------------------

TEST(SimdTransform, AffineNearestPaths) {
  const auto im = img8(40, 40, 4, noise(6400, 9));
  // b = d = 0: the floating path (two 4-pixel blocks a row of 8).
  auto scale = transform_both(im, transform_op(TransformMethod::Affine, 8, 8, {2, 0, 1, 0, 2, 3}),
                              Mode::RGBA);
  ASSERT_TRUE(scale.result);
  expect_record(scale.t, "vector", 16, 0);
  // A slight shear takes the fixed-point steps (one 8-pixel block a row)...
  auto shear = transform_both(
      im, transform_op(TransformMethod::Affine, 8, 8, {1, 0.25, 1, 0.1, 1, 2}), Mode::RGBA);
  ASSERT_TRUE(shear.result);
  expect_record(shear.t, "vector", 8, 0);
  // ...unless a mapped corner reaches 32768.
  auto far = transform_both(
      im, transform_op(TransformMethod::Affine, 8, 8, {1, 0.25, 32760, 0.1, 1, 2}), Mode::RGBA);
  ASSERT_TRUE(far.result);
  expect_record(far.t, "vector", 16, 0);
  // X = −¼ is outside; 0 and −0 select column 0.
  const auto row = img8(2, 1, 1, {7, 9});
  // The output is one pixel and the offset alone decides its column. Truncating −0.25 would give
  // column 0 and the value 7, so the sign must be tested first. Negative zero is not less than
  // zero and therefore counts as inside.
  const struct { std::vector<double> m; Bytes want; } edges[] = {
      {{0, 0, -0.25, 0, 0, 0.5}, {1}},
      {{0, 0, 0.0, 0, 0, 0.5}, {7}},
      {{-0.0, -0.0, -0.0, 0, 0, 0.5}, {7}},
  };
  for (const auto& e : edges) {
    auto r = transform_both(row, transform_op(TransformMethod::Affine, 1, 1, e.m, RF::Nearest, 1),
                            Mode::L);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(bytes_of(*r.result), e.want);
  }
}

TEST(SimdTransform, ProjectiveAndQuad) {
  const auto im = img8(6, 5, 3, noise(90, 10));
  // The quad of the source's own corners copies it.
  auto quad = transform_both(im, transform_op(TransformMethod::Quad, 6, 5, {0, 0, 0, 5, 6, 5, 6, 0}),
                             Mode::RGB);
  ASSERT_TRUE(quad.result);
  EXPECT_EQ(bytes_of(*quad.result), bytes_of(im));
  // A zero denominator at pixel (0, 0) gives the fill there.
  auto zero = transform_both(im,
                             transform_op(TransformMethod::Perspective, 3, 2,
                                          {1, 0, 0, 0, 1, 0, -2, 0}, RF::Nearest, 0x030201),
                             Mode::RGB);
  ASSERT_TRUE(zero.result);
  EXPECT_EQ(Bytes(zero.result->as_bytes().begin(), zero.result->as_bytes().begin() + 3),
            (Bytes{1, 2, 3}));
  // Corners so far apart that the quad's x is not a number: column 0, as on the CPU.
  auto nan = transform_both(
      im, transform_op(TransformMethod::Quad, 9, 3, {-1e308, 0.5, 0, 0.5, 0, 0.5, 1e308, 0.5}),
      Mode::RGB);
  ASSERT_TRUE(nan.result);
  // The loop covers the 27 bytes of the first output row, nine copies of source pixel (0, 0). The
  // other two rows are covered by the comparison in transform_both.
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(nan.result->as_bytes()[i], im.as_bytes()[i % 3]);
  expect_refused(simd_transform(im, transform_op(TransformMethod::Quad, 6, 5, {0, 0, 0, 5, 6, 5, 6, 0},
                                                 RF::Bilinear),
                                Mode::RGB),
                 REFUSED_TRANSFORM);
}

TEST(SimdTransform, AffineBilinear) {
  const auto la = img8(9, 7, 2, noise(126, 11));
  // Grey+alpha fills take their alpha from the second byte.
  auto r = transform_both(la,
                          transform_op(TransformMethod::Affine, 13, 3, {1, 0.3, -4, 0.2, 1, 0},
                                       RF::Bilinear, 10 | (40 << 8)),
                          Mode::LA);
  ASSERT_TRUE(r.result);
  // The first centre maps to x = 0.5 + 0.15 − 4 = −3.35, outside the source, so the fill shows
  // there.
  EXPECT_EQ(Bytes(r.result->as_bytes().begin(), r.result->as_bytes().begin() + 2),
            (Bytes{10, 40}));
  expect_record(r.t, "vector", 3, 15);  // a block of 8 and 5 tail pixels a row
  auto narrow = transform_both(
      la, transform_op(TransformMethod::Affine, 5, 2, {1, 0.3, 0, 0.2, 1, 0}, RF::Bilinear), Mode::LA);
  ASSERT_TRUE(narrow.result);
  // A row of 5 pixels is narrower than a block of 8 and is counted as one block without tail, so
  // two rows make 2 and 0.
  expect_record(narrow.t, "vector", 2, 0);
  auto rgba = transform_both(img8(9, 7, 4, noise(252, 12)),
                             transform_op(TransformMethod::Affine, 11, 9, {0.9, 0.3, -1, -0.2, 1.1, 1},
                                          RF::Bilinear, 0x80402010),
                             Mode::RGBA);
  ASSERT_TRUE(rgba.result);
}

TEST(SimdTransform, Mesh) {
  const auto im = img8(8, 8, 1, noise(64, 13));
  // Two overlapping boxes: the second, the source's left half moved right, wins.
  std::vector<double> mesh = {0, 0, 6, 8, 0, 0, 0, 8, 6, 8, 6, 0,
                              4, 0, 8, 8, 0, 0, 0, 8, 4, 8, 4, 0};
  auto r = transform_both(im, transform_op(TransformMethod::Mesh, 8, 8, mesh, RF::Nearest, 5),
                          Mode::L);
  ASSERT_TRUE(r.result);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(r.result->as_bytes()[y * 8 + x], im.as_bytes()[y * 8 + (x < 4 ? x : x - 4)]);
  // Points outside the source: kept (fill) or zeroed with clear_outside.
  std::vector<double> off = {0, 0, 4, 4, 100, 100, 100, 104, 104, 104, 104, 100};
  for (std::uint8_t clear : {0, 1}) {
    auto o = transform_op(TransformMethod::Mesh, 4, 4, off, RF::Nearest, 5);
    o.clear_outside = clear;
    auto c = transform_both(im, o, Mode::L);
    ASSERT_TRUE(c.result);
    EXPECT_EQ(bytes_of(*c.result), Bytes(16, clear ? 0 : 5));
  }
  // Leaves 23 numbers, no longer a multiple of twelve, so the mesh must be refused as a whole and
  // not painted up to the last complete box.
  mesh.pop_back();
  expect_refused(simd_transform(im, transform_op(TransformMethod::Mesh, 8, 8, mesh), Mode::L),
                 REFUSED_TRANSFORM);
}

TEST(SimdTransform, Luma16AndPaletteFill) {
  // A constant source makes the expected sample the same for both filters. Its two bytes differ,
  // so swapping them in one of the four modes would show as 0xCDAB.
  const auto g16 = rt::make<raster::Luma16Buffer>(4, 4, std::vector<std::uint16_t>(16, 0xABCD));
  for (ModeText mode : {Mode::I16, Mode::I16B, Mode::I16L, Mode::I16N}) {
    for (RF f : {RF::Nearest, RF::Bilinear}) {
      auto r = transform_both(
          g16, transform_op(TransformMethod::Affine, 6, 6, {1, 0.2, -1, 0.1, 1, -1}, f, 0x1234),
          mode);
      ASSERT_TRUE(r.result);
      const auto s = rt::samples_of(*r.result->get_if<raster::Luma16Buffer>());
      // Pixel (0, 0) maps to x = 0.5 + 0.1 − 1 = −0.4 and takes the fill. Pixel (3, 3) maps to
      // (3.2, 2.85), inside the 4 × 4 source.
      EXPECT_EQ(s[0], 0x1234) << *mode;
      EXPECT_EQ(s[3 * 6 + 3], 0xABCD) << *mode;
    }
  }
  // A palette fill index is the fill, not the colour.
  auto o = transform_op(TransformMethod::Affine, 2, 1, {1, 0, -5, 0, 1, 0}, RF::Nearest, 99);
  // Both pixels map to negative x, −4.5 and −3.5, so the whole output is fill. The index 7 takes
  // precedence over the fill colour 99.
  o.fill_index = 7;
  auto p = transform_both(img8(2, 1, 1, {1, 2}), o, Mode::P);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(bytes_of(*p.result), (Bytes{7, 7}));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
