// Point lookup tables of the vectorised back end against the plain definition.
#include <gtest/gtest.h>

#include <random>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/telemetry.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using testing::Recording;

// Takes the generator by reference, so successive calls draw different bytes while the fixed seed
// keeps the run repeatable.
Bytes random_bytes(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(SimdPointLut, EveryPathEqualsTheDefinition) {
  std::mt19937 rng(57);
  for (unsigned c = 1; c <= 4; ++c) {
    // One 256-byte table per channel, laid end to end. The block copy is zeroed first, so the
    // entries of absent channels are defined when c is below 4.
    const Bytes tables = random_bytes(256 * c, rng);
    LutBlock block{};
    std::copy(tables.begin(), tables.end(), block.begin());
    // Odd widths around multiples of 16. Even with four channels no row ends on a 16-byte
    // boundary, so the handling of the last partial step is exercised at each width.
    for (std::uint32_t w : {1u, 7u, 15u, 17u, 31u, 33u, 1023u}) {
      SCOPED_TRACE("c=" + std::to_string(c) + " w=" + std::to_string(w));
      const std::uint32_t h = 2;
      const Bytes src = random_bytes(std::size_t{w} * h * c, rng);
      Bytes want(src.size());
      for (std::uint32_t y = 0; y < h; ++y)
        lut_map_scalar(src.data() + y * w * c, want.data() + y * w * c, w * c, c, tables.data());

      // One row, exact-size buffers: a read or write past either shows under the sanitizers.
      Bytes row_src(src.begin(), src.begin() + w * c), row_out(w * c);
      native_lut_map_row(row_src, row_out, c, block);
      EXPECT_EQ(row_out, Bytes(want.begin(), want.begin() + w * c));

      Bytes in_place = src;
      auto counts = native_lut_apply(in_place, w, h, c, tables);
      ASSERT_TRUE(counts);
      EXPECT_EQ(in_place, want);
      // The remainder of a row is not reported as scalar tail, whatever the width.
      EXPECT_EQ(counts->second, 0u);

      auto out = native_point_lut(img8(w, h, c, src), std::nullopt, tables);
      // Two layers are tested: the outer result for an error, then the inner one for an image.
      ASSERT_TRUE(out && *out);
      EXPECT_EQ(bytes_of(**out), want);
    }
  }
  // The 16-lane lookup itself, every index once.
  const Bytes table = random_bytes(256, rng);
  for (unsigned base = 0; base < 256; base += 16) {
    std::uint8_t idx[16], got[16];
    // 7 and 16 share no factor, so k * 7 % 16 visits the 16 offsets once each (0, 7, 14, 5, ...)
    // and the lanes look up out of order.
    for (unsigned k = 0; k < 16; ++k) idx[k] = static_cast<std::uint8_t>(base + (k * 7) % 16);
    native_lut_chunk(idx, table.data(), got);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(got[k], table[idx[k]]);
  }
}

TEST(SimdPointLut, TelemetryOfMappingAndIdentity) {
  Bytes tables(768);
  // The cast wraps at 256, which makes three identity tables.
  for (std::size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<std::uint8_t>(i);
  const auto rgb = img8(17, 2, 3, Bytes(102, 9));
  {
    Recording rec("Eval");
    auto out = native_point_lut(rgb, Mode::RGB, tables);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(bytes_of(**out), bytes_of(rgb));
    const auto t = rec.finish();
    // Identity tables are recognised and the image is copied, with no lookup blocks counted.
    EXPECT_EQ(t.path, "native-copy");
    EXPECT_EQ(t.vector_block_count, 0u);
  }
  // Entry 9 of the second channel's table. The pixels are all 9, so this one change ends the
  // identity and turns the second byte of each pixel into 1.
  tables[256 + 9] = 1;
  {
    Recording rec("Eval");
    auto out = native_point_lut(rgb, std::nullopt, tables);
    ASSERT_TRUE(out && *out);
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, 12u);  // 3 channels × 2 rows × ⌈17 / 16⌉
    EXPECT_EQ(t.scalar_tail_count, 0u);
    EXPECT_EQ(bytes_of(**out)[1], 1);
  }
  // In place, four channels at width 5: a 16-byte and a 4-byte step.
  Bytes rgba(20, 3), t4(1024);
  // Reversed tables: 3 becomes 255 - 3 = 252 in each channel.
  for (std::size_t i = 0; i < t4.size(); ++i) t4[i] = static_cast<std::uint8_t>(255 - i % 256);
  auto counts = native_lut_apply(rgba, 5, 1, 4, t4);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->first, 2u);
  EXPECT_EQ(rgba, Bytes(20, 252));
}

TEST(SimdPointLut, ChannelRuleAndRefusals) {
  using V = raster::DynamicVariant;
  // An empty third member means refusal. La and PA share LA's storage and are still refused, so
  // the channel count depends on the mode and not on the variant alone.
  const std::tuple<V, ModeText, std::optional<std::uint8_t>> rule[] = {
      {V::ImageLuma8, std::nullopt, 1}, {V::ImageLuma8, Mode::One, 1},    {V::ImageLuma8, Mode::P, 1},
      {V::ImageLumaA8, Mode::LA, 2},       {V::ImageLumaA8, Mode::La, {}}, {V::ImageLumaA8, Mode::PA, {}},
      {V::ImageRgb8, Mode::YCbCr, 3},      {V::ImageRgb8, Mode::LAB, {}},  {V::ImageRgba8, Mode::CMYK, 4},
      {V::ImageRgba8, Mode::RGBa, {}},     {V::ImageRgba8, Mode::RGBX, {}}, {V::ImageRgba8, Mode::I, {}},
      {V::ImageRgba8, Mode::F, {}},        {V::ImageLuma16, std::nullopt, {}}};
  for (const auto& [v, m, c] : rule) EXPECT_EQ(native_point_channels(v, m), c) << quarne::testing::mode_name(m);

  const auto rgba = img8(2, 2, 4, Bytes(16, 1));
  // 256 bytes serve one channel, and four channels need 1024.
  op::Eval short_table{std::make_shared<const Bytes>(256, 0)};
  auto r = simd_eval(rgba, short_table, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(r.error().message, "SIMD Eval is unsupported for the validated image layout/parameters");

  auto foreign = simd_eval(rgba, op::Invert{}, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(foreign.error().message, "expected Eval op");

  // Refused before a byte changes: wrong length, zero width.
  Bytes buf(16, 5);
  // The buffer length is right here, 4 x 1 x 4 = 16; the table is too short for four channels.
  EXPECT_FALSE(native_lut_apply(buf, 4, 1, 4, Bytes(256)));
  EXPECT_FALSE(native_lut_apply(buf, 0, 1, 1, Bytes(256)));
  EXPECT_FALSE(native_lut_apply(buf, 4, 1, 1, Bytes(256)));  // 4 bytes wanted, 16 held
  EXPECT_EQ(buf, Bytes(16, 5));
  // All zeros and so not the identity, which keeps the copy shortcut from answering for the empty
  // image below.
  Bytes non_identity(256, 0);
  // An empty image maps to its empty copy, as the support contract admits it.
  auto empty = native_point_lut(img8(0, 3, 1, {}), std::nullopt, non_identity);
  ASSERT_TRUE(empty && *empty);
  // The size 0 x 3 is kept. The in-place call above refuses a zero width, while this entry point
  // accepts it.
  EXPECT_EQ((*empty)->dimensions(), std::pair(0u, 3u));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
