// Text drawing: the line's mask composited into images of every mode.
// The text font's "A" at 16 px is an 8 x 12 pixel block at the origin of a
// 10 x 12 mask: column 1 is covered, column 9 is not.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "font_test_util.h"
#include "quarne/draw/context.h"
#include "quarne/font/glyph_mask.h"
#include "draw_test_util.h"

namespace quarne::draw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using font::ImageFontTextOptions;
using font::ScalableFont;
using font::test::font_fixture;
using font::test::read_font;

using draw::testing::rgba;

Bytes bytes(const Image& img) {
  auto px = img.materialized_shared().value();
  return {px->as_bytes().begin(), px->as_bytes().end()};
}

// The bytes of pixel (x, y) of a target.
Bytes pixel(const Draw& d, std::size_t x, std::size_t y) {
  const Bytes all = bytes(d.target());
  const auto [w, h] = d.target().size().value();
  const std::size_t n = all.size() / (std::size_t{w} * h);
  const std::size_t at = (y * w + x) * n;
  return Bytes(all.begin() + at, all.begin() + at + n);
}

class DrawText : public ::testing::Test {
 protected:
  ScalableFont font = font::test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
};

TEST_F(DrawText, GreyBlendsByCoverage) {
  // At 17 px the block's right edge falls halfway across a pixel column.
  ScalableFont half = font::test::load(font.font_bytes, 17.0f);
  auto mask = half.getmask2_with_options("A", {});
  ASSERT_TRUE(mask);
  Draw d = Draw::create(Image::new_image("L", 12, 14, 0).value()).value();
  auto size = d.text_with_options_inner(0.9, 1.9, "A", half, 255, {});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::pair(std::uint32_t(mask->width), std::uint32_t(mask->height)));
  // 255 over 0 at coverage v is v; the position's fractions are dropped.
  Bytes want(12 * 14, 0);
  for (std::int32_t r = 0; r < mask->height; ++r)
    for (std::int32_t c = 0; c < mask->width; ++c) want[(r + 1) * 12 + c] = mask->bytes[r * mask->width + c];
  EXPECT_EQ(bytes(d.target()), want);
  EXPECT_EQ(mask->bytes[mask->width + 8], 128);
  EXPECT_EQ(pixel(d, 8, 2), Bytes{128});
  // Over 100 the same pixel blends: (255 x 128 + 100 x 127 + 127) / 255.
  Draw grey = Draw::create(Image::new_image("L", 12, 14, 100).value()).value();
  ASSERT_TRUE(grey.text_with_options_inner(0, 1, "A", half, 255, {}));
  EXPECT_EQ(pixel(grey, 8, 2), Bytes{(255 * 128 + 100 * 127 + 127) / 255});
}

