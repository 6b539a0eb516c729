// The flip and transpose shaders on the real layer (the CPU Vulkan device
// that scripts/install-deps provides): hand-made words through each shader,
// and the native paths against the CPU reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "gpu_shader_harness.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::testing::make;

// Leaves the process device's pools empty for the tests that follow.
class GpuNativeShaders : public ::testing::Test {
 protected:
  // GoogleTest also runs this after a failed ASSERT has left the test body early, when a buffer
  // set may not have been recycled.
  void TearDown() override { testing::shader_device().invalidate_resource_pools(); }
};

// A marker for words no invocation wrote. It works only while no shader result expected in these
// tests equals it; the words made by rgba() have 0x40 as their top byte, so they can't.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;

// One dispatch of an embedded shader over `input` words into an output of
// `out_words` words that starts as UNTOUCHED everywhere.
std::vector<std::uint32_t> run_shader(std::string_view variant, std::string_view file,
                                      const std::vector<std::uint32_t>& input,
                                      const std::vector<std::uint32_t>& params,
                                      std::uint32_t out_words, std::uint32_t gx,
                                      std::uint32_t gy) {
  // Writes the input, the marker fill and the parameters, runs one dispatch and returns the whole
  // output range. A caller that asks for more words than the shader should write can then check
  // that the extra ones are still UNTOUCHED.
  GpuInner& g = testing::shader_device();
  GpuDevice& dev = g.device();
  // Both buffers come from one set with one size, so it has to cover the longer of input and
  // output.
  const auto words = static_cast<std::uint32_t>(std::max<std::size_t>(input.size(), out_words));
  auto set = g.acquire_buffers(words);
  EXPECT_TRUE(set);
  dev.write_buffer(*set->buf_a, 0, native_param_bytes(input));
  const std::vector<std::uint32_t> fill(out_words, UNTOUCHED);
  dev.write_buffer(*set->buf_b, 0, native_param_bytes(fill));
  // The call does real work inside the macro: the parameter buffer has to have room before the
  // write below dereferences it. EXPECT_TRUE evaluates its argument once, so the capacity is
  // ensured exactly once.
  EXPECT_TRUE(set->params.ensure_capacity(dev, "gpu_batch_params", USAGE_PARAMS,
                                          4 * params.size(), 256));
  dev.write_buffer(*set->params.buffer, 0, native_param_bytes(params));
  NativeDispatch d;
  d.label = "shader test";
  d.variant = variant;
  d.shader_file = file;
  d.submission_step = "shader test";
  // The order is input, output, parameters. Sizes are in bytes, hence the factor 4; it is widened
  // to 64 bits before multiplying.
  d.bindings = {{set->buf_a.get(), 4 * std::uint64_t{words}},
                {set->buf_b.get(), 4 * std::uint64_t{words}},
                {set->params.buffer.get(), 4 * params.size()}};
  d.workgroups_x = gx;
  d.workgroups_y = gy;
  d.output = set->buf_b.get();
  // Reads back every word that was filled, not only those the shader is meant to write.
  d.readback_size = 4 * std::uint64_t{out_words};
  d.length_mismatch = "shader test readback";
  std::vector<std::uint32_t> out(out_words);
  // The words leave through the captured vector, copied while the mapping is still valid. The
  // callback has to return an image, so it hands back a 1 x 1 grey one that nobody looks at.
  auto run = run_native_dispatch(g, d, [&](std::span<const std::uint8_t> mapped) -> Result<DynamicImage> {
    std::memcpy(out.data(), mapped.data(), 4 * out.size());
    return make<raster::Luma8Buffer>(1, 1, {0});
  });
  EXPECT_TRUE(run) << run.error().message;
  // The set goes back to the pool only after the readback, because the dispatch holds raw pointers
  // to its buffers.
  g.recycle_buffers(std::move(*set));
  return out;
}

// A word that names its own position: byte 0 is 0x10 + x, byte 1 is 0x20 + y, byte 2 is 0x30 and
// byte 3 is 0x40. Positions stay distinct while x is below 0xF0 and y below 0xE0, so that no byte
// carries. Byte 3 is deliberately not 255, so a kept alpha differs from a filled one.
std::uint32_t rgba(std::uint32_t x, std::uint32_t y) { return 0x40302010u + (y << 8) + x; }

