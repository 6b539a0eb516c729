// "transform.wgsl" on the process's device: its boundary cases word by word,
// and its bytes against the CPU entry with the host's own parameter words on
// every map the road's proofs admit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>

#include "gpu_shader_harness.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/pipeline_cache.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using testing::run_shader;
using testing::ShaderRun;
using testing::word;

// Runs the transform shaders on a device and compares the words they return with values worked out
// on the host, or with the bytes of the CPU entry. Small builders lay out the parameter block,
// run_shader dispatches it, and the result is read as one word per output pixel with red in the
// low byte. Hand-made boundary cases come first, then random images over maps that an admission
// predicate accepts. The geometry shaders differ in that a second buffer gives them each pixel's
// taps and fractions, so their tests can aim at the arithmetic alone, against fused chains written
// out on the host.
std::uint32_t fw(float f) { return std::bit_cast<std::uint32_t>(f); }

// Four different bytes, so exchanged channels would show. Its alpha is 0xA1 and not 255, which
// tells a mode that keeps the fill's alpha from one that stores 0xFF there.
constexpr std::uint32_t FILL = 0xA1B2C3D4u;

// A source of distinct opaque words: pixel i is (i, 2i, 3i, 255).
std::vector<std::uint32_t> counting(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  // The masks keep each channel in a byte. Red is i & 0xFF, so the words would repeat from pixel
  // 256 on; the largest source built here has 8 × 6 = 48 pixels, where even 3i stays at 141.
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(word(i & 0xFF, (2 * i) & 0xFF, (3 * i) & 0xFF, 255));
  return v;
}

// The 22 words of "transform.wgsl": header, output size, a..f, fill, filter,
// premultiply, method, g, h, mesh0..3.
struct TransformWords {
  // Source size and the numeric mode code: 0 is L, 2 is RGB and 3 is RGBA in the cases below.
  std::uint32_t width, height, mode;
  std::uint32_t dst_w, dst_h;
  // Raw words whose meaning depends on the path: 16.16 fixed point for affine nearest (made by
  // fixed), float bits for the other cases (made by fw). Mixing the two up compiles and gives a
  // wild position.
  std::array<std::uint32_t, 6> af;
  // Filter 0 is nearest, 1 bilinear, 2 bicubic; method 0 is affine and 1 perspective. The defaults
  // select affine nearest.
  std::uint32_t filter = 0, method = 0;
  // All zero bits are also the float 0.0, so the perspective cases that leave these alone have a
  // constant denominator.
  std::uint32_t g = 0, h = 0;
};

// Builds the parameter block by position, so the order of the pushes is the layout: 6 header and
// size words, 6 coefficients, then 10 more, 22 in total. The result has one word per output pixel,
// row by row.
Result<std::vector<std::uint32_t>> run(const TransformWords& p, std::vector<std::uint32_t> input) {
  ShaderRun r{"Transform", "transform.wgsl", std::move(input)};
  r.params = {p.width, p.height, p.mode, 0, p.dst_w, p.dst_h};
  r.params.insert(r.params.end(), p.af.begin(), p.af.end());
  // The fill lands at index 12, the filter at 13, the method at 15, and g and h at 16 and 17.
  // Premultiply and the four mesh words stay 0.
  r.params.insert(r.params.end(), {FILL, p.filter, 0, p.method, p.g, p.h, 0, 0, 0, 0});
  // The cast comes before the product, so the count is computed in size_t and not in 32 bits.
  r.output_words = std::size_t{p.dst_w} * p.dst_h;
  r.groups_x = testing::groups16(p.dst_w);
  r.groups_y = testing::groups16(p.dst_h);
  return run_shader(r);
}

// The conversion is modulo 2^32, which keeps the two's complement bits: -(1 << 16) becomes
// 0xFFFF0000.
std::uint32_t fixed(std::int32_t v) { return static_cast<std::uint32_t>(v); }

