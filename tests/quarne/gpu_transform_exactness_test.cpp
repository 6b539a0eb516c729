// Perspective, quad and mesh transforms on the GPU: which the uniform shader
// may evaluate itself, and the per-pixel geometry words of the road that
// samples at host-computed positions, held against the CPU transform.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "cpu_test_util.h"
#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"

namespace quarne::compute::pool_gpu {
namespace {

using M = TransformMethod;
using F = ResampleFilter;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using raster::DynamicVariant;

// The coefficients are moved into a shared constant vector, so copies of the op can hold the same
// data. Fields not set here keep their defaults; a test that needs zeros outside the mapped area
// sets `clear_outside` on the result.
op::Transform transform(M method, F filter, std::uint32_t w, std::uint32_t h,
                        std::vector<double> data) {
  op::Transform t;
  t.method = method;
  t.filter = filter;
  t.width = w;
  t.height = h;
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return t;
}

// Both helpers fill the eight perspective numbers. Here the factors of column and row are zero and
// so are the two divisor terms, so the whole output reads the one source point (x, y).
std::vector<double> constant(double x, double y) { return {0, 0, x, 0, 0, y, 0, 0}; }
// Unit factors on the diagonal: the source position is the output position plus (x, y), with a
// divisor of 1.
std::vector<double> shifted(double x, double y) { return {1, 0, x, 0, 1, y, 0, 0}; }

// ---- the uniform road ----------------------------------------------------------

TEST(GpuUniformRoad, AdmissionTable) {
  struct Case {
    const char* name;
    op::Transform t;
    std::optional<Mode> mode;
    std::uint32_t sw, sh;
    bool want;
  };
  // Corners run top left, bottom left, bottom right, top right. The quad spans 105 - 5 = 100
  // columns and 57 - 7 = 50 rows, the size of the output, so one output pixel steps one source
  // unit.
  const std::vector<double> direct_quad = {5, 7, 5, 57, 105, 57, 105, 7};
  // One record is a target box and then four source corners. The box 0,0 to 8,4 covers the whole
  // output and the quad from (3, 2) to (11, 6) has the same size, so the record is a plain shift
  // by (3, 2).
  const std::vector<double> full_mesh = {0, 0, 8, 4, 3, 2, 3, 6, 11, 6, 11, 2};
  std::vector<double> two_records = full_mesh;
  // The second record repeats the first, which is admitted alone, so the refusal of this pair
  // comes from the number of records and not from the map.
  two_records.insert(two_records.end(), full_mesh.begin(), full_mesh.end());
  // Many rows come in pairs that differ in one property, so a wrong answer points at the rule
  // concerned. For the 1/16 grid, 3.25 × 16 = 52 is whole while 3.3 × 16 = 52.8 is not. For the
  // replay bound, 1024 × 1024 is still admitted and one more column is not.
  const Case cases[] = {
      {"bilinear constant", transform(M::Perspective, F::Bilinear, 8, 4, constant(10.5, 3.25)),
       Mode::RGB, 20, 10, true},
      {"bilinear constant off the 1/16 grid",
       transform(M::Perspective, F::Bilinear, 8, 4, constant(10.5, 3.3)), Mode::RGB, 20, 10, false},
      {"bicubic constant", transform(M::Perspective, F::Bicubic, 8, 4, constant(10.5, 3.25)),
       Mode::RGB, 20, 10, true},
      {"bicubic constant near the edge",
       transform(M::Perspective, F::Bicubic, 8, 4, constant(1.5, 3.25)), Mode::RGB, 20, 10, false},
      {"quad direct relocation", transform(M::Quad, F::Bilinear, 100, 50, direct_quad), Mode::L, 200,
       100, true},
      {"bicubic RGBA integer shift", transform(M::Perspective, F::Bicubic, 6, 5, shifted(2, 1)),
       Mode::RGBA, 10, 8, true},
      {"bilinear general map", transform(M::Perspective, F::Bilinear, 6, 5,
                                         {1.5, 0.25, 0, 0, 1, 0, 0, 0}),
       Mode::L, 10, 8, false},
      {"mesh one full record", transform(M::Mesh, F::Nearest, 8, 4, full_mesh), Mode::L, 16, 8, true},
      {"mesh two records", transform(M::Mesh, F::Nearest, 8, 4, two_records), Mode::L, 16, 8, false},
      {"PA nearest shift", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::PA, 10,
       8, true},
      {"PA nearest half shift", transform(M::Perspective, F::Nearest, 6, 5, shifted(3.5, 2)), Mode::PA,
       10, 8, false},
      {"nearest shift L", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::L, 10, 8,
       true},
      {"no mode text", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), std::nullopt, 10, 8,
       false},
      {"La", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::La, 10, 8, false},
      {"I", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::I, 10, 8, false},
      {"F", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::F, 10, 8, false},
      {"I;16", transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)), Mode::I16, 10, 8, false},
      // The CPU truncates -0.25 to outside; the shader rounds it to column 0.
      {"quarter pixel left of the source",
       transform(M::Quad, F::Nearest, 4, 3, {-0.25, 1, -0.25, 1, -0.25, 1, -0.25, 1}), Mode::L, 10, 8,
       false},
      {"quarter pixel inside the source",
       transform(M::Quad, F::Nearest, 4, 3, {0.25, 1, 0.25, 1, 0.25, 1, 0.25, 1}), Mode::L, 10, 8,
       true},
      {"at the replay bound", transform(M::Perspective, F::Nearest, 1024, 1024, shifted(0, 0)),
       Mode::L, 1024, 1024, true},
      {"past the replay bound", transform(M::Perspective, F::Nearest, 1025, 1024, shifted(0, 0)),
       Mode::L, 1025, 1024, false},
  };
  for (const Case& c : cases) {
    // A row with no mode hands on none. It is expected to be refused although the same shift is
    // admitted for L, so an unknown mode must not be taken for a plain one.
    const auto mode = c.mode ? TransformMode(c.mode) : std::nullopt;
    EXPECT_EQ(gpu_projective_uniform_is_exact(PipelineOp(c.t), mode, c.sw, c.sh), c.want)
        << c.name;
  }
  // Past the replay bound the geometry road still takes it.
  EXPECT_TRUE(gpu_transform_geometry_is_admitted(
      PipelineOp(transform(M::Perspective, F::Nearest, 1025, 1024, shifted(0, 0))), Mode::L, 1025,
      1024));
}

