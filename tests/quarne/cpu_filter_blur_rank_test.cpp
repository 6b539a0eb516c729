// Box and gaussian blurs and the rank filters against direct models:
// window sums written out for every sample, and sorted clamped windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_test_util.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/compute/pool_cpu/ops/rank_filter.h"

namespace quarne::compute::pool_cpu::ops::filter {
namespace {

using testing::bytes_of;
using testing::img8;
using testing::ok;

// The seed fixes the sequence, so a failing case can be repeated with the same bytes. The
// distribution works on int because the standard does not allow an 8-bit type there. A hi below
// 255 forces many equal samples: hi = 40 leaves 41 possible values.
std::vector<std::uint8_t> bytes_up_to(std::size_t n, unsigned seed, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, hi);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  return v;
}

// Repeats the edge samples: for n = 10, position -3 gives 0 and position 12 gives 9. The position
// is signed because windows start before 0. n must be at least 1, or the upper bound would fall
// below the lower one.
std::size_t clampi(std::int64_t v, std::size_t n) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(n) - 1));
}

// One box pass along rows (horizontal) or columns, every window summed anew.
std::vector<std::uint8_t> model_pass(const std::vector<std::uint8_t>& s, std::size_t w,
                                     std::size_t h, std::size_t c, bool horizontal, float radius) {
  // The weights come from the library's own box_params, so this model checks the summing and the
  // clamping but not the weights themselves; ExtendedRadiiAndWeights pins those by value.
  const BoxParams p = box_params(radius);
  std::vector<std::uint8_t> d(s.size());
  const std::size_t count = horizontal ? w : h;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t l = 0; l < c; ++l) {
        const std::int64_t pos = horizontal ? x : y;
        // Reads position k of the current row or column in the same channel. Clamping here lets
        // the window run past both ends without a special case for the edges.
        auto at = [&](std::int64_t k) -> std::uint32_t {
          const std::size_t q = clampi(k, count);
          return horizontal ? s[(y * w + q) * c + l] : s[(q * w + x) * c + l];
        };
        // 32 bits are enough: with weights that add up to 16777216, the largest total is 255 *
        // 16777216 + 8388608 = 4286578688, still below 2^32.
        std::uint32_t sum = 0;
        for (std::int64_t k = pos - p.r; k <= pos + p.r; ++k) sum += at(k);
        // Fixed point with 24 fraction bits; 8388608 is one half, so the shift rounds to nearest.
        // For radius 0.5 and samples 10, 20, 31 the total is 20 / 2 + 41 / 4 + 1 / 2 = 20.75,
        // which is cut to 20.
        d[(y * w + x) * c + l] = static_cast<std::uint8_t>(
            (sum * p.w + (at(pos - p.r - 1) + at(pos + p.r + 1)) * p.e + 8388608u) >> 24);
      }
  return d;
}

// All row passes run before the column passes. Each pass rounds to bytes, so another order could
// change the result by a step. s is taken by value and serves as the buffer that feeds one pass
// into the next.
std::vector<std::uint8_t> model_blur(std::vector<std::uint8_t> s, std::size_t w, std::size_t h,
                                     std::size_t c, int passes, float rx, float ry) {
  for (int i = 0; i < passes; ++i) s = model_pass(s, w, h, c, true, rx);
  for (int i = 0; i < passes; ++i) s = model_pass(s, w, h, c, false, ry);
  return s;
}

TEST(Blur, ExtendedRadiiAndWeights) {
  // Compared exactly, not within a tolerance: a radius one float step away can give other integer
  // weights and so other bytes. The value for 3 is the one the gaussian test below feeds to its
  // model.
  EXPECT_EQ(extended_box_radius(1), 0.25f);
  EXPECT_EQ(extended_box_radius(2), 1.375f);
  EXPECT_EQ(extended_box_radius(3), 2.4166667f);
  EXPECT_EQ(extended_box_radius(10), 9.475f);
  const BoxParams half = box_params(0.5f), one = box_params(1.0f), nan = box_params(NAN);
  // At radius 0.5 the centre weight and the two outer weights make 8388608 + 2 * 4194304 =
  // 16777216, a full one.
  EXPECT_EQ(std::make_tuple(half.r, half.w, half.e), std::make_tuple(0, 8388608u, 4194304u));
  // At radius 1 three samples weigh 3 * 5592405 = 16777215, one short of a full one. The rounding
  // half in the pass hides this, so a flat area of 255 stays 255.
  EXPECT_EQ(std::make_tuple(one.r, one.w, one.e), std::make_tuple(1, 5592405u, 0u));
  // NaN gives the centre no weight and each outer sample one half, which is the average checked in
  // the next test.
  EXPECT_EQ(std::make_tuple(nan.r, nan.w, nan.e), std::make_tuple(0, 0u, 8388608u));
}

