// The resize, reduce and pad shaders on the process's device: the two
// convolution passes against the CPU resampler with the host's own tables and
// parameter words, the typed path markers word by word, and the nearest,
// reduce and pad placement mappings.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "gpu_shader_harness.h"
#include "mode_test_util.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/resize.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using testing::groups16;
using testing::narrow;
using testing::random_image;
using testing::run_shader;
using testing::ShaderRun;
using testing::word;

// Drives shader runs and checks their output words, either against the bytes of the CPU entry for
// the same operation or against values worked out by hand. A resize goes through run_passes, which
// feeds the horizontal pass's words into the vertical pass. Shaders without a coefficient table go
// through run_one_pass. Pixels travel as one 32-bit word each, and narrow turns result words back
// into the CPU's byte layout before a comparison. Both runners return an empty vector on a failed
// run, so the comparison that follows fails too.
constexpr ResampleFilter FILTERS[] = {ResampleFilter::Nearest, ResampleFilter::Bilinear,
                                      ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                                      ResampleFilter::Box,     ResampleFilter::Hamming};

// The output length comes before the input length, so a horizontal table is (ow, w) and a vertical
// one (oh, h). Swapping them yields a table for the opposite scaling.
std::vector<std::uint32_t> table_words(std::uint32_t out, std::uint32_t in, ResampleFilter f) {
  auto c = gpu_resize_coefficients(out, in, f);
  EXPECT_TRUE(c);
  auto w = encode_resize_coeffs(**c);
  EXPECT_TRUE(w);
  return *w;
}

// h, ow and oh size the dispatches and output buffers in run_passes, while the shaders read their
// sizes from params. The two must agree, and nothing here checks that they do.
struct Passes {
  std::vector<std::uint32_t> h_table, v_table, params;
  std::uint32_t w = 0, h = 0, ow = 0, oh = 0;
};

// Both passes: the horizontal into a dst_w × height intermediate, the
// vertical from it. Empty on a failed run.
// The passes are the ones the host picks for the mode word: typed samples
// take the shaders that carry the exact arithmetic.
std::vector<std::uint32_t> run_passes(const Passes& p, std::vector<std::uint32_t> input) {
  // The third parameter word is the mode code. A shorter list counts as mode 0 for the choice of
  // variant.
  const std::uint32_t mode = p.params.size() > 2 ? p.params[2] : 0;
  const std::string_view h_variant = gpu_variant_for_mode("__internal_resize_h", mode);
  const std::string_view v_variant = gpu_variant_for_mode("__internal_resize_v", mode);
  const std::string h_file = gpu_internal_shader_file(h_variant);
  const std::string v_file = gpu_internal_shader_file(v_variant);
  ShaderRun h;
  h.variant = h_variant;
  h.file = h_file;
  h.input = std::move(input);
  h.table = p.h_table;
  h.params = p.params;
  // The intermediate has the new width but still the old height: 37x23 to 13x9 gives 13 x 23 = 299
  // words here and 13 x 9 = 117 after the vertical pass.
  h.groups_x = groups16(p.ow);
  h.groups_y = groups16(p.h);
  h.output_words = std::size_t{p.ow} * p.h;
  auto inter = run_shader(h);
  // The streamed error() is evaluated only when the expectation fails, so a successful result is
  // never asked for its error.
  EXPECT_TRUE(inter) << inter.error().message;
  if (!inter) return {};
  ShaderRun v;
  v.variant = v_variant;
  v.file = v_file;
  v.input = std::move(*inter);
  v.table = p.v_table;
  // Both passes get the same parameter words; only the table, the input and the dispatch size
  // differ.
  v.params = p.params;
  v.groups_x = groups16(p.ow);
  v.groups_y = groups16(p.oh);
  v.output_words = std::size_t{p.ow} * p.oh;
  auto out = run_shader(v);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : std::vector<std::uint32_t>{};
}

