// Glyph masks: placement of the engine's own renders, the coverage union,
// start offsets, monochrome and colour masks, strokes and mask offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "font_test_util.h"
#include "gastrel/api/glyph_slot.h"
#include "quarne/checked_dims.h"
#include "quarne/font/glyph_mask.h"

namespace quarne::font {
namespace {

namespace api = gastrel::api;
using test::font_fixture;
using test::read_font;
using Bytes = std::vector<std::uint8_t>;

api::GT_GlyphSlot rendered(const ScalableFont& f, char c, std::int32_t flags = 0) {
  auto slot = api::GT_Load_Glyph(f.face, api::GT_Get_Char_Index(f.face, c), flags | 0x4);
  EXPECT_TRUE(slot);
  return std::move(*slot);
}

// The union a + b (255 - a) / 255 of two coverages, rounded.
std::uint8_t unite(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>(std::min(255.0, std::round(a + b * (255 - a) / 255.0)));
}

// Pastes a slot's bitmap into an expected mask with its top-left at (x, y).
void place(Bytes& mask, std::int32_t W, const api::GT_GlyphSlot& s, std::int32_t x, std::int32_t y) {
  const auto& b = s.bitmap;
  for (std::uint32_t r = 0; r < b.rows; ++r)
    for (std::uint32_t c = 0; c < b.width; ++c) {
      std::uint8_t& d = mask[std::size_t(y + r) * W + x + c];
      d = unite((*b.buffer)[r * b.pitch + c], d);
    }
}

class DejaVuMasks : public ::testing::Test {
 protected:
  ScalableFont font = test::load(read_font(test::DEJAVU_SANS), 16.0f);
};

TEST_F(DejaVuMasks, OneGlyphIsTheEnginesRender) {
  for (char c : {'a', 'g', 'j', 'T'}) {
    const api::GT_GlyphSlot s = rendered(font, c);
    auto m = imagingfont::getmask2(font, std::string(1, c));
    ASSERT_TRUE(m);
    auto box = imagingfont::getbbox(font, std::string(1, c));
    EXPECT_EQ(m->width, (*box)[2] - (*box)[0]);
    EXPECT_EQ(m->height, (*box)[3] - (*box)[1]);
    EXPECT_EQ(m->x, (*box)[0]);
    EXPECT_EQ(m->y, (*box)[1]);
    Bytes want(std::size_t(m->width) * m->height, 0);
    place(want, m->width, s, s.bitmap_left - std::min(0, s.bitmap_left), std::max(0, s.bitmap_top) - s.bitmap_top);
    EXPECT_EQ(m->bytes, want) << c;
  }
}

TEST_F(DejaVuMasks, TwoGlyphsUniteTheirCoverage) {
  // "AV" overlaps: the V's pen is pulled left by the kerning step.
  const api::GT_GlyphSlot a = rendered(font, 'A'), v = rendered(font, 'V');
  auto run = imagingfont::glyph_run(font, "AV", 0);
  auto m = imagingfont::getmask2(font, "AV");
  ASSERT_TRUE(m && run);
  const std::int32_t min_left = std::min({0, a.bitmap_left, v.bitmap_left + ((run->glyphs[1].pen_x + 32) >> 6)});
  const std::int32_t max_top = std::max({0, a.bitmap_top, v.bitmap_top});
  Bytes want(std::size_t(m->width) * m->height, 0);
  place(want, m->width, a, a.bitmap_left - min_left, max_top - a.bitmap_top);
  place(want, m->width, v, v.bitmap_left + ((run->glyphs[1].pen_x + 32) >> 6) - min_left, max_top - v.bitmap_top);
  EXPECT_EQ(m->bytes, want);
}

TEST(GlyphMask, PasteUnitesAndClips) {
  const auto grey = [](std::uint32_t w, std::uint32_t h, Bytes b, std::int32_t pen, std::int32_t left,
                       std::int32_t top) {
    RenderedBitmap r;
    r.bitmap.width = w, r.bitmap.rows = h, r.bitmap.pitch = static_cast<std::int32_t>(w);
    r.bitmap.pixel_mode = api::PIXEL_MODE_GRAY;
    r.bitmap.buffer = std::move(b);
    r.pen_x = pen, r.left = left, r.top = top;
    return r;
  };
  // Two 2 x 1 bitmaps of 128 overlapping in one column; a third hanging
  // off the left edge; a bottom-up one whose buffer is short.
  RenderedBitmap upside = grey(1, 2, {200}, 3 * 64, 0, 0);
  upside.bitmap.pitch = -1;
  const std::vector<RenderedBitmap> bitmaps{grey(2, 1, {128, 128}, 0, 0, 0), grey(2, 1, {128, 128}, 64, 0, 0),
                                            grey(2, 2, {1, 2, 3, 4}, 0, -1, 0), upside};
  Bytes mask(4 * 2, 0);
  imagingfont::paste_rendered_bitmaps(bitmaps, mask, 4, 2, 0, 0);
  // Row 0: 128, 192, 128 from the pair (the third bitmap's 2 under column
  // 0), then the bottom-up bitmap's second stored row (absent: 0). Row 1:
  // the third bitmap's 4 and the bottom-up bitmap's first stored row.
  EXPECT_EQ(mask, (Bytes{129, 192, 128, 0, 4, 0, 0, 200}));
  EXPECT_EQ(unite(2, 128), 129);
  // A bitmap above the mask's top shows only its rows that reach into it.
  Bytes raised(4, 0);
  imagingfont::paste_rendered_bitmaps({grey(2, 2, {1, 2, 3, 4}, 0, 0, 1)}, raised, 2, 2, 0, 0);
  EXPECT_EQ(raised, (Bytes{3, 4, 0, 0}));
}

TEST(GlyphMask, PixelModes) {
  const auto bitmap = [](std::uint32_t mode, Bytes b) {
    api::GT_Bitmap m;
    m.pixel_mode = mode;
    m.width = 8, m.rows = 1, m.pitch = static_cast<std::int32_t>(b.size());
    m.buffer = std::move(b);
    return m;
  };
  const struct {
    api::GT_Bitmap b;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {bitmap(api::PIXEL_MODE_MONO, {0xA1}), {255, 0, 255, 0, 0, 0, 0, 255}},
      {bitmap(api::PIXEL_MODE_GRAY2, {0xE4, 0x40}), {255, 170, 85, 0, 85, 0, 0, 0}},
      {bitmap(api::PIXEL_MODE_GRAY4, {0xF7, 0x10}), {255, 119, 17, 0, 0, 0, 0, 0}},
      {bitmap(api::PIXEL_MODE_GRAY, {9, 8, 7}), {9, 8, 7, 0, 0, 0, 0, 0}},
      // 128 - ((128^2 x 13937) >> 16) / 128 = 128 - 27; no alpha gives 0.
      {bitmap(api::PIXEL_MODE_BGRA, {0, 0, 128, 128, 255, 255, 255, 255, 9, 9, 9, 0}),
       {101, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> got;
    for (std::uint32_t x = 0; x < 8; ++x) got.push_back(imagingfont::bitmap_coverage(c.b, 0, x));
    EXPECT_EQ(got, c.want) << c.b.pixel_mode;
  }
  // A colour pixel over an empty colour mask un-premultiplies; a grey one
  // takes the ink with its coverage as alpha.
  std::uint8_t px[4] = {0, 0, 0, 0};
  imagingfont::paste_colour_pixel(px, cases[4].b, 0, 0, 0x00FF00);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{255, 0, 0, 128}));
  imagingfont::paste_colour_pixel(px, cases[0].b, 0, 0, 0x00FF00);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{0, 255, 0, 255}));
  std::uint8_t half[4] = {0, 0, 0, 0};
  imagingfont::paste_colour_pixel(half, cases[3].b, 0, 0, 0x0000FF);
  EXPECT_EQ(Bytes(half, half + 4), (Bytes{255, 0, 0, 9}));
}

