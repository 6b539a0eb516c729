// The vectorised byte movers (flip, mirror, transpose, crop, crop border,
// expand, constant, duplicate, offset) against the CPU entries and the
// counts they report.
#include <gtest/gtest.h>

#include <climits>
#include <numeric>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/geometry/crop.h"
#include "quarne/compute/pool_cpu/geometry/transpose.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/expand.h"
#include "quarne/compute/pool_cpu/ops/imageops.h"
#include "quarne/compute/pool_simd/crop.h"
#include "quarne/compute/pool_simd/flip.h"
#include "quarne/compute/pool_simd/offset.h"
#include "quarne/compute/pool_simd/transpose.h"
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
using raster::DynamicVariant;
using testing::noise;
using testing::Recording;
namespace rt = quarne::raster::testing;
namespace g = pool_cpu::geometry;

using Adapter = Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&, const ModeText&);

std::string refusal_text(std::string_view key) {
  return "SIMD " + std::string(key) + " is unsupported for the validated image layout/parameters";
}

void expect_error(const Result<DynamicImage>& r, ZudError::Kind kind, const std::string& text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, text);
}

// The record an adapter call leaves, with its result.
struct Run {
  Result<DynamicImage> result;
  OperationTelemetry t;
};
Run run(std::string_view key, Adapter f, const DynamicImage& im, const PipelineOp& op,
        const ModeText& mode) {
  Recording rec(key);
  auto r = f(im, op, mode);
  return {std::move(r), rec.finish()};
}

void expect_counts(const OperationTelemetry& t, std::string_view path, Counter blocks,
                   Counter tail) {
  EXPECT_EQ(t.path, path);
  EXPECT_EQ(t.vector_block_count, blocks);
  EXPECT_EQ(t.scalar_tail_count, tail);
}

DynamicImage grey16(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::vector<std::uint16_t> s(std::size_t{w} * h);
  std::mt19937 rng(seed);
  for (auto& v : s) v = static_cast<std::uint16_t>(rng());
  return rt::make<raster::Luma16Buffer>(w, h, s);
}

std::vector<std::uint16_t> samples16(const DynamicImage& im) {
  return rt::samples_of(*im.get_if<raster::Luma16Buffer>());
}

// ---- frame ------------------------------------------------------------------

TEST(SimdGeometryFrame, WrongVariantNamesTheKeyAndRecordsNothing) {
  const struct { std::string_view key; Adapter f; } cases[] = {
      {"Crop", simd_crop},           {"Transpose", simd_transpose}, {"Expand", simd_expand},
      {"CropBorder", simd_crop_border}, {"Constant", simd_constant}, {"Offset", simd_offset},
      {"Duplicate", simd_duplicate},
  };
  const auto im = img8(4, 4, 1, noise(16, 1));
  for (const auto& c : cases) {
    auto [r, t] = run(c.key, c.f, im, op::Invert{}, std::nullopt);
    expect_error(r, ZudError::Kind::ValueError, "expected " + std::string(c.key) + " op");
    expect_counts(t, "scalar-control", 0, 0);
  }
}

TEST(SimdGeometryFrame, RefusalsAndCopies) {
  const auto rgb16 = ok(DynamicImage::create(DynamicVariant::ImageRgb16, 2, 2));
  expect_error(simd_crop(rgb16, op::Crop{{0, 0, 1, 1}}, std::nullopt),
               ZudError::Kind::NotImplementedError, refusal_text("Crop"));
  // A result equal to the input is a copy of it.
  const auto src = img8(5, 3, 3, noise(45, 2));
  const struct { Adapter f; PipelineOp op; } copies[] = {
      {simd_duplicate, op::Duplicate{}}, {simd_crop, op::Crop{{0, 0, 5, 3}}},
      {simd_offset, op::Offset{5, -3}}};
  for (const auto& c : copies) {
    auto r = c.f(src, c.op, Mode::RGB);
    ASSERT_TRUE(r);
    ASSERT_EQ(bytes_of(*r), bytes_of(src));
    (*r->as_bytes_mut())[0] ^= 0xFF;
    EXPECT_NE(bytes_of(*r), bytes_of(src));
  }
}

