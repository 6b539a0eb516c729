// Byte kernels of the CPU operations: vector kernels against their scalar rules,
// and the exact values the rules promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/chops_kernels.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/compute/pool_cpu/ops/rows.h"
#include "quarne/parallel.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace geo = quarne::compute::pool_cpu::geometry;
using ops::chops::ByteRule;

namespace {

// Every (a, b) pair, laid out as two 65,536-byte planes plus an odd tail.
struct Pairs {
  // Index a * 256 + b holds the pair (a, b) in the main part. The total length is 65536 + 7 =
  // 65543.
  std::vector<std::uint8_t> a, b;
  Pairs() {
    for (unsigned x = 0; x < 256; ++x)
      for (unsigned y = 0; y < 256; ++y) {
        a.push_back(static_cast<std::uint8_t>(x));
        b.push_back(static_cast<std::uint8_t>(y));
      }
    // Seven extra pairs make the length odd, so that kernels working in blocks must also handle a
    // remainder. High a values with b from 0 to 240 make sums overflow there too.
    for (unsigned k = 0; k < 7; ++k) {
      a.push_back(static_cast<std::uint8_t>(250 + k % 3));
      b.push_back(static_cast<std::uint8_t>(k * 40));
    }
  }
};

// The i / 256 term moves each block of 256 bytes by one step: v[0] is 0 but v[256] is 1. Without
// it the data would repeat every 256 bytes, and a kernel reading from the wrong block could go
// unnoticed.
std::vector<std::uint8_t> ramp(std::size_t n, unsigned mul = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * mul + i / 256);
  return v;
}

}  // namespace

TEST(CpuChopsKernels, PerSampleRules) {
  struct Case {
    ByteRule rule;
    std::uint8_t a, b, want;
  };
  // Worked values: AddModulo gives 300 - 256 = 44 and SubtractModulo -50 + 256 = 206. Multiply
  // cuts, so 254 * 1 / 255 is 0. Screen of 128 and 128 is 255 - 127 * 127 / 255 = 255 - 63 = 192.
  // The logical rules treat any nonzero byte as true and answer 0 or 255.
  const Case cases[] = {
      {ByteRule::Add, 200, 100, 255},          {ByteRule::AddModulo, 200, 100, 44},
      {ByteRule::Subtract, 50, 100, 0},        {ByteRule::SubtractModulo, 50, 100, 206},
      {ByteRule::Subtract, 100, 50, 50},       {ByteRule::Multiply, 255, 255, 255},
      {ByteRule::Multiply, 128, 128, 64},      {ByteRule::Multiply, 254, 1, 0},
      {ByteRule::Screen, 128, 128, 192},       {ByteRule::Screen, 0, 0, 0},
      {ByteRule::Screen, 255, 17, 255},        {ByteRule::Difference, 10, 250, 240},
      {ByteRule::Difference, 250, 10, 240},    {ByteRule::Darker, 9, 3, 3},
      {ByteRule::Lighter, 9, 3, 9},            {ByteRule::LogicalAnd, 1, 7, 255},
      {ByteRule::LogicalAnd, 0, 7, 0},         {ByteRule::LogicalXor, 255, 3, 0},
      {ByteRule::LogicalXor, 0, 3, 255},       {ByteRule::LogicalOr, 0, 0, 0},
      {ByteRule::LogicalOr, 0, 9, 255},        {ByteRule::MultiplyScreen, 200, 100, 148},
  };
  for (const auto& c : cases) {
    // The casts to int make the message print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(ops::chops::apply_rule(c.rule, c.a, c.b), c.want)
        << int(c.rule) << " " << int(c.a) << " " << int(c.b);
  }
}

TEST(CpuChopsKernels, VectorRowsEqualScalarRulesForEveryPair) {
  const Pairs p;
  const std::size_t n = p.a.size();
  std::vector<std::uint8_t> vec(n), ref(n);
  // Walks the enumerators by number, which relies on them being consecutive with SoftLight last. A
  // rule placed after it would need this bound moved to be covered.
  for (int r = 0; r <= int(ByteRule::SoftLight); ++r) {
    const auto rule = static_cast<ByteRule>(r);
    ops::chops::combine_bytes(rule, p.a.data(), p.b.data(), vec.data(), n);
    ops::chops::combine_bytes_scalar(rule, p.a.data(), p.b.data(), ref.data(), n);
    // Stops at the first rule that differs, since a vector mismatch prints a long message.
    ASSERT_EQ(vec, ref) << "rule " << r;
  }
  // The division shortcut against plain integer division.
  for (std::size_t i = 0; i < n; ++i) {
    // Widened so that a * b, up to 65025, is computed without loss and divided by plain integer
    // division.
    const unsigned a = p.a[i], b = p.b[i];
    ASSERT_EQ(ops::chops::apply_rule(ByteRule::Multiply, p.a[i], p.b[i]), a * b / 255);
    // The inner product is cut to an integer before it enters the screen step. For 200 and 100:
    // 200 * 100 / 255 = 78, then 255 - 155 * 177 / 255 = 255 - 107 = 148.
    ASSERT_EQ(ops::chops::apply_rule(ByteRule::MultiplyScreen, p.a[i], p.b[i]),
              255 - (255 - b) * (255 - a * b / 255) / 255);
  }
}