TEST(GpuUniformRoad, RelocationAndConstantRules) {
  // 100 × 50 output: the direct corners and the swapped ones.
  EXPECT_TRUE(gpu_quad_unit_relocation_is_admitted(
      std::vector<double>{5, 7, 5, 57, 105, 57, 105, 7}, 100, 50));
  // The swapped order: going down the 50 output rows moves x from 5 to 55, and going along the 100
  // columns moves y from 7 to 107. Steps are still one unit, with the axes exchanged.
  EXPECT_TRUE(gpu_quad_unit_relocation_is_admitted(
      std::vector<double>{5, 7, 55, 7, 55, 107, 5, 107}, 100, 50));
  // Only the last corner changes, from 7 to 7.5. The top edge then drops half a unit over 100
  // columns, so the steps are no longer whole units.
  EXPECT_FALSE(gpu_quad_unit_relocation_is_admitted(
      std::vector<double>{5, 7, 5, 57, 105, 57, 105, 7.5}, 100, 50));
  // A quarter turn: x = 4 - row and y = column + 2, each factor being 0, 1 or -1 and the divisor
  // 1.
  EXPECT_TRUE(gpu_perspective_signed_unit_relocation_is_admitted(
      std::vector<double>{0, -1, 4, 1, 0, 2, 0, 0}));
  // The last number makes the divisor 1 + 1e-9 × row. Even that small a term is refused, so the
  // divisor terms are not compared with a tolerance.
  EXPECT_FALSE(gpu_perspective_signed_unit_relocation_is_admitted(
      std::vector<double>{0, -1, 4, 1, 0, 2, 0, 1e-9}));
  // A partial mesh box that translates, and one that does not.
  EXPECT_TRUE(gpu_mesh_unit_relocation_is_admitted(
      std::vector<double>{1, 1, 4, 3, 6, 5, 6, 7, 9, 7, 9, 5}, 8, 4));
  // The quad is 3 by 4 units, the same size as its box, so size is not what sets this apart from
  // the case above. The box ends at row 5, past the 4 rows of the output.
  EXPECT_FALSE(gpu_mesh_unit_relocation_is_admitted(
      std::vector<double>{1, 1, 4, 5, 6, 5, 6, 9, 9, 9, 9, 5}, 8, 4));
  EXPECT_TRUE(gpu_mesh_constant_map_is_admitted(
      std::vector<double>{0, 0, 8, 4, 3, 2, 3, 2, 3, 2, 3, 2}, 8, 4));
  // All four corners coincide, as in the admitted case before it, but x is now 0.1, which a binary
  // float cannot hold exactly.
  EXPECT_FALSE(gpu_mesh_constant_map_is_admitted(
      std::vector<double>{0, 0, 8, 4, 0.1, 2, 0.1, 2, 0.1, 2, 0.1, 2}, 8, 4));
  // Each corner fits a 32-bit float, whose largest finite value is about 3.4e38, but the
  // difference of 3e38 and -3e38 is 6e38 and does not. Checking the corners alone would miss this.
  EXPECT_FALSE(gpu_quad_shader_arithmetic_is_finite(
      std::vector<double>{0, 0, 3e38, 0, -3e38, 0, 3e38, 0}, 4, 4, 3, 3));
  EXPECT_TRUE(gpu_quad_shader_arithmetic_is_finite(
      std::vector<double>{0, 0, 0, 4, 4, 4, 4, 0}, 4, 4, 3, 3));
}

