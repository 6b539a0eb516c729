// CFF and CFF2: table structure, the Type 2 decoder on hand-made
// charstrings, and every glyph of installed CFF fonts against fontTools.
#include <gtest/gtest.h>

#include <sstream>

#include "gastrel/cff/cff.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "support.h"

namespace cff_test {

using namespace gastrel;
using namespace gastrel_test;

namespace {

// Writes an outline as one line that can be compared with the peer script's output. Coordinates
// are the exact 16.16 ones, so 10 units print as 655360. The outline must carry exact_points, one
// for each entry of points, because they are read without a check.
std::string outline_line(const GlyphOutline& o) {
  std::ostringstream s;
  s << "ends=";
  for (std::size_t i = 0; i < o.contour_ends.size(); ++i) s << (i ? "," : "") << o.contour_ends[i];
  s << " pts=";
  for (std::size_t i = 0; i < o.points.size(); ++i) {
    const auto& e = (*o.exact_points)[i];
    s << (i ? " " : "") << e.x << "," << e.y << "," << int(o.points[i].on_curve);
  }
  return s.str();
}

// An INDEX of 16-bit count with 4-byte offsets.
void put_index(Be& out, const std::vector<ByteVec>& objects) {
  // An empty INDEX is the two-byte count alone. Otherwise there is one offset more than there are
  // objects, counted from the byte before the data: objects of 3 and 2 bytes give offsets 1, 4 and
  // 6.
  out.u16(objects.size());
  if (objects.empty()) return;
  out.u8(4);
  std::uint32_t off = 1;
  out.u32(off);
  for (const auto& o : objects) out.u32(off += o.size());
  for (const auto& o : objects) out.b.insert(out.b.end(), o.begin(), o.end());
}

// A CFF table: one font, the given Top DICT operators (before CharStrings),
// strings, global subrs, charstrings and an optional Private DICT with
// local subrs.
struct CffBuilder {
  ByteVec top_extra;
  std::vector<ByteVec> strings, gsubrs, charstrings, lsubrs;
  ByteVec private_extra;
  // Must be true when lsubrs is filled; otherwise build() writes neither the Private DICT nor the
  // local subrs, and the Top DICT does not point at them.
  bool with_private = false;

