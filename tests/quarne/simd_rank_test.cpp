// Median, minimum, maximum and rank filters of the vectorised back end
// against the CPU entries, with their telemetry and refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "quarne/compute/pool_cpu/ops/rank_filter.h"
#include "quarne/compute/pool_simd/rank.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using testing::Layout;
using testing::noise;
using testing::Recording;

const Layout RANK_LAYOUTS[] = {{1, Mode::L},    {1, Mode::One},    {2, Mode::LA},   {3, Mode::RGB},  {3, Mode::HSV},
                              {3, Mode::YCbCr}, {4, Mode::RGBA}, {4, Mode::RGBa}, {4, Mode::RGBX}, {4, Mode::CMYK}};

Result<raster::DynamicImage> simd_rank(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode) {
  if (op.is<op::MedianFilter>()) return simd_median_filter(image, op, mode);
  if (op.is<op::MaxFilter>()) return simd_max_filter(image, op, mode);
  if (op.is<op::MinFilter>()) return simd_min_filter(image, op, mode);
  return simd_rank_filter(image, op, mode);
}

raster::DynamicImage cpu_rank(const raster::DynamicImage& image, const PipelineOp& op,
                              const ModeText& mode) {
  namespace f = pool_cpu::ops::filter;
  if (op.is<op::MedianFilter>()) return ok(f::median_filter(image, op, mode));
  if (op.is<op::MaxFilter>()) return ok(f::max_filter(image, op, mode));
  if (op.is<op::MinFilter>()) return ok(f::min_filter(image, op, mode));
  return ok(f::rank_filter(image, op, mode));
}

std::vector<PipelineOp> byte_ops() {
  std::vector<PipelineOp> ops;
  for (std::uint32_t s = 1; s <= 15; s += 2) ops.push_back(op::MedianFilter{s});
  for (std::uint32_t s : {3u, 5u}) ops.push_back(op::MinFilter{s});
  for (std::uint32_t s : {3u, 17u, 31u}) ops.push_back(op::MaxFilter{s});
  for (auto [s, r] : {std::pair{3u, 1u}, {3u, 0u}, {5u, 12u}, {7u, 30u}, {9u, 40u}, {15u, 224u}, {15u, 0u}})
    ops.push_back(op::RankFilter{s, r});
  return ops;
}

TEST(SimdRank, BytesEqualTheCpuOnEveryLayoutAndShape) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
  for (std::uint32_t w : {1u, 2u, 7u, 16u, 17u, 33u})
    for (std::uint32_t h : {1u, 2u, 5u, 17u}) shapes.emplace_back(w, h);
  shapes.emplace_back(1023, 2);
  shapes.emplace_back(3, 513);
  // Rows of exactly two vectors in the widest and narrowest layouts.
  shapes.emplace_back(8, 3);
  shapes.emplace_back(32, 3);
  const auto ops = byte_ops();
  for (const Layout& l : RANK_LAYOUTS)
    for (auto [w, h] : shapes) {
      auto bytes = noise(std::size_t{w} * h * l.c, w * 7 + h);
      if (*l.mode == Mode::One)
        for (auto& b : bytes) b = b & 1 ? 255 : 0;
      const auto image = img8(w, h, l.c, bytes);
      for (const PipelineOp& op : ops) {
        ASSERT_TRUE(simd_supports_for_image(image, op, l.mode));
        auto r = simd_rank(image, op, l.mode);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(bytes_of(*r), bytes_of(cpu_rank(image, op, l.mode)))
            << *l.mode << " " << w << "x" << h << " op " << op.index();
      }
    }
}

// The 3 x 3 median's plain and AVX builds, on small odd shapes and on
// outputs large enough to be written past the caches, with rows that start
// on and off 16-byte boundaries.
TEST(SimdRank, MedianThreeBuildsEqualTheCpu) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, unsigned>> shapes;
  for (unsigned c = 1; c <= 4; ++c)
    for (auto [w, h] : {std::pair{1u, 3u}, {5u, 1u}, {17u, 9u}, {31u, 4u}, {67u, 33u}}) shapes.emplace_back(w, h, c);
  shapes.emplace_back(2049, 1365, 3);
  shapes.emplace_back(1024, 2049, 4);
  for (bool vex : {false, true}) {
    allow_vex(vex);
    for (auto [w, h, c] : shapes) {
      const auto image = img8(w, h, c, noise(std::size_t{w} * h * c, w * 3 + h + c));
      const ModeText mode = c == 1 ? Mode::L : c == 2 ? Mode::LA : c == 3 ? Mode::RGB : Mode::RGBA;
      auto r = simd_median_filter(image, op::MedianFilter{3}, mode);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(bytes_of(*r), bytes_of(cpu_rank(image, op::MedianFilter{3}, mode)))
          << (vex ? "avx " : "plain ") << w << "x" << h << "x" << c;
    }
  }
  allow_vex(true);
}

