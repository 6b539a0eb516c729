// Variable fonts: axes and named instances against fontTools, selection by
// name, number and axis values, and what a change clears.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <map>
#include <sstream>

#include "font_test_util.h"
#include "gastrel/tt/name.h"
#include "quarne/font/text_layout.h"

namespace quarne::font {
namespace {

using test::font_fixture;
using test::read_font;
using namespace imagingfont;

const char* INTER = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
const char* CANTARELL = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";

// fontTools' view of a variable font (tests/quarne/fonttools_variations.py).
struct Oracle {
  std::vector<VariationAxis> axes;
  std::vector<std::string> instances;
  std::map<std::string, int> advances;  // "WGHT GLYPH"
};

// Runs the script and sorts its lines by their first word. A pipe that cannot open, or a script
// that prints nothing, gives an empty Oracle, so a test must check that a list is filled before
// comparing with it; two empty lists would agree.
Oracle oracle(const std::string& path, const std::string& weights = "") {
  Oracle o;
  const std::string cmd = "python3 '" + std::string(QUARNE_FIXTURES) + "/../quarne/fonttools_variations.py' '" +
                          path + "' " + weights;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  // A line has to fit in 511 bytes; the tail of a longer one would be read as a line of its own.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::istringstream line(buf);
    std::string kind;
    line >> kind;
    // Takes the remainder of the line with its inner spaces, since axis and instance names may
    // hold several words. std::ws drops the separator, and getline stops at the newline that fgets
    // keeps.
    const auto rest = [&] {
      std::string r;
      std::getline(line >> std::ws, r);
      return r;
    };
    if (kind == "axis") {
      VariationAxis a;
      // The three numbers come before the name, which may contain spaces and so has to be last.
      line >> a.minimum >> a.default_value >> a.maximum;
      a.name = rest();
      o.axes.push_back(a);
    } else if (kind == "instance") {
      o.instances.push_back(rest());
    } else if (kind == "advance") {
      std::string w, g;
      int adv = 0;
      line >> w >> g >> adv;
      o.advances[w + " " + g] = adv;
    }
  }
  pclose(p);
  return o;
}

// The UTF-16BE bytes of ASCII text, as Windows name records hold it.
std::string utf16(const std::string& s) {
  std::string out;
  // The explicit length of one is needed: a string built from the literal "\0" would be empty and
  // the high byte lost.
  for (char c : s) out += std::string(1, '\0') + c;
  return out;
}

std::vector<std::string> utf16(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(utf16(s));
  return out;
}

class NamedInstances : public ::testing::Test {
 protected:
  // Must stay declared before font, whose initialiser reads it; members are initialised in
  // declaration order.
  const std::string path = font_fixture("named-instances.ttf");
  ScalableFont font = test::load(read_font(path), 100.0f);
};

TEST_F(NamedInstances, MetadataAgreesWithFontTools) {
  const Oracle o = oracle(path);
  // Pins the oracle to known values first, so the comparisons below cannot pass on an empty list.
  // "Regular" appears twice to exercise repeated names.
  ASSERT_EQ(o.instances, (std::vector<std::string>{"Regular", "Bold", "Regular", "Heavy"}));
  EXPECT_TRUE(has_variations(font));
  EXPECT_TRUE(font.variation_metadata);  // filled while loading
  EXPECT_EQ(*get_variation_names(font), (std::vector<std::string>{"Regular", "Bold", "Heavy"}));
  EXPECT_EQ(*get_variation_axes(font), o.axes);
  // The table listings keep the raw bytes: no duplicates dropped, no decoding.
  EXPECT_EQ(*getvarnames(font), utf16(o.instances));
  ASSERT_EQ(getvaraxes(font)->size(), 1u);
  EXPECT_EQ((*getvaraxes(font))[0].name, utf16("Weight"));
  EXPECT_EQ((*getvaraxes(font))[0].maximum, 900);
  EXPECT_EQ(font.variation_metadata->instance_names, o.instances);
  // Coordinates are 16.16 fixed point: weight 700 is stored as 45,875,200.
  EXPECT_EQ(font.variation_metadata->instance_coordinates[1], (std::vector<std::int64_t>{700 * 65536}));
}

TEST_F(NamedInstances, SelectingByName) {
  const Oracle o = oracle(path, "700 800");
  // Measuring fills the advance and glyph index maps, so the test can see which of them the change
  // empties.
  ASSERT_TRUE(getlength(font, "AB"));
  ASSERT_FALSE(font.layout_cache.advances.empty());
  ASSERT_TRUE(set_variation_by_name(font, "Bold"));
  // Instances count from 1, in the font's own order with repeats included.
  EXPECT_EQ(font.selected_instance, std::optional<std::uint64_t>(2));
  EXPECT_EQ(font.style, std::optional<std::string>("Bold"));
  // The face index carries the instance number in its upper 16 bits: instance 2 of face 0 is
  // 131072.
  EXPECT_EQ(font.index, 2u * 65536);
  // The change emptied the variation-dependent maps, not the charmap's.
  EXPECT_TRUE(font.layout_cache.advances.empty());
  EXPECT_FALSE(font.layout_cache.glyph_indices.empty());
  // A length at 100 pixels times ten is the advance on an em of 1000 units, the scale of the
  // oracle's numbers.
  EXPECT_EQ(*getlength(font, "A") * 10, o.advances.at("700 A"));
  EXPECT_EQ(*getlength(font, "B") * 10, o.advances.at("700 B"));
  // Again: nothing changes, the cache keeps what it measured.
  ASSERT_FALSE(font.layout_cache.advances.empty());
  ASSERT_TRUE(set_variation_by_name(font, "Bold"));
  EXPECT_FALSE(font.layout_cache.advances.empty());
  // A name after a repeated one selects its own instance (the fourth).
  ASSERT_TRUE(set_variation_by_name(font, "Heavy"));
  EXPECT_EQ(font.selected_instance, std::optional<std::uint64_t>(4));
  EXPECT_EQ(font.style, std::optional<std::string>("Heavy"));
  EXPECT_EQ(*getlength(font, "A") * 10, o.advances.at("800 A"));
  // The repeated name selects the first instance that bears it.
  ASSERT_TRUE(set_variation_by_name(font, "Regular"));
  EXPECT_EQ(font.selected_instance, std::optional<std::uint64_t>(1));
  EXPECT_EQ(*getlength(font, "A"), 50.0f);
  // The byte 0xFF is not valid UTF-8, so the message shows the replacement character U+FFFD in its
  // place.
  auto missing = set_variation_by_name(font, "Black\xff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(missing.error().message, "b'Black\xef\xbf\xbd' is not in list");
}

TEST_F(NamedInstances, SelectingByNumberAndAxes) {
  const Oracle o = oracle(path, "700 900");
  // Selecting by number changes the style and the outlines but leaves selected_instance unset,
  // unlike selecting by name.
  ASSERT_TRUE(setvarname(font, 2));
  EXPECT_EQ(font.style, std::optional<std::string>("Bold"));
  EXPECT_EQ(*getlength(font, "A") * 10, o.advances.at("700 A"));
  EXPECT_EQ(font.selected_instance, std::nullopt);
  // Number 0 goes back to the default design, where "A" is 50 pixels wide.
  ASSERT_TRUE(setvarname(font, 0));
  EXPECT_EQ(*getlength(font, "A"), 50.0f);
  // One below the range, one past the four instances, and 2^32, which would pass as 0 if it were
  // cut to 32 bits.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{5}, std::int64_t{1} << 32}) {
    auto r = setvarname(font, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid argument");
  }
  const float heavy[] = {900.0f};
  ASSERT_TRUE(set_variation_by_axes(font, heavy));
  EXPECT_EQ(*getlength(font, "A") * 10, o.advances.at("900 A"));
  // Values beyond the axis are the engine's to clamp; huge ones saturate.
  const float huge[] = {1e30f};
  ASSERT_TRUE(set_variation_by_axes(font, huge));
  EXPECT_EQ(*getlength(font, "A") * 10, o.advances.at("900 A"));
}

TEST(Variations, DesignCoordinatesAndUnits) {
  const struct {
    double v;
    std::int64_t want;
  } cases[] = {
      {1.5, 98'304},
      {-1.5, -98'304},
      {40'000, 2'147'483'647},
      {1e30, 2'147'483'647},
      {INFINITY, 2'147'483'647},
      {-INFINITY, -2'147'483'648},
      {-1e30, -2'147'483'648},
      {NAN, 0},
      {1.0 / 65536 / 2, 0},
  };
  // Coordinates are scaled by 65536 and held to the signed 32-bit range: 1.5 becomes 98,304, while
  // 40,000 would be 2,621,440,000 and stops at 2,147,483,647. NaN becomes 0, and so does half of
  // the smallest step.
  for (const auto& c : cases) EXPECT_EQ(design_coordinate(c.v), c.want) << c.v;
  // The way back drops the fraction towards zero: -1.5 gives -1, where rounding down would give
  // -2.
  EXPECT_EQ(design_units(-98'304), -1);
  EXPECT_EQ(design_units(65'535), 0);
  EXPECT_EQ(design_units(-65'535), 0);
}

TEST(Variations, Utf16Names) {
  using B = std::vector<std::uint8_t>;
  const struct {
    B in;
    std::string out;
  } cases[] = {
      {{0, 'A', 0, 'B'}, "AB"},
      {{0, 'A', 0, 'B', 0x41}, "AB"},                              // an odd final byte is ignored
      {{0xD8, 0x00, 0, 'A'}, "\xef\xbf\xbd" "A"},                   // lone high surrogate
      {{0xDC, 0x00}, "\xef\xbf\xbd"},                               // lone low surrogate
      {{0xD8, 0x3D, 0xDE, 0x00}, "\xf0\x9f\x98\x80"},               // a pair
      {{0x00, 0xE9, 0x20, 0xAC}, "\xc3\xa9\xe2\x82\xac"},
  };
  // Bad input never fails the decoding: each lone surrogate becomes one U+FFFD and the text after
  // it is kept. The pair D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200, which is U+1F600.
  for (const auto& c : cases) EXPECT_EQ(decode_utf16be_to_utf8(c.in), c.out);
  // Record choice: Windows English first, then any Windows, then Macintosh.
  const B win_fr{0, 'f'}, win_en{0, 'e'}, mac{'m'};
  // The Windows English record of name 300 stands after the Macintosh and French ones, so taking
  // the first match would return the wrong text. Name 301 has just a Macintosh record.
  std::vector<gastrel::tt::NameRecord> records = {
      {mac, 1, 0, 0, 300}, {win_fr, 3, 1, 0x40C, 300}, {win_en, 3, 1, 1033, 300}, {mac, 1, 0, 0, 301},
  };
  EXPECT_EQ(name_bytes(records, 300), std::optional<std::string>("e"));
  // The raw form keeps both UTF-16 bytes; the length of 2 is given because the text starts with a
  // zero byte.
  EXPECT_EQ(raw_name_bytes(records, 300), std::optional<std::string>(std::string("\0e", 2)));
  EXPECT_EQ(name_bytes(records, 301), std::optional<std::string>("m"));
  EXPECT_EQ(name_bytes(records, 302), std::nullopt);
}

TEST(Variations, FontsWithoutVariations) {
  for (const std::string& path : {font_fixture("text-kern.ttf"), std::string(CANTARELL)}) {
    ScalableFont f = test::load(read_font(path), 16.0f);
    EXPECT_FALSE(has_variations(f)) << path;
    EXPECT_EQ(get_variation_names(f).error().message, "invalid argument") << path;
    EXPECT_EQ(get_variation_axes(f).error().message, "invalid argument") << path;
    EXPECT_EQ(getvarnames(f).error().message, "invalid argument") << path;
    const float one[] = {1.0f};
    EXPECT_EQ(set_variation_by_axes(f, one).error().message, "invalid argument") << path;
    // The refused calls above leave no half-filled metadata behind.
    EXPECT_FALSE(f.variation_metadata);
    // Number 0 reads no tables.
    EXPECT_TRUE(setvarname(f, 0)) << path;
  }
}

TEST(Variations, InterAgreesWithFontTools) {
  const Oracle o = oracle(INTER);
  ScalableFont f = test::load(read_font(INTER), 16.0f);
  ASSERT_FALSE(o.axes.empty());
  EXPECT_EQ(*get_variation_axes(f), o.axes);
  ASSERT_TRUE(ensure_variation_metadata(f));
  EXPECT_EQ(f.variation_metadata->instance_names, o.instances);
  // Keeps the first of each repeated name in font order, the rule get_variation_names follows;
  // sorting would break the comparison.
  std::vector<std::string> distinct;
  for (const auto& n : o.instances)
    if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
  EXPECT_EQ(*get_variation_names(f), distinct);
  EXPECT_EQ(*getvarnames(f), utf16(o.instances));
}

TEST(Variations, MetadataIsSharedPerThread) {
  const FontBytes bytes = read_font(font_fixture("named-instances.ttf"));
  ScalableFont a = test::load(bytes, 20.0f);
  // Equal bytes in another buffer find the same metadata in the cache.
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(*bytes);
  // Loading a filled the cache. The copy has another address, so a hit shows that the bytes are
  // compared and not the pointer; face index 1 of the same bytes is a miss.
  auto hit = cached_variation_metadata(*copy, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, *a.variation_metadata);
  EXPECT_FALSE(cached_variation_metadata(*copy, 1));
  // A variant is a fresh face at the default coordinates; after a named
  // instance it opens at that instance's face index.
  const float axes[] = {900.0f};
  ASSERT_TRUE(set_variation_by_axes(a, axes));
  auto b = font_variant_with_options(a, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->variation_metadata, a.variation_metadata);
  // The default "A" is 50 pixels wide at size 100, hence 10 at size 20; the weight of 900 set on a
  // did not carry over.
  EXPECT_EQ(*getlength(*b, "A"), 10.0f);
  ASSERT_TRUE(set_variation_by_name(a, "Bold"));
  auto c = font_variant_with_options(a, {});
  ASSERT_TRUE(c);
  // The named instance does carry over, because it is part of the face index the variant opens
  // with.
  EXPECT_EQ(c->index, 2u * 65536);
  EXPECT_EQ(*getlength(*c, "A"), *getlength(a, "A"));
}

}  // namespace
}  // namespace quarne::font