  // Lays out the header, the four leading INDEXes, the charstrings, the Private DICT and the local
  // subrs in that order. Offsets in the Top DICT point forward, so the front part is assembled
  // twice: once to measure it, once with the real values.
  ByteVec build() const {
    // Offsets are 5-byte integers (29) so the DICT size does not depend on them.
    auto int5 = [](ByteVec& d, std::uint32_t v) {
      d.push_back(29);
      for (int s = 24; s >= 0; s -= 8) d.push_back(std::uint8_t(v >> s));
    };
    auto assemble = [&](std::uint32_t cs_off, std::uint32_t priv_size, std::uint32_t priv_off) {
      ByteVec top = top_extra;
      int5(top, cs_off);
      // Operator 17 is CharStrings; its operand is counted from the start of the table.
      top.push_back(17);
      if (with_private) {
        int5(top, priv_size);
        int5(top, priv_off);
        // Operator 18 is Private and takes the size first, then the offset, so the two pushes
        // above must keep their order.
        top.push_back(18);
      }
      Be b;
      // The header gives version 1.0, a header size of 4 and an offset size of 4.
      b.u8(1).u8(0).u8(4).u8(4);
      put_index(b, {ByteVec{'F'}});
      put_index(b, {top});
      put_index(b, strings);
      put_index(b, gsubrs);
      return b.b;
    };
    ByteVec priv = private_extra;
    if (!lsubrs.empty()) {
      int5(priv, 0);  // placeholder patched below
      // Operator 19 is Subrs, whose offset counts from the start of the Private DICT, not of the
      // table.
      priv.push_back(19);
    }
    // Zeros do for measuring, since int5 spends five bytes on whatever value it gets.
    const std::size_t head = assemble(0, 0, 0).size();
    Be cs;
    put_index(cs, charstrings);
    // The Private DICT starts right after the charstrings INDEX.
    const std::uint32_t priv_off = head + cs.b.size();
    if (!lsubrs.empty()) {
      // The local subrs directly follow the Private DICT, so their offset equals its size. The
      // last six bytes are 29, four value bytes and 19, which puts the value at size - 5. With no
      // extra bytes the size is 6, and 6 is written at positions 1 to 4.
      const std::uint32_t rel = priv.size();
      const std::size_t at = priv.size() - 5;
      for (int k = 0; k < 4; ++k) priv[at + k] = std::uint8_t(rel >> (24 - 8 * k));
    }
    ByteVec out = assemble(head, priv.size(), priv_off);
    out.insert(out.end(), cs.b.begin(), cs.b.end());
    if (with_private) {
      out.insert(out.end(), priv.begin(), priv.end());
      Be l;
      put_index(l, lsubrs);
      out.insert(out.end(), l.b.begin(), l.b.end());
    }
    return out;
  }
};

// Type 2 number bytes.
ByteVec n(std::initializer_list<int> values) {
  ByteVec out;
  for (int v : values) {
    // One byte covers -107 to 107, stored as the value plus 139: 100 becomes 239. Other values
    // take the byte 28 and a big-endian 16-bit number, so 200 becomes 28, 0, 200. Values outside
    // the signed 16-bit range would be cut.
    if (v >= -107 && v <= 107) {
      out.push_back(std::uint8_t(v + 139));
    } else {
      out.push_back(28);
      out.push_back(std::uint8_t(std::uint16_t(v) >> 8));
      out.push_back(std::uint8_t(v));
    }
  }
  return out;
}
ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Raw bytes, used for operators, for two-byte operators that begin with 12, and for hintmask
// bytes.
ByteVec op(std::initializer_list<int> b) { return ByteVec(b.begin(), b.end()); }

// Wraps one charstring into a whole table and decodes it as glyph 0, so parse errors and decoding
// errors come back the same way. A Private DICT is added only when there are local subrs.
FontResult<GlyphOutline> decode_one(ByteVec cs, std::vector<ByteVec> gsubrs = {}, std::vector<ByteVec> lsubrs = {}) {
  CffBuilder b;
  b.charstrings = {std::move(cs)};
  b.gsubrs = std::move(gsubrs);
  b.lsubrs = std::move(lsubrs);
  b.with_private = !b.lsubrs.empty();
  // The table must stay alive and unchanged between parsing and loading, as load_glyph is handed
  // the bytes again.
  const ByteVec table = b.build();
  auto t = parse_cff(table);
  if (!t) return std::unexpected(t.error());
  return t->load_glyph(table, 0);
}

std::string err_of(const FontResult<GlyphOutline>& r) { return r ? std::string("ok") : r.error().text(); }

}  // namespace

TEST(CffDict, NumbersAndTopDict) {
  struct Case { ByteVec bytes; std::int32_t integer, fixed; };
  // The bytes 1A 5F after 0x1E are the nibbles 1, point, 5 and end: 1.5, which is 0x18000 in
  // 16.16. 2C 3F is 2E-3, and 0.002 * 65536 is 131. Byte 27 reads as 27 - 139 = -112. For -32768
  // the fixed value stops at -0x7FFFFFFF, one above the smallest 32-bit number.
  for (const auto& c : std::vector<Case>{{{27}, -112, -112 * 65536},
                                         {{0x1E, 0x1A, 0x5F}, 1, 0x18000},
                                         {{0x1E, 0x2C, 0x3F}, 0, 131},
                                         {{28, 0x80, 0x00}, -32768, -0x7FFFFFFF}}) {
    auto v = cff::read_dict_number(c.bytes, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->integer, c.integer);
    EXPECT_EQ(v->fixed, c.fixed);
  }
  for (std::uint8_t b : {22, 23, 24, 25, 26, 31}) {
    auto v = cff::read_dict_number(ByteVec{b}, 0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "CFF: invalid DICT number");
  }
  // vstore is an operator only in CFF2 DICTs.
  EXPECT_FALSE(cff::parse_top_dict(ByteVec{139, 24}));
  EXPECT_EQ(cff::parse_top_dict(ByteVec{139, 24}, true)->vstore_offset, 0u);

  CffBuilder b;
  b.charstrings = {op({14})};
  // Byte 138 is the number -1, so the CharStrings offset is negative and is reported as missing.
  ByteVec only_cs = {138, 17};
  // Builds a table that ends after the global subrs, so only the Top DICT under test decides which
  // error comes back.
  auto parse_with_top = [&](ByteVec top) {
    ByteVec t = {1, 0, 4, 4};
    Be x;
    x.b = t;
    put_index(x, {ByteVec{'F'}});
    put_index(x, {top});
    put_index(x, {});
    put_index(x, {});
    return parse_cff(x.b);
  };
  auto r = parse_with_top(only_cs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FontError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().text(), "CFF: missing CharStrings offset");
  // The bad offset is the same as before, but with another entry in front of it the error is of
  // kind InvalidTable.
  r = parse_with_top(ByteVec{139, 2, 138, 17});
  EXPECT_EQ(r.error().kind(), FontError::Kind::InvalidTable);
  Be empty_top;
  empty_top.u8(1).u8(0).u8(4).u8(4);
  put_index(empty_top, {ByteVec{'F'}});
  put_index(empty_top, {});
  EXPECT_EQ(parse_cff(empty_top.b).error().text(), "CFF: missing Top DICT");

  // A count far beyond the data fails before anything is reserved.
  Be huge;
  // A count of 65535 with 4-byte offsets calls for 65536 * 4 = 262144 bytes of offsets, while the
  // data ends right after the offset size.
  huge.u8(1).u8(0).u8(4).u8(4).u16(0xFFFF).u8(4);
  EXPECT_EQ(parse_cff(huge.b).error().text(), "CFF: INDEX offset overflow");
  Be huge2;
  // CFF2 counts have 32 bits, and the number of offsets, the count plus one, no longer fits in
  // them.
  huge2.u32(0xFFFFFFFF).u8(4);
  EXPECT_EQ(cff::read_cff2_index(huge2.b, 0).error().text(), "CFF2: INDEX offset overflow");
}

TEST(CffDict, StringsSeedAndCid) {
  ByteVec table = {0};
  std::vector<cff::Span> none;
  // The standard strings are numbers 0 to 390, so 391 is the first one looked up in the font's own
  // strings, of which there are none here.
  EXPECT_FALSE(cff::sid_string(391, table, none));
  EXPECT_EQ(cff::sid_string(390, table, none), "Semibold");
  ByteVec bad = {0xFF, 0xFE};
  std::vector<cff::Span> one = {{0, 2}};
  // The string exists, but FF FE is not valid UTF-8, so no text is returned.
  EXPECT_FALSE(cff::sid_string(391, bad, one));

  struct SeedCase { ByteVec priv; bool with_private; std::uint32_t seed; };
  // A Private DICT without a seed gives the default 987654321. Byte 134 is -5, and the seed is its
  // size without the sign, 5. Without a Private DICT the seed is 0.
  for (const auto& c : std::vector<SeedCase>{{{}, true, 987654321}, {{134, 12, 19}, true, 5}, {{}, false, 0}}) {
    CffBuilder b;
    b.charstrings = {op({14})};
    b.with_private = c.with_private;
    b.private_extra = c.priv;
    // Without these bytes the Private DICT would have size 0; the pair gives it content that sets
    // no seed.
    if (c.with_private && c.priv.empty()) b.private_extra = {139, 139, 7};  // a BlueValues pair
    auto t = parse_cff(b.build());
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->initial_random_seed, c.seed);
  }