TEST(SimdGeometryFrame, PathRulesAndSaturation) {
  {
    Recording rec("Resize");
    record_pipeline_operation_path(PATH_NATIVE_ZERO_FILL);
    record_pipeline_operation_vector_blocks(3);
    EXPECT_EQ(rec.finish().path, "vector");
  }
  {
    Recording rec("Crop");
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    record_block_counts({~Counter{0}, ~Counter{0}});
    record_block_counts({5, 7});
    expect_counts(rec.finish(), "native-copy", ~Counter{0}, ~Counter{0});
  }
  BlockCounts c{~Counter{0} - 1, 1};
  c += BlockCounts{2, 3};
  EXPECT_EQ(c, (BlockCounts{~Counter{0}, 4}));
}

TEST(SimdGeometryFrame, FillRowRepeatsThePixelPattern) {
  const struct { std::uint8_t n; std::size_t m; Bytes head; } cases[] = {
      {1, 3, {10, 10, 10}}, {2, 37, {10, 40, 10, 40}}, {3, 50, {10, 20, 30, 10, 20, 30, 10}},
      {4, 16, {10, 20, 30, 40, 10}},
  };
  for (const auto& c : cases) {
    Bytes run(c.m, 0);
    const auto counts = native_fill_row(run, 0x281E140A, c.n);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (BlockCounts{(c.m + 15) / 16, c.m % 16}));
    const auto want = fill_pattern(0x281E140A, c.n);
    for (std::size_t k = 0; k < c.m; ++k) ASSERT_EQ(run[k], want[k % c.n]) << int(c.n) << " " << k;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), run.begin()));
  }
  Bytes run(4);
  EXPECT_FALSE(native_fill_row(run, 1, 0));
  EXPECT_FALSE(native_fill_row(run, 1, 5));
}

// ---- transpose --------------------------------------------------------------

