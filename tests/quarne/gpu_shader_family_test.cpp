// The channel-operation, colour and pixel-moving shaders on the process's
// device: their boundary cases word by word, and their bytes against the CPU
// entries on random images with the host's own parameter words.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

#include "gpu_shader_harness.h"
#include "mode_test_util.h"
#include "quarne/color/lab.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using testing::run_shader;
using testing::ShaderRun;
using testing::SENTINEL;
using testing::word;
using testing::narrow;
using testing::random_image;

using raster::testing::f32_word;

using quarne::testing::shared;

// One dispatch of a one-word image: the output word.
std::uint32_t one_word(std::string_view variant, std::string_view file, std::uint32_t mode,
                       std::uint32_t a, std::optional<std::uint32_t> b,
                       std::vector<std::uint32_t> extra, std::uint32_t fourth = 0) {
  ShaderRun run{variant, file, {a}};
  if (b) run.second = {*b};
  run.params = {1, 1, mode, fourth};
  run.params.insert(run.params.end(), extra.begin(), extra.end());
  auto r = run_shader(run);
  EXPECT_TRUE(r) << file << ": " << r.error().message;
  return r ? (*r)[0] : SENTINEL;
}

TEST(GpuShaderFamily, ChannelOperationBoundaries) {
  struct Case {
    std::string_view variant, file;
    std::uint32_t mode;
    std::uint32_t a;
    std::optional<std::uint32_t> b;
    std::vector<std::uint32_t> extra;
    std::uint32_t fourth;
    std::uint32_t want;
  };
  // A table whose entry 0 is 0x11 and entry 510 is 0x22.
  std::vector<std::uint32_t> table(128, 0);
  table[0] = 0x11;
  table[127] = 0x22 << 16;
  const Case cases[] = {
      // Overlay at the 127/128 boundary; G, B kept for L, byte 3 255.
      {"Overlay", "overlay.wgsl", 2, word(127, 128, 9, 0), word(255, 0, 9, 0), {}, 0,
       word(255, 0, 0, 255)},
      {"Overlay", "overlay.wgsl", 0, word(127, 7, 8, 0), word(255, 0, 0, 0), {}, 0,
       word(255, 7, 8, 255)},
      {"HardLight", "hard_light.wgsl", 3, word(255, 0, 200, 10), word(127, 128, 255, 0), {}, 0,
       word(255, 0, 255, 0)},
      // Soft light: a = 255 gives 255 whatever b, a = 0 gives 0.
      {"SoftLight", "soft_light.wgsl", 3, word(255, 255, 0, 0), word(0, 255, 255, 0), {}, 0,
       word(255, 255, 0, 0)},
      // Logical AND of stored bytes: 0x01 & 0x80 is 0xff, 0x00 & 0xff is 0.
      {"LogicalAnd", "logical_and.wgsl", 9, word(0x01, 0x00, 0x7f, 0x80), word(0x80, 0xff, 0x01, 0),
       {}, 1, word(0xff, 0, 0xff, 0)},
      {"LogicalOr", "logical_or.wgsl", 9, word(0x01, 0x00, 0, 0x80), word(0, 0, 0, 0x80), {}, 1,
       word(0xff, 0, 0, 0xff)},
      {"LogicalXor", "logical_xor.wgsl", 9, word(0x01, 0x00, 0x40, 0x80), word(0, 0x02, 0x40, 0),
       {}, 1, word(0xff, 0xff, 0, 0xff)},
      {"LogicalAnd", "logical_and.wgsl", 3, word(3, 0, 1, 1), word(9, 9, 0, 2), {}, 0,
       word(255, 0, 0, 255)},
      // Posterize 8 bits keeps every sample, 1 bit the top bit; alpha copied.
      {"Posterize", "posterize.wgsl", 3, word(0x81, 0x7f, 0xff, 0x12), {}, {8}, 0,
       word(0x81, 0x7f, 0xff, 0x12)},
      {"Posterize", "posterize.wgsl", 1, word(0x81, 0x7f, 0xff, 0x12), {}, {1}, 0,
       word(0x80, 0x7f, 0xff, 0x12)},
      {"Posterize", "posterize.wgsl", 9, word(0x81, 0x7f, 0xff, 0x12), {}, {1}, 1,
       word(0x80, 0, 0x80, 0)},
      // Solarize 0 inverts every processed sample, 255 only 255.
      {"Solarize", "solarize.wgsl", 2, word(0, 1, 255, 9), {}, {0}, 0, word(255, 254, 0, 255)},
      {"Solarize", "solarize.wgsl", 3, word(254, 255, 0, 255), {}, {255}, 0,
       word(254, 0, 0, 255)},
      {"Solarize", "solarize.wgsl", 9, word(254, 255, 0, 255), {}, {255}, 1, word(254, 0, 0, 0)},
      // Blend: alpha 0 is input A, 2 clamps at 255, a negative alpha at 0.
      {"BlendModule", "blend_module.wgsl", 3, word(100, 7, 255, 0), word(200, 9, 0, 255),
       {f32_word(0.0f), 0, 0, 0}, 0, word(100, 7, 255, 0)},
      {"BlendModule", "blend_module.wgsl", 3, word(100, 7, 255, 0), word(200, 9, 0, 255),
       {f32_word(2.0f), 0, 0, 0}, 0, word(255, 11, 0, 255)},
      {"BlendModule", "blend_module.wgsl", 2, word(100, 7, 255, 0), word(200, 9, 0, 255),
       {f32_word(-1.0f), 0, 0, 0}, 0, word(0, 5, 255, 255)},
      // Subtract of a = 0, b = 255 reads entry 0; add of 255 + 255 entry 510.
      {"Subtract", "subtract.wgsl", 0, word(0, 0, 0, 0), word(255, 0, 0, 0), table, 0,
       word(0x11, 0, 0, 255)},
      {"Add", "add.wgsl", 4, word(255, 0, 0, 255), word(255, 0, 0, 255), table, 0,
       word(0x22, 0x11, 0x11, 0x22)},
      // CMYK's K is fused like the inks, as Multiply and Screen treat it.
      {"__internal_multiply_screen", "multiply_screen.wgsl", 4, word(200, 0, 0, 200),
       word(100, 0, 0, 100), {}, 0, word(148, 0, 0, 148)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(one_word(c.variant, c.file, c.mode, c.a, c.b, c.extra, c.fourth), c.want)
        << c.file << " mode " << c.mode;
}

TEST(GpuShaderFamily, ModeNineStopsAtTheWordCount) {
  // A 4 × 1 rectangle of words with 3 valid: the fourth is never written.
  for (auto [variant, file] : {std::pair{"Multiply", "multiply.wgsl"},
                               std::pair{"Overlay", "overlay.wgsl"},
                               std::pair{"LogicalXor", "logical_xor.wgsl"},
                               std::pair{"BlendModule", "blend_module.wgsl"}}) {
    ShaderRun run{variant, file, {1, 2, 3, 4}, {5, 6, 7, 8}};
    run.params = {4, 1, 9, 3, f32_word(0.5f), 0, 0, 0};
    run.output_words = 4;
    auto r = run_shader(run);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[3], SENTINEL) << file;
    EXPECT_NE((*r)[2], SENTINEL) << file;
  }
  // Native brightness scales L of each LA pixel, up to the valid bytes.
  ShaderRun run{"BrightnessNativeBytes", "brightness_native.wgsl",
                {word(100, 50, 200, 7), word(255, 255, 10, 10)}};
  run.params = {2, 1, 2, 2, 1500, 6, 1, 0};
  run.output_words = 2;
  auto r = run_shader(run);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], word(150, 50, 255, 7));
  EXPECT_EQ((*r)[1], word(255, 255, 10, 10));
}

