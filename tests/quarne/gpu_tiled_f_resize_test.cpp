// The tiled "F" resize on the fake device: one tile's dispatch, bindings and
// recorded work, the bounded wait for the queue, and the road itself: which
// resizes take it, its tiles and records, and its result against the CPU's.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/batch_run.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/exact_arith.h"
#include "quarne/compute/pool_gpu/tiled_f_road.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;

std::uint64_t recorded_workgroups() {
  ShaderCoverage& c = GPU_SHADER_COVERAGE.get();
  std::lock_guard lock(c.mutex);
  const auto it = c.records.find({"__internal_resize_tiled_f", "resize_tiled_f.wgsl"});
  return it == c.records.end() ? 0 : it->second.workgroups;
}

TEST(GpuTiledFResize, ATileDispatchesOneColumnOfRowGroupsAndRecordsItsWork) {
  FakeGpu gpu;
  auto pipe_object = std::make_shared<FakeObject>();
  pipe_object->label = "__internal_resize_tiled_f";
  CachedPipeline pipe;
  pipe.variant = "__internal_resize_tiled_f";
  pipe.shader_file = "resize_tiled_f.wgsl";
  pipe.pipeline = pipe_object;
  pipe.bind_group_layout = std::make_shared<FakeObject>();
  pipe.binding_count = 4;
  struct Seen {
    std::uint32_t x, y;
    std::vector<FakeBuffer*> bound;
  };
  std::vector<Seen> seen;
  gpu.device->kernels["__internal_resize_tiled_f"] = [&](std::vector<FakeBuffer*>& bound,
                                                   std::uint32_t x, std::uint32_t y,
                                                   std::uint32_t z) {
    EXPECT_EQ(z, 1u);
    seen.push_back({x, y, bound});
  };
  std::vector<BufferPtr> owned;
  std::array<GpuBuffer*, 4> buffers{};
  for (std::size_t i = 0; i < 4; ++i) {
    owned.push_back(gpu.device->create_buffer("tile", 64 * (i + 1), USAGE_STORAGE));
    buffers[i] = owned.back().get();
  }

  const bool was_on = GPU_SHADER_COVERAGE_ENABLED.exchange(true);
  const std::uint64_t before = recorded_workgroups();
  ASSERT_TRUE(gpu.inner.submit_f_resize_tile(pipe, buffers, 8, 33));
  EXPECT_EQ(recorded_workgroups(), before + 3);
  // A tile without columns still submits, with no workgroups, and records
  // no work.
  ASSERT_TRUE(gpu.inner.submit_f_resize_tile(pipe, buffers, 0, 16));
  EXPECT_EQ(recorded_workgroups(), before + 3);
  GPU_SHADER_COVERAGE_ENABLED.store(was_on);

  EXPECT_EQ(gpu.device->submits, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].x, 1u);
  EXPECT_EQ(seen[0].y, 3u);
  EXPECT_EQ(seen[1].x, 0u);
  EXPECT_EQ(seen[1].y, 1u);
  ASSERT_EQ(seen[0].bound.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[0].bound[i], buffers[i]) << i;

  // A recorded failure surfaces through the poll after the submission.
  gpu.inner.mark_failed("Device lost");
  auto r = gpu.inner.submit_f_resize_tile(pipe, buffers, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "GPU device unavailable during GPU tiled F resize submission: Device lost");
}

