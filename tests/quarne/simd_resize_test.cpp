// The vectorised 8-bit resize: index maps, the nearest kernels, the
// horizontal plan and row kernels, the two-pass driver and the dispatcher,
// against hand-worked values and the CPU resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <limits>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/pool_simd/resize_convolution.h"
#include "quarne/compute/pool_simd/resize_float.h"
#include "quarne/compute/pool_simd/resize_horizontal.h"
#include "quarne/compute/pool_simd/resize_luma16.h"
#include "quarne/compute/pool_simd/resize_nearest.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/passes.h"
#include "quarne/resample/resize.h"
#include "cpu_test_util.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using raster::DynamicImage;
using resample::FilterCoeffs;
using testing::noise;
using testing::Recording;
using Map = std::vector<std::uint64_t>;

// Fixed-point weight of exactly one: weights carry 22 fractional bits, so a window whose only
// weight is ONE copies its sample and two weights of ONE / 2 average two samples.
constexpr std::int64_t ONE = std::int64_t{1} << 22;
// The refusal texts are compared in full by expect_error, so a change of wording in the kernels
// has to be made here as well.
const char* const RESIZE_REFUSAL = "SIMD Resize is unsupported for the validated image layout/parameters";
const char* const FIT_REFUSAL = "SIMD Fit is unsupported for the validated image layout/parameters";

// A failed ASSERT returns from this helper only, not from the calling test. It keeps r.error()
// from being read on a result that holds a value, and the caller goes on with its next check.
void expect_error(const auto& r, ZudError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, text);
}

// Coefficients of hand-made windows: (first, weights) per output position.
FilterCoeffs coeffs(const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>>& windows) {
  // Builds the flattened layout the kernels take: three arrays with one entry per output position,
  // and one array of all weights end to end. The windows {0, {ONE}} and {1, {ONE/2, ONE/2}} give
  // first_tap {0, 1}, tap_count {1, 2}, weight_offset {0, 1} and three weights.
  FilterCoeffs c;
  for (const auto& [first, w] : windows) {
    c.first_tap.push_back(first);
    c.tap_count.push_back(w.size());
    // The offset is the number of weights stored so far, so it must be taken before this window's
    // own weights are appended.
    c.weight_offset.push_back(c.weights.size());
    c.weights.insert(c.weights.end(), w.begin(), w.end());
  }
  return c;
}

// The CPU resampler's bytes for the same resize.
Bytes cpu_resize(const DynamicImage& im, std::uint32_t w, std::uint32_t h, ResampleFilter f,
                 const ModeText& mode) {
  // Mode is passed through untouched, so a caller can ask for the layout's default treatment with
  // std::nullopt or for that of a named mode.
  return bytes_of(pool_cpu::ops::testing::ok(pool_cpu::ops::resize::execute_resize(im, w, h, f, mode)));
}

// ---- index maps -------------------------------------------------------------

TEST(SimdResizeNearest, IndexMaps) {
  // The maps follow the pixel centre, floor((x + 0.5) * in / out). For 2 to 5 the positions are
  // 0.2, 0.6, 1.0, 1.4 and 1.8, which gives 0, 0, 1, 1, 1; column 2 lands exactly on a boundary
  // and goes to the upper pixel.
  EXPECT_EQ(*resize_nearest_indices(2, 5), (Map{0, 0, 1, 1, 1}));
  EXPECT_EQ(*resize_nearest_indices(4, 2), (Map{1, 3}));
  EXPECT_EQ(*resize_nearest_indices(3, 7), (Map{0, 0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(*resize_nearest_indices(10, 3), (Map{1, 5, 8}));
  EXPECT_FALSE(resize_nearest_indices(0, 3));
  // With a box the centre is left + (x + 0.5) * (right - left) / out. The box 0.5 to 9.5 over 3
  // columns steps by 3 from 2.0, so it samples 2, 5 and 8.
  EXPECT_EQ(*boxed_nearest_indices(10, 4, 2, 6), (Map{2, 3, 4, 5}));
  EXPECT_EQ(*boxed_nearest_indices(10, 3, 0.5, 9.5), (Map{2, 5, 8}));
  const double inf = std::numeric_limits<double>::infinity();
  // Edges that are not finite give no map at all, and the boxed resize below turns that missing
  // map into its own refusal.
  EXPECT_FALSE(boxed_nearest_indices(10, 3, 0, inf));
  EXPECT_FALSE(boxed_nearest_indices(10, 3, std::nan(""), 9));
  const auto im = img8(10, 2, 1, noise(20, 1));
  expect_error(simd_resize_nearest_boxed(im, 3, 2, 1, 0, 0, inf, 2),
               ZudError::Kind::NotImplementedError, FIT_REFUSAL);
  // A box need not start at 0 to be an identity. From 0.25 to 4 the centres are about 0.72, 1.66,
  // 2.59 and 3.53, which still floor to 0, 1, 2, 3. A left edge of 1 puts the first centre at
  // 1.375 and so misses column 0, and five outputs cannot map one to one onto four columns.
  EXPECT_TRUE(boxed_nearest_axis_maps_identity(4, 4, 0.25, 4));
  EXPECT_FALSE(boxed_nearest_axis_maps_identity(4, 4, 1, 4));
  EXPECT_FALSE(boxed_nearest_axis_maps_identity(4, 5, 0, 4));
}

// ---- nearest kernels --------------------------------------------------------

struct Counts {
  // Expected work of one resize: blocks counts vector steps, tail the pixels written one at a time
  // after them.
  Counter blocks, tail;
};
std::pair<Bytes, Counts> run_nearest(const DynamicImage& im, std::uint32_t w, std::uint32_t h,
                                     std::uint8_t c) {
  // The recording has to be open before the resize and finished straight after it, so that the
  // counts belong to this one call.
  Recording rec("Resize");
  auto r = simd_resize_nearest(im, w, h, c);
  const auto t = rec.finish();
  // The streamed error text is evaluated only when the expectation fails, so error() is not read
  // on a successful result.
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(t.path, "vector");
  return {r ? bytes_of(*r) : Bytes{}, {t.vector_block_count, t.scalar_tail_count}};
}

// dst(x, y) = src(xi[x], yi[y]) pixel by pixel.
Bytes nearest_reference(const Bytes& src, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                        std::uint32_t h, std::uint8_t c) {
  // The reference uses the same index maps as the kernels, so it checks only how pixels are
  // copied. The maps themselves are held to hand-worked values in IndexMaps.
  const auto xi = *resize_nearest_indices(W, w), yi = *resize_nearest_indices(H, h);
  Bytes out;
  for (auto y : yi)
    for (auto x : xi)
      for (std::uint8_t k = 0; k < c; ++k) out.push_back(src[(y * W + x) * c + k]);
  return out;
}

// Counts are totals over the output rows. For 5 x 7 to 33 x 9 with 2 channels a block holds 8
// pixels, so a row of 33 takes 4 blocks and leaves 1 pixel: 36 blocks and 9 tail pixels over 9
// rows.
TEST(SimdResizeNearest, BlocksTailsAndBytes) {
  struct Case {
    std::uint32_t W, H, w, h;
    std::uint8_t c;
    Counter blocks, tail;
  } cases[] = {
      {9, 5, 7, 4, 3, 4, 8},      // blocks of 5 pixels and 2 a row one at a time
      {13, 3, 10, 3, 1, 3, 0},    // narrower than 16 pixels: one block a row
      {64, 2, 4, 2, 4, 2, 0},     // spans past 16 bytes: gathered
      {5, 7, 33, 9, 2, 36, 9},
  };
  for (const auto& k : cases) {
    const Bytes src = noise(std::size_t{k.W} * k.H * k.c, k.W);
    const auto [out, n] = run_nearest(img8(k.W, k.H, k.c, src), k.w, k.h, k.c);
    EXPECT_EQ(out, nearest_reference(src, k.W, k.H, k.w, k.h, k.c)) << k.W;
    EXPECT_EQ(n.blocks, k.blocks) << k.W;
    EXPECT_EQ(n.tail, k.tail) << k.W;
  }
  // Literal bytes that do not depend on nearest_reference: the maps {0, 0, 1, 1, 1} and {1, 3} can
  // be read straight off the results.
  EXPECT_EQ(run_nearest(img8(2, 1, 1, {10, 20}), 5, 1, 1).first, (Bytes{10, 10, 20, 20, 20}));
  EXPECT_EQ(run_nearest(img8(4, 1, 1, {1, 2, 3, 4}), 2, 1, 1).first, (Bytes{2, 4}));
  // The gather block of four far-apart "RGBA" pixels is what the table would give.
  const Bytes src = noise(64 * 4, 3);
  // 64 to 4 columns samples 8, 24, 40 and 56, so the four pixels lie 64 bytes apart and no single
  // 16-byte load could cover two of them.
  const Map xi = *resize_nearest_indices(64, 4);
  const auto g = nearest_gather_block(src, 0, xi, 0, 4, 4);
  ASSERT_TRUE(g);
  // k / 4 is the output pixel and k % 4 its channel. Byte 6 is channel 2 of pixel 1, read from
  // source byte 24 * 4 + 2 = 98.
  for (int k = 0; k < 16; ++k) EXPECT_EQ((*g)[k], src[xi[k / 4] * 4 + k % 4]);
  EXPECT_FALSE(nearest_gather_block(src, 0, xi, 0, 5, 4));  // 20 bytes
  EXPECT_FALSE(nearest_gather_block(src, 64 * 4, xi, 0, 4, 4));  // past the source
}

TEST(SimdResizeNearest, EmptySourceAndShapes) {
  Recording rec("Resize");
  // The second argument is the length of the source, which must be 0 here. The output is 4 * 4 * 3
  // = 48 zero bytes, written as three blocks of 16; a length of 3 is refused further down.
  auto r = simd_resize_zero_source(raster::DynamicVariant::ImageRgb8, 0, 4, 4, 3);
  const auto t = rec.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), Bytes(48, 0));
  EXPECT_EQ(r->variant(), raster::DynamicVariant::ImageRgb8);
  EXPECT_EQ(t.path, "vector");
  EXPECT_EQ(t.vector_block_count, 3u);
  expect_error(simd_resize_zero_source(raster::DynamicVariant::ImageRgb8, 3, 4, 4, 3),
               ZudError::Kind::InternalError, "SIMD resize empty-source buffer shape mismatch");
  // A buffer that is not W × H × c bytes is never read.
  const auto rgba = img8(4, 4, 4, noise(64, 2));
  // The buffer holds 64 bytes while 4 x 4 pixels of 3 channels need 48. A buffer that is too long
  // is refused just like a short one, because the channel count no longer describes its pixels.
  expect_error(simd_resize_nearest(rgba, 2, 2, 3), ZudError::Kind::InternalError,
               "SIMD resize source buffer shape mismatch");
  expect_error(simd_resize_nearest_boxed(rgba, 2, 2, 3, 0, 0, 4, 4), ZudError::Kind::InternalError,
               "SIMD Fit source buffer shape mismatch");
}

// ---- horizontal plan and rows -----------------------------------------------

TEST(SimdResizeHorizontal, PlanShapes) {
  // precompute_coeffs takes the output size first and the input size second, so this shrinks 11
  // columns to 5.
  const auto c5 = **resample::precompute_coeffs(5, 11, ResampleFilter::Bicubic);
  const auto p5 = build_resize_horizontal_plan(c5, 5, 3, false);
  ASSERT_TRUE(p5);
  EXPECT_EQ(p5->groups.size(), 1u);
  // Five columns do not fill a group of 8, so the group is padded. The padding lanes carry zero
  // coefficients and therefore add nothing to their sums.
  EXPECT_EQ(p5->padded_width, 8u);
  for (const auto& e : p5->groups[0])
    for (int j = 5; j < 8; ++j) EXPECT_EQ(e.coefficients[j], 0);
  const auto c13 = **resample::precompute_coeffs(13, 40, ResampleFilter::Lanczos);
  // Width 13 is one whole group and 5 columns over. Without the vector tail the plan covers only
  // the first 8 and leaves 5 to scalar code; with it the plan is padded to 16.
  EXPECT_EQ(build_resize_horizontal_plan(c13, 13, 1, false)->padded_width, 8u);
  EXPECT_EQ(build_resize_horizontal_plan(c13, 13, 1, true)->padded_width, 16u);
  // Windows of 3, 4 and 5 taps in one group: 5 entries, zeros past each.
  const auto mixed = coeffs({{0, {ONE, 0, 0}}, {1, {ONE, 0, 0, 0}}, {2, {ONE, 0, 0, 0, 0}}});
  // A group has as many entries as its longest window, and entry t holds tap t of each lane. Lane
  // 0 has only 3 taps, so its entries 3 and 4 have weight 0 and offset 0, which keeps the padded
  // read inside the row. Offsets count bytes, so they include the channel count.
  const auto pm = build_resize_horizontal_plan(mixed, 3, 2, false);
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->groups[0].size(), 5u);
  EXPECT_EQ(pm->groups[0][4].offsets[2], 12u);  // (2 + 4) × 2
  EXPECT_EQ(pm->groups[0][4].offsets[0], 0u);
  EXPECT_EQ(pm->groups[0][3].coefficients[0], 0);
}