// One byte resize through both passes with the host's parameter words,
// against the CPU entry's bytes.
void expect_resize_matches_cpu(const DynamicImage& image, std::optional<Mode> mode,
                               ResampleFilter filter, std::uint32_t ow, std::uint32_t oh) {
  // The same PipelineOp goes to the CPU entry and to gpu_param_words, so both sides work from one
  // description of the resize.
  const PipelineOp op(op::Resize{filter, ow, oh});
  auto cpu = registry::execute_cpu(op, image, mode);
  ASSERT_TRUE(cpu) << cpu.error().message;
  const auto [w, h] = image.dimensions();
  ParamWordsInput in;
  in.width = w;
  in.height = h;
  in.out_width = ow;
  in.out_height = oh;
  // The code depends on the storage as well as the mode: four-byte storage alone could be RGBA,
  // CMYK, RGBX or premultiplied RGBa.
  in.mode_code = execution_mode_code(image.variant(), mode);
  in.mode = mode;
  auto params = gpu_param_words(op, in);
  ASSERT_TRUE(params) << params.error().message;
  Passes p{table_words(ow, w, filter), table_words(oh, h, filter), *params, w, h, ow, oh};
  // The CPU result's variant decides how many bytes narrow keeps of each word, so the two byte
  // runs line up.
  const auto got = narrow(run_passes(p, testing::transport_words(image)), cpu->variant(), false,
                          std::size_t{ow} * oh);
  const auto want = cpu->as_bytes();
  // Finds the first differing byte for the failure message only. If one run is a prefix of the
  // other, the index equals the shorter length and the message prints -1 for that side.
  std::size_t first = 0;
  while (first < std::min(got.size(), want.size()) && got[first] == want[first]) ++first;
  // The four-iterator form of std::equal also compares lengths, so a failed run with no bytes
  // cannot pass as a matching prefix.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
      << "filter " << int(filter) << " on " << variant_name(image.variant()) << " "
      << quarne::testing::mode_name(mode) << " " << w << "x" << h << " -> " << ow << "x" << oh << ": byte "
      << first << " of " << want.size() << " is " << (first < got.size() ? int(got[first]) : -1)
      << ", the CPU's " << (first < want.size() ? int(want[first]) : -1);
}

// Every fifth pixel of an alpha image made fully transparent.
DynamicImage with_clear_pixels(DynamicImage image) {
  // The last channel is taken as alpha, which holds for two and four channels; other images come
  // back unchanged. With four channels, bytes 3, 23, 43 and so on are cleared, that is pixels 0, 5
  // and 10. CMYK and RGBX images share this storage, so their fourth channel gets the zeros as
  // well.
  const std::size_t ch = image.channels();
  if (ch != 2 && ch != 4) return image;
  auto bytes = *image.as_bytes_mut();
  for (std::size_t i = ch - 1; i < bytes.size(); i += 5 * ch) bytes[i] = 0;
  return image;
}

// Runs 8 layouts x 4 sizes x 6 filters, 192 resizes in all. The same storage appears under several
// modes because the mode decides how the last channel is treated.
TEST(GpuResizeShaders, ByteResizesMatchTheCpu) {
  struct Layout {
    DynamicVariant storage;
    std::optional<Mode> mode;
  };
  const Layout modes[] = {
      {DynamicVariant::ImageLuma8, std::nullopt}, {DynamicVariant::ImageLumaA8, std::nullopt},
      {DynamicVariant::ImageRgb8, std::nullopt},  {DynamicVariant::ImageRgba8, std::nullopt},
      {DynamicVariant::ImageLumaA8, Mode::La},        {DynamicVariant::ImageRgba8, Mode::RGBa},
      {DynamicVariant::ImageRgba8, Mode::CMYK},       {DynamicVariant::ImageRgba8, Mode::RGBX},
  };
  struct Size {
    std::uint32_t w, h, ow, oh;
  };
  // Down, up, one axis unchanged, and a single row.
  const Size sizes[] = {{37, 23, 13, 9}, {7, 5, 19, 17}, {29, 11, 29, 4}, {9, 1, 4, 3}};
  // Each layout and size gets its own seed, so pixel data differ between them yet repeat from run
  // to run. The six filters share one image.
  std::uint32_t seed = 300;
  for (const Layout& m : modes)
    for (const Size& s : sizes) {
      const DynamicImage image = with_clear_pixels(random_image(m.storage, s.w, s.h, seed++));
      for (ResampleFilter f : FILTERS) expect_resize_matches_cpu(image, m.mode, f, s.ow, s.oh);
    }
}

// Both images are resized down on one axis or up on both: 23x17 to 9x31 shrinks the width and
// grows the height, and 24x3 to 41x5 enlarges both. The constant image shows up weights that do
// not sum to one after rounding.
TEST(GpuResizeShaders, ConstantImagesStayExactAndRingingClamps) {
  // A constant image keeps its value under every filter.
  const DynamicImage flat = raster::testing::make<raster::Rgb8Buffer>(
      23, 17, std::vector<std::uint8_t>(23 * 17 * 3, 201));
  // A hard edge makes Lanczos and Bicubic ring below 0 and above 255.
  std::vector<std::uint8_t> edge(24 * 3);
  // Columns 0 to 11 are 0 and columns 12 to 23 are 255 in each of the three rows, so the edge is
  // purely horizontal.
  for (std::size_t i = 0; i < edge.size(); ++i) edge[i] = (i % 24) < 12 ? 0 : 255;
  const DynamicImage ring = raster::testing::make<raster::Luma8Buffer>(24, 3, edge);
  for (ResampleFilter f : FILTERS) {
    expect_resize_matches_cpu(flat, std::nullopt, f, 9, 31);
    expect_resize_matches_cpu(ring, std::nullopt, f, 41, 5);
  }
}

