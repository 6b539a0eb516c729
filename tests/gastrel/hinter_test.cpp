// The bytecode interpreter on hand-built contexts: the run loop and its
// limits, values and calls, graphics state, point instructions, preparation
// and glyph hinting.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gastrel/error.h"
#include "gastrel/tt/hinter/context.h"

namespace hinter_test {
namespace {

using namespace gastrel;
using Bytes = std::vector<std::uint8_t>;
using Kind = FontError::Kind;

// Small limits that the tests count on: 64 functions for the definition limit, and a stack size of
// 0, which still leaves room for 128 values. The glyph count is a parameter because it takes part
// in the budget of backward jumps.
ContextConfig config(std::uint64_t glyph_count = 1000) {
  ContextConfig c;
  c.max_storage = 8;
  c.max_function_defs = 64;
  c.max_instruction_defs = 8;
  c.max_stack = 0;
  c.glyph_count = glyph_count;
  c.max_twilight_points = 4;
  c.ppem = 16;
  return c;
}

// A fresh context for each case keeps definitions, storage and graphics state from leaking between
// cases. The control values go in as given, without scaling.
ExecContext context(const ContextConfig& c = config(), std::vector<std::int32_t> cvt = {}) {
  auto ctx = ExecContext::new_with_context_allocation(c, cvt, {});
  EXPECT_TRUE(ctx);
  return std::move(*ctx);
}

// Unscaled, original and current coordinates start out equal, so a test that needs a moved point
// changes one array afterwards. The touch bytes also hold the on-curve bit, so zero means both
// untouched and off-curve.
GlyphZone zone(std::vector<Vec2> pts, std::vector<std::uint16_t> ends = {}) {
  GlyphZone z;
  for (const Vec2 p : pts) {
    z.cur_x.push_back(p.x);
    z.cur_y.push_back(p.y);
  }
  z.org_x = z.orus_x = z.cur_x;
  z.org_y = z.orus_y = z.cur_y;
  z.touch.assign(pts.size(), 0);
  z.contour_ends = ends;
  z.n_points = static_cast<std::uint16_t>(pts.size());
  z.n_contours = static_cast<std::uint16_t>(ends.size());
  return z;
}

// Runs code as the glyph program (range 2) or the control-value program (range 0).
// The code must outlive the call only: a glyph run borrows it.
FontResult<void> run(ExecContext& c, GlyphZone& z, const Bytes& code, std::uint8_t range = 2) {
  // The control-value program is copied into shared ownership, while the glyph program is only
  // borrowed. Definitions are accepted in range 0 but refused in range 2, so tests that define
  // functions must pass 0.
  if (range == 0) {
    c.prep = std::make_shared<const std::vector<std::uint8_t>>(code);
  } else {
    c.glyph_program = code;
  }
  // Only the position and the range are set here. A stack, graphics state or flag that a test put
  // into the context beforehand is what the program starts from.
  c.ip = 0;
  c.code_range = c.initial_range = range;
  return c.run_program(z);
}

FontResult<void> run(ExecContext& c, const Bytes& code, std::uint8_t range = 2) {
  GlyphZone z;
  return run(c, z, code, range);
}

// Success maps to a kind that none of these tests expects as an error, so a single comparison
// covers both outcomes.
Kind kind_of(const FontResult<void>& r) { return r ? Kind::Unimplemented : r.error().kind(); }

Bytes repeat(std::uint8_t op, std::size_t n) { return Bytes(n, op); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint8_t EIF = 0x59;  // does nothing outside a skip

// ---------------------------------------------------------------- run loop

TEST(HinterRun, InstructionBudgetEndsAtOneMillion) {
  // 4 setup instructions, `extra` top-level ones and 9999 calls of 100 instructions.
  for (const auto& [extra, ok] : {std::pair{96, true}, std::pair{97, false}}) {
    ExecContext c = context();
    // The function body is 99 no-ops and its end, so 9999 calls cost 999,900. With 4 setup
    // instructions and 96 extra ones the sum is exactly 1,000,000; one more extra goes over.
    Bytes code = Bytes{0xB0, 0, 0x2C} + repeat(EIF, 99) + Bytes{0x2D} + repeat(EIF, extra) +
                 Bytes{0xB9, 0x27, 0x0F, 0, 0, 0x2A};
    auto r = run(c, code, 0);
    EXPECT_EQ(bool(r), ok) << extra;
    if (!ok) { EXPECT_EQ(kind_of(r), Kind::ExecutionTooLong); }
    // The instruction that breaks the limit is counted too, hence 1,000,001 after the failure.
    EXPECT_EQ(c.run_instructions, ok ? 1'000'000u : 1'000'001u);
  }
}

TEST(HinterRun, JumpsAndTheirBudget) {
  ExecContext c = context();
  EXPECT_EQ(kind_of(run(c, {0xB0, 0, 0x1C})), Kind::BadBytecodeArgument);  // JMPR 0, empty stack
  // The word 0xFF00 is -256, and the jump starts at offset 3.
  EXPECT_EQ(kind_of(run(c, {0xB8, 0xFF, 0x00, 0x1C})), Kind::BadBytecodeArgument);  // before the start

  // No points, no cvt and one glyph: at most 100 backward jumps.
  for (const auto& [n, ok] : {std::pair{101, true}, std::pair{102, false}}) {
    ExecContext one = context(config(1));
    // n; loop: n-1, jump back by 8 while non-zero.
    Bytes code{0xB0, static_cast<std::uint8_t>(n), 0xB0, 1, 0x61, 0x20, 0xB8, 0xFF, 0xF8, 0x23, 0x78};
    // The jump sits at offset 10, so -8 leads back to the push of 1 at offset 2. The swap puts the
    // offset below the value, as the jump pops its condition first. Starting from 101 the counter
    // is non-zero 100 times, which is just allowed; from 102 it takes 101 jumps.
    auto r = run(one, code);
    EXPECT_EQ(bool(r), ok) << n;
    if (!ok) { EXPECT_EQ(kind_of(r), Kind::ExecutionTooLong); }
  }
}

TEST(HinterRun, StackDiscipline) {
  struct Case {
    Bytes code;
    bool pedantic;
    std::vector<std::int32_t> stack;
    Kind error;  // Unimplemented: success
  };
  // Opcode 0x40 is followed by a count byte and that many data bytes, so 130 bytes make a push of
  // 128 values.
  Bytes push128{0x40, 128};
  push128.resize(130, 1);
  Bytes push129{0x40, 129};
  push129.resize(131, 1);
  // The stacks are compared after failures too, since a failing instruction can leave part of its
  // effect: the push of 129 has stored all its values when the overflow is reported. Without
  // pedantic mode missing operands count as zeros; with it, they are an error. An index that is
  // too deep yields 0 in both modes, as the pedantic 0x25 case shows.
  const Case cases[] = {
      {push128, false, std::vector<std::int32_t>(128, 1), Kind::Unimplemented},  // maxStackElements 0: 128
      {push129, false, std::vector<std::int32_t>(129, 1), Kind::BytecodeStackOverflow},
      {{0x40, 5, 7, 8}, false, {7, 8}, Kind::CodeRangeOverflow},  // earlier bytes stay
      {{0xB8, 0x80}, false, {}, Kind::CodeRangeOverflow},
      {{0x20}, false, {0, 0}, Kind::Unimplemented},  // DUP on nothing
      {{0x20}, true, {}, Kind::TooFewBytecodeArguments},
      {{0xB0, 7, 0x23}, false, {0, 0}, Kind::Unimplemented},  // SWAP loses the 7
      {{0xB1, 7, 5, 0x25}, true, {7, 0}, Kind::Unimplemented},  // CINDEX too deep
      {{0xB2, 7, 8, 2, 0x25}, false, {7, 8, 7}, Kind::Unimplemented},
      {{0xB3, 1, 2, 3, 3, 0x26}, false, {2, 3, 1}, Kind::Unimplemented},  // MINDEX
      {{0xB2, 1, 2, 3, 0x8A}, false, {2, 3, 1}, Kind::Unimplemented},  // ROLL
      {{0xB8, 0xFF, 0xF6}, false, {-10}, Kind::Unimplemented},  // words are signed
      {{0x4F}, false, {0}, Kind::DebugOpcode},  // runs on the zero it needs
      {{0x2D}, false, {}, Kind::EndfOutsideExecStream},
      {{0x91}, false, {}, Kind::InvalidOpcode},
      {{0xB0, 0, 0x2C, 0x2D}, false, {}, Kind::DefinitionInGlyphProgram},
  };
  for (const auto& k : cases) {
    ExecContext c = context();
    c.pedantic = k.pedantic;
    auto r = run(c, k.code);
    EXPECT_EQ(kind_of(r), k.error) << int(k.code[0]);
    EXPECT_EQ(c.stack, k.stack) << int(k.code[0]);
  }
}

// ---------------------------------------------------------- values and calls

TEST(HinterValues, ArithmeticAndInfo) {
  struct Case {
    std::vector<std::int32_t> stack;
    Bytes code;
    std::uint8_t mode;
    std::int32_t top;
  };
  // Worked values: 640 * 64 / -192 is -213.3, cut toward zero to -213, while FLOOR goes down, from
  // -65 to -128. The three 0x88 cases ask with the same selector and get an answer that depends on
  // the mode.
  const Case cases[] = {
      {{0x7FFFFFFF, 128}, {0x63}, 0, -2},  // MUL keeps the low 32 bits
      {{-640, 128}, {0x62}, 0, -320},
      {{640, -3 * 64}, {0x62}, 0, -213},
      {{0x3FFF}, {0x88}, 0, 925'736},
      {{0x3FFF}, {0x88}, 1, 40},
      {{0x3FFF}, {0x88}, 3, 434'216},
      {{-65}, {0x66}, 0, -128},  // FLOOR
      {{65}, {0x67}, 0, 128},    // CEILING
      {{96}, {0x56}, 0, 0},      // ODD of round(96) = 128
      {{5, -3}, {0x8B}, 0, 5},
  };
  for (const auto& k : cases) {
    ExecContext c = context();
    c.mode = k.mode;
    c.stack = k.stack;
    ASSERT_TRUE(run(c, k.code)) << int(k.code[0]);
    ASSERT_FALSE(c.stack.empty());
    EXPECT_EQ(c.stack.back(), k.top) << int(k.code[0]);
  }
  // Division by zero is an error in both modes, unlike a missing operand, which only pedantic mode
  // refuses.
  for (const bool pedantic : {false, true}) {
    ExecContext c = context();
    c.pedantic = pedantic;
    c.stack = {64, 0};
    EXPECT_EQ(kind_of(run(c, {0x62})), Kind::BytecodeDivideByZero);
  }
}

TEST(HinterValues, DefinitionsAndCalls) {
  {
    ExecContext c = context();
    // Function number 65536 lands in slot 0, so only its low 16 bits count. 300 survives that cut
    // and is refused. The start recorded is offset 1, the byte after the definition opcode.
    c.stack = {65536};
    ASSERT_TRUE(run(c, {0x2C, 0x2D}, 0));
    ASSERT_TRUE(c.defs->functions[0]);
    EXPECT_EQ(c.defs->functions[0]->start, 1u);
    c.stack = {300};
    EXPECT_EQ(kind_of(run(c, {0x2C, 0x2D}, 0)), Kind::CodeRangeOverflow);
  }
  // Several of these failures share the same prefix, so the full text is compared to tell them
  // apart.
  auto text = [](const FontResult<void>& r) { return r ? std::string() : r.error().display(); };
  {
    ExecContext c = context();
    Bytes code;
    // Numbers 0 to 64 are all different, so the 65th definition needs a new slot and fails. The
    // count stays at 64.
    for (int i = 0; i < 65; ++i) code = code + Bytes{0xB0, static_cast<std::uint8_t>(i), 0x2C, 0x2D};
    EXPECT_EQ(text(run(c, code, 0)), "Invalid glyph outline: bytecode: too many function definitions");
    EXPECT_EQ(c.defs->function_def_count, 64u);
  }
  {
    ExecContext c = context();
    // The function is on top, the count below it. The reference is checked even though a count of
    // 0 would call nothing.
    c.stack = {0, 5};  // LOOPCALL 0 of function 5
    EXPECT_EQ(text(run(c, {0x2A})), "Invalid glyph outline: bytecode: invalid function reference");
  }
  {
    ExecContext c = context();  // function 0 calls itself
    EXPECT_EQ(text(run(c, {0xB0, 0, 0x2C, 0xB0, 0, 0x2B, 0x2D, 0xB0, 0, 0x2B}, 0)),
              "Invalid glyph outline: bytecode: call stack overflow");
    // Ten frames are held when the next call is refused; the refused call adds none.
    EXPECT_EQ(c.call_stack.size(), 10u);
  }
  {
    ExecContext c = context();  // IDEF 0x91 makes 0x91 callable; LOOPCALL 3 runs a function thrice
    // The new instruction pushes 9 and function 1 adds 1, so three calls give 12. Without the
    // definition 0x91 is an invalid opcode.
    ASSERT_TRUE(run(c, {0xB0, 0x91, 0x89, 0xB0, 9, 0x2D, 0xB0, 1, 0x2C, 0xB0, 1, 0x60, 0x2D, 0x91, 0xB1, 3, 1, 0x2A},
                    0));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{12}));
  }
  {
    ExecContext c = context();  // IF / ELSE / EIF with nested push data
    // The false IF skips the push together with its two data bytes, which happen to be the codes
    // of IF and EIF, and execution resumes after ELSE, so only 4 is pushed.
    ASSERT_TRUE(run(c, {0xB0, 0, 0x58, 0x40, 2, 0x58, 0x59, 0x1B, 0xB0, 4, 0x59}));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{4}));
    // Skipping needs to know the length of each push, so one whose data runs past the end fails
    // although it is never executed.
    EXPECT_EQ(kind_of(run(c, {0xB0, 0, 0x58, 0xB0})), Kind::CodeRangeOverflow);
  }
}

// ---------------------------------------------------------------- state

TEST(HinterState, MoveVectorAndRounding) {
  GraphicsState g;
  // The move vector divides the freedom vector by its product with the projection vector, here the
  // x axis. Below 1024, a sixteenth of the unit 0x4000, the product counts as zero and points do
  // not move; at 1024 x gives 0x10000 and y gives 64 times its value.
  g.free_vector = {1023, 0x3FE0};
  g.compute_move_vector();
  EXPECT_EQ(g.move_vector, (Vec2{0, 0}));
  g.free_vector = {1024, 0x3FE0};
  g.compute_move_vector();
  EXPECT_EQ(g.move_vector, (Vec2{0x10000, 0x3FE0 * 64}));
  for (const auto& [px, m] : {std::pair{16382, 0x10000}, std::pair{16381, 65548}, std::pair{1023, 0}}) {
    // A product within 2 of 0x4000 is taken as exactly one, so 16382 gives 0x10000. 16381 is
    // really divided: 0x4000 * 0x10000 / 16381 is 65548.
    g.proj_vector = {px, 0};
    g.set_free_to_x();
    EXPECT_EQ(g.move_vector, (Vec2{m, 0})) << px;
  }

  struct Case {
    std::uint8_t state;
    std::int32_t in, out;
  };
  // Negative values mirror positive ones, so -32 goes to -64 just as 32 goes to 64. State 0 lands
  // on pixel centres: 70 is cut to 64 and 32 is added, giving -96 for -70. State 2 works on half
  // pixels and state 5 changes nothing.
  const Case cases[] = {{1, -32, -64}, {1, 32, 64},  {1, -31, 0},  {0, 0, 32},  {0, -70, -96}, {4, 0, 0},
                        {4, 1, 64},    {4, -1, -64}, {3, 127, 64}, {2, 17, 32}, {5, -37, -37}};
  for (const auto& k : cases) {
    g.round_state = k.state;
    EXPECT_EQ(g.round(k.in), k.out) << int(k.state) << " " << k.in;
  }
  // Selector 0x48 means a period of one grid unit, phase 0 and a threshold of half the period.
  g.set_super_round(0x4000, 0x48);
  EXPECT_EQ(g.period, 64);
  EXPECT_EQ(g.threshold, 32);
  // A grid of 11585 gives a period of 45 and a threshold of 22. 50 + 22 is 72, which holds one
  // whole period, so the result is 45. The period is not a power of two, so a bit mask could not
  // find the multiple.
  g.set_super_round(11585, 0x48);
  g.round_state = 7;
  EXPECT_EQ(g.round(50), 45);
  EXPECT_EQ(g.round(-50), -45);
}

TEST(HinterState, ControlValuesFollowTheStretch) {
  ContextConfig cfg = config();
  // The ratio is one half on x and one on y, so the same stored 640 reads as 320 along x and 640
  // along y. The first opcode only selects the axis.
  cfg.x_ratio = 0x8000;  // 10 x 20 ppem
  for (const auto& [axis, value] : {std::pair<std::uint8_t, int>{0x01, 320}, std::pair<std::uint8_t, int>{0x00, 640}}) {
    ExecContext c = context(cfg, {640});
    ASSERT_TRUE(run(c, {axis, 0xB0, 0, 0x45}));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{value}));
  }
  // An index past the table reads as 0, and becomes an error only in pedantic mode.
  ExecContext c = context(cfg, {640});
  ASSERT_TRUE(run(c, {0xB0, 1, 0x45}));
  EXPECT_EQ(c.stack, (std::vector<std::int32_t>{0}));
  c.pedantic = 1;
  EXPECT_EQ(kind_of(run(c, {0xB0, 1, 0x45})), Kind::InvalidPointReference);
}

