// Mode conversion of the vectorised back end against the CPU entries.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>

#include "mode_test_util.h"
#include "quarne/color/kernels.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_simd/convert.h"
#include "quarne/compute/pool_simd/preflight.h"
#include "quarne/compute/pool_simd/support.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using testing::noise;
using testing::Recording;

// The targets the cases below name by index, and their names for messages.
constexpr Mode TARGETS[] = {Mode::L,     Mode::LA,  Mode::RGB, Mode::RGBA, Mode::CMYK, Mode::YCbCr,
                            Mode::HSV,   Mode::I,   Mode::F,   Mode::P,    Mode::One};
// The index is not checked, so kind must lie between 0 and 10.
std::string name(std::uint8_t kind) { return std::string(mode_text(TARGETS[kind])); }
const std::string REFUSED = "SIMD Convert is unsupported for the validated image layout/parameters";

// Sets only the target and leaves the other Convert fields at their defaults. A test that needs a
// matrix adds it afterwards.
op::Convert to(std::uint8_t kind) {
  op::Convert c;
  c.target = TARGETS[kind];
  return c;
}

// The buffer is dereferenced unchecked, so v must hold exactly w * h samples.
raster::DynamicImage img16(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> v) {
  raster::Samples<std::uint16_t> s(v.begin(), v.end());
  return raster::DynamicImage(*raster::Luma16Buffer::from_raw(w, h, std::move(s)));
}

// One row of the support table: a storage layout, the mode tag it carries and the target indices
// the back end accepts for it.
struct Source {
  unsigned channels;  // 0: 16-bit grey
  ModeText mode;
  std::set<std::uint8_t> kinds;  // the kinds taken; every other is refused
};

// Stops at index 8, so the targets P and One are refused for each source in the table.
const std::set<std::uint8_t> ALL = {0, 1, 2, 3, 4, 5, 6, 7, 8};
// Two-channel sources do not accept LA, their own layout, as a target.
const std::set<std::uint8_t> NOT_LA = {0, 2, 3, 4, 5, 6, 7, 8};
const Source SOURCES[] = {
    {1, std::nullopt, ALL}, {1, Mode::L, ALL},    {2, std::nullopt, NOT_LA}, {2, Mode::LA, NOT_LA},
    {3, std::nullopt, ALL}, {3, Mode::RGB, ALL},  {4, std::nullopt, ALL}, {4, Mode::RGBA, ALL},
    {4, Mode::RGBX, ALL},       {4, Mode::RGBa, {1, 2, 3, 4, 5, 6, 7, 8}},    {4, Mode::CMYK, {2}},
    {0, Mode::I16, {0, 1, 2, 3}}, {0, Mode::I16B, {0, 1, 2, 3}},     {3, Mode::HSV, {}},
    {3, Mode::YCbCr, {}},       {4, Mode::I, {}},     {4, Mode::F, {}},           {1, Mode::P, {}},
};

raster::DynamicImage source_image(const Source& s, std::uint32_t w, std::uint32_t h, unsigned seed) {
  const std::size_t n = std::size_t{w} * h;
  if (s.channels != 0) return img8(w, h, s.channels, noise(n * s.channels, seed));
  // Samples across the clamp at 255.
  const Bytes b = noise(2 * n, seed);
  std::vector<std::uint16_t> v(n);
  // Two noise bytes make a sample from 0 to 1023: the bytes 1 and 44 give 256 + 44 = 300. Most
  // samples therefore exceed 255 and some stay below it.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((b[2 * i] & 3) << 8 | b[2 * i + 1]);
  return img16(w, h, std::move(v));
}

// For each source and target, the support query by image, the query by shape and the conversion
// itself must agree. A change to what is supported has to reach all three and the table above.
TEST(SimdConvert, EveryPairEqualsTheCpuAndBothContractsAgree) {
  for (const Source& s : SOURCES) {
    for (std::uint8_t kind = 0; kind <= 10; ++kind) {
      const bool taken = s.kinds.count(kind) != 0;
      // Most widths lie just off a multiple of 8 or 16, so blocks are followed by a remainder, and
      // width 1 is nothing but remainder.
      for (std::uint32_t w : {1u, 7u, 15u, 17u, 33u, 1023u}) {
        const auto image = source_image(s, w, 3, w + kind);
        const std::string what = quarne::testing::mode_name(s.mode) + " to " + name(kind) + " w " +
                                 std::to_string(w);
        EXPECT_EQ(simd_supports_for_image(image, to(kind), s.mode), taken) << what;
        EXPECT_EQ(simd_supports_for_shape(shape_of(image), to(kind), s.mode), taken) << what;
        auto got = simd_convert(image, to(kind), s.mode);
        if (!taken) {
          ASSERT_FALSE(got) << what;
          EXPECT_EQ(got.error().message, REFUSED) << what;
          // Leaves the width loop, so a refused pair is tried at width 1 only.
          break;
        }
        ASSERT_TRUE(got) << what << ": " << got.error().display();
        const auto want = ok(pool_cpu::ops::color::convert(image, to(kind), s.mode));
        // Equal bytes alone would not reveal a wrong buffer type, so the variant is compared as
        // well.
        EXPECT_EQ(got->variant(), want.variant()) << what;
        ASSERT_EQ(bytes_of(*got), bytes_of(want)) << what;
      }
    }
  }
}

