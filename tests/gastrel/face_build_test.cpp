// Build rules of sfnt faces on a small fixture whose tables are edited in memory.
#include "gastrel/font.h"
#include "support.h"

namespace face_build_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

TableList base() { return tables_of(read_file(fixture("cmap-formats.ttf"))); }

FontResult<Font> build(const TableList& tables, std::uint64_t index = 0) {
  return Font::memory_face(sfnt_of(tables), index, 16);
}

ByteVec& table(TableList& t, const std::string& tag) {
  for (auto& [k, b] : t) {
    if (k == tag) return b;
  }
  static ByteVec none;
  return none;
}

// One 'wght' axis 100..900 (default 400) and instances at 700 and 400.
ByteVec fvar_two_instances(std::uint16_t instance_size = 8) {
  Be b;
  b.u32(0x00010000).u16(16).u16(2).u16(1).u16(20).u16(2).u16(instance_size);
  b.text("wght").u32(100 << 16).u32(400 << 16).u32(900 << 16).u16(0).u16(256);
  for (std::uint32_t v : {700u, 400u}) {
    b.u16(2).u16(0).u32(v << 16);
    if (instance_size == 10) b.u16(0xFFFF);
  }
  return b.b;
}

TEST(FaceBuild, NamedInstanceSelection) {
  auto t = base();
  EXPECT_EQ(error_text(build(t, 0x00010000)), "Invalid TrueType font: named instance 1 is unavailable");
  set_table(t, "fvar", fvar_two_instances());
  auto second = build(t, 0x00020000);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->data->design_coords, std::vector<std::int32_t>{400 << 16});
  auto first = build(t, 0x00010000);
  EXPECT_EQ(first->data->normalized_coords, std::vector<std::int16_t>{0x2666});
  EXPECT_EQ(error_text(build(t, 0x00030000)), "Invalid TrueType font: named instance 3 is unavailable");
}

TEST(FaceBuild, RequiredTablesAndHead) {
  for (const char* tag : {"head", "maxp", "cmap", "hhea", "hmtx"}) {
    auto t = base();
    drop_table(t, tag);
    EXPECT_EQ(error_text(build(t)), std::string("Invalid TrueType font: missing '") + tag + "' table");
  }
  auto t = base();
  table(t, "head").resize(53);
  EXPECT_EQ(error_text(build(t)), "Invalid TrueType font: head table too short (need 54 bytes)");
  for (std::uint32_t upem : {15u, 16385u, 16u, 16384u}) {
    t = base();
    Be h{table(t, "head")};
    h.put16(18, upem);
    set_table(t, "head", h.b);
    auto face = build(t);
    if (upem == 15 || upem == 16385) {
      EXPECT_EQ(error_text(face), "Invalid font table: head: units_per_em " + std::to_string(upem) + " is outside 16..=16384");
    } else {
      ASSERT_TRUE(face) << face.error().display();
      EXPECT_EQ(face->data->head.units_per_em, upem);
    }
  }
  t = base();
  drop_table(t, "loca");
  EXPECT_EQ(build(t).error().kind(), FontError::Kind::MissingLocations);
  t = base();
  set_table(t, "CFF ", ByteVec(8, 0));
  EXPECT_EQ(error_text(build(t)), "Invalid TrueType font: CFF: missing Top DICT");
}

// maxp is read from its offset to the end of the data, whatever its length says.
TEST(FaceBuild, MaxpLocatedByOffsetOnly) {
  ByteVec font = sfnt_of(base());
  auto dir = tt::parse_table_directory_at(font, 0);
  std::size_t entry = 0;
  for (std::size_t i = 0; i < dir->size(); ++i) {
    if ((*dir)[i].tag == tt::make_tag("maxp")) entry = 12 + 16 * i;
  }
  Be b{font};
  b.put32(entry + 12, 0x7FFFFFFF);
  auto face = Font::memory_face(b.b, 0, 16);
  ASSERT_TRUE(face) << face.error().display();
  EXPECT_EQ(face->data->maxp.numGlyphs, 40);
  b.put32(entry + 8, font.size() + 1);
  EXPECT_EQ(error_text(Font::memory_face(b.b, 0, 16)), "Invalid TrueType font: invalid 'maxp' table offset");
}