TEST(SimdResizeHorizontal, InconsistentCoefficientsAreRefused) {
  // Three weights in total: column 0 copies sample 0 and column 1 averages samples 1 and 2. Each
  // broken set below changes one field of this one.
  auto good = coeffs({{0, {ONE}}, {1, {ONE / 2, ONE / 2}}});
  auto negative = good;
  // This wraps to the largest size_t, and adding the window's 2 taps wraps again to 1. A bounds
  // check on the plain sum would accept it, so the plan has to catch the overflow.
  negative.first_tap[1] = static_cast<std::size_t>(-1);
  auto past = good;
  past.weight_offset[1] = 2;  // two taps from weight 2 of 3
  auto missing = good;
  // The arrays now differ in length, so column 1 has a first tap and an offset but no tap count.
  missing.tap_count.pop_back();
  for (const auto* k : {&negative, &past, &missing})
    EXPECT_FALSE(build_resize_horizontal_plan(*k, 2, 1, false));
  EXPECT_FALSE(build_resize_horizontal_plan(good, 3, 1, false));  // no window for column 2
  // A row shorter than the taps is refused by both kernels, never read past.
  const auto plan = *build_resize_horizontal_plan(good, 2, 1, false);
  Bytes dst(2), scratch;
  const Bytes row = {7, 9, 11};
  // Scratch may be empty here because nothing is premultiplied. Column 0 copies 7 and column 1
  // gives (9 + 11) / 2 = 10.
  EXPECT_TRUE(resize_horizontal_convolution_row(row, 1, good, plan, 2, dst, false, true, scratch));
  EXPECT_EQ(dst, (Bytes{7, 10}));
  // Two samples are enough for column 0, but the window of column 1 reaches sample 2.
  const std::span<const std::uint8_t> short_row(row.data(), 2);
  for (bool narrow : {false, true})
    EXPECT_FALSE(resize_horizontal_convolution_row(short_row, 1, good, plan, 2, dst, false, narrow, scratch));
  // A destination of the wrong length, or a plan for other channels.
  Bytes wrong(3);
  EXPECT_FALSE(resize_horizontal_convolution_row(row, 1, good, plan, 2, wrong, false, true, scratch));
  // The plan's byte offsets were worked out for 1 channel, so they would address the wrong samples
  // in a 3-channel row.
  EXPECT_FALSE(resize_horizontal_vector_row(row, 3, good, plan, 2, dst, false));
}

TEST(SimdResizeHorizontal, PremultiplicationRules) {
  const auto k = **resample::precompute_coeffs(3, 7, ResampleFilter::Bilinear);
  // Layouts of 1 and 3 channels have no alpha to multiply by, so asking for premultiplication is
  // an error and not a silent no-op.
  for (std::uint8_t c : {1, 3}) {
    const auto plan = *build_resize_horizontal_plan(k, 3, c, false);
    Bytes src = noise(7u * c, c), dst(3u * c), scratch(7u * c);
    for (bool narrow : {false, true})
      EXPECT_FALSE(resize_horizontal_convolution_row(src, c, k, plan, 3, dst, true, narrow, scratch));
  }
  const auto plan = *build_resize_horizontal_plan(k, 3, 4, false);
  // The premultiplied copy of the row goes into scratch, which must hold all 7 * 4 = 28 source
  // bytes; 27 is refused.
  Bytes src = noise(28, 4), dst(12), short_scratch(27), scratch(28);
  EXPECT_FALSE(resize_horizontal_convolution_row(src, 4, k, plan, 3, dst, true, true, short_scratch));
  EXPECT_TRUE(resize_horizontal_convolution_row(src, 4, k, plan, 3, dst, true, true, scratch));
  // Premultiplying into the scratch row and premultiplying inline agree.
  Bytes inline_dst(12);
  // This kernel takes no scratch row and multiplies by alpha as it loads, so equal bytes show that
  // both routes round alike.
  EXPECT_TRUE(resize_horizontal_vector_row(src, 4, k, plan, 3, inline_dst, true));
  EXPECT_EQ(dst, inline_dst);
}

