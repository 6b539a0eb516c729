// Windows FNT resources and PFR files: opened for names, metrics and
// kerning, never for glyph images.
#include <string>

#include "gastrel/glyph/face.h"
#include "support.h"

namespace winfnt_pfr_test {

using namespace gastrel;
using gastrel_test::Be;
using gastrel_test::ByteVec;
using gastrel_test::error_text;

namespace {

// Builds a small FNT resource in memory: a zeroed header of the given length with a few fields
// patched in, then the face name and its terminating zero. With the defaults that is 118 + 4 + 1 =
// 123 bytes. Tests change further fields through put16 and put32, or resize b directly, before
// opening it.
struct Fnt {
  ByteVec b;
  explicit Fnt(std::uint16_t version = 0x0200, std::size_t header = 118, std::string name = "Test") {
    b.assign(header, 0);
    put16(0, version);
    put16(88, 13);  // dfPixHeight
    put16(74, 10);  // dfAscent
    // First and last character codes; 32 to 126 inclusive gives the 95 glyphs that the first test
    // expects.
    b[95] = 32;
    b[96] = 126;
    // The name offset equals the header length because the name is appended straight after the
    // header.
    put32(105, static_cast<std::uint32_t>(header));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    // The total size is written last since it has to include the name and its zero byte. A later
    // resize of b leaves this field at the old value.
    put32(2, static_cast<std::uint32_t>(b.size()));
  }
  // Stores the low 16 bits of v in little-endian order, whatever the alignment of the offset. The
  // index is not checked, so at + 1 must lie inside b.
  void put16(std::size_t at, std::uint32_t v) { b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8); }
  void put32(std::size_t at, std::uint32_t v) { put16(at, v), put16(at + 2, v >> 16); }
};

// The first FNT resource of a Windows FON executable, found through its NE resource table.
ByteVec first_fnt_resource(const ByteVec& fon) {
  // The reads go through at(), so a malformed executable raises std::out_of_range instead of
  // reading outside the buffer.
  auto u16 = [&](std::size_t at) { return std::uint32_t(fon.at(at) | (fon.at(at + 1) << 8)); };
  // The 32-bit value at 0x3C locates the NE header, and the word at 0x24 of that header locates
  // the resource table relative to the header itself, hence the addition of ne.
  const std::size_t ne = u16(0x3C) | (u16(0x3E) << 16);
  std::size_t p = ne + u16(ne + 0x24);
  // The table opens with an alignment shift. Resource offsets and lengths are stored in units of 1
  // << shift, so with a shift of 4 a stored 0x20 means byte 0x200.
  const std::uint32_t shift = u16(p);
  p += 2;
  // Each type block is an 8-byte head followed by count entries of 12 bytes, and a zero type ends
  // the list. Both steps of p are needed to land on the next block.
  while (u16(p) != 0) {
    const std::uint32_t type = u16(p), count = u16(p + 2);
    p += 8;
    // The high bit marks an integer type id, and 8 is the Windows resource type for a font.
    if (type == 0x8008 && count > 0) {
      const std::size_t offset = std::size_t(u16(p)) << shift, length = std::size_t(u16(p + 2)) << shift;
      // The length is rounded up to the alignment unit, so the last resource may appear to run
      // past the file; its end is clamped to the file size.
      return ByteVec(fon.begin() + offset, fon.begin() + std::min(offset + length, fon.size()));
    }
    p += 12 * count;
  }
  // No font resource was found. The caller asserts that the result is not empty before using it.
  return {};
}

}  // namespace

