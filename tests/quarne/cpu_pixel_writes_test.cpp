// CPU entries of PutPixel and PutData, their fused runs in the batch, and
// the spread and noise effects on the shared generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"

namespace cpu = quarne::compute::pool_cpu;
namespace fx = cpu::ops::effects;
namespace tel = quarne::compute;
using quarne::DrawStart;
using quarne::PipelineOp;
using quarne::Mode;
using quarne::ZudError;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using cpu::ops::testing::bytes_of;
using cpu::ops::testing::img8;

namespace {

PipelineOp px(std::int32_t x, std::int32_t y, std::uint32_t value) {
  return op::PutPixel{.kind = 0, .x = x, .y = y, .value = value};
}
PipelineOp data(Mode m, Bytes b) {
  return op::PutData{.mode = m, .data = std::make_shared<const Bytes>(std::move(b))};
}
quarne::Result<DynamicImage> entry(const PipelineOp& o, const DynamicImage& in) {
  return quarne::compute::registry::execute_cpu(o, in, std::nullopt);
}
DynamicImage l16(std::uint32_t w, std::uint32_t h) {
  return DynamicImage(quarne::raster::Luma16Buffer::create(w, h).value());
}

}  // namespace

TEST(PutPixel, WritesTheStorageLayout) {
  struct Case {
    unsigned channels;
    std::uint32_t value;
    Bytes pixel;
  } cases[] = {{1, 0x80000010u, {16}},
               {2, 0x80000010u, {16, 128}},
               {3, 0x00332211u, {0x11, 0x22, 0x33}},
               {4, 0x44332211u, {0x11, 0x22, 0x33, 0x44}}};
  for (const auto& c : cases) {
    const auto in = img8(2, 2, c.channels, Bytes(4 * c.channels, 7));
    auto out = entry(px(1, 1, c.value), in);
    ASSERT_TRUE(out);
    Bytes want(4 * c.channels, 7);
    std::copy(c.pixel.begin(), c.pixel.end(), want.begin() + 3 * c.channels);
    EXPECT_EQ(bytes_of(*out), want) << c.channels;
    EXPECT_EQ(bytes_of(in), Bytes(4 * c.channels, 7));  // the source is not touched
  }
}

TEST(PutPixel, RefusesOutsideTheImageAndWideStorage) {
  const auto in = img8(2, 2, 1, Bytes(4, 0));
  for (auto [x, y] : {std::pair{2, 0}, {0, 2}, {-1, 0}}) {
    auto r = fx::op_put_pixel(in, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::IndexError);
    EXPECT_EQ(r.error().message, "image index out of range");
  }
  auto wide = entry(px(0, 0, 1), l16(2, 2));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(wide.error().message, "putpixel not supported for this image type");
  auto wrong = fx::put_pixel(in, op::Invert{}, std::nullopt);
  EXPECT_EQ(wrong.error().message, "expected PutPixel op");
}

TEST(PutData, LaysBytesOutByKind) {
  const auto rgb = img8(2, 2, 3, Bytes(12, 9));
  Bytes full(12);
  for (unsigned i = 0; i < 12; ++i) full[i] = static_cast<std::uint8_t>(i);
  // Whole data, surplus ignored, half data keeping the rest.
  EXPECT_EQ(bytes_of(*entry(data(Mode::RGB, full), rgb)), full);
  Bytes longer = full;
  longer.push_back(99);
  EXPECT_EQ(bytes_of(*entry(data(Mode::RGB, longer), rgb)), full);
  Bytes top(full.begin(), full.begin() + 6), want = top;
  want.insert(want.end(), 6, 9);
  EXPECT_EQ(bytes_of(*entry(data(Mode::RGB, top), rgb)), want);

  // Other kinds convert to their 8-bit layout first.
  auto p = entry(data(Mode::P, {1, 2, 3, 4}), rgb);
  EXPECT_EQ(p->variant(), DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*p), (Bytes{1, 2, 3, 4}));
  Bytes sixteen(16, 5);
  auto cmyk = entry(data(Mode::CMYK, sixteen), img8(2, 2, 4, Bytes(16, 0)));
  EXPECT_EQ(cmyk->variant(), DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(*cmyk), sixteen);
  auto from_wide = entry(data(Mode::L, {1}), l16(1, 2));
  EXPECT_EQ(bytes_of(*from_wide), (Bytes{1, 0}));
  EXPECT_EQ(entry(data(Mode::L, {}), img8(0, 0, 1, {}))->dimensions(), std::make_pair(0u, 0u));
}