TEST(CpuChopsKernels, ScaledAddAndSubtract) {
  using ops::chops::scaled_byte;
  // The first argument selects subtraction. The rule is (a ± b) / scale + offset, with the
  // fraction cut off and the result held to 0 to 255.
  EXPECT_EQ(scaled_byte(false, 255, 254, 2.0f, 0.0f), 254);    // 254.5 cut
  EXPECT_EQ(scaled_byte(true, 0, 255, 2.0f, 128.0f), 0);       // 0.5 cut
  EXPECT_EQ(scaled_byte(true, 255, 0, 2.0f, 128.0f), 255);     // 255.5 clamped
  EXPECT_EQ(scaled_byte(false, 1, 0, 0.0f, 50.0f), 255);       // +inf
  EXPECT_EQ(scaled_byte(false, 0, 0, 0.0f, 50.0f), 0);         // 0/0 is NaN
  // Dividing by zero follows the sign of the difference: 2 / 0 is +inf and gives 255, while -2 / 0
  // is -inf and gives 0.
  EXPECT_EQ(scaled_byte(true, 5, 3, 0.0f, 0.0f), 255);
  EXPECT_EQ(scaled_byte(true, 3, 5, 0.0f, 0.0f), 0);
  // A NaN on the way to the byte gives 0, whether it comes from 0 / 0 or from the scale itself.
  EXPECT_EQ(scaled_byte(false, 9, 9, std::numeric_limits<float>::quiet_NaN(), 0.0f), 0);
  // The row kernel equals the per-sample rule on every pair.
  const Pairs p;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::uint8_t> rows(p.a.size());
  struct Case {
    float scale, offset;
    bool shifted;
  };
  // In this table the shifted form goes with whole offsets and power-of-two scales from 0.25 to
  // 32768. A scale of 0.3, -1, 0 or infinity, a fractional or infinite offset, and the powers
  // 65536, 1/64 and 1/128 take the other form. Huge offsets such as -1e9 must still clamp properly
  // when shifted.
  const Case cases[] = {{2.0f, 10.0f, true},     {0.3f, -7.5f, false},   {-1.0f, 255.0f, false},
                        {0.0f, 1.0f, false},     {inf, 3.0f, false},     {1.0f, -inf, false},
                        {1.0f, 0.5f, false},     {0.25f, -300.0f, true},  {0.25f, 5000.0f, true}, {32768.0f, 255.0f, true},
                        {0.015625f, 1e9f, false}, {4.0f, -1e9f, true},    {0.5f, 0.0f, true},
                        {65536.0f, 1.0f, false}, {8.0f, -128.0f, true},  {0.0078125f, 0.0f, false}};
  for (const auto [scale, offset, shifted] : cases) {
    const auto rule = ops::chops::scaled_rule(scale, offset);
    // Which form was chosen is checked separately, because both forms yield the same bytes and the
    // comparison below could not tell them apart.
    EXPECT_EQ(rule.shifted, shifted) << scale << " " << offset;
    for (const bool subtract : {false, true}) {
      // One rule object serves both directions; whether to add or subtract is passed on each call.
      ops::chops::combine_scaled(rule, subtract, p.a.data(), p.b.data(), rows.data(), rows.size());
      for (std::size_t i = 0; i < p.a.size(); ++i)
        ASSERT_EQ(rows[i], scaled_byte(subtract, p.a[i], p.b[i], scale, offset)) << scale << " " << offset;
    }
  }
  // Scale 1, offset 0 matches the fast path everywhere.
  for (std::size_t i = 0; i < p.a.size(); ++i) {
    // Dividing by 1 and adding 0 must reduce to the saturating rules, so replacing one route by
    // the other cannot change the output.
    ASSERT_EQ(scaled_byte(false, p.a[i], p.b[i], 1.0f, 0.0f),
              ops::chops::apply_rule(ByteRule::Add, p.a[i], p.b[i]));
    ASSERT_EQ(scaled_byte(true, p.a[i], p.b[i], 1.0f, 0.0f),
              ops::chops::apply_rule(ByteRule::Subtract, p.a[i], p.b[i]));
  }
}

