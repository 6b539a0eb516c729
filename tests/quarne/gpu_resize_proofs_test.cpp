// The host's exactness proofs of float and 16-bit GPU resizes: the exact
// arithmetic against real double accumulation, the choice of proof per
// image, the integer stores and the replay bounds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/exact_arith.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/resample/boxed.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

namespace rs = quarne::resample;

using raster::testing::f32_word;

// A random f32 with the classes that break naive emulation.
std::uint32_t random_sample(std::mt19937_64& g) {
  switch (g() % 10) {
    case 0: return static_cast<std::uint32_t>(g()) & 0x807fffffu;  // subnormal or zero
    case 1: return f32_word(std::ldexp(1.0f + (g() % 1000) / 1000.0f, 100 + int(g() % 28)) *
                        (g() % 2 ? -1.0f : 1.0f));  // near overflow
    case 2: return f32_word(1.0f + static_cast<float>(g() % 3));  // cancellation prone
    case 3: return f32_word(-(1.0f + static_cast<float>(g() % 3)));
    default: {
      const std::uint32_t e = 1 + static_cast<std::uint32_t>(g() % 254);
      return (static_cast<std::uint32_t>(g()) & 0x807fffffu) | (e << 23);
    }
  }
}

double random_weight(std::mt19937_64& g) {
  switch (g() % 6) {
    case 0: return 0.0;
    case 1: return std::ldexp(1.0, -int(g() % 60));
    case 2: return -static_cast<double>(g() % 1000) / 997.0;
    default: return static_cast<double>(g() % 100000) / 65536.0 + 1e-9;
  }
}

// The CPU's own accumulation of one window.
std::uint32_t reference(const std::vector<std::uint32_t>& s, const std::vector<double>& w,
                        bool horizontal) {
  std::vector<float> f(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) f[k] = std::bit_cast<float>(s[k]);
  const double sum = horizontal ? rs::f32_horizontal_sum(f.data(), w, f.size())
                                : rs::f32_vertical_sum(f.data(), 1, w, f.size());
  return f32_word(static_cast<float>(sum));
}

// Emulated ordered accumulation of finite samples.
std::uint32_t emulated(const std::vector<std::uint32_t>& s, const std::vector<double>& w,
                       bool horizontal) {
  const std::size_t separate = horizontal ? s.size() - s.size() % 16 : 0;
  std::uint64_t state = 0;
  for (std::size_t k = 0; k < s.size(); ++k)
    state = gpu_f64_ordered_add_product(state, exact_product(s[k], w[k]), k < separate);
  return gpu_f64_ordered_state_to_f32(state);
}

