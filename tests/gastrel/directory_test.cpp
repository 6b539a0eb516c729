#include "gastrel/font.h"
#include "support.h"

namespace directory_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// An offset table with the given records (tag, offset, length), then extra bytes.
Be sfnt(std::uint32_t version, std::initializer_list<tt::TableRecord> records, std::size_t extra = 0) {
  Be b;
  b.u32(version).u16(std::uint32_t(records.size())).u16(0).u16(0).u16(0);
  for (const auto& r : records) b.u32(r.tag).u32(0).u32(r.offset).u32(r.length);
  return b.zeros(extra);
}

TEST(Directory, HeaderErrors) {
  Be ttc11;
  ttc11.text("ttcf").zeros(7);
  Be short11;
  short11.u32(0x00010000).zeros(7);
  Be two_in_40 = sfnt(0x00010000, {});
  two_in_40.put16(4, 2);
  two_in_40.zeros(40 - two_in_40.b.size());
  const std::pair<ByteVec, const char*> cases[] = {
      {ByteVec{0, 1, 0}, "Invalid TrueType font: data too short for SFNT header"},
      {ttc11.b, "Invalid TrueType font: TTC header too short (need 12 bytes)"},
      {short11.b, "Invalid TrueType font: data too short for offset table (need 12 bytes)"},
      {two_in_40.b, "Invalid TrueType font: data too short for 2 table records"},
      {sfnt(0x00010000, {}).b, "SFNT stream has no table records"},
      {sfnt(tt::make_tag("true"), {{1, 2, 3}}).b, "Invalid TrueType font: unknown sfVersion: 0x74727565"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(error_text(tt::resolve_face_index(data, 0)), text);
  EXPECT_EQ(error_text(tt::parse_table_directory_at(short11.b, 12)), "Invalid TrueType font: font offset out of range");
}

TEST(Directory, RecordsInFileOrderWithDuplicates) {
  const Be b = sfnt(0x4F54544F, {{tt::make_tag("head"), 100, 0}, {tt::make_tag("cmap"), 5, 6},
                                 {tt::make_tag("head"), 0xFFFFFFF0, 54}});
  auto dir = tt::parse_table_directory_at(b.b, 0);
  ASSERT_TRUE(dir);
  const std::vector<tt::TableRecord> want = {
      {0x68656164, 100, 0}, {0x636D6170, 5, 6}, {0x68656164, 0xFFFFFFF0, 54}};
  EXPECT_EQ(*dir, want);
  EXPECT_EQ(tt::resolve_face_index(b.b, 0).value(), 0u);
  EXPECT_EQ(error_text(tt::resolve_face_index(b.b, 1)), "Invalid TrueType font: face index 1 out of range for 1 face(s)");
}

TEST(Directory, CollectionOffsets) {
  Be ttc;
  ttc.text("ttcf").u32(0x00010000).u32(3).u32(100).u32(200).u32(300);
  EXPECT_EQ(tt::resolve_face_index(ttc.b, 2).value(), 300u);
  EXPECT_EQ(error_text(tt::resolve_face_index(ttc.b, 3)), "Invalid TrueType font: face index 3 out of range for 3 face(s)");
  // The size check comes before any offset is read.
  ttc.put32(8, 4);
  EXPECT_EQ(error_text(tt::resolve_face_index(ttc.b, 0)), "Array allocation size too large");
  ttc.put32(8, 0xFFFFFFFF);
  EXPECT_EQ(error_text(tt::resolve_face_index(ttc.b, 0)), "Array allocation size too large");
  ttc.put32(8, 0);
  EXPECT_EQ(error_text(tt::resolve_face_index(ttc.b, 0)), "Invalid TrueType font: face index 0 out of range for 0 face(s)");
}

Font face_over(const Be& bytes, FaceKind::Variant kind = FaceKind::Sfnt) {
  auto data = std::make_shared<FontData>();
  data->font_bytes = bytes.b;
  data->table_records = tt::parse_table_directory_at(bytes.b, 0).value_or(std::vector<tt::TableRecord>{});
  return Font(std::move(data), FaceKind{kind});
}

TEST(Directory, LoadSfntTable) {
  const std::uint32_t HEAD = tt::make_tag("head");
  Be b = sfnt(0x00010000, {{HEAD, 0, 0}, {HEAD, 76, 4}, {tt::make_tag("cmap"), 78, 5},
                           {tt::make_tag("COLR"), 0xFFFFFFFF, 2}},
              4);
  b.put32(76, 0xCAFEF00D);
  const Font font = face_over(b);
  EXPECT_EQ(error_text(font.load_sfnt_table(HEAD)), "Invalid TrueType font: SFNT table 0x68656164 not found");
  EXPECT_EQ(error_text(font.load_sfnt_table(tt::make_tag("cmap"))), "Invalid TrueType font: SFNT table read exceeds data");
  EXPECT_EQ(error_text(font.load_sfnt_table(tt::make_tag("COLR"))), "Invalid TrueType font: SFNT table read exceeds data");
  EXPECT_EQ(error_text(font.load_sfnt_table(tt::make_tag("kern"))), "Invalid TrueType font: SFNT table 0x6B65726E not found");
  Be moved = b;
  moved.put32(12 + 8, 76);
  moved.put32(12 + 12, 4);
  EXPECT_EQ(face_over(moved).load_sfnt_table(HEAD).value(), (ByteVec{0xCA, 0xFE, 0xF0, 0x0D}));
  for (auto kind : {FaceKind::Type1, FaceKind::Type42, FaceKind::Bdf}) {
    EXPECT_EQ(error_text(face_over(moved, kind).load_sfnt_table(HEAD)), "Invalid TrueType font: face is not SFNT");
  }
}

TEST(Directory, ClonesShareTheParsedData) {
  const Font a = face_over(sfnt(0x00010000, {{1, 0, 0}}));
  const Font b = a.clone();
  EXPECT_EQ(a.data.get(), b.data.get());
}

}  // namespace
}  // namespace directory_test