namespace {

struct Run {
  quarne::Result<DynamicImage> out;
  std::vector<std::string> keys;
  std::uint64_t fused = 0;
  std::uint64_t allocations = 0;
};

Run run(const std::vector<PipelineOp>& ops, const DynamicImage& in) {
  tel::set_pipeline_telemetry(true);
  (void)tel::take_pipeline_telemetry();
  (void)quarne::take_pipeline_allocation_telemetry();
  (void)tel::take_pipeline_resource_telemetry();
  Run r{cpu::execute_cpu_batch(ops, in, std::nullopt), {}, 0, 0};
  for (const auto& o : tel::take_pipeline_telemetry().operations) r.keys.push_back(o.operation);
  if (auto res = tel::take_pipeline_resource_telemetry()) r.fused = res->fused_operation_count;
  r.allocations = quarne::take_pipeline_allocation_telemetry().count;
  tel::set_pipeline_telemetry(false);
  return r;
}

// The same operations through their entries one at a time.
DynamicImage unfused(const std::vector<PipelineOp>& ops, const DynamicImage& in) {
  DynamicImage cur = in.clone().value();
  for (const auto& o : ops) cur = entry(o, cur).value();
  return cur;
}

}  // namespace

TEST(PixelWriteRuns, FuseIntoOneCopy) {
  const auto in = img8(4, 3, 3, Bytes(36, 1));
  std::vector<PipelineOp> ops;
  for (std::uint32_t i = 0; i < 30; ++i) ops.push_back(px(i % 4, i % 3, 0x010203u * i));
  ops.push_back(data(Mode::RGB, Bytes(7, 200)));
  ops.push_back(px(3, 2, 0xFFFFFFu));
  ops.push_back(data(Mode::L, {5, 6}));  // converts, then writes on
  ops.push_back(px(0, 2, 77));
  auto r = run(ops, in);
  ASSERT_TRUE(r.out);
  EXPECT_TRUE(r.out->same_bits(unfused(ops, in)));
  EXPECT_EQ(r.fused, ops.size());
  // One record per operation; they close innermost first.
  std::vector<std::string> want;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) want.emplace_back(quarne::variant_key(*it));
  EXPECT_EQ(r.keys, want);
  EXPECT_EQ(bytes_of(in), Bytes(36, 1));

  // After another operation the batch owns its image: no further copy.
  std::vector<PipelineOp> after{op::Invert{}, px(0, 0, 9), px(1, 0, 8)};
  r = run(after, in);
  EXPECT_TRUE(r.out->same_bits(unfused(after, in)));
  EXPECT_EQ(r.fused, 2u);

  // A failing write ends the batch with its entry's error.
  r = run({px(0, 0, 1), px(4, 0, 1)}, in);
  ASSERT_FALSE(r.out);
  EXPECT_EQ(r.out.error().message, "image index out of range");
}

// ---- spread and noise ----

namespace {

void fresh_generator() { ASSERT_TRUE(fx::testing::set_effect_rng_state(1)); }
std::uint32_t state() { return fx::testing::effect_rng_state().value(); }

}  // namespace

TEST(Spread, MapFromAFreshGenerator) {
  fresh_generator();
  auto map = fx::effect_spread_mapping(4, 1, 4);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{1, 3, 2, 1}));
  EXPECT_EQ(state(), 1457850878u);
  // The identity advance for 2 × 2 pixels lands on the same state.
  fresh_generator();
  ASSERT_TRUE(fx::effect_spread_advance_identity_rng(2, 2));
  EXPECT_EQ(state(), 1457850878u);
  fresh_generator();
  ASSERT_TRUE(fx::effect_spread_mapping(2, 2, 1));
  EXPECT_EQ(state(), 1457850878u);
}