TEST(Blur, PassesFollowTheWindowRule) {
  const std::size_t w = 37, h = 23;
  const auto src = bytes_up_to(w * h * 4, 9);
  const auto im = img8(w, h, 4, src);
  // Radius 0.5: (a + 2b + c + 2) >> 2 along rows, ends repeated.
  auto half = bytes_of(ok(zud_box_blur_xy(im, 1, 0.5f, 0.0f)));
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t l = 0; l < 4; ++l) {
        // At x = 0 the unsigned x - 1 wraps round, but becomes -1 again as the signed k and is
        // clamped to 0. The samples are widened to int so that the sum cannot overflow a byte.
        auto s = [&](std::int64_t k) { return int{src[(y * w + clampi(k, w)) * 4 + l]}; };
        ASSERT_EQ(half[(y * w + x) * 4 + l], (s(x - 1) + 2 * s(x) + s(x + 1) + 2) >> 2);
      }
  // A NaN radius averages the two samples just outside the window.
  auto nan = bytes_of(ok(zud_box_blur_xy(im, 1, NAN, 0.0f)));
  for (std::size_t x = 0; x < w; ++x) {
    // Just the first channel of the first row is looked at here, so no row offset is needed.
    auto s = [&](std::int64_t k) { return int{src[clampi(k, w) * 4]}; };
    ASSERT_EQ(nan[x * 4], (s(x - 1) + s(x + 1) + 1) >> 1);
  }
  struct Case {
    int passes;
    float rx, ry;
  };
  // Radii 40, 63.5 and 70 exceed both image sides (37 and 23), so those windows hang over both
  // ends at once. The other cases mix fractional radii, a zero and a negative one, and differ
  // between the axes so that swapped radii would show.
  for (Case c : {Case{1, 0, 2}, Case{2, 1.5f, 3.25f}, Case{3, 9.475f, 0.25f}, Case{1, 40, 40},
                 Case{2, 63.5f, 70}, Case{1, 0.75f, -0.25f}}) {
    EXPECT_EQ(bytes_of(ok(zud_box_blur_xy(im, c.passes, c.rx, c.ry))),
              model_blur(src, w, h, 4, c.passes, c.rx, c.ry))
        << c.rx << " " << c.ry;
  }
}

TEST(Blur, GaussianOfMinusRAndBothVerticalRoutes) {
  // 262,143 and 262,144 pixels take different vertical routes.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{511, 513}, {512, 512}}) {
    // The width doubles as the seed, so the two images hold different data.
    const auto src = bytes_up_to(w * h * 3, static_cast<unsigned>(w));
    const auto im = img8(w, h, 3, src);
    const auto got = bytes_of(ok(gaussian_blur(im, op::GaussianBlur{.radius = 3}, Mode::RGB)));
    // The first 3 is the channel count, the second the number of passes. Radius 3 must act as
    // three box passes of radius 2.4166667 on each axis.
    EXPECT_EQ(got, model_blur(src, w, h, 3, 3, 2.4166667f, 2.4166667f)) << w;
    // The sign of the radius must not matter, so the result for 3 serves as the expected value for
    // -3.
    EXPECT_EQ(bytes_of(ok(gaussian_blur(im, op::GaussianBlur{.radius = -3}, Mode::RGB))), got);
  }
}

TEST(Blur, CopiesWhereNothingChanges) {
  const auto src = bytes_up_to(10 * 7 * 2, 4);
  const auto im = img8(10, 7, 2, src);
  // Three ways to ask for no change: a negative zero radius, a zero radius, and a radius of 3 with
  // zero passes. The last one must copy although its radii are not zero.
  for (const PipelineOp& op : {PipelineOp(op::GaussianBlur{.radius = -0.0f}), PipelineOp(op::BoxBlur{.radius = 0}),
                               PipelineOp(op::BoxBlurSeparable{.radius_x = 3, .radius_y = 3, .passes = 0})}) {
    // Each entry accepts its own kinds of operation, so the entry is chosen from what the op
    // holds.
    auto out = ok(op.is<op::GaussianBlur>() ? gaussian_blur(im, op, Mode::LA) : box_blur(im, op, Mode::LA));
    EXPECT_EQ(bytes_of(out), src);
    // Equal bytes alone would not reveal a two-channel image that came back under another pixel
    // type.
    EXPECT_EQ(out.variant(), raster::DynamicVariant::ImageLumaA8);
  }
  // A single column keeps its values along rows.
  const auto column = bytes_up_to(9, 5);
  // With width 1 every clamped position in a row is the same sample, so averaging over radius 4
  // must return that sample even after rounding.
  EXPECT_EQ(bytes_of(ok(zud_box_blur_xy(img8(1, 9, 1, column), 1, 4, 0))), column);
}

// ---- rank filters ----

