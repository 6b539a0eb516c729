// Bitmap stamping through "1", "L", "RGBA" and "RGBa" masks.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/draw/context.h"
#include "draw_test_util.h"

namespace quarne::draw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using raster::DynamicImage;

// The copy has no bounds check, so b must not be longer than the image's buffer. Without a mode
// text, no mode is passed on with the storage.
Image from_bytes(raster::DynamicVariant v, std::uint32_t w, std::uint32_t h, Bytes b,
                 std::optional<std::string> mode = std::nullopt) {
  auto img = DynamicImage::create(v, w, h).value();
  auto dst = img.as_bytes_mut().value();
  std::copy(b.begin(), b.end(), dst.begin());
  return Image::from_dynamic(std::move(img), mode ? quarne::mode_from_text(*mode) : std::nullopt);
}

// "L" is passed on as no mode at all, while other names, such as "1", are set explicitly over the
// same one-byte storage. The size is computed in std::size_t so w * h cannot wrap at 32 bits.
Image grey_mask(std::uint32_t w, std::uint32_t h, std::uint8_t v, const char* mode = "L") {
  return from_bytes(raster::DynamicVariant::ImageLuma8, w, h, Bytes(std::size_t{w} * h, v),
                    std::string(mode) == "L" ? std::nullopt : std::optional<std::string>(mode));
}

// Reading the target carries out its pending operations. The bytes are copied out, so the result
// stays valid after the shared image is released.
Bytes bytes(const Draw& d) {
  auto px = d.target().materialized_shared().value();
  return {px->as_bytes().begin(), px->as_bytes().end()};
}

// The optional mode is the drawing mode, which may differ from the image's own, as with "RGBA"
// over an RGB image.
Draw ctx(Image img, std::optional<std::string> mode = std::nullopt) {
  return Draw::create(img, std::move(mode)).value();
}

using draw::testing::rgba;