TEST_F(DrawText, ModesAndInks) {
  std::vector<std::uint8_t> palette(768, 9);
  struct Case {
    const char* mode;
    std::uint32_t fill;
    DrawColorInput ink;
    Bytes covered, uncovered;
  };
  const Case cases[] = {
      {"L", 7, DrawColorInput::of_int(200), {200}, {7}},
      {"1", 0, DrawColorInput::of_int(1), {255}, {0}},
      {"1", 255, DrawColorInput::none(), {0}, {255}},
      {"LA", 0x00000010, DrawColorInput::of_sequence({200, 100}), {200, 100}, {0x10, 0}},
      {"LA", 0x80000010, DrawColorInput::of_sequence({200, 100}), {200, 100}, {0x10, 0x80}},
      {"CMYK", 0, DrawColorInput::of_sequence({1, 2, 3, 4}), {1, 2, 3, 4}, {0, 0, 0, 0}},
      // An opaque grey ink prints as black ink only.
      {"CMYK", 0, DrawColorInput::of_sequence({7, 7, 7, 255}), {7, 0, 0, 0}, {0, 0, 0, 0}},
      {"I", 5, DrawColorInput::of_int(70000), {0x70, 0x11, 0x01, 0}, {5, 0, 0, 0}},
      {"I", 5, DrawColorInput::none(), {1, 0, 0, 0}, {5, 0, 0, 0}},
      {"RGB", 0x102030, DrawColorInput::of_sequence({1, 2, 3}), {1, 2, 3}, {0x30, 0x20, 0x10}},
      {"RGB", 0x102030, DrawColorInput::none(), {255, 255, 255}, {0x30, 0x20, 0x10}},
      // The ink's colour replaces, its alpha blends with the pixel's.
      {"RGBA", 0xFFFF0000, DrawColorInput::of_sequence({255, 0, 0, 128}), {255, 0, 0, 128}, {0, 0, 255, 255}},
      // Every other mode keeps its storage and blends each channel.
      {"I;16", 1000, DrawColorInput::of_int(0x1234), {0x34, 0x12}, {0xE8, 0x03}},
      {"PA", 0x20000003, DrawColorInput::of_sequence({5, 200}), {5, 200}, {3, 0x20}},
      {"RGBX", 0x40302010, DrawColorInput::of_sequence({1, 2, 3, 4}), {1, 2, 3, 4}, {0x10, 0x20, 0x30, 0x40}},
      {"HSV", 0x030201, DrawColorInput::of_sequence({9, 8, 7}), {9, 8, 7}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Draw d = Draw::create(Image::new_image(c.mode, 12, 4, c.fill).value()).value();
    auto ink = d.text_color_with_input(c.ink);
    ASSERT_TRUE(ink);
    ASSERT_TRUE(d.text_with_options_inner(0, 0, "A", font, *ink, {}));
    EXPECT_EQ(quarne::mode_text(d.target().mode().value()), c.mode);
    EXPECT_EQ(pixel(d, 1, 1), c.covered);
    EXPECT_EQ(pixel(d, 9, 1), c.uncovered);
  }
  // Float images take the float ink whole.
  Draw f = Draw::create(Image::new_image("F", 12, 4, 0).value()).value();
  ASSERT_TRUE(f.text_with_options_inner(0, 0, "A", font, *f.text_color_with_input(DrawColorInput::of_float(2.5)), {}));
  const Bytes fp = pixel(f, 1, 1);
  EXPECT_EQ(std::bit_cast<float>(std::array<std::uint8_t, 4>{fp[0], fp[1], fp[2], fp[3]}), 2.5f);
  EXPECT_EQ(quarne::mode_text(f.target().mode().value()), "F");
  // A paletted image takes the index and keeps its palette.
  Image p = Image::new_image("P", 12, 4, 0).value();
  Draw pd = Draw::create(p).value();
  ASSERT_TRUE(pd.text_with_options_inner(0, 0, "A", font, 3, {}));
  EXPECT_EQ(pixel(pd, 1, 1), Bytes{3});
  EXPECT_EQ(quarne::mode_text(pd.target().mode().value()), "P");
  EXPECT_EQ(pd.target().palette(), p.palette());
}

TEST_F(DrawText, RgbaContextOverRgbStaysRgb) {
  ScalableFont half = font::test::load(font.font_bytes, 17.0f);
  Draw d = Draw::create(Image::new_image("RGB", 12, 14, 0x000000).value(), std::string("RGBA")).value();
  ASSERT_TRUE(d.text_with_options_inner(0, 0, "A", half, rgba(255, 100, 0, 10), {}));
  EXPECT_EQ(quarne::mode_text(d.target().mode().value()), "RGB");
  // The colour blends by coverage; the ink's alpha plays no part.
  EXPECT_EQ(pixel(d, 1, 1), (Bytes{255, 100, 0}));
  EXPECT_EQ(pixel(d, 8, 2), (Bytes{128, 50, 0}));
}

TEST_F(DrawText, BilevelMaskOnModeOne) {
  ScalableFont dejavu = font::test::load(read_font(font::test::DEJAVU_SANS), 16.0f);
  Draw d = Draw::create(Image::new_image("1", 40, 20, 0).value()).value();
  ASSERT_TRUE(d.text_with_options_inner(0, 0, "Sog", dejavu, 1, {}));
  std::size_t set = 0;
  for (std::uint8_t b : bytes(d.target())) {
    ASSERT_TRUE(b == 0 || b == 255);
    set += b == 255;
  }
  EXPECT_GT(set, 20u);
}

TEST_F(DrawText, OutsideMasksStillReplaceTheImage) {
  Draw rgb = Draw::create(Image::new_image("RGB", 2, 1, 0x030201).value()).value();
  Draw d = Draw::create(rgb.target().push_op(op::Invert{})).value();
  auto size = d.text_with_options_inner(100, 100, "A", font, 0xFFFFFFFF, {});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::pair(10u, 12u));
  EXPECT_EQ(d.target().state(), Image::State::Loaded);
  EXPECT_EQ(bytes(d.target()), (Bytes{254, 253, 252, 254, 253, 252}));
  // An empty text draws nothing and keeps the pipeline.
  Draw e = Draw::create(rgb.target().push_op(op::Invert{})).value();
  EXPECT_EQ(*e.text_with_options_inner(0, 0, "", font, 0xFFFFFFFF, {}), std::pair(0u, 0u));
  EXPECT_NE(e.target().state(), Image::State::Loaded);
}