// The rank-t sample of every clamped window, repeats counted as they occur.
std::vector<std::uint8_t> model_rank(const std::vector<std::uint8_t>& s, std::size_t w,
                                     std::size_t h, std::size_t c, std::uint32_t size,
                                     std::uint32_t t) {
  // size is odd, so the window reaches half samples to either side: 5 gives offsets -2 to 2.
  const std::int64_t half = size / 2;
  std::vector<std::uint8_t> d(s.size());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t l = 0; l < c; ++l) {
        // Multiplicity of each row and column, counted offset by offset.
        std::vector<std::uint64_t> rows(h, 0), cols(w, 0);
        // At y = 0 with half = 1 the offsets -1, 0, 1 clamp to rows 0, 0, 1, so row 0 counts twice
        // and row 1 once.
        for (std::int64_t k = -half; k <= half; ++k) {
          ++rows[clampi(static_cast<std::int64_t>(y) + k, h)];
          ++cols[clampi(static_cast<std::int64_t>(x) + k, w)];
        }
        // A source sample occurs in the window rows[r] * cols[q] times. Adding that product avoids
        // visiting each window position, which for size 65535 would be over four billion per
        // sample.
        std::uint64_t hist[256] = {};
        for (std::size_t r = 0; r < h; ++r)
          for (std::size_t q = 0; q < w; ++q) hist[s[(r * w + q) * c + l]] += rows[r] * cols[q];
        std::uint64_t seen = 0;
        int v = 0;
        // t counts from zero, so the answer is the first value whose running count exceeds t. With
        // 10 four times and 12 five times, t = 4 passes over 10 (count 4) and stops at 12 (count
        // 9). Value 255 needs no test: if nothing below it stopped the loop, it is the answer,
        // provided t is less than size * size.
        for (; v < 255; ++v) {
          seen += hist[v];
          if (seen > t) break;
        }
        d[(y * w + x) * c + l] = static_cast<std::uint8_t>(v);
      }
  return d;
}

TEST(RankFilter, BytesEqualTheClampedWindowModel) {
  struct Case {
    std::uint32_t w, h, c, size, rank;
  };
  // Rank 0 is the minimum, size * size - 1 the maximum, and the middle rank the median: for size
  // 65535 that is (65535 * 65535 - 1) / 2 = 2147418112. Sizes 41 and 65535 are wider than their
  // images, so each window repeats edge samples. In the wide group, widths 67, 68 and 69 at size 5
  // leave 63, 64 and 65 interior bytes.
  for (Case k : {Case{13, 11, 1, 3, 4}, Case{75, 9, 4, 3, 4}, Case{70, 6, 3, 3, 2},
                 Case{9, 8, 4, 3, 0}, Case{9, 8, 2, 3, 8},
                 Case{512, 6, 2, 5, 0}, Case{513, 6, 2, 5, 0}, Case{6, 513, 1, 5, 24},
                 Case{512, 5, 1, 5, 24}, Case{11, 10, 3, 5, 7}, Case{12, 9, 4, 7, 30},
                 Case{20, 17, 4, 9, 40}, Case{7, 6, 3, 41, 900}, Case{8, 5, 2, 65535, 2147418112u},
                 Case{6, 4, 1, 65535, 0},
                 // Rows wide enough for the selection networks: just short
                 // of one block of interior bytes, exactly one, and more
                 // with a last block overlapping its neighbour.
                 Case{67, 7, 1, 5, 12}, Case{68, 7, 1, 5, 12}, Case{69, 6, 1, 5, 3},
                 Case{150, 9, 3, 5, 12}, Case{97, 8, 4, 5, 1}, Case{83, 10, 2, 5, 23},
                 Case{90, 11, 3, 7, 24}, Case{77, 9, 1, 7, 47}, Case{120, 8, 4, 7, 5}}) {
    // Few distinct values make ties and repeats common.
    const auto src = bytes_up_to(std::size_t{k.w} * k.h * k.c, k.w * 31 + k.size, k.size == 3 ? 255 : 40);
    // The same mode goes with one to four channels; the expected bytes follow from the image's
    // channel count alone.
    auto got = ok(rank_filter_impl(img8(k.w, k.h, k.c, src), k.size, k.rank, Mode::RGB));
    // The model needs a rank inside the window, hence the cap, computed in 64 bits.
    EXPECT_EQ(bytes_of(got), model_rank(src, k.w, k.h, k.c, k.size,
                                        std::min<std::uint64_t>(k.rank, std::uint64_t{k.size} * k.size - 1)))
        << k.w << "x" << k.h << " size " << k.size << " rank " << k.rank;
  }
}

// The float tests store one float per pixel in the four bytes of a four-channel image, in the
// machine's own byte order.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Byte 16 is where pixel 4 starts, the centre of a 3 by 3 image. It is the one pixel there whose
// window needs no clamping, so its gather order can be read off the source list.
std::uint32_t centre_bits(const raster::DynamicImage& im) {
  std::uint32_t bits;
  std::memcpy(&bits, im.as_bytes().data() + 16, 4);
  return bits;
}

