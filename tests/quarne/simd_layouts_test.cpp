// Byte layouts of the vectorised kernels and the tracked modes they read.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/tracked_mode.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using V = raster::DynamicVariant;
// Short names keep each table row on one line; N and A fill the alpha-class slot of the reduce,
// fit and bilinear columns.
constexpr AlphaClass N = AlphaClass::None;
constexpr AlphaClass A = AlphaClass::Alpha;
using Opt = std::optional<std::uint8_t>;
using Al = std::optional<AlphaLayout>;
using Bl = std::optional<BilinearLayout>;
// Converts to each optional column and to an absent mode, so it stands for both "refused" and
// "untracked". The filter column is a plain bool and takes false instead.
constexpr auto no = std::nullopt;

// Expected answers of the layout families for one storage and mode pair. Rows are filled by
// position, so reordering the fields shifts the meaning of the whole table.
struct Row {
  V variant;
  ModeText mode;
  // Byte counts per pixel where the family accepts. The two can differ: ImageRgb8 tracked as HSV
  // copies as 3 but has no byte layout.
  Opt copy, byte;
  // Kept apart from byte because the answers diverge: ImageLumaA8 with PA filters although its
  // byte column is empty.
  bool filter;
  Opt draw, rotate;
  // The alpha class depends on the mode as well as the channel count: on ImageLumaA8, fit expects
  // {2, A} for LA but {2, N} for PA.
  Al reduce, fit;
  // In the rows below the third number is the alpha band's index, 1 of two bands or 3 of four, and
  // 0 where the class is None.
  Bl bilinear;
  // Carries a mode too, so an untracked image must resolve to one: ImageRgba8 without a mode gives
  // RGBA.
  std::optional<PasteLayout> paste;
};

PasteLayout pl(Mode m, std::uint8_t c) { return {m, c}; }

// Built once and read by two tests. MainTable checks the answers, and EveryOtherPairingIsRefused
// takes absence from the table as refusal, so a pair that even one family accepts needs a row:
// ImageRgb8 with RGBA is listed just for its draw layout of 3. ImageLuma16 rotates as 2 because
// one sample is two bytes.
const std::vector<Row>& main_rows() {
  static const std::vector<Row> rows = {
      {V::ImageLuma8, no, 1, 1, true, 1, 1, Al({1, N}), Al({1, N}), Bl({1, N, 0}), pl(Mode::L, 1)},
      {V::ImageLuma8, Mode::One, 1, no, true, 1, 1, no, Al({1, N}), no, pl(Mode::One, 1)},
      {V::ImageLuma8, Mode::L, 1, 1, true, 1, 1, Al({1, N}), Al({1, N}), Bl({1, N, 0}), pl(Mode::L, 1)},
      {V::ImageLuma8, Mode::P, 1, no, false, 1, 1, no, Al({1, N}), no, pl(Mode::P, 1)},
      {V::ImageLumaA8, no, 2, 2, true, 2, 2, Al({2, A}), Al({2, A}), Bl({2, A, 1}), pl(Mode::LA, 2)},
      {V::ImageLumaA8, Mode::LA, 2, 2, true, 2, 2, Al({2, A}), Al({2, A}), Bl({2, A, 1}), pl(Mode::LA, 2)},
      {V::ImageLumaA8, Mode::PA, 2, no, true, 2, 2, no, Al({2, N}), no, pl(Mode::PA, 2)},
      {V::ImageRgb8, no, 3, 3, true, 3, 3, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl(Mode::RGB, 3)},
      {V::ImageRgb8, Mode::RGB, 3, 3, true, 3, 3, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl(Mode::RGB, 3)},
      {V::ImageRgb8, Mode::HSV, 3, no, true, 3, no, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl(Mode::HSV, 3)},
      {V::ImageRgb8, Mode::YCbCr, 3, no, true, 3, no, Al({3, N}), no, Bl({3, N, 0}), pl(Mode::YCbCr, 3)},
      {V::ImageRgb8, Mode::RGBA, no, no, false, 3, no, no, no, no, no},
      {V::ImageRgba8, no, 4, 4, true, 4, 4, Al({4, A}), Al({4, A}), Bl({4, A, 3}), pl(Mode::RGBA, 4)},
      {V::ImageRgba8, Mode::RGBA, 4, 4, true, 4, 4, Al({4, A}), Al({4, A}), Bl({4, A, 3}), pl(Mode::RGBA, 4)},
      {V::ImageRgba8, Mode::RGBa, 4, 4, true, 4, 4, no, Al({4, N}), no, pl(Mode::RGBa, 4)},
      {V::ImageRgba8, Mode::RGBX, 4, 4, true, 4, 4, no, Al({4, A}), no, pl(Mode::RGBX, 4)},
      {V::ImageRgba8, Mode::CMYK, 4, no, true, 4, 4, Al({4, N}), Al({4, N}), Bl({4, N, 0}), pl(Mode::CMYK, 4)},
      {V::ImageRgba8, Mode::I, 4, no, false, 4, 4, no, no, no, pl(Mode::I, 4)},
      {V::ImageRgba8, Mode::F, 4, no, false, 4, 4, no, no, no, pl(Mode::F, 4)},
      {V::ImageLuma16, no, no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, Mode::I16, no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, Mode::I16L, no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, Mode::I16B, no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, Mode::I16N, no, no, false, no, 2, no, no, no, no},
  };
  return rows;
}