TEST(CpuChopsKernels, BlendModes) {
  const ByteRule ov = ByteRule::Overlay, hl = ByteRule::HardLight, sl = ByteRule::SoftLight;
  // Takes plain integers and returns int, so the expected values below are compared and printed as
  // numbers.
  auto at = [](ByteRule r, unsigned a, unsigned b) {
    return int(ops::chops::apply_rule(r, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)));
  };
  // The ends of the range: overlay and soft light keep a black first operand black, and overlay
  // keeps a white one white, whatever b is.
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(at(ov, 0, b), 0);
    EXPECT_EQ(at(ov, 255, b), 255);
    EXPECT_EQ(at(sl, 0, b), 0);
  }
  // With b = 0 soft light reduces to a * a / 255, so 128 becomes 16384 / 255 = 64.
  for (unsigned a = 0; a < 256; ++a) EXPECT_EQ(at(sl, a, 0), int(a * a / 255));
  // The overlay values agree with a * b / 127 for a below 128 and 255 - (255 - a) * (255 - b) /
  // 127 from there on. So 100 and 200 give 20000 / 127 = 157, and 200 and 100 give 255 - 8525 /
  // 127 = 188.
  EXPECT_EQ(at(ov, 128, 128), 128);
  EXPECT_EQ(at(ov, 127, 127), 127);
  EXPECT_EQ(at(ov, 100, 200), 157);
  EXPECT_EQ(at(ov, 200, 100), 188);
  EXPECT_EQ(at(ov, 127, 255), 255);
  EXPECT_EQ(at(ov, 128, 0), 0);
  // Hard light gives overlay's results with the operands exchanged: the branch depends on b, so
  // 188 and 157 trade places.
  EXPECT_EQ(at(hl, 100, 200), 188);
  EXPECT_EQ(at(hl, 200, 100), 157);
  // This pair and the overlay pair below it sit on the 127/128 boundary, where a branch on the
  // wrong operand would give 127 in place of 128 or the reverse.
  EXPECT_EQ(at(hl, 128, 127), 128);
  EXPECT_EQ(at(ov, 128, 127), 127);
  EXPECT_EQ(at(sl, 128, 128), 127);
  EXPECT_EQ(at(sl, 100, 200), 134);
  EXPECT_EQ(at(sl, 200, 100), 190);
  EXPECT_EQ(at(sl, 255, 255), 255);
  EXPECT_EQ(at(sl, 64, 64), 39);
  EXPECT_EQ(at(sl, 128, 0), 64);
}

TEST(CpuPointKernels, VectorKernelsEqualScalarRules) {
  // 4099 is 4096 + 3, so a few bytes are left over after any power-of-two block size above 1 that
  // divides 4096.
  const auto src = ramp(4099);
  std::vector<std::uint8_t> out(src.size());
  ops::effects::invert_bytes(src.data(), out.data(), src.size());
  for (std::size_t i = 0; i < src.size(); ++i) ASSERT_EQ(out[i], 255 - src[i]);
  // Threshold 0 inverts every byte and 255 changes 255 alone. 127 and 128 straddle the sign bit,
  // where a vector compare on signed bytes would go wrong.
  for (unsigned t : {0u, 1u, 127u, 128u, 255u}) {
    ops::effects::solarize_bytes(src.data(), out.data(), src.size(), static_cast<std::uint8_t>(t));
    for (std::size_t i = 0; i < src.size(); ++i)
      ASSERT_EQ(out[i], src[i] >= t ? 255 - src[i] : src[i]) << t;
  }
  ops::effects::and_bytes(src.data(), out.data(), src.size(), 0xE0);
  for (std::size_t i = 0; i < src.size(); ++i) ASSERT_EQ(out[i], src[i] & 0xE0);
}

