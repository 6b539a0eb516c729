// PCF faces: the table of contents (with the overlong last table fonts in
// the wild declare), properties and their two error flavours, metrics,
// accelerators, bitmap counts, encodings and character sets, and every PCF
// font of the system's X11 font folders.
#include <filesystem>
#include <map>

#include "gastrel/font.h"
#include "support.h"

namespace pcf_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// Little-endian byte builder.
struct Le {
  // The writers append to this and return the builder, so calls chain. Values are cut to the width
  // written, which lets negative 16-bit metrics pass through as two's complement.
  ByteVec b;
  Le& u8(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
  Le& u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
  Le& u32(std::uint32_t v) { return u16(v).u16(v >> 16); }
  Le& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Le& zeros(std::size_t n) { b.resize(b.size() + n); return *this; }
};

// Overwrites four bytes in place; the vector must already reach at + 4.
void put_le32(ByteVec& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

struct Prop {
  std::string name;
  // When set, the record is written as a string and number is ignored; when empty, number is
  // stored as an integer property.
  std::optional<std::string> text;
  std::int32_t number = 0;
};

// A properties table; equal strings are stored once and shared by offset.
ByteVec properties(const std::vector<Prop>& props, std::uint32_t format = 0) {
  std::string area;
  std::map<std::string, std::uint32_t> at;
  const auto offset_of = [&](const std::string& s) {
    // The offset is the area's size before the string is appended. For a string seen before,
    // try_emplace leaves the old offset in place and nothing is added.
    auto [it, fresh] = at.try_emplace(s, area.size());
    if (fresh) area += s + '\0';
    return it->second;
  };
  Le t;
  t.u32(format).u32(props.size());
  for (const auto& p : props) {
    t.u32(offset_of(p.name)).u8(p.text ? 1 : 0).u32(p.text ? offset_of(*p.text) : std::uint32_t(p.number));
  }
  // Records are 9 bytes, so padding the count to a multiple of 4 also aligns the table: two
  // records take 18 bytes and get 2 more. The area is written after the loop because the loop is
  // what fills it.
  t.zeros((4 - props.size() % 4) % 4).u32(area.size()).text(area);
  return t.b;
}

// Ascent lands at offset 12 and descent at 16. The final resize either pads with zeros or cuts the
// table, so a size of 18 leaves half of the descent.
ByteVec accelerators(std::int32_t ascent, std::int32_t descent, std::uint32_t format = 0, std::size_t size = 48) {
  Le t;
  t.u32(format).zeros(8).u32(ascent).u32(descent);
  t.b.resize(size);
  return t.b;
}

struct Metric {
  std::int16_t lsb, rsb, width, ascent, descent;
};

// The first glyph gets the given metrics and the rest are zero. The count must be at least 1,
// because count - 1 is unsigned and would wrap at 0.
ByteVec metrics(std::uint32_t count, Metric first, std::uint32_t format = 0) {
  Le t;
  t.u32(format).u32(count);
  t.u16(first.lsb).u16(first.rsb).u16(first.width).u16(first.ascent).u16(first.descent).u16(0);
  t.zeros(12 * (count - 1));
  return t.b;
}

// Holds a format and a count with no offsets or pixels, which is enough for a face to open in
// these tests.
ByteVec bitmaps(std::uint32_t count) { return Le().u32(0).u32(count).b; }

// Indices start at offset 14 and run row by row, with the columns of one row next to each other.
// The list should hold columns x rows entries; a shorter one makes a truncated table.
ByteVec encodings(std::uint16_t first_col, std::uint16_t last_col, std::uint16_t first_row, std::uint16_t last_row,
                  const std::vector<std::uint16_t>& indices) {
  Le t;
  t.u32(0).u16(first_col).u16(last_col).u16(first_row).u16(last_row).u16(0);
  for (auto i : indices) t.u16(i);
  return t.b;
}

struct Table {
  std::uint32_t type;
  ByteVec bytes;
};

// A PCF file laying the tables out in the order given.
ByteVec pcf_of(const std::vector<Table>& tables) {
  Le f;
  f.u8(1).text("fcp").u32(tables.size());
  // Tables start right after the 8-byte header and the 16-byte directory entries, and follow one
  // another without gaps. With five tables the first begins at 8 + 5 x 16 = 88.
  std::uint32_t at = 8 + 16 * tables.size();
  for (const auto& t : tables) {
    // The directory repeats the format word that opens the table, or 0 for a table too short to
    // have one.
    const std::uint32_t format = t.bytes.size() >= 4 ? le32_at(t.bytes, 0) : 0;
    f.u32(t.type).u32(format).u32(t.bytes.size()).u32(at);
    at += t.bytes.size();
  }
  for (const auto& t : tables) f.b.insert(f.b.end(), t.bytes.begin(), t.bytes.end());
  return f.b;
}

const std::vector<Prop> TINY_PROPS = {
    {"FAMILY_NAME", "Tiny"}, {"CHARSET_REGISTRY", "ISO10646"}, {"CHARSET_ENCODING", "1"}, {"PIXEL_SIZE", {}, 10}};

// Three glyphs for A, B and C in a 6 x 10 cell.
std::vector<Table> tiny_tables() {
  return {{1, properties(TINY_PROPS)},
          {2, accelerators(8, 2)},
          {4, metrics(3, {0, 5, 6, 8, 2})},
          {8, bitmaps(3)},
          {32, encodings(0x41, 0x43, 0, 0, {0, 1, 2})}};
}

// A type that is not in the list changes nothing. Types must be unique, since the bytes are moved
// into the first match.
void replace(std::vector<Table>& tables, std::uint32_t type, ByteVec bytes) {
  for (auto& t : tables) {
    if (t.type == type) t.bytes = std::move(bytes);
  }
}

// Flattens the character map into (code, glyph) pairs. Groups are expected to cover a single code,
// because just the start of a group is recorded.
std::vector<std::pair<std::uint32_t, std::uint32_t>> mapping(const Font& f) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& groups = f.data->cmap.format12.at(0);
  for (std::size_t i = 0; i < groups.startCharCode.size(); ++i) {
    EXPECT_EQ(groups.startCharCode[i], groups.endCharCode[i]);
    out.emplace_back(groups.startCharCode[i], groups.glyphID[i]);
  }
  return out;
}

TEST(Pcf, TinyFontOpens) {
  auto f = Font::memory_face(pcf_of(tiny_tables()), 0, 40);
  ASSERT_TRUE(f) << f.error().display();
  const FaceInfo info = f->face_info();
  EXPECT_EQ(info.family_name, "Tiny");
  EXPECT_EQ(info.format, "PCF");
  // Glyph 0 is added in front of the three in the file, which is why A maps to glyph 1. The em is
  // the font's ascent plus descent, 8 + 2 = 10, and the 40 passed to memory_face leaves the 6 x 10
  // strike as it is.
  EXPECT_EQ(info.num_glyphs, 4);
  EXPECT_EQ(info.units_per_em, 10);
  EXPECT_EQ(info.face_flags, FACE_FLAG_FIXED_SIZES | FACE_FLAG_HORIZONTAL);
  EXPECT_EQ(f->size_metrics.x_ppem, 6);
  EXPECT_EQ(f->size_metrics.y_ppem, 10);
  EXPECT_EQ(mapping(*f), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x41, 1}, {0x42, 2}, {0x43, 3}}));
  EXPECT_EQ(f->data->cmap.records.at(0).platformID, 3);
  ASSERT_EQ(f->properties.size(), 4u);
  EXPECT_EQ(std::get<std::int32_t>(f->properties[3].value), 10);
  EXPECT_STREQ(f->properties[0].c_string(), "Tiny");
  EXPECT_EQ(error_text(Font::memory_face(pcf_of(tiny_tables()), 1, 40)),
            "Invalid TrueType font: face index 1 out of range for 1 face(s)");
}

