#include <gtest/gtest.h>

#include "quarne/color/color_value.h"

namespace quarne::color {
namespace {

using S = ColorValue::Shape;
using Bytes = std::vector<std::uint8_t>;

TEST(ColorValue, PerMode) {
  struct Case {
    std::array<std::int32_t, 4> rgba;
    const char* mode;
    ColorValue want;
  } cases[] = {
      {{255, 0, 0, 255}, "L", {S::Single, {76}}},
      {{255, 0, 0, 255}, "LA", {S::Pair, {76, 255}}},
      {{255, 0, 0, 255}, "RGB", {S::Triple, {255, 0, 0}}},
      {{255, 0, 0, 255}, "CMYK", {S::Triple, {255, 0, 0}}},
      {{255, 0, 0, 255}, "RGBA", {S::Quad, {255, 0, 0, 255}}},
      {{255, 0, 0, 7}, "PA", {S::Quad, {255, 0, 0, 7}}},
      {{255, 0, 0, 255}, "HSV", {S::Hsv, {0, 255, 255}}},
      {{0, 255, 0, 255}, "L", {S::Single, {150}}},
      {{0, 255, 0, 255}, "HSV", {S::Hsv, {85, 255, 255}}},
      {{0, 0, 255, 255}, "I", {S::Single, {29}}},
      {{0, 0, 255, 255}, "HSV", {S::Hsv, {170, 255, 255}}},
      {{255, 255, 0, 255}, "HSV", {S::Hsv, {42, 255, 255}}},
      {{255, 0, 255, 255}, "HSV", {S::Hsv, {212, 255, 255}}},
      {{128, 64, 32, 255}, "L", {S::Single, {79}}},
      {{128, 64, 32, 255}, "HSV", {S::Hsv, {14, 191, 128}}},
      {{9, 9, 9, 255}, "HSV", {S::Hsv, {0, 0, 9}}},
      {{1, 2, 3, 4}, "La", {S::Single, {2}}},
      {{1, 2, 3, 4}, "RGBa", {S::Triple, {1, 2, 3}}},
      {{1, 2, 3, 4}, "RGBX", {S::Triple, {1, 2, 3}}},
      {{1, 2, 3, 4}, "I;32LS", {S::Single, {2}}},
      {{300, 0, 0, 255}, "L", {S::Single, {90}}},
      {{300, 0, 0, 255}, "RGB", {S::Triple, {300, 0, 0}}},
      {{300, 0, 0, 255}, "HSV", {S::Hsv, {0, 255, 300}}},
      // The grey wraps in 32 bits, with an arithmetic shift.
      {{-1000, 0, 0, 255}, "L", {S::Single, {-299}}},
      {{INT32_MAX, 0, 0, 255}, "L", {S::Single, {(static_cast<std::int32_t>(19595u * 2147483647u + 32768u)) >> 16}}},
  };
  for (const auto& c : cases) {
    auto v = getcolor(c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3], c.mode);
    ASSERT_TRUE(v) << c.mode;
    EXPECT_EQ(*v, c.want) << c.mode << " " << c.rgba[0];
  }
  for (const char* bad : {"XYZ", "", "rgb", "I;16BSX"}) {
    auto v = getcolor(1, 2, 3, 4, bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ZudError::Kind::KeyError);
    EXPECT_EQ(v.error().message, bad);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return out;
}

TEST(ColorValue, PaletteText) {
  const Bytes pal{1, 2, 3, 4, 5, 6};
  auto rgb = lines_of(palette_to_text(pal, "RGB"));
  ASSERT_EQ(rgb.size(), 258u);
  EXPECT_EQ(rgb[0], "# Palette");
  EXPECT_EQ(rgb[1], "# Mode: RGB");
  EXPECT_EQ(rgb[2], "0 1 2 3");
  EXPECT_EQ(rgb[3], "1 4 5 6");
  EXPECT_EQ(rgb[4], "2 0 0 0");
  EXPECT_EQ(rgb[257], "255 0 0 0");
  auto l = lines_of(palette_to_text(pal, "L"));
  ASSERT_EQ(l.size(), 258u);
  EXPECT_EQ(l[1], "# Mode: L");
  EXPECT_EQ(std::vector<std::string>(l.begin() + 2, l.begin() + 9),
            (std::vector<std::string>{"0 1", "1 2", "2 3", "3 4", "4 5", "5 6", "6 0"}));
  auto rgba = lines_of(palette_to_text(pal, "RGBA"));
  EXPECT_EQ(rgba[2], "0 1 2 3 4");
  EXPECT_EQ(rgba[3], "1 5 6 0 0");
  // Bytes beyond entry 255 are not written.
  EXPECT_EQ(lines_of(palette_to_text(Bytes(300, 9), "P")).size(), 258u);
}

TEST(ColorValue, PaletteAppend) {
  Bytes pal;
  EXPECT_EQ(palette_getcolor_append(pal, 1, 2, 3, 255, "RGB"), 0u);
  EXPECT_EQ(pal, (Bytes{1, 2, 3}));
  EXPECT_EQ(palette_getcolor_append(pal, 1, 2, 3, 255, "RGB"), 0u);
  EXPECT_EQ(palette_getcolor_append(pal, 4, 5, 6, 0, "RGB"), 1u);  // alpha unused for RGB
  EXPECT_EQ(pal, (Bytes{1, 2, 3, 4, 5, 6}));

  const Bytes opaque{1, 2, 3, 255}, translucent{1, 2, 3, 128};
  EXPECT_EQ(palette_getcolor_validate_impl(pal, opaque, "RGB"), 0u);
  EXPECT_EQ(palette_getcolor_validate_impl(pal, translucent, "RGB"),
            std::unexpected(std::string("cannot add non-opaque RGBA color to RGB palette")));
  EXPECT_EQ(palette_getcolor_validate_impl(pal, {}, "RGB"), 2u);
  EXPECT_EQ(pal.size(), 6u);

  Bytes rgba_pal;
  const Bytes three{1, 2, 3};
  EXPECT_EQ(palette_getcolor_validate_impl(rgba_pal, three, "RGBA"), 0u);
  EXPECT_EQ(rgba_pal, (Bytes{1, 2, 3, 255}));
  EXPECT_EQ(palette_getcolor_append(rgba_pal, 1, 2, 3, 0, "RGBA"), 1u);

  // A short colour is compared with its own length and stored padded.
  const Bytes one{1};
  EXPECT_EQ(palette_getcolor_validate_impl(pal, one, "RGB"), 0u);
  const Bytes seven{7};
  EXPECT_EQ(palette_getcolor_validate_impl(pal, seven, "RGB"), 2u);
  EXPECT_EQ(pal, (Bytes{1, 2, 3, 4, 5, 6, 7, 0, 0}));
}

TEST(ColorValue, PaletteOfTwoHundredFiftySixEntries) {
  Bytes pal;
  for (int i = 0; i < 256; ++i) pal.insert(pal.end(), {static_cast<std::uint8_t>(i), 0, 0});
  EXPECT_EQ(palette_getcolor_append(pal, 200, 0, 0, 255, "RGB"), 200u);
  EXPECT_EQ(palette_getcolor_append(pal, 1, 1, 1, 255, "RGB"),
            std::unexpected(std::string("cannot allocate more than 256 colors")));
  EXPECT_EQ(pal.size(), 768u);
}

}  // namespace
}  // namespace quarne::color