TEST(GpuTransformShader, AffineNearestFixedPointBounds) {
  const auto src = counting(4);  // 4 × 1 RGB
  // x position -1 (0xFFFFFFFF) is outside; one unit on is source column 0.
  TransformWords p{4, 1, 2, 2, 1, {fixed(1 << 16), 0, 0xFFFF'FFFFu, 0, 0, fixed(1 << 15)}};
  // Pixel 0 sits at 0xFFFFFFFF. Adding one step of 65,536 wraps to 65,535 for pixel 1, and 65,535
  // >> 16 is column 0. The y position stays at 32,768, the middle of row 0.
  auto r = run(p, src);
  ASSERT_TRUE(r) << r.error().message;
  // Mode 2 has no alpha of its own, so the fill comes back opaque: 0xFFB2C3D4.
  const std::uint32_t fill_rgb = FILL | 0xFF00'0000u;
  EXPECT_EQ((*r)[0], fill_rgb);
  EXPECT_EQ((*r)[1], src[0]);
  // Exactly width × 65536 is outside; stepping back one column is column 3.
  p.af = {fixed(-(1 << 16)), 0, fixed(4 << 16), 0, 0, fixed(1 << 15)};
  r = run(p, src);
  ASSERT_TRUE(r) << r.error().message;
  // Pixel 0 is at 4 × 65,536 = 262,144, the first position past column 3; pixel 1 is at 196,608,
  // which is exactly column 3.
  EXPECT_EQ((*r)[0], fill_rgb);
  EXPECT_EQ((*r)[1], src[3]);
}

// Output pixel centres x + 0.5 map onto source pixel centres, so bilinear has fraction 0 and must
// return the same words as nearest. Any deviation in the half-pixel handling would mix neighbours
// or shift the copy.
TEST(GpuTransformShader, PerspectiveUnitMapsLandOnWholePixels) {
  const std::uint32_t sw = 8, sh = 6, dw = 6, dh = 5;
  const auto src = counting(sw * sh);
  for (std::uint32_t filter : {0u, 1u}) {
    // a = e = 1, (c, f) = (3, 2): a shifted copy, the fill past the edge.
    TransformWords p{sw, sh, 3, dw, dh, {fw(1), 0, fw(3), 0, fw(1), fw(2)}, filter, 1};
    auto r = run(p, src);
    ASSERT_TRUE(r) << r.error().message;
    for (std::uint32_t y = 0; y < dh; ++y)
      for (std::uint32_t x = 0; x < dw; ++x) {
        // With sw = 8 the columns x = 0..4 read 3..7 and x = 5 asks for 8, which is the fill; with
        // sh = 6 the row y = 4 asks for 6 and is all fill. Mode 3 keeps alpha, so FILL is expected
        // unchanged.
        const std::uint32_t sx = x + 3, sy = y + 2;
        const std::uint32_t want = sx < sw && sy < sh ? src[sy * sw + sx] : FILL;
        EXPECT_EQ((*r)[y * dw + x], want) << filter << " at " << x << "," << y;
      }
    // a = -1: column c - x - 1.
    p.af[0] = fw(-1);
    r = run(p, src);
    ASSERT_TRUE(r) << r.error().message;
    for (std::uint32_t x = 0; x < dw; ++x) {
      // Signed, because the column runs below zero: the centre maps to 3 - (x + 0.5), so x = 0
      // reads column 2, x = 2 reads column 0 and x = 3 lands at -0.5, outside. Only output row 0
      // is looked at, which reads source row 2.
      const std::int32_t sx = 3 - static_cast<std::int32_t>(x) - 1;
      EXPECT_EQ((*r)[x], sx >= 0 ? src[2 * sw + sx] : FILL) << filter << " column " << x;
    }
  }
}

TEST(GpuTransformShader, BilinearBoundsTruncationAndQuarterWeights) {
  // 4 × 1 grey: samples 10, 20, 254, 255.
  const std::vector<std::uint32_t> grey = {word(10, 10, 10, 255), word(20, 20, 20, 255),
                                           word(254, 254, 254, 255), word(255, 255, 255, 255)};
  // Runs a 1 × 1 output. A failed run is recorded and gives 0, which no expectation below equals
  // because each of them has alpha 255.
  auto one = [&](TransformWords p) {
    auto r = run(p, grey);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)[0] : 0u;
  };
  // In mode 0 the grey value sits in the low byte, green and blue are 0 and alpha is 255, so the
  // fill reads 0xFF0000D4.
  const std::uint32_t fill_l = (FILL & 0xFF) | 0xFF00'0000u;
  // Affine bilinear: the centre at exactly x = width is the fill...
  TransformWords p{4, 1, 0, 1, 1, {0, 0, fw(4.0f), 0, 0, fw(0.5f)}, 1, 0};
  // The x and y coefficients of p are 0, so the constant term alone is the sample position: x =
  // 4.0 here, with y = 0.5 at the centre of the single row.
  EXPECT_EQ(one(p), fill_l);
  // ... and just inside samples the last column with its clamped tap.
  p.af[2] = fw(3.999f);
  // 3.999 less half a pixel is 3.499, between column 3 and a column 4 that does not exist. With
  // the tap clamped both sides are 255, so the weights cannot change the result.
  EXPECT_EQ(one(p), word(255, 0, 0, 255));
  // 254 and 255 mixed at 0.9999 store 254: truncation, not rounding.
  p.af[2] = fw(2.5f + 0.9999f);
  // 3.4999 less half a pixel is 2.9999, so the mix is 254 + 0.9999 × 1 = 254.9999. Rounding would
  // store 255.
  EXPECT_EQ(one(p), word(254, 0, 0, 255));

  // Bicubic on a constant quarter-grid map: n = 0 weighs (0, 64, 0, 0), so
  // the tap itself comes back whatever its neighbours.
  TransformWords q{4, 1, 0, 1, 1, {0, 0, fw(2.5f), 0, 0, fw(0.5f)}, 2, 1};
  // 2.5 less half a pixel is column 2 exactly, whose value is 254.
  EXPECT_EQ(one(q), word(254, 0, 0, 255));
  q.af[2] = fw(1.5f);
  // Column 1 exactly. Its neighbours 10 and 254 are far from 20, so a weight that leaked to either
  // side would be seen.
  EXPECT_EQ(one(q), word(20, 0, 0, 255));
}

// ---- against the CPU entry ---------------------------------------------------

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  // The same seed gives the same bytes on each run, so a failure can be repeated. The generator
  // works modulo 2^32.
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 7;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator with a power-of-two modulus repeat
    // after short periods.
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// The byte count is the pixel count times the channels of the storage, and make gets exactly that
// many. Storages other than the first three cases end as RGBA, so a new storage needs its own case
// here and in mode_of and narrow.
DynamicImage random_image(DynamicVariant v, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::size_t n = std::size_t{w} * h;
  switch (v) {
    case DynamicVariant::ImageLuma8: return make<raster::Luma8Buffer>(w, h, random_bytes(n, seed));
    case DynamicVariant::ImageLumaA8:
      return make<raster::LumaA8Buffer>(w, h, random_bytes(2 * n, seed));
    case DynamicVariant::ImageRgb8:
      return make<raster::Rgb8Buffer>(w, h, random_bytes(3 * n, seed));
    default: return make<raster::Rgba8Buffer>(w, h, random_bytes(4 * n, seed));
  }
}

// The plain mode of each storage, used both for the CPU run and for the shader's mode code, so
// that the two sides treat the image alike.
Mode mode_of(DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8: return Mode::L;
    case DynamicVariant::ImageLumaA8: return Mode::LA;
    case DynamicVariant::ImageRgb8: return Mode::RGB;
    default: return Mode::RGBA;
  }
}