TEST(CpuPointKernels, SumsEqualScalarRules) {
  // 280007 bytes, exactly what the largest n below needs: 4 * 70001 + 3.
  const auto src = ramp(4 * 70001 + 3);
  std::vector<std::uint8_t> ff(4 * 300000, 255);
  // n = 0 still sums three bytes in byte_sum but no pixels in grey_sum, which covers the empty
  // case.
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{70001}}) {
    EXPECT_EQ(ops::effects::byte_sum(src.data(), n * 4 + 3), ops::effects::byte_sum_scalar(src.data(), n * 4 + 3));
    for (unsigned c : {3u, 4u})
      EXPECT_EQ(ops::effects::grey_sum(src.data(), n, c), ops::effects::grey_sum_scalar(src.data(), n, c)) << c;
  }
  // 108 bytes divide evenly by 1, 3 and 4, so the same data serves all three band counts below.
  std::vector<std::uint8_t> mid(96 + 12, 90);
  mid[3] = 40;
  mid[50] = 7;
  mid[101] = 200;  // in the scalar tail
  using Ranges = ops::effects::BandRanges;
  // The first row holds the minima, the second the maxima. Bands beyond the count keep their
  // starting values, 255 and 0, which no sample has touched.
  EXPECT_EQ(ops::effects::band_ranges(mid.data(), mid.size(), 1), (Ranges{{7, 255, 255, 255}, {200, 0, 0, 0}}));
  // Three bytes stop before index 3, so the 40 there must not be seen.
  EXPECT_EQ(ops::effects::band_ranges(mid.data(), 3, 1), (Ranges{{90, 255, 255, 255}, {90, 0, 0, 0}}));
  // An index belongs to band index % c. With four bands, 3 falls in band 3, 50 in band 2 and 101
  // in band 1.
  EXPECT_EQ(ops::effects::band_ranges(mid.data(), mid.size(), 4), (Ranges{{90, 90, 7, 40}, {90, 200, 90, 90}}));
  // With three bands, index 3 moves to band 0, while 50 and 101 both fall in band 2, which then
  // holds both 7 and 200.
  EXPECT_EQ(ops::effects::band_ranges(mid.data(), mid.size(), 3), (Ranges{{40, 90, 7, 255}, {90, 90, 200, 0}}));
  // The length is rounded down to whole pixels: for c = 3, 280004 becomes 280002.
  for (unsigned c = 1; c <= 4; ++c)
    EXPECT_EQ(ops::effects::band_ranges(src.data(), 70001 * 4 / c * c, c),
              ops::effects::band_ranges_scalar(src.data(), 70001 * 4 / c * c, c)) << c;
  // Many blocks of the largest grey.
  EXPECT_EQ(ops::effects::grey_sum(ff.data(), 300000, 4), 255u * 300000);
  // Both calls read the same 1200000 bytes, as 300000 pixels of four or 400000 of three. A
  // per-block counter that is too narrow would overflow on constant 255. The total, 102000000,
  // fits in 32 bits.
  EXPECT_EQ(ops::effects::grey_sum(ff.data(), 400000, 3), 255u * 400000);
}

TEST(CpuPointKernels, PosterizeMaskAndSolarizeValues) {
  // From 1 to 8 the mask keeps that many top bits. 0 gives the same mask as 8, and 9 the same as
  // 1.
  const std::uint8_t want[] = {0xFF, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0x80};
  for (unsigned bits = 0; bits < 10; ++bits)
    EXPECT_EQ(ops::effects::posterize_mask(static_cast<std::uint8_t>(bits)), want[bits]) << bits;
  EXPECT_EQ(0x7F & ops::effects::posterize_mask(3), 0x60);
  EXPECT_EQ(0xFF & ops::effects::posterize_mask(3), 0xE0);
  // The threshold itself is inverted: 127 stays, while 128 becomes 255 - 128 = 127, so both map to
  // the same byte.
  EXPECT_EQ(ops::effects::solarize_byte(127, 128), 127);
  EXPECT_EQ(ops::effects::solarize_byte(128, 128), 127);
  EXPECT_EQ(ops::effects::solarize_byte(255, 128), 0);
  EXPECT_EQ(ops::effects::solarize_byte(0, 0), 255);
}