TEST(SimdTranspose, ThreeByTwoGrey) {
  // [a b c / d e f] as 1..6.
  const auto im = img8(3, 2, 1, {1, 2, 3, 4, 5, 6});
  const struct { std::uint8_t m; Bytes want; } cases[] = {
      {g::ROTATE_270, {4, 1, 5, 2, 6, 3}}, {g::ROTATE_90, {3, 6, 2, 5, 1, 4}},
      {g::TRANSVERSE, {6, 3, 5, 2, 4, 1}}, {g::TRANSPOSE, {1, 4, 2, 5, 3, 6}},
      {g::FLIP_LEFT_RIGHT, {3, 2, 1, 6, 5, 4}}, {g::ROTATE_180, {6, 5, 4, 3, 2, 1}},
      {g::FLIP_TOP_BOTTOM, {4, 5, 6, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto [r, t] = run("Transpose", simd_transpose, im, op::Transpose{TransposeMethod(c.m)}, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), c.want) << int(c.m);
    EXPECT_EQ(t.path, "native-copy");
  }
}

TEST(SimdTranspose, CountsOfEachPath) {
  const struct {
    std::uint32_t w, h;
    std::uint8_t b, m;
    Counter blocks, tail, allocations;
  } cases[] = {
      {16, 16, 1, g::TRANSPOSE, 16, 0, 1},          // tiled
      {15, 40, 1, g::TRANSPOSE, 30, 120, 1},        // gathered rows
      {1, 1, 1, g::FLIP_TOP_BOTTOM, 1, 1, 1},       // reversed row copy
      {0, 3, 4, g::ROTATE_90, 0, 0, 1},             // empty
      {1024, 1024, 4, g::ROTATE_90, 262144, 0, 2},  // grouped A: output and scratch
      {1023, 1025, 4, g::ROTATE_90, 261120, 16380, 2},  // grouped B
      {1023, 1025, 4, g::ROTATE_180, 255 * 1025 + 1025, 3 * 1025, 1},
  };
  for (const auto& c : cases) {
    const auto src = noise(std::size_t{c.w} * c.h * c.b, c.w);
    set_pipeline_telemetry(true);
    take_pipeline_allocation_telemetry();
    auto r = native_transpose_bytes(src, c.w, c.h, c.b, c.m);
    const auto allocations = take_pipeline_allocation_telemetry().count;
    set_pipeline_telemetry(false);
    ASSERT_TRUE(r && *r) << c.w << "x" << c.h;
    EXPECT_EQ((*r)->counts, (BlockCounts{c.blocks, c.tail})) << c.w << "x" << c.h;
    EXPECT_EQ(allocations, c.allocations) << c.w << "x" << c.h;
  }
}

TEST(SimdTranspose, EveryPathEqualsTheScalarKernels) {
  const struct { std::uint32_t w, h; std::uint8_t b; } sizes[] = {
      {1, 1, 1},   {3, 5, 2},    {16, 16, 1},  {17, 33, 1}, {40, 15, 3},   {64, 65, 2},
      {100, 37, 3}, {37, 100, 4}, {8, 9, 2},    {4, 4, 3},   {512, 684, 3}, {1024, 1024, 4},
      {1023, 1025, 4}, {300, 2, 4}, {150, 70, 1},
  };
  for (const auto& s : sizes) {
    const auto src = noise(std::size_t{s.w} * s.h * s.b, s.w * 7 + s.h);
    for (std::uint8_t m = 0; m <= g::TRANSVERSE; ++m) {
      auto r = native_transpose_bytes(src, s.w, s.h, s.b, m);
      ASSERT_TRUE(r && *r);
      Bytes want(src.size());
      if (m == g::FLIP_LEFT_RIGHT || m == g::FLIP_TOP_BOTTOM || m == g::ROTATE_180)
        g::transpose_bytes_rows(src.data(), want.data(), s.w, s.h, s.b, m != g::FLIP_TOP_BOTTOM,
                                m != g::FLIP_LEFT_RIGHT);
      else
        g::transpose_bytes_serial(src.data(), want.data(), s.w, s.h, s.b, m);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), (*r)->bytes.begin(), (*r)->bytes.end()))
          << s.w << "x" << s.h << "x" << int(s.b) << " method " << int(m);
    }
  }
}

TEST(SimdTranspose, LayoutsAndBuffers) {
  // Index and 16-bit grey samples move whole, as the CPU moves them.
  const auto p = img8(9, 5, 1, noise(45, 3));
  const auto i16 = grey16(9, 5, 4);
  for (std::uint8_t m = 0; m <= g::TRANSVERSE; ++m) {
    const op::Transpose o{TransposeMethod(m)};
    EXPECT_EQ(bytes_of(*simd_transpose(p, o, Mode::P)), bytes_of(ok(g::transpose(p, o, Mode::P))));
    auto r = simd_transpose(i16, o, Mode::I16B);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->variant(), DynamicVariant::ImageLuma16);
    EXPECT_EQ(samples16(*r), samples16(ok(g::transpose(i16, o, Mode::I16B))));
  }
  for (auto v : {DynamicVariant::ImageLumaA16, DynamicVariant::ImageRgb16,
                 DynamicVariant::ImageRgba16, DynamicVariant::ImageRgb32F,
                 DynamicVariant::ImageRgba32F}) {
    expect_error(simd_transpose(ok(DynamicImage::create(v, 2, 2)), op::Transpose{}, std::nullopt),
                 ZudError::Kind::NotImplementedError, refusal_text("Transpose"));
  }
  expect_error(simd_transpose(img8(2, 2, 3, noise(12, 1)), op::Transpose{}, Mode::RGBA),
               ZudError::Kind::NotImplementedError, refusal_text("Transpose"));
  // A longer buffer gives an output of exactly w × h × B; a shorter one is declined.
  const auto bytes = noise(40, 5);
  auto longer = native_transpose_bytes(bytes, 3, 4, 2, g::ROTATE_90);
  ASSERT_TRUE(longer && *longer);
  EXPECT_EQ((*longer)->bytes.size(), 24u);
  EXPECT_FALSE(*native_transpose_bytes(std::span(bytes).first(23), 3, 4, 2, g::ROTATE_90));
  EXPECT_FALSE(*native_transpose_bytes(bytes, 3, 4, 2, 7));
  EXPECT_FALSE(*native_transpose_bytes(bytes, 65536, 65536, 1, g::TRANSPOSE));
}

