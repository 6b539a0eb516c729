// glyf records built byte by byte: loca edge cases, simple-glyph decoding,
// composite assembly and its limits.
#include "gastrel/tt/glyf.h"
#include "support.h"

namespace glyf_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

// A glyf table of the given glyph records with a long loca over them.
struct Tables {
  ByteVec glyf, loca;
  tt::HmtxTable hmtx;
  explicit Tables(const std::vector<ByteVec>& glyphs) {
    Be l;
    for (const auto& g : glyphs) {
      l.u32(glyf.size());
      glyf.insert(glyf.end(), g.begin(), g.end());
    }
    l.u32(glyf.size());
    loca = l.b;
    for (std::size_t i = 0; i < glyphs.size(); ++i) hmtx.long_metrics.push_back({500, std::int16_t(i + 1)});
  }
  FontResult<GlyphOutline> load(std::uint16_t g, GlyfLoadContext ctx = {}) const {
    return glyf::load_glyph_inner(glyf, loca, 1, g, hmtx, ctx);
  }
};

// One contour of on-curve points with long coordinates.
ByteVec simple(std::vector<std::pair<int, int>> pts, std::array<int, 4> box = {0, 0, 100, 100}) {
  Be b;
  b.u16(1).u16(box[0]).u16(box[1]).u16(box[2]).u16(box[3]).u16(pts.size() - 1).u16(0);
  for (std::size_t i = 0; i < pts.size(); ++i) b.u8(0x01);
  int x = 0, y = 0;
  for (auto [px, py] : pts) b.u16(px - x), x = px;
  for (auto [px, py] : pts) b.u16(py - y), y = py;
  return b.b;
}

struct Comp {
  std::uint16_t flags;
  std::uint16_t glyph;
  std::int32_t a1, a2;
};
ByteVec composite(std::vector<Comp> comps, std::array<int, 4> box = {-5, -6, 70, 80}, ByteVec extra = {}) {
  Be b;
  b.u16(0xFFFF).u16(box[0]).u16(box[1]).u16(box[2]).u16(box[3]);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const auto& c = comps[i];
    b.u16(c.flags | 0x0001 | (i + 1 < comps.size() ? 0x0020 : 0)).u16(c.glyph).u16(c.a1).u16(c.a2);
  }
  b.b.insert(b.b.end(), extra.begin(), extra.end());
  return b.b;
}

std::string err(const FontResult<GlyphOutline>& r) { return error_text(r); }

TEST(Glyf, LocaRanges) {
  Tables t({simple({{0, 0}, {10, 0}, {10, 10}}), {}, simple({{1, 1}, {2, 2}})});
  // Equal entries: empty outline.
  auto empty = t.load(1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->points.empty() && empty->contour_ends.empty());
  // A non-last entry past glyf: empty; the last one is clamped to the table.
  Tables past = t;
  Be l;
  l.u32(0).u32(past.glyf.size() + 50).u32(past.glyf.size() + 60).u32(past.glyf.size() + 90);
  past.loca = l.b;
  EXPECT_TRUE(past.load(1)->points.empty());
  Tables last = t;
  Be l2;
  const std::uint32_t third = t.glyf.size() - simple({{1, 1}, {2, 2}}).size();
  l2.u32(0).u32(0).u32(third).u32(t.glyf.size() + 40);
  last.loca = l2.b;
  ASSERT_TRUE(last.load(2)) << err(last.load(2));
  EXPECT_EQ(last.load(2)->points.size(), 2u);
  // A decreasing pair runs to the end of the table.
  Tables down = t;
  Be l3;
  l3.u32(third).u32(0).u32(0).u32(0);
  down.loca = l3.b;
  ASSERT_TRUE(down.load(0));
  EXPECT_EQ(down.load(0)->points.size(), 2u);
  // Past loca: the requested glyph and a component fail differently.
  EXPECT_EQ(err(t.load(3)), FontError(FontError::Kind::InvalidArgument, "loca: glyph index out of range").display());
  Tables bad_comp({simple({{0, 0}}), composite({{0x2, 7, 0, 0}})});
  EXPECT_EQ(err(bad_comp.load(1)), FontError(FontError::Kind::InvalidComposite).display());
}