TEST(GpuUniformRoad, PartialMeshWithZeroFillIsRefused) {
  const std::vector<double> partial = {1, 1, 4, 3, 6, 5, 6, 7, 9, 7, 9, 5};
  op::Transform t = transform(M::Mesh, F::Nearest, 8, 4, partial);
  EXPECT_TRUE(gpu_projective_uniform_is_exact(PipelineOp(t), Mode::L, 16, 8));
  // The box covers 3 by 2 pixels of an 8 by 4 output, so some pixels lie outside it. Only this
  // flag differs between the two expectations, which ties the refusal to clearing those pixels.
  t.clear_outside = 1;
  EXPECT_FALSE(gpu_projective_uniform_is_exact(PipelineOp(t), Mode::L, 16, 8));
}

TEST(GpuUniformRoad, NearestNeedsMatchingStorage) {
  const PipelineOp op(transform(M::Perspective, F::Nearest, 6, 5, shifted(3, 2)));
  EXPECT_TRUE(gpu_projective_nearest_is_exact(op, DynamicVariant::ImageRgb8, Mode::HSV, 10, 8));
  // The op, the mode and the size stay as in the admitted call; only the storage changes, to four
  // channels where HSV has three. The mode alone therefore does not decide.
  EXPECT_FALSE(gpu_projective_nearest_is_exact(op, DynamicVariant::ImageRgba8, Mode::HSV, 10, 8));
  EXPECT_FALSE(gpu_projective_nearest_is_exact(op, DynamicVariant::ImageRgb8, std::nullopt, 10, 8));
}

// ---- the geometry road ---------------------------------------------------------

