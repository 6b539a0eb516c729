/*
 * Checks how the 'name' table is parsed and how one text is chosen among records of several
 * platforms and languages. Rec values are laid out by name_table, parsed by tt::parse_name, and
 * then inspected as records or as the family, style and PostScript names derived from them. Tests
 * that patch bytes by position depend on the layout name_table produces: a 6-byte header, 12 bytes
 * per record, then the strings. The last tests cover the text of variation coordinates, the
 * shortening of long variation names, and the sharing of a single table copy between records.
 */
#include "gastrel/tt/name.h"
#include "support.h"

namespace name_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// The bytes are stored as given, so the caller must encode them to suit the platform: utf16 for
// platforms 0, 3 and 4 here, ascii for platform 1.
struct Rec {
  std::uint16_t platform, encoding, language, name_id;
  ByteVec bytes;
};

// Puts a zero byte before each character, which gives big-endian UTF-16 for plain ASCII input.
ByteVec utf16(std::string_view s) {
  ByteVec b;
  for (char c : s) b.insert(b.end(), {0, std::uint8_t(c)});
  return b;
}
ByteVec ascii(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// A format 0 'name' table holding the records' strings in order.
ByteVec name_table(const std::vector<Rec>& recs) {
  Be b;
  const auto n = std::uint32_t(recs.size());
  b.u16(0).u16(n).u16(6 + 12 * n);
  // Record offsets count from the start of the string area, not of the table, so the first string
  // has offset 0.
  std::uint32_t off = 0;
  for (const auto& r : recs) {
    b.u16(r.platform).u16(r.encoding).u16(r.language).u16(r.name_id).u16(std::uint32_t(r.bytes.size())).u16(off);
    off += std::uint32_t(r.bytes.size());
  }
  for (const auto& r : recs) b.b.insert(b.b.end(), r.bytes.begin(), r.bytes.end());
  return b.b;
}

std::vector<tt::NameRecord> records_of(const ByteVec& table) {
  // Tables stay here for the rest of the run, so records from one call remain usable after later
  // calls.
  static std::vector<tt::NameTable> keep;  // the records point into their table
  keep.push_back(tt::parse_name(table).value());
  return keep.back().records;
}

TEST(Name, HeaderErrors) {
  EXPECT_EQ(error_text(tt::parse_name(ByteVec(5, 0))), "Invalid TrueType font: name table too short (need 6 bytes)");
  ByteVec two = name_table({{3, 1, 0x409, 1, {}}, {3, 1, 0x409, 2, {}}});
  // Two records end at 6 + 2 x 12 = 30, so 29 bytes cut the second one.
  two.resize(29);
  EXPECT_EQ(error_text(tt::parse_name(two)), "Invalid TrueType font: name table: records overflow data");
  Be f1;
  f1.u16(1).u16(0).u16(8);
  EXPECT_EQ(error_text(tt::parse_name(f1.b)), "Invalid TrueType font: name table: language-tag count missing");
  // Format 1 continues with a tag count. Here it promises one tag, but a single length word
  // follows instead of the length and offset pair.
  f1.u16(1).u16(2);
  EXPECT_EQ(error_text(tt::parse_name(f1.b)), "Invalid TrueType font: name table: language-tag records overflow data");
}

TEST(Name, RecordsOutsideTheStringAreaAreDropped) {
  ByteVec t = name_table({{3, 1, 0x409, 1, utf16("Fam")}, {3, 1, 0x409, 2, utf16("Sty")}});
  auto table = tt::parse_name(t);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->records.size(), 2u);
  EXPECT_EQ(table->family, "Fam");
  EXPECT_EQ(table->style, "Sty");
  Be moved;
  moved.b = t;
  moved.put16(4, 6);  // string area starts inside the records
  EXPECT_EQ(tt::parse_name(moved.b)->records.size(), 0u);
  // The table is 42 bytes: 30 of header and records, then two 6-byte strings. Moving the string
  // area to 32 leaves the first string at 32 to 38, but puts the second at 38 to 44.
  moved.put16(4, 30 + 2);  // the second string runs past the end
  EXPECT_EQ(tt::parse_name(moved.b)->records.size(), 1u);
}

