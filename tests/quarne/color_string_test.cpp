#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "quarne/color/color_string.h"
#include "quarne/color/css_color.h"

namespace quarne::color {
namespace {

using Rgba = std::array<std::int32_t, 4>;
// The expected result: components, or the ValueError message.
using Want = std::variant<Rgba, std::string>;

std::string unknown(std::string_view lower) {
  return "unknown color specifier: '" + std::string(lower) + "'";
}

Want clamped(std::string_view text) {
  auto r = parse_color_str(text);
  if (!r) {
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError) << text;
    return r.error().message;
  }
  return Rgba{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
}
Want unclamped(std::string_view text) {
  auto r = parse_color_str_unclamped(text);
  if (!r) {
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError) << text;
    return r.error().message;
  }
  return *r;
}

struct Case {
  std::string text;
  Want on_clamped, on_unclamped;
};

TEST(ColorString, BothParsers) {
  const Rgba red{255, 0, 0, 255};
  const std::string too_long = "color specifier is too long";
  const std::string rgb200 = "rgb(" + std::string(190, ' ') + "1,2,3)";  // 200 bytes
  const Case cases[] = {
      {"#FF0000", red, red},
      {"red", red, red},
      {"RED", red, red},
      {"ff0000", unknown("ff0000"), unknown("ff0000")},
      {"FFF", unknown("fff"), unknown("fff")},
      {"Transparent", unknown("transparent"), unknown("transparent")},
      {"currentColor", unknown("currentcolor"), unknown("currentcolor")},
      {" red", unknown(" red"), unknown(" red")},
      {"red ", unknown("red "), unknown("red ")},
      {"red\u00a0", unknown("red\u00a0"), unknown("red\u00a0")},
      {"rgb( 1 , 2 , 3 )", Rgba{1, 2, 3, 255}, Rgba{1, 2, 3, 255}},
      {"RGBA(255, 0, 0, 128)", Rgba{255, 0, 0, 128}, Rgba{255, 0, 0, 128}},
      {"rgba(255, 0, 0, 0.5)", unknown("rgba(255, 0, 0, 0.5)"), unknown("rgba(255, 0, 0, 0.5)")},
      {"rgba(256, 0, 0, 1)", unknown("rgba(256, 0, 0, 1)"), Rgba{256, 0, 0, 1}},
      {"rgba(1,2,3)", unknown("rgba(1,2,3)"), unknown("rgba(1,2,3)")},
      {"rgba(", unknown("rgba("), unknown("rgba(")},
      {"rgb(300, 0, 0)", Rgba{255, 0, 0, 255}, Rgba{300, 0, 0, 255}},
      {"rgb(50%, 100%, 0%)", Rgba{128, 255, 0, 255}, Rgba{128, 255, 0, 255}},
      {"rgb(10%, 0, 0)", Rgba{26, 0, 0, 255}, unknown("rgb(10%, 0, 0)")},
      {"rgb(-1, 0, 0)", unknown("rgb(-1, 0, 0)"), unknown("rgb(-1, 0, 0)")},
      {"rgb(1,2,3", unknown("rgb(1,2,3"), unknown("rgb(1,2,3")},
      {"rgb(", unknown("rgb("), unknown("rgb(")},
      {"rgb(%,1,2)", unknown("rgb(%,1,2)"), unknown("rgb(%,1,2)")},
      {"rgb(2147483648,0,0)", Rgba{255, 0, 0, 255}, unknown("rgb(2147483648,0,0)")},
      {"hsla(0, 100%, 50%, 1)", red, unknown("hsla(0, 100%, 50%, 1)")},
      {"", unknown(""), unknown("")},
      {"no such colour", unknown("no such colour"), unknown("no such colour")},
      {std::string(101, 'a'), too_long, too_long},
      {std::string(100, 'a'), unknown(std::string(100, 'a')), unknown(std::string(100, 'a'))},
      {rgb200, too_long, Rgba{1, 2, 3, 255}},
      {std::string("re\0d", 4), unknown(std::string("re\0d", 4)), unknown(std::string("re\0d", 4))},
      {"\xff\xfe", unknown("\xff\xfe"), unknown("\xff\xfe")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamped(c.text), c.on_clamped) << c.text;
    EXPECT_EQ(unclamped(c.text), c.on_unclamped) << c.text;
  }
}

TEST(ColorString, LegacyShape) {
  EXPECT_TRUE(legacy_rgb_components_valid("rgb(1,2,3)"));
  EXPECT_TRUE(legacy_rgb_components_valid("rgb( 10% ,0,300 )"));
  EXPECT_FALSE(legacy_rgb_components_valid("rgb("));
  EXPECT_FALSE(legacy_rgb_components_valid("rgb(1,2)"));
  EXPECT_FALSE(legacy_rgb_components_valid("rgb(1,2,3%%)"));
  EXPECT_FALSE(legacy_rgb_components_valid("rgb(1.5,2,3)"));
}

TEST(ColorString, LongTextsOnTheUnclampedRoad) {
  // Linear in the text: a 10,000-byte text of each form fails cleanly.
  for (const std::string head : {"rgb(", "rgba(", "#", "x"}) {
    const std::string text = head + std::string(10'000 - head.size(), '9');
    auto r = parse_color_str_unclamped(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  }
}

// The notations of the CSS parser, each once; the colour-string rules let
// only some of them through (the hexadecimal, named and hsl forms).
TEST(CssColor, Notations) {
  const std::pair<const char*, Rgba> cases[] = {
      {"#f00", {255, 0, 0, 255}},
      {"#f008", {255, 0, 0, 136}},
      {"#102030", {16, 32, 48, 255}},
      {"#10203040", {16, 32, 48, 64}},
      {"rgb(1 2 3)", {1, 2, 3, 255}},
      {"rgb(1 2 3 / 50%)", {1, 2, 3, 128}},
      {"rgba(100%,0%,0%,0.25)", {255, 0, 0, 64}},
      {"rgb(1e2, 20, +3)", {100, 20, 3, 255}},
      {"hsl(120, 100%, 50%)", {0, 255, 0, 255}},
      {"hsl(0.5turn 100% 25%)", {0, 128, 128, 255}},
      {"hsla(240deg, 100%, 50%, 0.5)", {0, 0, 255, 128}},
      {"rebeccapurple", {102, 51, 153, 255}},
      {"LightGoldenrodYellow", {250, 250, 210, 255}},
      {"grey", {128, 128, 128, 255}},
      {"green", {0, 128, 0, 255}},
  };
  for (const auto& [text, want] : cases) {
    const auto c = css::parse_css_color(text);
    ASSERT_TRUE(c) << text;
    Rgba got{};
    for (int i = 0; i < 4; ++i) got[i] = static_cast<std::int32_t>(std::lround((*c)[i] * 255));
    EXPECT_EQ(got, want) << text;
  }
  for (const char* bad : {"#ff", "#ggg", "rgb(1,2)", "rgb(1 2 3 4)", "rgb(1,2,3)x", "rgb (1,2,3)",
                          "hsl(1, 2, 3)", "rgb(1x,2,3)", "rgb(.,2,3)", "cmyk(1,2,3,4)"})
    EXPECT_FALSE(css::parse_css_color(bad)) << bad;
}

TEST(CssColor, NamedColours) {
  const auto names = css::named_colors();
  ASSERT_EQ(names.size(), 148u);
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1].name, names[i].name);
  for (const auto& n : names)
    EXPECT_EQ(clamped(n.name), Want(Rgba{n.r, n.g, n.b, 255})) << n.name;
}

}  // namespace
}  // namespace quarne::color