// Turns result words back into the storage's own bytes, for comparison with the CPU image. L keeps
// byte 0, LA bytes 0 and 3, RGB bytes 0 to 2: the word 0x09070707 gives 7, 9 as LA.
std::vector<std::uint8_t> narrow(const std::vector<std::uint32_t>& words, DynamicVariant v) {
  std::vector<int> bytes = {0, 1, 2, 3};
  if (v == DynamicVariant::ImageLuma8) bytes = {0};
  else if (v == DynamicVariant::ImageLumaA8) bytes = {0, 3};
  else if (v == DynamicVariant::ImageRgb8) bytes = {0, 1, 2};
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words)
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return out;
}

// The coefficients follow the method's own order: six for affine, eight for perspective, eight
// corner coordinates for a quad, and for a mesh twelve per cell, its box and then its corners.
// Fields not set here keep their defaults.
op::Transform filled_transform(TransformMethod m, ResampleFilter f, std::uint32_t w, std::uint32_t h,
                        std::vector<double> c) {
  op::Transform t;
  t.method = m;
  t.filter = f;
  t.width = w;
  t.height = h;
  t.fill_color = 0x80C0'4020u;
  // Shared and constant, so copies of the op refer to one coefficient vector.
  t.data = std::make_shared<const std::vector<double>>(std::move(c));
  return t;
}