TEST(Name, LanguageTagRecordsOfFormat1) {
  Be b;
  b.u16(1).u16(2).u16(40);
  b.u16(3).u16(1).u16(0x8000).u16(1).u16(4).u16(0);  // language tag 0
  b.u16(3).u16(1).u16(0x8001).u16(2).u16(4).u16(0);  // language tag 1 is empty: dropped
  b.u16(2).u16(4).u16(0).u16(0).u16(0);             // tags: "en", then an empty one
  ASSERT_EQ(b.b.size(), 40u);
  // These four bytes at offset 40 serve both as the text of tag 0 and as the family name of the
  // first record, since both give length 4 and offset 0.
  b.u16('e').u16('n');
  auto table = tt::parse_name(b.b);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->language_tags.size(), 2u);
  EXPECT_EQ(tt::decode_utf16be_bytes(table->language_tags[0]), "en");
  EXPECT_TRUE(table->language_tags[1].empty());
  ASSERT_EQ(table->records.size(), 1u);
  EXPECT_EQ(table->family, "en");
  EXPECT_EQ(table->format, 1);
}

TEST(Name, RecordSelection) {
  const Rec mac{1, 0, 0, 1, ascii("Mac\xA5Name")};
  const Rec japanese{3, 1, 0x411, 1, utf16("Japanese")};
  const Rec english{3, 1, 0x409, 1, utf16("English")};
  // A Mac record beats a Japanese Windows one, an English Windows record beats both, and Japanese
  // is used when it stands alone. The Mac byte 0xA5 is outside ASCII and becomes '?'.
  EXPECT_EQ(tt::name_string_from_records(records_of(name_table({mac, japanese})), 1), "Mac?Name");
  EXPECT_EQ(tt::name_string_from_records(records_of(name_table({mac, japanese, english})), 1), "English");
  EXPECT_EQ(tt::name_string_from_records(records_of(name_table({japanese})), 1), "Japanese");
  EXPECT_EQ(tt::name_string_from_records(records_of(name_table({{0, 3, 0, 1, utf16("Uni")}, {4, 0, 0, 1, utf16("Custom")}})), 1), "Uni");
  EXPECT_EQ(tt::name_string_from_records(records_of(name_table({mac})), 2), std::nullopt);
  const ByteVec cafe = {0x00, 0x43, 0x00, 0x61, 0x00, 0x66, 0x00, 0xE9};
  EXPECT_EQ(tt::decode_utf16be_bytes(cafe), "Caf?");
  // A zero code unit ends the text, so the "B" and the odd last byte do not appear.
  EXPECT_EQ(tt::decode_utf16be_bytes(ByteVec{0x00, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), "A");
}

TEST(Name, PostScriptName) {
  // Name 6 loses spaces, slashes, brackets and parentheses. If nothing is left of the Windows
  // record, the Mac one is tried, and if that is empty too there is no name. An English record
  // wins over an earlier Japanese one.
  auto ps = [](std::vector<Rec> recs) { return tt::parse_name(name_table(recs)).value().postscript_name; };
  EXPECT_EQ(ps({{3, 1, 0x409, 6, utf16("My Font/Bold")}}), "MyFontBold");
  EXPECT_EQ(ps({{3, 1, 0x409, 6, utf16(" ")}, {1, 0, 0, 6, ascii("Mac[Name]")}}), "MacName");
  EXPECT_EQ(ps({{3, 1, 0x411, 6, utf16("First")}, {3, 1, 0x409, 6, utf16("Second")}}), "Second");
  EXPECT_EQ(ps({{1, 0, 0, 6, ascii("()")}}), std::nullopt);
}

TEST(Name, FamilyAndStyleRules) {
  const auto recs = records_of(name_table({{3, 1, 0x409, 1, utf16("Family")}, {3, 1, 0x409, 2, utf16("Style")},
                                           {3, 1, 0x409, 16, utf16("Typo")}, {3, 1, 0x409, 21, utf16("Wws")},
                                           {3, 1, 0x409, 17, utf16("TypoStyle")}}));
  // With true, name 16 is taken over 1 and 17 over 2. With false, name 21 comes before both other
  // family names. An empty list gives the fixed defaults.
  EXPECT_EQ(tt::family_name(recs, true), "Typo");
  EXPECT_EQ(tt::family_name(recs, false), "Wws");
  EXPECT_EQ(tt::subfamily_name(recs, true), "TypoStyle");
  EXPECT_EQ(tt::subfamily_name({}, false), "Regular");
  EXPECT_EQ(tt::family_name({}, false), "Unknown");
  const auto table = tt::parse_name(name_table({}));
  EXPECT_EQ(table->family, "Unknown");
  EXPECT_EQ(table->style, "Regular");
}

TEST(Name, DejaVuSans) {
  const ByteVec font = read_file(DEJAVU_SANS);
  auto table = tt::parse_name(table_of(font, "name"));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->family, "DejaVu Sans");
  EXPECT_EQ(table->style, "Book");
  EXPECT_EQ(table->postscript_name, "DejaVuSans");
}