// Runs all 65,536 pairs of colour and alpha through the inline form, the multiply-and-shift form
// and the row form. Each must equal (s * a + 127) / 255, since two kernels that differed by one
// here would give different resized bytes.
TEST(SimdResizeHorizontal, PremultiplyFormulasAreExactForEveryPair) {
  Bytes row, out(2 * 65536);
  for (std::uint32_t a = 0; a < 256; ++a)
    for (std::uint32_t s = 0; s < 256; ++s) {
      const std::uint32_t want = (s * a + 127) / 255;
      ASSERT_EQ(premultiply_inline(s, a), want) << s << " " << a;
      // Division by 255 done as a multiply and a shift: 32897 * 255 is 2^23 + 127, just above a
      // power of two. The largest product, (65025 + 127) * 32897 = 2,143,305,344, stays below
      // 2^31, so it fits a 32-bit lane.
      ASSERT_EQ(((s * a + 127) * 32897) >> 23, want) << s << " " << a;
      row.push_back(static_cast<std::uint8_t>(s));
      row.push_back(static_cast<std::uint8_t>(a));
    }
  resample::premultiply_row(row, 2, out);
  for (std::size_t i = 0; i < row.size(); i += 2)
    ASSERT_EQ(out[i], (row[i] * row[i + 1] + 127) / 255);
}

TEST(SimdResizeHorizontal, NegativeLobesClampAndTailFormsAgree) {
  // Overshoot and undershoot: 2·s − s' on a step clamps at both ends.
  const auto k = coeffs({{0, {2 * ONE, -ONE}}, {0, {-ONE, 2 * ONE}}, {1, {ONE}}});
  const auto plan = *build_resize_horizontal_plan(k, 3, 1, false);
  Bytes dst(3), scratch;
  const Bytes row = {255, 0};
  for (bool narrow : {false, true}) {
    EXPECT_TRUE(resize_horizontal_convolution_row(row, 1, k, plan, 3, dst, false, narrow, scratch));
    EXPECT_EQ(dst, (Bytes{255, 0, 0}));
  }
  // Width 13: padded 8 with a scalar tail, or 16 by the vector code, same bytes.
  const auto c13 = **resample::precompute_coeffs(13, 40, ResampleFilter::Lanczos);
  for (std::uint8_t c = 1; c <= 4; ++c) {
    const Bytes src = noise(40u * c, c + 10);
    // Empty means not set yet. The first pass of the loops is the wide kernel with the scalar
    // tail, and it becomes the yardstick for the others.
    Bytes want;
    for (bool tail : {false, true})
      for (bool narrow : {false, true}) {
        const auto p = *build_resize_horizontal_plan(c13, 13, c, tail);
        Bytes got(13u * c);
        Bytes sc(40u * c);
        // Despite its name this only decides what to skip, as premultiplication stays off in the
        // call below. Layouts of 2 and 4 channels run just the wide kernel, once with each tail
        // form, while 1 and 3 channels run all four combinations.
        const bool pre = c == 2 || c == 4 ? narrow : false;  // both forms of the alpha layouts
        if (pre) continue;
        ASSERT_TRUE(resize_horizontal_convolution_row(src, c, c13, p, 13, got, false, narrow, sc));
        if (want.empty()) want = got;
        EXPECT_EQ(got, want) << int(c) << tail << narrow;
      }
  }
}

// Random "RGBA" bytes with runs of transparent and opaque pixels.
Bytes rgba_with_alpha_runs(std::size_t pixels, unsigned seed) {
  // In each stretch of 23 pixels the first 5 are transparent, the next 6 opaque and the last 12
  // keep random alpha. As 23 is not a multiple of 4, the runs start at pixels 0, 23, 46 and so on,
  // shifting against 4-pixel blocks, so blocks of mixed alpha occur too.
  Bytes b = noise(pixels * 4, seed);
  for (std::size_t p = 0; p < pixels; ++p)
    if (p % 23 < 5) b[4 * p + 3] = 0;
    else if (p % 23 < 11) b[4 * p + 3] = 255;
  return b;
}

TEST(SimdResizeHorizontal, RgbaRowPairsMatchTheWideKernel) {
  // Widths that shrink (many taps a column: whole 16-byte loads) and grow
  // (one step a column), rows taken in pairs and one left over.
  const std::uint32_t W = 61;
  for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos})
    for (std::uint32_t w : {7u, 19u, 150u}) {
      const auto k = **resample::precompute_coeffs(w, W, f);
      const auto plan = *build_resize_horizontal_plan(k, w, 4, false);
      // One row runs the single-row path, two rows one pair, and three rows a pair followed by a
      // single.
      for (std::size_t rows : {1u, 2u, 3u}) {
        const Bytes src = rgba_with_alpha_runs(W * rows, w + static_cast<unsigned>(rows));
        Bytes got(w * 4 * rows), scratch(src.size());
        ASSERT_TRUE(resize_horizontal_convolution_rows(src, rows, 4, k, plan, w, got, true, true, scratch));
        for (std::size_t r = 0; r < rows; ++r) {
          Bytes want(w * 4);
          // The reference is made row by row with the wide kernel, so a pair kernel that mixed its
          // two rows would show up as a mismatch in one of them.
          ASSERT_TRUE(resize_horizontal_vector_row(std::span(src).subspan(r * W * 4, W * 4), 4, k, plan,
                                                   w, want, true));
          EXPECT_EQ(Bytes(got.begin() + r * w * 4, got.begin() + (r + 1) * w * 4), want)
              << int(f) << " " << w << " " << rows << " " << r;
        }
      }
    }
  // Rows that do not split evenly are refused.
  const auto k = **resample::precompute_coeffs(3, 7, ResampleFilter::Bilinear);
  const auto plan = *build_resize_horizontal_plan(k, 3, 4, false);
  // 27 bytes cannot be cut into 2 equal rows; two rows of 7 RGBA pixels would need 56.
  Bytes src(27), dst(24), scratch(27);
  EXPECT_FALSE(resize_horizontal_convolution_rows(src, 2, 4, k, plan, 3, dst, true, true, scratch));
}

// ---- vertical pass and driver -----------------------------------------------

struct Driven {
  // What one run of the driver leaves behind: the status, the destination bytes even when it
  // failed, and the recorded counts.
  Result<void> status;
  Bytes bytes;
  OperationTelemetry t;
};
// Runs the two-pass driver into a caller-sized buffer. The length is a parameter of its own so
// that tests can pass a wrong one, and the 0xEE fill makes bytes the driver did not write stand
// out when compared.
Driven drive(const DynamicImage& im, std::uint32_t w, std::uint32_t h, ResampleFilter f,
             std::uint8_t c, bool premultiply, bool narrow, std::uint64_t threshold, bool tail,
             std::size_t dst_len) {
  Recording rec("Resize");
  Bytes dst(dst_len, 0xEE);
  auto r = simd_resize_convolution_into(im, w, h, f, c, premultiply, narrow, threshold, tail, dst);
  return {std::move(r), std::move(dst), rec.finish()};
}