  // Charset offsets 0, 1 and 2 do not point into the table but name the predefined charsets, which
  // list glyph names and no CIDs. A font with glyph 0 alone still works, because that glyph has
  // CID 0.
  for (std::uint32_t charset : {0u, 1u, 2u}) {
    cff::TopDict top;
    top.registry = 391, top.ordering = 392, top.is_cid = true, top.charset_offset = charset;
    auto info = cff::cid_info(top, table, none, 3);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "CFF: predefined charset cannot supply CID mapping");
    auto single = cff::cid_info(top, table, none, 1);
    // Two things are checked: that the call succeeded and that it found CID data.
    ASSERT_TRUE(single && *single);
    EXPECT_EQ((*single)->cids, std::vector<std::uint16_t>{0});
  }
}

TEST(Type2, OutlinesAndErrors) {
  // 100 200 rmoveto endchar: a lone moveto leaves nothing.
  auto empty = decode_one(cat({n({100, 200}), op({21, 14})}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->points.empty());
  EXPECT_EQ(empty->is_cubic, 0);
  // The width is taken once.
  EXPECT_EQ(err_of(decode_one(cat({n({50, 100, 200}), op({21}), n({1, 2, 3}), op({21, 14})}))),
            "CFF: rmoveto argument count");
  // A square closing on its start has 4 points.
  auto square = decode_one(cat({n({0, 0}), op({21}), n({100, 0, 0, 100, -100, 0, 0, -100}), op({5, 14})}));
  ASSERT_TRUE(square);
  EXPECT_EQ(square->points.size(), 4u);
  EXPECT_EQ(square->contour_ends, std::vector<std::uint16_t>{3});

  struct Case { ByteVec code; std::string line; };
  // Points print as 16.16 x, y and an on-curve flag, so 6553600 is 100 units. In the hintmask case
  // four operands make two stems and the two before hintmask a third, so one mask byte, 0xFF,
  // follows. In flex1 the first five pairs sum to 50 across and 1 up; across is larger, so the
  // last operand is a dx and the height returns to 0.
  const std::vector<Case> cases = {
      // rrcurveto with 7 operands: one curve, the seventh ignored.
      {cat({n({0, 0}), op({21}), n({10, 0, 10, 10, 0, 10, 5}), op({8, 14})}),
       "ends=3 pts=0,0,1 655360,0,0 1310720,655360,0 1310720,1310720,1"},
      // hvcurveto with 6: one curve from the last four; with 5: the fifth is the final dx.
      {cat({n({0, 0}), op({21}), n({9, 9, 10, 10, 10, 10}), op({31, 14})}),
       "ends=3 pts=0,0,1 655360,0,0 1310720,655360,0 1310720,1310720,1"},
      {cat({n({0, 0}), op({21}), n({10, 10, 10, 10, 3}), op({31, 14})}),
       "ends=3 pts=0,0,1 655360,0,0 1310720,655360,0 1507328,1310720,1"},
      // Hints change nothing; hintmask skips one mask byte for up to 8 stems.
      {cat({n({0, 0}), op({21}), n({10, 20, 30, 40}), op({18}), n({5, 6}), op({19, 0xFF}),
            n({100, 0, 0, 100}), op({5, 14})}),
       "ends=2 pts=0,0,1 6553600,0,1 6553600,6553600,1"},
      // An odd hint count carries the width.
      {cat({n({77, 10, 20}), op({1}), n({0, 0}), op({21}), n({100, 0, 0, 100}), op({5, 14})}),
       "ends=2 pts=0,0,1 6553600,0,1 6553600,6553600,1"},
      // hhcurveto with a leading dy and vvcurveto with a leading dx.
      {cat({n({0, 0}), op({21}), n({4, 10, 10, 10, 10}), op({27, 14})}),
       "ends=3 pts=0,0,1 655360,262144,0 1310720,917504,0 1966080,917504,1"},
      {cat({n({0, 0}), op({21}), n({4, 10, 10, 10, 10}), op({26, 14})}),
       "ends=3 pts=0,0,1 262144,655360,0 917504,1310720,0 917504,1966080,1"},
      // rcurveline and rlinecurve.
      {cat({n({0, 0}), op({21}), n({10, 0, 10, 10, 0, 10, 5, 5}), op({24, 14})}),
       "ends=4 pts=0,0,1 655360,0,0 1310720,655360,0 1310720,1310720,1 1638400,1638400,1"},
      {cat({n({0, 0}), op({21}), n({5, 5, 10, 0, 10, 10, 0, 10}), op({25, 14})}),
       "ends=4 pts=0,0,1 327680,327680,1 983040,327680,0 1638400,983040,0 1638400,1638400,1"},
      // hflex: two curves back to the starting height.
      {cat({n({0, 0}), op({21}), n({10, 10, 5, 10, 10, 10, 10}), op({12, 34}), n({0, -50}), op({5, 14})}),
       "ends=7 pts=0,0,1 655360,0,0 1310720,327680,0 1966080,327680,1 2621440,327680,0 3276800,0,0 "
       "3932160,0,1 3932160,-3276800,1"},
      // flex1 with a wide extent ends on the start height.
      {cat({n({0, 0}), op({21}), n({10, 1, 10, 1, 10, 1, 10, -1, 10, -1, 10}), op({12, 37}), n({0, -50}), op({5, 14})}),
       "ends=7 pts=0,0,1 655360,65536,0 1310720,131072,0 1966080,196608,1 2621440,131072,0 3276800,65536,0 "
       "3932160,0,1 3932160,-3276800,1"},
  };
  for (const auto& c : cases) {
    auto o = decode_one(c.code);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(outline_line(*o), c.line);
  }
}

TEST(Type2, Subroutines) {
  // With fewer than 1240 subrs the decoder adds 107 to the operand, so -107 + 107 = 0. Each of the
  // ten draws one line of 10 units, so the glyph has the start point and the line's end.
  std::vector<ByteVec> ten(10, cat({n({10, 0}), op({5})}));
  // −107 with ten subrs reaches subr 0.
  auto g = decode_one(cat({n({0, 0}), op({21}), n({-107}), op({29, 14})}), ten);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->points.size(), 2u);
  auto l = decode_one(cat({n({0, 0}), op({21}), n({-107}), op({10, 14})}), {}, ten);
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(l->points.size(), 2u);
  // Subr 0 calls itself.
  std::vector<ByteVec> self = {cat({n({-107}), op({29})})};
  // Operator 29 calls global subrs and 10 local ones. Both are tested with a subr that calls
  // itself, since each has its own message.
  EXPECT_EQ(err_of(decode_one(cat({n({-107}), op({29, 14})}), self)), "CFF: global subroutine recursion limit");
  std::vector<ByteVec> lself = {cat({n({-107}), op({10})})};
  EXPECT_EQ(err_of(decode_one(cat({n({-107}), op({10, 14})}), {}, lself)), "CFF: local subroutine recursion limit");
  // 5 + 107 = 112, and there is only one local subr.
  EXPECT_EQ(err_of(decode_one(cat({n({5}), op({10, 14})}), {}, lself)), "CFF: local subroutine index out of range");
  // Ten levels each calling the next many times: the work is bounded.
  std::vector<ByteVec> fan;
  // Subr k calls subr k + 1 thirty times, so the last would run 30^9 times, about 20 trillion. The
  // nesting is only ten deep and stays within the recursion limit; only a limit on the total
  // number of operations ends this.
  for (int k = 0; k < 10; ++k) {
    ByteVec body;
    for (int r = 0; r < 30; ++r) {
      auto call = cat({n({k == 9 ? -107 + 9 : -107 + k + 1}), op({29})});
      body.insert(body.end(), call.begin(), call.end());
    }
    // The innermost subr makes no call, which ends the chain; a call to a subr after it would give
    // an index error instead.
    fan.push_back(k == 9 ? op({12, 0}) : body);
  }
  EXPECT_EQ(err_of(decode_one(cat({n({-107}), op({29, 14})}), fan)), "CFF: charstring operation limit");
}

