// The convolution, blur, order-statistic and sharpness shaders on the real
// device: their edge rules by hand, their bytes against the CPU entries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>

#include "gpu_shader_harness.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/compute/registry.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using testing::groups16;
using testing::word;
using Words = std::vector<std::uint32_t>;

// The pipeline cache keeps the names it is given for the process.
std::string_view lasting(std::string_view name) {
  static std::set<std::string, std::less<>> names;
  // A std::set leaves its strings in place when others are added, so a view handed out earlier
  // stays valid. Asking for a name again returns the string already stored instead of adding a
  // second one.
  return *names.emplace(name).first;
}

// The first `out_words` output words of one dispatch (as many as the input
// has by default); a write past them fails the test.
Words run_shader_words(std::string_view variant, std::string_view file, Words params,
                       const Words& input, std::uint32_t groups_x, std::uint32_t groups_y,
                       std::size_t out_words = 0) {
  testing::ShaderRun run;
  run.variant = lasting(variant);
  run.file = lasting(file);
  run.input = input;
  run.params = std::move(params);
  run.groups_x = groups_x;
  run.groups_y = groups_y;
  // Zero means as many words as the input, which suits shaders that write one word for each word
  // read. The sharpness shaders that read packed LA or RGB bytes and write one word per pixel pass
  // w * h instead.
  run.output_words = out_words != 0 ? out_words : input.size();
  auto out = testing::run_shader(run);
  if (!out) {
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty vector goes back to the caller.
    ADD_FAILURE() << file << ": " << out.error().message;
    return {};
  }
  return *out;
}

// Byte i counted from the low end: lane(0x04030201, 2) is 3. In transport words lane 0 is R or
// grey and lane 3 is alpha.
std::uint32_t lane(std::uint32_t w, int i) { return (w >> (8 * i)) & 0xFF; }

// One dispatch of a one-pixel-per-invocation shader over a w x h image.
Words run(std::string_view variant, std::string_view file, std::uint32_t w, std::uint32_t h,
          std::uint32_t mode, const Words& extra, const Words& input) {
  // Four header words come first: width, height, mode and a flag word that stays 0 here. The
  // operation's own words follow from index 4, so their order in `extra` must be the order the
  // shader reads.
  Words params = {w, h, mode, 0};
  params.insert(params.end(), extra.begin(), extra.end());
  return run_shader_words(variant, file, params, input, groups16(w), groups16(h));
}

// A linear congruential generator, wrapping modulo 2^32. The byte is taken from bits 16 to 23
// because the low bits of such a generator repeat after short periods. Seed 1 steps to 1103527590,
// whose upper half is 16838, giving 198 as the first byte. The same seed gives the same bytes, so
// a failing case can be run again.
std::vector<std::uint8_t> sample_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

// The storage decides how many bytes are drawn: one, two, three or four per pixel. Variants
// outside the three named cases come back as RGBA, so callers must pass byte storages if they want
// the variant they asked for.
DynamicImage sample_image(DynamicVariant v, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::size_t n = std::size_t{w} * h;
  switch (v) {
    case DynamicVariant::ImageLuma8: return make<raster::Luma8Buffer>(w, h, sample_bytes(n, seed));
    case DynamicVariant::ImageLumaA8:
      return make<raster::LumaA8Buffer>(w, h, sample_bytes(2 * n, seed));
    case DynamicVariant::ImageRgb8: return make<raster::Rgb8Buffer>(w, h, sample_bytes(3 * n, seed));
    default: return make<raster::Rgba8Buffer>(w, h, sample_bytes(4 * n, seed));
  }
}

// The transport words of an 8-bit image: grey in R, G and B; alpha 255
// where the storage has none.
Words transport(const DynamicImage& im) {
  auto rgba = im.to_rgba8();
  EXPECT_TRUE(rgba);
  Words out(rgba->samples().size() / 4);
  // The copy keeps memory order, so on a little-endian host R lands in the low byte, which is
  // where lane 0 looks for it.
  std::memcpy(out.data(), rgba->samples().data(), 4 * out.size());
  return out;
}

// The image's stored bytes taken back out of transport words.
std::vector<std::uint8_t> stored_bytes(const Words& words, DynamicVariant v) {
  const std::size_t c = raster::variant_channels(v);
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    // Grey is repeated in lanes 0 to 2 and alpha sits in lane 3, so taking the first two lanes
    // would return grey twice. The word (10, 10, 10, 40) gives the bytes 10, 40. The other
    // storages are simply the first c lanes.
    if (v == DynamicVariant::ImageLumaA8) {
      out.push_back(static_cast<std::uint8_t>(lane(w, 0)));
      out.push_back(static_cast<std::uint8_t>(lane(w, 3)));
      continue;
    }
    for (std::size_t i = 0; i < c; ++i) out.push_back(static_cast<std::uint8_t>(lane(w, i)));
  }
  return out;
}

// The enum value itself is the shader's mode word, so the numbering of the byte storages has to
// agree with the literals used in the hand-written cases: 0 for L, 1 for LA, 2 for RGB and 3 for
// RGBA.
std::uint32_t transport_mode(DynamicVariant v) { return static_cast<std::uint32_t>(v); }

// The registered shader of the operation on the image, against the CPU.
void expect_cpu_bytes(const PipelineOp& op, std::string_view variant, std::string_view file,
                      const DynamicImage& im, const std::string& label) {
  const auto [w, h] = im.dimensions();
  const Words out = run(variant, file, w, h, transport_mode(im.variant()), gpu_op_params(op),
                        transport(im));
  auto cpu = registry::execute_cpu(op, im, std::nullopt);
  // A fatal assertion leaves this helper, not the test that called it, so the caller goes on with
  // its next image or operation.
  ASSERT_TRUE(cpu) << cpu.error().message;
  const auto want = cpu->as_bytes();
  // Bytes that the storage lacks are dropped before the comparison: G, B and alpha of an L image,
  // or the alpha of an RGB one. What the shaders write there is checked by the hand-written cases
  // instead.
  EXPECT_EQ(stored_bytes(out, im.variant()), std::vector<std::uint8_t>(want.begin(), want.end()))
      << label << " " << raster::variant_name(im.variant()) << " " << w << "x" << h;
}