// The LA transport keeps alpha in byte 3: bytes 1 and 2 are never read,
// and the result carries G = B = 0.
TEST(GpuResizeShaders, LumaAlphaReadsAndWritesByteThree) {
  // Halving two pixels gives each a weight of one half: (100 + 50) / 2 = 75 for grey and (200 +
  // 100) / 2 = 150 for alpha. The differing bytes 7, 9, 250 and 1 would show in the result if they
  // were read.
  const std::vector<std::uint32_t> table = table_words(1, 2, ResampleFilter::Bilinear);
  Passes p{table, table_words(1, 1, ResampleFilter::Bilinear),
           {2, 1, 1, 0, 1, 1, 2, 0}, 2, 1, 1, 1};
  const auto out = run_passes(p, {word(100, 7, 9, 200), word(50, 250, 1, 100)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], word(75, 0, 0, 150));
  // Premultiplied: alpha 0 pixels add no colour, and a result with alpha 0
  // keeps its colour as filtered.
  p.params[7] = 1;
  // Parameter word 7 has just turned premultiplication on. The grey 255 is multiplied by its alpha
  // of 0 before filtering, so it must not survive as 128 in the average.
  EXPECT_EQ(run_passes(p, {word(255, 0, 0, 0), word(0, 0, 0, 0)})[0], word(0, 0, 0, 0));
  // Colour 40 over alpha 128 (both rounded from .5) unpremultiplies to 79.
  EXPECT_EQ(run_passes(p, {word(255, 0, 0, 0), word(80, 0, 0, 255)})[0], word(79, 0, 0, 128));
}

using raster::testing::f32_word;

// The typed markers on a 4 × 1 float row halved by Box: each takes its own
// words, and I and I;16 take the word at the first tap.
TEST(GpuResizeShaders, TypedMarkersTakeTheirWords) {
  // This NaN has its quiet bit, 0x00400000, clear. That lets the cases tell a word copied as it
  // stands from one that was quieted on the way.
  const std::uint32_t nan = 0x7f800001u, neg_zero = 0x80000000u;
  const std::vector<std::uint32_t> row = {neg_zero, f32_word(3.0f), nan, f32_word(-1.5f)};
  const std::vector<std::uint32_t> finite = {f32_word(1.0f), f32_word(3.0f), f32_word(-2.0f),
                                             f32_word(5.0f)};
  struct Case {
    std::uint32_t mode, marker;
    const std::vector<std::uint32_t>* row;
    std::vector<std::uint32_t> want;
  };
  // Marker 2 writes parameter word 6 everywhere. Marker 3 gives 0 for a window without a NaN and
  // the quieted NaN otherwise. Marker 4 averages: (1 + 3) / 2 = 2 and (-2 + 5) / 2 = 1.5. Marker 7
  // copies the first tap untouched, as do modes 7 and 5 with marker 0.
  const Case cases[] = {
      {8, 2, &row, {0x12345678u, 0x12345678u}},
      {8, 3, &row, {0, nan | 0x00400000u}},
      {8, 4, &finite, {f32_word(2.0f), f32_word(1.5f)}},
      {8, 7, &row, {neg_zero, nan}},
      {7, 0, &row, {neg_zero, nan}},
      {5, 0, &row, {neg_zero, nan}},
  };
  // Box from 4 to 2 pairs samples 0 and 1, then 2 and 3, so the first taps are positions 0 and 2.
  // The vertical pass handles a single row but applies the marker again, so the expected words
  // must come through a second application unchanged.
  const auto h_table = table_words(2, 4, ResampleFilter::Box);
  const auto v_table = table_words(1, 1, ResampleFilter::Box);
  for (const Case& c : cases) {
    Passes p{h_table, v_table, {4, 1, c.mode, 0, 2, 1, 0x12345678u, c.marker}, 4, 1, 2, 1};
    EXPECT_EQ(run_passes(p, *c.row), c.want) << "mode " << c.mode << " marker " << c.marker;
  }
  // Identity reads the same position in both passes.
  Passes id{table_words(4, 4, ResampleFilter::Box), v_table, {4, 1, 8, 0, 4, 1, 0, 5}, 4, 1, 4,
            1};
  // Comparing words rather than floats matters here: a NaN never equals itself as a float, and
  // -0.0 would pass for +0.0.
  EXPECT_EQ(run_passes(id, row), row);
}

