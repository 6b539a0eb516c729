// Face summary metrics and flags, character sizes, size requests and the active size.
#include "gastrel/font.h"
#include "support.h"

namespace size_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// The fixture: upem 1000, hhea 800/-200, OS/2 typo 800/-200, bbox of a 500-unit square.
TableList base() { return tables_of(read_file(fixture("cmap-formats.ttf"))); }

Font build(const TableList& t, float size = 16) {
  auto face = Font::memory_face(sfnt_of(t), 0, size);
  EXPECT_TRUE(face) << face.error().display();
  return std::move(*face);
}

// Writes the low 16 bits of v big-endian over two existing bytes, so the table keeps its length
// and at + 1 must lie inside it. A negative argument wraps through the unsigned parameter: -300 is
// stored as FE D4. A tag that isn't in the list changes nothing.
void put16(TableList& t, const std::string& tag, std::size_t at, std::uint32_t v) {
  for (auto& [k, b] : t) {
    if (k == tag) {
      b[at] = std::uint8_t(v >> 8);
      b[at + 1] = std::uint8_t(v);
    }
  }
}

TEST(FaceSummary, LineMetricsChoice) {
  auto t = base();
  // USE_TYPO_METRICS takes the typo values over hhea.
  put16(t, "OS/2", 62, 0x80);
  // The height adds the line gap to the span: 700 - (-300) + 50 = 1050.
  put16(t, "OS/2", 68, 700);
  put16(t, "OS/2", 70, -300);
  put16(t, "OS/2", 72, 50);
  FaceInfo info = build(t).face_info();
  EXPECT_EQ(info.ascender, 700);
  EXPECT_EQ(info.descender, -300);
  EXPECT_EQ(info.height, 1050);
  // hhea and typo all 0: the win values, read as signed 16-bit.
  t = base();
  for (std::size_t at : {4, 6, 8}) put16(t, "hhea", at, 0);
  for (std::size_t at : {68, 70, 72}) put16(t, "OS/2", at, 0);
  // 40000 doesn't fit a signed 16-bit value and reads as 40000 - 65536 = -25536. The win descent
  // is stored positive and negated to -100, so the height is -25536 + 100 = -25436.
  put16(t, "OS/2", 74, 40000);
  put16(t, "OS/2", 76, 100);
  info = build(t).face_info();
  EXPECT_EQ(info.ascender, -25536);
  EXPECT_EQ(info.descender, -100);
  EXPECT_EQ(info.height, -25436);
  // Underline position is centred by half the thickness, rounding toward zero.
  t = base();
  put16(t, "post", 8, -100);
  // Half of 51 is taken as 25, giving -100 - 25 = -125.
  put16(t, "post", 10, 51);
  info = build(t).face_info();
  EXPECT_EQ(info.underline_position, -125);
  EXPECT_EQ(info.underline_thickness, 51);
}

TEST(FaceSummary, NamedInstanceCountAndHinter) {
  auto t = base();
  Be fvar;
  // A 16-byte header, then one 20-byte axis record and two 8-byte instances, each holding a single
  // 16.16 coordinate.
  fvar.u32(0x00010000).u16(16).u16(2).u16(1).u16(20).u16(2).u16(8);
  fvar.text("wght").u32(100 << 16).u32(400 << 16).u32(900 << 16).u32(0);
  fvar.u16(2).u16(0).u32(700 << 16).u16(2).u16(0).u32(300 << 16);
  set_table(t, "fvar", fvar.b);
  Font face = build(t);
  // The instances sit at 700 and 300, neither at the axis default of 400, so the default counts as
  // one more and the upper half reads 3.
  EXPECT_EQ(face.face_info().style_flags >> 16, 3u);
  EXPECT_EQ(face.face_flags() & FACE_FLAG_MULTIPLE_MASTERS, FACE_FLAG_MULTIPLE_MASTERS);
  // An 'OTTO' face has HINTER through its 'glyf' entry alone.
  auto otto = Font::memory_face(sfnt_of(t, 0x4F54544F), 0, 16);
  ASSERT_TRUE(otto) << otto.error().display();
  EXPECT_TRUE(otto->face_flags() & FACE_FLAG_HINTER);
  // The format name follows the sfnt tag: the same tables gave a face that still has 'glyf'.
  EXPECT_EQ(std::string(otto->font_format()), "CFF");
  EXPECT_TRUE(face.face_flags() & FACE_FLAG_HINTER);
}