TEST(SimdConvert, KnownPixels) {
  // A refused conversion yields an empty vector, which then fails the comparison with the expected
  // bytes.
  auto px = [](unsigned c, Bytes in, std::uint8_t kind, ModeText mode = std::nullopt) {
    auto r = simd_convert(img8(1, 1, c, std::move(in)), to(kind), mode);
    return r ? bytes_of(*r) : Bytes{};
  };
  // Hue and saturation are cut, not rounded. Yellow lies at 255 / 6 = 42.5 and gives 42, and (128,
  // 64, 64) has saturation 255 * 64 / 128 = 127.5, giving 127. For (255, 0, 1) the hue wraps to
  // just below the full circle, 254.
  const std::pair<Bytes, Bytes> hsv[] = {
      {{255, 0, 0}, {0, 255, 255}},   {{0, 255, 0}, {85, 255, 255}}, {{0, 0, 255}, {170, 255, 255}},
      {{255, 255, 0}, {42, 255, 255}}, {{255, 0, 1}, {254, 255, 255}}, {{128, 64, 64}, {0, 127, 128}},
      {{9, 9, 9}, {0, 0, 9}}};
  // Luma is cut too: pure green gives 0.587 * 255 = 149.685, stored as 149. Greys keep both chroma
  // bytes at 128.
  const std::pair<Bytes, Bytes> ycc[] = {
      {{0, 0, 0}, {0, 128, 128}},     {{255, 255, 255}, {255, 128, 128}}, {{128, 128, 128}, {128, 128, 128}},
      {{255, 0, 0}, {76, 84, 255}},   {{0, 255, 0}, {149, 43, 21}},      {{0, 0, 255}, {29, 255, 107}},
      {{1, 2, 3}, {1, 128, 127}}};
  for (const auto& [in, out] : hsv) EXPECT_EQ(px(3, in, 6), out) << int(in[0]) << "," << int(in[1]) << "," << int(in[2]);
  for (const auto& [in, out] : ycc) EXPECT_EQ(px(3, in, 5), out) << int(in[0]) << "," << int(in[1]) << "," << int(in[2]);
  // The alpha of 0 has no influence, so the result equals that of the same RGB pixel.
  EXPECT_EQ(px(4, {255, 0, 0, 0}, 5), px(3, {255, 0, 0}, 5));
  EXPECT_EQ(px(1, {37}, 5), (Bytes{37, 128, 128}));
  EXPECT_EQ(px(2, {37, 9}, 5), (Bytes{37, 128, 128}));
  auto f = [&](Bytes rgb) {
    const Bytes b = px(3, std::move(rgb), 8);
    float v;
    // The result arrives as raw bytes, and memcpy reads them as a float without breaking alignment
    // or aliasing rules.
    std::memcpy(&v, b.data(), 4);
    return v;
  };
  EXPECT_EQ(f({255, 255, 255}), 255.0f);
  // The weighted sum 2.99 + 11.74 + 3.42 is 18.15. Comparing as double pins the exact float
  // nearest to it.
  EXPECT_EQ(static_cast<double>(f({10, 20, 30})), 18.149999618530273);
  EXPECT_EQ(px(3, {255, 255, 255}, 7), (Bytes{255, 0, 0, 0}));
  EXPECT_EQ(px(2, {7, 200}, 7), (Bytes{7, 0, 0, 0}));
  // No ink gives white. On the next line full black ink gives 0 whatever the other inks are, and
  // then cyan 128 alone leaves red at 255 - 128 = 127.
  EXPECT_EQ(px(4, {0, 0, 0, 0}, 2, Mode::CMYK), (Bytes{255, 255, 255}));
  EXPECT_EQ(px(4, {10, 200, 77, 255}, 2, Mode::CMYK), (Bytes{0, 0, 0}));
  EXPECT_EQ(px(4, {128, 0, 0, 0}, 2, Mode::CMYK)[0], 127);
  // The fourth byte of RGBX is padding, so 99 is replaced by an opaque 255. The same byte tagged
  // RGBA is kept as alpha two lines below.
  EXPECT_EQ(px(4, {5, 6, 7, 99}, 3, Mode::RGBX), (Bytes{5, 6, 7, 255}));
  EXPECT_EQ(px(4, {5, 6, 7, 99}, 1, Mode::RGBX)[1], 255);
  EXPECT_EQ(px(4, {5, 6, 7, 99}, 1, Mode::RGBA)[1], 99);
  // Wide samples are clamped, not shifted: 300 becomes 255, where taking the high byte would give
  // 1, and 7 stays 7.
  const auto wide = simd_convert(img16(3, 1, {300, 65535, 7}), to(3), Mode::I16);
  EXPECT_EQ(bytes_of(*wide), (Bytes{255, 255, 255, 255, 255, 255, 255, 255, 7, 7, 7, 255}));
  EXPECT_EQ(bytes_of(*simd_convert(img16(2, 1, {300, 65535}), to(0), Mode::I16L)), (Bytes{255, 255}));
  // The tables truncate toward zero.
  EXPECT_EQ(color::rgb_to_ycbcr::CB_R()[1], -10);
  EXPECT_EQ(color::rgb_to_ycbcr::CR_B()[2], -9);
}

