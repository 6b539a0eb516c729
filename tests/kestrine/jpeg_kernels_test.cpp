#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "kestrine/codecs/jpeg/decode/color.h"
#include "kestrine/codecs/jpeg/decode/idct.h"
#include "kestrine/codecs/jpeg/decode/smoothing.h"

namespace kestrine::codecs::jpeg::jpeg_kernels_test {
namespace {

std::array<std::uint8_t, 64> reference(const std::array<std::int32_t, 64>& in) {
  std::array<std::int32_t, 64> b = in, ws{};
  jpeg_idct_accurate_int(b, ws);
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(b[i]);
  return out;
}

// With the promise whenever the block keeps it: only rows and columns 0..3.
std::array<std::uint8_t, 64> planed(const std::array<std::int32_t, 64>& in) {
  std::array<std::int32_t, 64> b = in;
  std::array<std::uint8_t, 64> out{};
  bool first_four = true;
  for (int i = 0; i < 64; ++i) first_four = first_four && (in[i] == 0 || (i % 8 < 4 && i / 8 < 4));
  idct_to_plane(b.data(), out.data(), 8, first_four);
  return out;
}

TEST(JpegIdct, DcOnlyBlocksAreFlatAndMatchTheShortcut) {
  for (auto [d, expect] : {std::pair{0, 128}, {1016, 255}, {-1032, 0}, {8, 129}, {-7, 127}}) {
    std::array<std::int32_t, 64> in{};
    in[0] = d;
    const auto out = reference(in);
    for (auto v : out) ASSERT_EQ(v, expect) << d;
    EXPECT_EQ(planed(in), out);
    EXPECT_EQ(dc_only_sample(d, 1), expect) << d;
  }
  // A block whose AC coefficients are all zero takes the shortcut however
  // it was coded, so the two agree across the whole range, wraps included.
  for (std::int64_t d = std::numeric_limits<std::int32_t>::min(); d <= std::numeric_limits<std::int32_t>::max();
       d += 32749) {
    std::array<std::int32_t, 64> in{};
    in[0] = static_cast<std::int32_t>(d);
    ASSERT_EQ(dc_only_sample(in[0], 1), reference(in)[0]) << d;
  }
  // The shortcut dequantises with saturation before its wrapping scale.
  EXPECT_EQ(dc_only_sample(1016 / 8, 8), 255);
  EXPECT_EQ(dc_only_sample(0x7FFFFFFF, 0xFFFF), reference([] {
              std::array<std::int32_t, 64> b{};
              b[0] = 0x7FFFFFFF;
              return b;
            }())[0]);
}

// Lane and scalar forms agree, in range (lane path) and beyond (fallback).
TEST(JpegIdct, LaneFormEqualsReferenceOnRandomBlocks) {
  std::mt19937 rng(27);
  for (int scale : {64, 1024, 16384, 1 << 20, 0x7FFFFFFF}) {
    std::uniform_int_distribution<std::int32_t> dist(-scale, scale);
    for (int n = 0; n < 3000; ++n) {
      std::array<std::int32_t, 64> in{};
      const int used = n % 3 == 0 ? 64 : 1 + n % 10;  // dense, sparse and top-left blocks
      for (int i = 0; i < used; ++i) {
        const int at = (i * 37) % 64;
        in[n % 3 == 2 ? at % 4 + 8 * (at / 8 % 4) : at] = dist(rng);
      }
      ASSERT_EQ(planed(in), reference(in)) << scale << " " << n;
    }
  }
  std::array<std::int32_t, 64> extreme{};
  extreme.fill(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(planed(extreme), reference(extreme));
}

// Every intermediate of a step is linear in its inputs, so its largest
// magnitude over the lane bound lies at a corner of the input box.
struct Tracking {
  using T = std::int64_t;
  static inline std::int64_t peak = 0;
  static T note(T v) {
    peak = std::max(peak, v < 0 ? -v : v);
    return v;
  }
  static T add(T a, T b) { return note(a + b); }
  static T sub(T a, T b) { return note(a - b); }
  static T mul(T a, std::int32_t c) { return note(a * c); }
  static T shl13(T a) { return note(a * 8192); }
};

// Row 0 alone gives every row of pass 2 the same inputs, 4 x row 0: with
// +-4096 they sit on the lane bound in every sign pattern.
TEST(JpegIdct, LaneFormAtTheBoundOfItsSecondPass) {
  for (int signs = 0; signs < 256; ++signs) {
    std::array<std::int32_t, 64> in{};
    for (int c = 0; c < 8; ++c) in[c] = (signs >> c & 1) ? 4096 : -4096;
    ASSERT_EQ(planed(in), reference(in)) << signs;
  }
}

// The reference never saturates on inputs within the bound, so there it is
// exact integer arithmetic, which the regrouped lane form reproduces.
TEST(JpegIdct, LaneBoundKeepsEveryIntermediateInside32Bits) {
  Tracking::peak = 0;
  for (int corner = 0; corner < 256; ++corner) {
    std::int64_t in[8], out[8];
    for (int i = 0; i < 8; ++i) in[i] = (corner >> i & 1) ? idct_detail::LANE_BOUND : -idct_detail::LANE_BOUND;
    idct_detail::step<Tracking>(in, out);
  }
  // Plus the larger rounding constant of the second pass.
  EXPECT_LT(Tracking::peak + 131072, std::int64_t{1} << 31);
}

TEST(JpegColor, YccToRgbFixedPoint) {
  struct Case {
    std::uint8_t y, cb, cr, r, g, b;
  };
  for (const Case& c : {Case{128, 128, 128, 128, 128, 128}, Case{0, 0, 0, 0, 135, 0},
                        Case{255, 128, 255, 255, 164, 255}, Case{76, 85, 255, 254, 0, 0},
                        Case{255, 255, 255, 255, 121, 255}}) {
    const std::uint8_t y[] = {c.y}, cb[] = {c.cb}, cr[] = {c.cr};
    std::uint8_t out[3];
    ycc_to_rgb_batch(y, cb, cr, out);
    EXPECT_EQ(out[0], c.r);
    EXPECT_EQ(out[1], c.g);
    EXPECT_EQ(out[2], c.b);
  }
}

TEST(JpegColor, BatchLengthIsTheShortestInput) {
  const std::uint8_t y[4] = {1, 2, 3, 4}, cb[3] = {128, 128, 128}, cr[4] = {128, 128, 128, 128};
  std::uint8_t out[12] = {};
  ycc_to_rgb_batch(y, cb, cr, std::span<std::uint8_t>(out, 12));
  EXPECT_EQ(out[8], 3);
  EXPECT_EQ(out[9], 0);  // the fourth pixel is left alone
}

// The lane form converts runs of 16; one pixel at a time takes the scalar
// form. Every chroma pair, with luma at both ends and in between.
TEST(JpegColor, LaneAndScalarFormsAgree) {
  for (int luma : {0, 255, -1}) {
    std::vector<std::uint8_t> y(65536 + 7), cb(y.size()), cr(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      cb[i] = static_cast<std::uint8_t>(i);
      cr[i] = static_cast<std::uint8_t>(i >> 8);
      y[i] = static_cast<std::uint8_t>(luma >= 0 ? luma : (i * 7) >> 3);
    }
    std::vector<std::uint8_t> whole(3 * y.size()), single(3 * y.size());
    ycc_to_rgb_batch(y, cb, cr, whole);
    for (std::size_t i = 0; i < y.size(); ++i)
      ycc_to_rgb_batch({&y[i], 1}, {&cb[i], 1}, {&cr[i], 1}, {&single[3 * i], 3});
    ASSERT_EQ(whole, single) << luma;
  }
}

// Wide rows go through the lane form of the triangle filters.
TEST(JpegUpsampleLanes, WideRowsFollowTheFormula) {
  std::mt19937 rng(9);
  const std::uint32_t w = 37, h = 3;
  std::vector<std::uint8_t> src(w * h);
  for (auto& x : src) x = static_cast<std::uint8_t>(rng());
  src[5] = 255, src[6] = 255, src[7] = 255;
  auto px = [&](int r, int c) { return int{src[r * w + c]}; };
  const auto h2 = smooth_upsample(src, w, h, 2, 1);
  const auto hv2 = smooth_upsample(src, w, h, 2, 2);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t i = 1; i + 1 < w; ++i) {
      ASSERT_EQ(h2[r * 2 * w + 2 * i], (3 * px(r, i) + px(r, i - 1) + 1) >> 2);
      ASSERT_EQ(h2[r * 2 * w + 2 * i + 1], (3 * px(r, i) + px(r, i + 1) + 2) >> 2);
    }
  // Output row 3 is the lower row of source row 1: far row 2.
  auto c = [&](int i) { return 3 * px(1, i) + px(2, i); };
  for (std::uint32_t i = 1; i + 1 < w; ++i) {
    ASSERT_EQ(hv2[3 * 2 * w + 2 * i], (3 * c(i) + c(i - 1) + 8) >> 4);
    ASSERT_EQ(hv2[3 * 2 * w + 2 * i + 1], (3 * c(i) + c(i + 1) + 7) >> 4);
  }
}

struct UpsampleCase {
  const char* name;
  std::uint32_t w, h, fh, fv;
  std::vector<std::uint8_t> src, expect;
};

class JpegUpsample : public testing::TestWithParam<UpsampleCase> {};

TEST_P(JpegUpsample, Filters) {
  const auto& c = GetParam();
  EXPECT_EQ(smooth_upsample(c.src, c.w, c.h, c.fh, c.fv), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegUpsample,
    testing::Values(
        UpsampleCase{"copy", 2, 1, 1, 1, {7, 9}, {7, 9}},
        UpsampleCase{"h2_width1", 1, 1, 2, 1, {77}, {77, 77}},
        UpsampleCase{"h2", 2, 1, 2, 1, {0, 100}, {0, 25, 75, 100}},
        UpsampleCase{"h2_three", 3, 1, 2, 1, {10, 20, 40}, {10, 13, 17, 25, 35, 40}},
        // c = 4*s for one row: (16s+8)>>4 and (16s+7)>>4.
        UpsampleCase{"hv2_single", 1, 1, 2, 2, {9}, {9, 9, 9, 9}},
        UpsampleCase{"hv2",
                     2,
                     2,
                     2,
                     2,
                     {0, 64, 128, 255},
                     {0, 16, 48, 64, 32, 52, 92, 112, 96, 124, 179, 207, 128, 160, 223, 255}},
        UpsampleCase{"h4_replicates", 2, 1, 4, 1, {1, 2}, {1, 1, 1, 1, 2, 2, 2, 2}},
        UpsampleCase{"v2_replicates", 2, 1, 1, 2, {1, 2}, {1, 2, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegSmoothing, UniformFieldSmoothsToItself) {
  // A 3x3 grid of blocks with DC 40 everywhere.
  std::vector<std::int32_t> coefs(9 * 64, 0);
  for (int b = 0; b < 9; ++b) coefs[b * 64] = 40;
  Dequant q{};
  q.fill(16);
  for (std::uint32_t by = 0; by < 3; ++by)
    for (std::uint32_t bx = 0; bx < 3; ++bx) {
      std::int32_t out[64];
      smooth_dc_block(coefs.data(), 3, 3, bx, by, q, out);
      EXPECT_EQ(out[0], 40);
      for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << i;
    }
}

TEST(JpegSmoothing, PredictionRoundsAwayFromZeroAndSkipsZeroQuant) {
  EXPECT_EQ(smoothing_prediction(128 * 3, 3), 1);    // (384+384)/768
  EXPECT_EQ(smoothing_prediction(127 * 3, 3), 0);
  EXPECT_EQ(smoothing_prediction(-128 * 3, 3), -1);
  EXPECT_EQ(smoothing_prediction(-127 * 3, 3), 0);
  EXPECT_EQ(smoothing_prediction(1 << 20, 0), 0);
  // One row of blocks with DC 0, 10, 20, 30, 40: rows clamp to it, so the
  // column sums of the first horizontal weights apply: -11, 62, 0, -62, 11.
  std::vector<std::int32_t> coefs(5 * 64, 0);
  for (int b = 0; b < 5; ++b) coefs[b * 64] = b * 10;
  Dequant q{};
  q.fill(1);
  std::int32_t out[64];
  smooth_dc_block(coefs.data(), 5, 1, 2, 0, q, out);
  EXPECT_EQ(out[1], -3);  // S = -800: -((128 + 800) / 256)
  EXPECT_EQ(out[0], 20);
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_kernels_test