constexpr DynamicVariant BYTE_STORAGES[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                            DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};

// ---- convolution ------------------------------------------------------------------

Words kernel_words(std::span<const float> k, float scale, std::int32_t offset,
                   std::uint32_t denominator) {
  // The weights are divided by the scale on the host and sent as float bits, so 4 with scale 16
  // arrives as 0.25. After them come the offset in two's complement and the denominator word. A
  // 3x3 kernel therefore takes 11 words and a 5x5 kernel 27; the shader finds the last two by
  // position.
  Words w;
  for (float v : k) w.push_back(std::bit_cast<std::uint32_t>(v / scale));
  w.push_back(static_cast<std::uint32_t>(offset));
  w.push_back(denominator);
  return w;
}

TEST(GpuFilterShaders, ConvolutionBordersAndChannels) {
  const std::array<float, 9> k3 = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  const std::array<float, 25> k5 = {};
  // A 2x2 image and the outer ring (two rings for 5x5) come back unchanged.
  const Words tiny = {word(1, 2, 3, 4), word(5, 6, 7, 8), word(9, 10, 11, 12), word(13, 14, 15, 16)};
  EXPECT_EQ(run("Filter3x3", "filter_3x3.wgsl", 2, 2, 3, kernel_words(k3, 16, 0, 0), tiny), tiny);
  Words field(36);
  // The alpha of 200 tells the two outcomes apart in RGB mode: a copied border pixel still has
  // 200, while a filtered one has 255.
  for (std::uint32_t i = 0; i < 36; ++i) field[i] = word(i, 2 * i, 3 * i, 200);
  // Both settings of the denominator word must obey the same border rules. For the 3x3 kernel it
  // is 0 or 16, the sum of its weights.
  for (std::uint32_t d : {0u, 1u}) {
    const Words f3 = run("Filter3x3", "filter_3x3.wgsl", 6, 6, 2, kernel_words(k3, 16, 0, 16 * d),
                         field);
    const Words f5 =
        run("Filter5x5", "filter_5x5.wgsl", 6, 6, 2, kernel_words(k5, 1, 0, d), field);
    for (std::uint32_t y = 0; y < 6; ++y)
      for (std::uint32_t x = 0; x < 6; ++x) {
        const std::uint32_t i = y * 6 + x;
        const bool ring1 = x == 0 || y == 0 || x == 5 || y == 5;
        // On a 6x6 image a 5x5 window fits around four pixels, x and y both 2 or 3. The 3x3 window
        // fits around sixteen.
        const bool ring2 = x < 2 || y < 2 || x > 3 || y > 3;
        if (ring1) EXPECT_EQ(f3[i], field[i]) << x << "," << y;
        else EXPECT_EQ(lane(f3[i], 3), 255u) << "RGB alpha is 255";  // was 200
        if (ring2) EXPECT_EQ(f5[i], field[i]) << x << "," << y;
        else EXPECT_EQ(f5[i], word(0, 0, 0, 255)) << "zero kernel";
      }
  }
  // L keeps G and B; LA filters alpha.
  const Words grey(9, word(10, 20, 30, 40));
  // Index 4 is the centre of a 3x3 image and its one pixel that is not border. The field is flat
  // and the weights sum to 1, so R stays 10 and any change comes from the channel rules: alpha
  // goes from 40 to 255 in mode 0.
  EXPECT_EQ(run("Filter3x3", "filter_3x3.wgsl", 3, 3, 0, kernel_words(k3, 16, 0, 0), grey)[4],
            word(10, 20, 30, 255));
  EXPECT_EQ(run("Filter3x3", "filter_3x3.wgsl", 3, 3, 1, kernel_words(k3, 16, 0, 0), grey)[4],
            word(10, 20, 30, 40));
  // Zero kernel with offset -1: the bias is -0.5, the byte 0.
  EXPECT_EQ(run("Filter3x3", "filter_3x3.wgsl", 3, 3, 3, kernel_words(std::array<float, 9>{}, 1,
                                                                        -1, 0),
                Words(9, word(255, 255, 255, 255)))[4],
            0u);
}

// The 5x5 byte shader takes the float path whatever the denominator word.
TEST(GpuFilterShaders, FiveByFiveBottomLeftWeightShiftsWhateverTheDenominatorWord) {
  std::array<float, 25> k{};
  // Kernel rows run from the bottom of the window upwards, so the first weight reads the sample
  // below and to the left. The output at (2, 2) is the input at (0, 4), index 28. A shader that
  // read the rows from the top would fetch (0, 0).
  k[0] = 1;  // row y + 2, column x - 2
  Words in(49);
  // The largest value is 48 + 100 = 148, so nothing clamps, and each lane differs from pixel to
  // pixel, which makes a wrong source position visible.
  for (std::uint32_t i = 0; i < 49; ++i) in[i] = word(i, i + 50, i + 100, 255);
  for (std::uint32_t d : {0u, 1u}) {
    const Words out = run("Filter5x5", "filter_5x5.wgsl", 7, 7, 3, kernel_words(k, 1, 0, d), in);
    // The loops cover the pixels two or more away from the edges; the outer two rings are copies
    // and would not show the shift.
    for (std::uint32_t y = 2; y < 5; ++y)
      for (std::uint32_t x = 2; x < 5; ++x)
        EXPECT_EQ(out[y * 7 + x], in[(y + 2) * 7 + x - 2]) << "denominator " << d;
  }
}