TEST_F(DejaVuMasks, MonochromeMasksHoldOnlyFullAndEmpty) {
  ImageFontTextOptions o;
  o.mode = "1";
  auto m = font.getmask2_with_options("Sphinx of black quartz", o);
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->bytes.empty());
  std::size_t full = 0;
  for (std::uint8_t b : m->bytes) {
    ASSERT_TRUE(b == 0 || b == 255);
    full += b == 255;
  }
  EXPECT_GT(full, 100u);
}

TEST(GlyphMask, EmptyTextAndStartOffsets) {
  ScalableFont font = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
  for (bool colour : {false, true}) {
    ImageFontTextOptions o;
    o.embedded_color = colour;
    auto m = font.getmask2_with_options("", o);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::tuple(m->width, m->height, m->x, m->y, m->bytes.size()), std::tuple(0, 0, 0, 0, 0u));
  }
  ImageFontTextOptions stroke;
  stroke.stroke_width = 1.5f;
  auto s = font.getmask2_with_options("", stroke);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::tuple(s->width, s->height, s->x, s->y), std::tuple(3, 3, -2, -2));
  EXPECT_EQ(s->bytes, Bytes(9, 0));

  // "A" is an 8 x 12 rectangle in a 10 x 12 box. A quarter-pixel start
  // widens the mask by one column and rounds the glyph onto the same pixels.
  auto plain = font.getmask2_with_options("A", {});
  ImageFontTextOptions start;
  start.start = std::pair{0.25, 0.0};
  auto quarter = font.getmask2_with_options("A", start);
  ASSERT_TRUE(plain && quarter);
  EXPECT_EQ(std::tuple(plain->width, plain->height), std::tuple(10, 12));
  EXPECT_EQ(std::tuple(quarter->width, quarter->height, quarter->x, quarter->y), std::tuple(11, 12, 0, 0));
  for (std::int32_t r = 0; r < 12; ++r)
    for (std::int32_t c = 0; c < 11; ++c)
      EXPECT_EQ(quarter->bytes[r * 11 + c], c < 8 ? 255 : 0) << r << "," << c;
  ImageFontTextOptions down;
  down.start = std::pair{0.0, 2.0};
  auto shifted = font.getmask2_with_options("A", down);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(std::tuple(shifted->width, shifted->height), std::tuple(10, 14));
  EXPECT_EQ(shifted->bytes[0], 0);
  EXPECT_EQ(shifted->bytes[2 * 10], 255);

  for (auto bad : {std::pair{-1000.0, 0.0}, std::pair{0.0, -13.0}}) {
    ImageFontTextOptions o;
    o.start = bad;
    auto m = font.getmask2_with_options("A", o);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "bad image size");
  }
  // A start given as one number fails even when the rest is plain.
  ImageFontTextOptions one;
  one.start_is_float = true;
  for (auto m : {font.getmask2_with_options("A", one), font.getmask_with_options("A", one)}) {
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ZudError::Kind::TypeError);
    EXPECT_EQ(m.error().message, "render() argument 11 must be 2-item sequence, not float");
  }
}