// ---- colour conversion and enhancement --------------------------------------------

TEST(GpuShaderFamily, ColourBoundaries) {
  struct Case {
    std::string_view variant, file;
    std::uint32_t mode;
    std::uint32_t in;
    std::vector<std::uint32_t> extra;
    std::uint32_t fourth;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"Convert", "convert.wgsl", 2, word(7, 7, 7, 0), {6}, 0, word(0, 0, 7, 255)},      // HSV grey
      {"Convert", "convert.wgsl", 2, word(255, 0, 0, 0), {6}, 0, word(0, 255, 255, 255)},  // red
      {"Convert", "convert.wgsl", 3, word(255, 255, 255, 0), {8}, 0, f32_word(255.0f)},
      {"Convert", "convert.wgsl", 0, word(0, 0, 0, 255), {8}, 0, 0},  // +0.0
      {"Convert", "convert.wgsl", 2, word(255, 255, 255, 0), {7}, 0, 255},
      {"Convert", "convert.wgsl", 2, word(0, 0, 0, 0), {5}, 0, word(0, 128, 128, 255)},
      {"Convert", "convert.wgsl", 5, 300, {0}, 0, word(255, 0, 0, 255)},     // I;16 clipped
      {"Convert", "convert.wgsl", 5, 0x1234, {2}, 0, word(255, 255, 255, 255)},
      {"Convert", "convert.wgsl", 1, word(9, 1, 2, 77), {3}, 0, word(9, 9, 9, 77)},
      {"Convert", "convert.wgsl", 0, word(9, 9, 9, 255), {4}, 0, word(0, 0, 0, 246)},
      // Brightness 1000/1000, contrast 1 and saturation 0.
      {"Brightness", "brightness.wgsl", 3, word(1, 128, 255, 9), {1000}, 0, word(1, 128, 255, 9)},
      {"Brightness", "brightness.wgsl", 4, word(200, 1, 2, 200), {2000}, 0,
       word(255, 2, 4, 255)},
      {"Brightness", "brightness.wgsl", 2, word(200, 1, 2, 200), {0xffffffff}, 0,
       word(255, 255, 255, 255)},
      {"Contrast", "contrast.wgsl", 3, word(1, 128, 255, 9), {f32_word(1.0f), 77}, 0,
       word(1, 128, 255, 9)},
      {"ColorSaturation", "color_saturation.wgsl", 2, word(255, 0, 0, 9), {f32_word(0.0f)}, 0,
       word(76, 76, 76, 255)},
      {"ColorSaturation", "color_saturation.wgsl", 1, word(30, 30, 30, 9), {f32_word(0.0f)}, 0,
       word(30, 30, 30, 9)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(one_word(c.variant, c.file, c.mode, c.in, std::nullopt, c.extra, c.fourth), c.want)
        << c.file << " mode " << c.mode << " extra " << c.extra[0];

  // RemapPalette on L writes 0 in bytes 1 and 2; the map is bound after the
  // parameters.
  std::vector<std::uint32_t> map(256);
  for (std::uint32_t i = 0; i < 256; ++i) map[i] = 255 - i;
  ShaderRun remap{"RemapPalette", "remap_palette.wgsl", {word(10, 10, 10, 255)}};
  remap.params = {1, 1, 0, 0};
  remap.table = map;
  auto r = run_shader(remap);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], word(245, 0, 0, 255));

  // Grayscale of 5 pixels: two packed words, the last three lanes 0.
  ShaderRun grey{"Grayscale", "grayscale.wgsl",
                 {word(255, 255, 255, 0), word(255, 0, 0, 0), word(0, 255, 0, 0),
                  word(0, 0, 255, 0), word(9, 9, 9, 0), word(1, 1, 1, 1)}};
  grey.params = {5, 1, 2, 0};
  grey.output_words = 3;
  r = run_shader(grey);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], word(255, 76, 150, 29));
  EXPECT_EQ((*r)[1], 9u);
  EXPECT_EQ((*r)[2], SENTINEL);
}