TEST(CharSize, PixelsPerEmAndScales) {
  const Font face = build(base());
  const FontData& d = *face.data;
  // A zero size is computed as one pixel per em, while the stored character size keeps the zeros
  // that were passed.
  SizeMetrics m = SizeMetrics::from_char_size(0, 0, d);
  EXPECT_EQ(m.x_ppem, 1);
  EXPECT_EQ(m.x_scale, (64 * 65536 + 500) / 1000);
  EXPECT_EQ(m.char_width, 0);
  EXPECT_EQ(m.char_height, 0);
  // A zero height takes the width: 1024 / 64 = 16 on both axes.
  m = SizeMetrics::from_char_size(16 * 64, 0, d);
  EXPECT_EQ(m.x_ppem, 16);
  EXPECT_EQ(m.y_ppem, 16);
  // A ppem of 65536 falls back to the 1 x 1 pixel size.
  EXPECT_EQ(SizeMetrics::from_char_size(65536 * 64, 65536 * 64, d), SizeMetrics::from_pixel_size(1, 1, d));
  auto t = base();
  put16(t, "head", 18, 2048);
  const Font big = build(t);
  // 768 is 12 pixels in 26.6, and 768 * 65536 / 2048 = 24576 exactly.
  EXPECT_EQ(SizeMetrics::from_char_size(768, 768, *big.data).y_scale, 24576);
}

TEST(SizeRequest, TypesAndErrors) {
  Font face = build(base());
  // At 96 dpi, 640 * 96 / 72 is about 853 in 26.6, or 13.3 pixels, which rounds to 13.
  ASSERT_TRUE(face.request_size({SizeRequestType::Nominal, 0, 640, 0, 96}));
  EXPECT_EQ(face.size_metrics.y_ppem, 13);
  EXPECT_EQ(face.size_metrics.y_resolution, 96u);
  EXPECT_EQ(face.initial_size, 13.0f);
  EXPECT_EQ(face.data->initial_size, 13.0f);
  // Cell: advanceWidthMax 539 against a 1000-unit cell; the smaller scale wins.
  ASSERT_TRUE(face.request_size({SizeRequestType::Cell, 640, 640, 0, 0}));
  EXPECT_EQ(face.size_metrics.x_scale, face.size_metrics.y_scale);
  EXPECT_EQ(face.size_metrics.y_scale, (640 * 65536 + 500) / 1000);
  // Copies, not references, so the checks after the failed requests can show that neither the
  // metrics nor the active size moved.
  const SizeMetrics before = face.size_metrics;
  const ActiveSize active = face.data->active_size;
  // 19/64 of a pixel rounds to 0 ppem.
  EXPECT_EQ(face.request_size({SizeRequestType::Nominal, 0, 19, 0, 0}).error(), SizeRequestError::ZeroPpem);
  auto t = base();
  put16(t, "head", 40, 0);  // xMax = xMin
  Font flat = build(t);
  EXPECT_EQ(flat.request_size({SizeRequestType::Bbox, 640, 640, 0, 0}).error(), SizeRequestError::ZeroExtent);
  EXPECT_EQ(face.request_size({SizeRequestType::Nominal, 0, std::int64_t{1} << 40, 0, 0}).error(),
            SizeRequestError::OutOfRange);
  EXPECT_EQ(face.size_metrics, before);
  EXPECT_EQ(face.data->active_size, active);
  face.reset_size_to_undefined();
  EXPECT_EQ(face.size_metrics, SizeMetrics{});
  EXPECT_EQ(face.data->active_size, ActiveSize{});
}

TEST(ActiveSize, RatiosAndFittedScales) {
  auto t = base();
  put16(t, "head", 16, 0x0008);
  Font face = build(t);
  SizeMetrics m = SizeMetrics::from_pixel_size(12, 16, *face.data);
  // Computing the metrics leaves the face data alone; this call is what fills the active size read
  // below.
  sync_active_size_metrics(*face.data, m);
  const ActiveSize& a = face.data->active_size;
  // The larger ppem, 16, is the reference for both ratios: 12 / 16 in 16.16 is 49152.
  EXPECT_EQ(a.x_ratio, 49152);
  EXPECT_EQ(a.y_ratio, 0x10000);
  EXPECT_EQ(a.ppem, 16u);
  EXPECT_EQ(a.fitted_y_scale, (16 * 4194304 + 500) / 1000);
  EXPECT_EQ(a.cvt_scale, a.fitted_y_scale);
  EXPECT_EQ(a.point_size, 16 * 64);
}

TEST(ActiveSize, TypoMetricsRounding) {
  auto t = base();
  put16(t, "head", 18, 2048);
  put16(t, "OS/2", 62, 0x80);
  put16(t, "OS/2", 68, 1900);
  put16(t, "OS/2", 70, -500);
  put16(t, "OS/2", 72, 0);
  const Font face = build(t);
  const SizeMetrics m = SizeMetrics::from_pixel_size(64, 64, *face.data);
  EXPECT_EQ(m.y_scale, 131072);
  // At a scale of 2.0 the ascender is 3800, or 59.4 pixels, rounded up to 60 * 64. The descender,
  // -1000, goes down to -16 * 64.
  EXPECT_EQ(m.ascender, 3840);
  EXPECT_EQ(m.descender, -1024);
  // The height is scaled from its own 2400 units to 75 whole pixels, not summed from the rounded
  // values, which would give 4864.
  EXPECT_EQ(m.height, 4800);
}

}  // namespace
}  // namespace size_test
