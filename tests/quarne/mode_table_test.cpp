// The typed mode and its one table of facts, checked against facts written
// out here by hand and against the images the core builds for each mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/image/bands.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"

namespace quarne {
namespace {

using V = raster::DynamicVariant;

struct Facts {
  std::string_view text;
  unsigned bands;
  // Not implied by four bands: RGBX and CMYK have four and no alpha.
  bool alpha;
  bool premultiplied;
  bool palette;
  V storage;
  std::string_view band_names;  // joined with spaces
};

// Every mode text a caller can see, with what a mode of that name is.
constexpr Facts FACTS[] = {
    {"1", 1, false, false, false, V::ImageLuma8, "1"},
    {"L", 1, false, false, false, V::ImageLuma8, "L"},
    {"LA", 2, true, false, false, V::ImageLumaA8, "L A"},
    {"La", 2, true, true, false, V::ImageLumaA8, "L a"},
    {"P", 1, false, false, true, V::ImageLuma8, "P"},
    {"PA", 2, true, false, true, V::ImageLumaA8, "P A"},
    {"RGB", 3, false, false, false, V::ImageRgb8, "R G B"},
    {"RGBA", 4, true, false, false, V::ImageRgba8, "R G B A"},
    {"RGBa", 4, true, true, false, V::ImageRgba8, "R G B a"},
    {"RGBX", 4, false, false, false, V::ImageRgba8, "R G B X"},
    {"CMYK", 4, false, false, false, V::ImageRgba8, "C M Y K"},
    {"YCbCr", 3, false, false, false, V::ImageRgb8, "Y Cb Cr"},
    {"HSV", 3, false, false, false, V::ImageRgb8, "H S V"},
    {"LAB", 3, false, false, false, V::ImageRgb8, "L A B"},
    {"I", 1, false, false, false, V::ImageRgba8, "I"},
    {"F", 1, false, false, false, V::ImageRgba8, "F"},
    {"I;16", 1, false, false, false, V::ImageLuma16, "I"},
    {"I;16L", 1, false, false, false, V::ImageLuma16, "I"},
    {"I;16B", 1, false, false, false, V::ImageLuma16, "I"},
    {"I;16N", 1, false, false, false, V::ImageLuma16, "I"},
};
// Adding a mode without a row here stops the build. Only the number of rows is compared, so a row
// entered twice in place of another would still compile.
static_assert(std::size(FACTS) == MODE_COUNT);

// The separator depends on what is already in out, so the first name gets none: "L" and "A" give
// "L A", and an empty list gives an empty string.
std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : " ") + std::string(n);
  return out;
}

TEST(ModeTable, EveryModeHasTheFactsOfItsName) {
  for (const Facts& f : FACTS) {
    // The loop shares its expectations among all rows, so the trace is what names the mode in a
    // failure message.
    SCOPED_TRACE(std::string(f.text));
    const std::optional<Mode> m = mode_from_text(f.text);
    // Must be fatal, since the lines below dereference m. A failure here ends the whole test, and
    // the rows after it are not checked.
    ASSERT_TRUE(m);
    EXPECT_EQ(mode_text(*m), f.text);
    EXPECT_EQ(mode_bands(*m), f.bands);
    EXPECT_EQ(mode_has_alpha(*m), f.alpha);
    // Where there is alpha it must be the last band: index 1 for LA, index 3 for RGBA. For modes
    // without alpha the value of alpha_band is left unchecked.
    if (f.alpha) {
      EXPECT_EQ(traits(*m).alpha_band, static_cast<int>(f.bands) - 1);
    }
    EXPECT_EQ(mode_premultiplied(*m), f.premultiplied);
    EXPECT_EQ(mode_palette(*m), f.palette);
    EXPECT_EQ(mode_storage(*m), f.storage);
    EXPECT_EQ(joined(image::band_names(*m)), f.band_names);
    // The semicolon matters: plain "I" is a 32-bit mode and must not count as a 16-bit one.
    EXPECT_EQ(mode_i16(*m), f.text.starts_with("I;16"));
  }
}

TEST(ModeTable, TextsMatchWholeAndCaseSensitively) {
  // The length given with "RGBA\0" keeps the null character as a fifth character. As a bare
  // literal the view would stop before it and equal the valid "RGBA". The other texts miss a valid
  // one by case, a trailing character or an unknown suffix.
  constexpr std::string_view BAD[] = {"", "rgb", "RGB ", "I;16S", "l", {"RGBA\0", 5}, "LAB;", "P;4"};
  for (std::string_view text : BAD)
    EXPECT_FALSE(mode_from_text(text)) << '"' << text << '"';
}

// A new image of each mode gets the mode's storage and reads back its mode.
TEST(ModeTable, NewImagesUseTheStorageOfTheirMode) {
  for (const Facts& f : FACTS) {
    SCOPED_TRACE(std::string(f.text));
    // Width and height differ, and the fill colour is 0, since only mode and storage matter here.
    auto img = Image::new_image(f.text, 3, 2, 0);
    ASSERT_TRUE(img) << img.error().display();
    auto typed = img->mode();
    ASSERT_TRUE(typed);
    EXPECT_EQ(mode_text(*typed), f.text);
    // Only P is skipped; PA goes on and must give ImageLumaA8.
    if (f.text == "P") continue;  // an index plane beside its palette
    auto px = img->materialized_shared();
    ASSERT_TRUE(px);
    EXPECT_EQ((*px)->variant(), f.storage);
  }
}