TEST(CffPeer, EveryGlyphMatchesFontTools) {
  // This local type hides gastrel::Font, which is why the calls below spell out the namespace.
  struct Font { std::string path; int face; int step; };
  // The step thins out the large CJK font: one glyph in 16 is compared.
  const std::vector<Font> fonts = {
      {"/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf", 0, 1},
      {"/usr/share/fonts/opentype/freefont/FreeSans.otf", 0, 1},
      {"/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyretermes-regular.otf", 0, 1},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0, 16},
  };
  for (const auto& f : fonts) {
    SCOPED_TRACE(f.path);
    const ByteVec bytes = read_file(f.path);
    ASSERT_FALSE(bytes.empty());
    auto face = gastrel::Font::memory_face(bytes, f.face, 0.0f);
    ASSERT_TRUE(face) << face.error().display();
    // The script receives the same face and step as the loop below, so both sides list the same
    // glyphs in the same order and can be compared line by line.
    const auto peer = command_lines("python3 '" + std::string(QUARNE_FIXTURES) + "/../gastrel/fonttools_cff.py' '" +
                                    f.path + "' " + std::to_string(f.face) + " " + std::to_string(f.step));
    ASSERT_FALSE(peer.empty());
    std::vector<std::string> ours;
    for (std::uint32_t g = 0; g < face->data->maxp.numGlyphs; g += f.step) {
      auto o = face->data->load_glyph_outline_no_hinting(g);
      ASSERT_TRUE(o) << g << ": " << o.error().display();
      ours.push_back(std::to_string(g) + " " + ((*o)->points.empty() ? "ends= pts=" : outline_line(**o)));
    }
    expect_same_lines(ours, peer);
  }
}