TEST(GpuFilterShaders, ConvolutionOnIntegerSamples) {
  const std::array<float, 9> identity = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Puts one signed sample in the middle of a zero 3x3 field and reads the result back as signed.
  // Mode 7 is the "I" mode, where a word is one 32-bit integer instead of four bytes.
  auto centre = [&](std::int32_t v, std::array<float, 9> k, std::int32_t offset) {
    Words in(9, 0);
    in[4] = static_cast<std::uint32_t>(v);
    return static_cast<std::int32_t>(
        run("Filter3x3", "filter_3x3.wgsl", 3, 3, 7, kernel_words(k, 1, offset, 0), in)[4]);
  };
  // Floats of this size are 128 apart, and 2'000'000'000 is 128 * 15'625'000, so it survives the
  // trip through float exactly. The next value does not: it rounds up to 2^31 and has to be
  // clamped back to the largest signed integer.
  EXPECT_EQ(centre(2'000'000'000, identity, 0), 2'000'000'000);
  EXPECT_EQ(centre(2'147'483'647, identity, 0), 2'147'483'647);  // rounds to 2^31
  // The lower clamp is 0 although the samples are signed.
  EXPECT_EQ(centre(-5, identity, 0), 0);
  std::array<float, 9> twice = identity;
  twice[4] = 2;
  // Doubling gives 4'000'000'000, which still fits an unsigned word but not a signed one, so this
  // pins the upper clamp at 2^31 - 1.
  EXPECT_EQ(centre(2'000'000'000, twice, 0), 2'147'483'647);
}

TEST(GpuFilterShaders, BinomialOnLumaAlpha) {
  const std::array<float, 9> k = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  Words in(25, word(0, 0, 0, 0));
  in[12] = word(255, 255, 255, 255);
  const Words out = run("Filter3x3", "filter_3x3.wgsl", 5, 5, 1, kernel_words(k, 16, 0, 0), in);
  // 255 * 4 / 16 is 63.75 and rounds to 64. The pixel above gets 255 * 2 / 16 = 31.875, so 32, and
  // the diagonal one 255 / 16 = 15.94, so 16. Alpha follows the same sums as grey.
  EXPECT_EQ(out[12], word(64, 255, 255, 64));  // G and B kept
  EXPECT_EQ(out[7], word(32, 0, 0, 32));
  EXPECT_EQ(out[6], word(16, 0, 0, 16));
  // A flat region maps to itself.
  const Words flat = run("Filter3x3", "filter_3x3.wgsl", 5, 5, 1, kernel_words(k, 16, 0, 0),
                         Words(25, word(77, 0, 0, 9)));
  EXPECT_EQ(flat, Words(25, word(77, 0, 0, 9)));
}

TEST(GpuFilterShaders, ConvolutionGivesTheCpuBytes) {
  // Three different strains on the arithmetic: a smoothing kernel whose weights are exact in
  // binary, a sharpening kernel whose results run past 0 and 255, and fractional weights with a
  // scale and an offset that make rounding matter.
  const op::Filter3x3 f3[] = {
      {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0},
      {{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},
      {{0.1f, -0.7f, 0.3f, 1.9f, 0.2f, -0.4f, 0.5f, 0.6f, 0.7f}, 2.5f, 3},
  };
  op::Filter5x5 f5{};
  // Each row comes out as -1.5, 0.5, 2.5, -0.5, 1.5, since i * 7 modulo 5 repeats every five
  // columns. The rows are not mirror-symmetric, so a shader that swapped left and right would be
  // caught.
  for (std::size_t i = 0; i < 25; ++i) f5.kernel[i] = static_cast<float>((i * 7) % 5) - 1.5f;
  f5.scale = 3;
  f5.offset = 10;
  // The weights add up to 100: sixteen ones, eight fives and 44. Divided by the scale, none but
  // the fraction sums are exact in binary, so the result depends on how each product and sum is
  // rounded.
  op::Filter5x5 smooth_more{
      {1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1}, 100, 0};
  op::Filter5x5 box{};
  box.kernel.fill(1);
  box.scale = 25;
  for (DynamicVariant v : BYTE_STORAGES) {
    const DynamicImage im = sample_image(v, 9, 7, 5);
    for (const op::Filter3x3& f : f3)
      expect_cpu_bytes(PipelineOp(f), "Filter3x3", "filter_3x3.wgsl", im, "3x3");
    expect_cpu_bytes(PipelineOp(f5), "Filter5x5", "filter_5x5.wgsl", im, "5x5");
    expect_cpu_bytes(PipelineOp(box), "Filter5x5", "filter_5x5.wgsl", im, "5x5 box");
  }
  // The device's own fma may round twice; the shaders round once, as the
  // CPU does, which these kernels on larger images tell apart.
  for (DynamicVariant v : BYTE_STORAGES) {
    const DynamicImage im = sample_image(v, 37, 23, 5);
    expect_cpu_bytes(PipelineOp(smooth_more), "Filter5x5", "filter_5x5.wgsl", im, "smooth more");
    expect_cpu_bytes(PipelineOp(f3[2]), "Filter3x3", "filter_3x3.wgsl", im, "3x3 fractions");
  }
  // "I" samples anywhere in the 32-bit range, on the shader the host picks
  // for the mode.
  std::vector<std::uint8_t> ints = sample_bytes(4 * 37 * 23, 17);
  // The same bytes serve both sides. The CPU gets them in an RGBA buffer together with Mode::I,
  // which tells it to read four bytes as one integer; the shader gets them as words with mode 7.
  const DynamicImage im = make<raster::Rgba8Buffer>(37, 23, ints);
  Words in(37 * 23);
  std::memcpy(in.data(), ints.data(), ints.size());
  for (const PipelineOp& op : {PipelineOp(f3[2]), PipelineOp(smooth_more), PipelineOp(f5)}) {
    // The host may choose another variant for this mode than for bytes, so the test asks the same
    // function. The 5x5 operation then runs from an internal shader's file, while 3x3 stays on the
    // file used for bytes.
    const std::string_view variant = gpu_variant_for_mode(variant_key(op), gpu_mode::I);
    const std::string file = op.is<op::Filter5x5>() ? gpu_internal_shader_file(variant)
                                                    : std::string("filter_3x3.wgsl");
    const Words out = run(variant, file, 37, 23, 7, gpu_op_params(op), in);
    auto cpu = registry::execute_cpu(op, im, Mode::I);
    ASSERT_TRUE(cpu) << cpu.error().message;
    Words want(in.size());
    std::memcpy(want.data(), cpu->as_bytes().data(), 4 * want.size());
    EXPECT_EQ(out, want) << "I " << variant_key(op);
  }
}

// ---- blurs ------------------------------------------------------------------------

Words blur_words(std::uint32_t r, std::uint32_t weight, std::uint32_t edge) {
  // Radius, window weight and edge weight, given twice so that both axes blur alike. The weights
  // are fixed point with 2^24 as one, and (2r + 1) * weight + 2 * edge should come to 2^24 to keep
  // a flat image flat. With r = 1 the pair 2^22 and 2^21 gives 3/4 + 2/8 = 1.
  return {r, weight, edge, r, weight, edge};
}

TEST(GpuFilterShaders, BlurPassEdgeRules) {
  const Words row = {word(10, 1, 2, 3), word(20, 4, 5, 6), word(30, 7, 8, 9), word(40, 0, 0, 0)};
  for (const char* file : {"box_blur_h.wgsl", "box_blur_v.wgsl"}) {
    // Character 9 of "box_blur_h.wgsl" is the axis letter. The same four pixels are laid out as
    // 4x1 or 1x4, so one set of expected values serves both directions.
    const bool h = file[9] == 'h';
    const std::uint32_t w = h ? 4 : 1, ht = h ? 1 : 4;
    const std::string_view variant = h ? "__internal_blur_h" : "__internal_blur_v";
    // Radius 0 without edge weight is the identity, whatever the mode.
    EXPECT_EQ(run(variant, file, w, ht, 3, blur_words(0, BLUR_WEIGHT_ONE, 0), row), row) << file;
    // Radius 0 with an edge weight mixes in both neighbours; only R of an
    // L image changes.
    const Words mixed = run(variant, file, w, ht, 0, blur_words(0, 1u << 23, 1u << 22), row);
    // The missing left neighbour of pixel 0 is pixel 0 again, hence the 10 in the sum: 5 + 7.5 =
    // 12.5 rounds to 13. Alpha stays 3 in mode 0; unlike the filter shaders, a blur pass does not
    // set it to 255.
    EXPECT_EQ(mixed[0], word(13, 1, 2, 3)) << file;  // 5 + (10 + 20) / 4, halves up
    EXPECT_EQ(mixed[3], word(38, 0, 0, 0)) << file;  // 20 + (30 + 40) / 4
    // Radius 1 at x = 0: the window and the left edge sample repeat pixel 0.
    const Words r1 = run(variant, file, w, ht, 3, blur_words(1, 1u << 22, 1u << 21), row);
    // The window covers positions -1 to 1 and the edge samples lie at -2 and 2. In mode 3 alpha is
    // blurred too: (3 + 3 + 6) / 4 + (3 + 9) / 8 = 4.5, which rounds up to 5.
    EXPECT_EQ(r1[0], word(15, 3, 4, 5)) << file;  // (10 + 10 + 20) / 4 + (10 + 30) / 8
  }
}

// n horizontal then n vertical passes, as the encoder runs a blur.
Words blur_passes(std::uint32_t w, std::uint32_t h, std::uint32_t mode, const Words& params,
                  std::uint32_t n, Words img) {
  // Each pass rounds to whole bytes before the next one reads them, so the order and the number of
  // passes affect the result. Running vertical first, or alternating the axes, could differ from
  // the CPU by a step.
  for (const char* file : {"box_blur_h.wgsl", "box_blur_v.wgsl"})
    for (std::uint32_t i = 0; i < n; ++i)
      img = run(file[9] == 'h' ? "__internal_blur_h" : "__internal_blur_v", file, w, h, mode,
                params, img);
  return img;
}

TEST(GpuFilterShaders, BlurPassesGiveTheCpuBytes) {
  // A uniform image stays uniform.
  const Words flat(35, word(200, 7, 0, 255));
  EXPECT_EQ(blur_passes(7, 5, 3, gpu_op_params(PipelineOp(op::GaussianBlur{2.5f})), 3, flat),
            flat);
  struct Case {
    PipelineOp op;
    // Passes per axis: one for a box blur, three for a Gaussian, which is built from repeated box
    // passes. The number must match what the CPU does for the operation.
    std::uint32_t passes;
  };
  const Case cases[] = {{PipelineOp(op::BoxBlur{1}), 1},         {PipelineOp(op::BoxBlur{4}), 1},
                        {PipelineOp(op::GaussianBlur{0.0f}), 3}, {PipelineOp(op::GaussianBlur{1.3f}), 3},
                        {PipelineOp(op::GaussianBlur{3.0f}), 3}};
  for (DynamicVariant v : BYTE_STORAGES) {
    // In a 1x1 image each window position falls back to the single pixel, so this size tests the
    // edge rule alone.
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{13u, 6u}}) {
      const DynamicImage im = sample_image(v, w, h, 11);
      for (const Case& c : cases) {
        const Words out = blur_passes(w, h, transport_mode(v), gpu_op_params(c.op), c.passes,
                                      transport(im));
        auto cpu = registry::execute_cpu(c.op, im, std::nullopt);
        ASSERT_TRUE(cpu) << cpu.error().message;
        const auto want = cpu->as_bytes();
        EXPECT_EQ(stored_bytes(out, v), std::vector<std::uint8_t>(want.begin(), want.end()))
            << variant_key(c.op) << " " << raster::variant_name(v) << " " << w << "x" << h;
      }
    }
  }
}

// The registered direct shaders run the whole window in one dispatch.
TEST(GpuFilterShaders, DirectBlursKeepAUniformImage) {
  const Words flat(35, word(90, 91, 92, 93));
  // These shaders take the operation's own parameter as their single extra word, an integer for
  // the box and float bits for the Gaussian, not the six words of radii and weights that the pass
  // shaders read.
  EXPECT_EQ(run("BoxBlur", "box_blur.wgsl", 7, 5, 3, {2}, flat), flat);
  EXPECT_EQ(run("GaussianBlur", "gaussian_blur.wgsl", 7, 5, 3,
                {std::bit_cast<std::uint32_t>(1.5f)}, flat),
            flat);
}

// ---- order statistics --------------------------------------------------------------

TEST(GpuFilterShaders, OrderStatisticSizesAndRanks) {
  Words in(20);
  // The products stay below 256 (19 * 13 = 247), so the values in each lane are distinct. B falls
  // while the others rise, which shows up a shader that orders whole words instead of single
  // channels.
  for (std::uint32_t i = 0; i < 20; ++i) in[i] = word(i * 13 % 256, i, 255 - i, 100 + i);
  // Size 1 keeps every channel of an RGBA image; 0 and even sizes copy.
  for (std::uint32_t size : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(run("RankFilter", "rank_filter.wgsl", 5, 4, 3, {size, 0}, in), in) << size;
    EXPECT_EQ(run("MedianFilter", "median_filter.wgsl", 5, 4, 3, {size}, in), in) << size;
    EXPECT_EQ(run("MaxFilter", "max_filter.wgsl", 5, 4, 3, {size}, in), in) << size;
    EXPECT_EQ(run("MinFilter", "min_filter.wgsl", 5, 4, 3, {size}, in), in) << size;
  }
  // A rank past the window's end selects the maximum.
  EXPECT_EQ(run("RankFilter", "rank_filter.wgsl", 5, 4, 3, {3, 1000}, in),
            run("MaxFilter", "max_filter.wgsl", 5, 4, 3, {3}, in));
  // Ranks count from 0, so rank 0 of the 25 samples must agree with the minimum filter.
  EXPECT_EQ(run("RankFilter", "rank_filter.wgsl", 5, 4, 3, {5, 0}, in),
            run("MinFilter", "min_filter.wgsl", 5, 4, 3, {5}, in));
  // Rank 1 with the minimum twice in the window is the minimum.
  Words dup(9, word(50, 0, 0, 0));
  // The centre window sorts to 3, 3, and then seven times 50. Counting duplicates, rank 1 is the
  // second 3; a filter that ranked distinct values would answer 50.
  dup[0] = dup[8] = word(3, 0, 0, 0);
  EXPECT_EQ(lane(run("RankFilter", "rank_filter.wgsl", 3, 3, 0, {3, 1}, dup)[4], 0), 3u);
  // L keeps G and B and gets alpha 255.
  EXPECT_EQ(run("MaxFilter", "max_filter.wgsl", 3, 3, 0, {3}, dup)[4], word(50, 0, 0, 255));
}

TEST(GpuFilterShaders, ThreeByThreeMedianAtACorner) {
  // A lone 255 in a corner is outvoted (four copies against five zeros);
  // a 2x2 block there keeps the corner.
  Words lone(16, word(0, 0, 0, 255));
  // At the corner the window's columns are 0, 0, 1 and its rows likewise, so pixel 0 is counted 2
  // * 2 = 4 times, its two neighbours twice each and the diagonal pixel once. The median is the
  // fifth of nine, which is 0 here. With the block set, all nine samples are 255.
  lone[0] = word(255, 0, 0, 255);
  Words block = lone;
  block[1] = block[4] = block[5] = lone[0];
  for (auto [variant, file] : {std::pair{"MedianFilter", "median_filter.wgsl"},
                               std::pair{"__internal_median_filter_3x3", "median_filter_3x3.wgsl"}}) {
    EXPECT_EQ(lane(run(variant, file, 4, 4, 0, {3}, lone)[0], 0), 0u) << file;
    EXPECT_EQ(lane(run(variant, file, 4, 4, 0, {3}, block)[0], 0), 255u) << file;
  }
}

TEST(GpuFilterShaders, OrderStatisticsGiveTheCpuBytes) {
  for (DynamicVariant v : BYTE_STORAGES) {
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{11u, 7u}}) {
      const DynamicImage im = sample_image(v, w, h, 3);
      // A 15x15 window is larger than the 11x7 image in both directions, so samples repeat at both
      // edges at once. The rank equals the size: for size 1 that is past the end of a one-sample
      // window, for size 15 it is rank 15 of 225.
      for (std::uint32_t size : {1u, 3u, 5u, 15u}) {
        expect_cpu_bytes(PipelineOp(op::MedianFilter{size}), "MedianFilter", "median_filter.wgsl",
                         im, "median " + std::to_string(size));
        expect_cpu_bytes(PipelineOp(op::MaxFilter{size}), "MaxFilter", "max_filter.wgsl", im,
                         "max");
        expect_cpu_bytes(PipelineOp(op::MinFilter{size}), "MinFilter", "min_filter.wgsl", im,
                         "min");
        expect_cpu_bytes(PipelineOp(op::RankFilter{size, size}), "RankFilter", "rank_filter.wgsl",
                         im, "rank " + std::to_string(size));
      }
      expect_cpu_bytes(PipelineOp(op::MedianFilter{3}), "__internal_median_filter_3x3",
                       "median_filter_3x3.wgsl", im, "median 3x3");
    }
  }
}