// The input layouts the batch preparation picks besides transport words:
// packed L, native RGB and YCbCr triples (straddling words), native bytes.
TEST(GpuShaderFamily, InputLayouts) {
  std::vector<std::uint8_t> bytes(20, 0);
  for (std::uint8_t i = 0; i < 15; ++i) bytes[i] = static_cast<std::uint8_t>(10 * (i + 1));
  std::vector<std::uint32_t> packed(5);
  std::memcpy(packed.data(), bytes.data(), 20);
  auto run = [&](std::string_view variant, std::string_view file, std::vector<std::uint32_t> p,
                 std::size_t words, std::vector<std::uint32_t> table = {}) {
    ShaderRun r{variant, file, packed};
    r.params = std::move(p);
    r.table = std::move(table);
    r.output_words = words;
    auto out = run_shader(r);
    EXPECT_TRUE(out) << file << ": " << out.error().message;
    return out ? *out : std::vector<std::uint32_t>{};
  };
  // Packed L to RGB, and native RGB triples to RGBA.
  EXPECT_EQ(run("Convert", "convert.wgsl", {5, 1, 0, 1, 2}, 5),
            (std::vector<std::uint32_t>{word(10, 10, 10, 255), word(20, 20, 20, 255),
                                        word(30, 30, 30, 255), word(40, 40, 40, 255),
                                        word(50, 50, 50, 255)}));
  EXPECT_EQ(run("Convert", "convert.wgsl", {5, 1, 2, 2, 3}, 5),
            (std::vector<std::uint32_t>{word(10, 20, 30, 255), word(40, 50, 60, 255),
                                        word(70, 80, 90, 255), word(100, 110, 120, 255),
                                        word(130, 140, 150, 255)}));
  // Grayscale of native RGB triples (luma) and YCbCr triples (the Y byte).
  auto luma = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
  };
  EXPECT_EQ(run("Grayscale", "grayscale.wgsl", {5, 1, 2, 1}, 2),
            (std::vector<std::uint32_t>{word(luma(10, 20, 30), luma(40, 50, 60), luma(70, 80, 90),
                                             luma(100, 110, 120)),
                                        luma(130, 140, 150)}));
  EXPECT_EQ(run("Grayscale", "grayscale.wgsl", {5, 1, 2, 2}, 2),
            (std::vector<std::uint32_t>{word(10, 40, 70, 100), 130}));
  // Colorize of packed L through its table.
  std::vector<std::uint32_t> colours(256);
  for (std::uint32_t i = 0; i < 256; ++i) colours[i] = word(i, 255 - i, 7, 255);
  EXPECT_EQ(run("Colorize", "colorize.wgsl", {3, 1, 0, 1}, 3, colours),
            (std::vector<std::uint32_t>{word(10, 245, 7, 255), word(20, 235, 7, 255),
                                        word(30, 225, 7, 255)}));
  // Expand of native RGB bytes (bit 0): 2 × 1 with border 1 is 4 × 3.
  const auto expanded = run("Expand", "expand.wgsl", {2, 1, 2, 1, 1, word(1, 2, 3, 4), 4, 3}, 13);
  ASSERT_EQ(expanded.size(), 13u);
  EXPECT_EQ(expanded[0], word(1, 2, 3, 255));
  EXPECT_EQ(expanded[5], word(10, 20, 30, 255));
  EXPECT_EQ(expanded[6], word(40, 50, 60, 255));
  EXPECT_EQ(expanded[12], SENTINEL);
}