// Starts from a valid header and changes one thing at a time, so that each error can be tied to a
// single field.
TEST(WinFntFace, HandBuiltHeaders) {
  Fnt f;
  f.put16(91, 9);  // average width
  f.put16(93, 7);  // maximum width
  auto font = Font::memory_face(f.b, 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  const FaceInfo info = font->face_info();
  EXPECT_EQ(info.format, "Windows FNT");
  EXPECT_EQ(info.num_glyphs, 95);
  // The advance comes from the average width, 9, and not from the maximum width, 7. The two are
  // set apart so that a mix-up shows.
  EXPECT_EQ(font->data->hmtx_advance(40), 9);
  EXPECT_EQ(info.ascender, 10);
  // Ascent minus pixel height: 10 - 13 = -3.
  EXPECT_EQ(info.descender, -3);
  EXPECT_EQ(info.family_name, "Test");
  EXPECT_TRUE(font->charmaps().empty());

  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The stray byte becomes
  // U+FFFD, encoded EF BF BD, and "(" is kept.
  Fnt bad_name(0x0200, 118, "\xC3(");
  EXPECT_EQ(Font::memory_face(bad_name.b, 0, 12.0f)->family_name, "\xEF\xBF\xBD(");
  // A 2.0 resource shorter than 148 bytes opens, the missing reserved bytes reading 0.
  Fnt short_v2(0x0200, 118, std::string(11, 'n'));
  ASSERT_EQ(short_v2.b.size(), 130u);
  EXPECT_EQ(error_text(Font::memory_face(short_v2.b, 0, 12.0f)), "<ok>");

  // Built with a full 148-byte header and then cut to 140, which version 3 refuses although a
  // version 2 resource of 130 bytes opens.
  Fnt v3(0x0300, 148);
  v3.b.resize(140);
  EXPECT_EQ(error_text(Font::memory_face(v3.b, 0, 12.0f)), "Invalid TrueType font: Windows FNT v3 header too short");
  Fnt vector;
  // Setting bit 0 of the type word at 66 turns the resource into a vector font.
  vector.put16(66, 1);
  EXPECT_EQ(error_text(Font::memory_face(vector.b, 0, 12.0f)),
            "Unknown file format: Windows FNT vector fonts are unsupported");
  Fnt v4(0x0400);
  // The TrueType loader's own message for these bytes, kept for the comparison at the end of the
  // test.
  const std::string sfnt_error = error_text(Font::truetype_face_with_load_mode_and_design_coords(v4.b, 0, 0, std::nullopt, false, 12.0f));
  EXPECT_EQ(error_text(Font::memory_face(v4.b, 0, 12.0f)), "Unknown file format: unsupported Windows FNT version");
  // With a pixel height of zero the version error gives way to the TrueType loader's error, so the
  // height takes part in deciding whether the data is treated as FNT at all.
  v4.put16(88, 0);
  EXPECT_EQ(error_text(Font::memory_face(v4.b, 0, 12.0f)), sfnt_error);
}

TEST(WinFntFace, AcceptsOnlyItsOwnPixelSize) {
  Fnt f;
  f.put16(68, 10);  // dfPoints
  f.put16(70, 96);  // dfVertRes
  auto font = Font::memory_face(f.b, 0, 12.0f);
  ASSERT_TRUE(font);
  // Sizes are in 1/64 units: at 72 dpi 832 / 64 = 13 pixels, the height of this bitmap font, while
  // 768 / 64 = 12 matches nothing. The ascender is scaled likewise, 10 * 64 = 640.
  const SizeRequest thirteen{SizeRequestType::Nominal, 832, 832, 72, 72};
  ASSERT_TRUE(font->request_size(thirteen));
  EXPECT_EQ(font->size_metrics.y_ppem, 13);
  EXPECT_EQ(font->size_metrics.ascender, 640);
  const SizeRequest twelve{SizeRequestType::Nominal, 768, 768, 72, 72};
  EXPECT_EQ(font->request_size(twelve).error(), SizeRequestError::OutOfRange);
  // The size would fit, but the request type is refused on its own account.
  const SizeRequest box{SizeRequestType::Bbox, 832, 832, 72, 72};
  EXPECT_EQ(font->request_size(box).error(), SizeRequestError::UnsupportedRequest);
}

// Needs Wine's coure.fon at this fixed path; it checks the reader against a real font, not a
// hand-built header.
TEST(WinFntFace, CourierFromWineFon) {
  const ByteVec fnt = first_fnt_resource(gastrel_test::read_file("/usr/share/wine/fonts/coure.fon"));
  ASSERT_FALSE(fnt.empty());
  auto font = Font::memory_face(fnt, 0, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  const FaceInfo info = font->face_info();
  EXPECT_EQ(info.format, "Windows FNT");
  EXPECT_EQ(info.family_name, "Courier");
  EXPECT_EQ(info.style_name, "Regular");
  EXPECT_EQ(info.num_glyphs, 224);
  EXPECT_EQ(info.units_per_em, 13);
  EXPECT_EQ(info.ascender, 11);
  EXPECT_EQ(info.descender, -2);
  EXPECT_EQ(font->data->hmtx_advance(0), 8);
  EXPECT_TRUE(font->charmaps().empty());
  GlyphTransform off;
  EXPECT_FALSE(Face::load_glyph_from_font(*font, 1, 0, off));
  Font other = *font;
  EXPECT_TRUE(other.kind == font->kind);
  other.kind.winfnt.copyright[5] ^= 1;
  EXPECT_FALSE(other.kind == font->kind);
}

namespace {

// A PFR file: header, a logical directory of `logical` fonts sharing one
// physical font, and the physical font record.
struct Pfr {
  // Bit 0x04 gives each character record its own width; when it is clear, one width of 600 is
  // written for the whole font. Bit 0x80 inserts `extra` into the record.
  std::uint8_t physical_flags = 0x04;  // proportional
  std::size_t characters = 2;
  ByteVec extra;                       // physical extra items (count byte included)
  std::uint16_t resolution = 1000;
  std::size_t logical = 2;

  ByteVec physical() const {
    Be p;
    // -100 & 0xFFFF gives 0xFF9C, the 16-bit two's complement form of the lower bound.
    p.u16(1).u16(resolution).u16(resolution).u16(0).u16(-100 & 0xFFFF).u16(900).u16(800).u8(physical_flags);
    if (!(physical_flags & 0x04)) p.u16(600);
    if (physical_flags & 0x80) p.b.insert(p.b.end(), extra.begin(), extra.end());
    p.u24(0).u8(0).zeros(6).u16(static_cast<std::uint32_t>(characters));
    // Character i has code i and, in a proportional font, width 500 + i, which makes each record
    // six bytes long instead of four.
    for (std::size_t i = 0; i < characters; ++i) {
      p.u8(static_cast<std::uint32_t>(i));
      if (physical_flags & 0x04) p.u16(500 + static_cast<std::uint32_t>(i));
      p.zeros(3);
    }
    return p.b;
  }
  ByteVec file() const {
    const ByteVec phys = physical();
    Be f;
    f.text("PFR0").u16(4).u8(0x0D).u8(0x0A).u16(58).u16(0).u16(58).zeros(44);
    // The header takes 58 bytes, then come a two-byte count and five bytes per directory entry.
    // With two logical fonts the logical records start at 70 and the physical record at 70 + 48 =
    // 118.
    const std::size_t logical_start = 58 + 2 + 5 * logical;
    const std::size_t physical_start = logical_start + 24 * logical;
    f.u16(static_cast<std::uint32_t>(logical));
    for (std::size_t i = 0; i < logical; ++i) f.u16(24).u24(static_cast<std::uint32_t>(logical_start + 24 * i));
    for (std::size_t i = 0; i < logical; ++i) {
      f.zeros(12).u8(0).u16(static_cast<std::uint32_t>(phys.size() & 0xFFFF)).u24(static_cast<std::uint32_t>(physical_start));
      f.zeros(24 - 18);
    }
    f.b.insert(f.b.end(), phys.begin(), phys.end());
    // A physical size above 65535 needs a third byte. Header byte 41 signals it, and each logical
    // record then holds bits 16 to 23 at its offset 18, otherwise padding. For 65534 characters
    // the record has 27 + 6 * 65534 = 393231 bytes, 0x6000F, so that byte is 6.
    f.b[41] = phys.size() > 0xFFFF ? 1 : 0;
    if (phys.size() > 0xFFFF) {
      for (std::size_t i = 0; i < logical; ++i) f.b[logical_start + 24 * i + 18] = std::uint8_t(phys.size() >> 16);
    }
    return f.b;
  }
};

}  // namespace

TEST(PfrFace, HeaderAndLogicalFonts) {
  // One byte short of the 58-byte header, though the signature is right.
  ByteVec tiny(57, 0);
  std::copy_n("PFR0", 4, tiny.begin());
  EXPECT_EQ(error_text(Font::memory_face(tiny, 0, 12.0f)), "Invalid TrueType font: PFR stream operation: invalid PFR header");
  const ByteVec file = Pfr{}.file();
  auto font = Font::memory_face(file, 1, 12.0f);
  ASSERT_TRUE(font) << error_text(font);
  const FaceInfo info = font->face_info();
  EXPECT_EQ(info.format, "PFR");
  // Two characters plus one further glyph; the advances below list just the characters.
  EXPECT_EQ(info.num_glyphs, 3);
  EXPECT_EQ(info.postscript_name, "PFR");
  EXPECT_EQ(info.family_name, "");
  EXPECT_EQ(info.face_flags, FACE_FLAG_SCALABLE | FACE_FLAG_HORIZONTAL);
  EXPECT_EQ(font->pfr_info->advances, (std::vector<std::int32_t>{500, 501}));
  EXPECT_EQ(info.max_advance_width, 501u);
  EXPECT_EQ(error_text(Font::memory_face(file, 2, 12.0f)), "Invalid argument: PFR face index out of range");
}

TEST(PfrFace, PhysicalFontRecords) {
  Pfr fixed;
  fixed.physical_flags = 0x00;
  auto f = Font::memory_face(fixed.file(), 0, 12.0f);
  ASSERT_TRUE(f) << error_text(f);
  EXPECT_EQ(f->pfr_info->advances, (std::vector<std::int32_t>{600, 600}));
  EXPECT_TRUE(f->face_flags() & FACE_FLAG_FIXED_WIDTH);

  Pfr kerned;
  kerned.physical_flags = 0x84;
  // Two items: type 7 (skipped) and kerning: one pair (1, 2), base -20, one-byte adjustment 0xF0.
  kerned.extra = {2, 1, 7, 0xAA, 7, 4, 1, 0xFF, 0xEC, 0, 1, 2, 0xF0};
  auto k = Font::memory_face(kerned.file(), 0, 12.0f);
  ASSERT_TRUE(k) << error_text(k);
  // The adjustment byte is unsigned: 0xF0 is 240, and 240 - 20 = 220. Read as signed it would give
  // -36.
  EXPECT_EQ(k->pfr_info->kerning_pairs, (std::vector<PfrKerningPair>{{1, 2, 220}}));
  EXPECT_TRUE(k->face_flags() & FACE_FLAG_KERNING);
  // One item that claims 200 bytes, far more than the rest of this small record holds.
  kerned.extra = {1, 200, 7};
  EXPECT_EQ(error_text(Font::memory_face(kerned.file(), 0, 12.0f)),
            "Invalid font table: PFR extra item outside physical font");

  // The glyph count is characters + 1, so 65534 characters reach 65535 glyphs and one more is
  // refused.
  Pfr most;
  most.characters = 65534;
  auto m = Font::memory_face(most.file(), 0, 12.0f);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(m->face_info().num_glyphs, 65535);
  most.characters = 65535;
  EXPECT_EQ(error_text(Font::memory_face(most.file(), 0, 12.0f)), "Invalid TrueType font: too many PFR glyphs");

  Pfr fine;
  fine.resolution = 2048;
  auto r = Font::memory_face(fine.file(), 0, 12.0f);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->face_info().units_per_em, 2048);
  const Type1Metadata meta = pfr_metadata(*r->pfr_info);
  // A tenth and a thirtieth of the em, with fractions dropped: 204.8 becomes 204 and 68.27 becomes
  // 68.
  EXPECT_EQ(meta.underline_position, -204);
  EXPECT_EQ(meta.underline_thickness, 68);
}

}  // namespace winfnt_pfr_test