TEST(GpuGeometryWords, PixelStep) {
  // A table for two pixels of 13 words each: the kind, four column taps, four row taps, then two
  // doubles of two words each for the fractions.
  std::vector<std::uint32_t> words(2 * 13, 0);
  // Writes pixel (1, 0) of a table two pixels wide, so its words start at 13, and returns that
  // half. The table is cleared first so that no words of an earlier call can pass for new ones.
  auto step = [&](double sx, double sy, bool fill, F filter) {
    std::fill(words.begin(), words.end(), 0u);
    EXPECT_TRUE(gpu_geometry_pixel_words(words, 2, {1, 0, fill, sx, sy}, 10, 10, filter));
    return std::vector<std::uint32_t>(words.begin() + 13, words.end());
  };
  // Negative zero does not compare below zero, so it is inside the source. Its index is row 3 ×
  // width 10 + column 0 = 30.
  EXPECT_EQ(step(-0.0, 3.5, false, F::Nearest)[0], GEOMETRY_SAMPLE);
  EXPECT_EQ(step(-0.0, 3.5, false, F::Nearest)[1], 30u);
  // This is outside although truncation, or rounding to a 32-bit float, would turn it into column
  // 0. The bounds have to be tested on the double before either happens.
  EXPECT_EQ(step(-1e-300, 3.5, false, F::Nearest)[0], GEOMETRY_FILL);
  EXPECT_EQ(step(-1e-300, 3.5, true, F::Nearest)[0], GEOMETRY_ZERO);
  // The upper bound is exclusive: 10.0 is the width itself, one past column 9.
  EXPECT_EQ(step(10.0, 3.5, false, F::Nearest)[0], GEOMETRY_FILL);
  // Comparisons with NaN are false, so the bounds test must be written to accept what is inside;
  // one that rejects what is outside would let NaN through.
  EXPECT_EQ(step(NAN, 3.5, false, F::Nearest)[0], GEOMETRY_FILL);

  // Bicubic at (2.75, 1.25): taps from one left, clamped at the top.
  const auto w = step(2.75, 1.25, false, F::Bicubic);
  // Half a pixel is taken off first: 2.75 gives 2.25 and 1.25 gives 0.75. Columns run from 2 - 1
  // to 4. Rows -1, 0, 1, 2 clamp to 0, 0, 1, 2 and are stored multiplied by the width 10.
  const std::vector<std::uint32_t> taps(w.begin() + 1, w.begin() + 9);
  EXPECT_EQ(taps, (std::vector<std::uint32_t>{1, 2, 3, 4, 0, 0, 10, 20}));
  // Joins two words, the low one first, into the exact bits of a double, so the fractions lose
  // nothing on their way through the table.
  const auto frac = [&](std::size_t at) {
    return std::bit_cast<double>(std::uint64_t{w[at]} | std::uint64_t{w[at + 1]} << 32);
  };
  EXPECT_EQ(frac(9), 0.25);
  EXPECT_EQ(frac(11), 0.75);
  // Bilinear at the same point starts at the left tap itself.
  EXPECT_EQ(step(2.75, 1.25, false, F::Bilinear)[1], 2u);

  // A pixel past the table is refused, not written.
  const auto bad = gpu_geometry_pixel_words(words, 2, {0, 2, false, 1, 1}, 10, 10, F::Nearest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);
  // Column 2 of a table two pixels wide would begin at word 26, just past its end.
  EXPECT_FALSE(gpu_geometry_pixel_words(words, 2, {2, 0, false, 1, 1}, 10, 10, F::Nearest));
}

TEST(GpuGeometryWords, AdmissionAndErrors) {
  // A mesh with no records is valid and covers no pixel. The result is a full table of zero words,
  // neither an error nor an empty vector.
  const PipelineOp empty_mesh(transform(M::Mesh, F::Bilinear, 3, 2, {}));
  ASSERT_TRUE(gpu_transform_geometry_is_admitted(empty_mesh, Mode::RGB, 4, 4));
  const auto words = gpu_transform_geometry_words(empty_mesh, 4, 4, Mode::RGB);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, std::vector<std::uint32_t>(3 * 2 * 13, 0));

  struct Case {
    const char* name;
    op::Transform t;
    std::optional<Mode> mode;
    std::uint32_t sw, sh;
    bool want;
  };
  // The largest output takes 2,581,110 × 13 words × 4 bytes = 134,217,720 bytes, eight short of
  // 2^27, and one more pixel passes that. In the huge quad, 1e308 minus -1e308 overflows a double.
  // A source of 65536 × 65536 has one pixel more than 32 bits can count.
  const Case cases[] = {
      {"largest output", transform(M::Perspective, F::Nearest, 2'581'110, 1, shifted(0, 0)), Mode::L,
       4, 4, true},
      {"one pixel more", transform(M::Perspective, F::Nearest, 2'581'111, 1, shifted(0, 0)), Mode::L,
       4, 4, false},
      {"I filtered", transform(M::Perspective, F::Bilinear, 3, 3, shifted(0, 0)), Mode::I, 4, 4, false},
      {"I nearest", transform(M::Perspective, F::Nearest, 3, 3, shifted(0, 0)), Mode::I, 4, 4, true},
      {"I;16 filtered", transform(M::Perspective, F::Bilinear, 3, 3, shifted(0, 0)), Mode::I16, 4, 4,
       false},
      {"LAB", transform(M::Perspective, F::Nearest, 3, 3, shifted(0, 0)), Mode::LAB, 4, 4, false},
      {"mesh of a partial record", transform(M::Mesh, F::Nearest, 3, 3, {0, 0, 1}), Mode::L, 4, 4,
       false},
      {"short perspective", transform(M::Perspective, F::Nearest, 3, 3, {1, 0, 0}), Mode::L, 4, 4,
       false},
      {"huge quad", transform(M::Quad, F::Nearest, 3, 3, {0, 0, 0, 1e308, -1e308, 0, 1e308, 0}),
       Mode::L, 4, 4, false},
      {"source of 2^32 pixels", transform(M::Perspective, F::Nearest, 3, 3, shifted(0, 0)), Mode::L,
       65536, 65536, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_transform_geometry_is_admitted(PipelineOp(c.t), c.mode, c.sw, c.sh), c.want)
        << c.name;

  const auto refused = gpu_transform_geometry_words(PipelineOp(cases[2].t), 4, 4, Mode::I);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(refused.error().message, "GPU transform geometry exceeds bounded storage or sample layout");
  const auto not_transform = gpu_transform_geometry_words(PipelineOp(op::Invert{}), 4, 4, Mode::L);
  ASSERT_FALSE(not_transform);
  EXPECT_EQ(not_transform.error().kind, ZudError::Kind::InternalError);
}