TEST(Pcf, TableOfContents) {
  const std::string S = "Invalid TrueType font: PCF stream operation: ";
  const ByteVec good = pcf_of(tiny_tables());
  // Twelve tables need a directory of 8 + 12 x 16 = 200 bytes. Padded to 200 the directory is
  // complete but its zero entries point at the file header; padded to 150 the directory itself is
  // cut.
  ByteVec count12 = Le().u8(1).text("fcp").u32(12).b;
  ByteVec before_dir = good, past_data = good, overlap = good;
  put_le32(before_dir, 8 + 12, 40);  // first table inside the 88-byte directory
  put_le32(past_data, 8 + 12, 4096);
  // Entry 1 starts at 8 + 16 and its offset field is 12 bytes further in. Moving that offset back
  // by one makes the table share the last byte of the first.
  put_le32(overlap, 16 + 8 + 12, le32_at(overlap, 16 + 8 + 12) - 1);  // second table a byte early
  // An extra table of an unread type declared 52 bytes longer than the file.
  auto tables = tiny_tables();
  tables.push_back({256, accelerators(0, 0, 0x100, 100)});
  ByteVec overlong = pcf_of(tables);
  // Removes 52 of the last table's 100 bytes while its directory entry still says 100. The face
  // must open regardless.
  overlong.resize(overlong.size() - 52);

  const std::vector<std::pair<ByteVec, std::string>> cases = {
      {Le().u8(1).text("fcp").u8(0).u8(0).u8(0).b, S + "table count"},
      {Le().u8(1).text("fcp").u32(0).b, "PCF stream has no table records"},
      {[&] { ByteVec b = count12; b.resize(200); return b; }(), S + "table outside stream"},
      {[&] { ByteVec b = count12; b.resize(150); return b; }(), S + "truncated table directory"},
      {before_dir, S + "table outside stream"},
      {past_data, S + "table outside stream"},
      {overlap, S + "overlapping tables"},
      {overlong, "<ok>"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_text(Font::memory_face(bytes, 0, 12)), text) << text;
}

TEST(Pcf, Properties) {
  // Unread property tables leave the family to its default.
  auto tables = tiny_tables();
  // An unsupported property format is not an error: the face opens without properties and its
  // family falls back to "PCF".
  replace(tables, 1, properties(TINY_PROPS, 0x100));
  auto f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->properties.empty());
  EXPECT_EQ(f->family_name, "PCF");

  // A record whose name lies past the strings: the flavour depends on whether the table is the file's last.
  ByteVec bad = properties(TINY_PROPS);
  // Byte 17 is the low byte of the second record's name offset, after 8 header bytes and one
  // 9-byte record. It becomes 127, beyond the 73 bytes of strings.
  bad[8 + 9] = 0x7F;
  tables = tiny_tables();
  replace(tables, 1, bad);
  EXPECT_EQ(error_text(Font::memory_face(pcf_of(tables), 0, 12)),
            "Invalid TrueType font: PCF stream operation: property name string");
  // Moves the properties from first to last place, so the same bad offset is now reported as an
  // unknown file format instead of an invalid font.
  std::rotate(tables.begin(), tables.begin() + 1, tables.end());
  EXPECT_EQ(error_text(Font::memory_face(pcf_of(tables), 0, 12)),
            "Unknown file format: invalid PCF: property name string");

  // 300 records keep the first 256; texts pointing at one string share it.
  std::vector<Prop> many;
  for (int i = 0; i < 300; ++i) many.push_back({"NOTE", "shared text"});
  tables = tiny_tables();
  replace(tables, 1, properties(many));
  f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_EQ(f->properties.size(), 256u);
  EXPECT_EQ(f->properties[255].text()->view(), "shared text");
  // Comparing pointers, not text, shows that the string is stored once for all the records.
  EXPECT_EQ(f->properties[0].c_string(), f->properties[255].c_string());
  EXPECT_EQ(f->properties[0].name.c_str(), f->properties[255].name.c_str());
}