TEST(Spread, EntryMovesPixelsAndKeepsTheGeneratorOnEmptyWork) {
  fresh_generator();
  const auto in = img8(4, 1, 2, {10, 11, 20, 21, 30, 31, 40, 41});
  auto out = entry(op::EffectSpread{.distance = 4}, in);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), (Bytes{20, 21, 40, 41, 30, 31, 20, 21}));

  // Distance 0, and an empty image: the image back, nothing drawn.
  const auto flat = img8(4, 1, 1, Bytes(4, 3));
  const auto empty = img8(0, 3, 1, {});
  for (const auto* image : {&flat, &empty}) {
    const auto before = state();
    auto same = entry(op::EffectSpread{.distance = image == &flat ? 0 : 5}, *image);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->same_bits(*image));
    EXPECT_EQ(state(), before);
  }
  // 16-bit grey moves its samples in its own storage, with the same draws;
  // distance 1 moves nothing and still draws.
  quarne::raster::Samples<std::uint16_t> words{1000, 2000, 65535, 4000};
  const DynamicImage grey16(*quarne::raster::Luma16Buffer::from_raw(4, 1, std::move(words)));
  fresh_generator();
  auto moved = entry(op::EffectSpread{.distance = 4}, grey16);
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->variant(), DynamicVariant::ImageLuma16);
  const auto got = moved->get_if<quarne::raster::Luma16Buffer>()->samples();
  EXPECT_EQ(std::vector<std::uint16_t>(got.begin(), got.end()),
            (std::vector<std::uint16_t>{2000, 4000, 65535, 2000}));
  EXPECT_EQ(state(), 1457850878u);
  fresh_generator();
  auto wide = entry(op::EffectSpread{.distance = 1}, grey16);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->same_bits(grey16));
  EXPECT_EQ(state(), 1457850878u);

  const auto before = state();
  auto neg = entry(op::EffectSpread{.distance = -1}, in);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "effect_spread distance is too large");
  EXPECT_EQ(state(), before);
}

TEST(Spread, ARecordDrawsOnceAndReplaysEverAfter) {
  fresh_generator();
  const auto in = img8(4, 1, 2, {10, 11, 20, 21, 30, 31, 40, 41});
  const PipelineOp spread(op::EffectSpread{.distance = 4});
  const auto first = entry(spread, in);
  ASSERT_TRUE(first);
  EXPECT_EQ(state(), 1457850878u);
  // The record again, or a copy of it, from another state: the same pixels,
  // and the generator left where it is.
  ASSERT_TRUE(fx::testing::set_effect_rng_state(77));
  const PipelineOp copy = spread;
  for (const PipelineOp* o : {&spread, &copy}) {
    auto again = entry(*o, in);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes_of(*again), bytes_of(*first));
    EXPECT_EQ(state(), 77u);
  }
  // The helpers the other back ends call replay the record's draws too.
  DrawStart* start = spread.get_if<op::EffectSpread>()->draws.get();
  EXPECT_EQ(*fx::effect_spread_mapping(4, 1, 4, start), (std::vector<std::uint32_t>{1, 3, 2, 1}));
  ASSERT_TRUE(fx::effect_spread_advance_identity_rng(2, 2, start));
  EXPECT_EQ(state(), 77u);
  // A new record draws afresh.
  auto fresh = entry(op::EffectSpread{.distance = 4}, in);
  ASSERT_TRUE(fresh);
  EXPECT_NE(state(), 77u);

  // A run that refuses before drawing fixes nothing: the next run draws.
  fresh_generator();
  const PipelineOp far(op::EffectSpread{.distance = -1});
  ASSERT_FALSE(entry(far, in));
  EXPECT_FALSE(far.get_if<op::EffectSpread>()->draws->state);

  // Noise: the same.
  fresh_generator();
  const PipelineOp noise(op::EffectNoise{.sigma = 10.0});
  const auto grey = img8(4, 1, 1, Bytes(4, 0));
  ASSERT_TRUE(entry(noise, grey));
  const auto moved = state();
  fresh_generator();
  auto replayed = entry(noise, grey);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(bytes_of(*replayed), (Bytes{144, 129, 124, 129}));
  EXPECT_EQ(state(), 1u);
  EXPECT_EQ(moved, 2007237709u);
}