// Every byte triple through the float and table kernels.
TEST(SimdConvert, AllTriplesEqualTheCpu) {
  // Holds 2^24 triples of three bytes, 48 MiB, which fill the 4096 * 4096 image exactly.
  Bytes all(3u << 24);
  // Each assignment keeps the low eight bits, so pixel number v spells out its own colour: pixel
  // 65536 is (1, 0, 0).
  for (std::uint32_t v = 0; v < (1u << 24); ++v) all[3 * v] = v >> 16, all[3 * v + 1] = v >> 8, all[3 * v + 2] = v;
  const auto image = img8(4096, 4096, 3, std::move(all));
  for (std::uint8_t kind : {5, 6, 7, 8}) {
    auto got = simd_convert(image, to(kind), Mode::RGB);
    ASSERT_TRUE(got);
    const auto want = ok(pool_cpu::ops::color::convert(image, to(kind), Mode::RGB));
    const Bytes g = bytes_of(*got), w = bytes_of(want);
    ASSERT_EQ(g.size(), w.size());
    const std::size_t c = g.size() >> 24;
    // Comparing byte by byte names the first bad triple, and its number gives the input colour
    // directly.
    for (std::size_t i = 0; i < g.size(); ++i)
      ASSERT_EQ(g[i], w[i]) << name(kind) << " of triple " << (i / c) << " byte " << (i % c);
  }
}

