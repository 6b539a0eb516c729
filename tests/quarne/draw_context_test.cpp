// The drawing context: inks, coordinate normalisers and recorded operations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quarne/draw/context.h"
#include "draw_test_util.h"

namespace quarne::draw {
namespace {

using C = DrawColorInput;
using P = DrawPointsInput;

// The result is dereferenced whatever the checks say, so mode and as must be a pair that
// Draw::create accepts. The checks are EXPECT because an ASSERT macro returns without a value and
// does not compile in a function that returns a Draw.
Draw ctx(const char* mode, std::optional<std::string> as = std::nullopt) {
  auto img = Image::new_image(mode, 4, 4, 0);
  EXPECT_TRUE(img) << mode;
  auto d = Draw::create(*img, std::move(as));
  EXPECT_TRUE(d);
  return std::move(*d);
}

// Copies the operations out, so the result stays valid when more shapes are drawn on d later. A
// target without a pipeline node gives an empty list, which is how the tests see that nothing was
// recorded.
std::vector<PipelineOp> recorded(const Draw& d) {
  const auto* node = d.target().pipeline();
  if (!node) return {};
  const auto ops = node->ops.as_slice();
  return {ops.begin(), ops.end()};
}

using draw::testing::rgba;

TEST(DrawContext, Inks) {
  struct Case {
    const char* mode;
    C input;
    // A row fills in either ink or error. A null error selects the success branch below, so a
    // success row must carry an ink.
    std::optional<Ink> ink;
    const char* error;
  };
  // An int on "L" is clamped, 300 to 255 and -5 to 0, while on "RGB" its bytes are split from the
  // lowest up: 258 is 0x0102, so red is 2 and green is 1. "I" keeps the two's complement bits and
  // "F" the bits of the float, 3 becoming 0x40400000. A missing colour depends on the mode too:
  // black on "L", all bits set on "RGB", 1 on "I" and 1.0 on "F".
  const Case cases[] = {
      {"L", C::of_int(300), rgba(255, 255, 255, 255), nullptr},
      {"L", C::of_int(-5), rgba(0, 0, 0, 255), nullptr},
      {"RGB", C::of_int(258), rgba(2, 1, 0, 255), nullptr},
      {"LA", C::of_int(128), rgba(128, 128, 128, 0), nullptr},
      {"LA", C::of_int(-1), rgba(255, 255, 255, 255), nullptr},
      {"L", C::of_int(std::int64_t{1} << 31), std::nullopt,
       "color must be int, or tuple of one, three or four elements"},
      {"I;16", C::of_int(0x10203), rgba(3, 2, 0, 255), nullptr},
      {"I", C::of_int(-2), 0xFFFFFFFEu, nullptr},
      {"F", C::of_int(3), 0x40400000u, nullptr},
      {"F", C::of_float(1.5), 0x3FC00000u, nullptr},
      {"L", C::of_float(1.5), std::nullopt, "color must be int or single-element tuple"},
      {"RGB", C::of_float(1.5), std::nullopt, "color must be int or tuple"},
      {"PA", C::of_sequence({10}), rgba(10, 10, 10, 0), nullptr},
      {"LA", C::of_sequence({10}), std::nullopt, "color must be int, or tuple of one or two elements"},
      {"LA", C::of_sequence({10, 300}), rgba(10, 10, 10, 255), nullptr},
      {"RGB", C::of_sequence({1, 2}), std::nullopt,
       "color must be int, or tuple of one, three or four elements"},
      {"RGB", C::of_sequence({1, 2}), std::nullopt,
       "color must be int, or tuple of one, three or four elements"},
      {"RGBA", C::of_sequence({1, 2, 3}), rgba(1, 2, 3, 255), nullptr},
      {"L", C::of_text("red"), rgba(255, 0, 0, 255), nullptr},
      {"L", C::none(), rgba(0, 0, 0, 255), nullptr},
      {"RGB", C::none(), 0xFFFFFFFFu, nullptr},
      {"F", C::none(), 0x3F800000u, nullptr},
      {"I", C::none(), 1u, nullptr},
      {"RGB", C::invalid(), std::nullopt,
       "color must be int, or tuple of one, three or four elements"},
  };
  for (const Case& c : cases) {
    const Draw d = ctx(c.mode);
    auto ink = d.color_with_input(c.input);
    if (c.error) {
      ASSERT_FALSE(ink) << c.mode;
      EXPECT_EQ(ink.error().kind, ZudError::Kind::TypeError);
      EXPECT_EQ(ink.error().message, c.error) << c.mode;
    } else {
      ASSERT_TRUE(ink) << c.mode << " " << ink.error().message;
      EXPECT_EQ(*ink, *c.ink) << c.mode;
    }
  }
}

TEST(DrawContext, ModesAndTheBlendFlag) {
  auto rgb = Image::new_image("RGB", 4, 4, 0);
  auto bad = Draw::create(*rgb, "L");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "mode mismatch");
  Draw d = ctx("RGB", "RGBA");
  EXPECT_TRUE(d.alpha_blend_rgb());
  ASSERT_TRUE(d.rectangle(P::of_flat({0, 0, 1, 1}), C::none(), C::none(), 1));
  ASSERT_TRUE(d.line(P::of_flat({0, 0, 1, 1}), C::none(), 1));
  const auto ops = recorded(d);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].get_if<op::DrawRectangle>()->rgba_on_rgb);
  EXPECT_TRUE(ops[1].get_if<op::DrawLine>()->rgba_on_rgb);
  EXPECT_FALSE(ctx("RGB").alpha_blend_rgb());
  // Shapes without colours: nothing to draw on "L", all bits set on "RGB".
  Draw l = ctx("L");
  ASSERT_TRUE(l.rectangle(P::of_flat({0, 0, 1, 1}), C::none(), C::none(), 1));
  // get_if points into the vector, and recorded returns a fresh copy, so that copy needs a name
  // that lives as long as r.
  const auto ops_l = recorded(l);
  const auto* r = ops_l[0].get_if<op::DrawRectangle>();
  EXPECT_FALSE(r->fill || r->outline);
  Draw c = ctx("RGB");
  ASSERT_TRUE(c.rectangle(P::of_flat({0, 0, 1, 1}), C::none(), C::none(), 1));
  EXPECT_EQ(recorded(c)[0].get_if<op::DrawRectangle>()->outline, 0xFFFFFFFFu);
}