raster::DynamicImage floats(std::uint32_t w, std::uint32_t h, const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return img8(w, h, 4, b);
}

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(SimdRank, FloatsEqualTheCpu) {
  for (auto [w, h] : {std::pair{9u, 9u}, {17u, 3u}, {1u, 6u}, {12u, 1u}}) {
    const auto image = floats(w, h, random_floats(std::size_t{w} * h, w + h));
    for (std::uint32_t s : {1u, 3u, 5u, 7u, 9u})
      for (std::uint32_t rank : {0u, s * s / 2, s * s - 1}) {
        const PipelineOp op = op::RankFilter{s, rank};
        ASSERT_TRUE(simd_supports_for_image(image, op, Mode::F));
        Recording rec("RankFilter");
        auto r = simd_rank_filter(image, op, Mode::F);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(rec.finish().path, "vector");
        ASSERT_EQ(bytes_of(*r), bytes_of(cpu_rank(image, op, Mode::F))) << w << "x" << h << " " << s << "/" << rank;
      }
  }
}

TEST(SimdRank, EvenFloatWindowsReachOneSampleFurtherBack) {
  // Size 2: offsets -1 and 0 on both axes, 0-based position 2 of the four.
  auto r = simd_float_order_statistic_filter(floats(3, 1, {1.0f, 5.0f, 3.0f}), 2, 2, Mode::F);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(floats(3, 1, {1.0f, 5.0f, 5.0f})));
}

TEST(SimdRank, FloatsWithNanOrBothZerosFollowTheCpuOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto with_nan = random_floats(64, 4);
  with_nan[5] = nan;
  with_nan[40] = -nan;
  auto zeros = random_floats(64, 5);
  for (std::size_t i = 0; i < 64; i += 3) zeros[i] = (i / 3) % 2 ? 0.0f : -0.0f;
  for (const auto& v : {with_nan, zeros}) {
    const auto image = floats(8, 8, v);
    for (const PipelineOp& op : {PipelineOp(op::MedianFilter{3}), PipelineOp(op::MinFilter{5}),
                                 PipelineOp(op::MaxFilter{3}), PipelineOp(op::RankFilter{1, 0}),
                                 PipelineOp(op::RankFilter{7, 10})}) {
      Recording rec("RankFilter");
      auto r = simd_rank(image, op, Mode::F);
      ASSERT_TRUE(r) << r.error().display();
      const auto t = rec.finish();
      EXPECT_EQ(t.path, "scalar-control");
      EXPECT_EQ(t.vector_block_count, 0u);
      ASSERT_EQ(bytes_of(*r), bytes_of(cpu_rank(image, op, Mode::F))) << op.index();
    }
  }
  // A size-1 filter returns a NaN sample as it is.
  auto one = simd_rank_filter(floats(8, 8, with_nan), op::RankFilter{1, 0}, Mode::F);
  ASSERT_TRUE(one);
  EXPECT_EQ(bytes_of(*one), bytes_of(floats(8, 8, with_nan)));
  // One NaN payload everywhere: unchanged, without filtering, above size 1.
  const auto all_nan = floats(5, 4, std::vector<float>(20, std::bit_cast<float>(0x7FC01234u)));
  for (std::uint32_t s : {1u, 3u}) {
    Recording rec("MedianFilter");
    auto r = simd_median_filter(all_nan, op::MedianFilter{s}, Mode::F);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().path, s == 1 ? "scalar-control" : "native-identity");
    EXPECT_EQ(bytes_of(*r), bytes_of(all_nan));
  }
}

