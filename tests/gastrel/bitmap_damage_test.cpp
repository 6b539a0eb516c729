// Cut and damaged bitmap fonts: every prefix and bit-flipped copy of a PCF,
// a BDF and the EBLC, CBDT and sbix fixtures fails to open or opens a face
// whose every glyph load, at each strike size, grey and colour, fails or
// gives a bitmap of exactly rows x pitch bytes.
#include <filesystem>
#include <random>
#include <set>

#include "fuzz/glyph_checks.h"
#include "gastrel/glyph/face.h"
#include "support.h"

namespace bitmap_damage_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

const std::string HAND_MADE_BDF =
    "STARTFONT 2.1\n"
    "FONT -misc-hand-medium-r-normal--8-80-75-75-c-50-iso8859-1\n"
    "SIZE 8 75 75\n"
    "FONTBOUNDINGBOX 5 8 0 -1\n"
    "STARTPROPERTIES 3\n"
    "FAMILY_NAME \"Hand\"\n"
    "PIXEL_SIZE 8\n"
    "CHARSET_REGISTRY \"ISO8859\"\n"
    "CHARSET_ENCODING \"1\"\n"
    "ENDPROPERTIES\n"
    "CHARS 2\n"
    "STARTCHAR A\nENCODING 65\nSWIDTH 625 0\nDWIDTH 5 0\nBBX 5 3 0 0\nBITMAP\n70\n88\nF8\nENDCHAR\n"
    "STARTCHAR space\nENCODING 32\nSWIDTH 625 0\nDWIDTH 5 0\nBBX 0 0 0 0\nBITMAP\nENDCHAR\n"
    "ENDFONT\n";

// Loads every glyph (at most 64) at the face's sizes and strike sizes, grey
// and colour; returns how many loads gave a bitmap.
std::size_t check_loads(Font& font) {
  std::set<std::pair<std::uint16_t, std::uint16_t>> sizes = {{font.size_metrics.x_ppem, font.size_metrics.y_ppem}};
  if (font.data->sbit) {
    for (const auto& s : font.data->sbit->strikes) sizes.emplace(s.ppem_x, s.ppem_y);
  }
  if (font.data->sbix) {
    for (const auto& s : font.data->sbix->strikes) sizes.emplace(s.ppem, s.ppem);
  }
  std::size_t bitmaps = 0;
  for (const auto& [x, y] : sizes) {
    if (!font.request_size({SizeRequestType::Nominal, std::int64_t{x} * 64, std::int64_t{y} * 64, 0, 0})) continue;
    const std::uint32_t glyphs = std::min<std::uint32_t>(font.data->maxp.numGlyphs + 1u, 64);
    for (std::uint32_t g = 0; g < glyphs; ++g) {
      for (std::uint32_t flags : {0u, LOAD_COLOR}) {
        GlyphTransform off;
        auto slot = Face::load_glyph_from_font(font, g, flags, off);
        if (!slot) continue;
        EXPECT_TRUE(glyph_checks::bitmap_well_formed(*slot)) << "glyph " << g << " at " << x << " x " << y;
        bitmaps += slot->bitmap.has_value();
      }
    }
  }
  return bitmaps;
}

struct Sample {
  std::string name;
  ByteVec bytes;
  bool has_bitmaps;
};

std::vector<Sample> samples() {
  std::vector<Sample> out = {
      {"bdf", ByteVec(HAND_MADE_BDF.begin(), HAND_MADE_BDF.end()), false},
      {"eblc", read_file(fixture("sbit-strikes.ttf")), true},
      {"cbdt", read_file(fixture("colour-strikes.ttf")), true},
      // sbix images are read for presence only: its glyphs load as outlines.
      {"sbix", read_file(fixture("sbix-strikes.ttf")), false},
  };
  if (std::filesystem::exists(X11_FONT_DIR)) out.push_back({"pcf", x11_font("misc/cursor"), false});
  return out;
}

TEST(BitmapDamage, EveryPrefix) {
  for (auto& s : samples()) {
    ASSERT_GT(s.bytes.size(), 300u) << s.name;
    auto whole = Font::memory_face(s.bytes, 0, 12);
    ASSERT_TRUE(whole) << s.name << ": " << whole.error().display();
    const std::size_t whole_bitmaps = check_loads(*whole);
    EXPECT_EQ(whole_bitmaps > 0, s.has_bitmaps) << s.name;
    std::size_t opened = 0;
    for (std::size_t len = 0; len < s.bytes.size(); ++len) {
      auto face = Font::memory_face(Bytes(s.bytes).first(len), 0, 12);
      if (!face) continue;
      ++opened;
      check_loads(*face);
    }
    // Cutting into the tables a face needs fails the open; tables it never reads may be cut.
    EXPECT_LT(opened, s.bytes.size() / 2) << s.name;
  }
}

TEST(BitmapDamage, BitFlips) {
  std::mt19937 rng(44);
  for (auto& s : samples()) {
    std::size_t opened = 0;
    for (int round = 0; round < 300; ++round) {
      ByteVec damaged = s.bytes;
      for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] ^= std::uint8_t(1u << (rng() % 8));
      auto face = Font::memory_face(damaged, 0, 12);
      if (!face) continue;
      ++opened;
      check_loads(*face);
    }
    EXPECT_GT(opened, 0u) << s.name;
  }
}

}  // namespace
}  // namespace bitmap_damage_test