// Rotate: the identity angle reads every pixel back; half a turn maps
// output (1, 1) of a 3 × 2 image to (2, 1) and rows past the source to the
// fill.
TEST(GpuShaderFamily, RotateSamplesAboutTheCentres) {
  const std::vector<std::uint32_t> six = {word(1, 2, 3, 4),    word(5, 6, 7, 8),
                                          word(9, 10, 11, 12), word(13, 14, 15, 16),
                                          word(17, 18, 19, 20), word(21, 22, 23, 24)};
  ShaderRun run{"Rotate", "rotate.wgsl", six};
  run.params = {3, 2, 3, 0, f32_word(1.0f), f32_word(0.0f), 0xABCDEF01u, 0, 3, 2};
  run.output_words = 6;
  auto r = run_shader(run);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, six);
  run.params = {3, 2, 0, 0, f32_word(-1.0f), f32_word(0.0f), 0xABCDEF01u, 0, 3, 2};
  r = run_shader(run);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], 0xABCDEF01u);
  EXPECT_EQ((*r)[4], word(21, 0, 0, 255));  // L: G and B 0, byte 3 255
}

TEST(GpuShaderFamily, LabTableBlackAndWhite) {
  const auto& table = lab::gpu_table_words::WORDS();
  ASSERT_EQ(table.size(), 71'874u);
  EXPECT_EQ(table[0], 0u | 32896u << 16);
  EXPECT_EQ(table.back(), 32896u);
  ShaderRun run{"ConvertLab", "rgb_to_lab.wgsl",
                {word(0, 0, 0, 0), word(255, 255, 255, 0), word(255, 0, 0, 0)}, table};
  run.params = {3, 1, 2, 0};
  run.output_words = 3;
  auto r = run_shader(run);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], word(0, 0, 0, 255));
  EXPECT_EQ((*r)[1], word(255, 0, 0, 255));
  // Pure red through the CPU's own conversion.
  auto cpu = lab::convert_rgb_bytes(std::vector<std::uint8_t>{255, 0, 0}, 1);
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*r)[2], word((*cpu)[0], (*cpu)[1], (*cpu)[2], 255));
}