TEST(CpuPointKernels, TablesNativeAndAffineEqualPlainLookup) {
  const auto src = ramp(4 * 3 * 257, 13);  // a multiple of every band count
  for (unsigned c = 1; c <= 4; ++c) {
    std::vector<std::uint8_t> general(256 * c), affine(256 * c), shifted(256 * c), inverted(256 * c);
    // Tables are stored band after band, 256 entries each, so i / 256 is the band and i % 256 the
    // sample. All arithmetic wraps modulo 256: in band 1, affine is 17 + 5 * sample, and inverted
    // falls by one per step.
    for (unsigned i = 0; i < general.size(); ++i) {
      general[i] = static_cast<std::uint8_t>((i * i) >> 3);
      affine[i] = static_cast<std::uint8_t>(17 * (i / 256) + (i % 256) * (3 + 2 * (i / 256)));
      shifted[i] = static_cast<std::uint8_t>(i % 256 + 40 * (i / 256));
      inverted[i] = static_cast<std::uint8_t>(200 + 9 * (i / 256) - i % 256);
    }
    // Slopes of +1 and -1 come first, the plain cases of an affine table; the general slopes 3, 5,
    // 7 and 9 are checked at the end of the loop.
    for (const auto* t : {&shifted, &inverted}) {
      const auto g = ops::effects::affine_bands(*t, c);
      ASSERT_TRUE(g);
      std::vector<std::uint8_t> o(src.size()), want(src.size());
      ops::effects::affine_bytes(src.data(), o.data(), src.size(), c, *g);
      // The scalar lookup is the reference for every faster route in this test.
      ops::effects::lut_bytes_scalar(src.data(), want.data(), src.size(), c, t->data());
      ASSERT_EQ(o, want) << c;
    }
    std::vector<std::uint8_t> out(src.size()), ref(src.size());
    ops::effects::lut_bytes_scalar(src.data(), ref.data(), src.size(), c, general.data());
    for (bool wide : {false, true}) {
      // Cleared before each run, so that bytes from the previous turn cannot pass as this turn's
      // result.
      std::fill(out.begin(), out.end(), 0);
      ops::effects::lut_bytes(src.data(), out.data(), src.size(), c, general.data(), wide);
      ASSERT_EQ(out, ref) << c << " wide " << wide;
      // Runs that end in the middle of a step, from an odd address.
      const std::size_t odd = c * 101;
      // One spare byte in front lets the output start at an odd offset. The source begins at c, a
      // whole pixel in, so byte 0 of the run still belongs to band 0.
      std::vector<std::uint8_t> o(odd + 1), want(odd);
      ops::effects::lut_bytes(src.data() + c, o.data() + 1, odd, c, general.data(), wide);
      ops::effects::lut_bytes_scalar(src.data() + c, want.data(), odd, c, general.data());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), o.begin() + 1)) << c << " wide " << wide;
    }
    const auto pairs = ops::effects::PairTables::build(general.data(), c);
    // build can decline, so its result is tested before use.
    ASSERT_TRUE(pairs);
    std::fill(out.begin(), out.end(), 0);
    pairs->apply(src.data(), out.data(), src.size());
    ASSERT_EQ(out, ref) << "pairs " << c;
    // A run of whole pixels that is no multiple of the step ends in the tail.
    const std::size_t odd = c * 13;
    std::fill(out.begin(), out.end(), 0);
    // The first 13 pixels of the full reference are the right answer here, because each output
    // byte depends on its own source byte and band alone.
    pairs->apply(src.data(), out.data(), odd);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + odd, ref.begin())) << "pairs tail " << c;
    // One table replicated over the bands.
    std::vector<std::uint8_t> same(256 * c);
    for (unsigned i = 0; i < same.size(); ++i) same[i] = general[i % 256];
    const auto shared = ops::effects::PairTables::build(same.data(), c);
    ASSERT_TRUE(shared);
    // Stops one pixel early, so the comparison below leaves the last c bytes out.
    shared->apply(src.data(), out.data(), src.size() - c);
    ops::effects::lut_bytes_scalar(src.data(), ref.data(), src.size() - c, c, same.data());
    ASSERT_TRUE(std::equal(out.begin(), out.end() - c, ref.begin())) << "shared " << c;
    std::fill(out.begin(), out.end(), 0);
    ops::effects::lut_bytes(src.data(), out.data(), src.size() - c, c, same.data());
    ASSERT_TRUE(std::equal(out.begin(), out.end() - c, ref.begin())) << "shared wide " << c;
    // The contrast shape: colour bands sharing one table, the last band the
    // identity; and the identity in the first band.
    for (unsigned kept : {c - 1, 0u}) {
      // For c = 1 both choices of kept name the same band, and the whole table becomes the
      // identity. With more bands, a shortcut for shared tables must notice the one band that
      // differs.
      std::vector<std::uint8_t> mixed(same);
      for (unsigned i = 0; i < 256; ++i) mixed[256 * kept + i] = static_cast<std::uint8_t>(i);
      ops::effects::lut_bytes(src.data(), out.data(), src.size(), c, mixed.data());
      ops::effects::lut_bytes_scalar(src.data(), ref.data(), src.size(), c, mixed.data());
      ASSERT_EQ(out, ref) << "mixed " << c << " " << kept;
    }
    // The curved table must be refused; accepting it would replace a lookup by a wrong straight
    // line.
    EXPECT_FALSE(ops::effects::affine_bands(general, c));
    const auto f = ops::effects::affine_bands(affine, c);
    ASSERT_TRUE(f) << c;
    ops::effects::affine_bytes(src.data(), out.data(), src.size(), c, *f);
    ops::effects::lut_bytes_scalar(src.data(), ref.data(), src.size(), c, affine.data());
    ASSERT_EQ(out, ref) << c;
  }
}