namespace {

// "gid ends=… pts=x,y,on …" into its glyph index, contour ends and points.
struct PeerGlyph {
  std::string ends;
  std::vector<std::array<std::int64_t, 3>> points;
};
// Splits on spaces. The first point is glued to its "pts=" mark, which is cut off; for an empty
// glyph nothing remains after the cut and no point is stored.
PeerGlyph parse_peer(const std::string& line) {
  PeerGlyph g;
  std::istringstream in(line);
  std::string gid, ends, pts;
  in >> gid >> g.ends;
  while (in >> pts) {
    if (pts.rfind("pts=", 0) == 0) pts = pts.substr(4);
    if (pts.empty()) continue;
    std::array<std::int64_t, 3> p{};
    std::sscanf(pts.c_str(), "%ld,%ld,%ld", &p[0], &p[1], &p[2]);
    g.points.push_back(p);
  }
  return g;
}

}  // namespace

TEST(Cff2, VariableFixtureFollowsFontToolsAtEveryLocation) {
  const std::string path = fixture("cff2-variable.otf");
  const ByteVec bytes = read_file(path);
  auto opened = gastrel::Font::memory_face(bytes, 0, 0.0f);
  ASSERT_TRUE(opened) << opened.error().display();
  Face face{*opened, {}};
  const auto charmap = face.font.default_charmap;
  const std::int32_t again = 650 << 16;
  // The order matters: 650 must come last, because the repeat after the loop expects to find that
  // weight already set.
  for (int weight : {400, 100, 900, 650}) {
    SCOPED_TRACE(weight);
    // Design coordinates are 16.16 numbers, so weight 400 is passed as 26214400.
    const std::int32_t coord = weight << 16;
    auto code = face.set_var_design_coordinates(std::span(&coord, 1));
    ASSERT_TRUE(code) << code.error().display();
    // A change on this CFF2 face returns 2, where SetterOnGlyfFaces gets 1 for a glyf face.
    EXPECT_EQ(*code, 2);
    EXPECT_EQ(face.font.default_charmap, charmap);
    const auto peer = command_lines("python3 '" + std::string(QUARNE_FIXTURES) + "/../gastrel/fonttools_cff.py' '" +
                                    path + "' 0 1 wght=" + std::to_string(weight));
    // The script runs with step 1, so line g belongs to glyph g; a missing line would shift all
    // later comparisons.
    ASSERT_EQ(peer.size(), face.font.data->maxp.numGlyphs);
    for (std::uint32_t g = 0; g < peer.size(); ++g) {
      auto o = face.font.data->load_glyph_outline_no_hinting(g);
      ASSERT_TRUE(o) << o.error().display();
      const PeerGlyph want = parse_peer(peer[g]);
      ASSERT_EQ((*o)->points.size(), want.points.size()) << g;
      for (std::size_t i = 0; i < want.points.size(); ++i) {
        const auto& e = (*(*o)->exact_points)[i];
        // 64 in 16.16 is about a thousandth of a unit, which leaves room for rounding of the
        // deltas but not for a wrong one.
        EXPECT_LE(std::llabs(e.x - want.points[i][0]), 64) << g << " point " << i;
        EXPECT_LE(std::llabs(e.y - want.points[i][1]), 64) << g << " point " << i;
        EXPECT_EQ((*o)->points[i].on_curve, want.points[i][2]);
      }
    }
  }
  // Setting the coordinates already in force returns 0.
  EXPECT_EQ(*face.set_var_design_coordinates(std::span(&again, 1)), 0);
}