TEST(Pcf, MetricsAcceleratorsBitmapsAndEncodings) {
  const std::string I = "Unknown file format: invalid PCF: ";
  struct Case {
    std::uint32_t type;
    ByteVec bytes;
    std::string text;
  };
  // Each entry replaces one table of a font that otherwise opens, so the text can be traced to
  // that table. Three metrics need 36 bytes where 30 are given, for example, and three columns
  // need three indices where two are given.
  const std::vector<Case> cases = {
      {4, metrics(3, {0, 5, 6, 8, 2}, 0x200), I + "unsupported metrics format"},
      {4, Le().u32(0).u32(3).zeros(30).b, I + "truncated metrics"},
      {4, Le().u32(0).u32(0).b, I + "metric count out of range"},
      // Ink bounds (0x100) are the form most fonts use; 0x200 is not known.
      {2, accelerators(8, 2, 0x10E), "<ok>"},
      {2, accelerators(8, 2, 0x200), I + "unsupported accelerators format"},
      {2, accelerators(8, 2, 0, 40), I + "truncated accelerators"},
      {2, accelerators(8, 2, 0, 18), I + "font descent"},
      {8, bitmaps(2), I + "bitmap and metric counts differ"},
      {32, encodings(0x41, 0x40, 0, 0, {}), I + "encoding bounds"},
      {32, encodings(0x41, 0x43, 0, 0, {0, 1}), I + "truncated encodings"},
      {32, Le().u32(0).u16(0).u16(0).b, I + "first encoding row"},
      {64, {}, I + "required table missing"},  // stands in for the encodings
  };
  for (const auto& c : cases) {
    auto tables = tiny_tables();
    if (c.type == 64) {
      // Giving the encodings another type keeps the file layout valid while leaving the font
      // without a required table.
      tables.back().type = 64;
    } else {
      replace(tables, c.type, c.bytes);
    }
    EXPECT_EQ(error_text(Font::memory_face(pcf_of(tables), 0, 12)), c.text) << c.text;
  }

  // Compressed metrics: bytes biased by 128.
  auto tables = tiny_tables();
  Le compressed;
  // The first glyph decodes to lsb -1, rsb 7, width 7, ascent 9 and descent 3. The ten zero bytes
  // are two more glyphs whose fields all decode to -128, yet the expected x_min of -1 comes from
  // the first glyph.
  compressed.u32(0x100).u16(3).u8(128 - 1).u8(128 + 7).u8(128 + 7).u8(128 + 9).u8(128 + 3).zeros(10);
  replace(tables, 4, compressed.b);
  auto f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->data->head.units_per_em, 12);   // ascent 9 + descent 3 beats 8 + 2
  EXPECT_EQ(f->data->hhea.advanceWidthMax, 8);  // rsb - lsb beats the width
  EXPECT_EQ(f->data->head.x_min, -1);

  // 70,000 metrics count as 65,534 glyphs, and the bitmaps must say as many.
  tables = tiny_tables();
  replace(tables, 4, metrics(70000, {0, 5, 6, 8, 2}));
  replace(tables, 8, bitmaps(70000));
  f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f) << f.error().display();
  // The 65,534 glyphs kept plus glyph 0 make 65,535, the largest value a 16-bit count can hold.
  EXPECT_EQ(f->data->maxp.numGlyphs, 65535);
  replace(tables, 8, bitmaps(65533));
  EXPECT_EQ(error_text(Font::memory_face(pcf_of(tables), 0, 12)), I + "bitmap and metric counts differ");

  // No glyph (0xFFFF) and an index equal to the count map nothing; index 0 is glyph 1.
  tables = tiny_tables();
  // With three glyphs, 0x41 has no glyph, 0x42 has index 3, one past the last valid index, and
  // 0x43 has index 0, so a single pair remains.
  replace(tables, 32, encodings(0x41, 0x43, 0, 0, {0xFFFF, 3, 0}));
  f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f);
  EXPECT_EQ(mapping(*f), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x43, 1}}));
  // Two-byte codes: row x 256 + column.
  replace(tables, 32, encodings(0x20, 0x21, 1, 2, {0, 1, 2, 0xFFFF}));
  f = Font::memory_face(pcf_of(tables), 0, 12);
  ASSERT_TRUE(f);
  EXPECT_EQ(mapping(*f),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x120, 1}, {0x121, 2}, {0x220, 3}}));
}