TEST(SimdRank, TelemetryCounts) {
  struct Case {
    std::uint32_t w, h;
    Layout layout;
    PipelineOp op;
    const char* path;
    std::uint64_t blocks;
  };
  const Case cases[] = {
      {20, 10, {3, Mode::RGB}, op::MedianFilter{3}, "vector", 60},
      {20, 10, {1, Mode::L}, op::MaxFilter{5}, "vector", 40},
      {9, 9, {4, Mode::F}, op::RankFilter{3, 4}, "vector", 18},
  };
  for (const Case& c : cases) {
    const auto image = *c.layout.mode == Mode::F
                           ? floats(c.w, c.h, random_floats(std::size_t{c.w} * c.h, 1))
                           : img8(c.w, c.h, c.layout.c, noise(std::size_t{c.w} * c.h * c.layout.c, 2));
    Recording rec("RankFilter");
    ASSERT_TRUE(simd_rank(image, c.op, c.layout.mode));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.vector_block_count, c.blocks);
    EXPECT_EQ(t.scalar_tail_count, 0u);
  }
  // Uniform images of up to 4,096 pixels, and all-zero images under a
  // minimum or maximum, are copied; the zero image under a median is not.
  struct Copy {
    raster::DynamicImage image;
    PipelineOp op;
    const char* path;
  };
  const Copy copies[] = {
      {img8(64, 64, 1, Bytes(4096, 9)), op::MedianFilter{3}, "native-copy"},
      {img8(64, 64, 1, Bytes(4096, 9)), op::MaxFilter{3}, "native-copy"},
      {img8(300, 200, 1, Bytes(60000, 0)), op::MinFilter{3}, "native-copy"},
      {img8(300, 200, 1, Bytes(60000, 0)), op::MedianFilter{3}, "vector"},
  };
  for (const Copy& c : copies) {
    Recording rec("RankFilter");
    auto r = simd_rank(c.image, c.op, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().path, c.path);
    EXPECT_EQ(bytes_of(*r), bytes_of(c.image));
  }
}

TEST(SimdRank, RefusalsAndErrors) {
  const auto l = img8(6, 6, 1, noise(36, 1));
  const auto f = floats(6, 6, random_floats(36, 1));
  const std::string order = "SIMD MedianFilter/RankFilter is unsupported for the validated image layout/parameters";
  struct Row {
    const raster::DynamicImage* image;
    ModeText mode;
    PipelineOp op;
    bool admitted;
    std::string error;  // the adapter's, when it is called anyway
  };
  const Row rows[] = {
      {&l, Mode::L, op::MedianFilter{17}, false, order},
      {&l, Mode::L, op::RankFilter{17, 3}, false, order},
      {&l, Mode::L, op::MedianFilter{4}, false, order},
      {&l, Mode::L, op::RankFilter{3, 9}, false, order},
      {&l, Mode::L, op::MaxFilter{17}, true, ""},
      {&l, Mode::L, op::MinFilter{2}, false,
       "SIMD MinFilter is unsupported for the validated image layout/parameters"},
      {&f, Mode::F, op::MedianFilter{11}, false, order},
      {&f, Mode::F, op::MaxFilter{11}, false, order},
      {&f, Mode::F, op::MedianFilter{3}, true, ""},
      {&f, Mode::I, op::MedianFilter{3}, false, order},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(simd_supports_for_image(*r.image, r.op, r.mode), r.admitted) << r.op.index();
    auto out = simd_rank(*r.image, r.op, r.mode);
    if (r.admitted) {
      EXPECT_TRUE(out) << out.error().display();
      continue;
    }
    ASSERT_FALSE(out) << r.op.index();
    EXPECT_EQ(out.error().message, r.error);
  }
  using Adapter = Result<raster::DynamicImage> (*)(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
  for (auto [fn, key] : {std::pair<Adapter, const char*>{simd_median_filter, "MedianFilter"}, {simd_max_filter, "MaxFilter"},
                         {simd_min_filter, "MinFilter"}, {simd_rank_filter, "RankFilter"}}) {
    auto out = fn(l, op::BoxBlur{1}, Mode::L);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, std::string("expected ") + key + " op");
  }
  auto row = rank_filter_byte_count(std::uint64_t{1} << 62, 1, 4);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message, "SIMD rank-filter row overflow");
  auto all = rank_filter_byte_count(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 4);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "SIMD rank-filter dimensions overflow");
  EXPECT_EQ(*rank_filter_byte_count(20, 10, 3), 600u);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
