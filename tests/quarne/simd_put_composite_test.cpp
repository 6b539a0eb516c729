// The vectorised PutData, PutAlpha, PutAlphaData and composite adapters:
// bytes, roads with their counts, refusals.
#include <gtest/gtest.h>

#include "quarne/compute/pool_simd/composite.h"
#include "quarne/compute/pool_simd/put_alpha.h"
#include "quarne/compute/pool_simd/put_data.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using testing::noise;
using testing::Recording;

PipelineOp put_data(Mode mode, Bytes data) {
  return op::PutData{mode, std::make_shared<const Bytes>(std::move(data))};
}

TEST(SimdPutData, PrefixOverTheImageWithCounts) {
  const auto image = img8(10, 10, 1, noise(100, 1));
  struct Case {
    const char* what;
    std::size_t n;
    std::uint64_t blocks, tail;
  };
  const Case cases[] = {{"20 bytes", 20, 9, 8}, {"exact", 100, 0, 0}, {"longer", 130, 0, 0},
                        {"empty", 0, 7, 4}, {"one byte", 1, 8, 5}};
  for (const Case& c : cases) {
    const Bytes data = noise(c.n, 2);
    Recording rec("PutData");
    auto r = simd_put_data(image, put_data(Mode::L, data), Mode::L);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "native-copy") << c.what;
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.what;
    EXPECT_EQ(t.scalar_tail_count, c.tail) << c.what;
    Bytes want = bytes_of(image);
    std::copy_n(data.begin(), std::min<std::size_t>(c.n, 100), want.begin());
    EXPECT_EQ(bytes_of(*r), want) << c.what;
  }
  // "La" is no layout of the storage; the data's "LA" is, and the put proceeds.
  const auto la = img8(3, 1, 2, Bytes(6, 9));
  auto r = simd_put_data(la, put_data(Mode::LA, {1, 2, 3}), Mode::La);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), (Bytes{1, 2, 3, 9, 9, 9}));
  auto refused = simd_put_data(img8(2, 2, 4, Bytes(16, 0)), put_data(Mode::RGB, {1}), Mode::RGBA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "SIMD PutData is unsupported for the validated image layout/parameters");
}

TEST(SimdPutAlpha, RoadsBytesAndCounts) {
  {
    const Bytes rgb = noise(15, 3);
    Recording rec("PutAlpha");
    auto r = simd_put_alpha(img8(5, 1, 3, rgb), op::PutAlpha{128, Mode::RGB}, Mode::RGB);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, 1u);
    EXPECT_EQ(t.scalar_tail_count, 1u);
    Bytes want;
    for (int i = 0; i < 5; ++i) want.insert(want.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 128});
    EXPECT_EQ(bytes_of(*r), want);
  }
  {
    const Bytes cmyk{0, 0, 0, 0, 255, 0, 0, 0, 10, 20, 30, 255, 1, 2, 3, 4};
    auto r = simd_put_alpha(img8(4, 1, 4, cmyk), op::PutAlpha{7, Mode::CMYK}, Mode::CMYK);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_of(*r), (Bytes{255, 255, 255, 7, 0, 255, 255, 7, 0, 0, 0, 7, 250, 249, 248, 7}));
  }
  {
    Recording rec("PutAlpha");
    auto r = simd_put_alpha(img8(4, 1, 2, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), op::PutAlpha{0, Mode::LA}, Mode::LA);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().vector_block_count, 0u);
    EXPECT_EQ(bytes_of(*r), (Bytes{1, 0, 3, 0, 5, 0, 7, 0}));
  }
  auto data = simd_put_alpha_data(img8(2, 2, 1, Bytes(4, 1)),
                                  op::PutAlphaData{Mode::L, std::make_shared<const raster::DynamicImage>(img8(2, 1, 1, Bytes(2, 9)))},
                                  Mode::L);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message,
            "SIMD PutAlphaData is unsupported for the validated image layout/parameters");
  auto other = simd_put_alpha(img8(2, 2, 1, Bytes(4, 1)), op::Flip{}, Mode::L);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "expected PutAlpha op");
}