// ---------------------------------------------------------------- points

TEST(HinterPoints, MdapRoundsByState) {
  for (const auto& [state, y] : {std::pair{0x18, 64}, std::pair{0x19, 32}, std::pair{0x7A, 37}}) {
    ExecContext c = context();
    GlyphZone z = zone({{0, 37}});
    // The first opcode puts both vectors on y, so the rounded move leaves x alone and sets only
    // the y touch bit. 37 goes to the next pixel at 64, to the pixel centre at 32, or stays.
    ASSERT_TRUE(run(c, z, {0x00, static_cast<std::uint8_t>(state), 0xB0, 0, 0x2F}));
    EXPECT_EQ(z.cur_y[0], y);
    EXPECT_EQ(z.touch[0], TOUCH_Y);
  }
}

TEST(HinterPoints, Isect) {
  struct Case {
    std::vector<Vec2> lines;
    Vec2 at;
  };
  // The diagonals cross at (320, 320). The second pair is parallel and has no crossing, so the
  // point goes to the mean of the four ends: x is 1280 / 4 and y is 128 / 4.
  const Case cases[] = {{{{0, 0}, {640, 640}, {0, 640}, {640, 0}}, {320, 320}},
                        {{{0, 0}, {640, 0}, {0, 64}, {640, 64}}, {320, 32}}};
  for (const auto& k : cases) {
    ExecContext c = context();
    std::vector<Vec2> pts = k.lines;
    pts.push_back({7, 7});
    GlyphZone z = zone(pts);
    // The point to move is pushed first and the ends of the two lines follow, which leaves the
    // last end on top.
    ASSERT_TRUE(run(c, z, {0xB4, 4, 0, 1, 2, 3, 0x0F}));
    EXPECT_EQ((Vec2{z.cur_x[4], z.cur_y[4]}), k.at);
    EXPECT_EQ(z.touch[4], TOUCH_X | TOUCH_Y);
  }
}

