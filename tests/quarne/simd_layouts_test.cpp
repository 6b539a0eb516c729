// Byte layouts of the vectorised kernels and the tracked modes they read.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/tracked_mode.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using V = raster::DynamicVariant;
constexpr AlphaClass N = AlphaClass::None;
constexpr AlphaClass A = AlphaClass::Alpha;
using Opt = std::optional<std::uint8_t>;
using Al = std::optional<AlphaLayout>;
using Bl = std::optional<BilinearLayout>;
constexpr auto no = std::nullopt;

struct Row {
  V variant;
  ModeText mode;
  Opt copy, byte;
  bool filter;
  Opt draw, rotate;
  Al reduce, fit;
  Bl bilinear;
  std::optional<PasteLayout> paste;
};

PasteLayout pl(const char* name, std::uint8_t c) { return {mode_from_text(name), c}; }

const std::vector<Row>& main_rows() {
  static const std::vector<Row> rows = {
      {V::ImageLuma8, no, 1, 1, true, 1, 1, Al({1, N}), Al({1, N}), Bl({1, N, 0}), pl("L", 1)},
      {V::ImageLuma8, "1", 1, no, true, 1, 1, no, Al({1, N}), no, pl("1", 1)},
      {V::ImageLuma8, "L", 1, 1, true, 1, 1, Al({1, N}), Al({1, N}), Bl({1, N, 0}), pl("L", 1)},
      {V::ImageLuma8, "P", 1, no, false, 1, 1, no, Al({1, N}), no, pl("P", 1)},
      {V::ImageLumaA8, no, 2, 2, true, 2, 2, Al({2, A}), Al({2, A}), Bl({2, A, 1}), pl("LA", 2)},
      {V::ImageLumaA8, "LA", 2, 2, true, 2, 2, Al({2, A}), Al({2, A}), Bl({2, A, 1}), pl("LA", 2)},
      {V::ImageLumaA8, "PA", 2, no, true, 2, 2, no, Al({2, N}), no, pl("PA", 2)},
      {V::ImageRgb8, no, 3, 3, true, 3, 3, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl("RGB", 3)},
      {V::ImageRgb8, "RGB", 3, 3, true, 3, 3, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl("RGB", 3)},
      {V::ImageRgb8, "HSV", 3, no, true, 3, no, Al({3, N}), Al({3, N}), Bl({3, N, 0}), pl("HSV", 3)},
      {V::ImageRgb8, "YCbCr", 3, no, true, 3, no, Al({3, N}), no, Bl({3, N, 0}), pl("YCbCr", 3)},
      {V::ImageRgb8, "RGBA", no, no, false, 3, no, no, no, no, no},
      {V::ImageRgba8, no, 4, 4, true, 4, 4, Al({4, A}), Al({4, A}), Bl({4, A, 3}), pl("RGBA", 4)},
      {V::ImageRgba8, "RGBA", 4, 4, true, 4, 4, Al({4, A}), Al({4, A}), Bl({4, A, 3}), pl("RGBA", 4)},
      {V::ImageRgba8, "RGBa", 4, 4, true, 4, 4, no, Al({4, N}), no, pl("RGBa", 4)},
      {V::ImageRgba8, "RGBX", 4, 4, true, 4, 4, no, Al({4, A}), no, pl("RGBX", 4)},
      {V::ImageRgba8, "CMYK", 4, no, true, 4, 4, Al({4, N}), Al({4, N}), Bl({4, N, 0}), pl("CMYK", 4)},
      {V::ImageRgba8, "I", 4, no, false, 4, 4, no, no, no, pl("I", 4)},
      {V::ImageRgba8, "F", 4, no, false, 4, 4, no, no, no, pl("F", 4)},
      {V::ImageLuma16, no, no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, "I;16", no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, "I;16L", no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, "I;16B", no, no, false, no, 2, no, no, no, no},
      {V::ImageLuma16, "I;16N", no, no, false, no, 2, no, no, no, no},
  };
  return rows;
}