TEST(GpuFilterShaders, FloatWindowsWithNanFollowTheCpu) {
  // Comparisons with NaN are false, so its place in a sorted window depends on how the comparison
  // is written. The CPU's answer is taken as the rule, and the shaders have to reproduce it at
  // low, middle and high ranks.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {nan, 1.5f, -0.0f, 0.0f, -7.0f, nan, 3.25f, 2.0f, -1.0f, 1e30f, nan, 0.5f};
  std::vector<std::uint8_t> bytes(4 * 12);
  std::memcpy(bytes.data(), values, bytes.size());
  // Twelve floats fill a 4x3 image, stored as the bytes of an RGBA buffer. Mode::F on the CPU side
  // and mode 8 on the shader side make both read a pixel as one float.
  const DynamicImage im = make<raster::Rgba8Buffer>(4, 3, bytes);
  Words in(12);
  std::memcpy(in.data(), values, bytes.size());
  struct Case {
    PipelineOp op;
    std::string_view variant, file;
  };
  const Case cases[] = {{PipelineOp(op::RankFilter{3, 0}), "RankFilter", "rank_filter.wgsl"},
                        {PipelineOp(op::RankFilter{3, 4}), "RankFilter", "rank_filter.wgsl"},
                        {PipelineOp(op::RankFilter{3, 8}), "RankFilter", "rank_filter.wgsl"},
                        {PipelineOp(op::RankFilter{15, 200}), "RankFilter", "rank_filter.wgsl"},
                        {PipelineOp(op::MedianFilter{5}), "MedianFilter", "median_filter.wgsl"},
                        {PipelineOp(op::MedianFilter{15}), "MedianFilter", "median_filter.wgsl"},
                        {PipelineOp(op::MaxFilter{3}), "MaxFilter", "max_filter.wgsl"},
                        {PipelineOp(op::MinFilter{5}), "MinFilter", "min_filter.wgsl"}};
  for (const Case& c : cases) {
    const Words out = run(c.variant, c.file, 4, 3, 8, gpu_op_params(c.op), in);
    auto cpu = registry::execute_cpu(c.op, im, Mode::F);
    ASSERT_TRUE(cpu) << cpu.error().message;
    // The results are compared as bit patterns. As floats, a NaN would not equal itself, and a
    // swap of -0.0 with 0.0 would go unnoticed.
    Words want(12);
    std::memcpy(want.data(), cpu->as_bytes().data(), 48);
    EXPECT_EQ(out, want) << c.variant << " " << gpu_op_params(c.op)[0];
  }
}