TEST(Cff2, SubroutinesAndVsindex) {
  // Header, a Top DICT naming the CharStrings, one global subr, two charstrings.
  auto table = [](ByteVec glyph1) {
    Be g;  // global subrs INDEX: one subr drawing a line
    // A CFF2 INDEX has a 32-bit count. Here it holds one object with one-byte offsets 1 and 4, so
    // the object is 3 bytes long.
    g.u32(1).u8(1).u8(1).u8(1 + 3);
    // These bytes are 10, 0 and rlineto.
    g.b.insert(g.b.end(), {149, 139, 5});
    // The offset is a five-byte number, so its four value bytes can be filled in below without
    // changing the DICT's size.
    ByteVec top = {29, 0, 0, 0, 0, 17};
    Be t;
    // The CFF2 header is 5 bytes long and ends with the length of the Top DICT, which follows
    // directly instead of sitting in an INDEX.
    t.u8(2).u8(0).u8(5).u16(top.size());
    // 5 header bytes, 6 of Top DICT and 10 of global subrs put the charstrings at 21.
    const std::uint32_t cs_off = 5 + top.size() + g.b.size();
    top[1] = std::uint8_t(cs_off >> 24), top[2] = std::uint8_t(cs_off >> 16), top[3] = std::uint8_t(cs_off >> 8);
    top[4] = std::uint8_t(cs_off);
    t.b.insert(t.b.end(), top.begin(), top.end());
    t.b.insert(t.b.end(), g.b.begin(), g.b.end());
    // There is no endchar: a CFF2 charstring ends with its data.
    const ByteVec glyph0 = {139, 139, 21, 32, 29};  // moveto, callgsubr -107
    t.u32(2).u8(1).u8(1).u8(1 + glyph0.size()).u8(1 + glyph0.size() + glyph1.size());
    t.b.insert(t.b.end(), glyph0.begin(), glyph0.end());
    t.b.insert(t.b.end(), glyph1.begin(), glyph1.end());
    return t.b;
  };
  // Glyph 1 is the number 1 followed by vsindex, but the font has no variation store to select
  // from. Glyph 0 must still load, so the error stays with the glyph that causes it.
  const ByteVec bytes = table({140, 15});
  auto cff2 = parse_cff2(bytes, 0);
  ASSERT_TRUE(cff2) << cff2.error().display();
  auto g0 = cff2->load_glyph(bytes, 0, {});
  ASSERT_TRUE(g0) << g0.error().display();
  EXPECT_EQ(g0->points.size(), 2u);
  auto g1 = cff2->load_glyph(bytes, 1, {});
  ASSERT_FALSE(g1);
  EXPECT_EQ(g1.error().text(), "CFF2: vsindex out of range");
}

TEST(CffFace, FormatFlagsInfoAndLoading) {
  const std::string cantarell = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";
  const ByteVec bytes = read_file(cantarell);
  auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
  ASSERT_TRUE(font) << font.error().display();
  EXPECT_STREQ(font->font_format(), "CFF");
  EXPECT_EQ(font->face_flags(), 0x219u);
  ASSERT_TRUE(font->type1_info);
  // The script prints the three names on a line each and the four numbers together on a fourth,
  // hence the size check of 4 below.
  const auto peer = command_lines("python3 -c \"from fontTools.ttLib import TTFont; t=TTFont('" + cantarell +
                                  "')['CFF '].cff.topDictIndex[0]; print(t.FamilyName); print(t.FullName); "
                                  "print(getattr(t, 'Weight', '')); print(t.ItalicAngle, t.UnderlinePosition, t.UnderlineThickness, "
                                  "t.isFixedPitch)\"");
  ASSERT_EQ(peer.size(), 4u);
  const auto& info = *font->type1_info;
  EXPECT_EQ(info.family_name, peer[0]);
  EXPECT_EQ(info.full_name.value_or(""), peer[1]);
  EXPECT_EQ(info.weight, peer[2]);
  // The angle is stored as 16.16 and shifted down to whole degrees; the flag goes through int so
  // that it prints as 0 or 1.
  EXPECT_EQ(std::to_string(info.italic_angle >> 16) + " " + std::to_string(info.underline_position) + " " +
                std::to_string(info.underline_thickness) + " " + std::to_string(int(info.is_fixed_pitch)),
            peer[3]);

  const ByteVec ttc = read_file(fixture("truetype-cff.ttc"));
  // One collection holds both kinds of outline, so the format has to be decided for each face, not
  // for the file.
  for (std::uint64_t index : {0u, 1u}) {
    auto f = gastrel::Font::memory_face(ttc, index, 0.0f);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_STREQ(f->font_format(), index == 0 ? "TrueType" : "CFF");
  }

  // Every glyph loads at 16 ppem, scaled from the exact points.
  for (std::uint32_t g = 0; g < font->data->maxp.numGlyphs; ++g) {
    GlyphTransform off;
    auto unscaled = font->data->load_glyph_outline_no_hinting(g);
    ASSERT_TRUE(unscaled);
    auto slot = Face::load_glyph_from_font(*font, g, 0, off);
    ASSERT_TRUE(slot) << g << ": " << slot.error().display();
    ASSERT_TRUE(slot->outline);
    // A glyph without points must still load, but it has no first point to compare.
    if ((*unscaled)->points.empty()) continue;
    EXPECT_EQ(slot->outline->outline_flags, 0x104u) << g;
    // The scale loses 6 bits with rounding here and the product 10 more below, 16 in all. With
    // 1000 units per em at 16 ppem the scale is 67109 and sx is 1049; 100 units give 104900, and
    // >> 10 leaves 102, or 1.6 pixels in 26.6.
    const std::int32_t sx = (font->data->active_size.x_scale + 32) / 64;
    const auto& e = (*(*unscaled)->exact_points)[0];
    EXPECT_EQ(slot->outline->points[0].x, fix_mul(e.x, sx) >> 10) << g;
    auto plain = Face::load_glyph_from_font(*font, g, LOAD_NO_HINTING, off);
    ASSERT_TRUE(plain);
    // Without hinting the whole-unit points and the full scale are used, so the result can differ
    // slightly from the one above.
    EXPECT_EQ(plain->outline->points[0].x, fix_mul((*unscaled)->points[0].x, font->data->active_size.x_scale)) << g;
    auto raw = Face::load_glyph_from_font(*font, g, LOAD_NO_SCALE, off);
    ASSERT_TRUE(raw) << g << ": " << raw.error().display();
    EXPECT_EQ(raw->outline->outline_flags, 0x104u) << g;
    auto flat = Face::load_glyph_from_font(*font, g, LOAD_NO_RECURSE, off);
    ASSERT_TRUE(flat);
    // Loading without recursion must neither add nor lose points compared with the unscaled
    // outline.
    EXPECT_EQ(flat->outline->points.size(), (*unscaled)->points.size());
  }
}