TEST(Noise, ValuesFromAFreshGenerator) {
  fresh_generator();
  auto bytes = fx::effect_noise_values(4, 1, 10.0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{144, 129, 124, 129}));
  EXPECT_EQ(state(), 2007237709u);

  struct Case {
    double sigma;
    Bytes allowed;
  } cases[] = {{0.0, {128}}, {std::numeric_limits<double>::infinity(), {0, 255}}};
  for (const auto& c : cases) {
    auto out = entry(op::EffectNoise{.sigma = c.sigma}, img8(16, 16, 3, Bytes(768, 0)));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->variant(), DynamicVariant::ImageLuma8);
    for (std::uint8_t b : bytes_of(*out))
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), b), c.allowed.end()) << int(b);
  }
}

// ---- draws fixed ahead of their runs ----

namespace {

DrawStart& record(const PipelineOp& o) {
  if (const auto* s = o.get_if<op::EffectSpread>()) return *s->draws;
  return *o.get_if<op::EffectNoise>()->draws;
}

}  // namespace

TEST(LayOut, LaidOutStepsReplayAndNoiseKeepsItsValues) {
  // Three noise images and a spread loaded as they are made.
  std::vector<Bytes> alone;
  std::vector<std::uint32_t> after;
  fresh_generator();
  for (int i = 0; i < 3; ++i) {
    auto b = fx::effect_noise_values(3, 2, 10.0);
    ASSERT_TRUE(b);
    alone.emplace_back(b->begin(), b->end());
    after.push_back(state());
  }
  ASSERT_TRUE(fx::effect_spread_mapping(3, 2, 2));
  const std::uint32_t spread_end = state();
  // The same read in one go: the first two noise images' draws are fixed
  // one after the other, their values worked out on the way and kept.
  fresh_generator();
  std::vector<PipelineOp> noise;
  for (int i = 0; i < 3; ++i) noise.push_back(op::EffectNoise{.sigma = 10.0});
  const PipelineOp spread(op::EffectSpread{.distance = 2});
  for (int i : {0, 1}) {
    ASSERT_TRUE(fx::effect_rng_lay_out(noise[i], record(noise[i]), {3, 2}));
    EXPECT_EQ(state(), after[i]);
    EXPECT_EQ(Bytes(record(noise[i]).kept.begin(), record(noise[i]).kept.end()), alone[i]);
  }
  EXPECT_EQ(record(noise[0]).state, 1u);
  EXPECT_EQ(record(noise[1]).state, after[0]);
  // Fixed again, nothing moves.
  ASSERT_TRUE(fx::effect_rng_lay_out(noise[0], record(noise[0]), {5, 5}));
  EXPECT_EQ(state(), after[1]);
  // Run last made first: each gives its own values, the kept ones taken,
  // and the last draws from where the fixed ones end.
  const auto grey = img8(3, 2, 1, Bytes(6, 0));
  for (int i : {2, 0, 1}) {
    auto out = entry(noise[i], grey);
    ASSERT_TRUE(out);
    EXPECT_EQ(bytes_of(*out), alone[i]) << i;
    EXPECT_TRUE(record(noise[i]).kept.empty());
  }
  EXPECT_EQ(state(), after[2]);
  // A spread takes two draws a pixel; one that has drawn is left alone.
  ASSERT_TRUE(fx::effect_rng_lay_out(spread, record(spread), {3, 2}));
  EXPECT_EQ(state(), spread_end);
  ASSERT_TRUE(fx::effect_rng_lay_out(noise[2], record(noise[2]), {3, 2}));
  EXPECT_EQ(state(), spread_end);
}

TEST(LayOut, StepsThatRefuseBeforeDrawingTakeNothing) {
  struct Case {
    const char* name;
    PipelineOp op;
    std::pair<std::uint32_t, std::uint32_t> size;
  } cases[] = {
      {"spread distance 0", op::EffectSpread{.distance = 0}, {3, 2}},
      {"spread of nothing", op::EffectSpread{.distance = 2}, {0, 5}},
      {"spread distance too large", op::EffectSpread{.distance = -1}, {3, 2}},
      {"spread buffer too large", op::EffectSpread{.distance = 2}, {65537, 65537}},
      {"noise past the pixel limit", op::EffectNoise{.sigma = 1.0}, {20000, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_generator();
    ASSERT_TRUE(fx::effect_rng_lay_out(c.op, record(c.op), c.size));
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(record(c.op).state, 1u);
  }
}