// The f32 fma of Contrast, ColorSaturation and Blend rounds once, as the CPU
// reference computes it, even where the device splits fma into a product
// and a sum: every (a, b) byte pair under factors where the two roundings
// truncate differently, and factors at the ends of the range.
TEST(GpuShaderFamily, FusedMultiplyAddRoundsOnce) {
  auto byte = [](float x) {
    return x > 0 ? static_cast<std::uint32_t>(std::min(x, 255.0f)) : 0u;
  };
  std::vector<float> factors = {0.0f, -0.0f, 1.0f, 0.5f, -1.0f, 1e-30f, -1e-40f, 3e38f,
                                1.0f / 3, 0.1f, 7.25f, -0.3f, 255.5f, 1.0f + 0x1p-23f};
  // Factors where the unfused product and sum truncate differently.
  for (std::uint32_t k = 1; k < 200000 && factors.size() < 20; ++k) {
    const float f = std::nextafter(static_cast<float>(k % 997) / 331.0f, 2.0f);
    const float d = static_cast<float>(k % 256) - 128.0f, m = 128.0f;
    volatile float product = f * d;
    if (byte(product + m) != byte(std::fmaf(f, d, m))) factors.push_back(f);
  }
  ASSERT_GE(factors.size(), 20u);
  std::vector<std::uint32_t> a(16384), b(16384);
  for (std::uint32_t p = 0; p < 65536; ++p) {
    a[p / 4] |= (p >> 8) << (8 * (p % 4));
    b[p / 4] |= (p & 255) << (8 * (p % 4));
  }
  for (float f : factors) {
    ShaderRun run{"BlendModule", "blend_module.wgsl", a, b};
    run.params = {128, 128, 9, 16384, f32_word(f), 0, 0, 0};
    run.groups_x = run.groups_y = 8;
    run.output_words = 16384;
    auto r = run_shader(run);
    ASSERT_TRUE(r) << r.error().message;
    std::size_t wrong = 0;
    for (std::uint32_t p = 0; p < 65536; ++p) {
      const float fa = static_cast<float>(p >> 8), fb = static_cast<float>(p & 255);
      wrong += (((*r)[p / 4] >> (8 * (p % 4))) & 0xff) != byte(std::fmaf(f, fb - fa, fa));
    }
    EXPECT_EQ(wrong, 0u) << "factor " << f;
  }
  // Contrast and saturation share the arithmetic; the CPU blend entry agrees.
  const float f = factors.back();
  const std::uint32_t v = 0, m = 128;
  EXPECT_EQ(one_word("Contrast", "contrast.wgsl", 0, word(v, 0, 0, 0), std::nullopt,
                     {f32_word(f), m}) & 0xff,
            byte(std::fmaf(f, -128.0f, 128.0f)));
  const auto l = make<raster::Luma8Buffer>(1, 1, {128});
  const PipelineOp blend(op::BlendModule{
      .alpha = f, .image = shared(make<raster::Luma8Buffer>(1, 1, {0}))});
  auto cpu = registry::execute_cpu(blend, l, std::nullopt);
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_EQ(cpu->as_bytes()[0], byte(std::fmaf(f, -128.0f, 128.0f)));
}

// ---- pixel movers ------------------------------------------------------------------

TEST(GpuShaderFamily, MoverBoundaries) {
  const std::vector<std::uint32_t> six = {10, 11, 12, 13, 14, 15};  // mode 7: whole words
  // Crop with left = width: every output word 0.
  ShaderRun crop{"Crop", "crop.wgsl", six};
  crop.params = {3, 2, 7, 0, 3, 0, 2, 2};
  crop.output_words = 5;
  auto r = run_shader(crop);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{0, 0, 0, 0, SENTINEL}));

  // CropBorder 3 on 6 × 10 writes nothing.
  ShaderRun border{"CropBorder", "crop_border.wgsl", std::vector<std::uint32_t>(60, 1)};
  border.params = {6, 10, 3, 0, 3};
  r = run_shader(border);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], SENTINEL);

  // Expand on LA, compact native output: a ring pixel's second byte is the
  // fill's alpha. A 1 × 1 image with border 1 is 3 × 3 LA = 18 bytes.
  ShaderRun expand{"Expand", "expand.wgsl", {word(0x55, 0x66, 0, 0)}};
  expand.params = {1, 1, 1, 3, 1, word(7, 8, 9, 200), 5, 5};
  expand.output_words = 6;
  r = run_shader(expand);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], word(7, 200, 7, 200));
  EXPECT_EQ((*r)[2], word(0x55, 0x66, 7, 200));  // bytes 8, 9: the centre pixel
  EXPECT_EQ((*r)[4], word(7, 200, 0, 0));        // bytes past the image stay 0
  EXPECT_EQ((*r)[5], SENTINEL);

  // Offset: dx = -1 on width 5 maps column 4 to column 0; dx = 6 equals 1.
  const std::vector<std::uint32_t> row = {0, 1, 2, 3, 4};
  for (auto [dx, want] : {std::pair{-1, std::vector<std::uint32_t>{1, 2, 3, 4, 0}},
                          std::pair{6, std::vector<std::uint32_t>{4, 0, 1, 2, 3}},
                          std::pair{1, std::vector<std::uint32_t>{4, 0, 1, 2, 3}},
                          std::pair{-2147483647 - 1, std::vector<std::uint32_t>{3, 4, 0, 1, 2}}}) {
    ShaderRun off{"Offset", "offset.wgsl", row};
    off.params = {5, 1, 7, 0, static_cast<std::uint32_t>(dx), 0};
    off.output_words = 5;
    r = run_shader(off);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, want) << dx;
  }
  // Mode 5 moves whole 16-bit grey words, as the host moves whole samples.
  ShaderRun i16{"Offset", "offset.wgsl", {0x0100, 0x0302, 0x0504, 0x0706}};
  i16.params = {4, 1, 5, 0, 1, 0};
  i16.output_words = 4;
  r = run_shader(i16);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{0x0706, 0x0100, 0x0302, 0x0504}));

  // Flip and mirror of a 2 × 2 RGB image; byte 3 becomes 255.
  const std::vector<std::uint32_t> quad = {word(1, 2, 3, 4), word(5, 6, 7, 8), word(9, 9, 9, 9),
                                           word(0, 0, 0, 0)};
  for (auto [variant, file, want] :
       {std::tuple{"Flip", "flip.wgsl", std::vector<std::uint32_t>{2, 3, 0, 1}},
        std::tuple{"Mirror", "mirror.wgsl", std::vector<std::uint32_t>{1, 0, 3, 2}}}) {
    ShaderRun run{variant, file, quad};
    run.params = {2, 2, 2, 0};
    run.output_words = 4;
    r = run_shader(run);
    ASSERT_TRUE(r) << r.error().message;
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ((*r)[k], quad[want[k]] | 0xff000000u) << file << " " << k;
  }

  // Native RGB crop: 3 × 2 source, crop (1, 0) 2 × 2 → four pixels in
  // three words.
  std::vector<std::uint8_t> rgb(20, 0);
  for (std::uint8_t i = 0; i < 18; ++i) rgb[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint32_t> rgb_words(5);
  std::memcpy(rgb_words.data(), rgb.data(), 20);
  ShaderRun native{"__internal_crop_native_rgb", "crop_native_rgb.wgsl", rgb_words};
  native.params = {3, 2, 1, 0, 2, 2, 18, 3, 1, 0, 0, 0};
  native.output_words = 4;
  r = run_shader(native);
  ASSERT_TRUE(r) << r.error().message;
  const std::uint8_t want[] = {4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18};
  std::vector<std::uint32_t> want_words(3);
  std::memcpy(want_words.data(), want, 12);
  want_words.push_back(SENTINEL);
  EXPECT_EQ(*r, want_words);
}