TEST(DrawBitmap, MaskModesAndFailures) {
  Draw d = ctx(Image::new_image("L", 2, 2, 7).value());
  const Image before = d.target();
  for (const char* mode : {"P", "LA", "RGB"}) {
    auto mask = Image::new_image(mode, 1, 1, 0).value();
    auto r = d.bitmap(0, 0, mask, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad transparency mask");
  }
  // A refused mask must leave the target in the state it had before the loop.
  EXPECT_EQ(d.target().state(), before.state());
  // A "1" mask holding the byte 1 and an "RGBa" mask stamp the full ink.
  ASSERT_TRUE(d.bitmap(0, 0, grey_mask(1, 1, 1, "1"), 200));
  // All four mask bytes are 0, alpha included, and still 90 is stamped at full strength: coverage
  // is not read from the alpha of an "RGBa" mask.
  ASSERT_TRUE(d.bitmap(1, 1, from_bytes(raster::DynamicVariant::ImageRgba8, 1, 1, {0, 0, 0, 0}, "RGBa"), 90));
  // A mask partly off the image is clipped.
  ASSERT_TRUE(d.bitmap(-1, 1, grey_mask(2, 3, 255), std::nullopt));
  // The last mask covers columns -1 to 0 and rows 1 to 3, so only pixel (0, 1) is hit, and the
  // missing fill gives it 255. Pixel (1, 0) keeps 7.
  EXPECT_EQ(bytes(d), (Bytes{200, 7, 255, 90}));
}

TEST(DrawBitmap, MasksOutsideStillReplaceTheImage) {
  Draw hsv = ctx(Image::new_image("HSV", 2, 1, 0x030201).value());
  const Image pending = hsv.target().push_op(op::Invert{});
  Draw d = ctx(pending);
  // The mask lies wholly outside the 2 by 1 image, yet the call still carries out the queued
  // Invert and stores the result, hence state Loaded and 1, 2, 3 turned into 254, 253, 252.
  ASSERT_TRUE(d.bitmap(50, 50, grey_mask(2, 2, 255), 1));
  EXPECT_EQ(d.target().state(), Image::State::Loaded);
  EXPECT_EQ(quarne::mode_text(d.target().mode().value()), "HSV");
  EXPECT_EQ(bytes(d), (Bytes{254, 253, 252, 254, 253, 252}));
}

TEST(DrawBitmap, RoutesByMode) {
  // No fill: all bytes 255.
  Draw l = ctx(Image::new_image("L", 1, 1, 0).value());
  ASSERT_TRUE(l.bitmap(0, 0, grey_mask(1, 1, 255), std::nullopt));
  EXPECT_EQ(bytes(l), Bytes{255});
  Draw f = ctx(Image::new_image("F", 1, 1, 0).value());
  ASSERT_TRUE(f.bitmap(0, 0, grey_mask(1, 1, 255), std::nullopt));
  // The missing fill is a byte pattern, not the number 255.0: each of the float's four bytes
  // becomes 255.
  EXPECT_EQ(bytes(f), (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(quarne::mode_text(f.target().mode().value()), "F");
  // RGBA over RGB: the RGB route ignores the ink's alpha and keeps RGB storage.
  Draw rgb = ctx(Image::new_image("RGB", 1, 1, 0).value(), "RGBA");
  ASSERT_TRUE(rgb.bitmap(0, 0, grey_mask(1, 1, 255), rgba(10, 20, 30, 128)));
  EXPECT_EQ(bytes(rgb), (Bytes{10, 20, 30}));
  // Grey-alpha: a transparent pixel takes the ink's grey outright.
  Draw la = ctx(Image::new_image("LA", 1, 1, 0x00000050).value());
  ASSERT_TRUE(la.bitmap(0, 0, grey_mask(1, 1, 128), rgba(77, 77, 77, 200)));
  // The pixel starts as grey 0x50 with alpha 0. Its grey becomes 77 with no mixing, and only the
  // ink's alpha is scaled by the mask: 200 * 128 / 255 is about 100.4, giving 100.
  EXPECT_EQ(bytes(la), (Bytes{77, (200 * 128 + 127) / 255}));
  // Palette indices blend as numbers; the palette stays.
  auto p = Image::new_palette_index(1, 1, 10).value();
  std::get<PalettedData>(p.variant_mut()).palette = Bytes(768, 9);
  std::get<PalettedData>(p.variant_mut()).palette_alpha = Bytes(256, 3);
  Draw pd = ctx(p);
  // Taken before drawing, to show that stamping changes the indices and leaves the colour table
  // alone.
  const auto palette = pd.target().palette();
  ASSERT_TRUE(pd.bitmap(0, 0, grey_mask(1, 1, 128), 200));
  EXPECT_EQ(pd.target().state(), Image::State::Paletted);
  // The index is mixed like a grey value: (200 * 128 + 10 * 127) / 255 = 105.4, giving 105.
  EXPECT_EQ(bytes(pd), Bytes{105});
  EXPECT_EQ(pd.target().palette(), palette);
  EXPECT_EQ(pd.target().palette_alpha(), Bytes(256, 3));
}

TEST(DrawBitmap, RgbRouteEqualsTheGeneralRoute) {
  const Bytes px{0, 50, 100, 150, 200, 250, 7, 8, 9, 60, 70, 80};
  // The mask's colour bytes are all 0, so the coverage of 0, 64, 128 and 255 comes from its alpha
  // alone.
  const Image mask = from_bytes(raster::DynamicVariant::ImageRgba8, 2, 2,
                                {0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 128, 0, 0, 0, 255}, "RGBA");
  Draw rgb = ctx(from_bytes(raster::DynamicVariant::ImageRgb8, 2, 2, px));
  ASSERT_TRUE(rgb.bitmap(0, 0, mask, rgba(255, 128, 3, 255)));
  Bytes opaque;
  // Adding alpha 255 makes the destination opaque, where the general blend comes down to a plain
  // mix by coverage. The ink is opaque too, since the RGB route ignores ink alpha and would
  // otherwise differ.
  for (std::size_t i = 0; i < px.size(); i += 3) opaque.insert(opaque.end(), {px[i], px[i + 1], px[i + 2], 255});
  Draw general = ctx(from_bytes(raster::DynamicVariant::ImageRgba8, 2, 2, opaque));
  ASSERT_TRUE(general.bitmap(0, 0, mask, rgba(255, 128, 3, 255)));
  const Bytes g = bytes(general), r = bytes(rgb);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(r[3 * i + k], g[4 * i + k]) << i;
}

TEST(DrawBitmap, OtherModesKeepTheirStorage) {
  // Fourth bytes, alpha and 16-bit values survive; covered channels blend.
  Draw x = ctx(Image::new_image("RGBX", 1, 1, 0x40302010).value());
  ASSERT_TRUE(x.bitmap(0, 0, grey_mask(1, 1, 255), rgba(1, 2, 3, 4)));
  // At full coverage all four ink bytes are written, so the fourth byte goes from 0x40 to 4.
  EXPECT_EQ(bytes(x), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(quarne::mode_text(x.target().mode().value()), "RGBX");
  Draw la = ctx(Image::new_image("La", 2, 1, 0x90000010).value());
  ASSERT_TRUE(la.bitmap(0, 0, grey_mask(1, 1, 255), rgba(5, 6, 7, 8)));
  // Grey comes from the ink's first byte and alpha from its fourth; the 6 and 7 are unused. The
  // second pixel lies outside the mask and keeps 0x10, 0x90.
  EXPECT_EQ(bytes(la), (Bytes{5, 8, 0x10, 0x90}));
  EXPECT_EQ(quarne::mode_text(la.target().mode().value()), "La");
  Draw i16 = ctx(Image::new_image("I;16", 1, 1, 1000).value());
  ASSERT_TRUE(i16.bitmap(0, 0, grey_mask(1, 1, 255), rgba(0x34, 0x12, 0, 255)));
  // The ink's two low bytes are stored as they are, low byte first, so the value 1000 becomes
  // 0x1234.
  EXPECT_EQ(bytes(i16), (Bytes{0x34, 0x12}));
  EXPECT_EQ(quarne::mode_text(i16.target().mode().value()), "I;16");
}

TEST(DrawBitmap, FillChecks) {
  struct Case {
    const char* mode;
    std::vector<std::int64_t> fill;
    const char* error;
  };
  const Case cases[] = {
      {"L", {1, 2}, "color must be int or single-element tuple"},
      {"F", {1, 2}, "must be real number, not tuple"},
      {"LA", {1, 2, 3}, "color must be int, or tuple of one or two elements"},
      {"P", {1, 2, 3}, nullptr},
  };
  // A null error marks a fill that must be accepted. Only the ink conversion runs here; nothing is
  // drawn.
  for (const Case& c : cases) {
    Draw d = ctx(Image::new_image(c.mode, 1, 1, 0).value());
    auto ink = d.bitmap_ink(DrawColorInput::of_sequence(c.fill));
    if (c.error) {
      ASSERT_FALSE(ink) << c.mode;
      EXPECT_EQ(ink.error().kind, ZudError::Kind::TypeError);
      EXPECT_EQ(ink.error().message, c.error);
    } else {
      EXPECT_TRUE(ink) << c.mode;
    }
  }
  Draw d = ctx(Image::new_image("L", 1, 1, 0).value());
  // No colour is a success that carries no ink, distinct from an error. That empty ink is what
  // bitmap stamps as 255 bytes.
  EXPECT_EQ(d.bitmap_ink(DrawColorInput::none()).value(), std::nullopt);
}

}  // namespace
}  // namespace quarne::draw