// Whether the road admits the transform; if so, its shader bytes must be the
// CPU's.
bool check_against_cpu(const op::Transform& t, const DynamicImage& image) {
  const PipelineOp op{t};
  const DynamicVariant v = image.variant();
  const Mode mode = mode_of(v);
  const auto [w, h] = image.dimensions();
  // Affine has its own predicate, while perspective, quad and mesh go through the projective one.
  const bool admitted = t.method == TransformMethod::Affine
                            ? gpu_plain_affine_nearest_is_exact(op, v, mode, w, h)
                            : gpu_projective_nearest_is_exact(op, v, mode, w, h);
  // A refusal ends here before either side runs. From this point on the result is true even when a
  // later step fails, since the caller counts admissions; failures are recorded by the EXPECT
  // lines.
  if (!admitted) return false;
  auto cpu = registry::execute_cpu(op, image, mode);
  EXPECT_TRUE(cpu) << cpu.error().message;
  if (!cpu) return true;
  // The parameter words come from the production encoder and not from run's layout above, so the
  // encoder is tested together with the shader.
  ParamWordsInput in;
  in.width = w;
  in.height = h;
  in.out_width = t.width;
  in.out_height = t.height;
  in.mode_code = execution_mode_code(v, mode);
  in.mode = mode;
  auto params = gpu_param_words(op, in);
  EXPECT_TRUE(params) << params.error().message;
  if (!params) return true;
  ShaderRun run{"Transform", "transform.wgsl", testing::transport_words(image)};
  run.params = *params;
  run.output_words = std::size_t{t.width} * t.height;
  // The dispatch size also comes from the production code, given both the source and output sizes
  // and a limit of 65,535 groups per axis.
  auto grid = gpu_dispatch_grid("Transform", w, h, t.width, t.height, 65'535);
  run.groups_x = grid->x;
  run.groups_y = grid->y;
  auto gpu = run_shader(run);
  EXPECT_TRUE(gpu) << gpu.error().message;
  if (!gpu) return true;
  const auto got = narrow(*gpu, v);
  EXPECT_TRUE(testing::same_as_cpu(got, cpu->as_bytes()))
      << "method " << int(t.method) << " filter " << int(t.filter) << " on " << quarne::testing::mode_name(mode) << " " << w
      << "x" << h << " coefficient 0 " << (*t.data)[0];
  return true;
}

TEST(GpuTransformShader, AdmittedMapsMatchTheCpu) {
  using M = TransformMethod;
  using F = ResampleFilter;
  // Four storages by three sizes make 12 images, each with 7 affine cases, 7 cases in each of 3
  // filters and one tilted perspective: 29 per image and 348 in all.
  const DynamicVariant storages[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                     DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{37, 23}, {17, 12}, {5, 3}};
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  std::uint32_t seed = 1, admitted = 0, total = 0;
  for (DynamicVariant v : storages)
    for (auto [w, h] : sizes) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const double W = w, H = h;
      // A whole shift, a doubling, a halving, a shear by half, a mirror, a 30 degree rotation and
      // a scale of one third. The last two have coefficients that binary floating point cannot
      // hold exactly.
      std::vector<op::Transform> cases = {
          filled_transform(M::Affine, F::Nearest, w, h, {1, 0, 3, 0, 1, -2}),
          filled_transform(M::Affine, F::Nearest, 2 * w, 2 * h, {0.5, 0, 0, 0, 0.5, 0}),
          filled_transform(M::Affine, F::Nearest, w / 2 + 1, h / 2 + 1, {2, 0, 0.5, 0, 2, 0}),
          filled_transform(M::Affine, F::Nearest, w, h, {1, 0.5, -2, 0, 1, 0}),
          filled_transform(M::Affine, F::Nearest, w, h, {-1, 0, W, 0, 1, 0}),
          filled_transform(M::Affine, F::Nearest, w, h, {c30, -s30, 4, s30, c30, -3}),
          filled_transform(M::Affine, F::Nearest, w, h, {1.0 / 3, 0, 0, 0, 1.0 / 3, 0}),
      };
      for (F f : {F::Nearest, F::Bilinear, F::Bicubic}) {
        cases.push_back(filled_transform(M::Perspective, f, w, h, {1, 0, 3, 0, 1, 2, 0, 0}));
        cases.push_back(filled_transform(M::Perspective, f, w, h, {-1, 0, W, 0, 1, 0, 0, 0}));
        // Exchanges x and y, so the output is h × w.
        cases.push_back(filled_transform(M::Perspective, f, h, w, {0, 1, 0, 1, 0, 0, 0, 0}));
        // With a, b, d and e at 0 the whole output samples the one point (2.5, 2.25), which has a
        // quarter fraction in y.
        cases.push_back(filled_transform(M::Perspective, f, 4, 3, {0, 0, 2.5, 0, 0, 2.25, 0, 0}));
        // Corners run top left, bottom left, bottom right, top right. Their distances equal the
        // output size, so this quad is a plain shift by (2, 1).
        cases.push_back(filled_transform(M::Quad, f, w, h, {2, 1, 2, 1 + H, 2 + W, 1 + H, 2 + W, 1}));
        // All four corners coincide: each output pixel samples (2.5, 1.5).
        cases.push_back(filled_transform(M::Quad, f, 3, 3, {2.5, 1.5, 2.5, 1.5, 2.5, 1.5, 2.5, 1.5}));
        // One cell: its box covers the whole output, then come four corners shifted by (1, 2).
        cases.push_back(filled_transform(M::Mesh, f, w, h,
                                  {0, 0, W, H, 1, 2, 1, 2 + H, 1 + W, 2 + H, 1 + W, 2}));
      }
      // The 0.001 makes the denominator change with x, so the positions are no longer a linear
      // function of the output pixel.
      cases.push_back(filled_transform(M::Perspective, F::Nearest, w, h, {1, 0.25, 0, 0, 1, 0, 0.001, 0}));
      for (const auto& t : cases) {
        ++total;
        if (check_against_cpu(t, image)) ++admitted;
      }
    }
  // The proofs admit most of these maps; the rest stay off the road.
  EXPECT_GT(admitted, total / 2) << admitted << " of " << total;
}

// ---- the geometry shader ------------------------------------------------------

struct GeometryRun {
  // The fourth header word is passed as given; the callers here set it to 0.
  std::uint32_t width, height, mode, pad;
  std::uint32_t dst_w, dst_h;
  std::uint32_t fill, filter, premultiply;
};