// Low alpha loses most of the colour: 100 at alpha 3 premultiplies to (300 + 127) / 255 = 1, and
// dividing back gives 1 * 255 / 3 = 85. A resize that skipped the round trip through alpha would
// return 100.
TEST(SimdResizeConvolution, PremultipliedTinyImages) {
  const auto la = img8(1, 1, 2, {100, 3});
  auto up = simd_resize_convolution_with_parallel_threshold(la, 3, 2, ResampleFilter::Bicubic, 2,
                                                             true, true, 0, false);
  ASSERT_TRUE(up);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(bytes_of(*up)[i], 85);
    EXPECT_EQ(bytes_of(*up)[i + 1], 3);
  }
  // Alpha 128 with premultiplied colour 64 comes out as 127.
  const auto one = coeffs({{0, {ONE}}});
  // One pixel that is already premultiplied. 64 * 255 / 128 is 127.5, and the expected 127 fixes
  // that the division back truncates; both vertical kernels must agree on it.
  const Bytes inter = {64, 128};
  for (bool narrow : {false, true}) {
    Bytes dst(2);
    const bool ok = narrow ? resize_vertical_cover_i32_vector_row(inter, 1, 1, 2, one, 0, dst, true)
                           : resize_vertical_vector_row(inter, 1, 1, 2, one, 0, dst, true, false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(dst, (Bytes{127, 128}));
  }
  // No 2-channel integer kernel without premultiplication.
  Bytes dst(2);
  EXPECT_FALSE(resize_vertical_cover_i32_vector_row(inter, 1, 1, 2, one, 0, dst, false));
  // A window outside the intermediate fails.
  const auto past = coeffs({{1, {ONE}}});
  EXPECT_FALSE(resize_vertical_vector_row(inter, 1, 1, 2, past, 0, dst, false, false));
  EXPECT_FALSE(resize_vertical_vector_row(inter, 1, 1, 2, one, 1, dst, false, false));
}

// The horizontal pass handles all 30 source rows and the vertical pass 10 output rows, 40 rows in
// all. At width 21 a row is 2 blocks and 5 tail pixels, hence 80 and 200; padded to 24 it is 3
// blocks, hence 120. Width 5 fits one padded block with either tail setting.
TEST(SimdResizeConvolution, BlockCountsPerRow) {
  const auto im = img8(17, 30, 3, noise(17 * 30 * 3, 4));
  struct Case {
    std::uint32_t w;
    bool tail;
    Counter blocks, tail_count;
  } cases[] = {{21, false, 80, 200}, {21, true, 120, 0}, {5, false, 40, 0}, {5, true, 40, 0}};
  for (const auto& k : cases) {
    const auto d = drive(im, k.w, 10, ResampleFilter::Bilinear, 3, false, true, 0, k.tail,
                         std::size_t{k.w} * 10 * 3);
    ASSERT_TRUE(d.status);
    EXPECT_EQ(d.t.path, "vector");
    EXPECT_EQ(d.t.vector_block_count, k.blocks) << k.w;
    EXPECT_EQ(d.t.scalar_tail_count, k.tail_count) << k.w;
  }
}

TEST(SimdResizeConvolution, ErrorsComeBeforeTheCoefficients) {
  const auto im = img8(9, 7, 3, noise(9 * 7 * 3, 5));
  // Sizes no other test uses, so a fetch would be a miss.
  set_pipeline_telemetry(true);
  // Reads and drops whatever earlier tests left in the cache counters, so the count read later
  // covers only the failing call.
  take_resize_cache_stats();
  // The destination is one byte short of 4 * 3 * 3 = 36. The driver must notice this before it
  // asks for coefficients, which the miss count of 0 then proves.
  const auto d = drive(im, 4, 3, ResampleFilter::Hamming, 3, false, true, 0, false, 4 * 3 * 3 - 1);
  expect_error(d.status, ZudError::Kind::InternalError, "SIMD resize output window shape mismatch");
  // drive opens and closes a recording of its own, so telemetry is switched on again before the
  // counters are read.
  set_pipeline_telemetry(true);
  EXPECT_EQ(take_resize_cache_stats().misses, 0u);
  set_pipeline_telemetry(false);
  expect_error(drive(im, 4, 3, ResampleFilter::Hamming, 4, false, true, 0, false, 48).status,
               ZudError::Kind::InternalError, "SIMD resize source buffer shape mismatch");
  expect_error(simd_resize_convolution_with_parallel_threshold(im, 4, 3, ResampleFilter::Hamming, 0,
                                                              false, true, 0, false),
               ZudError::Kind::DimensionError, "channel count cannot be zero");
  // The buffer sizes are right this time; the call fails because 3 channels cannot be
  // premultiplied.
  EXPECT_FALSE(drive(im, 4, 3, ResampleFilter::Hamming, 3, true, true, 0, false, 36).status);
}

// Covers layouts, shrinking, enlarging and mixed sizes, with one CPU result per filter held
// against eight variants of the driver. All variants must be byte-identical, so which of them is
// picked at run time cannot change an image.
TEST(SimdResizeConvolution, EveryKernelFormGivesTheCpuBytes) {
  const ResampleFilter filters[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic,
                                    ResampleFilter::Lanczos, ResampleFilter::Box,
                                    ResampleFilter::Hamming};
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{37, 23}, {13, 41}}, {{8, 9}, {3, 2}}, {{61, 5}, {29, 17}}, {{3, 40}, {19, 6}}};
  for (std::uint8_t c = 1; c <= 4; ++c)
    for (const auto& [from, to] : sizes) {
      const auto im = img8(from.first, from.second, c,
                           noise(std::size_t{from.first} * from.second * c, c * 7 + from.first));
      const bool alpha = c == 2 || c == 4;
      for (ResampleFilter f : filters) {
        const Bytes want = cpu_resize(im, to.first, to.second, f, std::nullopt);
        for (int form = 0; form < 8; ++form) {
          // The bits of form choose the variant: bit 0 the 32-bit kernels, bit 1 the vector tail,
          // bit 2 the threshold. Form 5 is narrow with a scalar tail and threshold 1024. The
          // largest image here has 37 * 23 = 851 pixels, so 1024 lies above all sizes and 0 below
          // them.
          const bool narrow = form & 1, tail = form & 2;
          const std::uint64_t threshold = form & 4 ? 1024 : 0;
          const auto d = drive(im, to.first, to.second, f, c, alpha, narrow, threshold, tail,
                               std::size_t{to.first} * to.second * c);
          ASSERT_TRUE(d.status);
          EXPECT_EQ(d.bytes, want) << int(c) << " " << from.first << " " << int(f) << " " << form;
        }
      }
    }
}

TEST(SimdResizeConvolution, WideRowsMoveTheIntermediateWindow) {
  // Output rows wide enough that the intermediate holds a few dozen rows of
  // the source, so the window moves down (and back to its start per size).
  const std::uint32_t W = 40, H = 120;
  for (std::uint8_t c : {3, 4}) {
    const Bytes src = c == 4 ? rgba_with_alpha_runs(W * H, 9) : noise(W * H * c, 9);
    const auto im = img8(W, H, c, src);
    for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Lanczos})
      for (std::uint32_t h : {37u, 90u, 301u}) {
        const std::uint32_t w = 3000;
        const Bytes want = cpu_resize(im, w, h, f, std::nullopt);
        for (bool narrow : {false, true}) {
          const auto d = drive(im, w, h, f, c, c == 4, narrow, 0, false, std::size_t{w} * h * c);
          ASSERT_TRUE(d.status);
          EXPECT_EQ(d.bytes, want) << int(c) << " " << int(f) << " " << h << " " << narrow;
        }
      }
  }
}

TEST(SimdResizeConvolution, PlainAndAvxBuildsGiveTheCpuBytes) {
  // The 32-bit kernels of both passes and the alpha rows in either build,
  // shrinking and enlarging, rows wide enough for whole 16-byte blocks.
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {{{67, 45}, {17, 11}},
                                                              {{23, 19}, {71, 53}}};
  for (std::uint8_t c = 1; c <= 4; ++c)
    for (const auto& [from, to] : sizes) {
      const std::size_t n = std::size_t{from.first} * from.second;
      const auto im = img8(from.first, from.second, c, c == 4 ? rgba_with_alpha_runs(n, 3) : noise(n * c, 3));
      for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Lanczos}) {
        const Bytes want = cpu_resize(im, to.first, to.second, f, std::nullopt);
        for (bool vex : {false, true}) {
          // This setting outlives the call, so it is made anew before each resize and left on
          // after the loops for the tests that follow.
          allow_vex(vex);
          const auto d = drive(im, to.first, to.second, f, c, c == 2 || c == 4, true, 0, false,
                               std::size_t{to.first} * to.second * c);
          ASSERT_TRUE(d.status);
          EXPECT_EQ(d.bytes, want) << int(c) << " " << from.first << " " << int(f) << " " << vex;
        }
      }
    }
  allow_vex(true);
}