// ---- sharpness ------------------------------------------------------------------

TEST(GpuFilterShaders, SharpnessFactorsAndAlpha) {
  Words lone(25, word(0, 0, 0, 77));
  lone[12] = word(255, 255, 255, 77);
  // The factor goes in as thousandths: 1000 returns the image, 0 gives the smoothed one, and other
  // values move along the line smooth + (original - smooth) * k / 1000.
  auto sharpen = [&](std::uint32_t k, std::uint32_t mode, const Words& in) {
    return run("Sharpness", "sharpness.wgsl", 5, 5, mode, {k}, in);
  };
  EXPECT_EQ(sharpen(1000, 3, lone), lone);
  const Words smooth = sharpen(0, 3, lone);
  // Smoothing weighs the centre 5 and its eight neighbours 1 each, over 13. The lone pixel becomes
  // 255 * 5 / 13 = 98.1 and a neighbour 255 / 13 = 19.6, which rounds to 20. Alpha keeps its 77 in
  // mode 3.
  EXPECT_EQ(smooth[12], word(98, 98, 98, 77));
  EXPECT_EQ(smooth[6], word(20, 20, 20, 77));
  EXPECT_EQ(smooth[0], lone[0]);  // border
  const Words sharp = sharpen(2000, 2, lone);
  // With factor 2 the centre comes to 98 + 2 * 157 = 412 and the neighbour to 20 - 2 * 20 = -20,
  // so these two pixels test both ends of the clamp.
  EXPECT_EQ(sharp[12], word(255, 255, 255, 255));
  EXPECT_EQ(sharp[6], word(0, 0, 0, 255));
  EXPECT_EQ(sharpen(0, 4, lone)[12], word(98, 98, 98, 77));  // K sharpened: a flat 77
  // Under 3x3 nothing changes.
  const Words thin(4, word(1, 200, 3, 4));
  EXPECT_EQ(run("Sharpness", "sharpness.wgsl", 2, 2, 3, {0}, thin), thin);
  EXPECT_EQ(run("Sharpness", "sharpness.wgsl", 4, 1, 2, {0}, thin), thin);
}