// ---- the shaders against the CPU entries -------------------------------------------

using testing::shader_file_of;

// One operation through its registry shader with the host's parameter words,
// against the CPU entry. Returns false when the CPU refuses the input.
bool expect_matches_cpu(const PipelineOp& op, const DynamicImage& image,
                        std::optional<Mode> mode) {
  auto cpu = registry::execute_cpu(op, image, mode);
  if (!cpu) return false;
  const std::optional<Mode> mv = mode;
  const auto [w, h] = image.dimensions();
  const auto [ow, oh] = op_output_dims(op, w, h).value_or(Dims{w, h});
  const std::string_view key = variant_key(op);
  const ParamWordsInput in = testing::road_param_input(op, image, mv);
  auto params = gpu_param_words(op, in);
  EXPECT_TRUE(params) << key << ": " << params.error().message;
  if (!params) return true;

  ShaderRun run{key, shader_file_of(key), testing::transport_words(image)};
  run.params = *params;
  auto aux = extract_auxiliary_images(op, w, h, nullptr);
  EXPECT_TRUE(aux) << key;
  if (aux && aux->second) run.second = testing::transport_words(*aux->second);
  if (op.is<op::ConvertLab>()) run.second = lab::gpu_table_words::WORDS();
  if (auto lut = extract_lut(op, in.mode_code)) run.table.assign(lut->begin(), lut->end());
  const bool packed = op.is<op::Grayscale>();
  const std::size_t pixels = std::size_t{ow} * oh;
  run.output_words = packed ? (pixels + 3) / 4 : pixels;
  if (run.output_words == 0) run.output_words = 1;
  auto grid = gpu_dispatch_grid(key, w, h, ow, oh, 65'535);
  EXPECT_TRUE(grid);
  run.groups_x = grid->x;
  run.groups_y = grid->y;
  auto gpu = run_shader(run);
  EXPECT_TRUE(gpu) << key << ": " << gpu.error().message;
  if (!gpu) return true;
  const auto got = narrow(*gpu, cpu->variant(), packed, pixels);
  const std::vector<std::uint8_t> want(cpu->as_bytes().begin(), cpu->as_bytes().end());
  std::size_t first = 0;
  while (first < std::min(got.size(), want.size()) && got[first] == want[first]) ++first;
  EXPECT_TRUE(got == want) << key << " " << params->at(4) << " on "
                           << variant_name(image.variant()) << " " << (mode ? mode_text(*mode) : "") << " "
                           << w << "x" << h << ": byte " << first << " of " << want.size()
                           << " is " << (first < got.size() ? int(got[first]) : -1)
                           << ", the CPU's " << (first < want.size() ? int(want[first]) : -1);
  return true;
}

const DynamicVariant STORAGES[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                   DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
const std::pair<std::uint32_t, std::uint32_t> SIZES[] = {{37, 23}, {5, 1}, {1, 7}};

TEST(GpuShaderFamily, ChannelOperationsMatchTheCpu) {
  std::uint32_t seed = 1;
  for (DynamicVariant v : STORAGES) {
    for (auto [w, h] : SIZES) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const SharedImage other = shared(random_image(v, w, h, seed++));
      const PipelineOp ops[] = {
          op::Multiply{other}, op::Screen{other}, op::Darker{other}, op::Lighter{other},
          op::Difference{other}, op::Overlay{other}, op::HardLight{other}, op::SoftLight{other},
          op::AddModulo{other}, op::SubtractModulo{other}, op::LogicalAnd{other},
          op::LogicalOr{other}, op::LogicalXor{other},
          op::Add{.scale = 1.5, .offset = 7, .image = other},
          op::Subtract{.scale = 0.75, .offset = -3, .image = other},
          op::BlendModule{.alpha = 0.3, .image = other},
          op::BlendModule{.alpha = -0.7, .image = other},
      };
      for (const PipelineOp& op : ops) EXPECT_TRUE(expect_matches_cpu(op, image, std::nullopt))
          << variant_key(op) << " refused on " << variant_name(v);
      // The host posterizes and solarizes alpha images through RGB (alpha
      // becomes 255); the road keeps those on the host.
      if (v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8) continue;
      for (const PipelineOp& op : {PipelineOp(op::Posterize{3}), PipelineOp(op::Posterize{8}),
                                   PipelineOp(op::Solarize{100}), PipelineOp(op::Solarize{0})})
        EXPECT_TRUE(expect_matches_cpu(op, image, std::nullopt)) << variant_key(op);
    }
  }
}

TEST(GpuShaderFamily, ColourOperationsMatchTheCpu) {
  std::uint32_t seed = 100;
  for (DynamicVariant v : STORAGES) {
    for (auto [w, h] : SIZES) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const PipelineOp ops[] = {
          op::Brightness{0.5}, op::Brightness{1.7}, op::Contrast{1.3}, op::Contrast{-0.4},
          op::ColorSaturation{0.0}, op::ColorSaturation{1.6}, op::ColorSaturation{-0.3},
          op::Grayscale{},
      };
      for (const PipelineOp& op : ops) EXPECT_TRUE(expect_matches_cpu(op, image, std::nullopt))
          << variant_key(op) << " refused on " << variant_name(v);
      // Every conversion the CPU makes, an identity excepted (no shader
      // runs for one).
      for (Mode t : {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::CMYK, Mode::YCbCr, Mode::HSV,
                     Mode::I, Mode::F})
        if (natural_storage_mode(v) != t)
          (void)expect_matches_cpu(op::Convert{t}, image, std::nullopt);
    }
  }
  // Tables the host builds: the inverse of a palette permutation, and the
  // colorize ramps with and without a mid colour.
  auto map = std::make_shared<std::vector<std::uint8_t>>(256);
  for (std::size_t i = 0; i < 256; ++i) (*map)[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const PipelineOp remap(op::RemapPalette{map});
  const PipelineOp colorize[] = {
      op::Colorize{.black = {10, 20, 30}, .white = {250, 200, 100}, .blackpoint = 0,
                   .midpoint = 127, .whitepoint = 255},
      op::Colorize{.black = {0, 0, 0}, .white = {255, 255, 255}, .blackpoint = 30,
                   .midpoint = 90, .whitepoint = 200, .mid = Rgb8{200, 0, 50}},
  };
  for (auto [w, h] : SIZES) {
    const DynamicImage grey = random_image(DynamicVariant::ImageLuma8, w, h, seed++);
    EXPECT_TRUE(expect_matches_cpu(remap, grey, std::nullopt));
    EXPECT_TRUE(expect_matches_cpu(remap, grey, Mode::P));
    EXPECT_TRUE(expect_matches_cpu(remap, random_image(DynamicVariant::ImageRgb8, w, h, seed++),
                                   std::nullopt));
    for (const PipelineOp& op : colorize) EXPECT_TRUE(expect_matches_cpu(op, grey, std::nullopt));
  }
  // CMYK sources: the inks and K as four samples.
  const DynamicImage cmyk = random_image(DynamicVariant::ImageRgba8, 37, 23, 7);
  for (const PipelineOp& op :
       {PipelineOp(op::Brightness{1.2}), PipelineOp(op::Contrast{0.6}),
        PipelineOp(op::ColorSaturation{1.4}), PipelineOp(op::Grayscale{}),
        PipelineOp(op::Convert{Mode::RGB})})
    EXPECT_TRUE(expect_matches_cpu(op, cmyk, Mode::CMYK)) << variant_key(op);
  // Every RGB value on each axis alone checks the YCbCr terms; a random
  // spread checks HSV and LAB.
  std::vector<std::uint8_t> axes;
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 3; ++k) axes.push_back(static_cast<std::uint8_t>(k == c ? v : 0));
  const DynamicImage ramps = make<raster::Rgb8Buffer>(256, 3, axes);
  const DynamicImage spread = random_image(DynamicVariant::ImageRgb8, 1023, 3, 9);
  for (const DynamicImage* im : {&ramps, &spread}) {
    for (Mode t : {Mode::YCbCr, Mode::HSV, Mode::F, Mode::I, Mode::L})
      EXPECT_TRUE(expect_matches_cpu(op::Convert{t}, *im, std::nullopt));
    EXPECT_TRUE(expect_matches_cpu(op::ConvertLab{}, *im, std::nullopt));
  }
}