TEST(Pcf, CharacterSets) {
  struct Case {
    Prop registry, encoding;
    bool unicode;
  };
  // ISO8859 counts as Unicode with encoding "1" but not "15". The ISO10646 registry matches in
  // lower case and with any encoding tried here, while "IRV" must be in capitals. A registry
  // stored as an integer does not match, even with the value 10646.
  const std::vector<Case> cases = {
      {{"CHARSET_REGISTRY", "ISO8859"}, {"CHARSET_ENCODING", "1"}, true},
      {{"CHARSET_REGISTRY", "ISO8859"}, {"CHARSET_ENCODING", "15"}, false},
      {{"CHARSET_REGISTRY", "iso10646"}, {"CHARSET_ENCODING", "anything"}, true},
      {{"CHARSET_REGISTRY", "ISO646.1991"}, {"CHARSET_ENCODING", "IRV"}, true},
      {{"CHARSET_REGISTRY", "ISO646.1991"}, {"CHARSET_ENCODING", "irv"}, false},
      {{"CHARSET_REGISTRY", {}, 10646}, {"CHARSET_ENCODING", "1"}, false},
  };
  for (const auto& c : cases) {
    auto tables = tiny_tables();
    replace(tables, 1, properties({c.registry, c.encoding}));
    auto f = Font::memory_face(pcf_of(tables), 0, 12);
    ASSERT_TRUE(f);
    const auto& rec = f->data->cmap.records.at(0);
    // Unicode sets are recorded as platform 3, encoding 1, and the others as 0 and 0.
    EXPECT_EQ(rec.platformID, c.unicode ? 3 : 0) << c.registry.text.value_or("integer");
    EXPECT_EQ(rec.encodingID, c.unicode ? 1 : 0);
  }
}