// The geometry shader of a filter code (0 nearest, 1 bilinear, 2 bicubic).
// Literals: the pipeline cache keeps the variant name as given.
std::pair<std::string_view, std::string_view> geometry_shader(std::uint32_t filter) {
  static constexpr std::pair<std::string_view, std::string_view> SHADERS[] = {
      {"__internal_transform_geometry_nearest", "transform_geometry_nearest.wgsl"},
      {"__internal_transform_geometry_bilinear", "transform_geometry_bilinear.wgsl"},
      {"__internal_transform_geometry_bicubic", "transform_geometry_bicubic.wgsl"}};
  // Codes above 2 fall to the bicubic entry instead of reading past the table.
  return SHADERS[std::min(filter, 2u)];
}

// The six coefficient words are 0 and the method is fixed at 1, because the sampling positions
// come from the second buffer and not from the parameter block.
Result<std::vector<std::uint32_t>> run_geometry(const GeometryRun& g,
                                                std::vector<std::uint32_t> input,
                                                std::vector<std::uint32_t> words) {
  auto [variant, file] = geometry_shader(g.filter);
  ShaderRun r{variant, file, std::move(input)};
  // Thirteen words for each output pixel, in the order pixel_words writes them.
  r.second = std::move(words);
  r.params = {g.width, g.height, g.mode, g.pad, g.dst_w, g.dst_h, 0, 0, 0, 0, 0, 0,
              g.fill, g.filter, g.premultiply, 1};
  r.params.resize(22, 0);  // the whole Transform block
  r.output_words = std::size_t{g.dst_w} * g.dst_h;
  r.groups_x = testing::groups16(g.dst_w);
  r.groups_y = testing::groups16(g.dst_h);
  return run_shader(r);
}

// WGSL has no 64-bit float, so a binary64 travels as two words, low half first: 0.5, whose bits
// are 0x3FE0000000000000, becomes {0, 0x3FE00000}.
std::array<std::uint32_t, 2> halves(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

// Thirteen words: kind, four column taps, four row words, dx, dy.
std::vector<std::uint32_t> pixel_words(std::uint32_t kind, std::array<std::uint32_t, 4> cols,
                                       std::array<std::uint32_t, 4> rows, double dx, double dy) {
  // Column and row words are added to find a tap in the source, so the row words are offsets in
  // pixels and not row numbers.
  std::vector<std::uint32_t> w = {kind};
  w.insert(w.end(), cols.begin(), cols.end());
  w.insert(w.end(), rows.begin(), rows.end());
  for (double d : {dx, dy})
    for (std::uint32_t h : halves(d)) w.push_back(h);
  return w;
}

TEST(GpuTransformGeometryShader, KindsInEveryFilter) {
  // Fill, then 0 whatever the fill, then pixel 1 sampled: nearest copies
  // its word, the filters at fraction 0 over taps all on it give its bytes.
  const std::vector<std::uint32_t> src = {word(1, 2, 3, 4), word(5, 6, 7, 8)};
  // The blocks are laid end to end in output order: kind 0 for pixel 0, kind 2 for pixel 1, kind 1
  // for pixel 2.
  std::vector<std::uint32_t> words = pixel_words(0, {}, {}, 0, 0);
  for (std::uint32_t w : pixel_words(2, {}, {}, 0, 0)) words.push_back(w);
  for (std::uint32_t w : pixel_words(1, {1, 1, 1, 1}, {0, 0, 0, 0}, 0, 0)) words.push_back(w);
  for (std::uint32_t filter : {0u, 1u, 2u}) {
    auto r = run_geometry({2, 1, 3, 0, 3, 1, FILL, filter, 0}, src, words);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{FILL, 0u, src[1]})) << "filter " << filter;
  }
  // Nearest copies whole words in the 32-bit and 16-bit modes too.
  for (std::uint32_t mode : {5u, 7u, 8u}) {
    // Both words are NaN patterns when read as a float, and the second has bits set above its low
    // 16. A copy that went through float arithmetic or kept 16 bits could alter them.
    auto r = run_geometry({2, 1, mode, 0, 1, 1, FILL, 0, 0}, {0x7FC0'0001u, 0xFFFF'1234u},
                          pixel_words(1, {1, 0, 0, 0}, {}, 0, 0));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0], 0xFFFF'1234u) << "mode " << mode;
  }
}

// ---- the emulated arithmetic against the host's -------------------------------

// The CPU's chains written out with the host's fused multiply-add.
double lerp_fused(double a, double b, double t) { return std::fma(b - a, t, a); }
// Horner form of the cubic through q1 at t = 0 and q2 at t = 1. The grouping and the places of fma
// are part of the expected result, since each step rounds once; an equal formula in another order
// can differ in the last bit.
double cubic_fused(double q0, double q1, double q2, double q3, double t) {
  const double c3 = ((q1 - q0) - q2) + q3;
  const double c2 = std::fma(q0 - q1, 2.0, q2) - q3;
  const double c1 = q2 - q0;
  return std::fma(t, std::fma(t, std::fma(t, c3, c2), c1), q1);
}
std::uint32_t stored_byte(double v) {
  // The negated test also sends NaN to 0. The cubic can leave the byte range: taps 255, 0, 0, 255
  // at fraction 0.5 give -63.75, stored as 0.
  if (!(v > 0)) return 0;
  // Truncates, and clamps from 256 up, so 255.9 is 255 and 318.75, from taps 0, 255, 255, 0 at
  // 0.5, is also 255.
  return v >= 256 ? 255u : static_cast<std::uint32_t>(v);
}