TEST(HinterPoints, LoopCountsOfZeroOrLessTakeNothing) {
  // The second number is what stays of three stack entries. 0x38 leaves 2 because it takes its
  // distance before it looks at the loop count.
  const std::pair<std::uint8_t, std::size_t> ops[] = {{0x32, 3}, {0x3C, 3}, {0x39, 3}, {0x38, 2}, {0x80, 3}};
  for (const std::int32_t loop : {0, -3}) {
    for (const auto& [op, left] : ops) {
      ExecContext c = context();
      GlyphZone z = zone({{0, 0}, {64, 64}, {128, 0}, {5, 5}});
      c.stack = {1, 2, 3};
      c.gs.loop_count = loop;
      ASSERT_TRUE(run(c, z, {op})) << int(op);
      EXPECT_EQ(c.stack.size(), left) << int(op);
      // The count returns to 1 even when no point was handled, so the next instruction is not
      // affected by it.
      EXPECT_EQ(c.gs.loop_count, 1) << int(op);
      EXPECT_EQ(z.cur_x, (std::vector<std::int32_t>{0, 64, 128, 5})) << int(op);
    }
  }
  // SHP with an out-of-range reference pops nothing.
  ExecContext c = context();
  GlyphZone z = zone({{0, 0}});
  c.stack = {0, 0};
  // The reference point is checked before the loop, so both entries remain on the stack.
  c.gs.rp2 = 99;
  ASSERT_TRUE(run(c, z, {0x32}));
  EXPECT_EQ(c.stack.size(), 2u);
}