// The parameter words used here are output width, output height, channel mode, 0 and method, then
// three zeros. Width and height are those of the output, so a 3 x 2 source passes 2, 3 when the
// method swaps the axes and 3, 2 when it does not.
TEST_F(GpuNativeShaders, TransposeWordShaderSourcesAndChannelRules) {
  // A 3 × 2 source of RGBA words; the output is 2 × 3.
  std::vector<std::uint32_t> src;
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) src.push_back(rgba(x, y));
  // Method 2 reads source (2 - y, x). Output word 0 is therefore source (2, 0), and word 5, which
  // is output (1, 2), is source (0, 1).
  auto rot90 = run_shader("Transpose", "transpose.wgsl", src, {2, 3, 3, 0, 2, 0, 0, 0}, 6, 1, 1);
  EXPECT_EQ(rot90[0], rgba(2, 0));
  EXPECT_EQ(rot90[5], rgba(0, 1));
  auto transverse =
      run_shader("Transpose", "transpose.wgsl", src, {2, 3, 3, 0, 6, 0, 0, 0}, 6, 1, 1);
  EXPECT_EQ(transverse[0], rgba(2, 1));
  // Grey transport words (mode 0): G and B are 0, byte 3 is 255.
  auto grey = run_shader("Transpose", "transpose.wgsl", src, {3, 2, 0, 0, 3, 0, 0, 0}, 6, 1, 1);
  EXPECT_EQ(grey[0], 0xFF000000u | (rgba(2, 1) & 0xFF));
  // LA transport (mode 1) keeps byte 3.
  auto la = run_shader("Transpose", "transpose.wgsl", src, {3, 2, 1, 0, 0, 0, 0, 0}, 6, 1, 1);
  EXPECT_EQ(la[0], (rgba(2, 0) & 0xFF0000FFu));
}

// The grid is rounded up to tiles of 16, so 17 x 33 runs 2 x 3 workgroups, or 32 x 48 invocations.
// Those past the right edge have to write nothing: in a linear buffer their index would fall into
// the next row.
TEST_F(GpuNativeShaders, TransposeTilesStopAtTheImageEdge) {
  // 17 × 33 words: tiles cut at both edges; nothing outside the output is written.
  const std::uint32_t sw = 17, sh = 33;
  std::vector<std::uint32_t> src;
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) src.push_back(rgba(x, y));
  for (std::uint32_t method = 0; method < 7; ++method) {
    // These four methods exchange the axes, so the output takes its width from the source's
    // height.
    const bool swap = method == 2 || method == 4 || method == 5 || method == 6;
    const std::uint32_t w = swap ? sh : sw, h = swap ? sw : sh;
    // Three extra words after the image catch a write past its end.
    auto out = run_shader("Transpose", "transpose.wgsl", src, {w, h, 3, 0, method, 0, 0, 0},
                          w * h + 3, (w + 15) / 16, (h + 15) / 16);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // For each output pixel this works out which source pixel belongs there, the inverse of
        // moving source pixels. Method 2, for example, puts the source's top right corner, (16,
        // 0), at output (0, 0).
        std::uint32_t sx = x, sy = y;
        switch (method) {
          case 0: sx = sw - 1 - x; break;
          case 1: sy = sh - 1 - y; break;
          case 2: sx = sw - 1 - y; sy = x; break;
          case 3: sx = sw - 1 - x; sy = sh - 1 - y; break;
          case 4: sx = y; sy = sh - 1 - x; break;
          case 5: sx = y; sy = x; break;
          case 6: sx = sw - 1 - y; sy = sh - 1 - x; break;
        }
        ASSERT_EQ(out[y * w + x], rgba(sx, sy)) << method << " at " << x << "," << y;
      }
    for (std::uint32_t k = w * h; k < w * h + 3; ++k) EXPECT_EQ(out[k], UNTOUCHED) << method;
  }
}