// The encodings table of a PCF file as (code, glyph) pairs, glyphs numbered from 1.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pcf_encodings(const ByteVec& f, std::uint32_t glyphs) {
  // Reads the file directly, without the library, so the result can serve as an independent check
  // on the loaded character map.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < le32_at(f, 4); ++i) {
    if (le32_at(f, 8 + 16 * i) != 32) continue;
    const std::size_t at = le32_at(f, 8 + 16 * i + 12);
    // Bit 4 of the format selects big-endian data. The format word itself is read as
    // little-endian, which is why it can be tested before the order is known.
    const bool big = le32_at(f, at) & 4;
    const auto u16 = [&](std::size_t o) { return big ? be16_at(f, at + o) : le16_at(f, at + o); };
    std::size_t o = 14;
    for (std::uint32_t r = u16(8); r <= u16(10); ++r) {
      // The offset advances with the column even when a cell is skipped, so later codes stay
      // matched to their indices.
      for (std::uint32_t c = u16(4); c <= u16(6); ++c, o += 2) {
        if (u16(o) < glyphs) out.emplace_back(r * 256 + c, u16(o) + 1);
      }
    }
  }
  return out;
}

TEST(PcfFonts, EveryX11FontOpens) {
  if (!std::filesystem::exists(X11_FONT_DIR)) GTEST_SKIP() << "xfonts-base is not installed";
  std::size_t opened = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(X11_FONT_DIR)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".pcf.gz")) continue;
    // Fonts are installed compressed, so gzip unpacks them first. The quotes keep spaces in the
    // path from splitting the shell argument.
    const ByteVec bytes = command_bytes("gzip -dc '" + path + "'");
    auto f = Font::memory_face(bytes, 0, 12);
    // The streamed message is evaluated on failure alone, so error() is not called on a face that
    // opened.
    EXPECT_TRUE(f) << path << ": " << f.error().display();
    opened += f.has_value();
  }
  // The loop would also pass on an empty folder; the minimum count makes sure that fonts were
  // really opened.
  EXPECT_GE(opened, 409u);

  const ByteVec fixed = x11_font("misc/6x13");
  auto f = Font::memory_face(fixed, 0, 12);
  ASSERT_TRUE(f) << f.error().display();
  const FaceInfo info = f->face_info();
  EXPECT_EQ(info.family_name, "Fixed");
  EXPECT_EQ(info.format, "PCF");
  EXPECT_EQ(info.num_glyphs, 4122);
  EXPECT_EQ(info.units_per_em, 13);
  EXPECT_EQ(info.face_flags, 0x12u);
  ASSERT_EQ(f->data->cmap.records.size(), 1u);
  EXPECT_EQ(f->data->cmap.records[0].platformID, 3);
  EXPECT_EQ(f->data->cmap.records[0].encodingID, 1);
  EXPECT_EQ(f->data->cmap.records[0].format, 12);
  // The face's count includes the added glyph 0, so one is subtracted to get the number of glyphs
  // in the file.
  EXPECT_EQ(mapping(*f), pcf_encodings(fixed, info.num_glyphs - 1));
  // The vertical values are in 1/64 pixel: 704 is 11 pixels, -128 is -2, and 832 is 13, which
  // agrees with the y_ppem of 13.
  const SizeMetrics& m = f->size_metrics;
  EXPECT_EQ(std::make_tuple(m.x_ppem, m.y_ppem, m.ascender, m.descender, m.height, m.max_advance),
            std::make_tuple(6, 13, 704, -128, 832, 192));
}

}  // namespace
}  // namespace pcf_test