TEST(GlyphMask, HugeMasksAreRefusedBeforeAllocating) {
  ScalableFont font = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
  ImageFontTextOptions stroke;
  stroke.stroke_width = 1e9f;
  auto s = font.getmask2_with_options("", stroke);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ZudError::Kind::DimensionError);
  EXPECT_EQ(s.error().message, max_pixels_message(std::uint64_t{2'000'000'000} * 2'000'000'000));
  stroke.stroke_width = -2.0f;
  EXPECT_EQ(font.getmask2_with_options("", stroke).error().message, "bad image size");
  ImageFontTextOptions far;
  far.start = std::pair{1e6, 1e6};
  auto m = font.getmask2_with_options("A", far);
  ASSERT_FALSE(m);
  // Too large only through its start: the start is named.
  EXPECT_EQ(m.error().kind, ZudError::Kind::ValueError);
  EXPECT_TRUE(m.error().message.starts_with("start widens the mask to 100"));
  EXPECT_TRUE(m.error().message.ends_with(" pixels, more than MAX_PIXELS (268435456)"));
}

TEST(GlyphMask, StrokesAndTheirOffsets) {
  ScalableFont font = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
  // "A" with stroke 2: a 14 x 16 mask, the rectangle's left edge at column 2
  // and top edge at row 2.
  for (bool filled : {true, false}) {
    ImageFontTextOptions o;
    o.stroke_width = 2.0f;
    o.stroke_filled = filled;
    auto m = font.getmask2_with_options("A", o);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::tuple(m->width, m->height, m->x, m->y), std::tuple(14, 16, -2, -2));
    const auto at = [&](int c, int r) { return m->bytes[std::size_t(r) * 14 + c]; };
    EXPECT_EQ(at(6, 8), filled ? 255 : 0) << "inside";
    EXPECT_EQ(at(1, 8), 255) << "just outside the left edge";
    EXPECT_EQ(at(2, 8), 255) << "on the left edge";
    EXPECT_EQ(at(11, 8), 255) << "just outside the right edge";
    EXPECT_EQ(at(6, 15), 255) << "just below";
    EXPECT_GT(at(0, 0), 0) << "the rounded corner";
    EXPECT_LT(at(0, 0), 128) << "the rounded corner";
    EXPECT_EQ(at(5, 8), filled ? 255 : 0) << "two pixels inside";
  }
  ImageFontTextOptions rgba;
  rgba.stroke_width = 2.0f;
  rgba.mode = "RGBA";
  rgba.ink = 0x123456;
  auto c = font.getmask2_with_options("A", rgba);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->colour);
  EXPECT_EQ(Bytes(c->bytes.begin() + 4 * (8 * 14 + 1), c->bytes.begin() + 4 * (8 * 14 + 2)),
            (Bytes{0x56, 0x34, 0x12, 255}));

  // Offsets with stroke 1.5 on "A" at 8 px (a 5-pixel box), its ascender
  // moved so that the box's top is at 3 or -3.
  ScalableFont small = test::load(font.font_bytes, 8.0f);
  const struct {
    std::int64_t ascender;
    std::int32_t x, y;
  } cases[] = {{9, -5, 2}, {3, -5, -5}};
  for (const auto& k : cases) {
    small.size_metrics.ascender = k.ascender * 64;
    ImageFontTextOptions o;
    o.stroke_width = 1.5f;
    o.anchor = "ma";
    auto m = small.getmask2_with_options("A", o);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::pair(m->x, m->y), std::pair(k.x, k.y)) << k.ascender;
  }
}