TEST(HinterPoints, MirpWithNegativeCvtUsesZero) {
  ExecContext c = context(config(), {6400});
  c.pedantic = 1;
  GlyphZone z = zone({{10, 0}, {100, 0}});
  // With rounding off and no minimum distance, the result depends on the control value alone.
  c.gs.round_state = 5;
  c.gs.min_distance = 0;
  c.stack = {1, -1};
  ASSERT_TRUE(run(c, z, {0xE0}));
  // Index -1 counts as distance 0, even in pedantic mode, so point 1 lands on reference point 0 at
  // x = 10. The 6400 in the table must not be used.
  EXPECT_EQ(z.cur_x[1], 10);
  EXPECT_EQ(c.gs.rp2, 1);
}

TEST(HinterPoints, CompatibilityFreezesMoves) {
  ExecContext c = context();
  c.compat_flags = 4;
  GlyphZone z = zone({{10, 10}, {0, 0}, {640, 640}, {0, 640}, {640, 0}, {20, 20}});
  // Diagonal freedom vector, projection on x: MDAP[1] moves only y.
  ASSERT_TRUE(run(c, z, {0xB1, 1, 1, 0x0B, 0xB0, 0, 0x2F}));
  // Point 0 projects to 10 and rounds to 0, a move of -10 along both axes. Compatibility flag 4
  // drops the x part and keeps the y part.
  EXPECT_EQ(z.cur_x[0], 10);
  EXPECT_EQ(z.cur_y[0], 0);
  // After both IUPs nothing moves through the freeze; ISECT still does.
  z.contour_ends = {5};
  z.n_contours = 1;
  // Clearing the touch bits leaves the contour without a touched point, so neither IUP moves
  // anything.
  z.touch[0] = 0;
  ASSERT_TRUE(run(c, z, {0x30, 0x31, 0xB0, 5, 0x2F, 0xB4, 0, 1, 2, 3, 4, 0x0F}));
  // Each IUP adds its own bit, 1 or 2, to the 4. Once both are set, point 5 stays at 20 instead of
  // rounding to 0.
  EXPECT_EQ(c.compat_flags, 7);
  EXPECT_EQ((Vec2{z.cur_x[5], z.cur_y[5]}), (Vec2{20, 20}));
  EXPECT_EQ((Vec2{z.cur_x[0], z.cur_y[0]}), (Vec2{320, 320}));
}