TEST(GpuFilterShaders, SharpnessGivesTheCpuBytes) {
  for (DynamicVariant v : BYTE_STORAGES)
    for (double f : {0.0, 0.5, 2.0, 1.0, 7.25}) {
      const PipelineOp op(op::Sharpness{f});
      // The shader can be used when the factor has an integer form, and gpu_sharpness_factor_int
      // returns an optional for that reason. Checking it first keeps a factor without one from
      // reaching the dispatch.
      ASSERT_TRUE(gpu_sharpness_factor_int(f)) << f;
      expect_cpu_bytes(op, "Sharpness", "sharpness.wgsl", sample_image(v, 8, 6, 9), "sharpness");
    }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::compute::pool_gpu

namespace quarne::compute::pool_gpu {
namespace {

// ---- packed layouts -------------------------------------------------------------

// Stored bytes packed four to a word, the last word padded with zeros.
Words pack(std::span<const std::uint8_t> bytes) {
  // Five bytes need (5 + 3) / 4 = 2 words, and byte 4 becomes the low byte of word 1. Pixels may
  // straddle words: the second RGB pixel has R in word 0 and G and B in word 1.
  Words w((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return w;
}

std::vector<std::uint8_t> bytes_of(const DynamicImage& im) {
  return {im.as_bytes().begin(), im.as_bytes().end()};
}

std::vector<std::uint8_t> unpack(const Words& words) {
  // Returns whole words, so up to three padding bytes follow the image's own. Callers either
  // extend the expected bytes with zeros or cut these off.
  std::vector<std::uint8_t> b(4 * words.size());
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return b;
}

// A packed shader over the image's own bytes: its output words against the
// CPU's bytes, the bytes past the image in the last word 0; the harness
// fails a write past that word. `row_grid` numbers the
// RGB invocations by rows (the flag word 16).
struct Packed {
  // Owns its strings because many of the names are put together at run time; run_shader_words then
  // makes the copies that last.
  std::string variant, file;
};

Words run_packed(const Packed& p, const DynamicImage& im, const Words& extra, bool row_grid) {
  const auto [w, h] = im.dimensions();
  const Words in = pack(im.as_bytes());
  const std::uint32_t c = static_cast<std::uint32_t>(raster::variant_channels(im.variant()));
  const std::uint32_t pixels = w * h;
  Words params = {w, h, c == 1 ? 0u : c == 2 ? 1u : 2u, row_grid ? 16u : 0u};
  params.insert(params.end(), extra.begin(), extra.end());
  std::uint32_t gx = 0, gy = 1;
  if (c == 3 && row_grid) {
    // With the row grid an invocation is four pixels of one row, 12 bytes or three whole words.
    // This needs a width that is a multiple of 4, otherwise rows would not start on a word
    // boundary.
    gx = groups16(w / 4);
    gy = groups16(h);
  } else {
    // A unit is the smallest group of pixels that fills whole words: four L pixels in one word,
    // two LA pixels in one, four RGB pixels in three. So no two invocations write to the same
    // word. For 37x23, 851 pixels make 213 units for L and RGB, one group of 256, and 426 for LA,
    // two groups.
    const std::uint32_t units = c == 1 ? (pixels + 3) / 4 : c == 2 ? (pixels + 1) / 2 : (pixels + 3) / 4;
    gx = (units + 255) / 256;
  }
  return run_shader_words(p.variant, p.file, params, in, gx, gy, in.size());
}

void expect_packed_cpu_bytes(const Packed& p, const PipelineOp& op, const DynamicImage& im,
                             bool row_grid = false) {
  const Words out = run_packed(p, im, gpu_op_params(op), row_grid);
  auto cpu = registry::execute_cpu(op, im, std::nullopt);
  ASSERT_TRUE(cpu) << cpu.error().message;
  std::vector<std::uint8_t> want(cpu->as_bytes().begin(), cpu->as_bytes().end());
  // The zeros added here turn the padding into part of the comparison: a shader that leaves stray
  // bytes behind the last pixel fails.
  want.resize(4 * out.size(), 0);
  const auto [w, h] = im.dimensions();
  EXPECT_EQ(unpack(out), want) << p.file << " " << variant_key(op) << " " << w << "x" << h;
}

// 1x1 and 2x2 are smaller than a 3x3 window, 7x3 and 37x23 have rows that start inside a word, and
// 12x9 is the one size whose width is a multiple of 4, so the row-grid cases run on it alone.
constexpr std::pair<std::uint32_t, std::uint32_t> PACKED_SIZES[] = {{1, 1}, {2, 2}, {7, 3},
                                                                   {37, 23}, {12, 9}};

TEST(GpuFilterShaders, PackedConvolutionGivesTheCpuBytes) {
  op::Filter5x5 smooth_more{
      {1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1}, 100, 3};
  const op::Filter3x3 binomial{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0};
  for (auto [w, h] : PACKED_SIZES) {
    expect_packed_cpu_bytes({"__internal_filter_5x5_luma_packed", "filter_5x5_luma_packed.wgsl"},
                            PipelineOp(smooth_more), sample_image(DynamicVariant::ImageLuma8, w, h, 1));
    expect_packed_cpu_bytes({"__internal_filter_5x5_la_packed", "filter_5x5_la_packed.wgsl"},
                            PipelineOp(smooth_more), sample_image(DynamicVariant::ImageLumaA8, w, h, 2));
    expect_packed_cpu_bytes(
        {"__internal_filter_3x3_la_binomial_packed", "filter_3x3_la_binomial_packed.wgsl"},
        PipelineOp(binomial), sample_image(DynamicVariant::ImageLumaA8, w, h, 3));
  }
  // A lone 255 in a zero LA field: 64 at its place, 32 beside, 16 diagonal.
  std::vector<std::uint8_t> la(2 * 25, 0);
  // Bytes 24 and 25 are grey and alpha of pixel 12, the centre. Pixel 7 above it is bytes 14 and
  // 15, and the diagonal pixel 6 is bytes 12 and 13.
  la[24] = la[25] = 255;
  const Words out = run_packed({"__internal_filter_3x3_la_binomial_packed",
                                "filter_3x3_la_binomial_packed.wgsl"},
                               make<raster::LumaA8Buffer>(5, 5, la),
                               gpu_op_params(PipelineOp(binomial)), false);
  const auto b = unpack(out);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ((std::array<int, 6>{b[24], b[25], b[14], b[15], b[12], b[13]}),
            (std::array<int, 6>{64, 64, 32, 32, 16, 16}));
}

TEST(GpuFilterShaders, PackedOrderStatisticsGiveTheCpuBytes) {
  struct Layout {
    DynamicVariant storage;
    const char* unit;
  };
  for (const Layout& l : {Layout{DynamicVariant::ImageLuma8, "luma"}, Layout{DynamicVariant::ImageLumaA8, "la"},
                          Layout{DynamicVariant::ImageRgb8, "rgb"}}) {
    for (auto [w, h] : PACKED_SIZES) {
      const DynamicImage im = sample_image(l.storage, w, h, w + h);
      for (const char* kind : {"median", "max", "min"}) {
        const std::string variant = std::string("__internal_") + kind + "_filter_3x3_" + l.unit + "_packed";
        const std::string file = std::string(kind) + "_filter_3x3_" + l.unit + "_packed.wgsl";
        // The second letter tells the three names apart: median, max, min.
        const PipelineOp op = kind[1] == 'e'   ? PipelineOp(op::MedianFilter{3})
                              : kind[1] == 'a' ? PipelineOp(op::MaxFilter{3})
                                               : PipelineOp(op::MinFilter{3});
        expect_packed_cpu_bytes({variant, file}, op, im);
        // The row grid must give the same bytes as the folded grid just tested; it changes how
        // invocations are numbered, not what they compute.
        if (l.storage == DynamicVariant::ImageRgb8 && w % 4 == 0)
          expect_packed_cpu_bytes({variant, file}, op, im, true);
      }
    }
  }
  for (auto [w, h] : PACKED_SIZES) {
    const DynamicImage l = sample_image(DynamicVariant::ImageLuma8, w, h, 5);
    expect_packed_cpu_bytes({"__internal_rank_filter_3x3_luma_packed", "rank_filter_3x3_luma_packed.wgsl"},
                            PipelineOp(op::RankFilter{3, 1}), l);
    for (std::uint32_t r : {0u, 1u, 4u, 6u, 8u})
      expect_packed_cpu_bytes({"__internal_rank_filter_3x3_la_packed", "rank_filter_3x3_la_packed.wgsl"},
                              PipelineOp(op::RankFilter{3, r}),
                              sample_image(DynamicVariant::ImageLumaA8, w, h, 6));
    // Of the 81 samples in a 9x9 window these ranks are the minimum, the median and the maximum.
    for (std::uint32_t r : {0u, 40u, 80u}) {
      expect_packed_cpu_bytes({"__internal_rank_filter_9x9_luma_packed", "rank_filter_9x9_luma_packed.wgsl"},
                              PipelineOp(op::RankFilter{9, r}), l);
      // The row variant relies on each row being whole words, three of them at width 12.
      if (w % 4 == 0)
        expect_packed_cpu_bytes(
            {"__internal_rank_filter_9x9_luma_row_packed", "rank_filter_9x9_luma_row_packed.wgsl"},
            PipelineOp(op::RankFilter{9, r}), l);
    }
  }
  // Duplicated minima: rank 1 is the minimum.
  std::vector<std::uint8_t> dup(9, 50);
  dup[0] = dup[8] = 3;
  const Words out = run_packed({"__internal_rank_filter_3x3_luma_packed", "rank_filter_3x3_luma_packed.wgsl"},
                               make<raster::Luma8Buffer>(3, 3, dup), {3, 1}, false);
  EXPECT_EQ(unpack(out)[4], 3);
}

TEST(GpuFilterShaders, NativeSharpnessGivesTheCpuBytes) {
  for (auto [w, h] : PACKED_SIZES)
    for (double f : {0.0, 2.0, 0.5}) {
      const PipelineOp op(op::Sharpness{f});
      const DynamicImage l = sample_image(DynamicVariant::ImageLuma8, w, h, 7);
      // The folded grid: one group of 256 words per x.
      const std::uint32_t words = (w * h + 3) / 4;
      // Header words as in the other shaders, with mode 0 for L and flag 0 for the folded grid,
      // then the factor in thousandths.
      Words params = {w, h, 0, 0, *gpu_sharpness_factor_int(f)};
      Words out = run_shader_words("__internal_sharpness_l_native", "sharpness_l_native.wgsl", params,
                                   pack(l.as_bytes()), (words + 255) / 256, 1, words);
      auto cpu = registry::execute_cpu(op, l, std::nullopt);
      ASSERT_TRUE(cpu);
      std::vector<std::uint8_t> want(cpu->as_bytes().begin(), cpu->as_bytes().end());
      want.resize(4 * out.size(), 0);
      EXPECT_EQ(unpack(out), want) << "folded " << w << "x" << h;
      if (w % 4 == 0) {
        // Flag 16 switches the same shader to a grid of words by rows, so the dispatch becomes w /
        // 4 by h invocations. The expected bytes do not change.
        params[3] = 16;
        out = run_shader_words("__internal_sharpness_l_native", "sharpness_l_native.wgsl", params,
                               pack(l.as_bytes()), groups16(w / 4), groups16(h), words);
        EXPECT_EQ(unpack(out), want) << "row grid " << w << "x" << h;
      }
      for (DynamicVariant v : {DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8}) {
        const DynamicImage im = sample_image(v, w, h, 8);
        const bool la = v == DynamicVariant::ImageLumaA8;
        // For LA and RGB the input is packed but the output is one transport word per pixel, hence
        // w * h output words and a group count by pixels.
        const Words t = run_shader_words(
            la ? "__internal_sharpness_la_native" : "__internal_sharpness_rgb_native",
            la ? "sharpness_la_native.wgsl" : "sharpness_rgb_native.wgsl",
            {w, h, la ? 1u : 2u, 0, *gpu_sharpness_factor_int(f)}, pack(im.as_bytes()), groups16(w),
            groups16(h), w * h);
        auto c = registry::execute_cpu(op, im, std::nullopt);
        ASSERT_TRUE(c);
        EXPECT_EQ(stored_bytes(t, v), std::vector<std::uint8_t>(c->as_bytes().begin(), c->as_bytes().end()))
            << raster::variant_name(v) << " " << w << "x" << h;
        if (la) {
          // The output has to be a full transport word, so the lanes the storage lacks are checked
          // too: grey repeated in G for LA, and alpha 255 for RGB.
          for (std::uint32_t word : t) EXPECT_EQ(lane(word, 1), lane(word, 0));
        } else {
          for (std::uint32_t word : t) EXPECT_EQ(lane(word, 3), 255u);
        }
      }
    }
}

TEST(GpuFilterShaders, PackedBlurPassesGiveTheCpuBytes) {
  struct Layout {
    DynamicVariant storage;
    const char* unit;
  };
  for (const Layout& l : {Layout{DynamicVariant::ImageLuma8, "luma"}, Layout{DynamicVariant::ImageLumaA8, "la"},
                          Layout{DynamicVariant::ImageRgb8, "rgb"}}) {
    for (auto [w, h] : PACKED_SIZES) {
      const DynamicImage im = sample_image(l.storage, w, h, 9);
      for (const auto& [op, passes] : {std::pair{PipelineOp(op::BoxBlur{1}), 1u},
                                       std::pair{PipelineOp(op::GaussianBlur{1.7f}), 3u}}) {
        // Works on a copy, because each pass replaces `cur` with its own output while the CPU
        // still needs the untouched image afterwards.
        DynamicImage cur = *im.clone();
        for (const char* axis : {"h", "v"})
          for (std::uint32_t i = 0; i < passes; ++i) {
            const Packed p{std::string("__internal_blur_") + axis + "_" + l.unit + "_packed",
                           std::string("box_blur_") + axis + "_" + l.unit + "_packed.wgsl"};
            const Words out = run_packed(p, cur, gpu_op_params(op), false);
            auto bytes = unpack(out);
            // Drops the padding bytes, since an image buffer takes exactly the bytes of its
            // pixels.
            bytes.resize(cur.as_bytes().size());
            if (l.storage == DynamicVariant::ImageLuma8) cur = make<raster::Luma8Buffer>(w, h, bytes);
            else if (l.storage == DynamicVariant::ImageLumaA8) cur = make<raster::LumaA8Buffer>(w, h, bytes);
            else cur = make<raster::Rgb8Buffer>(w, h, bytes);
          }
        auto cpu = registry::execute_cpu(op, im, std::nullopt);
        ASSERT_TRUE(cpu);
        EXPECT_EQ(bytes_of(cur), bytes_of(*cpu)) << l.unit << " " << variant_key(op) << " " << w << "x" << h;
      }
    }
  }
  // Five RGB pixels are written as four words, the last holding pixel 4's
  // bytes and one zero byte; the harness fails a write after them.
  const DynamicImage five = sample_image(DynamicVariant::ImageRgb8, 5, 1, 4);
  // The 15 bytes make two units of four pixels. The second unit would cover words 3 to 5, but word
  // 3 is the last there is, so the shader must stop early. Radius 0 with full weight changes
  // nothing, which lets the last word be compared with the input's.
  const Words out = run_packed({"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"}, five,
                               blur_words(0, BLUR_WEIGHT_ONE, 0), false);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], pack(five.as_bytes())[3]);
  EXPECT_EQ(out[3] >> 24, 0u);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