TEST_F(DrawText, EmbeddedColourNeedsRgb) {
  Draw d = Draw::create(Image::new_image("L", 4, 4, 0).value()).value();
  ImageFontTextOptions o;
  o.embedded_color = true;
  // Refused before the font sees the (too long) text.
  auto r = d.text_with_options_inner(0, 0, std::string(font::MAX_TEXT_CHARACTERS + 1, 'A'), font, 255, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(r.error().message, "Embedded color supported only in RGB and RGBA modes");
  EXPECT_EQ(d.text_with_options_inner(0, 0, std::string(font::MAX_TEXT_CHARACTERS + 1, 'A'), font, 255, {})
                .error()
                .message,
            "too many characters in string");

  ScalableFont colour = font::test::load(read_font(font_fixture("colour-strikes.ttf")), 16.0f);
  auto mask = colour.getmask2_with_options("A", o);
  ASSERT_TRUE(mask);
  Draw rgb = Draw::create(Image::new_image("RGB", 8, 20, 0xFFFFFF).value()).value();
  ASSERT_TRUE(rgb.text_with_options_inner(0, 0, "A", colour, 0, o));
  // The opaque colour pixel of the strike glyph lands where the mask puts it.
  std::size_t at = 0;
  while (at + 3 < mask->bytes.size() && mask->bytes[at] != 0xC0) at += 4;
  ASSERT_LT(at, mask->bytes.size());
  const std::size_t i = at / 4;
  EXPECT_EQ(pixel(rgb, mask->x + i % mask->width, mask->y + i / mask->width), (Bytes{0xC0, 0x80, 0x40}));
  // On "RGBA" the glyph's colours blend in and the ink's alpha blends with the pixel's.
  Draw rgba_img = Draw::create(Image::new_image("RGBA", 8, 20, 0).value()).value();
  ASSERT_TRUE(rgba_img.text_with_options_inner(0, 0, "A", colour, rgba(1, 2, 3, 200), o));
  EXPECT_EQ(pixel(rgba_img, mask->x + i % mask->width, mask->y + i / mask->width), (Bytes{0xC0, 0x80, 0x40, 200}));
}

TEST_F(DrawText, MultilineSteps) {
  // "A", an empty line and "A": the second "A" starts 12 + 4 and then
  // 10 + 4 pixels lower.
  Draw lines = Draw::create(Image::new_image("L", 12, 50, 0).value()).value();
  ASSERT_TRUE(lines.multiline_text_with_options("A\n\nA", font, 255, 0, 0, 4, {}));
  Draw single = Draw::create(Image::new_image("L", 12, 50, 0).value()).value();
  ASSERT_TRUE(single.text_with_options_inner(0, 0, "A", font, 255, {}));
  ASSERT_TRUE(single.text_with_options_inner(0, 30, "A", font, 255, {}));
  EXPECT_EQ(bytes(lines.target()), bytes(single.target()));
  // On a mode "1" image lines step by their run box's height (12 + 4 for
  // "V" hanging below the baseline).
  Draw bilevel = Draw::create(Image::new_image("1", 12, 50, 0).value()).value();
  ASSERT_TRUE(bilevel.multiline_text_with_options("AV\nA", font, 255, 0, 0, 2, {}));
  Draw apart = Draw::create(Image::new_image("1", 12, 50, 0).value()).value();
  ASSERT_TRUE(apart.text_with_options_inner(0, 0, "AV", font, 255, {}));
  ASSERT_TRUE(apart.text_with_options_inner(0, 18, "A", font, 255, {}));
  EXPECT_EQ(bytes(bilevel.target()), bytes(apart.target()));
  // An error stops the lines; the lines before it stay drawn.
  ImageFontTextOptions shaping;
  shaping.language = "en";
  Draw failing = Draw::create(Image::new_image("L", 12, 50, 0).value()).value();
  auto r = failing.multiline_text_with_options("A\nA", font, 255, 0, 0, 4, shaping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::UnsupportedLibraqm);
}

}  // namespace
}  // namespace quarne::draw