TEST(SimdLayouts, MainTable) {
  for (const Row& r : main_rows()) {
    // The checks share one loop, so the trace is what tells a failing pair from the others.
    SCOPED_TRACE(std::string(raster::variant_name(r.variant)) + " " + quarne::testing::mode_name(r.mode));
    EXPECT_EQ(native_copy_layout(r.variant, r.mode), r.copy);
    EXPECT_EQ(native_byte_layout(r.variant, r.mode), r.byte);
    EXPECT_EQ(native_filter_byte_layout(r.variant, r.mode), r.filter);
    EXPECT_EQ(native_draw_layout(r.variant, r.mode), r.draw);
    EXPECT_EQ(native_rotate_layout(r.variant, r.mode), r.rotate);
    EXPECT_EQ(native_reduce_layout(r.variant, r.mode), r.reduce);
    EXPECT_EQ(native_fit_layout_for_image(r.variant, r.mode), r.fit);
    EXPECT_EQ(native_affine_bilinear_layout(r.variant, r.mode), r.bilinear);
    EXPECT_EQ(native_paste_layout(r.variant, r.mode), r.paste);
  }
}

// Every layout family refuses storage v with mode m.
void expect_refused_everywhere(V v, const ModeText& m) {
  // An optional tests true when it holds a value, whatever that value is, so this fails on any
  // layout returned.
  EXPECT_FALSE(native_copy_layout(v, m));
  EXPECT_FALSE(native_byte_layout(v, m));
  EXPECT_FALSE(native_filter_byte_layout(v, m));
  EXPECT_FALSE(native_draw_layout(v, m));
  EXPECT_FALSE(native_rotate_layout(v, m));
  EXPECT_FALSE(native_reduce_layout(v, m));
  EXPECT_FALSE(native_fit_layout_for_image(v, m));
  EXPECT_FALSE(native_affine_bilinear_layout(v, m));
  EXPECT_FALSE(native_paste_layout(v, m));
}

// Spelled out independently of main_rows(): giving LAB or La an accepting row there would make
// MainTable and this test contradict each other.
TEST(SimdLayouts, UnlistedPairsAreRefusedEverywhere) {
  const V all[] = {V::ImageLuma8,   V::ImageLumaA8,  V::ImageRgb8,   V::ImageRgba8,
                   V::ImageLuma16,  V::ImageLumaA16, V::ImageRgb16,  V::ImageRgba16,
                   V::ImageRgb32F,  V::ImageRgba32F};
  const ModeText modes[] = {Mode::LAB, Mode::La};
  for (V v : all) {
    for (const ModeText& m : modes) {
      SCOPED_TRACE(std::string(raster::variant_name(v)) + " " + quarne::testing::mode_name(m));
      expect_refused_everywhere(v, m);
    }
  }
  // Wide storage is refused whatever the mode, 16-bit grey only rotates.
  for (V v : {V::ImageLumaA16, V::ImageRgb16, V::ImageRgba16, V::ImageRgb32F, V::ImageRgba32F}) {
    // Asked here without a mode; the tracked modes of these storages are reached by
    // EveryOtherPairingIsRefused, as no table row names them.
    EXPECT_FALSE(native_copy_layout(v, std::nullopt));
    EXPECT_FALSE(native_rotate_layout(v, std::nullopt));
  }
}