TEST(SimdTranspose, GatheredRowRefusesReadsPastTheSource) {
  const auto src = noise(12, 6);  // 3 × 4 grey
  Bytes row(4);
  EXPECT_EQ(transpose_gathered_row(src, row, 3, 4, 1, 2, false), (BlockCounts{0, 4}));
  EXPECT_EQ(row, (Bytes{src[2], src[5], src[8], src[11]}));
  EXPECT_FALSE(transpose_gathered_row(src, row, 3, 4, 1, 3, false));   // column past the row
  EXPECT_FALSE(transpose_gathered_row(std::span(src).first(11), row, 3, 4, 1, 2, true));
  Bytes short_row(3);
  EXPECT_FALSE(transpose_gathered_row(src, short_row, 3, 4, 1, 0, false));
}

// ---- flip and mirror --------------------------------------------------------

TEST(SimdFlip, EveryEightBitLayoutIsARowFlip) {
  const struct { unsigned c; std::optional<Mode> mode; } layouts[] = {
      {1, std::nullopt}, {1, Mode::One},  {1, Mode::L},    {1, Mode::P},     {2, std::nullopt},
      {2, Mode::LA},     {2, Mode::PA},   {3, std::nullopt}, {3, Mode::RGB},  {3, Mode::HSV},
      {3, Mode::YCbCr},  {4, std::nullopt}, {4, Mode::RGBA}, {4, Mode::CMYK}, {4, Mode::RGBa},
      {4, Mode::RGBX},   {4, Mode::I},    {4, Mode::F},
  };
  for (const auto& l : layouts) {
    const ModeText mode = l.mode;
    const auto im = img8(7, 5, l.c, noise(35 * l.c, l.c));
    auto [r, t] = run("Flip", simd_flip, im, op::Flip{}, mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::flip(im, op::Flip{}, mode))));
    expect_counts(t, "native-copy", 0, 0);
    auto m = simd_mirror(im, op::Mirror{}, mode);
    ASSERT_TRUE(m);
    EXPECT_EQ(bytes_of(*m), bytes_of(ok(pool_cpu::ops::imageops::mirror(im, op::Mirror{}, mode))));
  }
  auto empty = simd_flip(img8(0, 3, 2, {}), op::Flip{}, Mode::LA);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dimensions(), std::make_pair(0u, 3u));
  expect_error(simd_mirror(img8(2, 2, 3, noise(12, 1)), op::Mirror{}, Mode::RGBA),
               ZudError::Kind::NotImplementedError, refusal_text("Mirror"));
}

TEST(SimdFlip, CountsAndGrey16) {
  const auto g9 = grey16(9, 2, 7);
  auto [f, ft] = run("Flip", simd_flip, g9, op::Flip{}, Mode::I16);
  ASSERT_TRUE(f);
  expect_counts(ft, "native-copy", 4, 4);
  EXPECT_EQ(samples16(*f), samples16(ok(pool_cpu::ops::imageops::flip(g9, op::Flip{}, Mode::I16))));
  auto [m, mt] = run("Mirror", simd_mirror, g9, op::Mirror{}, Mode::I16B);
  ASSERT_TRUE(m);
  EXPECT_EQ(samples16(*m), samples16(ok(pool_cpu::ops::imageops::mirror(g9, op::Mirror{}, Mode::I16B))));
  expect_counts(mt, "native-copy", 4, 2);

  auto [l, lt] = run("Mirror", simd_mirror, img8(17, 1, 1, noise(17, 8)), op::Mirror{}, Mode::L);
  ASSERT_TRUE(l);
  expect_counts(lt, "native-copy", 2, 1);
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto [r, rtel] = run("Mirror", simd_mirror, img8(5, 1, 3, rgb), op::Mirror{}, Mode::RGB);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), (Bytes{13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}));
  expect_counts(rtel, "native-copy", 3, 5);
  expect_error(simd_flip(grey16(0, 2, 1), op::Flip{}, Mode::I16),
               ZudError::Kind::NotImplementedError, refusal_text("Flip"));
}