TEST(SimdLayouts, MainTable) {
  for (const Row& r : main_rows()) {
    SCOPED_TRACE(std::string(raster::variant_name(r.variant)) + " " + r.mode.value_or("<none>"));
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

TEST(SimdLayouts, UnlistedPairsAreRefusedEverywhere) {
  const V all[] = {V::ImageLuma8,   V::ImageLumaA8,  V::ImageRgb8,   V::ImageRgba8,
                   V::ImageLuma16,  V::ImageLumaA16, V::ImageRgb16,  V::ImageRgba16,
                   V::ImageRgb32F,  V::ImageRgba32F};
  const ModeText modes[] = {"LAB", "RGBA ", "rgba", "", "La"};
  for (V v : all) {
    for (const ModeText& m : modes) {
      SCOPED_TRACE(std::string(raster::variant_name(v)) + " '" + *m + "'");
      expect_refused_everywhere(v, m);
    }
  }
  // Wide storage is refused whatever the mode, 16-bit grey only rotates.
  for (V v : {V::ImageLumaA16, V::ImageRgb16, V::ImageRgba16, V::ImageRgb32F, V::ImageRgba32F}) {
    EXPECT_FALSE(native_copy_layout(v, std::nullopt));
    EXPECT_FALSE(native_rotate_layout(v, std::nullopt));
  }
}

// Every storage with every mode some row names (and texts one byte away from
// them): the pairs the table does not list are refused by every family.
TEST(SimdLayouts, EveryOtherPairingIsRefused) {
  std::vector<ModeText> modes = {"LB", "Pa", "RGC", "HSW", "RGBB", "I;17", "I;16X", "YCbCR",
                                 "i",  "f",  "LAB", "CMYk", "1 "};
  for (const Row& r : main_rows()) modes.push_back(r.mode);
  for (int k = 0; k < raster::DYNAMIC_VARIANT_COUNT; ++k) {
    const auto v = static_cast<V>(k);
    for (const ModeText& m : modes) {
      const bool listed = std::any_of(main_rows().begin(), main_rows().end(), [&](const Row& r) {
        return r.variant == v && r.mode == m;
      });
      if (listed) continue;
      SCOPED_TRACE(std::string(raster::variant_name(v)) + " " + m.value_or("<none>"));
      expect_refused_everywhere(v, m);
    }
  }
}

TEST(SimdLayouts, LogicalChannelsAndPutData) {
  const std::pair<const char*, Opt> cases[] = {
      {"1", 1}, {"L", 1}, {"P", 1}, {"LA", 2}, {"PA", 2}, {"RGB", 3}, {"HSV", 3}, {"YCbCr", 3},
      {"RGBA", 4}, {"CMYK", 4}, {"RGBa", 4}, {"RGBX", 4}, {"La", no}, {"I", no}, {"LAB", no}};
  for (const auto& [m, c] : cases) EXPECT_EQ(logical_byte_channels(m), c) << m;

  // The tracked mode first, then the data's own mode name; channels must match.
  EXPECT_EQ(native_put_data_layout(V::ImageRgba8, Mode::CMYK, std::nullopt), pl("RGBA", 4));
  EXPECT_EQ(native_put_data_layout(V::ImageRgba8, Mode::CMYK, "LAB"), pl("CMYK", 4));
  EXPECT_EQ(native_put_data_layout(V::ImageRgb8, Mode::L, std::nullopt), std::nullopt);
  EXPECT_EQ(native_put_data_layout(V::ImageLuma16, Mode::I16, std::nullopt), std::nullopt);
}

TEST(SimdLayouts, PasteActualLayout) {
  auto l16 = raster::testing::make<raster::Luma16Buffer>(3, 2, std::vector<std::uint16_t>(6, 7));
  EXPECT_TRUE(native_paste_actual_layout(l16, pl("I;16", 2)));
  EXPECT_FALSE(native_paste_actual_layout(l16, pl("I;16", 3)));  // 18 bytes wanted, 12 held
  auto rgba = raster::testing::make<raster::Rgba8Buffer>(2, 1, std::vector<std::uint8_t>(8, 1));
  EXPECT_TRUE(native_paste_actual_layout(rgba, pl("CMYK", 4)));
  EXPECT_FALSE(native_paste_actual_layout(rgba, pl("I;16", 2)));
  EXPECT_TRUE(native_paste_actual_layout(rgba, pl("I", 4)));
  EXPECT_FALSE(native_paste_actual_layout(rgba, pl("RGB", 3)));
}

TEST(SimdLayouts, PasteMaskLayouts) {
  using M = std::optional<PasteMaskLayout>;
  EXPECT_EQ(native_paste_mask_layout(Mode::One, 0), M({1, 0, false, true}));
  EXPECT_EQ(native_paste_mask_layout(Mode::L, 0), M({1, 0, false, false}));
  EXPECT_EQ(native_paste_mask_layout(Mode::LA, 1), M({2, 1, false, false}));
  EXPECT_EQ(native_paste_mask_layout(Mode::RGBA, 2), M({4, 3, false, false}));
  EXPECT_EQ(native_paste_mask_layout(Mode::RGBa, 1), M({4, 3, true, false}));
  EXPECT_EQ(native_paste_mask_layout(Mode::L, 1), std::nullopt);
  EXPECT_EQ(native_paste_mask_layout(Mode::LA, 0), std::nullopt);
  EXPECT_EQ(native_paste_mask_layout(Mode::RGB, 1), std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
