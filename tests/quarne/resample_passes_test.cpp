// Fixed-point passes, the resampler entry points and the boxed driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "quarne/checked_dims.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/passes.h"
#include "raster_test_util.h"

namespace quarne::resample {
namespace {

using raster::testing::make;
using B = std::vector<std::uint8_t>;

DynamicImage ok(Result<DynamicImage> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

B bytes_of(const DynamicImage& i) { return {i.as_bytes().begin(), i.as_bytes().end()}; }

B random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  B v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

TEST(ResamplePasses, BilinearRowAndAlphaAwareness) {
  auto grey = make<raster::Luma8Buffer>(2, 1, {0, 255});
  EXPECT_EQ(bytes_of(ok(zud_resize(grey, 4, 1, ResampleFilter::Bilinear, Mode::L))),
            (B{0, 64, 191, 255}));

  auto rgba = make<raster::Rgba8Buffer>(2, 1, {255, 0, 0, 0, 0, 0, 255, 255});
  const B aware = bytes_of(ok(zud_resize(rgba, 4, 1, ResampleFilter::Bilinear, Mode::RGBA)));
  EXPECT_EQ(B(aware.begin(), aware.begin() + 8), (B{0, 0, 0, 0, 0, 0, 255, 64}));
  const B plain = bytes_of(ok(zud_resize(rgba, 4, 1, ResampleFilter::Bilinear, Mode::RGBa)));
  EXPECT_EQ(B(plain.begin(), plain.begin() + 8), (B{255, 0, 0, 0, 191, 0, 64, 64}));
}

TEST(ResamplePasses, NearestPositionsAccumulate) {
  auto row = make<raster::Luma8Buffer>(3, 1, {10, 20, 30});
  EXPECT_EQ(bytes_of(ok(zud_resize(row, 2, 1, ResampleFilter::Nearest, std::nullopt))),
            (B{10, 30}));
  EXPECT_EQ(bytes_of(ok(zud_resize(row, 6, 1, ResampleFilter::Nearest, std::nullopt))),
            (B{10, 10, 20, 20, 30, 30}));
}

TEST(ResamplePasses, PremultiplyForms) {
  auto px = make<raster::Rgba8Buffer>(2, 1, {200, 100, 50, 128, 255, 255, 255, 128});
  EXPECT_EQ(bytes_of(ok(unpremultiply_alpha(px))), (B{255, 199, 99, 128, 255, 255, 255, 128}));
  const B pm = bytes_of(ok(premultiply_alpha(px)));
  EXPECT_EQ(B(pm.begin() + 4, pm.end()), (B{128, 128, 128, 128}));
  // The integer form of the passes and the double form agree on every pair.
  B all(65536 * 2);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    all[2 * i] = static_cast<std::uint8_t>(i & 0xFF);
    all[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  const B pre = bytes_of(ok(premultiply_alpha(make<raster::LumaA8Buffer>(256, 256, all))));
  for (std::uint32_t i = 0; i < 65536; ++i)
    ASSERT_EQ(pre[2 * i], premul8(i & 0xFF, i >> 8)) << i;
  // Four-byte pixels take every colour in each colour position; alpha stays.
  B rgba(65536 * 4);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const std::uint8_t c = i & 0xFF;
    rgba[4 * i] = c;
    rgba[4 * i + 1] = static_cast<std::uint8_t>(255 - c);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(c * 7);
    rgba[4 * i + 3] = static_cast<std::uint8_t>(i >> 8);
  }
  const B pre4 = bytes_of(ok(premultiply_alpha(make<raster::Rgba8Buffer>(256, 256, rgba))));
  for (std::uint32_t i = 0; i < 65536; ++i) {
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(pre4[4 * i + k], premul8(rgba[4 * i + k], i >> 8)) << i << " " << k;
    ASSERT_EQ(pre4[4 * i + 3], i >> 8) << i;
  }
}

// The vector "RGBA" form and the scalar tail equal premul8 on every
// (colour, alpha) pair; an odd pixel count leaves a tail.
TEST(ResamplePasses, PremultiplyRowEqualsPremul8) {
  for (std::size_t ch : {2u, 4u}) {
    B src;
    for (std::uint32_t i = 0; i < 65536 + 1; ++i) {
      const std::uint8_t c = static_cast<std::uint8_t>(i), a = static_cast<std::uint8_t>(i >> 8);
      for (std::size_t k = 0; k + 1 < ch; ++k) src.push_back(static_cast<std::uint8_t>(c + 37 * k));
      src.push_back(a);
    }
    B dst(src.size());
    premultiply_row(src, ch, dst);
    for (std::size_t i = 0; i < src.size(); ++i) {
      const std::size_t p = i - i % ch;
      const std::uint8_t want = i % ch == ch - 1 ? src[i] : premul8(src[i], src[p + ch - 1]);
      ASSERT_EQ(dst[i], want) << ch << " " << i;
    }
  }
}

TEST(ResamplePasses, TransposedStridedAndSerialVerticalPassesAgree) {
  const std::uint32_t w = 600, ih = 500, oh = 123;
  const B inter = random_bytes(std::size_t{w} * ih * 3, 7);
  auto c = precompute_coeffs(oh, ih, ResampleFilter::Lanczos);
  ASSERT_TRUE(c);
  B pooled(std::size_t{w} * oh * 3), serial(pooled.size());
  vertical_pass_rows(inter, ih, w, oh, 3, **c, pooled, 0);
  vertical_pass_rows(inter, ih, w, oh, 3, **c, serial, UINT64_MAX);
  EXPECT_EQ(pooled, serial);
  auto t = transpose_resize_intermediate(inter, ih, w, 3);
  ASSERT_TRUE(t);
  for (std::uint32_t y = 0; y < oh; y += 7)
    for (std::uint32_t x = 0; x < w; x += 5) {
      const std::uint32_t strided = vertical_pass_col(inter, x, w, 3, **c, y);
      ASSERT_EQ(vertical_pass_col_transposed(*t, ih, x, 3, **c, y), strided) << x << "," << y;
      for (std::size_t k = 0; k < 3; ++k)
        ASSERT_EQ(pooled[(std::size_t{y} * w + x) * 3 + k], (strided >> (8 * k)) & 0xFF);
    }
  B alpha_pooled(pooled.size()), alpha_serial(pooled.size());
  vertical_pass_rows_alpha(inter, ih, w, oh, 3, **c, alpha_pooled, 0);
  vertical_pass_rows_alpha(inter, ih, w, oh, 3, **c, alpha_serial, UINT64_MAX);
  EXPECT_EQ(alpha_pooled, alpha_serial);
}

TEST(ResamplePasses, VectorRowsEqualTheWideScalarRow) {
  // The pooled rows take 32-bit (vector) sums; the one-row form keeps 64 bits.
  const std::uint32_t sw = 97, sh = 3;
  for (std::size_t ch : {1u, 2u, 3u, 4u})
    for (std::uint32_t ow : {31u, 250u})
      for (auto f : {ResampleFilter::Lanczos, ResampleFilter::Bicubic, ResampleFilter::Hamming}) {
        const B src = random_bytes(sw * sh * ch, 17 + ow);
        auto c = precompute_coeffs(ow, sw, f);
        ASSERT_TRUE(c);
        for (bool alpha : {false, true}) {
          B rows(std::size_t{ow} * sh * ch), one(rows.size());
          if (alpha) horizontal_pass_rows_alpha(src, sw, sh, ch, **c, ow, rows);
          else horizontal_pass_rows(src, sw, sh, ch, **c, ow, rows);
          for (std::uint32_t y = 0; y < sh; ++y) {
            auto s = std::span(src).subspan(y * sw * ch, sw * ch);
            auto d = std::span(one).subspan(y * ow * ch, ow * ch);
            if (alpha) horizontal_pass_row_alpha(s, ch, **c, ow, d);
            else horizontal_pass_row(s, ch, **c, ow, d);
          }
          ASSERT_EQ(rows, one) << ch << " " << ow << " " << alpha;
        }
      }
}

TEST(ResamplePasses, BandedPassesEqualPerPixelSums) {
  // Wide rows make short chunks, so bands slide their window of intermediate
  // rows many times; the reference is the 64-bit one-row and one-pixel forms.
  struct Case {
    std::size_t ch;
    std::uint32_t sw, sh, w, h;
    ResampleFilter f;
    bool alpha;
  };
  for (const Case& k : {Case{3, 2500, 300, 1250, 140, ResampleFilter::Bilinear, false},
                        Case{4, 3000, 90, 6000, 181, ResampleFilter::Bicubic, true},
                        Case{4, 3001, 97, 2999, 95, ResampleFilter::Box, false},
                        Case{3, 901, 700, 97, 77, ResampleFilter::Lanczos, false},
                        Case{2, 1700, 260, 3333, 131, ResampleFilter::Hamming, true},
                        Case{1, 5000, 64, 4999, 300, ResampleFilter::Lanczos, false}}) {
    const B src = random_bytes(std::size_t{k.sw} * k.sh * k.ch, k.sw + k.h);
    auto xc = precompute_coeffs(k.w, k.sw, k.f);
    auto yc = precompute_coeffs(k.h, k.sh, k.f);
    ASSERT_TRUE(xc && yc);
    const std::size_t in_row = std::size_t{k.sw} * k.ch, out_row = std::size_t{k.w} * k.ch;
    B inter(out_row * k.sh), want(out_row * k.h);
    for (std::uint32_t y = 0; y < k.sh; ++y) {
      auto s = std::span(src).subspan(y * in_row, in_row);
      auto d = std::span(inter).subspan(y * out_row, out_row);
      if (k.alpha) horizontal_pass_row_alpha(s, k.ch, **xc, k.w, d);
      else horizontal_pass_row(s, k.ch, **xc, k.w, d);
    }
    for (std::uint32_t y = 0; y < k.h; ++y) {
      for (std::uint32_t x = 0; x < k.w; ++x) {
        const std::uint32_t px = vertical_pass_col(inter, x, k.w, k.ch, **yc, y);
        for (std::size_t c = 0; c < k.ch; ++c) want[y * out_row + x * k.ch + c] = (px >> (8 * c)) & 0xFF;
      }
      if (k.alpha) unpremultiply_row(want.data() + y * out_row, out_row, k.ch);
    }
    for (std::uint64_t threshold : {std::uint64_t{0}, UINT64_MAX}) {
      B got(want.size());
      ASSERT_TRUE(resample_rows(src, k.sw, k.sh, k.ch, **xc, k.w, **yc, k.h, k.alpha, got, threshold));
      ASSERT_EQ(got, want) << k.ch << " " << k.sw << "x" << k.sh << " -> " << k.w << "x" << k.h
                           << " threshold " << threshold;
    }
  }
}

TEST(ResampleEntries, ZeroSidesAndWideVariants) {
  // An empty source gives zeros in the storage a non-empty one resizes to.
  const std::pair<DynamicImage, DynamicVariant> empties[] = {
      {make<raster::Luma8Buffer>(0, 5, {}), DynamicVariant::ImageLuma8},
      {make<raster::LumaA8Buffer>(5, 0, {}), DynamicVariant::ImageLumaA8},
      {make<raster::Luma16Buffer>(4, 0, {}), DynamicVariant::ImageLuma16},
      {make<raster::Rgb16Buffer>(0, 0, {}), DynamicVariant::ImageRgb8},
      {make<raster::Rgba32FBuffer>(0, 2, {}), DynamicVariant::ImageRgba8}};
  for (const auto& [empty, want] : empties) {
    auto z = ok(zud_resize(empty, 3, 3, ResampleFilter::Bilinear, std::nullopt));
    EXPECT_EQ(z.variant(), want);
    EXPECT_EQ(bytes_of(z), B(9 * raster::variant_bytes_per_pixel(want), 0));
  }
  auto rgb16 = make<raster::Rgb16Buffer>(2, 1, {0, 65535, 257, 0, 65535, 257});
  auto r = ok(zud_resize(rgb16, 3, 1, ResampleFilter::Bilinear, std::nullopt));
  EXPECT_EQ(r.variant(), DynamicVariant::ImageRgb8);
  EXPECT_EQ(bytes_of(r), (B{0, 255, 1, 0, 255, 1, 0, 255, 1}));
}

TEST(ResampleEntries, OutputAndIntermediateAreCheckedAgainstTheLimit) {
  auto one = make<raster::Luma8Buffer>(1, 1, {5});
  auto big = zud_resize(one, 20000, 20000, ResampleFilter::Bilinear, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ZudError::Kind::DimensionError);
  EXPECT_EQ(big.error().message, max_pixels_message(400000000));
  // 1 × 65,536 to 65,536 × 1: output fine, intermediate of 2^32 pixels is not.
  auto tall = make<raster::Luma8Buffer>(1, 65536, B(65536, 9));
  auto r = zud_resize(tall, 65536, 1, ResampleFilter::Bilinear, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, max_pixels_message(std::uint64_t{1} << 32));
}

TEST(ResampleEntries, Luma16SamplesAreValuesAndOvershootClamps) {
  auto s = make<raster::Luma16Buffer>(2, 1, {0x0100, 0x0100});
  for (Mode mode : {Mode::I16, Mode::I16B, Mode::I16N}) {
    EXPECT_FALSE(luma16_resample_big_endian(mode));
    auto r = ok(zud_resize(s, 3, 1, ResampleFilter::Bilinear, mode));
    EXPECT_EQ(raster::testing::samples_of(*r.get_if<raster::Luma16Buffer>()),
              (std::vector<std::uint16_t>{256, 256, 256}));
  }
  const std::vector<std::uint16_t> step{0, 0, 0, 65535, 65535, 65535};
  auto up = ok(zud_resize(make<raster::Luma16Buffer>(6, 1, step), 12, 1, ResampleFilter::Bicubic,
                          std::nullopt));
  auto c = precompute_coeffs_f64(12, 6, kernel_catrom, 2.0);
  ASSERT_TRUE(c);
  bool overshoot = false;
  for (std::size_t x = 0; x < 12; ++x) {
    double sum = 0;
    for (std::size_t k = 0; k < (*c)->tap_count[x]; ++k)
      sum = sum + step[(*c)->first_tap[x] + k] * (*c)->weights[x][k];
    overshoot |= sum > 65535.5;
    const double want = std::clamp(std::round(sum), 0.0, 65535.0);
    EXPECT_EQ(up.get_if<raster::Luma16Buffer>()->samples()[x], want) << x;
  }
  EXPECT_TRUE(overshoot);
}

TEST(ResampleEntries, WindowResampleRefusesAShortWindow) {
  auto src = make<raster::Rgba8Buffer>(2, 2, random_bytes(16, 3));
  B window(3 * 3 * 4 - 1, 77);
  EXPECT_FALSE(zud_resize_rgbx_into_window(src, 3, 3, ResampleFilter::Bilinear, window));
  EXPECT_EQ(window, B(35, 77));
  B full(36, 77);
  EXPECT_TRUE(zud_resize_rgbx_into_window(src, 3, 3, ResampleFilter::Bilinear, full));
  EXPECT_EQ(full, bytes_of(ok(zud_resize(src, 3, 3, ResampleFilter::Bilinear, Mode::RGBX))));
}

DynamicImage boxed(const DynamicImage& s, std::uint32_t w, std::uint32_t h, ResampleFilter f,
                   const ModeText& mode, FloatBox b, std::uint64_t threshold = 0) {
  return ok(zud_resize_boxed_with_parallel_pixel_threshold(s, w, h, f, mode, b.left, b.upper,
                                                           b.right, b.lower, threshold));
}

TEST(ResampleBoxed, IntegralBoxIsACropUnlessAlphaAware) {
  const B rgb = random_bytes(200 * 100 * 3, 5);
  auto src = make<raster::Rgb8Buffer>(200, 100, rgb);
  auto r = boxed(src, 100, 50, ResampleFilter::Lanczos, std::nullopt, {10, 20, 110, 70});
  EXPECT_EQ(bytes_of(r), bytes_of(ok(src.crop_imm(10, 20, 100, 50))));

  B px;
  for (int i = 0; i < 200 * 100; ++i) px.insert(px.end(), {200, 100, 50, 3});
  auto rgba = make<raster::Rgba8Buffer>(200, 100, px);
  auto a = boxed(rgba, 100, 50, ResampleFilter::Bicubic, std::nullopt, {10, 20, 110, 70});
  EXPECT_EQ(B(a.as_bytes().begin(), a.as_bytes().begin() + 4), (B{170, 85, 85, 3}));
  // A box outside the source is resampled from inside it, never read beyond.
  auto out = boxed(src, 100, 50, ResampleFilter::Bilinear, std::nullopt, {150, 80, 250, 130});
  EXPECT_EQ(out.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{100, 50}));
}

TEST(ResampleBoxed, BoxesPastTheSourceReadOnlyInsideIt) {
  const B px = random_bytes(20 * 10 * 3, 21);
  auto src = make<raster::Rgb8Buffer>(20, 10, px);
  const FloatBox right{30, 0, 40, 10};
  // Nearest clamps to the last column; filtered windows past the end are empty.
  auto n = boxed(src, 5, 10, ResampleFilter::Nearest, std::nullopt, right);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      for (std::size_t k = 0; k < 3; ++k)
        ASSERT_EQ(n.as_bytes()[(y * 5 + x) * 3 + k], px[(y * 20 + 19) * 3 + k]);
  EXPECT_EQ(bytes_of(boxed(src, 5, 10, ResampleFilter::Bilinear, std::nullopt, right)), B(150, 0));
  auto g16 = make<raster::Luma16Buffer>(20, 10, std::vector<std::uint16_t>(200, 700));
  auto r16 = boxed(g16, 5, 10, ResampleFilter::Bilinear, std::nullopt, right);
  EXPECT_EQ(raster::testing::samples_of(*r16.get_if<raster::Luma16Buffer>()),
            std::vector<std::uint16_t>(50, 0));
  auto f = make<raster::Rgba8Buffer>(20, 10, random_bytes(800, 22));
  EXPECT_EQ(bytes_of(boxed(f, 5, 10, ResampleFilter::Bilinear, Mode::F, right)), B(200, 0));
}

TEST(ResampleBoxed, RowBandMatchesTheWholeSource) {
  const std::uint32_t W = 64, H = 1000;
  const B src = random_bytes(std::size_t{W} * H, 11);
  auto img = make<raster::Luma8Buffer>(W, H, src);
  auto banded = boxed(img, 40, 20, ResampleFilter::Bilinear, std::nullopt, {0, 40, 64, 60});

  auto yc = precompute_coeffs_boxed(20, H, kernel_triangle, 40, 60, 1.0);
  auto xc = precompute_coeffs_boxed(40, W, kernel_triangle, 0, 64, 1.0);
  ASSERT_TRUE(yc && xc);
  auto whole = resample8(src, W, 0, H, 1, 40, 20, &*xc, &*yc, false, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(bytes_of(banded), B(whole->begin(), whole->end()));
  const RowBand band = row_band(*yc, H);
  EXPECT_EQ(band.start, 40u);
  EXPECT_EQ(band.height, 21u);
}

TEST(ResampleBoxed, FloatSumsStoreNoNegativeZero) {
  B bytes;
  const float nz = -0.0f;
  for (int i = 0; i < 4 * 4; ++i) bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&nz),
                                               reinterpret_cast<const std::uint8_t*>(&nz) + 4);
  auto img = make<raster::Rgba8Buffer>(4, 4, bytes);
  auto r = boxed(img, 3, 2, ResampleFilter::Bilinear, Mode::F, {0, 0, 4, 4});
  EXPECT_EQ(bytes_of(r), B(3 * 2 * 4, 0));
  // Width kept: only the vertical pass runs (fused), 1.0 and 3.0 average to 2.0.
  std::vector<float> col{1.0f, 3.0f};
  B cb(8);
  std::memcpy(cb.data(), col.data(), 8);
  auto v = boxed(make<raster::Rgba8Buffer>(1, 2, cb), 1, 1, ResampleFilter::Bilinear, Mode::F,
                 {0, 0, 1, 2});
  float got;
  std::memcpy(&got, v.as_bytes().data(), 4);
  EXPECT_EQ(got, 2.0f);
}

TEST(ResampleBoxed, ThresholdDoesNotChangeBytes) {
  auto img = make<raster::Rgba8Buffer>(300, 200, random_bytes(300 * 200 * 4, 13));
  for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1024}, UINT64_MAX})
    EXPECT_EQ(bytes_of(boxed(img, 170, 90, ResampleFilter::Bicubic, Mode::RGBA, {3.5, 7.25, 290, 180}, t)),
              bytes_of(boxed(img, 170, 90, ResampleFilter::Bicubic, Mode::RGBA, {3.5, 7.25, 290, 180}, 0)))
        << t;
}

}  // namespace
}  // namespace quarne::resample