// Marker 6 on floats of both signs, zeros and three exponents, for shapes
// whose dyadic tables the integer proof admits: both passes store the CPU's
// words wherever the proof holds.
TEST(GpuResizeShaders, IntegerSumsMatchTheCpu) {
  struct Shape {
    std::uint32_t w, h, ow, oh;
    ResampleFilter f;
  };
  // The weights are powers of two. Box from 16 to 4, for example, averages four samples at 1/4
  // each.
  const Shape shapes[] = {{4, 4, 8, 8, ResampleFilter::Bilinear},
                          {3, 5, 6, 5, ResampleFilter::Bilinear},
                          {16, 3, 4, 3, ResampleFilter::Box},
                          {8, 8, 2, 2, ResampleFilter::Box},
                          {8, 3, 5, 7, ResampleFilter::Box}};
  std::mt19937 g(6);
  std::uniform_real_distribution<float> magnitude(0.5f, 4.0f);
  int proven = 0;
  for (const Shape& s : shapes) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::uint32_t> words(std::size_t{s.w} * s.h);
      for (auto& b : words) {
        // A pick of 0 gives +0.0, 2 and 4 a negative value, 1 and 3 a positive one. Magnitudes
        // from 0.5 to 4 cover the three binades starting at 0.5, 1 and 2.
        const std::uint32_t pick = g() % 5;
        b = pick == 0 ? 0u : f32_word(pick % 2 == 0 ? -magnitude(g) : magnitude(g));
      }
      // The proof looks at the sample words too, not just the shape, so single rounds may be
      // skipped. The proven counter keeps such skips from emptying the test: at least 10 of the 20
      // rounds must be compared.
      if (!gpu_f_resize_integer_is_exact({words, s.w, s.h, s.ow, s.oh, s.f})) continue;
      ++proven;
      auto bytes = raster::zeroed_bytes(words.size() * 4);
      ASSERT_TRUE(bytes);
      std::memcpy(bytes->data(), words.data(), words.size() * 4);
      const auto image = resample::raw_to_dynamic_owned(std::move(*bytes), s.w, s.h, 4);
      ASSERT_TRUE(image);
      auto cpu = registry::execute_cpu(PipelineOp(op::Resize{s.f, s.ow, s.oh}), *image,
                                       Mode::F);
      ASSERT_TRUE(cpu) << cpu.error().message;
      std::vector<std::uint32_t> want(std::size_t{s.ow} * s.oh);
      ASSERT_EQ(cpu->as_bytes().size(), want.size() * 4);
      // Copies the CPU's float bytes into words, so the comparison is bit for bit and includes the
      // sign of zero.
      std::memcpy(want.data(), cpu->as_bytes().data(), want.size() * 4);
      Passes p{table_words(s.ow, s.w, s.f), table_words(s.oh, s.h, s.f),
               {s.w, s.h, 8, 0, s.ow, s.oh, 4, 6}, s.w, s.h, s.ow, s.oh};
      EXPECT_EQ(run_passes(p, words), want) << s.w << "x" << s.h << " -> " << s.ow << "x" << s.oh;
    }
  }
  EXPECT_GE(proven, 10);
}

// Leaves the table unset, for shaders that take only input, output and parameters. Every pixel of
// the ow x oh output becomes one word, so the dispatch and the buffer follow from the output size
// alone.
std::vector<std::uint32_t> run_one_pass(std::string_view variant, std::string_view file,
                                        std::vector<std::uint32_t> input,
                                        std::vector<std::uint32_t> params, std::uint32_t ow,
                                        std::uint32_t oh) {
  ShaderRun run;
  run.variant = variant;
  run.file = file;
  run.input = std::move(input);
  run.params = std::move(params);
  run.groups_x = groups16(ow);
  run.groups_y = groups16(oh);
  run.output_words = std::size_t{ow} * oh;
  auto r = run_shader(run);
  EXPECT_TRUE(r) << file << ": " << r.error().message;
  return r ? *r : std::vector<std::uint32_t>{};
}

