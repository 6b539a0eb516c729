// Text layout and measurement on the hand-built text font (1,000 units per
// em; at 16 px: A advances 10 px over a 0..8 x 0..12 px box, V 8 px over
// 2..6 x -4..8, B 6 px over -2..4 x 0..4, an unmapped character 8 px over
// 2..6 x 0..8; ascender 12 px, descender -4 px; kerning pairs AV and VA).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "font_test_util.h"
#include "gastrel/api/glyph_slot.h"
#include "quarne/font/text_layout.h"

namespace quarne::font {
namespace {

using test::font_fixture;
using test::read_font;
using Box4 = std::array<float, 4>;

std::int32_t kerning_step(const ScalableFont& f, char left, char right) {
  gastrel::api::GT_Vector k;
  gastrel::api::GT_Get_Kerning(f.face, gastrel::api::GT_Get_Char_Index(f.face, left),
                               gastrel::api::GT_Get_Char_Index(f.face, right), k);
  return static_cast<std::int32_t>((k.x + 32) >> 6);
}

class TextLayout : public ::testing::Test {
 protected:
  ScalableFont font = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
};

TEST_F(TextLayout, KerningAddsWholePixelsAsSixtyFourths) {
  // -250 and +125 units at 16 px are -3 and +1 pixels after the engine's
  // small-size correction and rounding; the pen moves by -3/64 and +1/64.
  const std::int32_t av = kerning_step(font, 'A', 'V'), va = kerning_step(font, 'V', 'A');
  EXPECT_EQ(av, -3);
  EXPECT_EQ(va, 1);
  auto run = imagingfont::glyph_run(font, "AVA", 0);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->glyphs.size(), 3u);
  EXPECT_EQ(run->glyphs[1].pen_x, 640 + av);
  EXPECT_EQ(run->glyphs[2].pen_x, 640 + av + 512 + va);
  EXPECT_EQ(run->pen_x, 640 + av + 512 + va + 640);
  EXPECT_EQ(run->glyphs[1].x_min, 128);
  EXPECT_EQ(run->glyphs[1].y_min, -256);
  // Lengths add the same steps.
  auto len = imagingfont::length_from_basic_layout_with_flags(font, "AVA", 0);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, run->pen_x);
  // At 32 px the pair is -8 pixels and still moves the pen by 8/64.
  ScalableFont big = test::load(font.font_bytes, 32.0f);
  EXPECT_EQ(kerning_step(big, 'A', 'V'), -8);
  EXPECT_EQ(*imagingfont::getlength(big, "AV"), (1280 - 8 + 1024) / 64.0f);
}

TEST_F(TextLayout, BoxesAndLengths) {
  const struct {
    const char* text;
    PixelBox box;
    float length;
  } cases[] = {
      {"", {0, 0, 0, 0}, 0.0f},
      {"A", {0, 0, 10, 12}, 10.0f},
      {"AV", {0, 0, 18, 16}, (640 - 3 + 512) / 64.0f},
      {"BA", {-2, 0, 16, 12}, 16.0f},
      // An unmapped character is glyph 0, kerned with neither neighbour.
      {"AxV", {0, 0, 26, 16}, 26.0f},
      {"A A", {0, 0, 24, 12}, 24.0f},
  };
  for (const auto& c : cases) {
    auto box = imagingfont::getbbox(font, c.text);
    ASSERT_TRUE(box) << c.text;
    EXPECT_EQ(*box, c.box) << c.text;
    auto len = imagingfont::getlength(font, c.text);
    ASSERT_TRUE(len) << c.text;
    EXPECT_EQ(*len, c.length) << c.text;
  }
  auto run = imagingfont::glyph_run(font, "AxV", 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->glyphs[1].glyph_index, 0u);
}