TEST(HinterPoints, FlipsChangeTheOnCurveBit) {
  ExecContext c = context();
  GlyphZone z = zone({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  z.touch = {ON_CURVE, 0, ON_CURVE, ON_CURVE};
  ASSERT_TRUE(run(c, z, {0xB0, 1, 0x80}));  // FLIPPT 1
  // FLIPPT also sets the x touch bit. The range instructions change only the on-curve bit, so
  // TOUCH_X survives below, and both ends of the range are included.
  EXPECT_EQ(z.touch[1], ON_CURVE | TOUCH_X);
  ASSERT_TRUE(run(c, z, {0xB1, 0, 2, 0x82}));  // FLIPRGOFF 0..2
  EXPECT_EQ(z.touch, (std::vector<std::uint8_t>{0, TOUCH_X, 0, ON_CURVE}));
  ASSERT_TRUE(run(c, z, {0xB1, 2, 0, 0x81}));  // reversed: nothing
  EXPECT_EQ(z.touch[2], 0);
}

// ------------------------------------------------------- hostile programs

TEST(HinterBudget, HostileProgramsEndAtBoundedCost) {
  {
    ExecContext c = context();  // SLOOP 0x7FFFFFFF, ALIGNRP on an empty stack
    c.stack = {0x7FFFFFFF};
    GlyphZone z = zone({{0, 0}});
    // One instruction with a huge loop count would hardly show in the instruction count. The
    // separate work count grows with the loop and ends the run after only 2 instructions.
    EXPECT_EQ(kind_of(run(c, z, {0x17, 0x3C})), Kind::ExecutionTooLong);
    EXPECT_EQ(c.run_instructions, 2u);
    EXPECT_EQ(c.run_work, MAX_RUN_WORK + 1);
  }
  {
    // LOOPCALL 10^9 of a function whose IF skips 60 KB.
    Bytes body = Bytes{0xB0, 0, 0x2C, 0xB0, 0, 0x58} + repeat(0x21, 60'000) + Bytes{0x59, 0x2D};
    // Each call runs only a few instructions but passes over 60,000 bytes. Skipped bytes count as
    // work, so the run ends long before the instruction limit.
    ExecContext c = context();
    c.stack = {1'000'000'000};
    auto r = run(c, body + Bytes{0xB0, 0, 0x2A}, 0);
    EXPECT_EQ(kind_of(r), Kind::ExecutionTooLong);
    EXPECT_GT(c.run_work, MAX_RUN_WORK);
    EXPECT_LT(c.run_instructions, 1000u);
  }
  {
    // Deep MINDEX in a loop; enough control values to allow the jumps.
    ExecContext c = context(config(1'000'000), std::vector<std::int32_t>(1000, 0));
    // The limit must exceed the 100,000 entries set below, or the stack itself would end the run.
    // Each pass then shifts 32,767 entries for four instructions, and only the work count sees
    // that cost.
    c.stack_limit = 200'000;
    c.stack.assign(100'000, 0);
    const Bytes code{0xB8, 0x7F, 0xFF, 0x26, 0xB8, 0xFF, 0xF9, 0x1C};  // MINDEX 32767; JMPR to 0
    EXPECT_EQ(kind_of(run(c, code)), Kind::ExecutionTooLong);
    EXPECT_GT(c.run_work, MAX_RUN_WORK);
  }
  {
    // Glyph programs of one load share their budget.
    HintBudget budget;
    ExecContext prepared = context();
    // One instruction short of the limit for a single run, so only the shared budget can stop
    // these programs.
    const Bytes long_program = repeat(EIF, 999'999);
    int failed = 0;
    for (int i = 0; i < 10'000; ++i) {
      std::vector<SlotPoint> pts{{0, 0, 1}};
      ContextConfig cfg = config();
      auto h = tt::hinter::hint_glyph(pts, pts, {}, std::vector<std::uint16_t>{0}, {}, cfg, long_program, prepared,
                                      &budget);
      ASSERT_TRUE(h);
      failed += h->context.run_instructions < 999'999 ? 1 : 0;
    }
    // Ten glyphs run to their end. The other 9,990 are cut short, and each leaves the counter one
    // further past the limit. Their loads still succeed, as a stopped program does not fail the
    // glyph.
    EXPECT_EQ(budget.instructions, MAX_LOAD_INSTRUCTIONS + 10'000 - 10);
    EXPECT_EQ(failed, 10'000 - 10);
  }
}

// ------------------------------------------------- preparation and glyphs

TEST(HinterPrepare, ProgramsAndControlValues) {
  ContextConfig cfg = config();
  cfg.cvt_scale = 0x8000;
  // prep: SMD 0, ROFF, INSTCTRL(3, 4).
  const Bytes prep{0xB0, 0, 0x1A, 0x7A, 0xB1, 4, 3, 0x8E};
  // Control values arrive with six extra bits: 6400 times one half is 3200, and over 64 that is
  // 50. The minimum distance set by the program carries over to glyphs, but the rounding state
  // returns to 1. INSTCTRL clears flag 4, which mode 0 otherwise starts with, as the plain context
  // shows.
  for (const std::uint8_t mode : {0, 1}) {
    cfg.mode = mode;
    auto c = tt::hinter::prepare_context(std::vector<std::int32_t>{6400, -6400}, {}, prep, cfg);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cvt, (std::vector<std::int32_t>{50, -50}));
    EXPECT_EQ(c->gs.min_distance, 0);
    EXPECT_EQ(c->gs.round_state, 1);
    EXPECT_EQ(c->compat_flags, 0);
    auto plain = tt::hinter::prepare_context(std::vector<std::int32_t>{}, {}, {}, cfg);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->compat_flags, mode == 1 ? 0 : 4);
  }
  // The font program's graphics state never reaches the control-value program.
  // prep stores the y of its projection vector.
  auto c = tt::hinter::prepare_context(std::vector<std::int32_t>{}, Bytes{0x00, 0xB0, 7, 0x1A},
                                       Bytes{0x0C, 0xB0, 0, 0x23, 0x42}, cfg);
  ASSERT_TRUE(c);
  // The font program turns the vectors to y and sets the minimum distance to 7. A stored 0 and a
  // distance of 64 show that both are back at their defaults when the next program starts.
  EXPECT_EQ(c->storage[0], 0);
  EXPECT_EQ(c->gs.min_distance, 64);
  // Errors of either program end preparation.
  EXPECT_FALSE(tt::hinter::prepare_context(std::vector<std::int32_t>{}, Bytes{0x4F}, {}, cfg));
  EXPECT_FALSE(tt::hinter::prepare_context(std::vector<std::int32_t>{}, {}, Bytes{0x2D}, cfg));
}

TEST(HinterGlyph, IupInterpolates) {
  ExecContext c = context();
  // One touched point moved by 10 moves its whole contour.
  GlyphZone z = zone({{0, 0}, {5, 0}, {9, 0}, {50, 0}}, {2, 3});
  // Only the current position is changed, so the shift is 15 - 5 = 10. Point 3 is a contour of its
  // own without a touched point and stays at 50.
  z.cur_x[1] = 15;
  z.touch[1] = TOUCH_X;
  tt::iup::iup_impl(c, z, true);
  EXPECT_EQ(z.cur_x, (std::vector<std::int32_t>{10, 15, 19, 50}));
  // References at unscaled 0 and 100, now at 0 and 200; org outside takes their shifts.
  GlyphZone w = zone({{0, 0}, {50, 0}, {100, 0}, {-10, 0}, {130, 0}}, {4});
  // Point 1 has 40 here but 50 in the unscaled array. The result 100 is half of 200, so the ratio
  // comes from the unscaled values; 40 would give 80. Outside the references, -10 takes the shift
  // 0 of the left one and 130 the shift 100 of the right one.
  w.org_x = {0, 40, 100, -10, 130};
  w.cur_x = {0, 0, 200, 0, 0};
  w.touch = {TOUCH_X, 0, TOUCH_X, 0, 0};
  tt::iup::iup_impl(c, w, true);
  EXPECT_EQ(w.cur_x, (std::vector<std::int32_t>{0, 100, 200, -10, 230}));
  // Contour ends beyond the zone are clamped.
  GlyphZone bad = zone({{0, 0}, {5, 0}}, {9});
  // The end of 9 is cut to the last point, 1, so the move of 4 still reaches both points.
  bad.cur_x[0] = 4;
  bad.touch[0] = TOUCH_X;
  tt::iup::iup_impl(c, bad, true);
  EXPECT_EQ(bad.cur_x, (std::vector<std::int32_t>{4, 9}));
}

TEST(HinterGlyph, GlyphsWithoutInstructionsAndDropouts) {
  ContextConfig cfg = config();
  cfg.x_scale = cfg.y_scale = 0x8000;
  const HintMetrics metrics{200, 40, 80, 0, 0};  // left phantom at 40 (26.6), 80 font units
  for (const std::uint8_t mode : {0, 1}) {
    cfg.mode = mode;
    auto prepared = tt::hinter::prepare_context(std::vector<std::int32_t>{}, {}, {}, cfg);
    ASSERT_TRUE(prepared);
    std::vector<SlotPoint> pts{{100, 64, 1}, {300, 64, 0}};
    const std::vector<SlotPoint> fu{{200, 128, 1}, {600, 128, 0}};
    auto h = tt::hinter::hint_glyph(pts, fu, {}, std::vector<std::uint16_t>{1}, metrics, cfg, {}, *prepared, nullptr);
    ASSERT_TRUE(h);
    // The outline is moved so that the left phantom point becomes the origin. Mode 0 uses its
    // position of 40 as it is, while mode 1 first rounds it to a whole pixel, 64.
    const std::int32_t shift = mode == 0 ? 40 : 64;
    EXPECT_EQ(pts[0].x, 100 - shift) << int(mode);
    EXPECT_EQ(h->left_x, shift);
    EXPECT_EQ(h->right_x, mode == 0 ? 140 : 128);  // fix_mul(280, 0x8000) rounded in mode 1
    EXPECT_EQ(h->dropout_flags, 0x08u);
    EXPECT_EQ(h->tags, (std::vector<std::uint8_t>{1, 0}));
  }
  // Scan control on, type 4; the program also turns point 1 on.
  cfg.mode = 0;
  auto prepared = tt::hinter::prepare_context(std::vector<std::int32_t>{}, {}, {}, cfg);
  ASSERT_TRUE(prepared);
  std::vector<SlotPoint> pts{{100, 64, 1}, {300, 64, 0}};
  const Bytes program{0xB0, 4, 0x8D, 0xB0, 0xFF, 0x85, 0xB0, 1, 0x80};
  auto h = tt::hinter::hint_glyph(pts, pts, {}, std::vector<std::uint16_t>{1}, metrics, cfg, program, *prepared,
                                  nullptr);
  ASSERT_TRUE(h);
  // The scan type goes into the top three bits of the contour's first tag: 4 << 5 is 0x80, plus 4
  // to mark it as present and 1 for on-curve, giving 0x85. The second tag is the on-curve bit plus
  // the x touch bit left by the flip.
  EXPECT_EQ(h->dropout_flags, 0x30u);
  EXPECT_EQ(h->contour_modes, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(h->tags, (std::vector<std::uint8_t>{0x85, 0x09}));
}

}  // namespace
}  // namespace hinter_test