TEST(SimdResizeConvolution, IntegerPassAtItsBound) {
  // One window whose |weights| sum to exactly the bound, over 255 samples:
  // the 32-bit kernels still give the exact sum.
  const std::int64_t a = 4'206'640;
  const auto k = coeffs({{0, {a, -a}}, {0, {a + 2'000'000, -(a - 2'000'000)}}});
  ASSERT_TRUE(integer_pass_qualifies(k));
  auto over = k;
  // One more unit of weight adds 255 to the worst sum, giving 2,147,483,807, which no longer fits
  // in 32 bits. The integer pass must be refused from here on.
  over.weights[0] += 1;
  EXPECT_FALSE(integer_pass_qualifies(over));
  const Bytes row = {255, 254};
  // Exact 64-bit sums for the samples 255 and 254. The first is a, about 1.003 in units of ONE,
  // and rounds to 1; the second is 1,022,206,640, about 243.7, and rounds to 244.
  const std::int64_t want[2] = {255 * a - 254 * a, 255 * (a + 2'000'000) - 254 * (a - 2'000'000)};
  const auto plan = *build_resize_horizontal_plan(k, 2, 1, false);
  Bytes narrow(2), wide(2), scratch;
  ASSERT_TRUE(resize_horizontal_convolution_row(row, 1, k, plan, 2, narrow, false, true, scratch));
  ASSERT_TRUE(resize_horizontal_convolution_row(row, 1, k, plan, 2, wide, false, false, scratch));
  EXPECT_EQ(narrow, wide);
  EXPECT_EQ(narrow, (Bytes{clip_fixed(want[0]), clip_fixed(want[1])}));
  EXPECT_EQ(narrow, (Bytes{1, 244}));
  // The vertical kernels over 19 columns of the same two rows.
  Bytes inter(38, 254);
  std::fill(inter.begin(), inter.begin() + 19, 255);
  for (std::uint32_t y = 0; y < 2; ++y) {
    Bytes v32(19), v64(19);
    ASSERT_TRUE(resize_vertical_cover_i32_vector_row(inter, 19, 2, 1, k, y, v32, false));
    ASSERT_TRUE(resize_vertical_vector_row(inter, 19, 2, 1, k, y, v64, false, false));
    EXPECT_EQ(v32, v64);
    EXPECT_EQ(v32, Bytes(19, clip_fixed(want[y])));
  }
}

TEST(SimdResizeConvolution, VerticalPairKernelMatchesTheWideSumsForEveryTapCount) {
  // Windows of 0 to 7 taps (the first pair starts the sums, odd counts pair
  // the last tap with nothing) with negative lobes, over rows of 37 bytes:
  // two whole blocks of 16 and a tail.
  const std::uint32_t out_w = 37, rows = 9;
  const Bytes inter = noise(std::size_t{out_w} * rows, 41);
  // The weights are uneven on purpose, so that a swapped or dropped tap changes the sum. All seven
  // together have |weights| of 6,399,333, under the integer bound, so each shorter prefix
  // qualifies as well.
  const std::vector<std::int64_t> pool = {ONE / 3, -ONE / 7, ONE / 2 + 12'345, 987'654,
                                          -ONE / 9, 3, ONE / 5 - 1};
  std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> windows;
  // Windows start at row 1, except the one of 7 taps, which starts at row 0. The last row any of
  // them reads is 6, well inside the 9 rows.
  for (std::size_t n = 0; n <= 7; ++n)
    windows.push_back({rows - 1 - n < 2 ? 0 : 1, std::vector<std::int64_t>(pool.begin(), pool.begin() + n)});
  const auto k = coeffs(windows);
  ASSERT_TRUE(integer_pass_qualifies(k));
  for (std::uint32_t y = 0; y < windows.size(); ++y) {
    Bytes v32(out_w), v64(out_w);
    ASSERT_TRUE(resize_vertical_cover_i32_vector_row(inter, out_w, rows, 1, k, y, v32, false));
    ASSERT_TRUE(resize_vertical_vector_row(inter, out_w, rows, 1, k, y, v64, false, false));
    EXPECT_EQ(v32, v64) << y;
  }
}

// ---- dispatch ---------------------------------------------------------------

struct Dispatched {
  // Outcome of one call through the dispatcher. The recorded path tells which shortcut or kernel
  // was taken, which the bytes alone cannot show.
  Result<DynamicImage> result;
  OperationTelemetry t;
};
Dispatched dispatch(const DynamicImage& im, std::uint32_t w, std::uint32_t h, ResampleFilter f,
                    const ModeText& mode) {
  Recording rec("Resize");
  auto r = simd_resize(im, PipelineOp(op::Resize{f, w, h}), mode);
  return {std::move(r), rec.finish()};
}

// Checks which route the dispatcher picks, and that each shortcut gives the bytes a full resample
// would: an unchanged size is copied whatever the filter, and a small all-zero source is filled
// with zeros without any filtering.
TEST(SimdResizeDispatch, ShortcutsAndPaths) {
  const auto im = img8(6, 5, 3, noise(90, 8));
  auto same = dispatch(im, 6, 5, ResampleFilter::Lanczos, Mode::RGB);
  ASSERT_TRUE(same.result);
  EXPECT_EQ(bytes_of(*same.result), bytes_of(im));
  EXPECT_EQ(same.t.path, "native-copy");

  auto zeros = dispatch(img8(64, 64, 3, Bytes(64 * 64 * 3, 0)), 100, 100, ResampleFilter::Bicubic, Mode::RGB);
  ASSERT_TRUE(zeros.result);
  EXPECT_EQ(bytes_of(*zeros.result), Bytes(30000, 0));
  EXPECT_EQ(zeros.t.path, "vector");
  // 100 * 100 * 3 = 30,000 bytes are exactly 1,875 blocks of 16, so no tail is left.
  EXPECT_EQ(zeros.t.vector_block_count, 1875u);
  EXPECT_EQ(zeros.t.scalar_tail_count, 0u);

  // Nine output bytes do not fill a single 16-byte block, and this case reports a path name of its
  // own.
  auto tiny = dispatch(img8(1, 1, 1, {0}), 3, 3, ResampleFilter::Bilinear, Mode::L);
  ASSERT_TRUE(tiny.result);
  EXPECT_EQ(tiny.t.path, "native-zero-fill");
  EXPECT_EQ(bytes_of(*tiny.result), Bytes(9, 0));

  // 4,160 pixels: past the shortcut, resampled, the same zeros.
  auto big = dispatch(img8(64, 65, 1, Bytes(64 * 65, 0)), 30, 31, ResampleFilter::Bilinear, Mode::L);
  ASSERT_TRUE(big.result);
  EXPECT_EQ(bytes_of(*big.result), Bytes(30 * 31, 0));
  // 30 columns give 3 whole groups of 8 a row, over 65 rows across and 31 rows down, 288 in all. A
  // count this high shows that both passes really ran.
  EXPECT_EQ(big.t.vector_block_count, 3u * (65 + 31));

  auto empty = dispatch(img8(0, 7, 3, {}), 4, 4, ResampleFilter::Bilinear, Mode::RGB);
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(bytes_of(*empty.result), Bytes(48, 0));

  expect_error(simd_resize(im, PipelineOp(op::Crop{}), Mode::RGB), ZudError::Kind::ValueError,
               "expected Resize op");
  expect_error(dispatch(im, 3, 3, ResampleFilter::Bilinear, Mode::F).result,
               ZudError::Kind::NotImplementedError, RESIZE_REFUSAL);
}

// Each mode shares its channel count with others but not always its treatment, so the reference is
// given the same mode. Filters are taken by their numeric values 0 to 5.
TEST(SimdResizeDispatch, EveryLayoutGivesTheCpuBytes) {
  struct Layout {
    std::uint8_t c;
    std::optional<Mode> mode;
  } layouts[] = {{1, Mode::L}, {1, Mode::P}, {2, Mode::LA}, {2, Mode::PA}, {3, Mode::RGB}, {3, Mode::HSV},
                 {4, Mode::RGBA}, {4, Mode::RGBa}, {4, Mode::RGBX}, {4, Mode::CMYK}};
  for (const auto& l : layouts)
    for (int f = 0; f <= 5; ++f) {
      Bytes src = noise(23u * 11 * l.c, l.c + f);
      if (l.c == 2 || l.c == 4)
        for (std::size_t i = l.c - 1; i < src.size(); i += l.c * 3) src[i] = i % 2 ? 0 : 255;
      const auto im = img8(23, 11, l.c, src);
      const auto filter = static_cast<ResampleFilter>(f);
      const auto d = dispatch(im, 9, 17, filter, l.mode);
      ASSERT_TRUE(d.result) << quarne::testing::mode_name(l.mode);
      EXPECT_EQ(bytes_of(*d.result), cpu_resize(im, 9, 17, filter, l.mode)) << quarne::testing::mode_name(l.mode) << f;
      EXPECT_EQ(d.result->variant(), im.variant());
    }
}