TEST(SimdConvert, BlocksTailsAndControlPaths) {
  struct Case {
    unsigned c;
    ModeText mode;
    std::uint8_t kind;
    std::uint32_t n;
    std::uint64_t blocks, tail;
  };
  // The counts show the pixels per block of each kernel. RGB to RGBA takes 4 at a time and leaves
  // 7 - 4 = 3 single pixels. The other kernels round up with a final partial block: 17 pixels to
  // HSV at 8 per block count as 3 blocks and no tail.
  const Case cases[] = {
      {3, Mode::RGB, 3, 7, 1, 3},     {3, Mode::RGB, 3, 8, 2, 0},  {3, Mode::RGB, 0, 17, 2, 0},  {3, Mode::RGB, 6, 17, 3, 0},
      {4, Mode::RGBA, 5, 9, 2, 0},    {1, Mode::L, 4, 5, 2, 0},    {1, Mode::L, 2, 17, 2, 0},    {2, Mode::LA, 3, 5, 2, 0},
      {4, Mode::RGBA, 1, 9, 2, 0},    {4, Mode::RGBX, 2, 9, 3, 0}, {2, Mode::LA, 2, 11, 3, 0},   {1, Mode::L, 1, 9, 2, 0},
      {4, Mode::CMYK, 2, 17, 2, 0},   {4, Mode::RGBA, 0, 9, 2, 0}, {1, Mode::L, 8, 9, 2, 0},
  };
  for (const auto& k : cases) {
    Recording rec("Convert");
    ASSERT_TRUE(simd_convert(img8(k.n, 1, k.c, noise(k.n * k.c, k.n)), to(k.kind), k.mode));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, k.blocks) << quarne::testing::mode_name(k.mode) << " to " << name(k.kind);
    EXPECT_EQ(t.scalar_tail_count, k.tail) << quarne::testing::mode_name(k.mode) << " to " << name(k.kind);
  }
  {
    Recording rec("Convert");
    auto r = simd_convert(img16(9, 1, std::vector<std::uint16_t>(9, 4)), to(3), Mode::I16N);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().vector_block_count, 2u);
  }
  {
    Recording rec("Convert");
    // An empty image still changes to the target's buffer type and keeps its height, although no
    // kernel runs.
    auto empty = simd_convert(img8(0, 5, 3, {}), to(0), Mode::RGB);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->variant(), raster::DynamicVariant::ImageLuma8);
    EXPECT_EQ(empty->height(), 5u);
    EXPECT_EQ(rec.finish().path, "scalar-control");
  }
  // Having no pixels does not excuse an unsupported target, here P.
  EXPECT_EQ(simd_convert(img8(0, 5, 3, {}), to(9), Mode::RGB).error().message, REFUSED);
  // RGB to L is accepted elsewhere, so the added matrix alone causes the refusal, and the support
  // query must say the same.
  op::Convert with_matrix = to(0);
  with_matrix.matrix = std::make_shared<const std::vector<double>>(4, 0.25);
  EXPECT_EQ(simd_convert(img8(2, 1, 3, {1, 2, 3, 4, 5, 6}), with_matrix, Mode::RGB).error().message, REFUSED);
  EXPECT_FALSE(simd_supports_for_image(img8(2, 1, 3, {1, 2, 3, 4, 5, 6}), with_matrix, Mode::RGB));
  EXPECT_EQ(simd_convert(img8(1, 1, 1, {1}), op::Grayscale{}, Mode::L).error().message, "expected Convert op");
}

TEST(SimdConvert, LayoutBlock) {
  // The arguments are the storage variant, then the target mode, then the source mode.
  const auto rgbx = *native_convert_layout(raster::DynamicVariant::ImageRgba8, Mode::RGBA, Mode::RGBX);
  const Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The count is in pixels, and a block holds 16 output bytes: 4 RGBA pixels here, 8 LA pixels
  // below.
  const auto out = native_convert_layout_block(src.data(), rgbx, 4);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin(), out->end()), (Bytes{1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255}));
  const auto la = *native_convert_layout(raster::DynamicVariant::ImageLuma8, Mode::LA, Mode::L);
  const auto pairs = native_convert_layout_block(src.data(), la, 8);
  EXPECT_EQ(Bytes(pairs->begin(), pairs->end()), (Bytes{1, 255, 2, 255, 3, 255, 4, 255, 5, 255, 6, 255, 7, 255, 8, 255}));
  // Nine LA pixels would need 18 bytes, more than one block holds.
  EXPECT_FALSE(native_convert_layout_block(src.data(), la, 9));
  // This agrees with the support table above, where RGBa lacks only the L target.
  EXPECT_FALSE(native_convert_layout(raster::DynamicVariant::ImageRgba8, Mode::L, Mode::RGBa));
  EXPECT_FALSE(native_convert_layout(raster::DynamicVariant::ImageRgb8, Mode::P, Mode::RGB));
}

// Lab has no vector kernel: the entry checks the layout, runs the CPU conversion and reports the
// scalar path.
TEST(SimdConvert, LabRunsTheCpuConversion) {
  const auto image = img8(17, 3, 3, noise(17 * 9, 4));
  Recording rec("ConvertLab");
  auto got = simd_convert_lab(image, op::ConvertLab{}, Mode::RGB);
  ASSERT_TRUE(got);
  EXPECT_EQ(rec.finish().path, "scalar-control");
  EXPECT_EQ(bytes_of(*got), bytes_of(ok(pool_cpu::ops::color::convert_lab(image, op::ConvertLab{}, Mode::RGB))));
  EXPECT_TRUE(simd_supports_for_image(image, op::ConvertLab{}, std::nullopt));
  // Four channels are refused with no mode given, while the three-channel image above is accepted
  // without one.
  const auto rgba = img8(2, 1, 4, Bytes(8, 1));
  EXPECT_FALSE(simd_supports_for_image(rgba, op::ConvertLab{}, std::nullopt));
  EXPECT_EQ(simd_convert_lab(rgba, op::ConvertLab{}, std::nullopt).error().message,
            "SIMD ConvertLab is unsupported for the validated image layout/parameters");
  EXPECT_EQ(simd_convert_lab(image, to(0), Mode::RGB).error().message, "expected ConvertLab op");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