TEST(Name, CoordinateText) {
  // Values are 16.16 fixed point, and each text is a short decimal that rounds back to its value:
  // .0001 x 65536 = 6.55, which rounds to 7. There is no zero before the point. INT32_MIN is
  // included because its negation does not fit in 32 bits.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0"},          {0x8000, ".5"},  {0x4CCD, ".3"}, {0x5555, ".33333"}, {0x7FFF, ".49998"},
      {7, ".0001"},      {1, ".00002"},   {0x18000, "1.5"}, {-0x8000, "-.5"}, {700 << 16, "700"},
      {0x578000, "87.5"}, {INT32_MIN, "-32768"}};
  for (auto [v, text] : cases) EXPECT_EQ(tt::variation_coordinate_text(v), text) << v;
}

// Hashes from PyPI mmh3: hash_bytes(candidate + b"\0", seed=123456789, x64arch=False).
TEST(Name, LongVariationNamesAreHashed) {
  // "DemoSans-" has 9 characters, so 117 more make 126, the longest name left alone here. One more
  // character switches to the prefix, a hyphen, 32 hex digits and "...".
  const std::string c126 = "DemoSans-" + std::string(117, 'x');
  EXPECT_EQ(tt::limit_variation_postscript_name("DemoSans", c126), c126);
  EXPECT_EQ(tt::limit_variation_postscript_name("DemoSans", "DemoSans-" + std::string(118, 'x')),
            "DemoSans-92F453D0E084B8EC8DB801418221F6CB...");
  EXPECT_EQ(tt::limit_variation_postscript_name("DemoSans", "DemoSans-" + std::string(200, 'y')),
            "DemoSans-B8E56CC61078CCC1D66997366CFCB92C...");
}

// Ten thousand records over one 60,000-byte string cost one copy of the
// table, not one per record.
TEST(Name, RecordsShareOneCopyOfTheTable) {
  Be b;
  const std::uint32_t n = 10000;
  const std::uint32_t strings = 6 + 12 * n;
  // The header's string offset is 16 bits wide and cannot hold 120006, where the strings begin. It
  // is set to 65535 and the records add the remaining 120006 - 65535 = 54471, which does fit.
  b.u16(0).u16(n).u16(0xFFFF);
  for (std::uint32_t i = 0; i < n; ++i) b.u16(3).u16(1).u16(0x409).u16(1).u16(60000).u16(strings - 0xFFFF);
  b.zeros(60000);
  auto table = tt::parse_name(b.b);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->records.size(), n);
  // Equal pointers show that the records view the same bytes; equal sizes would not rule out
  // separate copies.
  EXPECT_EQ(table->records.front().bytes.data(), table->records.back().bytes.data());
  EXPECT_EQ(table->storage->size(), b.b.size());
}

}  // namespace
}  // namespace name_test