// Pixel i samples the sixteen source words from 16 i on, row m of its taps
// at 16 i + 4 m; bilinear takes the first two of the first two rows.
struct TapPixels {
  std::uint32_t mode, filter;
  std::vector<std::uint32_t> src;
  // One (dx, dy) pair for each output pixel; src must hold sixteen words for each pair.
  std::vector<std::pair<double, double>> fractions;
};

Result<std::vector<std::uint32_t>> run_taps(const TapPixels& t) {
  const auto n = static_cast<std::uint32_t>(t.fractions.size());
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Pixel 1 has columns 16 to 19; with the row word 8, its third column reads word 18 + 8 = 26,
    // which is 16 × 1 + 4 × 2 + 2.
    const std::uint32_t c = 16 * i;
    for (std::uint32_t w : pixel_words(1, {c, c + 1, c + 2, c + 3}, {0, 4, 8, 12},
                                       t.fractions[i].first, t.fractions[i].second))
      words.push_back(w);
  }
  // The source is a single row of 16 n pixels and the output a single row of n. All pixels are of
  // kind 1, so the fill of 0 is not used.
  return run_geometry({16 * n, 1, t.mode, 0, n, 1, 0, t.filter, 0}, t.src, std::move(words));
}

// Advances the caller's state, so the sequence depends on the seed and on the order of calls. The
// choice among the cases takes the low bits after the high ones have been folded in.
double random_fraction(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  const std::uint64_t bits = s ^ (s >> 29);
  switch (bits % 4) {
    // A numerator of 0 to 6 over a denominator of 1 to 9, such as 3/4; 0 and values of 1 or more
    // also occur.
    case 0: return static_cast<double>((bits >> 8) % 7) / static_cast<double>(1 + (bits >> 16) % 9);
    // Down to 2^-53, the finest fraction the host sends but 0.
    case 1: return static_cast<double>((bits >> 11) >> (bits >> 58) % 53) / 9007199254740992.0;
    // Half of the draws: a 53-bit integer over 2^53, which a double holds exactly and which stays
    // below 1.
    default: return static_cast<double>(bits >> 11) / 9007199254740992.0;
  }
}

TEST(GpuTransformGeometryShader, ByteSamplesMatchFusedChains) {
  // Random RGBA bytes at fractions that are small ratios (results near
  // whole numbers), of any magnitude, or random in [0, 1).
  constexpr std::uint32_t N = 300;
  // Nearest does no arithmetic, so the two mixing filters are enough.
  for (std::uint32_t filter : {1u, 2u}) {
    std::uint64_t seed = 11 + filter;
    TapPixels t{3, filter, {}, {}};
    // Sixteen taps of four channels make 64 bytes for each pixel.
    const auto bytes = random_bytes(64 * N, 40 + filter);
    for (std::uint32_t i = 0; i < 16 * N; ++i)
      t.src.push_back(word(bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]));
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < N; ++i) {
      const double dx = random_fraction(seed), dy = random_fraction(seed);
      t.fractions.emplace_back(dx, dy);
      std::uint32_t out = 0;
      for (std::uint32_t k = 0; k < 4; ++k) {
        // Channel k of tap j in row m, read from the same bytes that were packed into t.src above.
        const auto s = [&](std::uint32_t m, std::uint32_t j) {
          return static_cast<double>(bytes[4 * (16 * i + 4 * m + j) + k]);
        };
        double v;
        if (filter == 1) {
          // Columns first, then rows. The order matters because each fused step rounds.
          v = lerp_fused(lerp_fused(s(0, 0), s(0, 1), dx), lerp_fused(s(1, 0), s(1, 1), dx), dy);
        } else {
          double r[4];
          for (std::uint32_t m = 0; m < 4; ++m) r[m] = cubic_fused(s(m, 0), s(m, 1), s(m, 2), s(m, 3), dx);
          v = cubic_fused(r[0], r[1], r[2], r[3], dy);
        }
        out |= stored_byte(v) << (8 * k);
      }
      want.push_back(out);
    }
    auto r = run_taps(t);
    ASSERT_TRUE(r) << r.error().message;
    int wrong = 0;
    for (std::uint32_t i = 0; i < N; ++i)
      if ((*r)[i] != want[i] && ++wrong <= 5)
        ADD_FAILURE() << "filter " << filter << " pixel " << i << ": " << std::hex << (*r)[i]
                      << " want " << want[i];
    EXPECT_EQ(wrong, 0) << "filter " << filter;
  }
}