TEST(CpuImageopsKernels, GatherCountsAndBytes) {
  const auto bytes = ramp(50);
  // 50 bytes hold 16 whole pixels of three channels; the last two bytes belong to no pixel and are
  // dropped. Sixteen pixels fill exactly one vector block, so no tail is left.
  auto g = ops::imageops::gather_native_channel(std::span(bytes), 3, 2);
  ASSERT_EQ(g.plane.size(), 16u);
  EXPECT_EQ(g.vector_block_count, 1u);
  EXPECT_EQ(g.scalar_tail_count, 0u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(g.plane[i], bytes[i * 3 + 2]);
  // One byte fewer than 48 leaves 15 pixels, too few for a block, so all of them go through the
  // scalar tail.
  g = ops::imageops::gather_native_channel(std::span(bytes).first(47), 3, 2);
  EXPECT_EQ(g.plane.size(), 15u);
  EXPECT_EQ(g.vector_block_count, 0u);
  EXPECT_EQ(g.scalar_tail_count, 15u);
  // 151 bytes give 75, 50 and 37 pixels for 2, 3 and 4 channels, each with blocks, a tail and some
  // unused bytes.
  const auto big = ramp(4 * 37 + 3);
  for (unsigned p = 2; p <= 4; ++p)
    for (unsigned c = 0; c < p; ++c) {
      const auto r = ops::imageops::gather_native_channel(std::span(big), p, c);
      ASSERT_EQ(r.plane.size(), big.size() / p);
      for (std::size_t i = 0; i < r.plane.size(); ++i) ASSERT_EQ(r.plane[i], big[i * p + c]) << p << c;
      // A block takes 16 pixels, or 16 * p bytes: 151 / 32 = 4, 151 / 48 = 3 and 151 / 64 = 2.
      EXPECT_EQ(r.vector_block_count, big.size() / (16 * p));
    }
  EXPECT_TRUE(ops::imageops::gather_native_channel({}, 4, 0).plane.empty());
}

TEST(CpuImageopsKernels, FlipRowsThatCannotBeAllocatedGiveNothing) {
  // A row-reversed copy too large to allocate is no copy (the entry then takes
  // the general road), not an exception. Nothing is read before the allocation.
  const std::vector<std::uint8_t> small(8);
  const std::uint32_t side = 1u << 31;
  // The span claims 2^31 * 2^31 * 2 = 2^63 bytes but stands on 8 real ones. That length agrees
  // with the dimensions, so a size check passes and the allocation is what fails.
  const std::span<const std::uint8_t> huge(small.data(), std::size_t{side} * side * 2);
  EXPECT_EQ(ops::imageops::flip_native_rows(huge, side, side, 2), std::nullopt);
  // A small image shows the normal result: the two rows change places while the order inside each
  // row stays.
  const std::vector<std::uint8_t> rows = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ops::imageops::flip_native_rows(rows, 3, 2, 1),
            (common::Samples<std::uint8_t>{4, 5, 6, 1, 2, 3}));
}

TEST(CpuImageopsKernels, MirrorEqualsPixelReversal) {
  for (unsigned p = 1; p <= 4; ++p)
    for (std::uint32_t w : {1u, 7u, 16u, 33u}) {
      const std::uint32_t h = 3;
      const auto src = ramp(std::size_t{w} * h * p);
      std::vector<std::uint8_t> out(src.size());
      // Pixels change places but the bytes inside a pixel keep their order, which the inner check
      // on k confirms. The widths lie below, at and above 16, and include the single-pixel row
      // that mirrors to itself.
      ops::imageops::mirror_rows(src.data(), out.data(), w, h, p);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          for (unsigned k = 0; k < p; ++k)
            ASSERT_EQ(out[(y * w + x) * p + k], src[(y * w + (w - 1 - x)) * p + k]) << p << " " << w;
    }
}