// In packed RGB, pixels straddle words: four pixels fill three words. The last word of an
// odd-sized image is partly padding, which has to come out as zero, and the words after it have to
// stay untouched.
TEST_F(GpuNativeShaders, PackedRgbTransposesWriteWholeWordsOnly) {
  // Three pixels 0x030201, 0x060504, 0x090807 in one row (identity method 1).
  const std::vector<std::uint32_t> src = {0x04030201, 0x08070605, 0x00000009};
  // Nine bytes end one byte into word 2, so its upper three bytes are the zero padding and word 3
  // keeps the marker.
  auto three = run_shader("__internal_transpose_rgb", "transpose_rgb.wgsl", src,
                          {3, 1, 2, 0, 1, 0, 0, 0}, 4, 1, 1);
  EXPECT_EQ(three, (std::vector<std::uint32_t>{0x04030201, 0x08070605, 0x00000009, UNTOUCHED}));
  // Five pixels: invocation 1 writes only word 3 (pixel 4, zero top byte).
  const std::vector<std::uint32_t> five = {0x04030201, 0x08070605, 0x0C0B0A09, 0x000F0E0D};
  // The output bytes run 0D 0E 0F, 0A 0B 0C, 07 08 09, 04 05 06, 01 02 03. Read as little-endian
  // words, the first is 0x0A0F0E0D, pixel 4 followed by the first byte of pixel 3.
  auto flipped = run_shader("__internal_transpose_rgb", "transpose_rgb.wgsl", five,
                            {5, 1, 2, 0, 0, 0, 0, 0}, 6, 1, 1);
  // FLIP_LEFT_RIGHT: pixels 4, 3, 2, 1, 0.
  EXPECT_EQ(flipped, (std::vector<std::uint32_t>{0x0A0F0E0D, 0x08070C0B, 0x06050409, 0x00030201,
                                                 UNTOUCHED, UNTOUCHED}));
  // The tiled shader: ROTATE_90 of a 2 × 4 source (output 4 × 2).
  std::vector<std::uint8_t> bytes;
  // Byte value 16 * i + c names both the pixel and the channel, so a swapped channel shows up as
  // clearly as a misplaced pixel.
  for (std::uint8_t i = 0; i < 8; ++i)
    for (std::uint8_t c = 0; c < 3; ++c) bytes.push_back(static_cast<std::uint8_t>(16 * i + c));
  std::vector<std::uint32_t> words(6);
  std::memcpy(words.data(), bytes.data(), 24);
  auto tiled = run_shader("__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", words,
                          {4, 2, 2, 0, 2, 0, 0, 0}, 7, 1, 1);
  std::vector<std::uint8_t> got(24);
  std::memcpy(got.data(), tiled.data(), 24);
  // Output (x, y) is source (1 - y, x); source pixel i = 2 · sy + sx.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      // The source is two pixels wide. Output (0, 0) takes source pixel 1, so its bytes are 16, 17
      // and 18.
      const std::uint32_t i = 2 * x + (1 - y);
      for (std::uint32_t c = 0; c < 3; ++c)
        EXPECT_EQ(got[3 * (y * 4 + x) + c], 16 * i + c) << x << "," << y;
    }
  EXPECT_EQ(tiled[6], UNTOUCHED);
}

// The four parameters are rows, words per row, total words and workgroups per row. The last one
// has to match the grid width given to the dispatch: 1 in the first run, 2 in the folded one.
TEST_F(GpuNativeShaders, FlipRowsMoveWholeWords) {
  // Three rows of two words: output word 0 is input word 4.
  const std::vector<std::uint32_t> src = {10, 11, 20, 21, 30, 31};
  auto out = run_shader("__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", src,
                        {3, 2, 6, 1}, 8, 1, 1);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{30, 31, 20, 21, 10, 11, UNTOUCHED, UNTOUCHED}));
  // A folded grid: 130 words in rows of 5 over two workgroups a row.
  std::vector<std::uint32_t> rows(130);
  // Each word holds its own index, so an output word tells directly where it was read from. Word 0
  // has to hold 125, the start of row 25, and word 129 has to hold 4.
  for (std::uint32_t i = 0; i < 130; ++i) rows[i] = i;
  auto folded = run_shader("__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", rows,
                           {26, 5, 130, 2}, 130, 2, 2);
  for (std::uint32_t k = 0; k < 130; ++k) ASSERT_EQ(folded[k], (25 - k / 5) * 5 + k % 5) << k;
}