TEST(Glyf, SimpleGlyphDecoding) {
  const auto outline_error = [](const char* text) { return FontError(FontError::Kind::InvalidOutline, text).display(); };
  // Zero contours: 12 bytes give the header box and the hmtx bearing, 10 fail.
  Be zero;
  zero.u16(0).u16(3).u16(4).u16(5).u16(6).u16(0);
  Tables z({zero.b});
  auto o = z.load(0);
  ASSERT_TRUE(o) << err(o);
  EXPECT_EQ((std::vector<int>{o->x_min, o->y_min, o->x_max, o->y_max, o->left_side_bearing}), (std::vector<int>{3, 4, 5, 6, 1}));
  Tables z10({ByteVec(zero.b.begin(), zero.b.begin() + 10)});
  EXPECT_EQ(err(z10.load(0)), outline_error("glyf: end_pts overflow"));

  Be dup;
  dup.u16(2).zeros(8).u16(3).u16(3).u16(0).u8(1).u8(0x08).u8(2).zeros(8);
  EXPECT_EQ(err(Tables({dup.b}).load(0)), outline_error("glyf: contour endpoints are not strictly increasing"));

  // Four points from one flag and a repeat of exactly 3; short coordinates.
  Be rep;
  rep.u16(1).zeros(8).u16(3).u16(0).u8(0x01 | 0x02 | 0x04 | 0x10 | 0x20 | 0x08).u8(3);
  rep.u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8);
  auto r = Tables({rep.b}).load(0);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->points.back().x, 10);
  EXPECT_EQ(r->points.back().y, 26);
  Be over = rep;
  over.b[15] = 4;
  EXPECT_EQ(err(Tables({over.b}).load(0)), outline_error("glyf: repeat count exceeds point count"));
}

TEST(Glyf, CompositeAssembly) {
  const ByteVec a = simple({{0, 0}, {10, 0}, {10, 10}}, {0, 0, 10, 10});
  const ByteVec b = simple({{20, 0}, {30, 5}}, {20, 0, 30, 5});
  // Offsets, then point matching: parent point 1 meets component point 0.
  Tables t({a, b, composite({{0x2, 0, 5, 7}, {0x0, 1, 1, 0}}),
            composite({{0x2, 0, 0, 0}, {0x0, 1, 3, 0}}), composite({{0x2, 0, 0, 0}, {0x0, 1, 0x8000, 0}})});
  auto c = t.load(2);
  ASSERT_TRUE(c) << err(c);
  ASSERT_EQ(c->points.size(), 5u);
  EXPECT_EQ(c->points[3].x, 15);  // (20, 0) moved onto (15, 7)
  EXPECT_EQ(c->points[3].y, 7);
  EXPECT_EQ(c->contour_ends, (std::vector<std::uint16_t>{2, 4}));
  // x_min and the bearing from the last component, the rest from the header.
  EXPECT_EQ((std::vector<int>{c->x_min, c->y_min, c->x_max, c->y_max, c->header_x_min, c->left_side_bearing}),
            (std::vector<int>{20, -6, 70, 80, -5, 2}));
  for (std::uint16_t g : {3, 4}) EXPECT_EQ(err(t.load(g)), FontError(FontError::Kind::InvalidComposite).display());
}

TEST(Glyf, CompositeLimits) {
  const auto outline_error = [](const char* text) { return FontError(FontError::Kind::InvalidOutline, text).display(); };
  // A glyph made of itself.
  Tables self({composite({{0x2, 0, 0, 0}})});
  EXPECT_EQ(err(self.load(0)), outline_error("glyf: composite recursion too deep"));

  // 255 points per leaf: 257 leaves are 65,535 points, one more point fails.
  std::vector<std::pair<int, int>> pts(255, {1, 1});
  std::vector<Comp> comps(257, Comp{0x2, 0, 0, 0});
  Tables big({simple(pts), composite(comps), simple({{0, 0}}), {}});
  EXPECT_EQ(big.load(1)->points.size(), 65535u);
  comps.push_back({0x2, 2, 0, 0});
  Tables over({simple(pts), composite(comps), simple({{0, 0}})});
  EXPECT_EQ(err(over.load(1)), FontError::array_too_large().display());

  // Two components per level over 100 levels of empty leaves: bounded work.
  std::vector<ByteVec> levels{{}};
  for (int i = 1; i <= 100; ++i) levels.push_back(composite({{0x2, std::uint16_t(i - 1), 0, 0}, {0x2, std::uint16_t(i - 1), 0, 0}}));
  Tables fan(levels);
  EXPECT_EQ(err(fan.load(100)), FontError(FontError::Kind::InvalidComposite).display());
  EXPECT_TRUE(fan.load(10)) << err(fan.load(10));
}

TEST(Glyf, CompositeFlags) {
  // 0x0008 with 0x0080 reads only the 2-byte scale.
  Be scaled;
  scaled.u16(0xFFFF).zeros(8).u16(0x0002 | 0x0008 | 0x0080).u16(0).u8(0).u8(0).u16(0x2000);
  Tables t({simple({{10, 20}}), scaled.b});
  auto s = t.load(1);
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(s->points[0].x, 5);
  EXPECT_EQ(s->points[0].y, 10);
  // Instructions of a composite only with keep_instructions.
  Tables ins({simple({{0, 0}}), composite({{0x2 | 0x100, 0, 0, 0}}, {0, 0, 0, 0}, {0, 2, 0xB0, 0x01})});
  EXPECT_TRUE(ins.load(1)->instructions.empty());
  GlyfLoadContext keep;
  keep.keep_instructions = true;
  EXPECT_EQ(ins.load(1, keep)->instructions, (std::vector<std::uint8_t>{0xB0, 0x01}));
}

}  // namespace
}  // namespace glyf_test