TEST(GpuTransformGeometryShader, ByteChainsAtTheirEdges) {
  // Grey taps at fractions that drive a fused step to an edge, against the
  // host's chains. A tie: s0 + (s1 - s0) dx falls exactly half a unit
  // between two binary64 values when s1 - s0 is ±1 and dx an odd multiple
  // of half the result's unit.
  std::uint64_t seed = 29;
  // The three case makers below share this state, so adding a draw to one changes the cases of
  // those that follow.
  const auto bits = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed ^ (seed >> 29);
  };
  const auto byte = [&] { return static_cast<std::uint32_t>(bits() >> 56); };
  const auto tie = [&](std::uint32_t s0) {
    // The exponent of s0, so that values from 2^m up to 2^(m+1) have a spacing of 2^(m-52).
    const int m = std::max(0, static_cast<int>(std::bit_width(s0)) - 1);
    // An odd number of at most 53 - m bits, which keeps dx below 1. For s0 = 4, m is 2 and dx is k
    // × 2^-51, an odd multiple of half the spacing 2^-50 of values from 4 to 8.
    const std::uint64_t k = (bits() >> (11 + m)) | 1;
    return std::ldexp(static_cast<double>(k), m - 53);
  };
  const double largest = 1 - std::ldexp(1.0, -53), smallest = std::ldexp(1.0, -53);
  struct Case {
    // Four rows of four, so tap j of row m is at 4 m + j.
    std::array<std::uint32_t, 16> taps;
    double dx, dy;
  };
  std::vector<std::pair<const char*, std::function<Case()>>> kinds = {
      {"tie", [&] {
         Case c{};
         for (auto& v : c.taps) v = byte();
         // At least 2, so that the step down in the next line still leaves 1 or more.
         c.taps[0] = std::max(c.taps[0], 2u);
         // One above or one below. At 255 the upward choice stays at 255, which gives a zero
         // difference and no tie.
         c.taps[1] = bits() % 2 ? c.taps[0] + (c.taps[0] < 255) : c.taps[0] - 1;
         // The second row repeats the first two taps, so in the bilinear case the row step has a
         // zero difference and passes the rounded column result on unchanged.
         c.taps[4] = c.taps[0], c.taps[5] = c.taps[1];
         c.dx = tie(c.taps[0]);
         c.dy = bits() % 2 ? tie(c.taps[0]) : static_cast<double>(bits() >> 11) / 9007199254740992.0;
         return c;
       }},
      // Equal taps (zero differences) and extremes, at the fractions' ends.
      {"ends", [&] {
         Case c{};
         // The random byte is drawn once for each case. Sixteen picks among three values make
         // equal neighbours frequent.
         const std::uint32_t pick[] = {0, 255, byte()};
         for (auto& v : c.taps) v = pick[bits() % 3];
         const double f[] = {0, smallest, largest, 0.5};
         c.dx = f[bits() % 4], c.dy = f[bits() % 4];
         return c;
       }},
      // Alternating 0 and 255: the cubic overshoots below 0 and past 255.
      {"overshoot", [&] {
         Case c{};
         // A checkerboard: row 0 is 0, 255, 0, 255 and row 1 is 255, 0, 255, 0, so neighbouring
         // taps differ by the full range in both directions.
         for (std::uint32_t i = 0; i < 16; ++i) c.taps[i] = ((i + i / 4) % 2) * 255;
         c.dx = static_cast<double>(bits() >> 11) / 9007199254740992.0;
         c.dy = static_cast<double>(bits() >> 11) / 9007199254740992.0;
         return c;
       }},
  };
  for (std::uint32_t filter : {1u, 2u})
    for (const auto& [name, make_case] : kinds) {
      constexpr std::uint32_t N = 200;
      TapPixels t{0, filter, std::vector<std::uint32_t>(16 * N), {}};
      std::vector<std::uint32_t> want;
      for (std::uint32_t i = 0; i < N; ++i) {
        const Case c = make_case();
        // The value goes into red alone, where mode 0 keeps its grey.
        for (std::uint32_t j = 0; j < 16; ++j) t.src[16 * i + j] = word(c.taps[j], 0, 0, 255);
        t.fractions.emplace_back(c.dx, c.dy);
        const auto s = [&](std::uint32_t m, std::uint32_t j) { return double(c.taps[4 * m + j]); };
        double v;
        if (filter == 1) {
          v = lerp_fused(lerp_fused(s(0, 0), s(0, 1), c.dx), lerp_fused(s(1, 0), s(1, 1), c.dx), c.dy);
        } else {
          double r[4];
          for (std::uint32_t m = 0; m < 4; ++m) r[m] = cubic_fused(s(m, 0), s(m, 1), s(m, 2), s(m, 3), c.dx);
          v = cubic_fused(r[0], r[1], r[2], r[3], c.dy);
        }
        want.push_back(stored_byte(v));
      }
      auto r = run_taps(t);
      ASSERT_TRUE(r) << r.error().message;
      int wrong = 0;
      for (std::uint32_t i = 0; i < N; ++i)
        if (((*r)[i] & 0xFFu) != want[i] && ++wrong <= 5)
          ADD_FAILURE() << name << " filter " << filter << " pixel " << i << ": "
                        << ((*r)[i] & 0xFFu) << " want " << want[i] << " dx " << std::hexfloat
                        << t.fractions[i].first << " dy " << t.fractions[i].second;
      EXPECT_EQ(wrong, 0) << name << " filter " << filter;
    }
}

