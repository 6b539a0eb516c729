// Merge and band extraction of the vectorised back end.
#include <gtest/gtest.h>

#include "quarne/compute/pool_cpu/ops/imageops.h"
#include "quarne/compute/pool_cpu/ops/merge.h"
#include "quarne/compute/pool_simd/bands.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using testing::noise;

// Interleaving separate planes into one image, and pulling one band back out, must match the CPU
// entries byte for byte and report the expected path, block and tail counts. Each table case
// records one adapter call, closes the recording and then compares the bytes. Requests that do not
// fit the layout must come back as errors. The merge operation carries its planes as a shared list
// of clones in mode L, so the caller keeps its own images.
op::Merge merge_of(Mode code, std::string text, const std::vector<raster::DynamicImage>& planes) {
  auto list = std::make_shared<std::vector<Image>>();
  for (const auto& p : planes) list->push_back(Image::from_dynamic(ok(p.clone()), quarne::Mode::L));
  return op::Merge{code, list, std::move(text)};
}

TEST(SimdBands, MergeEqualsTheCpuWithItsCounts) {
  struct Case {
    Mode code;
    std::string text;
    unsigned n;
    std::uint32_t w, h;
    // A block is 16 pixels for one band, 8 for two and 4 for three or four; the tail counts output
    // bytes, not pixels. RGB at 10 × 1 gives 2 blocks and 2 × 3 = 6, and 1023 × 5 = 5115 RGBA
    // pixels give 1278 and 3 × 4 = 12, with the rows run together.
    std::uint64_t blocks, tail;
  } cases[] = {
      {Mode::RGB, "RGB", 3, 10, 1, 2, 6},     {Mode::LA, "LA", 2, 20, 1, 2, 8},
      {Mode::L, "L", 1, 17, 1, 1, 1},         {Mode::RGBA, "RGBA", 4, 1023, 5, 1278, 12},
      {Mode::CMYK, "CMYK", 4, 3, 1, 0, 12},   {Mode::RGB, "RGB", 3, 1, 1, 0, 3},
      {Mode::RGB, "RGB", 3, 1023, 5, 1278, 9},
  };
  for (const Case& k : cases) {
    std::vector<raster::DynamicImage> planes;
    // Each plane gets its own seed, so planes merged in the wrong order change the bytes.
    for (unsigned i = 0; i < k.n; ++i) planes.push_back(img8(k.w, k.h, 1, noise(std::size_t{k.w} * k.h, i + k.w)));
    const auto op = merge_of(k.code, k.text, planes);
    testing::Recording rec("Merge");
    auto r = simd_merge(planes[0], op, Mode::L);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::effects::merge(planes[0], op, Mode::L))))
        << k.text << " " << k.w;
    EXPECT_EQ(t.path, "native-copy");
    EXPECT_EQ(t.vector_block_count, k.blocks) << k.text << " " << k.w;
    EXPECT_EQ(t.scalar_tail_count, k.tail) << k.text << " " << k.w;
  }
  // A band count that differs from the target's is refused.
  const auto plane = img8(4, 2, 1, Bytes(8, 3));
  std::vector<raster::DynamicImage> two;
  two.push_back(img8(4, 2, 1, Bytes(8, 3)));
  two.push_back(img8(4, 2, 1, Bytes(8, 3)));
  const auto r = simd_merge(plane, merge_of(Mode::RGB, "RGB", two), Mode::L);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("SIMD Merge is unsupported"), std::string::npos);
}

TEST(SimdBands, ExtractBandEqualsTheCpuWithItsCounts) {
  struct Case {
    unsigned c;
    ModeText mode;
    std::uint32_t w;
    std::uint8_t band;
    std::string_view path;
    // Here a block is 16 pixels and the tail counts pixels: 40 PA pixels give 2 and 8. The
    // single-channel image counts nothing, and 15 HSV pixels fall short of a block, so all 15 are
    // tail.
    std::uint64_t blocks, tail;
  } cases[] = {
      {4, Mode::RGBA, 17, 0, "vector-gather", 1, 1}, {4, Mode::CMYK, 32, 3, "vector-gather", 2, 0},
      {1, Mode::L, 17, 0, "scalar-gather", 0, 0},    {3, Mode::HSV, 15, 2, "scalar-gather", 0, 15},
      {2, Mode::PA, 40, 1, "vector-gather", 2, 8},   {3, Mode::YCbCr, 0, 1, "scalar-control", 0, 0},
  };
  for (const Case& k : cases) {
    const auto image = img8(k.w, 1, k.c, noise(std::size_t{k.w} * k.c, k.w));
    testing::Recording rec("ExtractBand");
    auto r = simd_extract_band(image, op::ExtractBand{k.band}, k.mode);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(bytes_of(*r), bytes_of(ok(pool_cpu::ops::imageops::extract_band(image, op::ExtractBand{k.band}, k.mode))));
    EXPECT_EQ(t.path, k.path) << k.w;
    EXPECT_EQ(t.vector_block_count, k.blocks) << k.w;
    EXPECT_EQ(t.scalar_tail_count, k.tail) << k.w;
  }
  // A band past the last is refused, not swapped for the last one.
  const auto r = simd_extract_band(img8(4, 1, 3, Bytes(12, 1)), op::ExtractBand{7}, Mode::RGB);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("SIMD ExtractBand is unsupported"), std::string::npos);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