// An output pixel samples floor((i + 0.5) x in / out). From 5 to 2 the centres are 1.25 and 3.75,
// hence pixels 1 and 3; from 5 to 10 pixel 3 lands on 1.75 and takes pixel 1, which is i / 2.
TEST(GpuResizeShaders, NearestMapsPixelCentres) {
  std::vector<std::uint32_t> row;
  for (std::uint32_t i = 0; i < 5; ++i) row.push_back(word(i, 10 + i, 20 + i, 30 + i));
  auto nearest = [&](std::uint32_t mode, std::uint32_t ow) {
    return run_one_pass("Resize", "resize_nearest.wgsl", row, {5, 1, mode, 0, ow, 1}, ow, 1);
  };
  EXPECT_EQ(nearest(3, 2), (std::vector<std::uint32_t>{row[1], row[3]}));
  std::vector<std::uint32_t> up;
  for (std::uint32_t i = 0; i < 10; ++i) up.push_back(row[i / 2]);
  EXPECT_EQ(nearest(8, 10), up);  // F words whole
  EXPECT_EQ(nearest(7, 2), (std::vector<std::uint32_t>{row[1], row[3]}));
  // Mode 0 keeps only byte 0 and writes 0, 0, 255 after it, and mode 2 keeps three bytes and sets
  // the fourth to 255. Modes 3, 7 and 8 above pass the whole word through.
  EXPECT_EQ(nearest(0, 2), (std::vector<std::uint32_t>{word(1, 0, 0, 255), word(3, 0, 0, 255)}));
  EXPECT_EQ(nearest(2, 2),
            (std::vector<std::uint32_t>{word(1, 11, 21, 255), word(3, 13, 23, 255)}));
}

// The I;16 nearest resize (no table) against the CPU: the sample in the low
// half of each word.
TEST(GpuResizeShaders, NearestSixteenBitMatchesTheCpu) {
  const auto bytes = testing::random_bytes(37 * 23 * 2, 77);
  std::vector<std::uint16_t> samples(37 * 23);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  const DynamicImage image = raster::testing::make<raster::Luma16Buffer>(37, 23, samples);
  // Each sample is widened to its own word with a zero upper half, rather than two samples being
  // packed into one.
  std::vector<std::uint32_t> words(samples.begin(), samples.end());
  // Shrinks one axis while growing the other, in both arrangements, then reduces the whole image
  // to a single pixel.
  for (auto [ow, oh] : {std::pair{13u, 29u}, std::pair{80u, 9u}, std::pair{1u, 1u}}) {
    auto cpu = registry::execute_cpu(op::Resize{ResampleFilter::Nearest, ow, oh}, image, Mode::I16);
    ASSERT_TRUE(cpu) << cpu.error().message;
    const auto out = run_one_pass("Resize", "resize_nearest.wgsl", words, {37, 23, 5, 0, ow, oh},
                                  ow, oh);
    // Keeps the low 16 bits of each word, which is where the shader puts the sample.
    std::vector<std::uint16_t> got(out.begin(), out.end());
    const auto want = cpu->as_bytes();
    ASSERT_EQ(want.size(), 2 * got.size());
    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size()), 0) << ow << "x" << oh;
  }
}

// Reduce through the registry's parameter words against the CPU entry.
TEST(GpuResizeShaders, ReduceMatchesTheCpu) {
  const DynamicVariant storages[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                     DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};
  // Covers equal and unequal factors, one axis left alone, and a factor of 64 that exceeds widths
  // 4 and 37 and cuts width 70 into a full block and a remainder of 6.
  const std::pair<std::uint32_t, std::uint32_t> factors[] = {{3, 3}, {2, 5}, {1, 4}, {64, 2}};
  std::uint32_t seed = 500;
  for (DynamicVariant v : storages)
    for (auto [w, h] : {std::pair{4u, 4u}, std::pair{37u, 23u}, std::pair{70u, 3u}})
      for (auto [fx, fy] : factors) {
        const DynamicImage image = with_clear_pixels(random_image(v, w, h, seed++));
        const PipelineOp op(op::Reduce{fx, fy});
        auto cpu = registry::execute_cpu(op, image, std::nullopt);
        ASSERT_TRUE(cpu) << cpu.error().message;
        // The output size is taken from the CPU result and passed to the parameter words, so the
        // dispatch covers exactly the pixels being compared.
        const auto [ow, oh] = cpu->dimensions();
        ParamWordsInput in;
        in.width = w;
        in.height = h;
        in.out_width = ow;
        in.out_height = oh;
        in.mode_code = execution_mode_code(v, std::nullopt);
        auto params = gpu_param_words(op, in);
        ASSERT_TRUE(params);
        const auto out = run_one_pass("Reduce", "reduce.wgsl", testing::transport_words(image),
                                      *params, ow, oh);
        const auto got = narrow(out, cpu->variant(), false, std::size_t{ow} * oh);
        const auto want = cpu->as_bytes();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
            << variant_name(v) << " " << w << "x" << h << " by " << fx << "x" << fy;
      }
}