TEST_F(TextLayout, Anchors) {
  // The worked example: a box 11 wide and 20 high with ascender 15 and descender -4.
  font.size_metrics.ascender = 15 * 64;
  font.size_metrics.descender = -4 * 64;
  const PixelBox box{0, 0, 11, 20};
  const struct {
    const char* anchor;
    Box4 want;
  } cases[] = {
      {"la", {0, 0, 11, 20}},    {"mm", {-6, -9, 5, 11}},   {"rs", {-11, -15, 0, 5}},
      {"ld", {0, -19, 11, 1}},   {"lt", {0, 0, 11, 20}},    {"lb", {0, -20, 11, 0}},
      {"ma", {-6, 0, 5, 20}},    {"rm", {-11, -9, 0, 11}},
  };
  for (const auto& c : cases) {
    auto got = imagingfont::anchored_bbox(font, box, std::string(c.anchor), false);
    ASSERT_TRUE(got) << c.anchor;
    EXPECT_EQ(*got, c.want) << c.anchor;
  }
  EXPECT_EQ(*imagingfont::anchored_bbox(font, {3, 0, 14, 20}, std::string("rt"), false), (Box4{-8, 0, 3, 20}));
  const struct {
    const char* anchor;
    bool multiline;
    const char* message;
  } bad[] = {
      {"l", false, "bad anchor specified: l"},
      {"l", true, "anchor must be a 2 character string"},
      {"lsx", true, "anchor must be a 2 character string"},
      {"xx", false, "bad anchor specified: xx"},
      {"xs", true, "bad anchor specified: xs"},
      {"lx", false, "bad anchor specified: lx"},
  };
  for (const auto& c : bad) {
    auto got = imagingfont::anchored_bbox(font, box, std::string(c.anchor), c.multiline);
    ASSERT_FALSE(got) << c.anchor;
    EXPECT_EQ(got.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(TextLayout, OptionRoads) {
  ImageFontTextOptions o;
  o.anchor = "ls";
  EXPECT_EQ(*font.getbbox_with_options("", o), (Box4{0, -12, 0, -12}));
  ImageFontTextOptions stroke;
  stroke.stroke_width = 2.0f;
  EXPECT_EQ(*font.getbbox_with_options("A", stroke), (Box4{-2, -2, 12, 14}));
  EXPECT_EQ(*font.getlength_with_options("A", stroke), 10.0f);
  ImageFontTextOptions rgba;
  rgba.mode = "RGBA";
  EXPECT_EQ(*font.getlength_with_options("AV", rgba), *imagingfont::getlength(font, "AV"));
  ImageFontTextOptions mono;
  mono.mode = "1";
  EXPECT_EQ(*font.getlength_with_options("AV", mono), *imagingfont::getlength(font, "AV"));
  for (int which = 0; which < 4; ++which) {
    ImageFontTextOptions shaping;
    if (which == 0) shaping.direction = "rtl";
    if (which == 1) shaping.features = std::vector<std::string>{"liga"};
    if (which == 2) shaping.features_invalid = true;
    if (which == 3) shaping.language = "en";
    auto b = font.getbbox_with_options("A", shaping);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ZudError::Kind::UnsupportedLibraqm);
    EXPECT_EQ(font.getlength_with_options("A", shaping).error().kind, ZudError::Kind::UnsupportedLibraqm);
  }
  // Bytes are Latin-1: 0xC5 is U+00C5, which the font does not map.
  const std::vector<std::uint8_t> bytes{0x41, 0xC5};
  EXPECT_EQ(*font.getlength_bytes_with_options(bytes, {}), 18.0f);
  EXPECT_EQ(*font.getbbox_bytes_with_options({}, {}), (Box4{0, 0, 0, 0}));
}

TEST_F(TextLayout, MultilineBoxes) {
  const struct {
    std::int32_t x;
    const char* text;
    const char* align;
    std::array<std::int32_t, 4> want;
  } cases[] = {
      {5, "A", "left", {5, 7, 15, 19}},
      // A trailing newline adds an empty line one step (12 + 4) below.
      {5, "A\n", "left", {5, 7, 15, 23}},
      {5, "\nA", "left", {5, 7, 15, 35}},
      {5, "AV\nA", "left", {5, 7, 23, 35}},
      // "BA" is 16 px wide from -2, "AV" 17.953125 px from 0: the shorter
      // line moves right by the difference, or half of it.
      {0, "BA\nAV", "left", {-2, 7, 18, 39}},
      {0, "BA\nAV", "right", {0, 7, 18, 39}},
      {0, "BA\nAV", "center", {-1, 7, 18, 39}},
      // Any other align text, a capitalised one too, aligns left.
      {0, "BA\nAV", "Right", {-2, 7, 18, 39}},
      {0, "BA\nAV", "middle", {-2, 7, 18, 39}},
  };
  for (const auto& c : cases) {
    auto got = font.multiline_textbbox(c.x, 7, c.text, 4, c.align, {});
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " " << c.align;
  }
  // The option road measures each line with the anchor applied.
  ImageFontTextOptions o;
  o.anchor = "ls";
  EXPECT_EQ(*font.multiline_textbbox(0, 0, "A\nA", 4, "left", o), (std::array<std::int32_t, 4>{0, -12, 10, 4}));
}

TEST_F(TextLayout, CharacterLimit) {
  const std::string ok(MAX_TEXT_CHARACTERS, 'A');
  const std::string over(MAX_TEXT_CHARACTERS + 1, 'A');
  EXPECT_EQ(*imagingfont::getlength(font, ok), 10.0f * MAX_TEXT_CHARACTERS);
  std::string two_byte;
  for (std::size_t i = 0; i < MAX_TEXT_CHARACTERS / 2 + 1; ++i) two_byte += "\xc3\x85";
  EXPECT_TRUE(check_text_length(two_byte));  // 1,000,002 bytes, 500,001 characters
  const std::vector<std::uint8_t> over_bytes(MAX_TEXT_CHARACTERS + 1, 0x41);
  for (auto r : {imagingfont::getlength(font, over), font.getlength_with_options(over, {}),
                 font.getlength_bytes_with_options(over_bytes, {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, "too many characters in string");
  }
  EXPECT_EQ(imagingfont::getbbox(font, over).error().message, "too many characters in string");
  EXPECT_EQ(font.multiline_textbbox(0, 0, over + "\nA", 0, "", {}).error().message,
            "too many characters in string");
}

TEST(TextLayoutCache, LengthsAreTheSameWithEmptyAndFullCaches) {
  const FontBytes dejavu = read_font(test::DEJAVU_SANS);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += static_cast<char>(0x21 + (i * 7) % 94);
  ScalableFont fresh = test::load(dejavu, 16.0f);
  auto want = imagingfont::getlength(fresh, text);
  ASSERT_TRUE(want);
  ScalableFont used = test::load(dejavu, 16.0f);
  std::string many;
  for (std::uint32_t c = 0xA0; c < 0x24F; ++c) many += static_cast<char>(0xC0 | c >> 6), many += static_cast<char>(0x80 | (c & 0x3F));
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(imagingfont::getlength(used, many + text));
  EXPECT_EQ(used.layout_cache.glyph_indices.size(), BasicLayoutCache::CAPACITY);
  EXPECT_EQ(used.layout_cache.advances.size(), BasicLayoutCache::CAPACITY);
  EXPECT_EQ(*imagingfont::getlength(used, text), *want);
  // The run adds the same advances and steps.
  auto run = imagingfont::glyph_run(fresh, text, 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->pen_x / 64.0f, *want);
  used.layout_cache.clear_variable_metrics();
  EXPECT_TRUE(used.layout_cache.advances.empty());
  EXPECT_EQ(used.layout_cache.glyph_indices.size(), BasicLayoutCache::CAPACITY);
}

}  // namespace
}  // namespace quarne::font