TEST(SimdFlip, RowMirrorEqualsReversedPixels) {
  for (std::uint8_t b = 1; b <= 4; ++b)
    for (std::uint32_t w = 0; w <= 50; ++w) {
      const auto src = noise(std::size_t{w} * b, w + b);
      Bytes out(src.size(), 0), want(src.size());
      for (std::uint32_t p = 0; p < w; ++p)
        std::copy_n(src.begin() + (w - 1 - p) * b, b, want.begin() + p * b);
      const auto c = mirror_native_row(src, out, w, b);
      ASSERT_TRUE(c);
      EXPECT_EQ(out, want) << int(b) << " " << w;
      const std::uint32_t per = b == 3 ? 16 : 16 / b, step = b == 3 ? 3 : 1;
      EXPECT_EQ(*c, (BlockCounts{(w / per + (w % per != 0)) * step, w % per}));
    }
  Bytes a(6), z(5);
  EXPECT_FALSE(mirror_native_row(a, z, 3, 2));
  EXPECT_FALSE(mirror_native_row(a, a, 1, 6));
}

// ---- crop and friends -------------------------------------------------------

TEST(SimdCrop, RectanglesAndRefusals) {
  const auto im = img8(9, 7, 3, noise(189, 9));
  auto [whole, wt] = run("Crop", simd_crop, im, op::Crop{{0, 0, 9, 7}}, Mode::RGB);
  ASSERT_TRUE(whole);
  EXPECT_EQ(bytes_of(*whole), bytes_of(im));
  expect_counts(wt, "native-copy", 0, 0);
  for (const IntBox box : {IntBox{2, 1, 7, 6}, IntBox{0, 3, 9, 7}, IntBox{8, 6, 9, 7}}) {
    auto r = simd_crop(im, op::Crop{box}, Mode::RGB);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), bytes_of(ok(g::crop(im, op::Crop{box}, Mode::RGB))));
  }
  for (const IntBox box : {IntBox{3, 0, 3, 7}, IntBox{-1, 0, 4, 4}, IntBox{0, 0, 10, 7},
                           IntBox{0, 0, 9, 8}, IntBox{5, 0, 4, 7}, IntBox{0, INT_MIN, 4, 4}})
    expect_error(simd_crop(im, op::Crop{box}, Mode::RGB), ZudError::Kind::NotImplementedError,
                 refusal_text("Crop"));
  // 16-bit grey, width 10: per row a 16-byte block and one of 4 bytes.
  const auto i16 = grey16(13, 5, 10);
  auto [r, t] = run("Crop", simd_crop, i16, op::Crop{{2, 1, 12, 4}}, Mode::I16);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples16(*r), samples16(ok(g::crop(i16, op::Crop{{2, 1, 12, 4}}, Mode::I16))));
  expect_counts(t, "native-copy", 6, 12);
}