TEST(DrawContext, NormaliserMessages) {
  struct Case {
    P xy;
    const char* box;
    const char* points;
  };
  // Three numbers fail as an odd count in both normalisers. Two numbers form one pair and fail on
  // length, where a box wants an exact count and a point list a minimum. For BadItems and
  // NotSequence the box still reports the length, while the point list tells the two apart.
  const Case cases[] = {
      {P::of_flat({1, 2, 3}), "wrong number of coordinates", "wrong number of coordinates"},
      {P::of_flat({1, 2}), "coordinate list must contain exactly 2 coordinates",
       "coordinate list must contain at least 2 coordinates"},
      {P::of_pairs({{1, 2}, {3}}), "incorrect coordinate type", "incorrect coordinate type"},
      {P::of_pairs({{1, 2}}), "coordinate list must contain exactly 2 coordinates",
       "coordinate list must contain at least 2 coordinates"},
      {P::of_kind(P::Kind::BadItems), "coordinate list must contain exactly 2 coordinates",
       "incorrect coordinate type"},
      {P::of_kind(P::Kind::NotSequence), "coordinate list must contain exactly 2 coordinates",
       "argument must be sequence"},
  };
  for (const Case& c : cases) {
    auto b = normalize_draw_box(c.xy);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, c.box);
    auto p = normalize_draw_points(c.xy, false);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.points);
  }
  EXPECT_EQ(normalize_draw_box(P::of_pairs({{1, 2}, {3, 4}})).value(), (DrawBox{1, 2, 3, 4}));
  // With the flag set, a single pair gives an empty list instead of an error;
  // normalize_draw_point_input keeps the same pair as one point.
  EXPECT_TRUE(normalize_draw_points(P::of_flat({1, 2}), true).value().empty());
  EXPECT_EQ(normalize_draw_point_input(P::of_flat({1, 2})).value().size(), 1u);
}