// ---- "F" and "I" ------------------------------------------------------------------

DynamicImage floats(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // Packs 32-bit floats in native byte order into a 4-channel 8-bit image, the form in which the
  // "F" resizes take their samples. The values depend on the library's normal distribution, so
  // tests compare them with the reference and not with literals.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 100.0f);
  Bytes b(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const float v = d(rng);
    std::memcpy(b.data() + i, &v, 4);
  }
  return img8(w, h, 4, b);
}

// Blocks are groups of 8 samples rounded up, so a width of 10 counts 2 and a width of 20 counts 3.
// The first two cases differ by one source row, which is enough to swap the pass order: 2,002 +
// 1,000 + 1,500 = 4,502 blocks against 3,000 + 1,500 = 4,500.
TEST(SimdResizeFloat, PassOrderCopiesAndCounts) {
  struct Case {
    std::uint32_t W, H, w, h;
    Counter blocks;
  } cases[] = {
      {10, 1001, 20, 500, 1001 * 2 + 500 * 2 + 500 * 3},  // height first: copy, down, across
      {10, 1000, 20, 500, 1000 * 3 + 500 * 3},            // across, then down
      {9, 4, 9, 7, 4 * 2 + 7 * 2},                        // across is a copy
      {9, 4, 5, 4, 4 * 1},                                // nothing down
  };
  for (const auto& k : cases) {
    const auto im = floats(k.W, k.H, k.W + k.H);
    Recording rec("Resize");
    auto r = simd_resize_f(im, k.w, k.h, ResampleFilter::Bilinear);
    const auto t = rec.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), bytes_of(*pool_cpu::ops::resize::resize_f(im, k.w, k.h, ResampleFilter::Bilinear)));
    EXPECT_EQ(t.vector_block_count, k.blocks) << k.H;
  }
  // Lanczos windows longer than 16 taps split rounded and fused sums.
  const auto im = floats(200, 3, 5);
  for (auto f : {ResampleFilter::Lanczos, ResampleFilter::Bicubic})
    EXPECT_EQ(bytes_of(*simd_resize_f(im, 7, 2, f)),
              bytes_of(*pool_cpu::ops::resize::resize_f(im, 7, 2, f)));
}

TEST(SimdResizeFloat, IntegerRoundingAndShapes) {
  // Halves go away from zero, as if 0.5 with the sum's own sign were added and the result
  // truncated. That is why the largest double below 0.5 gives 1: adding 0.5 to it already rounds
  // to 1.0. NaN becomes 0 and sums out of range saturate.
  EXPECT_EQ(i32_from_sum(2.5), 3);
  EXPECT_EQ(i32_from_sum(-2.5), -3);
  EXPECT_EQ(i32_from_sum(0.49999999999999994), 1);
  EXPECT_EQ(i32_from_sum(std::nan("")), 0);
  EXPECT_EQ(i32_from_sum(1e300), INT32_MAX);
  EXPECT_EQ(i32_from_sum(-1e300), INT32_MIN);
  // A 32-bit float cannot hold 2,147,483,647 and would round it up to 2,147,483,648, so getting it
  // back unchanged shows that the sums keep more precision than that.
  const std::int32_t big = INT32_MAX;
  Bytes one(4);
  std::memcpy(one.data(), &big, 4);
  auto r = simd_resize_i32(img8(1, 1, 4, one), 3, 3, ResampleFilter::Bilinear);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < 9; ++i) {
    std::int32_t v;
    // The vector from bytes_of is a temporary that lives until the end of this statement, long
    // enough for the copy. memcpy avoids reading an int through a byte pointer.
    std::memcpy(&v, bytes_of(*r).data() + 4 * i, 4);
    EXPECT_EQ(v, big);
  }
  // Twelve bytes are not a 4 × 1 image of 4-byte samples.
  const auto rgb = img8(4, 1, 3, noise(12, 1));
  expect_error(simd_resize_f(rgb, 2, 1, ResampleFilter::Bilinear), ZudError::Kind::InternalError,
               "SIMD F resize source buffer shape mismatch");
  expect_error(simd_resize_i32(rgb, 2, 1, ResampleFilter::Bilinear), ZudError::Kind::InternalError,
               "SIMD I resize source buffer shape mismatch");
  // "I" nearest takes the reference's map: 2 → 7 columns differ at column 3.
  Bytes two(8);
  const std::int32_t a = 5, b = -9;
  std::memcpy(two.data(), &a, 4);
  std::memcpy(two.data() + 4, &b, 4);
  const auto i2 = img8(2, 1, 4, two);
  // The centre of column 3 is 3.5 * 2 / 7 = 1, exactly on the border of the two pixels, so
  // rounding in the map decides between 5 and -9.
  EXPECT_EQ(bytes_of(*simd_resize_i32(i2, 7, 1, ResampleFilter::Nearest)),
            bytes_of(*pool_cpu::ops::resize::resize_i(i2, 7, 1, ResampleFilter::Nearest)));
}

// ---- source boxes --------------------------------------------------------------

Dispatched dispatch_box(const DynamicImage& im, std::uint32_t w, std::uint32_t h, ResampleFilter f,
                        FloatBox box, const ModeText& mode) {
  Recording rec("Resize");
  auto r = simd_resize(im, PipelineOp(op::ResizeBox{f, w, h, box}), mode);
  return {std::move(r), rec.finish()};
}

TEST(SimdResizeBox, PathsAndRefusals) {
  Bytes fb(4 * 3 * 4);
  for (std::size_t i = 0; i < fb.size(); ++i) fb[i] = static_cast<std::uint8_t>(i * 7);
  const auto f = img8(4, 3, 4, fb);
  // A shifted box of unchanged size: column centres from 0.25 still floor to 0, 1, 2, 3, so the
  // samples are copied as they are, whatever floats their bytes form.
  auto id = dispatch_box(f, 4, 3, ResampleFilter::Nearest, {0.25, 0, 4, 3}, Mode::F);
  ASSERT_TRUE(id.result);
  EXPECT_EQ(id.t.path, "native-f-nearest-identity");
  EXPECT_EQ(bytes_of(*id.result), fb);
  auto whole = dispatch_box(f, 4, 3, ResampleFilter::Bicubic, {0, 0, 4, 3}, Mode::F);
  ASSERT_TRUE(whole.result);
  EXPECT_EQ(whole.t.path, "native-copy");
  const auto rgb = img8(20, 10, 3, noise(600, 3));
  // In turn: a right edge beyond the width of 20, a negative left edge, and a right edge left of
  // the left one.
  for (FloatBox bad : {FloatBox{0, 0, 20.5, 10}, FloatBox{-1, 0, 5, 5}, FloatBox{6, 0, 5, 5}})
    expect_error(dispatch_box(rgb, 4, 4, ResampleFilter::Bilinear, bad, Mode::RGB).result,
                 ZudError::Kind::NotImplementedError, RESIZE_REFUSAL);
  // The box spans whole pixels, 2 to 7 and 3 to 7, and is exactly as large as the 5 x 4 output, so
  // even Lanczos comes down to a plain crop.
  auto crop = dispatch_box(rgb, 5, 4, ResampleFilter::Lanczos, {2, 3, 7, 7}, Mode::RGB);
  ASSERT_TRUE(crop.result);
  EXPECT_EQ(crop.t.path, "native-crop");
  EXPECT_EQ(bytes_of(*crop.result), bytes_of(*rgb.crop_imm(2, 3, 5, 4)));
}