TEST(CpuImageopsKernels, OffsetWrapsAround) {
  const std::vector<std::uint8_t> row = {'A', 'B', 'C', 'D'};
  struct Case { std::int32_t dx; const char* want; };
  // The shift is taken modulo the width, also for negative values: 5 acts as 1, and 2147483647
  // leaves 3, the same as -1. The smallest 32-bit integer is a multiple of 4 and changes nothing;
  // it is written as a difference because its magnitude does not fit an int literal, and negating
  // it would overflow.
  const Case cases[] = {{1, "DABC"}, {-1, "BCDA"}, {5, "DABC"}, {-5, "BCDA"}, {4, "ABCD"},
                        {2147483647, "BCDA"}, {-2147483647 - 1, "ABCD"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(4);
    ops::imageops::offset_pixels(row.data(), out.data(), 4, 1, 1, c.dx, 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.dx;
  }
  // Vertical: rows move down with wrap.
  const std::vector<std::uint8_t> col = {1, 1, 2, 2, 3, 3};  // 1 × 3, 2-byte pixels
  std::vector<std::uint8_t> out(6);
  // Moving down by one brings the last row to the top. Two-byte pixels show that whole pixels
  // move.
  ops::imageops::offset_pixels(col.data(), out.data(), 1, 3, 2, 0, 1);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 3, 1, 1, 2, 2}));
}

TEST(CpuTransposeKernels, CompositionMatchesApplyingInTurn) {
  // A 3 × 2 image of distinct pixels; each method applied by its definition.
  struct Img { std::uint32_t w, h; std::vector<std::uint8_t> px; };
  // Works backwards: for each output pixel it finds the source pixel, so no output is left out or
  // written twice. Methods that exchange the axes also exchange width and height.
  auto apply = [](const Img& s, std::uint8_t m) {
    const bool swap = m == geo::ROTATE_90 || m == geo::ROTATE_270 || m == geo::TRANSPOSE || m == geo::TRANSVERSE;
    Img o{swap ? s.h : s.w, swap ? s.w : s.h, {}};
    for (std::uint32_t y = 0; y < o.h; ++y)
      for (std::uint32_t x = 0; x < o.w; ++x) {
        std::uint32_t sx = 0, sy = 0;
        switch (m) {
          case geo::FLIP_LEFT_RIGHT: sx = s.w - 1 - x; sy = y; break;
          case geo::FLIP_TOP_BOTTOM: sx = x; sy = s.h - 1 - y; break;
          // ROTATE_90 turns counter-clockwise: the rows 1 2 3 and 4 5 6 become 3 6, 2 5 and 1 4.
          case geo::ROTATE_90: sx = s.w - 1 - y; sy = x; break;
          case geo::ROTATE_180: sx = s.w - 1 - x; sy = s.h - 1 - y; break;
          case geo::ROTATE_270: sx = y; sy = s.h - 1 - x; break;
          case geo::TRANSPOSE: sx = y; sy = x; break;
          // Takes the one method not named above, TRANSVERSE, so a method number outside the seven
          // would be treated as that.
          default: sx = s.w - 1 - y; sy = s.h - 1 - x; break;
        }
        o.px.push_back(s.px[sy * s.w + sx]);
      }
    return o;
  };
  // Six distinct values in a non-square shape, so no two different methods can give the same
  // picture.
  const Img base{3, 2, {1, 2, 3, 4, 5, 6}};
  for (std::uint8_t a = 0; a < 7; ++a)
    for (std::uint8_t b = 0; b < 7; ++b) {
      const Img two = apply(apply(base, a), b);
      // An empty result means that the two methods cancel out, so the untouched base is expected.
      const auto net = geo::compose_transpose(a, b);
      const Img one = net ? apply(base, *net) : base;
      ASSERT_EQ(two.px, one.px) << int(a) << " then " << int(b);
      // Equal pixel lists do not prove equal shapes, so the width is compared too.
      ASSERT_EQ(two.w, one.w);
    }
  EXPECT_EQ(geo::compose_transpose(geo::FLIP_LEFT_RIGHT, geo::FLIP_TOP_BOTTOM), geo::ROTATE_180);
  // An empty first argument stands for no transform, so a chain can start from it. Rotating by 90
  // and then flipping left to right equals TRANSVERSE, which undoes itself, so the third step
  // empties the chain.
  auto net = geo::compose_transpose(std::nullopt, geo::ROTATE_90);
  net = geo::compose_transpose(net, geo::FLIP_LEFT_RIGHT);
  EXPECT_EQ(geo::compose_transpose(net, geo::TRANSVERSE), std::nullopt);
}