TEST(GpuShaderFamily, MoversMatchTheCpu) {
  std::uint32_t seed = 200;
  for (DynamicVariant v : STORAGES) {
    for (auto [w, h] : SIZES) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const PipelineOp ops[] = {
          op::Flip{}, op::Mirror{},
          op::Crop{IntBox{1, 0, 4, 5}}, op::Crop{IntBox{static_cast<std::int32_t>(w), 0,
                                                        static_cast<std::int32_t>(w) + 2, 2}},
          op::CropBorder{1}, op::CropBorder{3},
          op::Expand{2, 0x80402010u}, op::Expand{0, 0},
          op::Offset{-1, 2}, op::Offset{6, -9}, op::Offset{0, 0},
      };
      for (const PipelineOp& op : ops) (void)expect_matches_cpu(op, image, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

namespace quarne::compute::pool_gpu {
namespace {

// Every shader of the family is embedded, compiles once per process with the
// layout its text derives, and declares the bindings its role needs.
TEST(GpuShaderFamily, EveryShaderCompilesOnceWithItsBindings) {
  const std::pair<std::string_view, std::uint32_t> files[] = {
      {"posterize.wgsl", 3}, {"solarize.wgsl", 3}, {"invert.wgsl", 3}, {"invert_chops.wgsl", 3},
      {"multiply.wgsl", 4}, {"screen.wgsl", 4}, {"darker.wgsl", 4}, {"lighter.wgsl", 4},
      {"difference.wgsl", 4}, {"overlay.wgsl", 4}, {"hard_light.wgsl", 4},
      {"soft_light.wgsl", 4}, {"add_modulo.wgsl", 4}, {"subtract_modulo.wgsl", 4},
      {"multiply_screen.wgsl", 4}, {"logical_and.wgsl", 4}, {"logical_or.wgsl", 4},
      {"logical_xor.wgsl", 4}, {"blend_module.wgsl", 4}, {"add.wgsl", 4}, {"subtract.wgsl", 4},
      {"duplicate.wgsl", 3}, {"constant.wgsl", 2}, {"brightness_native.wgsl", 3},
      {"rgb_to_lab.wgsl", 4}, {"convert.wgsl", 3}, {"remap_palette.wgsl", 4},
      {"grayscale.wgsl", 3}, {"colorize.wgsl", 4}, {"brightness.wgsl", 3},
      {"contrast.wgsl", 3}, {"color_saturation.wgsl", 3}, {"flip.wgsl", 3}, {"mirror.wgsl", 3},
      {"crop.wgsl", 3}, {"crop_native_rgb.wgsl", 3}, {"crop_border.wgsl", 3},
      {"expand.wgsl", 3}, {"offset.wgsl", 3}, {"rotate.wgsl", 3},
  };
  GpuInner& g = testing::shader_device();
  for (auto [file, bindings] : files) {
    const auto text = embedded_shader(file);
    ASSERT_TRUE(text) << file;
    EXPECT_EQ(derive_binding_count(*text), bindings) << file;
    // The cache keeps the variant name as given: the file's static text.
    auto first = g.resolve_pipeline(file, file, *text);
    ASSERT_TRUE(first) << file << ": " << first.error().message;
    auto again = g.resolve_pipeline(file, file, *text);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get()) << file;
    EXPECT_EQ((*first)->binding_count, bindings) << file;
  }
  // The tables after the parameters put the output at binding 1.
  for (std::string_view file : {"remap_palette.wgsl", "colorize.wgsl"}) {
    auto p = g.resolve_pipeline(file, file, *embedded_shader(file));
    ASSERT_TRUE(p);
    EXPECT_TRUE((*p)->output_at_binding1) << file;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