// Random maps of every kind: sampling the source where the words say gives
// the CPU transform's bytes.
struct RandomMap {
  const char* name;
  M method;       // as the GPU sees it
  M cpu_method;   // as the CPU ran it (an affine map is lowered to perspective)
  // For an affine map this holds the six numbers of `cpu_data` and two zeros, which make the
  // divisor 1, so both forms describe the same map. For the other kinds the two vectors are equal.
  std::vector<double> data;
  std::vector<double> cpu_data;
};

// Gives three maps of each of four kinds, drawn in a fixed order from one seed. W and H are the
// output's size and serve only to place the mesh boxes.
std::vector<RandomMap> random_maps(std::uint32_t W, std::uint32_t H, unsigned seed) {
  std::mt19937 g(seed);
  // The ranges reach past a source of 13 × 11 on both sides, so samples and fills can both occur.
  // With divisor terms up to 0.02 and an output of 17 × 9, the divisor stays above 1 - 0.02 × 26 =
  // 0.48 and never nears zero.
  std::uniform_real_distribution<double> coef(-1.5, 1.5), off(-4, 16), tiny(-0.02, 0.02),
      corner(-3, 16);
  std::vector<RandomMap> maps;
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> six = {coef(g), coef(g), off(g), coef(g), coef(g), off(g)};
    std::vector<double> eight = six;
    eight.insert(eight.end(), {0.0, 0.0});
    maps.push_back({"affine", M::Perspective, M::Affine, eight, six});
    const std::vector<double> persp = {coef(g), coef(g), off(g), coef(g), coef(g), off(g), tiny(g),
                                       tiny(g)};
    maps.push_back({"perspective", M::Perspective, M::Perspective, persp, persp});
    std::vector<double> quad(8);
    for (double& v : quad) v = corner(g);
    maps.push_back({"quad", M::Quad, M::Quad, quad, quad});
    std::vector<double> mesh;
    for (int r = 0; r < 3; ++r) {
      std::uniform_int_distribution<int> bx(-3, static_cast<int>(W)), by(-3, static_cast<int>(H));
      const double x0 = bx(g), y0 = by(g);
      // The halving is an integer division, so a draw of -3 gives -1 and a box is at least 3
      // pixels wide and high. Boxes may overlap, hang over the output's edge or lie wholly outside
      // it.
      mesh.insert(mesh.end(), {x0, y0, x0 + 1 + bx(g) / 2 + 3, y0 + 1 + by(g) / 2 + 3});
      for (int k = 0; k < 8; ++k) mesh.push_back(corner(g));
    }
    maps.push_back({"mesh", M::Mesh, M::Mesh, mesh, mesh});
  }
  return maps;
}

