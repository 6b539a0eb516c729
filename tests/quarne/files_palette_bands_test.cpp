// Palettes, pending transparency, bands and alpha writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/image/bands.h"
#include "quarne/image/palette.h"
#include "quarne/image/raw_bytes_io.h"

namespace quarne {
namespace {

// Unwraps the result without a check, so it is meant for data that fits the mode and size. Tests
// of refused data need the result itself.
Image from(const char* mode, std::uint32_t w, std::uint32_t h, const Bytes& data) {
  return image::frombytes_with_data(mode, w, h, std::span<const std::uint8_t>(data)).value();
}

// The refusals tested here are all of one kind, so only the message varies.
void expect_value_error(const ZudError& e, const std::string& message) {
  EXPECT_EQ(e.kind, ZudError::Kind::ValueError) << e.display();
  EXPECT_EQ(e.message, message);
}

// A paletted image whose header record carries palette alpha.
Image with_header_alpha(Bytes alpha) {
  // The image's own alpha values and those of the header record are different on purpose, so a
  // test can tell from a value which of the two was read.
  Image p = from("P", 1, 1, {0});
  auto& d = std::get<PalettedData>(p.variant_mut());
  d.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  d.palette_alpha = {10, 20, 30};
  kestrine::ImageInfo info;
  info.mode = kestrine::ImageMode::P8;
  // Same colours as the image's palette; only the alpha comes from the caller.
  info.palette = kestrine::ImagePalette{{1, 2, 3, 4, 5, 6, 7, 8, 9}, std::move(alpha)};
  d.info = std::move(info);
  return p;
}

TEST(PutPalette, SizeLimitsPerRawMode) {
  struct Case {
    const char* raw;
    std::size_t len;
    bool ok;
    std::size_t entries;
  };
  // The limit is 256 whole entries, and a rest too short for another entry is dropped. With "RGB",
  // 770 bytes are 256 entries and 2 bytes over, which passes, while 771 make a 257th. In the same
  // way 1027 passes and 1028 does not with four bytes an entry, and 513 passes and 514 does not
  // with two.
  const Case cases[] = {{"RGB", 768, true, 256},  {"RGB", 770, true, 256},
                        {"RGB", 771, false, 0},   {"RGBA", 1024, true, 256},
                        {"RGBA", 1027, true, 256}, {"RGBA", 1028, false, 0},
                        {"LA", 513, true, 256},   {"LA", 514, false, 0}};
  for (const auto& c : cases) {
    // A fresh grey image for each case, because a successful call turns it into a paletted one.
    Image img = from("L", 1, 1, {7});
    Bytes data(c.len);
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i);
    auto r = image::putpalette(img, data, c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw << " " << c.len;
    if (!c.ok) {
      expect_value_error(r.error(), "invalid palette size");
      EXPECT_EQ(quarne::mode_text(img.mode().value()), "L");  // unchanged
      continue;
    }
    ASSERT_EQ(img.state(), Image::State::Paletted);
    // Colours are stored as three bytes an entry whatever the raw mode was: 513 bytes of "LA"
    // become 256 entries and so 768 bytes.
    EXPECT_EQ(img.palette()->size(), 3 * c.entries);
    // With "RGB" the alpha table is present but empty, so testing whether the optional is set does
    // not tell whether there is any alpha.
    EXPECT_EQ(img.palette_alpha()->size(), std::string(c.raw) == "RGB" ? 0 : c.entries);
  }
}

TEST(PutPalette, ModesAndWhatTheImageBecomes) {
  Image l = from("L", 2, 1, {7, 1});
  ASSERT_TRUE(image::putpalette(l, Bytes{9, 8, 7, 6, 5, 4}, "RGB").has_value());
  EXPECT_EQ(quarne::mode_text(l.mode().value()), "P");
  // The grey samples become indices as they are. 7 is kept although the new palette has only two
  // entries, so indices past the palette can occur.
  EXPECT_EQ(l.paletted()->indices->samples()[0], 7);
  EXPECT_EQ(*l.palette(), (Bytes{9, 8, 7, 6, 5, 4}));

  Image la = from("LA", 1, 1, {3, 200});
  // "LA" raw data is pairs of grey and alpha. 1, 100, 2, 50 becomes the colours 1,1,1 and 2,2,2
  // with alphas 100 and 50.
  ASSERT_TRUE(image::putpalette(la, Bytes{1, 100, 2, 50}, "LA").has_value());
  EXPECT_EQ(quarne::mode_text(la.mode().value()), "PA");
  EXPECT_EQ(*la.palette(), (Bytes{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(*la.palette_alpha(), (Bytes{100, 50}));
  // The palette's mode follows from its alpha table: "RGBA" as soon as that has entries, "RGB"
  // when it is empty.
  EXPECT_EQ(image::palette_mode(la), "RGBA");

  Image rgb = from("RGB", 1, 1, {1, 2, 3});
  expect_value_error(image::putpalette(rgb, Bytes{1, 2, 3}, "RGB").error(), "illegal image mode");
  // Raw mode names are matched with their case: l is a "P" image by now and would take "RGB", but
  // "rgb" is unknown.
  expect_value_error(image::putpalette(l, Bytes{1, 2, 3}, "rgb").error(), "unrecognized raw mode");

  // Plain "RGB" on a P image with palette alpha leaves the alpha empty.
  Image p = from("P", 1, 1, {0});
  ASSERT_TRUE(image::putpalette(p, Bytes{1, 2, 3, 4}, "RGBA").has_value());
  EXPECT_EQ(image::palette_mode(p), "RGBA");
  ASSERT_TRUE(image::putpalette(p, Bytes{1, 2, 3}, "RGB").has_value());
  EXPECT_TRUE(p.palette_alpha()->empty());
  EXPECT_EQ(image::palette_mode(p), "RGB");
}

TEST(GetPalette, RawModes) {
  Image p = from("P", 1, 1, {0});
  std::get<PalettedData>(p.variant_mut()).palette = {1, 2, 3, 4, 5, 6};
  // A one-letter raw mode picks that component from each entry: the second of 1, 2, 3 and of 4, 5,
  // 6.
  EXPECT_EQ(image::getpalette_with_input(p, "G").value(), (Bytes{2, 5}));
  EXPECT_EQ(image::getpalette_with_input(p, "RGBX").value(), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  // Without a raw mode the palette decides the layout: three bytes an entry here, and four once
  // there is alpha, as below.
  EXPECT_EQ(image::getpalette_with_input(p, std::nullopt).value(), (Bytes{1, 2, 3, 4, 5, 6}));
  expect_value_error(image::getpalette_with_input(p, "RGBx").error(), "unrecognized raw mode");
  // One alpha value for two colours. The entry without one reads as 255, fully opaque.
  std::get<PalettedData>(p.variant_mut()).palette_alpha = {9};
  EXPECT_EQ(image::getpalette_with_input(p, std::nullopt).value(),
            (Bytes{1, 2, 3, 9, 4, 5, 6, 255}));
  // "RGBX" was accepted a few lines up; once the palette has alpha, the same name is refused.
  expect_value_error(image::getpalette_with_input(p, "RGBX").error(), "unrecognized raw mode");

  // An empty palette is still a palette and gives empty bytes. An image without one gives nullopt.
  EXPECT_EQ(image::getpalette_with_input(from("P", 1, 1, {0}), "RGB").value(), Bytes{});
  // Without a palette the raw mode is not looked at.
  EXPECT_EQ(image::getpalette_with_input(from("L", 1, 1, {0}), "nonsense").value(), std::nullopt);
}

TEST(PendingTransparency, HeaderAlphaScan) {
  using image::PendingTransparency;
  struct Case {
    Bytes alpha;
    PendingTransparency expected;
  };
  // A single 0 among entries that are otherwise 255 is reduced to its index, so {255, 0, 255}
  // gives 1. A second 0 or a value in between needs the whole table, and so does one that is
  // opaque throughout. No header alpha at all means nothing is pending.
  const Case cases[] = {
      {{255, 0, 255}, std::uint8_t{1}},
      {{0}, std::uint8_t{0}},
      {{255, 0, 0}, Bytes{255, 0, 0}},
      {{255, 128, 255}, Bytes{255, 128, 255}},
      {{255, 255}, Bytes{255, 255}},
      {{}, std::monostate{}},
  };
  for (const auto& c : cases) {
    const Image p = with_header_alpha(c.alpha);
    EXPECT_EQ(image::pending_palette_transparency(p), c.expected);
    const bool pending = !std::holds_alternative<std::monostate>(c.expected);
    EXPECT_EQ(image::has_transparency_data(p), true);  // own palette alpha too
    // While header transparency is pending, the palette counts as plain "RGB" even though the
    // image has alpha values of its own.
    EXPECT_EQ(image::palette_mode(p), pending ? "RGB" : "RGBA");
    // Pending transparency hides the image's own palette alpha from readers.
    EXPECT_EQ(image::getpalette_rgba(p)->at(3), pending ? 255 : 10);
  }
  EXPECT_EQ(image::pending_palette_transparency(from("L", 1, 1, {0})),
            PendingTransparency(std::monostate{}));
  EXPECT_FALSE(image::has_transparency_data(from("RGB", 1, 1, {0, 0, 0})));
  // Here the mode alone decides: "La" has an alpha band, whatever its values are.
  EXPECT_TRUE(image::has_transparency_data(from("La", 1, 1, {0, 0})));
  EXPECT_EQ(image::palette_mode(from("RGB", 1, 1, {0, 0, 0})), std::nullopt);
}

TEST(RemapPalette, NewPaletteAndRefusals) {
  // Entry i of the new palette is taken from entry map[i] of the source. A grey image without a
  // source palette uses the grey ramp, so 255 and 0 give white and then black.
  const Bytes map = {255, 0};
  auto r = image::remap_palette_with_source(from("L", 1, 1, {0}), map, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // Only the operation is recorded, yet mode and palette already answer for the result without any
  // pixels being computed.
  ASSERT_TRUE(r->is_pipeline());
  EXPECT_EQ(quarne::mode_text(r->mode().value()), "P");
  EXPECT_EQ(*r->palette(), (Bytes{255, 255, 255, 0, 0, 0}));
  EXPECT_EQ(r->palette_alpha(), std::nullopt);
  ASSERT_TRUE(r->pipeline()->ops.as_slice().back().is<op::RemapPalette>());

  const Bytes three = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  // The map asks for entry 5 of a source with three entries. Nothing is there to copy, so the new
  // palette stays empty and the call still succeeds.
  auto past = image::remap_palette_with_source(from("L", 1, 1, {0}), Bytes{5},
                                               std::span<const std::uint8_t>(three));
  EXPECT_EQ(*past->palette(), Bytes{});

  Image p = from("P", 1, 1, {0});
  std::get<PalettedData>(p.variant_mut()).palette = {1, 2, 3, 4, 5, 6};
  std::get<PalettedData>(p.variant_mut()).palette_alpha = {7};
  // Entries 1 and 0 change places, and 9 lies past the palette. The missing entry adds no colour
  // but does add an alpha of 255, so the two tables differ in length: two colours and three
  // alphas.
  auto swapped = image::remap_palette_with_source(p, Bytes{1, 0, 9}, std::nullopt);
  EXPECT_EQ(*swapped->palette(), (Bytes{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(*swapped->palette_alpha(), (Bytes{255, 7, 255}));

  Bytes rgba_source(772, 0);  // longer than 768: four bytes an entry
  // With four bytes an entry, entry 1 starts at byte 4 and has its alpha at byte 7. The map {1}
  // therefore gives the colour 11, 0, 0 and the alpha 44.
  rgba_source[4] = 11;
  rgba_source[7] = 44;
  auto rgba = image::remap_palette_with_source(from("L", 1, 1, {0}), Bytes{1},
                                               std::span<const std::uint8_t>(rgba_source));
  EXPECT_EQ(*rgba->palette(), (Bytes{11, 0, 0}));
  EXPECT_EQ(*rgba->palette_alpha(), Bytes{44});

  // The 257 values are all zero and in range themselves. It is the length that is refused, because
  // the last new index would be 256.
  expect_value_error(
      image::remap_palette_with_source(from("L", 1, 1, {0}), Bytes(257, 0), std::nullopt).error(),
      "byte must be in range(0, 256)");
  expect_value_error(
      image::remap_palette_with_source(from("RGB", 1, 1, {0, 0, 0}), map, std::nullopt).error(),
      "illegal image mode");
}

TEST(Bands, NamesAndCounts) {
  EXPECT_EQ(image::band_names(Mode::YCbCr), (std::vector<std::string_view>{"Y", "Cb", "Cr"}));
  EXPECT_EQ(image::band_names(Mode::RGBX), (std::vector<std::string_view>{"R", "G", "B", "X"}));
  EXPECT_EQ(image::band_names(Mode::I16B), (std::vector<std::string_view>{"I"}));
  EXPECT_EQ(image::getbands(from("PA", 1, 1, {0, 0})).value(),
            (std::vector<std::string>{"P", "A"}));
  // The case of a name matters for the mode but not for the count: "RGBa" has four bands and "La"
  // two, the premultiplied forms included.
  const std::pair<Mode, std::uint32_t> counts[] = {
      {Mode::RGBa, 4}, {Mode::La, 2}, {Mode::LAB, 3}, {Mode::I16N, 1}, {Mode::P, 1}};
  for (const auto& [m, n] : counts) EXPECT_EQ(mode_bands(m), n) << mode_text(m);
}

TEST(Bands, GetChannel) {
  // Bands count from zero, so 3 is the first index past an RGB image.
  expect_value_error(image::getchannel(from("RGB", 1, 1, {1, 2, 3}), 3).error(),
                     "band index out of range");
  // "I" is refused even for band 0, though "I;16" just below is accepted.
  expect_value_error(image::getchannel(from("I", 1, 1, {0, 0, 0, 0}), 0).error(),
                     "image has wrong mode");
  auto i16 = image::getchannel(from("I;16", 1, 1, {0, 1}), 0);
  ASSERT_TRUE(i16.has_value());
  EXPECT_TRUE(i16->pipeline()->ops.as_slice().back().is<op::ExtractBand>());
  Image p = from("P", 1, 1, {4});
  // The format is set on whichever alternative the image holds, so that the check below can show
  // it being dropped.
  std::visit([](auto& d) { d.format = kestrine::ImageFormat::Png; }, p.variant_mut());
  auto copy = image::getchannel(p, 0);
  ASSERT_TRUE(copy.has_value());
  // The only band of a "P" image is the image itself, so a copy comes back with its state kept,
  // and not a pipeline with an extraction in it.
  EXPECT_EQ(copy->state(), Image::State::Paletted);
  EXPECT_EQ(copy->format(), std::nullopt);
  auto rgb = image::getchannel(from("RGB", 1, 1, {1, 2, 3}), 2);
  EXPECT_EQ(rgb->pipeline()->ops.as_slice().back().get_if<op::ExtractBand>()->band, 2);
}

TEST(Bands, PutAlphaRefusalsLeaveTheImage) {
  const std::pair<const char*, const char*> refused[] = {
      {"1", "conversion from 1 to LA not supported"},
      {"I;16", "conversion from I;16 to LA not supported"},
      {"F", "conversion from F to LA not supported"},
      {"HSV", "conversion from HSV to RGBA not supported"},
      {"La", "unsupported putalpha mode: La"},
      {"LAB", "unsupported putalpha mode: LAB"},
  };
  for (const auto& [mode, message] : refused) {
    // A size of 0 by 0 needs no data in any mode, so one line can build an image for each row.
    Image img = image::frombytes_with_data(mode, 0, 0, std::span<const std::uint8_t>()).value();
    expect_value_error(image::putalpha(img, 5).error(), message);
    // A refusal must come before anything is recorded; an image that had already become a pipeline
    // would be changed by a failed call.
    EXPECT_FALSE(img.is_pipeline()) << mode;
  }
  Image rgbx = from("RGBX", 1, 1, {1, 2, 3, 4});
  ASSERT_TRUE(image::putalpha(rgbx, 9).has_value());
  const auto* rec = rgbx.pipeline()->ops.as_slice().back().get_if<op::PutAlpha>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->alpha, 9);
  // The recorded mode is the one the image is to have, RGBA, and not the RGBX it came from.
  EXPECT_EQ(rec->mode, Mode::RGBA);
}

TEST(Bands, PutAlphaData) {
  Image rgb = from("RGB", 2, 1, {1, 2, 3, 4, 5, 6});
  expect_value_error(image::putalpha_data(rgb, from("LA", 2, 1, {0, 0, 0, 0})).error(),
                     "illegal image mode");
  // The mask is three pixels wide against two. The mode passes, so it is the size that is refused.
  expect_value_error(image::putalpha_data(rgb, from("L", 3, 1, {0, 0, 0})).error(),
                     "images do not match");
  EXPECT_FALSE(rgb.is_pipeline());
  // 0x40 is 01 in its two leading bits. The mask is unpacked to a byte a pixel before it is
  // recorded, giving alphas 0 and 255.
  ASSERT_TRUE(image::putalpha_data(rgb, from("1", 2, 1, {0x40})).has_value());
  const auto* rec = rgb.pipeline()->ops.as_slice().back().get_if<op::PutAlphaData>();
  ASSERT_NE(rec, nullptr);
  // Here the recorded mode is the one the image had before the call.
  EXPECT_EQ(rec->mode, Mode::RGB);
  const auto a = rec->alpha->as_bytes();
  EXPECT_EQ(Bytes(a.begin(), a.end()), (Bytes{0, 255}));
}

}  // namespace
}  // namespace quarne