// ---- the native paths against the CPU ------------------------------------------------------

DynamicImage random_image(raster::DynamicVariant v, std::uint32_t w, std::uint32_t h,
                          std::mt19937& rng) {
  // Takes the low byte of each draw. The callers seed the generator with constants, so a failing
  // image comes back the same on the next run.
  auto fill = [&](std::size_t n) {
    std::vector<std::uint8_t> s(n);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return s;
  };
  switch (v) {
    case raster::DynamicVariant::ImageLuma8: return make<raster::Luma8Buffer>(w, h, fill(w * h));
    case raster::DynamicVariant::ImageLumaA8:
      return make<raster::LumaA8Buffer>(w, h, fill(2 * w * h));
    case raster::DynamicVariant::ImageRgb8: return make<raster::Rgb8Buffer>(w, h, fill(3 * w * h));
    default: return make<raster::Rgba8Buffer>(w, h, fill(4 * w * h));
  }
}

// Runs the seven methods through the direct upload path on a set acquired here, one word per
// pixel. The sizes include a single pixel, and 17 x 5, which is one column wider than a tile.
TEST_F(GpuNativeShaders, RgbaTransposesThroughTheQueueUploadMatchTheCpu) {
  GpuInner& g = testing::shader_device();
  std::mt19937 rng(84);
  const bool was = set_pipeline_telemetry(true);
  for (auto [w, h] : {std::pair{1u, 1u}, {5u, 3u}, {17u, 5u}, {10u, 8u}}) {
    const DynamicImage im = random_image(raster::DynamicVariant::ImageRgba8, w, h, rng);
    for (std::uint8_t m = 0; m < 7; ++m) {
      const PipelineOp op(op::Transpose{static_cast<TransposeMethod>(m)});
      auto cpu = registry::execute_cpu(op, im, std::nullopt);
      ASSERT_TRUE(cpu);
      auto set = g.acquire_buffers(w * h);
      ASSERT_TRUE(set);
      auto gpu = execute_native_transpose_with_upload(g, op, {&im, std::nullopt}, *set, false);
      ASSERT_TRUE(gpu) << gpu.error().message;
      EXPECT_EQ(gpu->dimensions(), cpu->dimensions());
      EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), cpu->as_bytes())) << int(m) << " " << w;
      // Taken after each run, so the counts describe this transpose alone. The 32 parameter bytes
      // are the eight words that the shader tests above pass by hand.
      auto rec = take_pipeline_resource_telemetry();
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->full_frame_copy_count, 2u);  // the queue upload and the staging copy
      EXPECT_EQ(rec->parameter_bytes, 32u);
      g.recycle_buffers(std::move(*set));
    }
  }
  (void)take_pipeline_dispatch_count();
  // Puts back the setting found at the start; the dispatch count was drained just before, so a
  // later test doesn't inherit it.
  set_pipeline_telemetry(was);
}

// What matters is the width after the rotation. 10 x 8 turns into rows of 8 pixels, 24 bytes and
// so whole words; 10 x 7 turns into rows of 7 pixels, 21 bytes, where neighbouring rows share a
// word and the untiled shader is chosen.
TEST_F(GpuNativeShaders, EntryPicksTheTiledShaderWhereTheOutputWidthAllows) {
  GpuInner& g = testing::shader_device();
  std::mt19937 rng(7);
  const PipelineOp rot(op::Transpose{TransposeMethod::Rotate90});
  GPU_SHADER_COVERAGE_ENABLED = true;
  for (auto [w, h, tiled] : {std::tuple{10u, 8u, true}, {10u, 7u, false}}) {
    { std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex); GPU_SHADER_COVERAGE.get().records.clear(); }
    const DynamicImage im = random_image(raster::DynamicVariant::ImageRgb8, w, h, rng);
    auto got = gpu_native_flip_transpose(g, {&rot, 1}, im, Mode::RGB);
    // Two checks in one: the entry took the operation at all, and then the run succeeded.
    ASSERT_TRUE(got.result && *got.result);
    auto cpu = registry::execute_cpu(rot, im, std::nullopt);
    EXPECT_TRUE(std::ranges::equal((*got.result)->as_bytes(), cpu->as_bytes()));
    std::lock_guard lock(GPU_SHADER_COVERAGE.get().mutex);
    const auto& rec = GPU_SHADER_COVERAGE.get().records;
    // The records are cleared at the top of each round, so a single entry proves that only one
    // shader ran.
    ASSERT_EQ(rec.size(), 1u);
    const auto& [key, counts] = *rec.begin();
    EXPECT_EQ(key.second, tiled ? "transpose_rgb_tiled.wgsl" : "transpose_rgb.wgsl");
    EXPECT_EQ(counts.workgroups, 1u);  // (1, 1) tiled; ceil(70 / 512) untiled
  }
  GPU_SHADER_COVERAGE_ENABLED = false;
}