TEST(GpuTiledFResize, TheQueueWaitIsBounded) {
  constexpr std::string_view QUEUE_STEP = "GPU tiled F resize bounded queue";
  const std::string step = "GPU device unavailable during GPU tiled F resize bounded queue: ";
  {
    // The device runs the queue: the marker is cleared behind the tiles,
    // mapped and given back.
    FakeGpu gpu;
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    ASSERT_TRUE(gpu.inner.wait_for_queue(QUEUE_STEP, marker.get()));
    EXPECT_EQ(gpu.device->submits, 1);
    EXPECT_EQ(gpu.device->clears, 1);
    EXPECT_EQ(gpu.device->unmaps, 1);
  }
  {
    // A stalled device fails after the 30 s of every other wait, instead of
    // blocking the caller; a second wait is not queued behind the marker
    // given up on, and is turned away at once.
    FakeGpu gpu;
    gpu.device->outcome = MapOutcome::Never;
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    std::uint64_t start = gpu.clock.now;
    auto r = gpu.inner.wait_for_queue(QUEUE_STEP, marker.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, step +
                                     "GPU tiled F resize bounded queue timed out after 30s: "
                                     "device did not complete the submission");
    EXPECT_EQ(gpu.clock.now - start, 30'000'000'000ull);
    start = gpu.clock.now;
    auto again = gpu.inner.wait_for_queue(QUEUE_STEP, marker.get());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, GPU_BUSY_WITH_EXPIRED_WORK);
    EXPECT_EQ(gpu.clock.now, start);
    EXPECT_EQ(gpu.device->submits, 1);
    EXPECT_FALSE(gpu.device->destroyed);
  }
  {
    // A device that failed before the wait is not waited for.
    FakeGpu gpu;
    gpu.inner.mark_failed("Device lost");
    auto marker = gpu.device->create_buffer("marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    auto r = gpu.inner.wait_for_queue(QUEUE_STEP, marker.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, step + "Device lost");
    EXPECT_EQ(gpu.device->submits, 0);
  }
}


// ---- the road: its choice, its tiles and records, and a run on the fake
// device whose tile shader is the host's exact arithmetic.
namespace road {

using raster::DynamicImage;
using Words = std::vector<std::uint32_t>;
using raster::testing::image_words;
using raster::testing::random_f32_words;
using raster::testing::words_image;

std::vector<PipelineOp> resize_to(ResampleFilter f, std::uint32_t w, std::uint32_t h) {
  return {op::Resize{f, w, h}};
}

TypedResizeFacts ordered_facts() {
  TypedResizeFacts f;
  f.ordered = true;
  f.replay = true;
  return f;
}

TEST(GpuTiledFRoad, OnlyAProvenFloatResizeWithTablesTooLargeForOneDispatchIsTiled) {
  struct Case {
    const char* what;
    std::vector<PipelineOp> ops;
    std::optional<Mode> mode;
    TypedResizeFacts facts;
    std::uint32_t w, h;
    bool tiled;
  };
  TypedResizeFacts unproven, exact;
  exact.f64 = true;
  const auto box = [](std::uint32_t w, std::uint32_t h) {
    return resize_to(ResampleFilter::Box, w, h);
  };
  const Case cases[] = {
      {"16,385 taps", box(1, 2), Mode::F, ordered_facts(), 16'385, 2, true},
      {"16,384 taps", box(1, 2), Mode::F, ordered_facts(), 16'384, 2, false},
      {"the exact-sum proof", box(1, 2), Mode::F, exact, 16'385, 2, true},
      {"no proof", box(1, 2), Mode::F, unproven, 16'385, 2, false},
      {"a vertical table of 16,385 taps", box(2, 1), Mode::F, ordered_facts(), 2, 16'385, true},
      {"not F", box(1, 2), Mode::I, ordered_facts(), 16'385, 2, false},
      {"no mode", box(1, 2), std::nullopt, ordered_facts(), 16'385, 2, false},
      {"nearest", resize_to(ResampleFilter::Nearest, 1, 2), Mode::F, ordered_facts(), 16'385, 2,
       false},
      {"two operations", {op::Resize{ResampleFilter::Box, 1, 2}, op::Invert{}}, Mode::F,
       ordered_facts(), 16'385, 2, false},
      {"a box resize", {op::ResizeBox{ResampleFilter::Box, 1, 2, {0, 0, 16'385, 2}}}, Mode::F,
       ordered_facts(), 16'385, 2, false},
      {"Box by a whole ratio of 2^23", box(2, 1), Mode::F, ordered_facts(), 16'777'216, 1, false},
      {"Box by a whole ratio of 2^23 - 1", box(1, 1), Mode::F, ordered_facts(), 8'388'607, 1, true},
      {"Lanczos of about 18,000 taps", resize_to(ResampleFilter::Lanczos, 10, 2), Mode::F,
       ordered_facts(), 30'000, 2, true},
      {"Lanczos of about 15,000 taps", resize_to(ResampleFilter::Lanczos, 12, 2), Mode::F,
       ordered_facts(), 30'000, 2, false},
  };
  for (const Case& c : cases) {
    const auto t = gpu_tiled_f_resize_choice(c.ops, c.mode, c.facts, c.w, c.h);
    EXPECT_EQ(t.has_value(), c.tiled) << c.what;
    if (!t) continue;
    const auto* r = c.ops[0].get_if<op::Resize>();
    EXPECT_EQ(t->target_width, r->width) << c.what;
    EXPECT_EQ(t->target_height, r->height) << c.what;
    EXPECT_EQ(t->horizontal->tap_count.size(), r->width) << c.what;
    EXPECT_EQ(t->vertical->tap_count.size(), r->height) << c.what;
  }
  // The edge the cases sit on: the Box window of 16,385 source pixels.
  const auto t = gpu_tiled_f_resize_choice(box(1, 2), Mode::F, ordered_facts(), 16'385, 2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->horizontal->tap_count[0], 16'385u);
}

resample::FilterCoeffsF64 table_of(std::vector<std::vector<double>> weights) {
  resample::FilterCoeffsF64 t;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    t.first_tap.push_back(3 * i);
    t.tap_count.push_back(weights[i].size());
  }
  t.weights = std::move(weights);
  return t;
}

TEST(GpuTiledFRoad, PassesAreCutIntoGroupsOfOutputsChunksOfLinesAndSlicesOfTaps) {
  const auto taps = [](std::vector<std::size_t> counts) {
    std::vector<std::vector<double>> w;
    for (std::size_t n : counts) w.emplace_back(n, 0.5);
    return table_of(std::move(w));
  };
  // A group of three holds 32,768 / 3 = 10,922 lines a chunk.
  EXPECT_EQ(gpu_tiled_f_tiles(taps({1, 2, 3}), 20'000),
            (std::vector<TiledFTile>{{0, 3, 0, 10'922, 1}, {0, 3, 10'922, 9'078, 1}}));
  // Eleven outputs: a full group of eight (4,096 lines) and one of three;
  // the slices follow the largest window of each group, at least one.
  const auto t = taps({1, 16'384, 0, 0, 0, 0, 0, 16'385, 0, 0, 0});
  EXPECT_EQ(gpu_tiled_f_tiles(t, 5'000),
            (std::vector<TiledFTile>{{0, 8, 0, 4'096, 2}, {0, 8, 4'096, 904, 2},
                                     {8, 3, 0, 5'000, 1}}));
  EXPECT_TRUE(gpu_tiled_f_tiles(t, 0).empty());
}

TEST(GpuTiledFRoad, TheRecordHoldsTheSlicesWeightsAsFourWordsEach) {
  std::vector<double> long_window(16'386, 0.25);
  long_window[16'384] = -0.0;
  long_window[16'385] = -1.5;
  const auto t = table_of({{0.5}, long_window});
  const TiledFTile tile{0, 2, 7, 100, 2};
  // Slice 1: only the second output still has taps, its last two.
  auto r = gpu_tiled_f_record(t, true, tile, 1);
  ASSERT_TRUE(r) << r.error().display();
  const Words header = {1, 0, 7, 2, 100, 16'384, 0, 1, 0, 14, 3, 16'386, 2, 14};
  ASSERT_EQ(r->size(), 22u);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), r->begin()));
  // -0.0 is four zero words; -1.5 is 3 × 2^52 × 2^-53 with its sign.
  EXPECT_EQ(Words(r->begin() + 14, r->begin() + 18), (Words{0, 0, 0, 0}));
  EXPECT_EQ(Words(r->begin() + 18, r->end()),
            (Words{0, 0x180000u, static_cast<std::uint32_t>(-52), 1}));
  // Slice 0 of the same tile: 1 + 16,384 weights after a header of 14.
  auto first = gpu_tiled_f_record(t, false, tile, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 14u + 4 * 16'385);
  EXPECT_EQ((*first)[0], 0u);
  EXPECT_EQ((*first)[5], 0u);
  EXPECT_EQ((*first)[12], 16'384u);
  EXPECT_EQ((*first)[13], 18u);

  for (double bad : {HUGE_VAL, -std::nan(""), 1e-310}) {
    auto e = gpu_tiled_f_record(table_of({{0.5, bad}}), false, {0, 1, 0, 1, 1}, 0);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind, ZudError::Kind::InternalError);
    EXPECT_EQ(e.error().message, "GPU tiled F coefficient is invalid");
  }
  EXPECT_EQ(gpu_tiled_f_params(5, 6, 7, 8, TILED_F_STORE), (std::array<std::uint32_t, 8>{5, 6, 8, 0, 7, 8, 1, 15}));
}

std::uint32_t word_at(const FakeBuffer& b, std::size_t i) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.bytes.data() + 4 * i, 4);
  return w;
}

void put_word(FakeBuffer& b, std::size_t i, std::uint32_t w) {
  std::memcpy(b.bytes.data() + 4 * i, &w, 4);
}

// The tile shader of the horizontal resize file, on the host: marker 14
// adds a slice's products to each (line, output) state with the ordered
// double arithmetic, keeping special samples aside as flags; marker 15
// stores each state rounded to f32. The state here is the double's bits,
// the first NaN and the flags.
void tile_kernel(std::vector<FakeBuffer*>& bound, std::uint32_t x, std::uint32_t y,
                 std::uint32_t) {
  const FakeBuffer& params = *bound[2];
  const FakeBuffer& rec = *bound[3];
  const std::uint32_t src_w = word_at(params, 0), dst_w = word_at(params, 4);
  const std::uint32_t marker = word_at(params, 7);
  const bool vertical = word_at(rec, 0) != 0;
  const std::uint32_t row_start = word_at(rec, 1), line_start = word_at(rec, 2);
  const std::uint32_t rows = word_at(rec, 3), lines = word_at(rec, 4), tap_start = word_at(rec, 5);
  if (x == 0) return;
  ASSERT_EQ(x, 1u);
  ASSERT_EQ(y, (lines + 15) / 16);
  for (std::uint32_t l = 0; l < lines; ++l)
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::size_t s = (std::size_t{l} * rows + r) * 6;
      const std::uint32_t line = line_start + l, out = row_start + r;
      if (marker == TILED_F_STORE) {
        const FakeBuffer& st = *bound[0];
        const std::uint32_t flags = word_at(st, s + 5);
        std::uint32_t v = 0;
        if (flags & 1) v = word_at(st, s + 4);
        else if ((flags & 6) == 6) v = 0x7fc00000u;
        else if (flags & 6) v = (flags & 4 ? 0xff800000u : 0x7f800000u);
        else v = gpu_f64_ordered_state_to_f32(word_at(st, s) | std::uint64_t{word_at(st, s + 1)} << 32);
        put_word(*bound[1], vertical ? std::size_t{out} * dst_w + line : std::size_t{line} * dst_w + out, v);
        continue;
      }
      ASSERT_EQ(marker, TILED_F_ACCUMULATE);
      const FakeBuffer& in = *bound[0];
      FakeBuffer& st = *bound[1];
      const std::uint32_t first = word_at(rec, 6 + 4 * r), total = word_at(rec, 7 + 4 * r);
      const std::uint32_t taps = word_at(rec, 8 + 4 * r), off = word_at(rec, 9 + 4 * r);
      std::uint64_t state = 0;
      std::uint32_t nan = 0, flags = 0;
      if (tap_start != 0) {
        state = word_at(st, s) | std::uint64_t{word_at(st, s + 1)} << 32;
        nan = word_at(st, s + 4);
        flags = word_at(st, s + 5);
      }
      for (std::uint32_t t = 0; t < taps; ++t) {
        const std::uint32_t k = tap_start + t;
        const std::uint32_t b = word_at(in, vertical ? std::size_t{first + k} * src_w + line
                                                     : std::size_t{line} * src_w + first + k);
        const std::uint64_t sig = word_at(rec, off + 4 * t) | std::uint64_t{word_at(rec, off + 4 * t + 1)} << 32;
        double w = std::ldexp(static_cast<double>(sig), static_cast<std::int32_t>(word_at(rec, off + 4 * t + 2)));
        if (word_at(rec, off + 4 * t + 3) != 0) w = -w;
        if ((b & 0x7f800000u) == 0x7f800000u) {
          if (flags & 1) continue;
          if ((b & 0x7fffffu) != 0 || w == 0.0) {
            nan = (b & 0x7fffffu) != 0 ? b | 0x400000u : 0x7fc00000u;
            flags |= 1;
            continue;
          }
          const bool neg = ((b >> 31) != 0) != (w < 0.0);
          if (flags & (neg ? 2 : 4)) nan = 0x7fc00000u, flags |= 1;
          flags |= neg ? 4 : 2;
          continue;
        }
        state = gpu_f64_ordered_add_product(state, exact_product(b, w),
                                            !vertical && k < total - total % 16);
      }
      put_word(st, s, static_cast<std::uint32_t>(state));
      put_word(st, s + 1, static_cast<std::uint32_t>(state >> 32));
      put_word(st, s + 4, nan);
      put_word(st, s + 5, flags);
    }
}

TEST(GpuTiledFRoad, TheRoadGivesTheCpusWordsWhateverItsSlicesAndGroups) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    ResampleFilter filter;
    std::uint32_t tw, th;
    std::uint64_t submissions;
  };
  const Case cases[] = {
      // One output of two slices on three rows, horizontal only: two
      // accumulations and a store.
      {"two slices", 16'385, 3, ResampleFilter::Box, 1, 3, 3},
      // The same window along the columns, vertical only.
      {"vertical only", 3, 16'385, ResampleFilter::Box, 3, 1, 3},
      // Ten outputs of up to 36,000 taps: a group of eight of three slices
      // and a store, one of two (cut short by the edge) of two slices and a
      // store; then the two submissions of the vertical pass. Nine in all.
      {"both passes", 60'000, 3, ResampleFilter::Lanczos, 10, 2, 9},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    gpu.device->kernels["__internal_resize_tiled_f"] = tile_kernel;
    const int clears = gpu.device->clears;
    const DynamicImage image =
        words_image(random_f32_words(std::size_t{c.w} * c.h, c.w + c.h, 20, 97), c.w, c.h);
    const auto ops = resize_to(c.filter, c.tw, c.th);
    auto cpu = pool_cpu::ops::resize::execute_resize(image, c.tw, c.th, c.filter, Mode::F);
    ASSERT_TRUE(cpu) << c.what;
    const bool was_on = set_pipeline_telemetry(true);
    auto out = run_gpu_batch(gpu.inner, ops, image, Mode::F);
    const auto dispatches = take_pipeline_dispatch_count();
    const auto res = take_pipeline_resource_telemetry();
    set_pipeline_telemetry(was_on);
    ASSERT_TRUE(out) << c.what << ": " << out.error().display();
    EXPECT_EQ(out->dimensions(), (std::pair{c.tw, c.th})) << c.what;
    EXPECT_EQ(image_words(*out), image_words(*cpu)) << c.what;
    EXPECT_EQ(gpu.device->dispatches, static_cast<int>(c.submissions)) << c.what;
    // The device's door holds each tile until the one before has run: the
    // road adds no queue marker of its own.
    EXPECT_EQ(gpu.device->clears, clears) << c.what;
    EXPECT_EQ(dispatches, c.submissions) << c.what;
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->parameter_bytes, 32 * c.submissions) << c.what;
    EXPECT_GT(res->auxiliary_bytes, 4 * 16'384u) << c.what;
    EXPECT_EQ(res->readback_bytes, 4u * c.tw * c.th) << c.what;
  }
}

TEST(GpuTiledFRoad, WithoutAChangedSideTheUploadIsReadBackAsItIs) {
  // A buffer the device maps directly: an empty submission carries the
  // upload before the mapping; otherwise the result is copied to staging.
  for (const bool mappable : {true, false}) {
    FakeGpu gpu(mappable);
    auto set = gpu.inner.acquire_buffers(6);
    ASSERT_TRUE(set);
    const resample::FilterSpec spec = pool_cpu::ops::resize::f_resize_spec(ResampleFilter::Box);
    const TiledFResize plan{3, 2, *resample::precompute_coeffs_f64(3, 3, spec.kernel, spec.support),
                            *resample::precompute_coeffs_f64(2, 2, spec.kernel, spec.support)};
    auto road = run_gpu_tiled_f_resize(gpu.inner, *set, plan, 3, 2);
    ASSERT_TRUE(road) << road.error().display();
    EXPECT_EQ(road->submissions, 0u);
    EXPECT_TRUE(road->in_a);
    EXPECT_EQ(road->readback_bytes, 24u);
    EXPECT_EQ(road->target.staging.has_value(), !mappable);
    EXPECT_EQ(gpu.device->submits, 1);
    EXPECT_EQ(gpu.device->copies, mappable ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{24});
  }
}

TEST(GpuTiledFRoad, AStalledTileEndsTheRoad) {
  // The second tile waits at the device's door for the first, which never
  // finishes: the wait runs out there, and nothing more is submitted.
  FakeGpu gpu;
  gpu.device->kernels["__internal_resize_tiled_f"] = tile_kernel;
  gpu.device->outcome = MapOutcome::Never;
  const DynamicImage image = words_image(random_f32_words(60'000 * 3, 7, 20, 97), 60'000, 3);
  const std::uint64_t start = gpu.clock.now;
  auto out = run_gpu_batch(gpu.inner, resize_to(ResampleFilter::Lanczos, 10, 2), image, Mode::F);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "GPU tiled F resize submission timed out after 30s: device did not complete the "
            "submission");
  EXPECT_EQ(gpu.clock.now - start, 30'000'000'000ull);
  EXPECT_EQ(gpu.device->submits, 1);
  EXPECT_FALSE(gpu.device->destroyed);
  EXPECT_TRUE(gpu.inner.busy_with_expired_work());
}

}  // namespace road

}  // namespace
}  // namespace quarne::compute::pool_gpu