TEST(CffFace, SetterOnGlyfFaces) {
  const ByteVec bytes = read_file(INTER_ROMAN);
  auto opened = gastrel::Font::memory_face(bytes, 0, 16.0f);
  ASSERT_TRUE(opened);
  Face face{*opened, {}};
  // Holding the old data keeps it alive, so a new object cannot reuse its address and the
  // inequality below is meaningful.
  const auto before = face.font.data;
  const std::int32_t heavy = 900 << 16;
  auto code = face.set_var_design_coordinates(std::span(&heavy, 1));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(face.font.data, before);
  // Cached outlines belong to the earlier weight and must not reach the new data.
  EXPECT_TRUE(face.font.data->outline_cache.empty());
  EXPECT_EQ(face.font.size_metrics.x_ppem, 16);
  // The new outlines are fontTools' instance at 900, within one unit.
  const auto peer = fonttools_instances(INTER_ROMAN, "900");
  ASSERT_EQ(peer.size(), face.font.data->maxp.numGlyphs);
  for (std::uint32_t g = 0; g < peer.size(); ++g) {
    const auto& want = peer.at("900 " + std::to_string(g)).points;
    auto o = face.font.data->load_glyph_outline(g);
    ASSERT_TRUE(o) << g << ": " << error_text(o);
    ASSERT_EQ((*o)->points.size(), want.size()) << g;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // One unit of difference is allowed for rounding to whole units.
      ASSERT_LE(std::abs((*o)->points[i].x - want[i].first), 1) << "glyph " << g << " point " << i;
      ASSERT_LE(std::abs((*o)->points[i].y - want[i].second), 1) << "glyph " << g << " point " << i;
    }
  }
  const auto cached = face.font.data;
  // Repeating the coordinates returns 0 and keeps the same data object, so the outlines cached by
  // the loop above survive.
  EXPECT_EQ(*face.set_var_design_coordinates(std::span(&heavy, 1)), 0);
  EXPECT_EQ(face.font.data, cached);
  // An empty list returns the face to its default design; that is a change, so the result is 1.
  EXPECT_EQ(*face.set_var_design_coordinates({}), 1);
  EXPECT_FALSE(face.font.data->is_varied());

  auto sizeless = gastrel::Font::memory_face(bytes, 0, 0.0f);
  Face bare{*sizeless, {}};
  // A face without a size must not gain one from the setter, so x_ppem has to stay 0.
  bare.font.reset_size_to_undefined();
  EXPECT_EQ(*bare.set_var_design_coordinates(std::span(&heavy, 1)), 1);
  EXPECT_EQ(bare.font.size_metrics.x_ppem, 0);

  Face broken{*opened, {}};
  // The data is shared with the other faces made from the same font, so the error is planted in a
  // copy.
  auto data = std::make_shared<FontData>(*broken.font.data);
  data->gvar_error = FontError::invalid_table("gvar axis count mismatch");
  broken.font.data = data;
  auto err = broken.set_var_design_coordinates(std::span(&heavy, 1));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "gvar axis count mismatch");
  // A failed call leaves the face on the data it had before.
  EXPECT_EQ(broken.font.data, data);
}

// Without vmtx and with ascender = descender, vertical layout gives a CFF
// glyph 1.2 times its depth below the baseline as advance (its height when
// it lies wholly below), unscaled and through the default loader at 16 ppem.
TEST(CffFace, VerticalAdvanceFromExtentWhenLineHeightIsZero) {
  const ByteVec bytes = read_file(fixture("cff-flat-metrics.otf"));
  auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
  ASSERT_TRUE(font) << font.error().display();
  ASSERT_FALSE(font->data->vmtx);
  struct Case {
    std::uint32_t glyph;
    std::int32_t advance, bearing_y;  // font units
    std::int32_t px_advance;          // 26.6 at 16 ppem, rounded to whole pixels
  };
  // straddle: y -500..500, t = 500; below: y -700..-100, t = height 600;
  // above: y 0..600, t = 0, so the advance stays 0. At 16 ppem straddle's
  // t is 512, so 614 rounds to 640; below's 614 gives 737, rounding to 768.
  for (const Case& c : {Case{1, 600, 50, 640}, Case{2, 720, 60, 768}, Case{3, 0, 0, 0}}) {
    SCOPED_TRACE(c.glyph);
    GlyphTransform off;
    auto raw = Face::load_glyph_from_font(*font, c.glyph, LOAD_NO_SCALE | LOAD_VERTICAL_LAYOUT, off);
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(raw->metrics.vert_advance, c.advance);
    // The bearing is half of what the advance adds to t: (600 - 500) / 2 = 50 and (720 - 600) / 2
    // = 60.
    EXPECT_EQ(raw->metrics.vert_bearing_y, c.bearing_y);
    EXPECT_EQ(raw->advance[1], c.advance);
    auto scaled = Face::load_glyph_from_font(*font, c.glyph, LOAD_VERTICAL_LAYOUT, off);
    ASSERT_TRUE(scaled) << scaled.error().display();
    EXPECT_EQ(scaled->metrics.vert_advance, c.px_advance);
    // Horizontal layout keeps the zero line height.
    auto flat = Face::load_glyph_from_font(*font, c.glyph, LOAD_NO_SCALE, off);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->metrics.vert_advance, 0);
  }
}