TEST_F(GpuNativeShaders, PaddedOutputsKeepExactlyTheirBytes) {
  // 3 × 1 RGB is 9 = 4 · 2 + 1 bytes: 12 travel each way, 9 are kept.
  GpuInner& g = testing::shader_device();
  const bool was = set_pipeline_telemetry(true);
  const DynamicImage im = make<raster::Rgb8Buffer>(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Turning a single row by 270 degrees reads source (y, 0), so the nine bytes keep their order
  // and only the dimensions change.
  const PipelineOp rot(op::Transpose{TransposeMethod::Rotate270});
  auto got = gpu_native_flip_transpose(g, {&rot, 1}, im, std::nullopt);
  ASSERT_TRUE(got.result && *got.result);
  EXPECT_EQ((*got.result)->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{1, 3}));
  EXPECT_TRUE(std::ranges::equal((*got.result)->as_bytes(),
                                 std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto rec = take_pipeline_resource_telemetry();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->upload_bytes, 12u);
  EXPECT_EQ(rec->readback_bytes, 12u);
  EXPECT_EQ(rec->auxiliary_bytes, 0u);
  EXPECT_EQ(take_pipeline_dispatch_count(), 1u);
  set_pipeline_telemetry(was);
}

// The widths cover rows that need padding and rows that don't: 2 LA pixels fill a word exactly,
// while 1,023 grey pixels are one byte short.
TEST_F(GpuNativeShaders, ByteFlipsMatchTheCpuAndKeepExactBytes) {
  GpuInner& g = testing::shader_device();
  std::mt19937 rng(3);
  const PipelineOp flip(op::Flip{});
  const bool was = set_pipeline_telemetry(true);
  for (auto v : {raster::DynamicVariant::ImageLuma8, raster::DynamicVariant::ImageLumaA8}) {
    for (auto [w, h] : {std::pair{5u, 3u}, {2u, 3u}, {1u, 9u}, {1023u, 2u}}) {
      const DynamicImage im = random_image(v, w, h, rng);
      auto got = gpu_native_flip_transpose(g, {&flip, 1}, im, std::nullopt);
      ASSERT_TRUE(got.result && *got.result);
      auto cpu = registry::execute_cpu(flip, im, std::nullopt);
      EXPECT_EQ((*got.result)->variant(), v);
      EXPECT_TRUE(std::ranges::equal((*got.result)->as_bytes(), cpu->as_bytes())) << w << "x" << h;
      auto rec = take_pipeline_resource_telemetry();
      ASSERT_TRUE(rec);
      // Rows travel padded to whole words. Five LA pixels are 10 bytes and become 12, so three
      // rows upload 36 bytes, while the returned image still has only its own 30.
      const std::uint64_t stride = (std::uint64_t{w} * (v == raster::DynamicVariant::ImageLuma8 ? 1 : 2) + 3) / 4 * 4;
      EXPECT_EQ(rec->upload_bytes, stride * h);
      EXPECT_EQ(rec->parameter_bytes, 16u);
      EXPECT_EQ(rec->full_frame_copy_count, 3u);
    }
  }
  (void)take_pipeline_dispatch_count();
  set_pipeline_telemetry(was);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