TEST(GpuResizeShaders, ReduceBlocksAndFactors) {
  // 4 × 4 by 3 × 3: blocks of 9, 3, 3 and 1 pixels.
  std::vector<std::uint32_t> img(16);
  // Pixel i holds 10i, so block means can be read off the indices: 0-2, 4-6 and 8-10 average 5,
  // giving 50; 3, 7 and 11 give 70; 12 to 14 give 130; 15 alone gives 150. Each partial block
  // divides by its own pixel count, not by 9.
  for (std::uint32_t i = 0; i < 16; ++i) img[i] = word(i * 10, 0, 0, 0);
  // Reduce lays its words out differently from the resize shaders: the factors sit at words 4 and
  // 5 and the output size at 6 and 7.
  const auto out = run_one_pass("Reduce", "reduce.wgsl", img, {4, 4, 0, 0, 3, 3, 2, 2}, 2, 2);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{word(50, 0, 0, 255), word(70, 0, 0, 255),
                                             word(130, 0, 0, 255), word(150, 0, 0, 255)}));
  // RGBA pixels all with alpha 0 average to 0.
  const std::vector<std::uint32_t> clear(4, word(200, 100, 50, 0));
  // The colour 200, 100, 50 has to vanish along with the alpha, so the expected value is the whole
  // word 0.
  EXPECT_EQ(run_one_pass("Reduce", "reduce.wgsl", clear, {2, 2, 3, 0, 2, 2, 1, 1}, 1, 1),
            std::vector<std::uint32_t>{0});
  // Factor 0 acts as 1; above 64 as 64.
  const std::vector<std::uint32_t> two = {word(10, 0, 0, 0), word(20, 0, 0, 0)};
  EXPECT_EQ(run_one_pass("Reduce", "reduce.wgsl", two, {2, 1, 0, 0, 0, 0, 2, 1}, 2, 1),
            (std::vector<std::uint32_t>{word(10, 0, 0, 255), word(20, 0, 0, 255)}));
  // Clamped to 64, the horizontal factor still spans both pixels, giving (10 + 20) / 2 = 15.
  EXPECT_EQ(run_one_pass("Reduce", "reduce.wgsl", two, {2, 1, 0, 0, 1000, 1, 1, 1}, 1, 1),
            std::vector<std::uint32_t>{word(15, 0, 0, 255)});
  // Native three-byte RGB: pixels straddle words.
  const std::uint8_t rgb[] = {10, 20, 30, 20, 40, 60, 30, 60, 90, 40, 80, 120};
  // Twelve bytes fill three words exactly. The second pixel occupies bytes 3 to 5, across the
  // first word boundary. Parameter word 3 set to 1 selects this layout, and the first pair
  // averages to 15, 30, 45.
  std::vector<std::uint32_t> packed(3);
  std::memcpy(packed.data(), rgb, 12);
  EXPECT_EQ(run_one_pass("Reduce", "reduce.wgsl", packed, {4, 1, 2, 1, 2, 1, 2, 1}, 2, 1),
            (std::vector<std::uint32_t>{word(15, 30, 45, 255), word(35, 70, 105, 255)}));
}

TEST(GpuResizeShaders, PadPlacesTheResizedImage) {
  // A 2 × 2 image at (1, 1) on a 4 × 3 canvas.
  const std::vector<std::uint32_t> img = {word(1, 2, 3, 0), word(4, 5, 6, 7), word(8, 9, 10, 0),
                                          word(11, 12, 13, 14)};
  const std::uint32_t fill = word(90, 91, 92, 0);
  // The canvas size is in words 8 and 9, the fill in word 10 and the offset in words 11 and 12.
  // The dispatch covers the 4 x 3 canvas rather than the 2 x 2 image, so the fill gets written
  // too.
  auto pad = [&](std::uint32_t mode) {
    return run_one_pass("__internal_pad_place", "pad.wgsl", img,
                        {2, 2, mode, 0, 2, 2, 4, 0, 4, 3, fill, 1, 1, 0, 0, 0}, 4, 3);
  };
  auto placed = [&](std::uint32_t f, std::uint32_t (*norm)(std::uint32_t)) {
    // Canvas index is y x 4 + x, so the image at (1, 1) covers 5, 6, 9 and 10. The mode's
    // normalisation applies to fill and image pixels alike.
    std::vector<std::uint32_t> want(12, norm(f));
    want[5] = norm(img[0]);
    want[6] = norm(img[1]);
    want[9] = norm(img[2]);
    want[10] = norm(img[3]);
    return want;
  };
  EXPECT_EQ(pad(8), placed(fill, [](std::uint32_t w) { return w; }));
  EXPECT_EQ(pad(6), placed(fill, [](std::uint32_t w) { return w; }));
  // Mode 0 reduces a word to byte 0 with full alpha, and mode 2 below keeps three bytes. Modes 8
  // and 6 above must preserve the fourth byte even where it is 0.
  EXPECT_EQ(pad(0), placed(fill, [](std::uint32_t w) { return (w & 0xffu) | 0xff000000u; }));
  EXPECT_EQ(pad(2), placed(fill, [](std::uint32_t w) { return w | 0xff000000u; }));
}