TEST(CpuTransposeKernels, TiledEqualsSerialAndRowsMatchDefinition) {
  for (unsigned c = 1; c <= 4; ++c) {
    const std::uint32_t w = 70, h = 45;
    const auto src = ramp(std::size_t{w} * h * c);
    // The four methods that exchange width and height, where rows become columns and tile borders
    // matter. 70 and 45 are not multiples of common tile sizes, which leaves partial tiles at the
    // edges.
    for (std::uint8_t m : {geo::ROTATE_90, geo::ROTATE_270, geo::TRANSPOSE, geo::TRANSVERSE}) {
      std::vector<std::uint8_t> a(src.size()), b(src.size());
      geo::transpose_bytes_serial(src.data(), a.data(), w, h, c, m);
      geo::transpose_bytes_tiled(src.data(), b.data(), w, h, c, m);
      ASSERT_EQ(a, b) << c << " " << int(m);
    }
    // Large enough for the row kernel's chunks on the pool.
    const std::uint32_t W = 600, H = 500;
    const auto big = ramp(std::size_t{W} * H * c);
    std::vector<std::uint8_t> out(big.size());
    // With both flags set, the result is a half turn: pixel (x, y) comes from (W - 1 - x, H - 1 -
    // y).
    geo::transpose_bytes_rows(big.data(), out.data(), W, H, c, true, true);
    // Checks a grid of positions to save time; the strides 37 and 41 keep the samples from lining
    // up with power-of-two chunks.
    for (std::uint32_t y = 0; y < H; y += 37)
      for (std::uint32_t x = 0; x < W; x += 41)
        for (unsigned k = 0; k < c; ++k)
          ASSERT_EQ(out[(std::size_t{y} * W + x) * c + k],
                    big[(std::size_t{H - 1 - y} * W + (W - 1 - x)) * c + k]);
  }
}

TEST(CpuRowRunner, SerialBelowThresholdPoolFromIt) {
  // 512 × 511 runs serially, in order, on the calling thread.
  {
    std::vector<std::uint8_t> buf(512 * 511);
    // A plain vector and a plain bool are enough here, because the rows are expected to run on the
    // calling thread.
    std::vector<std::uint32_t> order;
    const auto caller = std::this_thread::get_id();
    bool same_thread = true;
    ops::effects::apply_effect_rows(buf, 512, 511, 1, [&](std::uint32_t i, std::span<std::uint8_t> row) {
      order.push_back(i);
      same_thread = same_thread && std::this_thread::get_id() == caller;
      ASSERT_EQ(row.size(), 512u);
      // The row must be a view into the buffer itself and not a copy, so what the callback writes
      // lands in place.
      ASSERT_EQ(row.data(), buf.data() + std::size_t{i} * 512);
      std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(i * 3));
    });
    std::vector<std::uint32_t> want(511);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(order, want);
    EXPECT_TRUE(same_thread);
  }
  // 512 × 512 on the pool: each row exactly once, same bytes.
  {
    // The threshold counts pixels: 512 * 512 = 262144 reaches it, while 512 * 511 = 261632 does
    // not. Two channels make each row 1024 bytes.
    std::vector<std::uint8_t> buf(512 * 512 * 2), serial(buf.size());
    // Rows may run on several threads at once, so the counters are atomic. One counter per row
    // reveals rows that were skipped or run twice, which equal bytes alone would not.
    std::vector<std::atomic<int>> seen(512);
    ops::effects::apply_effect_rows(buf, 512, 512, 2, [&](std::uint32_t i, std::span<std::uint8_t> row) {
      seen[i].fetch_add(1);
      std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(i * 3));
    });
    for (std::size_t y = 0; y < 512; ++y) {
      EXPECT_EQ(seen[y].load(), 1);
      // Builds the expected image row by row on this thread; the value wraps at 256 just as in the
      // callback.
      std::fill_n(serial.begin() + y * 1024, 1024, static_cast<std::uint8_t>(y * 3));
    }
    EXPECT_EQ(buf, serial);
  }
  // Nothing to do: the row function is never called.
  int calls = 0;
  std::vector<std::uint8_t> some(8);
  // Zero width, zero height and an empty buffer are tried in turn. The last one claims 8 by 1
  // pixels without any data, so the buffer's size has to be looked at as well as the dimensions.
  ops::effects::apply_effect_rows(some, 0, 8, 1, [&](std::uint32_t, std::span<std::uint8_t>) { ++calls; });
  ops::effects::apply_effect_rows(some, 8, 0, 1, [&](std::uint32_t, std::span<std::uint8_t>) { ++calls; });
  ops::effects::apply_effect_rows({}, 8, 1, 1, [&](std::uint32_t, std::span<std::uint8_t>) { ++calls; });
  EXPECT_EQ(calls, 0);
}
