// The GPU resize coefficient words: built from the CPU resampler's own
// tables, decoded back to them bit for bit, and every shader limit checked.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_gpu {
namespace {

// Builds resize coefficient tables, flattens them into 32-bit shader words and compares those
// words with hand-written values or with the CPU's own tables. A flat table starts with three
// words per output pixel: first tap, tap count, and an offset into the weight block that follows.
// Fixed-point weights take one word each and doubles take four, which decode_f64 turns back into a
// double. The hand-made tables probe the size, shape and range limits, and the last test runs
// random axes through both encodings.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

// A one-pixel fixed table with the given weights.
FilterCoeffs one_pixel(std::vector<std::int64_t> weights) {
  // tap_count reads weights.size() before the move below empties the vector, so these assignments
  // must keep their order.
  FilterCoeffs c;
  c.first_tap = {0};
  c.tap_count = {weights.size()};
  c.weight_offset = {0};
  c.weights = std::move(weights);
  return c;
}

// The double a four-word group stands for.
double decode_f64(const std::uint32_t* g) {
  // The words are the low and high halves of the significand, a signed power of two and a sign
  // flag. For {0, 0x100000, -53, 1} the significand is 2^52, so the result is -(2^52 × 2^-53) =
  // -0.5.
  const std::uint64_t significand = g[0] | (std::uint64_t{g[1]} << 32);
  const double magnitude =
      std::ldexp(static_cast<double>(significand), static_cast<std::int32_t>(g[2]));
  return g[3] ? -magnitude : magnitude;
}

TEST(GpuResizeCoeffs, NearestTablesAreTheCpuWalk) {
  const auto t = gpu_resize_coefficients(2, 5, ResampleFilter::Nearest);
  ASSERT_TRUE(t);
  // Pixel centres land at 0.5 × 2.5 = 1.25 and 1.5 × 2.5 = 3.75, which truncate to 1 and 3.
  EXPECT_EQ((*t)->first_tap, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ((*t)->weights, (std::vector<std::int64_t>{4'194'304, 4'194'304}));
  EXPECT_EQ(*encode_resize_coeffs(**t),
            (CoeffWords{1, 1, 0, 3, 1, 1, 4'194'304, 4'194'304}));
  EXPECT_EQ((*gpu_resize_coefficients(4, 1, ResampleFilter::Nearest))->first_tap,
            (std::vector<std::size_t>(4, 0)));
  // Zero output pixels give a valid empty table of zero words, not an error.
  const auto empty = gpu_resize_coefficients(0, 5, ResampleFilter::Nearest);
  EXPECT_TRUE((*empty)->first_tap.empty());
  EXPECT_EQ(*resize_coeff_word_count(**empty), 0u);
  // Fit's nearest samples the narrowed box [1, 4) of a 5-pixel axis.
  EXPECT_EQ(gpu_fit_nearest_coefficients(3, 5, 1.0, 4.0).first_tap,
            (std::vector<std::size_t>{1, 2, 3}));
  // At the exact half-way position 3.0 the stepped sum lands just below
  // (index 2), where "I" computes each position whole (index 3).
  EXPECT_EQ((*gpu_resize_coefficients(6, 4, ResampleFilter::Nearest))->first_tap,
            (std::vector<std::size_t>{0, 1, 1, 2, 2, 3}));
  // The last argument selects the whole computation. Output pixel 4 is the one that differs: 4.5 ×
  // 4 / 6 is exactly 3.0.
  EXPECT_EQ((*gpu_resize_coefficients(6, 4, ResampleFilter::Nearest, true))->first_tap,
            (std::vector<std::size_t>{0, 1, 1, 2, 3, 3}));
}

TEST(GpuResizeCoeffs, FixedLimits) {
  // The largest weight that fits: 8,413,280 × 255 + 2^21 = 2,147,483,552, just under 2^31.
  EXPECT_EQ(*resize_coeff_word_count(one_pixel({8'413'280})), 4u);
  // The limit counts magnitudes. A signed sum would shrink with the extra -1 and pass.
  EXPECT_EQ(error_of(resize_coeff_word_count(one_pixel({8'413'280, -1}))),
            "GPU resize accumulator exceeds signed shader limits");
  EXPECT_EQ(error_of(resize_coeff_word_count(one_pixel({std::int64_t{1} << 31}))),
            "GPU resize coefficient exceeds signed shader limits");
  // Unlike +2^31, this value fits a signed 32-bit word, so it gets past the coefficient check and
  // fails on the accumulator instead.
  EXPECT_EQ(error_of(resize_coeff_word_count(one_pixel({-(std::int64_t{1} << 31)}))),
            "GPU resize accumulator exceeds signed shader limits");
  FilterCoeffs bad = one_pixel({1, 2});
  // Two taps from offset 1 would end at 3, past the two stored weights. A malformed table is an
  // InternalError.
  bad.weight_offset = {1};
  const auto shape = resize_coeff_word_count(bad);
  EXPECT_EQ(shape.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(shape.error().message, "GPU resize coefficient table shape is invalid");
  FilterCoeffs far = one_pixel({1});
  // One past the largest 32-bit index; cut to a word it would silently become tap 0.
  far.first_tap = {std::size_t{1} << 32};
  EXPECT_EQ(error_of(encode_resize_coeffs(far)),
            "GPU resize coefficient metadata exceeds shader limits");
  // Negative weights keep their two's-complement bits.
  EXPECT_EQ(*encode_resize_coeffs(one_pixel({-3, 5})), (CoeffWords{0, 2, 0, 0xFFFFFFFDu, 5}));
}

TEST(GpuResizeCoeffs, F64WeightWords) {
  FilterCoeffsF64 c;
  c.first_tap = {2, 7};
  c.tap_count = {2, 1};
  c.weights = {{1.0, -0.5}, {-0.0}};
  const auto words = encode_resize_coeffs_f64(c);
  ASSERT_TRUE(words);
  // The second pixel's offset is 8 because offsets count words, and the first pixel's two weights
  // take four each. The -0.0 weight becomes four zero words, losing its sign.
  EXPECT_EQ(*words, (CoeffWords{2, 2, 0, 7, 1, 8,                            //
                                0, 0x100000, static_cast<std::uint32_t>(-52), 0,  //
                                0, 0x100000, static_cast<std::uint32_t>(-53), 1,  //
                                0, 0, 0, 0}));
  EXPECT_EQ(*resize_coeff_word_count_f64(c), words->size());
  // Nonzero but subnormal, so it is refused, whereas zero above is accepted.
  c.weights[1][0] = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(error_of(encode_resize_coeffs_f64(c)),
            "GPU resize f64 coefficient is not a finite normal value");
  // tap_count still says 1 for this pixel, so the row and its count disagree.
  c.weights[1] = {};
  EXPECT_EQ(resize_coeff_word_count_f64(c).error().kind, ZudError::Kind::InternalError);
}

TEST(GpuResizeCoeffs, CompactBoxAxis) {
  // Input size comes first here, the reverse of gpu_resize_coefficients. Both pixels have offset 0
  // and share a single weight group, 2^52 × 2^-75 = 1/8,388,608.
  const auto two = encode_resize_compact_box_axis(16'777'216, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (CoeffWords{0, 8'388'608, 0, 8'388'608, 8'388'608, 0,  //
                              0, 0x100000, static_cast<std::uint32_t>(-75), 0}));
  // 16,777,216 does not divide evenly by 3, so no single tap count and weight could serve all the
  // pixels.
  const auto three = encode_resize_compact_box_axis(16'777'216, 3);
  EXPECT_EQ(three.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(three.error().message, "GPU compact Box coefficient geometry is invalid");
  // This divides evenly, but its window is one tap shorter than the accepted one above.
  EXPECT_EQ(error_of(encode_resize_compact_box_axis(8'388'607, 1)),
            "GPU compact Box coefficient geometry is invalid");
}

TEST(GpuResizeCoeffs, AppendedRangesAndFailedEncodings) {
  WordArena arena = {9};
  const FilterCoeffs h = one_pixel({4'194'304});  // 4 words
  const FilterCoeffs v = one_pixel({1, 2, 3});    // 6 words
  // The base of 100 is in words while the returned ranges are in bytes, hence the 400 below.
  const auto r = append_resize_coeff_ranges(arena, 100, h, v, 16);
  ASSERT_TRUE(r);
  // Horizontal at word 4 (16 bytes), padded to 16 bytes; vertical after it, padded to 32.
  EXPECT_EQ(*r, (CoeffRanges{400 + 16, 16, 400 + 32, 32}));
  EXPECT_EQ(arena.size(), 16u);
  EXPECT_EQ(arena[8], 0u);
  // Three header words, then the third vertical weight.
  EXPECT_EQ(arena[8 + 5], 3u);
  // The vertical table fails: nothing is appended.
  const auto bad = append_resize_coeff_ranges(arena, 0, h, one_pixel({std::int64_t{1} << 31}), 4);
  EXPECT_EQ(error_of(bad), "GPU resize coefficient exceeds signed shader limits");
  EXPECT_EQ(arena.size(), 16u);
}

TEST(GpuResizeCoeffs, TilesPremultiplyAndSafety) {
  FilterCoeffsF64 wide;
  wide.first_tap = {0};
  // The table is small, 3 + 4 × 16,385 words, so it is the tap count that demands tiles: 16,384
  // taps pass below.
  wide.tap_count = {16'385};
  wide.weights = {std::vector<double>(16'385, 1.0 / 16'385)};
  EXPECT_TRUE(gpu_f_resize_coefficients_need_tiles(wide));
  // Exactly 128 MiB: 512 pixels of 16,383 or 16,384 taps make 3 × 512 +
  // 4 × 8,388,224 = 33,554,432 words. One more (empty) pixel goes over.
  FilterCoeffsF64 big;
  for (std::size_t i = 0; i < 512; ++i) {
    const std::size_t taps = i < 128 ? 16'384 : 16'383;
    big.first_tap.push_back(0);
    big.tap_count.push_back(taps);
    big.weights.emplace_back(taps, 0.5);
  }
  EXPECT_EQ(*resize_coeff_word_count_f64(big), 33'554'432u);
  EXPECT_FALSE(gpu_f_resize_coefficients_need_tiles(big));
  // Even with no taps the pixel adds three header words, giving 33,554,435.
  big.first_tap.push_back(0);
  big.tap_count.push_back(0);
  big.weights.emplace_back();
  EXPECT_TRUE(gpu_f_resize_coefficients_need_tiles(big));

  EXPECT_TRUE(gpu_resize_should_premultiply(0, Mode::LA, ResampleFilter::Bilinear));
  EXPECT_FALSE(gpu_resize_should_premultiply(1, Mode::La, ResampleFilter::Nearest));
  // "La" samples are premultiplied already: the CPU filters them as they are.
  EXPECT_FALSE(gpu_resize_should_premultiply(1, Mode::La, ResampleFilter::Bilinear));
  EXPECT_FALSE(gpu_resize_should_premultiply(3, Mode::RGBa, ResampleFilter::Bicubic));
  // A missing mode is not taken as premultiplied already.
  EXPECT_TRUE(gpu_resize_should_premultiply(3, std::nullopt, ResampleFilter::Box));

  EXPECT_TRUE(gpu_resize_coefficients_are_safe(ResampleFilter::Lanczos, 640, 480, 33, 17));
  EXPECT_FALSE(gpu_resize_coefficients_are_safe(ResampleFilter::Lanczos, 640, 480, 0, 17));
}

TEST(GpuResizeCoeffs, FitTables) {
  // Bleed 0.5 counts as none; a 2:1 target on a square crops the height.
  const auto fit = gpu_fit_coefficients(100, 100, 50, 25, ResampleFilter::Bilinear, 0.5, 0.5, 0.5);
  // The outer result reports failure and the inner one says whether there is a fit at all. The
  // zero size and NaN centring below succeed with an empty inner value.
  ASSERT_TRUE(fit && *fit);
  const auto boxed = gpu_resize_boxed_coefficients(100, 100, 50, 25, FloatBox{0, 25, 100, 75},
                                                   ResampleFilter::Bilinear);
  ASSERT_TRUE(boxed);
  EXPECT_EQ((*fit)->second.first_tap, boxed->second.first_tap);
  EXPECT_EQ((*fit)->second.weights, boxed->second.weights);
  EXPECT_EQ((*fit)->first.weights, boxed->first.weights);
  EXPECT_FALSE(*gpu_fit_coefficients(0, 100, 50, 25, ResampleFilter::Bilinear, 0, 0.5, 0.5));
  EXPECT_FALSE(*gpu_fit_coefficients(100, 100, 50, 25, ResampleFilter::Bilinear, 0,
                                     std::nan(""), 0.5));
}

// For random axes and every filter, the fixed words decode to the CPU's own
// cached table and the f64 words to the CPU's double weights, bit for bit.
TEST(GpuResizeCoeffs, WordsDecodeToTheCpuTables) {
  std::mt19937 rng(73);
  // Starting at 1 keeps empty axes out, so each table has at least one pixel.
  std::uniform_int_distribution<std::uint32_t> size(1, 700);
  const ResampleFilter filters[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic,
                                    ResampleFilter::Lanczos, ResampleFilter::Box,
                                    ResampleFilter::Hamming};
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t in = size(rng), out = size(rng);
    for (ResampleFilter f : filters) {
      SCOPED_TRACE(::testing::Message() << in << " -> " << out << " filter " << int(f));
      const auto cpu = resample::precompute_coeffs(out, in, f);
      const auto gpu = gpu_resize_coefficients(out, in, f);
      ASSERT_TRUE(cpu && gpu);
      const auto words = encode_resize_coeffs(**gpu);
      ASSERT_TRUE(words);
      const FilterCoeffs& c = **cpu;
      ASSERT_EQ(words->size(), 3 * out + c.weights.size());
      for (std::uint32_t i = 0; i < out; ++i) {
        ASSERT_EQ((*words)[3 * i], c.first_tap[i]);
        ASSERT_EQ((*words)[3 * i + 1], c.tap_count[i]);
        // The header offset is relative to the weight block at 3 × out. The cast to signed
        // restores negative weights.
        for (std::size_t t = 0; t < c.tap_count[i]; ++t)
          ASSERT_EQ(static_cast<std::int32_t>((*words)[3 * out + (*words)[3 * i + 2] + t]),
                    c.weights[c.weight_offset[i] + t]);
      }
      const resample::FilterSpec shape = resample::filter_spec(f);
      const auto cpu64 = resample::precompute_coeffs_f64(out, in, shape.kernel, shape.support);
      ASSERT_TRUE(cpu64);
      const auto w64 = encode_resize_coeffs_f64(**cpu64);
      ASSERT_TRUE(w64);
      for (std::uint32_t i = 0; i < out; ++i) {
        ASSERT_EQ((*w64)[3 * i], (*cpu64)->first_tap[i]);
        const std::uint32_t* group = w64->data() + 3 * out + (*w64)[3 * i + 2];
        // Comparing bits catches a wrong zero sign, which == would miss. CPU zeros are first made
        // +0.0, since the encoding drops the sign of -0.0.
        for (std::size_t t = 0; t < (*cpu64)->tap_count[i]; ++t)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(decode_f64(group + 4 * t)),
                    std::bit_cast<std::uint64_t>((*cpu64)->weights[i][t] == 0.0
                                                     ? 0.0
                                                     : (*cpu64)->weights[i][t]));
      }
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
