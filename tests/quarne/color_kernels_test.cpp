/*
 * Checks the colour conversions on two levels. Small images with known results go through the
 * public functions, which take a whole image and return a new one. The row kernels below them are
 * run on raw bytes, where the scalar path serves as the reference for the vector paths. CMYK,
 * YCbCr, HSV and 32-bit samples all travel in ordinary RGB8 or RGBA8 storage, so the function
 * called, not the storage type, decides how the bytes are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "quarne/color/kernels.h"
#include "quarne/compute/telemetry.h"
#include "raster_test_util.h"

namespace quarne::color {
namespace {

using raster::DynamicImage;
using raster::Luma8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;
using raster::testing::make;
using raster::testing::samples_of;
using Bytes = std::vector<std::uint8_t>;

DynamicImage rgb1(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return make<Rgb8Buffer>(1, 1, {r, g, b});
}
// The parameters have neutral names because the four bytes serve as RGBA in some tests and as CMYK
// in others.
DynamicImage rgba1(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return make<Rgba8Buffer>(1, 1, {a, b, c, d});
}
Bytes bytes_of(const DynamicImage& img) { return {img.as_bytes().begin(), img.as_bytes().end()}; }

TEST(ColorKernels, GreyWeightsAndRounding) {
  // The weights are about 0.299, 0.587 and 0.114. A red of 2 gives 0.598, which truncates to 0 and
  // rounds to 1, while {128, 64, 32} gives about 79.49 and so 79 either way.
  struct Case {
    std::uint8_t r, g, b, truncated, rounded;
  } cases[] = {{2, 0, 0, 0, 1}, {255, 255, 255, 255, 255}, {0, 0, 0, 0, 0}, {128, 64, 32, 79, 79}, {1, 1, 0, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(samples_of(*zud_grayscale_inner(rgb1(c.r, c.g, c.b), false)), Bytes{c.truncated});
    EXPECT_EQ(samples_of(*zud_grayscale_inner(rgb1(c.r, c.g, c.b), true)), Bytes{c.rounded});
    // RGBA storage reads the same bytes and ignores alpha.
    EXPECT_EQ(samples_of(*zud_grayscale_inner(rgba1(c.r, c.g, c.b, 7), true)), Bytes{c.rounded});
  }
  // Grey-alpha carries 255 whatever the source alpha.
  auto la = zud_grayscale_alpha(make<Rgba8Buffer>(2, 1, {2, 0, 0, 0, 255, 255, 255, 9}));
  ASSERT_TRUE(la);
  // The first grey value is 1, not 0, so this conversion rounds.
  EXPECT_EQ(samples_of(*la), (Bytes{1, 255, 255, 255}));
  // Two-band grey keeps its first byte; 16-bit sources go through RGB.
  EXPECT_EQ(samples_of(*zud_grayscale_inner(make<raster::LumaA8Buffer>(2, 1, {9, 1, 200, 2}), true)),
            (Bytes{9, 200}));
}

// The grey planes are counted as one host allocation each in the thread's
// telemetry; other outputs are not.
TEST(ColorKernels, GreyPlanesAreCounted) {
  const bool was = compute::set_pipeline_telemetry(true);
  (void)take_pipeline_allocation_telemetry();
  ASSERT_TRUE(zud_grayscale_inner(make<Rgb8Buffer>(3, 2, Bytes(18)), true));
  ASSERT_TRUE(cmyk_to_grayscale_truncate(make<Rgba8Buffer>(5, 1, Bytes(20))));
  ASSERT_TRUE(cmyk_to_rgb(make<Rgba8Buffer>(5, 1, Bytes(20))));
  const auto t = take_pipeline_allocation_telemetry();
  compute::set_pipeline_telemetry(was);
  // The 3x2 image gives a plane of 6 bytes and the 5x1 image one of 5. The RGB output of the third
  // call adds nothing.
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.bytes, 6u + 5u);
}

TEST(ColorKernels, GreyRgbBytesPadsShortInput) {
  // Five bytes for three pixels leave the second one incomplete. It is not filled up to {2, 0, 0},
  // which would round to 1; it becomes 0, like the pixel that has no bytes at all.
  auto g = grayscale_rgb_bytes(Bytes{255, 255, 255, 2, 0}, 3, 32768);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (raster::ByteSamples{255, 0, 0}));
}

TEST(ColorKernels, CmykToRgb) {
  // Each channel is (255 - ink) * (255 - black) / 255. For {128, 64, 32, 16} the first is 127 *
  // 239 / 255 = 119.03, so 119. A black of 255 gives 0 whatever the inks are.
  struct Case {
    std::array<std::uint8_t, 4> cmyk;
    std::array<std::uint8_t, 3> rgb;
  } cases[] = {{{0, 0, 0, 0}, {255, 255, 255}},
               {{255, 0, 0, 0}, {0, 255, 255}},
               {{128, 64, 32, 16}, {119, 179, 209}},
               {{10, 200, 30, 255}, {0, 0, 0}}};
  for (const auto& c : cases) {
    auto out = cmyk_to_rgb(rgba1(c.cmyk[0], c.cmyk[1], c.cmyk[2], c.cmyk[3]));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->variant(), raster::DynamicVariant::ImageRgb8);
    EXPECT_EQ(bytes_of(*out), Bytes(c.rgb.begin(), c.rgb.end()));
  }
}

TEST(ColorKernels, RgbToCmykAndBack) {
  auto rgb = *Rgb8Buffer::from_raw(2, 1, raster::ByteSamples{1, 2, 3, 250, 128, 0});
  auto cmyk = rgb_to_cmyk_inverse(rgb);
  ASSERT_TRUE(cmyk);
  // Each ink is 255 minus its channel and black stays 0, so no scaling takes place on the way back
  // and the round trip is exact.
  EXPECT_EQ(samples_of(*cmyk), (Bytes{254, 253, 252, 0, 5, 127, 255, 0}));
  auto back = cmyk_to_rgb(DynamicImage(std::move(*cmyk)));
  EXPECT_EQ(bytes_of(*back), (Bytes{1, 2, 3, 250, 128, 0}));
}

TEST(ColorKernels, CmykTruncatingThreshold) {
  // With no ink, black values of 127 and 128 give greys of 128 and 127, one on each side of the
  // threshold: 128 becomes white, 127 becomes black.
  const DynamicImage img = make<Rgba8Buffer>(2, 1, {0, 0, 0, 127, 0, 0, 0, 128});
  EXPECT_EQ(samples_of(*cmyk_to_binary_truncate(img)), (Bytes{255, 0}));
  EXPECT_EQ(samples_of(*cmyk_to_grayscale_truncate(img)), (Bytes{128, 127}));
}

TEST(ColorKernels, ZeroSizedCmyk) {
  const DynamicImage img = make<Rgba8Buffer>(0, 5, {});
  // The two grey conversions refuse an empty image, while cmyk_to_rgb returns an empty RGB image
  // of the same size.
  for (auto* f : {cmyk_to_binary_truncate, cmyk_to_grayscale_truncate}) {
    auto r = f(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::DimensionError);
    EXPECT_EQ(r.error().message, "image dimensions cannot be zero: 0\u00d75");
  }
  auto rgb = cmyk_to_rgb(img);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->variant(), raster::DynamicVariant::ImageRgb8);
  EXPECT_EQ(rgb->dimensions(), std::make_pair(0u, 5u));
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(ColorKernels, CmykParallelPathEqualsSerial) {
  // Exactly the threshold: the rows go to the pool.
  const std::uint32_t w = 512, h = 512;
  ASSERT_EQ(std::uint64_t{w} * h, PARALLEL_MIN_PIXELS);
  const Bytes src = random_bytes(4u * w * h, 7);
  const DynamicImage img = make<Rgba8Buffer>(w, h, src);
  Bytes rgb(3u * w * h), grey(w * h);
  // The reference is computed straight from the row kernels in one scalar pass, so a row that the
  // pool skips, repeats or misplaces shows up as a difference.
  rows::cmyk_to_rgb(src.data(), rgb.data(), w * h, rows::Path::Scalar);
  rows::cmyk_to_grey(src.data(), grey.data(), w * h, true, rows::Path::Scalar);
  EXPECT_EQ(bytes_of(*cmyk_to_rgb(img)), rgb);
  EXPECT_EQ(samples_of(*cmyk_to_binary_truncate(img)), grey);
}

TEST(ColorKernels, YcbcrTables) {
  using namespace rgb_to_ycbcr;
  // Entries carry six fractional bits: 0.299 * 255 * 64 = 4879.68, and adding 0.5 and truncating
  // gives 4880. There is no separate table for red in Cr, because its factor of 0.5 is the same as
  // that of blue in Cb.
  const std::pair<const Table& (*)(), std::int32_t> at255[] = {
      {Y_R, 4880}, {Y_G, 9580}, {Y_B, 1860}, {CB_R, -2753},
      {CB_G, -5405}, {CB_B, 8160}, {CR_G, -6832}, {CR_B, -1326}};
  for (const auto& [table, value] : at255) EXPECT_EQ(table()[255], value);
  // The product is about -10.8, which becomes -10.3 after adding 0.5. Truncation gives -10, where
  // rounding down would give -11.
  EXPECT_EQ(CB_R()[1], -10);  // truncation toward zero after adding 0.5
  // The back ends' combination of the tables.
  const auto ycbcr = [](int r, int g, int b) {
    // The right shift rounds negative sums down: pure red has a Cb sum of -2753, which becomes -44
    // and then 84 after adding 128.
    return std::array<int, 3>{(Y_R()[r] + Y_G()[g] + Y_B()[b]) >> 6,
                              (((CB_R()[r] + CB_G()[g] + CB_B()[b]) >> 6) + 128) & 0xFF,
                              (((CB_B()[r] + CR_G()[g] + CR_B()[b]) >> 6) + 128) & 0xFF};
  };
  EXPECT_EQ(ycbcr(255, 0, 0), (std::array{76, 84, 255}));
  EXPECT_EQ(ycbcr(0, 255, 0), (std::array{149, 43, 21}));
  EXPECT_EQ(ycbcr(0, 0, 255), (std::array{29, 255, 107}));
  EXPECT_EQ(ycbcr(128, 128, 128), (std::array{128, 128, 128}));
  // A grey can lose one level. The three entries for 11 are 210, 413 and 80, whose sum 703 is one
  // short of 11 * 64 = 704, so the shift gives 10.
  EXPECT_EQ(ycbcr(11, 11, 11), (std::array{10, 128, 128}));
}

TEST(ColorKernels, TablesAreBuiltOnce) {
  const rows::HsvFactors* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so the test
  // needs no lock. Equal addresses show that the concurrent first calls all got the same tables.
  for (auto& s : seen) threads.emplace_back([&s] { s = &hsv_factors(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &hsv_factors());
  EXPECT_EQ(&rgb_to_ycbcr::Y_R(), &rgb_to_ycbcr::Y_R());
}

TEST(ColorKernels, YcbcrLumaIsTheFirstByte) {
  // The bytes are taken as Y, Cb, Cr already; no RGB weighting is applied.
  auto y = convert::ycbcr_luma8(make<Rgb8Buffer>(2, 1, {10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(samples_of(*y), (Bytes{10, 40}));
}

TEST(ColorKernels, HsvToRgb) {
  struct Case {
    std::array<std::uint8_t, 3> hsv, rgb;
  } cases[] = {{{0, 0, 200}, {200, 200, 200}},  {{0, 255, 255}, {255, 0, 0}},
               {{85, 255, 255}, {0, 255, 0}},   {{170, 255, 255}, {0, 0, 255}},
               {{43, 128, 200}, {199, 200, 100}}, {{255, 255, 255}, {255, 0, 0}}};
  for (const auto& c : cases) {
    auto out = hsv_to_rgb(rgb1(c.hsv[0], c.hsv[1], c.hsv[2]));
    EXPECT_EQ(bytes_of(*out), Bytes(c.rgb.begin(), c.rgb.end()));
  }
}

DynamicImage floats(std::initializer_list<float> v) {
  Bytes b(4 * v.size());
  // Each 32-bit value fills the four bytes of one RGBA8 pixel in the machine's own byte order.
  // memcpy avoids reading or writing floats through a byte pointer of the wrong type or alignment.
  std::memcpy(b.data(), std::data(v), b.size());
  return make<Rgba8Buffer>(static_cast<std::uint32_t>(v.size()), 1, std::move(b));
}
DynamicImage ints(std::initializer_list<std::int32_t> v) {
  Bytes b(4 * v.size());
  std::memcpy(b.data(), std::data(v), b.size());
  return make<Rgba8Buffer>(static_cast<std::uint32_t>(v.size()), 1, std::move(b));
}
template <class T>
std::vector<T> values_of(const DynamicImage& img) {
  std::vector<T> v(img.as_bytes().size() / 4);
  std::memcpy(v.data(), img.as_bytes().data(), 4 * v.size());
  return v;
}

TEST(ColorKernels, ThirtyTwoBitModes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const DynamicImage f = floats({nan, -5.0f, 12.9f, 300.7f, inf, -inf, 3.0e9f, -3.0e9f});
  // NaN becomes 0, fractions are cut off rather than rounded, and values outside 0 to 255,
  // infinities included, are clamped to the nearer end.
  EXPECT_EQ(bytes_of(*f_to_l(f)), (Bytes{0, 0, 12, 255, 255, 0, 255, 0}));
  EXPECT_EQ(bytes_of(*f_to_rgb(floats({12.9f, nan}))), (Bytes{12, 12, 12, 0, 0, 0}));
  // The same rules hold with the range of a 32-bit integer, so 3.0e9 ends at INT32_MAX instead of
  // overflowing in the cast.
  EXPECT_EQ(values_of<std::int32_t>(*f_to_i(f)),
            (std::vector<std::int32_t>{0, -5, 12, 300, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}));
  const DynamicImage i = ints({-1, 256, 77, INT32_MAX});
  EXPECT_EQ(bytes_of(*i_to_l(i)), (Bytes{0, 255, 77, 255}));
  EXPECT_EQ(bytes_of(*i_to_rgb(ints({-1, 9}))), (Bytes{0, 0, 0, 9, 9, 9}));
  // A float has 24 significant bits, so INT32_MAX cannot be held exactly and rounds up to
  // 2147483648.
  EXPECT_EQ(values_of<float>(*i_to_f(i)), (std::vector<float>{-1.0f, 256.0f, 77.0f, 2147483648.0f}));
}

// Every row kernel: the vector steps with their tail equal the scalar formula,
// on random images of odd widths (special floats come from random bits).
TEST(ColorKernels, VectorAndScalarAgree) {
  using rows::Path;
  using Run = std::function<void(const std::uint8_t*, std::uint8_t*, std::size_t, Path)>;
  const auto& hsv = hsv_factors();
  // Every YCbCr table has an exact fixed-point form and a short form, so the
  // vector steps of every width run; they give every table entry on every
  // channel.
  EXPECT_NE(rgb_to_ycbcr::row_tables().fixed, nullptr);
  EXPECT_NE(rgb_to_ycbcr::row_tables().short_form, nullptr);
  {
    Bytes ramp(3 * 256), vec(ramp.size()), one(ramp.size());
    for (std::size_t i = 0; i < 256; ++i) {
      ramp[3 * i] = static_cast<std::uint8_t>(i);
      ramp[3 * i + 1] = static_cast<std::uint8_t>(255 - i);
      // 7 is odd, so i * 7 modulo 256 takes each byte value once. This channel therefore also
      // reaches every table entry, in a different order from the other two.
      ramp[3 * i + 2] = static_cast<std::uint8_t>(i * 7);
    }
    rows::rgb_to_ycbcr(ramp.data(), one.data(), 256, rgb_to_ycbcr::row_tables(), Path::Scalar);
    for (bool wide : {true, false}) {
      // This is a copy, so changing wide here leaves the shared tables as they are.
      auto tables = rgb_to_ycbcr::row_tables();
      tables.wide = wide;
      rows::rgb_to_ycbcr(ramp.data(), vec.data(), 256, tables, Path::Vector);
      EXPECT_EQ(vec, one) << wide;
    }
  }
  struct Kernel {
    const char* name;
    // Bytes per pixel of the source and of the output; the buffers below are sized from them, so a
    // wrong number makes a kernel read or write out of bounds.
    unsigned in_bpp, out_bpp;
    Run run;
  } kernels[] = {
      {"grey_rgb", 3, 1, [](auto s, auto d, auto n, Path p) { rows::grey_rgb(s, d, n, 32768, p); }},
      {"grey_rgb_trunc", 3, 1, [](auto s, auto d, auto n, Path p) { rows::grey_rgb(s, d, n, 0, p); }},
      {"grey_rgba", 4, 1, [](auto s, auto d, auto n, Path p) { rows::grey_rgba(s, d, n, 32768, p); }},
      {"grey_rgb_128", 3, 1,
       [](auto s, auto d, auto n, Path p) {
         // Only the vector request is replaced. The scalar request passes through, so the
         // comparison keeps its reference.
         rows::grey_rgb(s, d, n, 32768, p == Path::Vector ? Path::Vector128 : p);
       }},
      {"grey_rgba_128", 4, 1,
       [](auto s, auto d, auto n, Path p) {
         rows::grey_rgba(s, d, n, 0, p == Path::Vector ? Path::Vector128 : p);
       }},
      {"rgb_of_rgba", 4, 3, [](auto s, auto d, auto n, Path p) { rows::rgb_of_rgba(s, d, n, p); }},
      {"rgb_to_ycbcr", 3, 3,
       [](auto s, auto d, auto n, Path p) { rows::rgb_to_ycbcr(s, d, n, rgb_to_ycbcr::row_tables(), p); }},
      {"rgb_to_ycbcr_128", 3, 3,
       [](auto s, auto d, auto n, Path p) {
         auto tables = rgb_to_ycbcr::row_tables();
         tables.wide = false;
         rows::rgb_to_ycbcr(s, d, n, tables, p);
       }},
      {"grey_triples", 1, 3, [](auto s, auto d, auto n, Path p) { rows::grey_triples(s, d, n, p); }},
      {"grey_alpha", 1, 2, [](auto s, auto d, auto n, Path p) { rows::grey_alpha(s, d, n, p); }},
      {"cmyk_to_rgb", 4, 3, [](auto s, auto d, auto n, Path p) { rows::cmyk_to_rgb(s, d, n, p); }},
      {"rgb_to_cmyk", 3, 4, [](auto s, auto d, auto n, Path p) { rows::rgb_to_cmyk(s, d, n, p); }},
      {"cmyk_bilevel", 4, 1, [](auto s, auto d, auto n, Path p) { rows::cmyk_to_grey(s, d, n, true, p); }},
      {"cmyk_grey", 4, 1, [](auto s, auto d, auto n, Path p) { rows::cmyk_to_grey(s, d, n, false, p); }},
      {"ycbcr_y", 3, 1, [](auto s, auto d, auto n, Path p) { rows::first_of_three(s, d, n, p); }},
      {"hsv_to_rgb", 3, 3, [&hsv](auto s, auto d, auto n, Path p) { rows::hsv_to_rgb(s, d, n, hsv, p); }},
      {"f_to_i", 4, 4, [](auto s, auto d, auto n, Path p) { rows::f_to_i(s, d, n, p); }},
      {"i_to_f", 4, 4, [](auto s, auto d, auto n, Path p) { rows::i_to_f(s, d, n, p); }},
      {"f_to_l", 4, 1, [](auto s, auto d, auto n, Path p) { rows::f_to_grey(s, d, n, 1, p); }},
      {"f_to_rgb", 4, 3, [](auto s, auto d, auto n, Path p) { rows::f_to_grey(s, d, n, 3, p); }},
      {"i_to_l", 4, 1, [](auto s, auto d, auto n, Path p) { rows::i_to_grey(s, d, n, 1, p); }},
      {"i_to_rgb", 4, 3, [](auto s, auto d, auto n, Path p) { rows::i_to_grey(s, d, n, 3, p); }},
  };
  unsigned seed = 1;
  // All widths are odd, and so are the pixel counts of three packed rows, from 3 to 771. Vector
  // steps over an even number of pixels therefore always leave a tail.
  for (std::uint32_t w : {1u, 15u, 17u, 33u, 95u, 257u}) {
    const std::size_t n = std::size_t{w} * 3;  // three rows, packed
    for (const auto& k : kernels) {
      // The seed changes for each kernel and width, but the sequence is the same in every run, so
      // a failure can be repeated.
      Bytes src = random_bytes(n * k.in_bpp, seed++);
      if (k.in_bpp == 4 && std::string_view(k.name).starts_with("f_")) {
        // Mix ordinary values in range with the random bit patterns.
        for (std::size_t i = 0; i < n; i += 2) {
          // Scales a byte to the range from -40 to about 309, so that values below 0, inside the
          // range and above 255 all occur. Every other pixel keeps its random bits.
          const float v = static_cast<float>(src[4 * i]) * 1.37f - 40.0f;
          std::memcpy(&src[4 * i], &v, 4);
        }
      }
      // The two buffers start with different fill bytes, so an output byte that neither path
      // writes is reported as a mismatch.
      Bytes vec(n * k.out_bpp, 0xAA), scalar(n * k.out_bpp, 0x55);
      k.run(src.data(), vec.data(), n, Path::Vector);
      k.run(src.data(), scalar.data(), n, Path::Scalar);
      EXPECT_EQ(vec, scalar) << k.name << " width " << w;
    }
  }
}

}  // namespace
}  // namespace quarne::color