TEST(DrawContext, FailedCallsRecordNothing) {
  Draw d = ctx("RGB");
  const Image before = d.target();
  auto e = d.ellipse_xy(P::of_flat({10, 10, 5, 20}), C::none(), C::none(), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "x1 must be greater than or equal to x0");
  EXPECT_FALSE(d.rectangle(P::of_flat({0, 0, 1, 1}), C::of_float(1.0), C::none(), 1));
  EXPECT_FALSE(d.polygon_xy(P::of_flat({1, 2, 3}), C::none(), C::none(), 1));
  auto n = d.regular_polygon(std::nullopt, 2, 0, C::none(), C::none(), 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "n_sides should be an int > 2");
  // The calls above fail on a reversed box, a float colour on "RGB", an odd coordinate count and
  // too few sides. An operation pushed before its arguments were checked would show up here.
  EXPECT_TRUE(recorded(d).empty());
  // Recorded even though reversed: chords keep their corners.
  ASSERT_TRUE(d.chord(P::of_flat({10, 10, 5, 20}), 0, 90, C::none(), C::none(), 1));
  ASSERT_TRUE(d.polygon_xy(P::of_flat({1, 2}), C::none(), C::none(), 1).error().kind ==
              ZudError::Kind::TypeError);
  ASSERT_TRUE(d.point(P::of_flat({}), C::none()));
  const auto ops = recorded(d);
  // The chord and the point. The one-pair polygon failed and added nothing, while an empty point
  // list is valid and still records its operation.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[1].get_if<op::DrawPoint>()->points->empty());
}

TEST(DrawContext, RoundedRectangleCornerRule) {
  struct Case {
    std::vector<std::int32_t> box;
    double radius;
    OpKind kind;
  };
  // The outcomes follow from twice the radius against both sides. Radius 5 on 10 × 10 reaches both
  // and gives an ellipse; 12 on 10 × 30 and 40 on 100 × 10 reach only one side and stay rounded
  // rectangles. The 1e300 row needs a comparison that works for a radius no integer type can hold.
  const Case cases[] = {
      {{0, 0, 10, 6}, 0, OpKind::DrawRectangle},
      {{0, 0, 10, 10}, 5, OpKind::DrawEllipse},
      {{0, 0, 10, 30}, 6, OpKind::DrawRoundedRect},
      {{0, 0, 100, 10}, 20, OpKind::DrawRoundedRect},
      {{0, 0, 10, 6}, 1e300, OpKind::DrawEllipse},
  };
  for (const Case& c : cases) {
    Draw d = ctx("RGB");
    ASSERT_TRUE(d.rounded_rectangle(P::of_flat(c.box), c.radius, C::none(), C::none(), 1));
    const auto ops = recorded(d);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind(), c.kind) << c.radius;
  }
  Draw d = ctx("RGB");
  auto two = d.rounded_rectangle(P::of_flat({1, 2}), 1, C::none(), C::none(), 1);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "not enough values to unpack (expected 4, got 2)");
}

TEST(DrawContext, CurveJoints) {
  Draw straight = ctx("RGB");
  ASSERT_TRUE(straight.line(P::of_flat({0, 0, 10, 0, 20, 0}), C::none(), 5, "curve"));
  // The direction does not change at (10, 0), so the two segments are recorded without a joint.
  EXPECT_EQ(recorded(straight).size(), 2u);
  Draw corner = ctx("RGB");
  ASSERT_TRUE(corner.line(P::of_flat({0, 0, 10, 0, 10, 10}), C::none(), 9, "curve"));
  const auto ops = recorded(corner);
  // Two segments, then the joint at (10, 0): one pieslice and two lines of width 3.
  ASSERT_EQ(ops.size(), 5u);
  const auto* pie = ops[2].get_if<op::DrawPieslice>();
  ASSERT_TRUE(pie);
  // The corners match 10 ± 3.5 and 0 ± 3.5 cut toward zero: 6.5 gives 6, 13.5 gives 13 and -3.5
  // gives -3. Rounding down would put the top at -4.
  EXPECT_EQ((std::vector<std::int32_t>{pie->x0, pie->y0, pie->x1, pie->y1}),
            (std::vector<std::int32_t>{6, -3, 13, 3}));
  for (int k = 3; k < 5; ++k) EXPECT_EQ(ops[k].get_if<op::DrawLine>()->width, 3u);
  EXPECT_EQ(ops[3].get_if<op::DrawLine>()->x1, 10);
  EXPECT_EQ(ops[3].get_if<op::DrawLine>()->y1, 0);
}

TEST(DrawContext, ReadingBackAnRgbTarget) {
  Draw d = ctx("RGB", "RGBA");
  ASSERT_TRUE(d.rectangle(P::of_flat({0, 0, 1, 1}), C::of_sequence({10, 20, 30, 128}), C::none(), 1));
  auto img = d.image();
  ASSERT_TRUE(img);
  EXPECT_EQ(quarne::mode_text(img->mode().value()), "RGB");
}

}  // namespace
}  // namespace quarne::draw