TEST(GpuGeometryWords, NearestPositionsAreTheCpus) {
  constexpr std::uint32_t SW = 13, SH = 11, W = 17, H = 9;
  // Every source pixel holds its own index, with alpha 255; the fill has alpha 0.
  std::vector<std::uint8_t> src(SW * SH * 4);
  // The index goes into the first two bytes, low byte first. Pixel 142 becomes 142, 0, 7, 255,
  // which reads as the word 0xFF07008E, so an output pixel tells which source pixel it came from.
  for (std::uint32_t i = 0; i < SW * SH; ++i) {
    src[i * 4] = static_cast<std::uint8_t>(i), src[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
    src[i * 4 + 2] = 7, src[i * 4 + 3] = 255;
  }
  const auto image = img8(SW, SH, 4, src);
  // Its third byte is 3 where a source pixel has 7, and it is not zero, so a sample, a fill and a
  // cleared pixel cannot be mistaken for one another.
  constexpr std::uint32_t FILL = 0x00030201;
  for (const RandomMap& m : random_maps(W, H, 76)) {
    for (bool zero_fill : {false, true}) {
      op::Transform t = transform(m.method, F::Nearest, W, H, m.data);
      t.clear_outside = zero_fill;
      const auto words = gpu_transform_geometry_words(PipelineOp(t), SW, SH, Mode::RGBA);
      ASSERT_TRUE(words) << m.name;
      // Nearest affine maps keep their fixed-point road; their perspective
      // form is what reaches the geometry.
      const auto cpu = ok(pool_cpu::ops::effects::op_transform(
          image, W, H, m.method, m.data, F::Nearest, FILL, zero_fill, Mode::RGBA));
      const auto out = cpu.as_bytes();
      for (std::uint32_t p = 0; p < W * H; ++p) {
        const std::uint32_t* w = words->data() + p * 13;
        std::uint32_t want = FILL;
        // For nearest, word 1 is the whole source index, row offset included. The kinds not
        // handled here and below keep the fill colour.
        if (w[0] == GEOMETRY_SAMPLE) want = 0xFF070000u | w[1];
        if (w[0] == GEOMETRY_ZERO) want = 0;
        std::uint32_t got;
        std::memcpy(&got, out.data() + p * 4, 4);
        ASSERT_EQ(got, want) << m.name << " pixel " << p << " zero fill " << zero_fill;
      }
    }
  }
}

TEST(GpuGeometryWords, FilteredTapsAreTheCpus) {
  constexpr std::uint32_t SW = 13, SH = 11, W = 17, H = 9;
  std::mt19937 g(7);
  std::vector<std::uint8_t> src(SW * SH);
  for (auto& b : src) b = static_cast<std::uint8_t>(g());
  const auto image = img8(SW, SH, 1, src);
  constexpr std::uint8_t FILL = 77;
  namespace geo = pool_cpu::geometry;
  for (F filter : {F::Bilinear, F::Bicubic}) {
    for (const RandomMap& m : random_maps(W, H, 19)) {
      const op::Transform t = transform(m.method, filter, W, H, m.data);
      const auto words = gpu_transform_geometry_words(PipelineOp(t), SW, SH, Mode::L);
      ASSERT_TRUE(words) << m.name;
      // Unlike the nearest test, the CPU gets the map in its own form, six numbers for an affine
      // one, while the words come from the perspective form. Equal bytes show that the lowering
      // keeps the filtered result.
      const auto cpu = ok(pool_cpu::ops::effects::op_transform(
          image, W, H, m.cpu_method, m.cpu_data, filter, FILL, false, Mode::L));
      const auto out = cpu.as_bytes();
      for (std::uint32_t p = 0; p < W * H; ++p) {
        const std::uint32_t* w = words->data() + p * 13;
        std::uint8_t want = FILL;
        if (w[0] == GEOMETRY_SAMPLE) {
          const double dx = std::bit_cast<double>(w[9] | std::uint64_t{w[10]} << 32);
          const double dy = std::bit_cast<double>(w[11] | std::uint64_t{w[12]} << 32);
          // The row word already holds row × width, so adding the column gives the byte's index in
          // this one-channel source: row 2 of width 13 is stored as 26.
          const auto at = [&](int col, int row) { return double(src[w[5 + row] + w[1 + col]]); };
          double value;
          if (filter == F::Bicubic) {
            // Four rows are blended along x and the results then along y. The order matters
            // because each step rounds, and the other order could give a different last bit.
            double r[4];
            for (int k = 0; k < 4; ++k)
              r[k] = geo::cubic_fused(at(0, k), at(1, k), at(2, k), at(3, k), dx);
            value = geo::cubic_fused(r[0], r[1], r[2], r[3], dy);
          } else {
            // Bilinear uses only the first two column taps and the first two row taps, again along
            // x before y.
            value = geo::lerp_fused(geo::lerp_fused(at(0, 0), at(1, 0), dx),
                                    geo::lerp_fused(at(0, 1), at(1, 1), dx), dy);
          }
          // Cubic weights can be negative, so the value may leave 0 to 255 and has to be clamped
          // before it is compared as a byte.
          want = geo::store_clamped<std::uint8_t>(value);
        }
        ASSERT_EQ(out[p], want) << m.name << " pixel " << p;
      }
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
