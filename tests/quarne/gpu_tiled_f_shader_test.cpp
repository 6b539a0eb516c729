// Long float windows on the device: those longer than one slice of taps,
// cut into groups, line chunks and slices, and those one dispatch holds,
// give the CPU's words.
#include <gtest/gtest.h>

#include "gpu_shader_harness.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/batch_run.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/tiled_f_road.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using Words = std::vector<std::uint32_t>;
using raster::testing::image_words;
using raster::testing::random_f32_words;
using raster::testing::words_image;

TEST(GpuTiledFShader, LongWindowsGiveTheCpusWordsWhateverTheirSlices) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    ResampleFilter filter;
    std::uint32_t tw, th;
    // Words written over the random samples: (index, bits).
    std::vector<std::pair<std::size_t, std::uint32_t>> patch;
    bool tiled = true;
  };
  const std::uint32_t inf = 0x7f800000u, nan = 0x7fa00001u;
  const Case cases[] = {
      // Two slices on each of three rows; row 1 holds a signalling NaN in its
      // second slice, row 2 an infinity in its first and its negation weighed
      // by the other output's window only.
      {"two slices", 16'400, 3, ResampleFilter::Box, 1, 3,
       {{16'400 + 16'390, nan}, {2 * 16'400 + 5, inf}}},
      // The same along the columns: the vertical pass alone.
      {"vertical only", 2, 16'400, ResampleFilter::Box, 2, 1, {}},
      // Ten outputs of up to 36,000 taps in a group of eight and one of two,
      // then the vertical pass; the queue is waited for once.
      {"both passes", 60'000, 2, ResampleFilter::Lanczos, 10, 1, {}},
      // A window of 16,385 taps whose whole blocks of 16 round their
      // products on their own, across the slice boundary.
      {"16,385 taps", 16'385, 2, ResampleFilter::Bilinear, 1, 2, {}},
      // Windows of 4,000 taps stay on the general road, whose one
      // invocation accumulates them all: far more steps than a CPU device
      // lets the loops of one invocation take when each step loops again.
      {"one dispatch", 4'000, 2, ResampleFilter::Box, 1, 2, {}, false},
  };
  GpuInner& gpu = testing::shader_device();
  for (const Case& c : cases) {
    Words samples = random_f32_words(std::size_t{c.w} * c.h, c.w ^ c.h, 30, 101);
    for (const auto& [i, b] : c.patch) samples[i] = b;
    const DynamicImage image = words_image(samples, c.w, c.h);
    const std::vector<PipelineOp> ops = {op::Resize{c.filter, c.tw, c.th}};
    const auto facts = gpu_typed_resize_facts(ops, image, Mode::F);
    EXPECT_EQ(gpu_tiled_f_resize_choice(ops, Mode::F, facts, c.w, c.h).has_value(), c.tiled)
        << c.what;
    auto cpu = pool_cpu::ops::resize::execute_resize(image, c.tw, c.th, c.filter, Mode::F);
    ASSERT_TRUE(cpu) << c.what;
    auto out = run_gpu_batch(gpu, ops, image, Mode::F);
    ASSERT_TRUE(out) << c.what << ": " << out.error().display();
    EXPECT_EQ(image_words(*out), image_words(*cpu)) << c.what;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
