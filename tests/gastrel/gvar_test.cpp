// Glyph variation data: tuple scalars, packed points and deltas, and the
// interpolation of untouched points.
#include "gastrel/font.h"
#include "gastrel/tt/gvar.h"
#include "support.h"

namespace gvar_test {
namespace {

using namespace gastrel;
using namespace gastrel::tt;
using namespace gastrel_test;

// A one-axis gvar table for one glyph whose data is given.
GvarTable table_with(const ByteVec& glyph_data) {
  Be t;
  t.u32(0x00010000).u16(1).u16(0).u32(20 + 8).u16(1).u16(1).u32(28);
  t.u32(0).u32(glyph_data.size());
  t.b.insert(t.b.end(), glyph_data.begin(), glyph_data.end());
  auto g = parse_gvar(t.b, 1);
  EXPECT_TRUE(g) << error_text(g);
  return *g;
}

// One tuple with an embedded peak and private points.
ByteVec one_tuple(std::int16_t peak, ByteVec body) {
  Be d;
  d.u16(1).u16(10).u16(body.size()).u16(0x8000 | 0x2000).u16(peak);
  d.b.insert(d.b.end(), body.begin(), body.end());
  return d.b;
}

TEST(Gvar, NoDataAndZeroTuples) {
  const std::vector<std::int32_t> coords{0x10000};
  EXPECT_FALSE(*table_with({}).glyph_deltas_fixed_inner(0, 4, coords, nullptr, {}));
  EXPECT_FALSE(*table_with({0, 0, 0}).glyph_deltas_fixed_inner(0, 4, coords, nullptr, {}));
  auto zeros = table_with({0, 0, 0, 4}).glyph_deltas_fixed_inner(0, 4, coords, nullptr, {});
  ASSERT_TRUE(zeros && *zeros);
  EXPECT_EQ(**zeros, std::vector<FixedPoint>(4, FixedPoint{0, 0}));
  // Glyphs past the table's count have no data.
  EXPECT_FALSE(*table_with({0, 0, 0, 4}).glyph_deltas_fixed_inner(5, 4, coords, nullptr, {}));
}

TEST(Gvar, TupleScalars) {
  struct Case {
    std::int16_t peak;
    std::int32_t coord;
    std::int32_t dx;  // of a delta of 1 unit
  };
  // Every point moves by 1 unit in x, scaled.
  const ByteVec body{0x00, 0x00, 0x01, 0x80};  // all points; one x delta run of 1; y zeros
  for (const Case c : {Case{0x4000, 0x8000, 0x8000}, Case{0x2000, 0xC000, 0}, Case{-0x4000, -0x4000, 0x4000}}) {
    auto d = table_with(one_tuple(c.peak, body)).glyph_deltas_fixed_inner(0, 1, std::vector{c.coord}, nullptr, {});
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((**d)[0].x, c.dx) << c.peak << " at " << c.coord;
  }
}

TEST(Gvar, PackedPointsAndDeltas) {
  EXPECT_TRUE(read_point_numbers(ByteVec{0x80, 0x00}, 9)->points.empty());
  EXPECT_EQ(read_point_numbers(ByteVec{0x00}, 3)->points, (std::vector<std::size_t>{0, 1, 2}));
  // A run of 4 cut to the 2 points wanted; its rest starts the deltas.
  auto p = read_point_numbers(ByteVec{0x02, 0x03, 0x01, 0x02, 0x05, 0x06}, 10);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->points, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(p->consumed, 4u);
  auto d = read_packed_deltas(ByteVec{0x40, 0x01, 0x00, 0x81, 0x00, 0xFF}, 4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deltas, (std::vector<std::int32_t>{256, 0, 0, -1}));
  EXPECT_EQ(read_packed_deltas(ByteVec{0x41, 0x01}, 2).error().display(),
            FontError::invalid_truetype("gvar i16 out of range").display());
}

TEST(Gvar, Interpolation) {
  const std::vector<FixedPoint> unvaried{{0, 0}, {0x10000, 0x10000}, {0x20000, 0x40000}, {0x30000, 0}};
  const std::vector<std::uint16_t> ends{3};
  // One touched point moves the whole contour.
  std::vector<FixedPoint> one(4, {0, 0});
  one[1] = {0x5000, 0x7000};
  interpolate_gvar_deltas(one, {0, 1, 0, 0}, unvaried, ends);
  EXPECT_EQ(one, std::vector<FixedPoint>(4, FixedPoint{0x5000, 0x7000}));
  // Equal-x references with different moved x keep x, while y interpolates.
  const std::vector<FixedPoint> column{{0, 0}, {0, 0x10000}, {0, 0x20000}};
  std::vector<FixedPoint> two{{0, 0}, {0, 0}, {0x10000, 0x20000}};
  interpolate_gvar_segment(two, 3, column, 1, 1, 0, 2);
  EXPECT_EQ(two[1], (FixedPoint{0, 0x10000}));
}

TEST(Gvar, OrderedPointListsSkipInterpolation) {
  // Points 0 and 1 of a three-point contour, in order or reversed.
  const std::vector<FixedPoint> unvaried{{0, 0}, {0x10000, 0}, {0x20000, 0}};
  const std::vector<std::uint16_t> ends{2};
  auto run = [&](ByteVec points, ByteVec x) {
    ByteVec body = points;
    body.insert(body.end(), x.begin(), x.end());
    body.insert(body.end(), {0x81});
    auto d = table_with(one_tuple(0x4000, body)).glyph_deltas_fixed_inner(0, 3, std::vector{0x10000}, &unvaried, ends);
    return (**d)[2].x;
  };
  // Listed 0, 1 the untouched point 2 follows its neighbours; listed 0, 1, 2
  // with a zero delta it keeps that delta.
  EXPECT_EQ(run({0x02, 0x01, 0x00, 0x01}, {0x01, 4, 4}), 4 << 16);
  EXPECT_EQ(run({0x03, 0x02, 0x00, 0x01, 0x01}, {0x02, 4, 4, 0}), 0);
}

TEST(Gvar, FaceBuilderKeepsTheTableOrItsError) {
  const ByteVec bytes = read_file(INTER_ROMAN);
  struct Case {
    std::size_t keep;        // bytes of gvar kept, 0 for all
    std::uint16_t axes;      // axis count written, 0 to keep it
    bool present;
    const char* error;
  };
  for (const Case c : {Case{0, 0, true, nullptr}, Case{0, 2, true, "gvar axis count mismatch"},
                       Case{19, 0, false, "gvar table too short"}}) {
    TableList tables = tables_of(bytes);
    for (auto& [tag, b] : tables) {
      if (tag != "gvar") continue;
      if (c.keep) b.resize(c.keep);
      if (c.axes) b[4] = std::uint8_t(c.axes >> 8), b[5] = std::uint8_t(c.axes);
    }
    auto face = Font::memory_face(sfnt_of(tables), 0, 16);
    ASSERT_TRUE(face) << error_text(face);
    EXPECT_EQ(face->data->gvar.has_value(), c.present);
    EXPECT_EQ(face->data->gvar_error ? face->data->gvar_error->text() : "", c.error ? c.error : "");
  }
}

}  // namespace
}  // namespace gvar_test