// Every storage with every mode and with none: the pairs the table does not
// list are refused by every family.
TEST(SimdLayouts, EveryOtherPairingIsRefused) {
  // The absent mode is not a Mode value, so the loop over the enumerators cannot produce it and it
  // is seeded here.
  std::vector<ModeText> modes = {std::nullopt};
  for (std::size_t m = 0; m < MODE_COUNT; ++m) modes.push_back(static_cast<Mode>(m));
  for (int k = 0; k < raster::DYNAMIC_VARIANT_COUNT; ++k) {
    const auto v = static_cast<V>(k);
    for (const ModeText& m : modes) {
      // Both halves must match. ImageRgba8 with CMYK is listed, while ImageRgb8 with CMYK is not
      // and must be refused.
      const bool listed = std::any_of(main_rows().begin(), main_rows().end(), [&](const Row& r) {
        return r.variant == v && r.mode == m;
      });
      if (listed) continue;
      SCOPED_TRACE(std::string(raster::variant_name(v)) + " " + quarne::testing::mode_name(m));
      expect_refused_everywhere(v, m);
    }
  }
}

TEST(SimdLayouts, LogicalChannelsAndPutData) {
  const std::pair<Mode, Opt> cases[] = {
      {Mode::One, 1},  {Mode::L, 1},    {Mode::P, 1},    {Mode::LA, 2},    {Mode::PA, 2},
      {Mode::RGB, 3},  {Mode::HSV, 3},  {Mode::YCbCr, 3}, {Mode::RGBA, 4}, {Mode::CMYK, 4},
      {Mode::RGBa, 4}, {Mode::RGBX, 4}, {Mode::La, no},  {Mode::I, no},    {Mode::LAB, no}};
  for (const auto& [m, c] : cases) EXPECT_EQ(logical_byte_channels(m), c) << mode_text(m);

  // The tracked mode first, then the data's own mode name; channels must match.
  EXPECT_EQ(native_put_data_layout(V::ImageRgba8, Mode::CMYK, std::nullopt), pl(Mode::RGBA, 4));
  // LAB has no logical byte channels, so the answer falls to CMYK, whose 4 channels match the
  // storage.
  EXPECT_EQ(native_put_data_layout(V::ImageRgba8, Mode::CMYK, Mode::LAB), pl(Mode::CMYK, 4));
  // L has 1 channel and ImageRgb8 holds 3, so there is no layout.
  EXPECT_EQ(native_put_data_layout(V::ImageRgb8, Mode::L, std::nullopt), std::nullopt);
  EXPECT_EQ(native_put_data_layout(V::ImageLuma16, Mode::I16, std::nullopt), std::nullopt);
}

TEST(SimdLayouts, PasteActualLayout) {
  // 3 x 2 samples of two bytes each make the 12 bytes the next checks count against.
  auto l16 = raster::testing::make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 7));
  EXPECT_TRUE(native_paste_actual_layout(l16, pl(Mode::I16, 2)));
  EXPECT_FALSE(native_paste_actual_layout(l16, pl(Mode::I16, 3)));  // 18 bytes wanted, 12 held
  auto rgba = raster::testing::make<raster::Rgba8Buffer>(2, 1, std::vector<std::uint8_t>(8, 1));
  EXPECT_TRUE(native_paste_actual_layout(rgba, pl(Mode::CMYK, 4)));
  // Surplus bytes are refused as well as missing ones: 2 x 1 x 2 wants 4 and 8 are held.
  EXPECT_FALSE(native_paste_actual_layout(rgba, pl(Mode::I16, 2)));
  EXPECT_TRUE(native_paste_actual_layout(rgba, pl(Mode::I, 4)));
  EXPECT_FALSE(native_paste_actual_layout(rgba, pl(Mode::RGB, 3)));
}

TEST(SimdLayouts, PasteMaskLayouts) {
  using M = std::optional<PasteMaskLayout>;
  // The last flag is set for One alone, which otherwise shares its layout with L.
  EXPECT_EQ(native_paste_mask_layout(Mode::One, 0), M({1, 0, false, true}));
  EXPECT_EQ(native_paste_mask_layout(Mode::L, 0), M({1, 0, false, false}));
  EXPECT_EQ(native_paste_mask_layout(Mode::LA, 1), M({2, 1, false, false}));
  // The argument 2 is not the band to read: the layout still names band 3 of 4, as it does for
  // RGBa with 1.
  EXPECT_EQ(native_paste_mask_layout(Mode::RGBA, 2), M({4, 3, false, false}));
  // RGBa differs from RGBA only in the third field.
  EXPECT_EQ(native_paste_mask_layout(Mode::RGBa, 1), M({4, 3, true, false}));
  // The second argument must suit the mode: L is taken with 0 but not 1, and LA the other way
  // round.
  EXPECT_EQ(native_paste_mask_layout(Mode::L, 1), std::nullopt);
  EXPECT_EQ(native_paste_mask_layout(Mode::LA, 0), std::nullopt);
  EXPECT_EQ(native_paste_mask_layout(Mode::RGB, 1), std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