TEST(SimdCrop, CropBorderBounds) {
  const auto five = img8(5, 5, 1, noise(25, 11));
  auto one = simd_crop_border(five, op::CropBorder{2}, Mode::L);
  ASSERT_TRUE(one);
  EXPECT_EQ(bytes_of(*one), (Bytes{bytes_of(five)[12]}));
  const std::string right = "Coordinate 'right' is less than 'left'";
  const std::string lower = "Coordinate 'lower' is less than 'upper'";
  expect_error(simd_crop_border(five, op::CropBorder{3}, Mode::L), ZudError::Kind::ValueError, right);
  expect_error(simd_crop_border(five, op::CropBorder{INT_MAX}, Mode::L), ZudError::Kind::ValueError, right);
  expect_error(simd_crop_border(five, op::CropBorder{-1}, Mode::L), ZudError::Kind::ValueError, right);
  const auto six_four = img8(6, 4, 2, noise(48, 12));
  expect_error(simd_crop_border(six_four, op::CropBorder{3}, Mode::LA), ZudError::Kind::ValueError, lower);
  auto narrow = simd_crop_border(img8(4, 6, 4, noise(96, 13)), op::CropBorder{2}, Mode::RGBA);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->dimensions(), std::make_pair(0u, 2u));
  // 16-bit and float storages are refused before the border is looked at.
  expect_error(simd_crop_border(grey16(4, 4, 1), op::CropBorder{99}, Mode::I16),
               ZudError::Kind::NotImplementedError, refusal_text("CropBorder"));
}

TEST(SimdCrop, ExpandFillsTheBorder) {
  constexpr std::uint32_t FILL = 0x281E140A;  // bytes 10, 20, 30, 40
  const struct { unsigned c; Mode mode; Bytes px; } cases[] = {
      {1, Mode::L, {10}}, {2, Mode::LA, {10, 40}}, {3, Mode::RGB, {10, 20, 30}}, {4, Mode::RGBa, {10, 20, 30, 40}},
  };
  for (const auto& k : cases) {
    const auto im = img8(19, 3, k.c, noise(57 * k.c, k.c));
    for (std::int32_t b : {0, 1, 17}) {
      const op::Expand o{b, FILL};
      auto [r, t] = run("Expand", simd_expand, im, o, k.mode);
      ASSERT_TRUE(r) << quarne::testing::mode_name(k.mode) << b;
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::expand(im, o, k.mode))))
          << quarne::testing::mode_name(k.mode) << " " << b;
      EXPECT_EQ(t.path, "native-copy");
      if (b > 0) { EXPECT_TRUE(std::equal(k.px.begin(), k.px.end(), bytes_of(*r).begin())); }
    }
  }
  // Grey: one fill row of W bytes and one side run of b bytes, counted once.
  auto [g, gt] = run("Expand", simd_expand, img8(19, 3, 1, noise(57, 1)), op::Expand{17, FILL}, Mode::L);
  ASSERT_TRUE(g);
  expect_counts(gt, "native-copy", 4 + 2, 5 + 1);
  for (Mode mode : {Mode::I, Mode::F})
    expect_error(simd_expand(img8(2, 2, 4, noise(16, 1)), op::Expand{1, FILL}, mode),
                 ZudError::Kind::NotImplementedError, refusal_text("Expand"));
  for (std::int32_t b : {-1, INT_MAX})
    expect_error(simd_expand(img8(2, 2, 1, noise(4, 1)), op::Expand{b, FILL}, Mode::L),
                 ZudError::Kind::NotImplementedError, refusal_text("Expand"));
}

TEST(SimdCrop, ConstantAndDuplicate) {
  auto [c, ct] = run("Constant", simd_constant, img8(7, 3, 3, noise(63, 1)), op::Constant{9}, Mode::RGB);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->variant(), DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*c), Bytes(21, 9));
  expect_counts(ct, "vector", 2, 5);
  expect_error(simd_constant(img8(0, 3, 3, {}), op::Constant{9}, Mode::RGB),
               ZudError::Kind::NotImplementedError, refusal_text("Constant"));

  const auto f = img8(5, 3, 4, noise(60, 2));
  auto [d, dt] = run("Duplicate", simd_duplicate, f, op::Duplicate{}, Mode::F);
  ASSERT_TRUE(d);
  EXPECT_EQ(bytes_of(*d), bytes_of(f));
  expect_counts(dt, "native-copy", 4, 12);
  expect_error(simd_duplicate(grey16(4, 4, 1), op::Duplicate{}, Mode::I16),
               ZudError::Kind::NotImplementedError, refusal_text("Duplicate"));
}