// An "RGBX" letterbox: the horizontal pass into the contained width, then
// the vertical pass straight onto the canvas, fill bytes (the fourth too)
// around the picture, against the CPU's Pad.
TEST(GpuResizeShaders, RgbxPadFusesTheVerticalPassWithPlacement) {
  const DynamicImage image = random_image(DynamicVariant::ImageRgba8, 37, 23, 77);
  for (ResampleFilter f : {ResampleFilter::Bicubic, ResampleFilter::Box}) {
    op::Pad pad;
    pad.filter = f;
    pad.width = 20;
    pad.height = 30;
    // The fourth byte is 0x5A, neither 0 nor 255, so a fill whose last byte was forced to either
    // would be noticed.
    pad.fill = 0x5A3C2B1Au;
    pad.centering = {0.5, 0.3};
    const PipelineOp op(pad);
    auto cpu = registry::execute_cpu(op, image, Mode::RGBX);
    ASSERT_TRUE(cpu) << cpu.error().message;
    const auto g = gpu_pad_geometry(op, 37, 23);
    // The rest of the test relies on this shape: the picture spans the full canvas width of 20,
    // and only rows are left to fill. About 23 x 20 / 37, or 12, of the 30 rows hold picture.
    ASSERT_TRUE(g && g->x == 0 && g->inner_width == 20 && g->inner_height < 30);
    ParamWordsInput in;
    in.width = 37;
    in.height = 23;
    in.out_width = 20;
    in.out_height = 30;
    in.mode_code = 6;
    in.mode = Mode::RGBX;
    auto params = gpu_param_words(op, in);
    ASSERT_TRUE(params) << params.error().message;
    // Extends the list to sixteen words with zeros, the same length the placement shader is given
    // in the test above.
    params->resize(16, 0);
    ShaderRun h;
    h.variant = "__internal_resize_h";
    h.file = "resize_convolution_h.wgsl";
    h.input = testing::transport_words(image);
    h.table = table_words(20, 37, f);
    h.params = *params;
    h.groups_x = groups16(20);
    h.groups_y = groups16(23);
    h.output_words = std::size_t{20} * 23;
    auto inter = run_shader(h);
    ASSERT_TRUE(inter) << inter.error().message;
    // Copying the horizontal run carries over the parameters and the horizontal group count, since
    // both outputs are 20 wide. The fields that differ are replaced below.
    ShaderRun v = h;
    v.variant = "__internal_resize_v_pad_rgbx";
    v.file = "resize_convolution_v_pad_rgbx.wgsl";
    v.input = std::move(*inter);
    // The table maps 23 source rows to the picture's height, not to the canvas height. The
    // dispatch still covers all 30 rows, because this pass also writes the fill.
    v.table = table_words(g->inner_height, 23, f);
    v.groups_y = groups16(30);
    v.output_words = std::size_t{20} * 30;
    auto out = run_shader(v);
    ASSERT_TRUE(out) << out.error().message;
    // The picture starts below the first row, so the top-left word must be the untouched fill.
    EXPECT_EQ(out->front(), 0x5A3C2B1Au);
    const auto got = narrow(*out, cpu->variant(), false, std::size_t{20} * 30);
    const auto want = cpu->as_bytes();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << int(f);
  }
}