TEST(GpuTransformGeometryShader, HostGeometryMatchesTheCpu) {
  using M = TransformMethod;
  using F = ResampleFilter;
  const DynamicVariant storages[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                     DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  std::uint32_t seed = 300;
  for (DynamicVariant v : storages)
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{37, 23}, {5, 3}}) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const Mode mode = mode_of(v);
      const double W = w, H = h;
      std::vector<op::Transform> cases;
      for (F f : {F::Nearest, F::Bilinear, F::Bicubic}) {
        cases.push_back(filled_transform(M::Perspective, f, w, h, {c30, -s30, 4, s30, c30, -3, 0, 0}));
        // The last two coefficients are not zero, so the denominator varies over the output and
        // positions need a division.
        cases.push_back(
            filled_transform(M::Perspective, f, w, h, {1.1, 0.2, -1, 0.1, 0.9, 1, 0.002, -0.001}));
        // An uneven quad on an output three columns wider than the source.
        cases.push_back(filled_transform(M::Quad, f, w + 3, h, {1, 2, 0, H, W, H - 1, W - 2, 0.5}));
        // Two cells of twelve numbers. The left one maps onto itself and the right one onto a
        // skewed quad; with W = 37 they meet at 18.5, the centre of a pixel column.
        cases.push_back(filled_transform(
            M::Mesh, f, w, h,
            {0, 0, W / 2, H, 0, 0, 0, H, W / 2, H, W / 2, 0, W / 2, 0, W, H, 3, 1, 2, H, W, H,
             W + 1, 0}));
      }
      for (auto& t : cases) {
        t.clear_outside = t.method == M::Mesh ? 1 : 0;
        const PipelineOp op{t};
        // Cases the predicate refuses are passed over without a count.
        if (!gpu_transform_geometry_is_admitted(op, mode, w, h)) continue;
        auto cpu = registry::execute_cpu(op, image, mode);
        ASSERT_TRUE(cpu) << cpu.error().message;
        // The host computes the taps and fractions in production code; here they replace the words
        // pixel_words builds by hand in the tests above.
        auto geometry = gpu_transform_geometry_words(op, w, h, mode);
        ASSERT_TRUE(geometry) << geometry.error().message;
        ParamWordsInput in;
        in.width = w;
        in.height = h;
        in.out_width = t.width;
        in.out_height = t.height;
        in.mode_code = execution_mode_code(v, mode);
        in.mode = mode;
        auto params = gpu_param_words(op, in);
        ASSERT_TRUE(params) << params.error().message;
        const auto [variant, file] = geometry_shader(static_cast<std::uint32_t>(t.filter));
        ShaderRun run{variant, file, testing::transport_words(image)};
        run.second = std::move(*geometry);
        run.params = *params;
        run.output_words = std::size_t{t.width} * t.height;
        run.groups_x = testing::groups16(t.width);
        run.groups_y = testing::groups16(t.height);
        auto gpu = run_shader(run);
        ASSERT_TRUE(gpu) << gpu.error().message;
        const auto got = narrow(*gpu, v);
        const auto want = cpu->as_bytes();
        // The four-iterator form compares lengths too, so a short result cannot pass as a matching
        // prefix.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
            << "method " << int(t.method) << " filter " << int(t.filter) << " on " << quarne::testing::mode_name(mode) << " "
            << w << "x" << h;
      }
    }
}

TEST(GpuTransformShader, CompileWithTheirBindings) {
  GpuInner& g = testing::shader_device();
  // The geometry shaders have one binding more than the plain one, for the per-pixel words.
  for (auto [file, bindings] : {std::pair<std::string_view, std::uint32_t>{"transform.wgsl", 3},
                                {"transform_geometry_nearest.wgsl", 4},
                                {"transform_geometry_bilinear.wgsl", 4},
                                {"transform_geometry_bicubic.wgsl", 4}}) {
    const auto text = embedded_shader(file);
    ASSERT_TRUE(text) << file;
    EXPECT_EQ(derive_binding_count(*text), bindings) << file;
    // The file name doubles as the variant, since the cache looks entries up by name; a name used
    // elsewhere could return a pipeline built earlier without compiling this text.
    auto p = g.resolve_pipeline(file, file, *text);
    ASSERT_TRUE(p) << file << ": " << p.error().message;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