TEST(SimdResizeBox, PremultipliedCopiesAndRowTrim) {
  // Both passes left out, the colour still goes through alpha and back.
  const auto rgba = img8(2, 1, 4, {200, 100, 50, 100, 255, 255, 255, 0});
  auto same = simd_resize_convolution_boxed(rgba, 2, 1, ResampleFilter::Bilinear, 4, 0, 0, 2, 1,
                                            true, 0);
  ASSERT_TRUE(same);
  // 200 at alpha 100 premultiplies to 78 and comes back as 198; 100 goes through 39 to 99, and 50
  // through 20 to 51. The pixel with alpha 0 loses its colour entirely.
  EXPECT_EQ(bytes_of(*same), (Bytes{198, 99, 51, 100, 0, 0, 0, 0}));
  auto plain = simd_resize_convolution_boxed(rgba, 2, 1, ResampleFilter::Bilinear, 4, 0, 0, 2, 1,
                                             false, 0);
  EXPECT_EQ(bytes_of(*plain), bytes_of(rgba));
  // One output row from rows 10 to 20 of 100: the horizontal pass reads 20 rows.
  const auto tall = img8(13, 100, 1, noise(1300, 4));
  Recording rec("Resize");
  // The left edge of 0.1 forces a horizontal pass although the width stays 13. Going down, the
  // scale is 10, so the bilinear window reaches 10 rows either side of the centre at 15 and covers
  // rows 5 to 25.
  auto r = simd_resize_convolution_boxed(tall, 13, 1, ResampleFilter::Bilinear, 1, 0.1, 10, 13,
                                         20, false, 0);
  const auto t = rec.finish();
  ASSERT_TRUE(r);
  // 20 horizontal rows and 1 vertical row, each with one block of 8 and 5 tail pixels. Filtering
  // all 100 source rows would count 101.
  EXPECT_EQ(t.vector_block_count, 21u);
  EXPECT_EQ(t.scalar_tail_count, 21u * 5);
  auto want = resample::zud_resize_boxed_with_parallel_pixel_threshold(
      tall, 13, 1, ResampleFilter::Bilinear, Mode::L, 0.1, 10, 13, 20, 0);
  EXPECT_EQ(bytes_of(*r), bytes_of(*want));
  expect_error(simd_resize_convolution_boxed(img8(3, 3, 3, noise(27, 1)), 2, 2,
                                             ResampleFilter::Bilinear, 4, 0, 0, 3, 3, false, 0),
               ZudError::Kind::InternalError, "SIMD Fit source buffer shape mismatch");
  expect_error(simd_resize_f_boxed(img8(3, 1, 3, noise(9, 1)), 2, 1, ResampleFilter::Bilinear, 0,
                                   0, 3, 1),
               ZudError::Kind::InternalError, "SIMD Fit F source buffer shape mismatch");
}

TEST(SimdResizeBox, WideRowsMoveTheIntermediateWindow) {
  // Output rows wide enough that the intermediate holds a few dozen rows of
  // the box, so the window moves down it; with and without the horizontal
  // pass (a box as wide as the image, left edge 0).
  struct Case {
    std::uint32_t W, H, w;
    double l, t, r, b;
  };
  const Case cases[] = {{40, 120, 3000, 0.5, 3.25, 39.5, 117.75},
                        {2100, 60, 2100, 0, 2.5, 2100, 57.25}};
  for (const Case& k : cases)
    for (std::uint8_t c : {3, 4}) {
      const std::size_t n = std::size_t{k.W} * k.H;
      const auto im = img8(k.W, k.H, c, c == 4 ? rgba_with_alpha_runs(n, 5) : noise(n * c, 5));
      const ModeText mode = c == 4 ? Mode::RGBA : Mode::RGB;
      for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Lanczos})
        for (std::uint32_t h : {37u, 90u, 301u}) {
          auto r = simd_resize_convolution_boxed(im, k.w, h, f, c, k.l, k.t, k.r, k.b, c == 4, 0);
          ASSERT_TRUE(r);
          auto want = resample::zud_resize_boxed_with_parallel_pixel_threshold(
              im, k.w, h, f, mode, k.l, k.t, k.r, k.b, 0);
          ASSERT_TRUE(want);
          EXPECT_EQ(bytes_of(*r), bytes_of(*want)) << k.W << " " << int(c) << " " << int(f) << " " << h;
        }
    }
}

TEST(SimdResizeBox, IntegerBoxesMatchTheReference) {
  Bytes b(23 * 9 * 4);
  std::mt19937 rng(8);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  const auto im = img8(23, 9, 4, b);
  for (int f = 0; f <= 5; ++f) {
    const auto filter = static_cast<ResampleFilter>(f);
    Recording rec("Thumbnail");
    // This entry point takes only the right and bottom edges; the box starts at 0, 0, as the
    // reference call spells out.
    auto r = simd_resize_i32_boxed(im, 7, 5, filter, 21.5, 8.25);
    const auto t = rec.finish();
    ASSERT_TRUE(r);
    auto want = pool_cpu::ops::resize::resize_i_boxed(im, 7, 5, filter, 0, 0, 21.5, 8.25);
    EXPECT_EQ(bytes_of(*r), bytes_of(*want)) << f;
    // One block for each of the 5 output rows, with any of the six filters.
    EXPECT_EQ(t.vector_block_count, 5u);
  }
  expect_error(simd_resize_i32_boxed(img8(3, 1, 3, noise(9, 1)), 2, 1, ResampleFilter::Bilinear, 3, 1),
               ZudError::Kind::InternalError, "SIMD boxed I resize source buffer shape mismatch");
}

// ---- scale ------------------------------------------------------------------

TEST(SimdScale, SizesRefusalsAndRewording) {
  const auto im = img8(5, 3, 3, noise(45, 12));
  // Sizes round halves to the even number: 5 * 0.5 = 2.5 gives 2 and 3 * 0.5 = 1.5 gives 2, while
  // 5 * 1.5 = 7.5 gives 8 and 3 * 1.5 = 4.5 gives 4.
  for (const auto& [factor, w, h] : {std::tuple{0.5, 2u, 2u}, std::tuple{1.5, 8u, 4u}}) {
    Recording rec("Scale");
    auto r = simd_scale(im, PipelineOp(op::Scale{ResampleFilter::Bicubic, factor}), Mode::RGB);
    rec.finish();
    ASSERT_TRUE(r) << factor;
    EXPECT_EQ(r->dimensions(), (std::pair{w, h}));
    EXPECT_EQ(bytes_of(*r), cpu_resize(im, w, h, ResampleFilter::Bicubic, Mode::RGB));
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The factor 0.1 is valid in itself, but 5 x 3 scales to 0.5 x 0.3, which rounds to an empty
  // image and is refused with the same text.
  for (double factor : {-1.0, 0.0, inf, std::nan(""), 0.1})
    expect_error(simd_scale(im, PipelineOp(op::Scale{ResampleFilter::Bilinear, factor}), Mode::RGB),
                 ZudError::Kind::NotImplementedError,
                 "SIMD Scale is unsupported for the validated image layout/parameters");
  expect_error(simd_scale(im, PipelineOp(op::Resize{}), Mode::RGB), ZudError::Kind::ValueError,
               "expected Scale op");
  // A layout no resize takes.
  expect_error(simd_scale(img8(4, 4, 3, noise(48, 1)), PipelineOp(op::Scale{ResampleFilter::Bilinear, 0.5}), Mode::RGBA),
               ZudError::Kind::NotImplementedError,
               "SIMD Scale is unsupported for the validated image layout/parameters");
  // Palette indices are sampled, not interpolated.
  const auto p = img8(6, 4, 1, noise(24, 13));
  Recording rec("Scale");
  auto r = simd_scale(p, PipelineOp(op::Scale{ResampleFilter::Bicubic, 1.5}), Mode::P);
  rec.finish();
  ASSERT_TRUE(r);
  // Bicubic was asked for, yet the expected bytes are those of Nearest: an average of two palette
  // indices would name an unrelated colour.
  EXPECT_EQ(bytes_of(*r), cpu_resize(p, 9, 6, ResampleFilter::Nearest, Mode::P));
}

// ---- 16-bit grey ---------------------------------------------------------------

DynamicImage grey16(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> s) {
  return raster::testing::make<raster::Luma16Buffer>(w, h, std::move(s));
}
std::vector<std::uint16_t> samples16(const DynamicImage& im) {
  // The image must hold 16-bit grey samples, as the pointer from get_if is used without a check.
  const auto s = im.get_if<raster::Luma16Buffer>()->samples();
  return {s.begin(), s.end()};
}

TEST(SimdResizeLuma16, MatchesTheReferenceInEveryMode) {
  std::vector<std::uint16_t> v(37 * 11);
  std::mt19937 rng(3);
  for (auto& x : v) x = static_cast<std::uint16_t>(rng());
  const auto im = grey16(37, 11, v);
  for (int f = 0; f <= 5; ++f)
    for (Mode mode : {Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N})
      for (const auto& [w, h] : {std::pair{13u, 29u}, std::pair{37u, 11u}, std::pair{80u, 3u}}) {
        const auto filter = static_cast<ResampleFilter>(f);
        Recording rec("Resize");
        auto r = simd_resize(im, PipelineOp(op::Resize{filter, w, h}), mode);
        const auto t = rec.finish();
        ASSERT_TRUE(r) << quarne::testing::mode_name(mode);
        auto want = pool_cpu::ops::resize::execute_resize(im, w, h, filter, mode);
        ASSERT_TRUE(want);
        EXPECT_EQ(samples16(*r), samples16(*want)) << f << quarne::testing::mode_name(mode) << w;
        EXPECT_EQ(t.path, "vector");
        const Counter groups = (w + 7) / 8;
        // An unchanged size is one copy of the whole buffer, (37 * 11 + 7) / 8 = 51 blocks. Filter
        // 0 counts only output rows, and the others also the 11 source rows of the pass across: 13
        // x 29 has 2 groups a row, so 22 + 58 = 80.
        const Counter blocks = w == 37 ? (Counter{w} * h + 7) / 8
                               : f == 0 ? h * groups
                                        : 11 * groups + h * groups;
        EXPECT_EQ(t.vector_block_count, blocks) << f << w;
        EXPECT_EQ(t.scalar_tail_count, 0u);
      }
}

TEST(SimdResizeLuma16, OvershootClampsAndShapes) {
  // A 0 → 65535 step: bicubic overshoots above 65535 and below 0.
  const auto step = grey16(8, 1, {0, 0, 0, 0, 65535, 65535, 65535, 65535});
  auto r = simd_resize_luma16(step, 16, 1, ResampleFilter::Bicubic, Mode::I16B);
  ASSERT_TRUE(r);
  const auto s = samples16(*r);
  EXPECT_EQ(s.front(), 0);
  EXPECT_EQ(s.back(), 65535);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 65535);
  // The vector code ran in mode I16B and the reference in I16, so the test also fixes that the
  // named byte order does not alter the samples. An overshoot that wrapped in 16 bits would differ
  // from the reference near the step.
  EXPECT_EQ(s, samples16(*pool_cpu::ops::resize::execute_resize(step, 16, 1, ResampleFilter::Bicubic, Mode::I16)));
  // An empty source gives zero samples in its own storage, as the reference does.
  const auto empty = grey16(0, 3, {});
  auto z = simd_resize_luma16(empty, 2, 2, ResampleFilter::Bilinear, Mode::I16);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->variant(), raster::DynamicVariant::ImageLuma16);
  EXPECT_EQ(samples16(*z), std::vector<std::uint16_t>(4, 0));
  EXPECT_EQ(samples16(*z), samples16(*pool_cpu::ops::resize::execute_resize(empty, 2, 2, ResampleFilter::Bilinear, Mode::I16)));
}