TEST(ModeTable, StorageNamesItsModeOnlyFor8BitChannelLayouts) {
  struct Case {
    V storage;
    std::string_view named;
    // Whether the storage alone settles the mode. It is false for the 16-bit and float layouts,
    // even where storage_mode still has a name for them.
    bool natural;
  };
  constexpr Case CASES[] = {
      {V::ImageLuma8, "L", true},      {V::ImageLumaA8, "LA", true},
      {V::ImageRgb8, "RGB", true},     {V::ImageRgba8, "RGBA", true},
      {V::ImageLuma16, "I;16", false}, {V::ImageLumaA16, "LA", false},
      {V::ImageRgb16, "RGB", false},   {V::ImageRgba16, "RGBA", false},
      {V::ImageRgb32F, "RGB", false},  {V::ImageRgba32F, "RGBA", false},
  };
  for (const Case& c : CASES) {
    // storage_mode has an answer for each of the ten layouts, so ImageRgb16 and ImageRgb32F are
    // both "RGB" and the sample depth is lost. natural_storage_mode returns nothing in those
    // cases, so a caller can tell that the name does not describe the storage fully.
    EXPECT_EQ(mode_text(storage_mode(c.storage)), c.named);
    const std::optional<Mode> natural = natural_storage_mode(c.storage);
    EXPECT_EQ(natural.has_value(), c.natural) << c.named;
    if (natural) {
      EXPECT_EQ(mode_text(*natural), c.named);
    }
  }
}

// The modes conversion and merge records may name as their target, by text.
TEST(ModeTable, RecordTargets) {
  const std::vector<std::string_view> targets = {"1",    "L",     "LA",  "P", "RGB", "RGBA",
                                                 "CMYK", "YCbCr", "HSV", "I", "F"};
  // Walks the table's rows instead of the list above, so a row flagged by mistake fails as well as
  // one that lacks its flag.
  for (const ModeTraits& t : mode_table::ROWS) {
    const bool listed = std::find(targets.begin(), targets.end(), t.text) != targets.end();
    EXPECT_EQ(t.record_target, listed) << t.text;
  }
}

TEST(ModeTable, CodecLayoutsMapToTheModesTheyDecodeAs) {
  using kestrine::ImageMode;
  struct Case {
    ImageMode layout;
    std::string_view mode;
    // Needed beside the mode, because the mode does not fix the storage: La8 and La16 are both
    // "LA" but lie in ImageLumaA8 and ImageLumaA16.
    V storage;
  };
  constexpr Case CASES[] = {
      {ImageMode::L8, "L", V::ImageLuma8},
      {ImageMode::La8, "LA", V::ImageLumaA8},
      {ImageMode::Rgb8, "RGB", V::ImageRgb8},
      {ImageMode::Rgba8, "RGBA", V::ImageRgba8},
      {ImageMode::L16, "I;16", V::ImageLuma16},
      {ImageMode::La16, "LA", V::ImageLumaA16},
      {ImageMode::Rgb16, "RGB", V::ImageRgb16},
      {ImageMode::Rgba16, "RGBA", V::ImageRgba16},
      {ImageMode::Rgb32F, "RGB", V::ImageRgb32F},
      {ImageMode::Rgba32F, "RGBA", V::ImageRgba32F},
  };
  // For these ten the layout and the storage map one to one, so storage_code is checked as the way
  // back.
  for (const Case& c : CASES) {
    EXPECT_EQ(mode_text(layout_mode(c.layout)), c.mode);
    EXPECT_EQ(storage_code(c.storage), c.layout);
  }
  // Layouts that share another's storage.
  EXPECT_EQ(mode_text(layout_mode(ImageMode::L1)), "1");
  // Checked in one direction only: P8 shares ImageLuma8 with L8, and storage_code already answers
  // L8 for it, so there is no way back to P8.
  EXPECT_EQ(mode_text(layout_mode(ImageMode::P8)), "P");
  EXPECT_EQ(mode_text(layout_mode(ImageMode::Cmyk8)), "CMYK");
  EXPECT_EQ(mode_text(layout_mode(ImageMode::F32)), "F");
  EXPECT_EQ(mode_text(layout_mode(ImageMode::I32)), "I");

  // Associated alpha in a header names the premultiplied modes.
  kestrine::ImageInfo info;
  info.source.alpha_mode = kestrine::AlphaMode::Premultiplied;
  // Premultiplied alpha renames only the two 8-bit layouts that have alpha. Rgb8 has none, and
  // Rgba16 stays "RGBA". The first element spells out std::pair so that the list's type can be
  // deduced; the bare braces after it then convert to that type.
  for (auto [layout, text] : {std::pair{ImageMode::Rgba8, "RGBa"}, {ImageMode::La8, "La"},
                              {ImageMode::Rgb8, "RGB"}, {ImageMode::Rgba16, "RGBA"}}) {
    info.mode = layout;
    EXPECT_EQ(mode_text(info_mode(info)), text);
  }
  // With no alpha mode stated, the same Rgba8 layout is plain "RGBA" again, so absent means not
  // premultiplied.
  info.source.alpha_mode = std::nullopt;
  info.mode = ImageMode::Rgba8;
  EXPECT_EQ(mode_text(info_mode(info)), "RGBA");
}

}  // namespace
}  // namespace quarne