TEST(GlyphMask, ColourGlyphs) {
  ScalableFont font = test::load(read_font(font_fixture("colour-strikes.ttf")), 16.0f);
  ImageFontTextOptions o;
  o.embedded_color = true;
  auto m = font.getmask2_with_options("A", o);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->colour);
  // The 2 x 2 strike glyph: black, (C0, 80, 40), clear, and grey 16 at half alpha.
  const auto px = [&](int c, int r) {
    const std::size_t i = 4 * (std::size_t(r) * m->width + c);
    return Bytes(m->bytes.begin() + i, m->bytes.begin() + i + 4);
  };
  const api::GT_GlyphSlot s = rendered(font, 'A', 0x100000);
  ASSERT_EQ(s.bitmap.pixel_mode, api::PIXEL_MODE_BGRA);
  const std::int32_t c0 = s.bitmap_left - std::min(0, s.bitmap_left), r0 = std::max(0, s.bitmap_top) - s.bitmap_top;
  EXPECT_EQ(px(c0, r0), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(px(c0 + 1, r0), (Bytes{0xC0, 0x80, 0x40, 255}));
  EXPECT_EQ(px(c0, r0 + 1), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(px(c0 + 1, r0 + 1), (Bytes{31, 31, 31, 128}));
  // Mode "RGBA" on outline glyphs paints the ink with the coverage as alpha.
  ScalableFont plain = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
  ImageFontTextOptions rgba;
  rgba.mode = "RGBA";
  rgba.ink = 0x0000FF;
  auto r = plain.getmask2_with_options("A", rgba);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->bytes.begin(), r->bytes.begin() + 4), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(Bytes(r->bytes.begin() + 4 * 9, r->bytes.begin() + 4 * 10), (Bytes{0, 0, 0, 0}));
}

TEST(GlyphMask, CharacterLimitAndShaping) {
  ScalableFont font = test::load(read_font(font_fixture("text-kern.ttf")), 16.0f);
  const std::string over(MAX_TEXT_CHARACTERS + 1, ' ');
  EXPECT_EQ(font.getmask2_with_options(over, {}).error().message, "too many characters in string");
  EXPECT_EQ(font.getmask_with_options(over, {}).error().message, "too many characters in string");
  ImageFontTextOptions o;
  o.language = "en";
  EXPECT_EQ(font.getmask2_with_options("A", o).error().kind, ZudError::Kind::UnsupportedLibraqm);
  // Exactly the limit renders (spaces: nothing to paste, a wide mask).
  auto m = font.getmask2_with_options(std::string(MAX_TEXT_CHARACTERS, ' '), {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 4 * 1'000'000);
}

TEST(GlyphMask, ThreadsKeepTheirOwnCachesAndStrokers) {
  const FontBytes bytes = read_font(font_fixture("dejavu-subset.ttf"));
  const auto masks = [&] {
    std::vector<Bytes> out;
    ScalableFont f = test::load(bytes, 20.0f);
    for (float stroke : {0.0f, 1.0f, 2.5f}) {
      ImageFontTextOptions o;
      o.stroke_width = stroke;
      for (int round = 0; round < 3; ++round) out.push_back(f.getmask2_with_options("Sphinx", o).value().bytes);
    }
    return out;
  };
  const std::vector<Bytes> want = masks();
  std::vector<Bytes> got[2];
  std::thread a([&] { got[0] = masks(); }), b([&] { got[1] = masks(); });
  a.join();
  b.join();
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

}  // namespace
}  // namespace quarne::font