// ---- the four-lane passes ------------------------------------------------------

constexpr std::uint32_t SMALLEST_NEGATIVE = 0x80000001u;

TEST(SimdResizeFloat, FourLaneFormsMatchTheOthersAndTheReference) {
  // Sums of more than 16 taps (rounded, then fused), edge outputs with fewer
  // taps, bands of rows and blocks of columns with tails, a tall source.
  // Random floats with -0.0, the largest finite and the smallest negative
  // among them (as "I": the lowest and large values); with `nonfinite` also a
  // NaN and both infinities. Which of two NaNs a sum keeps is the
  // instructions' choice, so only the four-lane forms, which run here, are
  // held to the reference on those.
  auto words = [](std::uint32_t w, std::uint32_t h, unsigned seed, bool nonfinite) {
    Bytes b = bytes_of(floats(w, h, seed));
    // Bit patterns written over every 13th sample in turn. The first three are finite and the last
    // three are a NaN and the two infinities, so kinds = 3 leaves the non-finite ones out.
    const std::uint32_t special[] = {0x80000000u, 0x7F7FFFFFu, 0x80000001u,
                                     0x7FC01234u, 0x7F800000u, 0xFF800000u};
    const std::size_t kinds = nonfinite ? 6 : 3;
    for (std::size_t i = 0; i * 4 < b.size(); i += 13)
      std::memcpy(b.data() + 4 * i, &special[(i / 13) % kinds], 4);
    return img8(w, h, 4, b);
  };
  std::vector<std::uint16_t> v16(203 * 37);
  std::mt19937 rng(9);
  // About a third of the samples are pushed to 0 or 65535, so that sums overshoot at both ends and
  // the clamps get used.
  for (auto& x : v16) x = static_cast<std::uint16_t>(rng() % 3 == 0 ? 65535 * (rng() & 1) : rng());
  const auto g16 = grey16(203, 37, v16);
  struct Case {
    std::uint32_t W, H, w, h;
    ResampleFilter f;
  } cases[] = {{203, 37, 11, 13, ResampleFilter::Lanczos}, {203, 37, 61, 21, ResampleFilter::Bilinear},
               {203, 37, 67, 90, ResampleFilter::Bicubic}, {3, 400, 2, 50, ResampleFilter::Hamming}};
  for (const auto& k : cases) {
    const auto finite = words(k.W, k.H, k.w, false), any = words(k.W, k.H, k.w, true);
    // Indexed by the bool: got[1] comes from the four-lane forms and got[0] from the others. Each
    // holds the "F" result, then the "I" result, and the 16-bit grey one only for the cases whose
    // source size fits g16.
    std::vector<Bytes> got[2];
    for (bool wide : {true, false}) {
      allow_wide_fma(wide);
      got[wide].push_back(bytes_of(*simd_resize_f(finite, k.w, k.h, k.f)));
      got[wide].push_back(bytes_of(*simd_resize_i32(any, k.w, k.h, k.f)));
      if (k.W == 203) got[wide].push_back(bytes_of(*simd_resize_luma16(g16, k.w, k.h, k.f, Mode::I16)));
    }
    allow_wide_fma(true);
    EXPECT_EQ(got[0], got[1]) << k.w;
    EXPECT_EQ(got[1][0], bytes_of(*pool_cpu::ops::resize::resize_f(finite, k.w, k.h, k.f))) << k.w;
    // Runs after the four-lane forms are switched back on, as the comparison with NaN and
    // infinities holds for those forms only.
    EXPECT_EQ(bytes_of(*simd_resize_f(any, k.w, k.h, k.f)),
              bytes_of(*pool_cpu::ops::resize::resize_f(any, k.w, k.h, k.f))) << k.w;
    EXPECT_EQ(got[1][1], bytes_of(*pool_cpu::ops::resize::resize_i(any, k.w, k.h, k.f))) << k.w;
    if (k.W == 203) {
      EXPECT_EQ(got[1][2], cpu_resize(g16, k.w, k.h, k.f, Mode::I16)) << k.w;
    }
  }
  // Rows of the smallest negative float between rows of zeros: sums down
  // round to -0.0, which a source box stores as +0.0, in both forms as the
  // reference does.
  Bytes tiny(23 * 9 * 4, 0);
  for (std::size_t i = 0; i < tiny.size(); i += 4)
    if (i / (23 * 4) % 2 == 0) std::memcpy(tiny.data() + i, &SMALLEST_NEGATIVE, 4);
  const auto im = img8(23, 9, 4, tiny);
  const op::ResizeBox box{ResampleFilter::Bilinear, 11, 5, {0.5, 0.25, 22.5, 8.5}};
  const Bytes want = bytes_of(*pool_cpu::ops::resize::resize(im, PipelineOp(box), Mode::F));
  for (bool wide : {true, false}) {
    allow_wide_fma(wide);
    auto r = simd_resize_f_boxed(im, 11, 5, box.filter, 0.5, 0.25, 22.5, 8.5);
    // A failed resize yields an empty vector, which cannot equal want, so the error shows as a
    // mismatch and r is not dereferenced.
    EXPECT_EQ(r ? bytes_of(*r) : Bytes{}, want) << wide;
  }
  // The whole-image resize keeps them as -0.0.
  auto negative_zeros = [](const Bytes& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      std::uint32_t v;
      std::memcpy(&v, b.data() + i, 4);
      n += v == 0x80000000u;
    }
    return n;
  };
  EXPECT_EQ(negative_zeros(want), 0u);
  // The loop above ended with the wide forms off, so this checks the other form; the switch is
  // turned on again only afterwards.
  EXPECT_GT(negative_zeros(bytes_of(*simd_resize_f(im, 11, 5, box.filter))), 0u);
  allow_wide_fma(true);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