TEST(GpuResizeProofs, OrderedEmulationMatchesDoubleAccumulation) {
  std::mt19937_64 g(20261213);
  int compared = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    const std::size_t n = 1 + g() % 40;
    std::vector<std::uint32_t> s(n);
    std::vector<double> w(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = random_sample(g), w[k] = random_weight(g);
    // Every tenth window carries an infinity or a NaN payload, which the
    // replay hands to the special-value rule.
    const bool special = trial % 10 == 0;
    if (special) s[g() % n] = g() % 2 ? 0x7f800000u | (g() % 2 << 31) : 0xffa00003u;
    rs::FilterCoeffsF64 c;
    c.first_tap = {0};
    c.tap_count = {n};
    c.weights = {w};
    for (const bool horizontal : {true, false}) {
      const std::uint32_t ref = reference(s, w, horizontal);
      const auto replay = gpu_resize_f64_sample_bits(
          WordReplay::Ordered, s, horizontal ? n : 1, horizontal ? 1 : n, c, horizontal, 0, 0);
      if (replay) {
        EXPECT_EQ(*replay, ref);
      }
      if (special) continue;
      ASSERT_TRUE(replay) << "trial " << trial;
      ASSERT_EQ(emulated(s, w, horizontal), ref) << "trial " << trial << " taps " << n;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 10800);
}

// The five filters' real tables on random rows, with specials mixed in: the
// f64 and ordered replays never accept a word the CPU would not store.
TEST(GpuResizeProofs, ReplaysAgreeWithCpuOnFilterTables) {
  std::mt19937_64 g(7);
  const ResampleFilter filters[] = {ResampleFilter::Box, ResampleFilter::Bilinear,
                                    ResampleFilter::Hamming, ResampleFilter::Bicubic,
                                    ResampleFilter::Lanczos};
  const std::uint32_t specials[] = {0x7f800000u, 0xff800000u, 0x7fa00001u, 0xffc01234u,
                                    0x80000000u, 0x00000001u};
  for (const auto f : filters)
    for (const std::uint32_t in : {3u, 17u, 40u}) {
      const std::uint32_t out = 1 + static_cast<std::uint32_t>(g() % 25);
      const rs::FilterSpec chosen = pool_cpu::ops::resize::f_resize_spec(f);
      auto c = rs::precompute_coeffs_f64(out, in, chosen.kernel, chosen.support);
      ASSERT_TRUE(c);
      std::vector<std::uint32_t> row(in);
      for (auto& b : row) b = g() % 8 == 0 ? specials[g() % 6] : random_sample(g);
      for (std::size_t x = 0; x < out; ++x) {
        const std::size_t n = (*c)->tap_count[x];
        std::vector<std::uint32_t> s(row.begin() + (*c)->first_tap[x],
                                     row.begin() + (*c)->first_tap[x] + n);
        const std::vector<double> w((*c)->weights[x].begin(), (*c)->weights[x].begin() + n);
        const std::uint32_t ref = reference(s, w, true);
        for (const auto how : {WordReplay::Exact, WordReplay::Ordered}) {
          if (const auto v = gpu_resize_f64_sample_bits(how, row, in, 1, **c, true, x, 0)) {
            EXPECT_EQ(*v, ref);
          }
        }
      }
    }
}

TEST(GpuResizeProofs, SpecialSamplesGiveTheCpuWord) {
  rs::FilterCoeffsF64 c;
  c.first_tap = {0};
  c.tap_count = {3};
  c.weights = {{0.25, 0.5, 0.25}};
  const std::vector<std::uint32_t> nan_row = {f32_word(1.0f), 0x7fa00001u, f32_word(2.0f)};
  EXPECT_EQ(gpu_resize_f64_sample_bits(WordReplay::Exact, nan_row, 3, 1, c, true, 0, 0),
            0x7fe00001u);
  const std::vector<std::uint32_t> inf_row = {f32_word(1.0f), 0xff800000u, f32_word(2.0f)};
  EXPECT_EQ(gpu_resize_f64_sample_bits(WordReplay::Exact, inf_row, 3, 1, c, true, 0, 0),
            0xff800000u);
  // Out of range indices are refused, not read.
  EXPECT_FALSE(gpu_resize_f64_sample_bits(WordReplay::Exact, inf_row, 3, 1, c, true, 1, 0));
  EXPECT_FALSE(gpu_resize_f64_sample_bits(WordReplay::Exact, inf_row, 3, 1, c, true, 0, 1));
}

TEST(GpuResizeProofs, RoundingToF32) {
  struct Case {
    ExactValue v;
    std::uint32_t want;
  };
  const u128 one = 1;
  const Case cases[] = {
      {{0, 0, true}, 0u},                                  // exact zero is +0
      {{(one << 24) + 1, -24, false}, f32_word(1.0f)},          // tie to even, down
      {{(one << 24) + 3, -24, false}, f32_word(1.0f) + 2},      // tie to even, up
      {{(one << 25) - 1, -24, false}, f32_word(2.0f)},          // carry raises the exponent
      {{1, 128, false}, 0x7f800000u},                       // overflow
      {{(one << 25) - 1, 104, true}, 0xff800000u},          // overflow by the carry
      {{1, -150, false}, 0u},                               // half unit ties to 0
      {{3, -150, true}, 0x80000002u},                       // 1.5 units tie to 2, sign kept
      {{1, -151, true}, 0x80000000u},                       // underflow keeps the sign
      {{(one << 24) - 1, -150, false}, 0x00800000u},        // rounds up to the smallest normal
      {{(one << 127) + 1, -277, false}, 1u},                // shift of exactly 128 bits
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_f64_u128_integer_to_f32(c.v), c.want);
  EXPECT_EQ(gpu_f64_integer_to_f32(-3, 0), f32_word(-3.0f));
  EXPECT_EQ(gpu_f64_ordered_round({1, -1075, false}), 0u);
  EXPECT_EQ(gpu_f64_ordered_round({3, -1075, false}), 2u);
  EXPECT_EQ(gpu_f64_ordered_round({1, 1024, true}), 0xfff0000000000000ull);
}

ResizeCase f_case(const std::vector<std::uint32_t>& w, std::uint32_t W, std::uint32_t H,
                  std::uint32_t tw, std::uint32_t th, ResampleFilter f) {
  return {w, W, H, tw, th, f};
}

TEST(GpuResizeProofs, DecisionTable) {
  // -0.0 is never taken by the integer, dyadic or 2:1 proofs; +0.0 is.
  std::vector<std::uint32_t> px(16, f32_word(1.0f));
  px[5] = 0x80000000u;
  for (const auto f : {ResampleFilter::Bilinear, ResampleFilter::Box}) {
    const auto r = f_case(px, 4, 4, 2, 2, f);
    EXPECT_FALSE(gpu_f_resize_integer_is_exact(r));
    EXPECT_FALSE(gpu_f_resize_dyadic_is_exact(r));
    EXPECT_FALSE(gpu_f_resize_box_half_is_exact(r));
  }
  px[5] = 0;
  EXPECT_TRUE(gpu_f_resize_box_half_is_exact(f_case(px, 4, 4, 2, 2, ResampleFilter::Box)));
  EXPECT_TRUE(gpu_f_resize_integer_is_exact(f_case(px, 4, 4, 2, 2, ResampleFilter::Box)));
  // A 2^-21 sample fails 2:1, 2^-20 passes.
  px[5] = f32_word(std::ldexp(1.0f, -21));
  EXPECT_FALSE(gpu_f_resize_box_half_is_exact(f_case(px, 4, 4, 2, 4, ResampleFilter::Box)));
  px[5] = f32_word(std::ldexp(1.0f, -20));
  EXPECT_TRUE(gpu_f_resize_box_half_is_exact(f_case(px, 4, 4, 2, 4, ResampleFilter::Box)));
  // All-1.0 bilinear upscale (two taps per pixel) is dyadic; Box 128:1 is not.
  const std::vector<std::uint32_t> ones(16, f32_word(1.0f));
  EXPECT_TRUE(gpu_f_resize_dyadic_is_exact(f_case(ones, 4, 4, 8, 8, ResampleFilter::Bilinear)));
  EXPECT_FALSE(gpu_f_resize_dyadic_is_exact(f_case(ones, 4, 4, 2, 3, ResampleFilter::Bicubic)));
  const std::vector<std::uint32_t> wide(256, f32_word(1.0f));
  EXPECT_FALSE(gpu_f_resize_dyadic_is_exact(f_case(wide, 128, 2, 1, 2, ResampleFilter::Box)));
  EXPECT_TRUE(gpu_f_resize_dyadic_is_exact(f_case(wide, 128, 2, 2, 2, ResampleFilter::Box)));
}

TEST(GpuResizeProofs, WideFiniteWindowTakesTheOrderedProof) {
  // 33 finite taps of a Box 33:1 reduction: past the exact-sum bound.
  std::mt19937_64 g(33);
  std::vector<std::uint32_t> row(33);
  for (auto& b : row) b = f32_word(static_cast<float>(g() % 1000) / 7.0f + 0.1f);
  const auto r = f_case(row, 33, 1, 1, 1, ResampleFilter::Box);
  EXPECT_FALSE(gpu_f_resize_f64_is_exact(r));
  EXPECT_TRUE(gpu_f_resize_ordered_is_exact(r));
  EXPECT_EQ(gpu_typed_resize_marker(r, Mode::F), ResizeMarker::OrderedF);
  // 32 taps still replay exactly.
  row.pop_back();
  EXPECT_TRUE(gpu_f_resize_f64_is_exact(f_case(row, 32, 1, 1, 1, ResampleFilter::Box)));
}

TEST(GpuResizeProofs, IntegerStores) {
  const u128 five = 5;
  EXPECT_EQ(gpu_i_f64_integer_to_i32({five, -1, false}), 3);
  EXPECT_EQ(gpu_i_f64_integer_to_i32({five, -1, true}), -3);
  EXPECT_EQ(gpu_i_f64_integer_to_i32({u128{1} << 31, 0, true}), INT32_MIN);
  EXPECT_FALSE(gpu_i_f64_integer_to_i32({u128{1} << 31, 0, false}));
  EXPECT_FALSE(gpu_i_f64_integer_to_i32({1, 40, false}));
  EXPECT_EQ(luma16_store_bytes(70000), (Luma16Bytes{112, 255}));
  EXPECT_EQ(luma16_store_bytes(-1), (Luma16Bytes{0, 0}));
  EXPECT_EQ(luma16_store_bytes(std::lround(-3.7)), (Luma16Bytes{0, 0}));
  EXPECT_EQ(luma16_store_bytes(258), (Luma16Bytes{2, 1}));
}

TEST(GpuResizeProofs, IntegerAndLuma16Resizes) {
  // An "I" Box halving replays. In a bilinear 3 -> 2 column the CPU's fused
  // sum of 3 x 0.625 + 7 x 0.37499999999999994 rounds up to 4.5 and stores 5,
  // the exact sum stores 4: not proven.
  std::vector<std::uint32_t> iw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(gpu_i_resize_f64_is_exact(f_case(iw, 4, 4, 2, 2, ResampleFilter::Box)));
  EXPECT_EQ(gpu_typed_resize_marker(f_case(iw, 4, 4, 2, 2, ResampleFilter::Box), Mode::I),
            ResizeMarker::ExactI);
  iw.resize(12);
  EXPECT_FALSE(gpu_i_resize_f64_is_exact(f_case(iw, 4, 3, 3, 2, ResampleFilter::Bilinear)));
  std::vector<std::uint32_t> big(12, static_cast<std::uint32_t>(INT32_MAX));
  big[1] = 0;
  EXPECT_FALSE(gpu_i_resize_f64_is_exact(f_case(big, 4, 3, 5, 3, ResampleFilter::Bicubic)));
  // 16-bit grey: plain values replay; an overshoot past 65535 is not taken,
  // since the shader's byte store would not clamp as the CPU does.
  const std::vector<std::uint16_t> l16 = {0, 65535, 0, 65535, 0, 65535, 0, 65535};
  EXPECT_TRUE(gpu_luma16_resize_f64_is_exact(l16, 8, 1, 3, 1, ResampleFilter::Bilinear, Mode::I16B));
  EXPECT_FALSE(gpu_luma16_resize_f64_is_exact(l16, 8, 1, 13, 1, ResampleFilter::Bicubic, Mode::I16));
  EXPECT_FALSE(gpu_luma16_resize_f64_is_exact(l16, 8, 1, 3, 1, ResampleFilter::Bilinear, Mode::L));
}

TEST(GpuResizeProofs, ConstantThumbnail) {
  const std::vector<std::uint32_t> small(150 * 150, f32_word(3.0f));
  EXPECT_TRUE(gpu_f_thumbnail_constant_is_exact(small, 150, 150, 100, 100));
  const std::vector<std::uint32_t> large(1000 * 1000, f32_word(3.0f));
  EXPECT_FALSE(gpu_f_thumbnail_constant_is_exact(large, 1000, 1000, 100, 100));
  const std::vector<std::uint32_t> zeros(1000 * 1000, 0u);
  EXPECT_TRUE(gpu_f_thumbnail_constant_is_exact(zeros, 1000, 1000, 100, 100));
  const std::vector<std::uint32_t> neg(4, 0x80000000u);
  EXPECT_FALSE(gpu_f_thumbnail_constant_is_exact(neg, 2, 2, 1, 1));
}

TEST(GpuResizeProofs, ReplayBounds) {
  // A pass past 2^24 outputs is not replayed: 1 x 2 upscaled to 2^23 + 1 by 2.
  const std::vector<std::uint32_t> two = {f32_word(1.0f), f32_word(2.0f)};
  rs::FilterCoeffsF64 c;
  const std::size_t outs = (std::size_t{1} << 24) + 1;
  c.first_tap.assign(outs, 0);
  c.tap_count.assign(outs, 1);
  c.weights.assign(outs, std::vector<double>{1.0});
  EXPECT_FALSE(gpu_resize_f64_pass_bits(WordReplay::Exact, two, 1, 2, c, true));
  EXPECT_FALSE(gpu_resize_f64_pass_bits(WordReplay::Ordered, two, 1, 2, c, true));
  EXPECT_FALSE(gpu_typed_resize_marker(f_case(two, 2, 1, 1 << 12, (1 << 12) + 1,
                                              ResampleFilter::Bilinear), Mode::F));
  // A window past 32 finite taps is left to the ordered replay.
  rs::FilterCoeffsF64 wide;
  wide.first_tap = {0};
  wide.tap_count = {33};
  wide.weights = {std::vector<double>(33, 1.0 / 33)};
  const std::vector<std::uint32_t> row(33, f32_word(1.5f));
  EXPECT_FALSE(gpu_resize_f64_sample_bits(WordReplay::Exact, row, 33, 1, wide, true, 0, 0));
  EXPECT_TRUE(gpu_resize_f64_sample_bits(WordReplay::Ordered, row, 33, 1, wide, true, 0, 0));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