// Bits are compared because +0.0f == -0.0f holds for floats and would hide a wrong zero.
std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(RankFilter, FloatWindowsKeepNanAndSignedZeroOrder) {
  // Windows are gathered top row first. NaNs stay where they were gathered;
  // the runs between them are sorted:
  // 5 NaN 1 3 4 NaN 0 2 9.
  const float nan = NAN;
  const auto with_nan = img8(3, 3, 4, float_bytes({5, nan, 3, 1, 4, nan, 2, 0, 9}));
  struct Case {
    std::uint32_t rank;
    float want;
  };
  // Ranks index the list above from zero: 4 gives 4, 1 gives NaN, 6 gives 0 and 8 gives 9. Rank 6
  // shows that the runs are not merged, since a full sort would put 0 first.
  for (Case c : {Case{4, 4}, Case{1, nan}, Case{6, 0}, Case{8, 9}}) {
    const auto out = ok(rank_filter_impl(with_nan, 3, c.rank, Mode::F));
    // A NaN has many bit patterns, so it is checked by kind and not by its bits.
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(std::bit_cast<float>(centre_bits(out))));
    else EXPECT_EQ(centre_bits(out), bits_of(c.want)) << c.rank;
  }
  // Zeros compare equal and keep their gather order:
  // -1, then +0 -0 -0 +0.
  const auto zeros = img8(3, 3, 4, float_bytes({+0.0f, 3, 4, -1, -0.0f, 2, -0.0f, 1, +0.0f}));
  for (auto [rank, want] : {std::pair<std::uint32_t, float>{1, +0.0f}, {2, -0.0f}, {3, -0.0f}, {4, +0.0f}})
    EXPECT_EQ(centre_bits(ok(rank_filter_impl(zeros, 3, rank, Mode::F))), bits_of(want)) << rank;
}

TEST(RankFilter, FloatWindowsOfAllSizesEqualSortedWindows) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-50, 50);
  const std::size_t w = 14, h = 11;
  std::vector<float> v(w * h);
  // Quarter steps are exact in a float, and neither NaN nor negative zero can arise, so plain
  // float equality is a full check here.
  for (auto& f : v) f = static_cast<float>(dist(rng)) * 0.25f;
  const auto im = img8(w, h, 4, float_bytes(v));
  // Size 31 exceeds both image sides, so its windows cover the whole image and repeat the edges.
  for (std::uint32_t size : {3u, 7u, 9u, 31u}) {
    // A rank off the middle, 16 of 49 for size 7, tells a general rank from a plain median.
    const std::uint32_t t = size * size / 3;
    const auto out = ok(rank_filter_impl(im, size, t, Mode::F));
    const std::int64_t half = size / 2;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        std::vector<float> win;
        for (std::int64_t dy = -half; dy <= half; ++dy)
          for (std::int64_t dx = -half; dx <= half; ++dx)
            win.push_back(v[clampi(y + dy, h) * w + clampi(x + dx, w)]);
        // nth_element leaves at index t the value a full sort would put there, which is all that
        // is needed.
        std::nth_element(win.begin(), win.begin() + t, win.end());
        float got;
        std::memcpy(&got, out.as_bytes().data() + (y * w + x) * 4, 4);
        ASSERT_EQ(got, win[t]) << size << " " << x << "," << y;
      }
  }
}

TEST(RankFilter, Refusals) {
  struct Case {
    // The entries run while the array below is built; the loop then just inspects the stored
    // results.
    EntryResult result;
    const char* message;
  };
  const auto empty = img8(0, 5, 4, {});
  const auto some = img8(3, 3, 1, std::vector<std::uint8_t>(9));
  // Zero and even sizes share one message. The last case hands the median entry an operation of
  // another kind, with an image and size that are otherwise valid.
  Case cases[] = {
      {rank_filter_impl(empty, 3, 4, Mode::L), "image dimensions cannot be zero: 0×5"},
      {rank_filter_impl(empty, 3, 4, Mode::F), "image dimensions cannot be zero: 0×5"},
      {rank_filter_impl(some, 0, 0, Mode::L), "bad filter size"},
      {rank_filter_impl(some, 4, 0, Mode::L), "bad filter size"},
      {median_filter(some, op::MinFilter{.size = 3}, Mode::L), "expected MedianFilter op"},
  };
  for (const Case& c : cases) {
    // This must stop the test on failure, because error() may be read just when the result holds
    // no value.
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
  }
  EXPECT_EQ(cases[0].result.error().kind, ZudError::Kind::DimensionError);
}

}  // namespace
}  // namespace quarne::compute::pool_cpu::ops::filter