// The coordinate-mapping family: bilinear rounding of 254.5 to 255 and the
// clamped second neighbour, Cover's crop offset, Fit's crop box with and
// without interpolation, and Scale's nearest pixel centres.
TEST(GpuResizeShaders, FitFamilyMapsCoordinates) {
  // At equal size the first output samples position 0.5, halfway between 254 and 255. The second
  // sits at 1.5, whose right neighbour is clamped back to pixel 1, so it stays 255.
  const std::vector<std::uint32_t> pair = {word(254, 9, 9, 9), word(255, 9, 9, 9)};
  for (auto [variant, file] : {std::pair{"Contain", "contain.wgsl"},
                               std::pair{"Thumbnail", "contain.wgsl"}})
    EXPECT_EQ(run_one_pass(variant, file, pair, {2, 1, 0, 0, 2, 1}, 2, 1),
              (std::vector<std::uint32_t>{word(255, 0, 0, 255), word(255, 0, 0, 255)}))
        << file;
  const std::vector<std::uint32_t> dark = {word(0, 0, 0, 0), word(200, 100, 40, 80)};
  // The image is scaled to 4 x 1 and cropped from column 1. Output 0 samples (1 + 0.5) x 2 / 4 =
  // 0.75, giving three quarters of the second pixel: 150, 75, 30, 60. Output 1 samples 1.25 and
  // its neighbour is clamped, so it equals that pixel.
  EXPECT_EQ(run_one_pass("Cover", "cover.wgsl", dark, {2, 1, 3, 0, 2, 1, 4, 1, 1, 0}, 2, 1),
            (std::vector<std::uint32_t>{word(150, 75, 30, 60), dark[1]}));
  const std::vector<std::uint32_t> row = {word(10, 0, 0, 0), word(20, 0, 0, 0),
                                          word(30, 0, 0, 0), word(40, 0, 0, 0)};
  // The crop box is passed as float bits: left 1, top 0, width 2, height 1. Its samples fall at
  // 1.5 and 2.5, so without interpolation pixels 1 and 2 are taken (20 and 30), and with it the
  // values are 25 and 35.
  auto fit = [&](std::uint32_t filter) {
    return run_one_pass("Fit", "fit.wgsl", row,
                        {4, 1, 2, 0, 2, 1, std::bit_cast<std::uint32_t>(1.0f), 0,
                         std::bit_cast<std::uint32_t>(2.0f), std::bit_cast<std::uint32_t>(1.0f),
                         filter},
                        2, 1);
  };
  EXPECT_EQ(fit(0), (std::vector<std::uint32_t>{word(20, 0, 0, 255), word(30, 0, 0, 255)}));
  EXPECT_EQ(fit(1), (std::vector<std::uint32_t>{word(25, 0, 0, 255), word(35, 0, 0, 255)}));
  std::vector<std::uint32_t> five;
  for (std::uint32_t i = 0; i < 5; ++i) five.push_back(word(i, 10 + i, 20 + i, 30 + i));
  EXPECT_EQ(run_one_pass("Scale", "scale.wgsl", five, {5, 1, 3, 0, 26214, 2, 1}, 2, 1),
            (std::vector<std::uint32_t>{five[1], five[3]}));
  // Same pixels as mode 3 above, but mode 4 forces the fourth byte to 255 instead of passing it
  // through.
  EXPECT_EQ(run_one_pass("Scale", "scale.wgsl", five, {5, 1, 4, 0, 26214, 2, 1}, 2, 1),
            (std::vector<std::uint32_t>{five[1] | 0xff000000u, five[3] | 0xff000000u}));
}

// Builds each pipeline without dispatching it, so a shader that no longer compiles is named
// directly. The count next to each file is its number of bindings; those with 4 are the
// convolution shaders, which also bind a table.
TEST(GpuResizeShaders, EveryShaderCompilesWithItsBindings) {
  const std::pair<std::string_view, std::uint32_t> files[] = {
      {"resize_convolution_h.wgsl", 4}, {"resize_convolution_v.wgsl", 4},
      {"resize_nearest.wgsl", 3},       {"reduce.wgsl", 3},
      {"pad.wgsl", 3},
      {"pad_luma_packed.wgsl", 3}, {"pad_la_packed.wgsl", 3},
      {"resize_convolution_v_pad_rgbx.wgsl", 4},
      {"contain.wgsl", 3},   {"cover.wgsl", 3},
      {"fit.wgsl", 3},       {"scale.wgsl", 3},
  };
  GpuInner& g = testing::shader_device();
  for (auto [file, bindings] : files) {
    const auto text = embedded_shader(file);
    ASSERT_TRUE(text) << file;
    auto p = g.resolve_pipeline(file, file, *text);
    ASSERT_TRUE(p) << file << ": " << p.error().message;
    EXPECT_EQ((*p)->binding_count, bindings) << file;
    // The output sits at binding 1 exactly for the four-binding shaders. Changing a shader's
    // binding order therefore has to be matched in this expectation.
    EXPECT_EQ((*p)->output_at_binding1, bindings == 4) << file;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