// ---- offset -----------------------------------------------------------------

TEST(SimdOffset, WrapsWholePixels) {
  // [a b c] as 16-bit samples: any row length is taken.
  const auto abc = rt::make<raster::Luma16Buffer>(3, 1, {0xA1A2, 0xB1B2, 0xC1C2});
  const struct { std::int32_t x; std::vector<std::uint16_t> want; } xs[] = {
      {1, {0xC1C2, 0xA1A2, 0xB1B2}}, {-1, {0xB1B2, 0xC1C2, 0xA1A2}}, {4, {0xC1C2, 0xA1A2, 0xB1B2}},
      {INT_MIN, {0xC1C2, 0xA1A2, 0xB1B2}},  // -2^31 = 1 mod 3
  };
  for (const auto& c : xs) {
    auto r = simd_offset(abc, op::Offset{c.x, 0}, Mode::I16B);
    ASSERT_TRUE(r);
    EXPECT_EQ(samples16(*r), c.want) << c.x;
  }
  // Rows r0 r1 r2 of 16 bytes, y = -1.
  const auto rows = img8(16, 3, 1, noise(48, 3));
  auto up = simd_offset(rows, op::Offset{0, -1}, Mode::L);
  ASSERT_TRUE(up);
  const Bytes in = bytes_of(rows);
  Bytes want(in.begin() + 16, in.end());
  want.insert(want.end(), in.begin(), in.begin() + 16);
  EXPECT_EQ(bytes_of(*up), want);
}

TEST(SimdOffset, PathsAndCounts) {
  expect_error(simd_offset(img8(3, 3, 1, noise(9, 1)), op::Offset{1, 1}, Mode::L),
               ZudError::Kind::NotImplementedError, refusal_text("Offset"));
  const struct {
    DynamicImage im;
    std::optional<Mode> mode;
    std::int32_t x, y;
    Counter blocks, tail;
  } cases[] = {
      {img8(4, 4, 1, noise(16, 2)), Mode::L, 1, 2, 1, 0},
      {img8(6, 1, 3, noise(18, 3)), Mode::RGB, 2, 0, 1, 2},
      {grey16(1, 1, 4), Mode::I16, 1, 1, 1, 2},
      {grey16(20, 2, 5), Mode::I16, 3, 0, 4, 16},
      {img8(0, 5, 1, {}), Mode::L, 3, 3, 0, 0},
      {img8(7, 5, 2, noise(70, 6)), Mode::LA, -9, 12, 5, 6},  // narrow rows, one stream
      {img8(33, 9, 4, noise(1188, 7)), Mode::RGBA, 100, -4, 9 * 8, 9 * 4},
  };
  for (const auto& c : cases) {
    const op::Offset o{c.x, c.y};
    auto [r, t] = run("Offset", simd_offset, c.im, o, c.mode);
    ASSERT_TRUE(r) << quarne::testing::mode_name(c.mode);
    expect_counts(t, "native-copy", c.blocks, c.tail);
    if (c.im.variant() != DynamicVariant::ImageLuma16) {
      EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::chops::offset(c.im, o, c.mode)))) << quarne::testing::mode_name(c.mode);
    }
  }
  // 20 × 2 "I;16" with x = 3: each row turned by three samples.
  const auto g = grey16(20, 2, 5);
  const auto out = samples16(*simd_offset(g, op::Offset{3, 0}, Mode::I16));
  const auto in = samples16(g);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 20; ++c) ASSERT_EQ(out[r * 20 + (c + 3) % 20], in[r * 20 + c]);
}

TEST(SimdOffset, CircularBlock) {
  Bytes row(20);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i : {0u, 4u, 10u, 19u}) {
    const auto b = circular_byte_block(row, i);
    ASSERT_TRUE(b);
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ((*b)[j], (i + j) % 20) << i;
  }
  EXPECT_FALSE(circular_byte_block(row, 20));
  EXPECT_FALSE(circular_byte_block(std::span(row).first(15), 0));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