// Damaged CFF and CFF2 faces give errors, never a crash or a hang.
TEST(CffDamage, PrefixesAndBitFlips) {
  // Results are ignored, since both an error and a loaded glyph are acceptable. At most 64 glyphs
  // are tried per damaged copy to keep the run short.
  auto exercise = [](const ByteVec& bytes, std::uint64_t index) {
    auto font = gastrel::Font::memory_face(bytes, index, 16.0f);
    if (!font) return;
    for (std::uint32_t g = 0; g < std::min<std::uint32_t>(font->data->maxp.numGlyphs, 64); ++g) {
      GlyphTransform off;
      (void)Face::load_glyph_from_font(*font, g, LOAD_NO_HINTING, off);
      (void)font->data->load_glyph_outline_no_hinting(g);
    }
  };
  struct Source { std::string name; std::uint64_t index; std::uint32_t tag; };
  for (const auto& s : std::vector<Source>{{"cff2-variable.otf", 0, tt::make_tag("CFF2")}, {"truetype-cff.ttc", 1, tt::make_tag("CFF ")}}) {
    SCOPED_TRACE(s.name);
    const ByteVec bytes = read_file(fixture(s.name));
    // The collection is cut at every 61st length, the single font at every length.
    for (std::size_t n = 0; n < bytes.size(); n += (s.index ? 61 : 1)) exercise(ByteVec(bytes.begin(), bytes.begin() + n), s.index);
    // A collection lists its faces as 4-byte offsets after a 12-byte header, so face 1 is found
    // through the number at byte 16. A single font has its directory at 0.
    auto dir = tt::parse_table_directory_at(bytes, s.index ? be32_at(bytes, 12 + 4 * s.index) : 0);
    ASSERT_TRUE(dir);
    const auto* rec = tt::find_table(*dir, s.tag);
    ASSERT_NE(rec, nullptr);
    // Only the CFF table is damaged, and only its first 1200 bytes at most. One bit is flipped per
    // copy, and its position moves on with each byte.
    for (std::size_t i = rec->offset; i < rec->offset + std::min<std::uint32_t>(rec->length, 1200); ++i) {
      ByteVec flipped = bytes;
      flipped[i] ^= std::uint8_t(1u << (i % 8));
      exercise(flipped, s.index);
    }
  }
}

TEST(CffDamage, FontDictSelection) {
  const std::string path = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  const ByteVec cjk = read_file(path);
  auto font = gastrel::Font::memory_face(cjk, 0, 0.0f);
  ASSERT_TRUE(font);
  // ROS and every 16th CID as fontTools reads them.
  const auto& cid = font->data->cff->cid_info;
  ASSERT_TRUE(cid);
  // fontTools names CID glyphs "cid" plus the number, so the first three letters are cut off.
  // Glyph 0 is called .notdef and counts as CID 0.
  const auto peer = command_lines("python3 -c \"from fontTools.ttLib import TTFont; t=TTFont('" + path +
                                  "', fontNumber=0)['CFF '].cff.topDictIndex[0]; print(*t.ROS); "
                                  "print(*[0 if n == '.notdef' else int(n[3:]) for n in t.charset[::16]])\"");
  ASSERT_EQ(peer.size(), 2u);
  EXPECT_EQ(cid->registry.value_or("") + " " + cid->ordering.value_or("") + " " + std::to_string(cid->supplement),
            peer[0]);
  std::string cids;
  for (std::size_t g = 0; g < cid->cids.size(); g += 16) cids += (g ? " " : "") + std::to_string(cid->cids[g]);
  EXPECT_EQ(cids, peer[1]);

  // A CID-keyed font whose FDSelect names a font DICT the FDArray lacks.
  CffTable table = *font->data->cff;
  ASSERT_FALSE(table.programs.fd_select.empty());
  // There is one local_subrs entry per font DICT, so their count is the first number with no DICT
  // behind it.
  table.programs.fd_select[5] = static_cast<std::uint16_t>(table.programs.local_subrs.size());
  // load_glyph expects bytes that begin at the CFF table, so the front of the file is cut off.
  auto o = table.load_glyph(Bytes(font->data->font_bytes).subspan(table.table_offset), 5);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "CFF: FDSelect out of range");
}

TEST(Type2, CharstringWithoutEndchar) {
  // The open contour is closed at the end of the data.
  auto o = decode_one(cat({n({0, 0}), op({21}), n({100, 0, 0, 100}), op({5})}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->contour_ends, std::vector<std::uint16_t>{2});
}

}  // namespace cff_test