TEST(SimdPutAlpha, RgbRowRoadFromTheThreshold) {
  // 512 × 512 takes the row road, 511 × 513 the whole buffer; the same rule.
  for (auto [w, h] : {std::pair{512u, 512u}, std::pair{511u, 513u}}) {
    const Bytes rgb = noise(std::size_t{w} * h * 3, 4);
    const Bytes alpha = noise(std::size_t{w} * h, 5);
    auto r = simd_put_alpha_data(img8(w, h, 3, rgb),
                                 op::PutAlphaData{Mode::RGB, std::make_shared<const raster::DynamicImage>(img8(w, h, 1, alpha))},
                                 Mode::RGB);
    ASSERT_TRUE(r) << r.error().display();
    const Bytes got = bytes_of(*r);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
      ASSERT_TRUE(got[4 * i] == rgb[3 * i] && got[4 * i + 1] == rgb[3 * i + 1] &&
                  got[4 * i + 2] == rgb[3 * i + 2] && got[4 * i + 3] == alpha[i])
          << w << " at " << i;
  }
}

using quarne::testing::shared;

TEST(SimdComposite, CopyCountsAndWeighing) {
  const Bytes a = noise(300, 6), b = noise(300, 7);
  Bytes mask = noise(100, 8);
  mask[0] = 0, mask[1] = 255;
  {
    Recording rec("CompositeModule");
    auto r = simd_composite_module(img8(10, 10, 3, a),
                                   op::CompositeModule{shared(img8(10, 10, 3, b), Mode::RGB),
                                                       shared(img8(10, 10, 1, mask), Mode::L), false},
                                   Mode::RGB);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    // 19 blocks and 12 tail bytes of the copy, then 3 blocks for each 30-byte row.
    EXPECT_EQ(t.vector_block_count, 19u + 10 * 3);
    EXPECT_EQ(t.scalar_tail_count, 12u);
    const Bytes got = bytes_of(*r);
    for (std::size_t i = 0; i < 300; ++i) {
      const unsigned m = mask[i / 3];
      ASSERT_EQ(got[i], (a[i] * m + b[i] * (255 - m) + 127) / 255) << i;
    }
  }
  // An "RGBa" mask weighs by its alpha like any other.
  Bytes rgba_mask = noise(400, 9);
  auto r = simd_composite_module(img8(10, 10, 3, a),
                                 op::CompositeModule{shared(img8(10, 10, 3, b), Mode::RGB),
                                                     shared(img8(10, 10, 4, rgba_mask), Mode::RGBa), true},
                                 Mode::RGB);
  ASSERT_TRUE(r) << r.error().display();
  const Bytes got = bytes_of(*r);
  for (std::size_t i = 0; i < 300; ++i) {
    const unsigned m = rgba_mask[i / 3 * 4 + 3];
    ASSERT_EQ(got[i], (a[i] * m + b[i] * (255 - m) + 127) / 255) << i;
  }
  {
    Recording rec("CompositeModule");
    auto l = simd_composite_module(img8(10, 10, 1, Bytes(100, 1)),
                                   op::CompositeModule{shared(img8(10, 10, 1, Bytes(100, 2)), Mode::L),
                                                       shared(img8(10, 10, 1, mask), Mode::L), false},
                                   Mode::L);
    ASSERT_TRUE(l);
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, 10u * 2);  // the paste's alone: 10 rows of 10 bytes
    EXPECT_EQ(t.scalar_tail_count, 0u);
  }
  auto refused = simd_composite_module(img8(10, 10, 3, a),
                                       op::CompositeModule{shared(img8(10, 10, 3, b), Mode::RGB),
                                                           shared(img8(10, 10, 2, noise(200, 1)), Mode::LA), false},
                                       Mode::RGB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "SIMD CompositeModule is unsupported for the validated image layout/parameters");
  auto blend = simd_blend_module(img8(2, 2, 1, Bytes(4, 1)),
                                 op::BlendModule{0.5, shared(img8(2, 2, 1, Bytes(4, 1)), Mode::L)}, Mode::L);
  ASSERT_FALSE(blend);
  EXPECT_EQ(blend.error().message,
            "SIMD BlendModule is unsupported for the validated image layout/parameters");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