ByteVec kern_table() {
  Be k;
  k.u16(0).u16(40);
  // A minimum-value subtable, skipped.
  k.u16(0).u16(20).u16(0x0003).u16(1).zeros(6).u16(1).u16(2).u16(99);
  // The kept subtable: a duplicate key keeps its first value.
  k.u16(0).u16(14 + 18).u16(0x0001).u16(3).zeros(6);
  k.u16(5).u16(9).u16(-40).u16(2).u16(3).u16(10).u16(5).u16(9).u16(-10);
  for (int i = 0; i < 38; ++i) k.u16(0).u16(20).u16(0x0001).u16(1).zeros(6).u16(7).u16(7).u16(i);
  return k.b;
}

TEST(FaceBuild, OptionalTables) {
  auto t = base();
  set_table(t, "kern", kern_table());
  Be hdmx;
  hdmx.u16(0).u16(2).u32(0xFFFF0000 | 44);
  for (std::uint8_t ppem : {20, 12}) hdmx.u8(ppem).u8(0).zeros(42);
  set_table(t, "hdmx", hdmx.b);
  Be vhea;
  vhea.u32(0x00011000).zeros(30).u16(0);
  set_table(t, "vhea", vhea.b);
  set_table(t, "vmtx", ByteVec(80, 0));
  set_table(t, "cvt ", ByteVec(7, 1));
  set_table(t, "fpgm", {});
  Be gasp;
  gasp.u16(1).u16(2).u16(8).u16(2).u16(0xFFFF).u16(15);
  set_table(t, "gasp", gasp.b);
  auto face = build(t);
  ASSERT_TRUE(face) << face.error().display();
  const FontData& d = *face->data;
  // 32 subtables are read: the minimum one, the kept one and 30 of the rest.
  ASSERT_TRUE(d.kern_pairs);
  ASSERT_EQ(d.kern_pairs->size(), 3u);
  EXPECT_EQ((*d.kern_pairs)[0], (KernPair{2, 3, 10}));
  EXPECT_EQ((*d.kern_pairs)[1], (KernPair{5, 9, -40}));
  EXPECT_EQ((*d.kern_pairs)[2], (KernPair{7, 7, 0}));
  ASSERT_TRUE(d.hdmx);
  ASSERT_EQ(d.hdmx->records.size(), 2u);
  EXPECT_EQ(d.hdmx->records[0].ppem, 12);
  EXPECT_EQ(d.hdmx->records[0].widths.size(), 40u);
  ASSERT_TRUE(d.vmtx);
  EXPECT_TRUE(d.vmtx->long_metrics.empty());
  EXPECT_TRUE(face->face_flags() & FACE_FLAG_VERTICAL);
  EXPECT_TRUE(face->face_flags() & FACE_FLAG_KERNING);
  EXPECT_FALSE(d.cvt);
  ASSERT_TRUE(d.fpgm);
  EXPECT_TRUE(d.fpgm->empty());
  ASSERT_TRUE(d.gasp);
  EXPECT_EQ(d.gasp->ranges, (std::vector<tt::GaspRange>{{8, 2}, {0xFFFF, 15}}));

  hdmx.put16(2, 0);
  set_table(t, "hdmx", hdmx.b);
  EXPECT_FALSE(build(t)->data->hdmx);
}

ByteVec svg_table(std::initializer_list<std::uint8_t> doc) {
  Be s;
  s.u16(0).u32(10).u32(0);
  s.u16(2);
  for (int i = 0; i < 2; ++i) s.u16(i).u16(i).u32(2 + 24).u32(doc.size());
  s.b.insert(s.b.end(), doc);
  return s.b;
}

TEST(FaceBuild, SvgDocumentsSharedAndGzipRejected) {
  auto t = base();
  set_table(t, "SVG ", svg_table({'<', 's', 'v', 'g', '/', '>'}));
  auto face = build(t);
  ASSERT_TRUE(face->data->svg);
  const auto& docs = face->data->svg->documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(std::string(docs[1].document.begin(), docs[1].document.end()), "<svg/>");
  EXPECT_EQ(docs[0].document.data(), docs[1].document.data());
  EXPECT_TRUE(face->face_flags() & FACE_FLAG_SVG);
  set_table(t, "SVG ", svg_table({0x1F, 0x8B, 0x08, 0, 0, 0}));
  EXPECT_FALSE(build(t)->data->svg);
}

}  // namespace
}  // namespace face_build_test
