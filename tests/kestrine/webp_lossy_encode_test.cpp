// The lossy WebP writer: the boolean encoder and frame header byte for
// byte, colour conversion, the transform and quantiser kernels, token
// statistics and the partitions, and whole frames read back by our decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <random>

#include "kestrine/codecs/webp/encode/lossy.h"
#include "kestrine/codecs/webp/encode/vp8/analysis.h"
#include "kestrine/codecs/webp/encode/vp8/bool_enc.h"
#include "kestrine/codecs/webp/encode/vp8/convert.h"
#include "kestrine/codecs/webp/encode/vp8/dct.h"
#include "kestrine/codecs/webp/encode/vp8/encoder.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/encode/vp8/partition.h"
#include "kestrine/codecs/webp/encode/vp8/predict.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/residual.h"
#include "kestrine/codecs/webp/riff.h"
#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder::webp_lossy_encode_test {
namespace {

// Tests in this file use this to read written bytes back through the project's own boolean
// decoder, so a writer and a reader that disagree on the format fail here.
ArithmeticDecoder decoder_over(const Bytes& b) {
  ArithmeticDecoder d;
  d.init(b);
  return d;
}

TEST(Vp8BoolEncoder, SmallStreamsAndTheCarryIntoHeldBytes) {
  struct Case {
    std::vector<int> bits;  // each at probability 128
    Bytes want;
  };
  for (const Case& c : std::vector<Case>{{{}, {0, 0}}, {{1}, {0x80, 0, 0}}, {{0}, {0, 0, 0}}}) {
    BoolEncoder e;
    for (int b : c.bits) e.encode_bool(128, b);
    EXPECT_EQ(e.finish(), c.want);
  }
  // 0x12 written, two 0xFF held, then a byte with a carry: 13 00 00 34.
  BoolEncoder e;
  // The bits of the value above its low eight form the next output byte. 0x134 therefore gives the
  // byte 0x34 plus a carry of 1. The carry turns the written 0x12 into 0x13 and ripples through
  // both held 0xFF bytes, which become 0x00. This is why 0xFF bytes are held back at all: a later
  // carry can still change them.
  e.set_state_for_test({0x12}, 2, 0x134 << 8, 0);
  e.flush();
  EXPECT_EQ(e.bytes(), (Bytes{0x13, 0x00, 0x00, 0x34}));
  // A long held run resolved by one flush goes out in chunks of 1024.
  struct Chunks : BoolEncoder::ByteObserver {
    // Each append reports how many bytes it added, so this list shows how a long run was split up.
    // Since failed() answers false, the observer does not ask the writer to stop partway.
    std::vector<std::uint64_t> seen;
    void appended(std::uint64_t n) override { seen.push_back(n); }
    bool failed() const override { return false; }
  } chunks;
  BoolEncoder run;
  run.set_observer(&chunks);
  run.set_state_for_test({0x12}, 2500, 0x34 << 8, 0);
  run.flush();
  // The 2500 held bytes leave as 1024 + 1024 + 452, and the final byte 0x34 is reported on its own
  // as 1.
  EXPECT_EQ(chunks.seen, (std::vector<std::uint64_t>{1024, 1024, 452, 1}));
  // One written byte, 2500 held ones and the final one make 2502. With no carry in 0x34 the held
  // bytes stay 0xFF, so index 2500, the last of them, is still 0xFF.
  EXPECT_EQ(run.bytes().size(), 2502u);
  EXPECT_EQ(run.bytes()[2500], 0xFF);
  // A 0 at probability 0 doubles the empty range seven times.
  BoolEncoder z;
  z.encode_bool(0, 0);
  // The stored range is one less than the real width. An empty range of 0 means width 1, and seven
  // doublings make that 128, stored as 127. The bit count rises by the same seven steps, from -8
  // to -1, and is still negative, so no byte is due yet.
  EXPECT_EQ(z.range(), 127);
  EXPECT_EQ(z.nb_bits(), -1);
}

TEST(Vp8BoolEncoder, StateAfterTheFirstHeaderBits) {
  struct Case {
    std::vector<int> bits;
    std::int32_t range, value, nb_bits;
  };
  // One segment: 0, 0, 0; several: 0, 0, 1, 1, 1, 1.
  for (const Case& c : std::vector<Case>{{{0, 0, 0}, 127, 0, -6}, {{0, 0, 1, 1, 1, 1}, 127, 0x780, -3}}) {
    BoolEncoder e;
    for (int b : c.bits) e.encode_bool(128, b);
    EXPECT_EQ(e.range(), c.range);
    // In the second case the first 0 halves the range from 254 to 127 without a shift, and the
    // next one shifts once. Each 1 then adds 64 to the value and doubles it: 128, 384, 896, 1920,
    // which is 0x780. The five shifts take the bit count from -8 to -3.
    EXPECT_EQ(e.value(), c.value);
    EXPECT_EQ(e.nb_bits(), c.nb_bits);
  }
}

TEST(Vp8BoolEncoder, RandomBitsDecodeBackAndTheTokenFormWritesTheSameBytes) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    // A length of 0 is possible too, so the empty stream can take part in the comparison.
    const int n = static_cast<int>(rng() % 3000);
    std::vector<std::pair<std::uint8_t, int>> bits(n);
    for (auto& [p, b] : bits) {
      p = static_cast<std::uint8_t>(trial % 3 == 0 ? rng() % 4 : rng() % 256);  // low probabilities make 0xFF runs
      // The bit is 0 with a chance of p in 256, matching what the coder is told to expect. At p =
      // 0 the draw can only give 1, so the empty-range case does not arise here.
      b = static_cast<int>(rng() % 256 < p ? 0 : 1);
    }
    BoolEncoder plain;
    WorkToken token = WorkToken::unlimited();
    BoolWriter checked(&token, 21);
    for (auto [p, b] : bits) {
      plain.encode_bool(p, b);
      checked.put(p, b);
    }
    const Bytes out = plain.finish();
    // Work checks may interrupt the writer but must not alter its output: both forms get the same
    // bits and have to agree to the last byte.
    ASSERT_EQ(*checked.finish(), out);
    ArithmeticDecoder d = decoder_over(out);
    // The stream carries no probabilities, so the reader has to supply the same ones in the same
    // order; one wrong value would spoil the bits after it.
    for (int i = 0; i < n; ++i) ASSERT_EQ(d.read_bool(bits[i].first), bits[i].second == 1) << trial << " " << i;
  }
}

TEST(Vp8BoolEncoder, TokenChecksFollowThePowersOfTwoOfTheBitCount) {
  WorkToken token = WorkToken::unlimited();
  BoolWriter w(&token, 18);
  std::vector<std::uint64_t> checks_at;
  std::uint64_t before = token.cells->steps;
  for (int i = 1; i <= 64; ++i) {
    w.put(200, 0);  // no byte is emitted by these bits
    // Entry i - 1 holds only the steps spent on bit i, because the running total is subtracted and
    // then moved forward.
    checks_at.push_back(token.cells->steps - before);
    before = token.cells->steps;
  }
  // The expected counts equal the number of powers of two, from 8 upwards, that divide the bit
  // count. Bit 8 gives one, bit 16 gives two (8 and 16), bit 24 gives one, and bit 64 gives four
  // (8, 16, 32, 64). Bit 7 gives none.
  EXPECT_EQ(checks_at[7], 1u);
  EXPECT_EQ(checks_at[15], 2u);
  EXPECT_EQ(checks_at[23], 1u);
  EXPECT_EQ(checks_at[63], 4u);
  EXPECT_EQ(checks_at[6], 0u);
  // A spent budget stops the writer with its error.
  WorkToken spent = WorkToken::limited(0, ResourceLimit::EncodeWorkUnits);
  BoolWriter s(&spent, 18);
  // Eight bits are needed because the seventh still costs nothing. The eighth makes the first
  // check, which a budget of 0 cannot pay. put() reports nothing itself: the error is kept and
  // shows in failed() and finish().
  for (int i = 0; i < 8; ++i) s.put(128, 1);
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(s.finish().error().kind, CodecError::Kind::WorkBudgetExceeded);
}

TEST(Vp8FrameHeader, TagStartCodeAndSizes) {
  // The first three bytes are little-endian: the partition size shifted left by 5, with 0x10 set.
  // 1000 << 5 is 0x7D00, which gives 10 7D 00. The start code 9D 01 2A follows, then 640 as 80 02
  // and 480 as E0 01.
  EXPECT_EQ(build_frame_header(640, 480, 1000, false, 0),
            (Bytes{0x10, 0x7D, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01}));
  // The same sum for a partition of 7 bytes is 0xE0 + 0x10 = 0xF0.
  EXPECT_EQ(build_frame_header(1, 1, 7, true, 100), (Bytes{0xF0, 0, 0, 0x9D, 0x01, 0x2A, 1, 0, 1, 0}));
  // 16383 is 0x3FFF, the largest value 14 bits can hold. Byte 7 is the high byte of the width, and
  // its top two bits stay clear.
  EXPECT_EQ(build_frame_header(16383, 1, 0, false, 0)[7], 0x3F);
  // Sizes the header's fields cannot hold are refused.
  EXPECT_TRUE(check_lossy_dimensions(16383, 16383));
  // The partition size has 19 bits in the tag, so 524287 is the last size that fits and 524288
  // must fail.
  EXPECT_TRUE(check_first_partition_size(524287));
  // The pairs put one step past the limit on each axis in turn, then a zero width.
  for (auto [w, h] : {std::pair{16384u, 1u}, {1u, 16384u}, {0u, 5u}}) {
    auto r = check_lossy_dimensions(w, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::Dimensions);
    EXPECT_EQ(r.error().message, "WebP lossy dimensions are invalid");
  }
  auto big = check_first_partition_size(524288);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, CodecError::Kind::Dimensions);
  EXPECT_EQ(big.error().message, "WebP lossy first partition exceeds format limits");
}

// ---- colour conversion ----

TEST(Vp8EncodeConversion, PrimaryColoursAndTheGammaTables) {
  struct Case {
    std::uint8_t r, g, b, y, u, v;
  };
  const Case cases[] = {{0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
                        {0, 255, 0, 145, 54, 34},     {0, 0, 255, 41, 240, 110},      {128, 128, 128, 126, 128, 128}};
  for (const Case& c : cases) {
    const Bytes px = {c.r, c.g, c.b};
    // A picture of one pixel has a single chroma sample with no neighbours to mix in, so the
    // result is the plain conversion of that colour. Luma runs from 16 for black to 235 for white,
    // and greys leave both chroma values at the neutral 128.
    auto p = rgb_to_yuv_planes(px, 3, 1, 1, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ((Bytes{p->y[0], p->u[0], p->v[0]}), (Bytes{c.y, c.u, c.v})) << int(c.r) << "," << int(c.g);
  }
  const GammaTables& t = gamma_tables();
  // These entries follow 4095 * (v / 255)^0.8, rounded: 128 gives about 2359 and 1 gives about 49.
  // The way back has 33 positions, 0 to 32, and uses the inverse power 1.25: position 1 gives 255
  // * (1 / 32)^1.25, about 3, and position 32 gives 255.
  EXPECT_EQ(t.to_linear[1], 49);
  EXPECT_EQ(t.to_linear[128], 2359);
  EXPECT_EQ(t.to_linear[254], 4082);
  EXPECT_EQ(t.to_gamma[1], 3);
  EXPECT_EQ(t.to_gamma[32], 255);
}

TEST(Vp8EncodeConversion, TransparentPixelsGiveNoColourToTheChroma) {
  // Alphas 255, 0, 0, 0: the chroma is the first pixel's, not a blend.
  const Bytes rgba = {200, 40, 90, 255, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0};
  auto mixed = rgb_to_yuv_planes(rgba, 4, 2, 2, nullptr);
  const Bytes first = {200, 40, 90, 255, 200, 40, 90, 255, 200, 40, 90, 255, 200, 40, 90, 255};
  auto alone = rgb_to_yuv_planes(first, 4, 2, 2, nullptr);
  ASSERT_TRUE(mixed && alone);
  // A difference of 1 is allowed because the weighted average and the plain average of four equal
  // pixels may round differently.
  EXPECT_NEAR(mixed->u[0], alone->u[0], 1);
  EXPECT_NEAR(mixed->v[0], alone->v[0], 1);
  // All four transparent: the plain sum of their colours.
  Bytes clear = rgba;
  // With four alphas of 0 the weights add up to nothing, so an alpha-weighted average has no
  // divisor. This case must fall back to the unweighted path and match the opaque picture exactly,
  // not just within 1.
  for (int i = 0; i < 4; ++i) clear[4 * i + 3] = 0;
  Bytes opaque = rgba;
  for (int i = 0; i < 4; ++i) opaque[4 * i + 3] = 255;
  auto c = rgb_to_yuv_planes(clear, 4, 2, 2, nullptr);
  auto o = rgb_to_yuv_planes(opaque, 4, 2, 2, nullptr);
  EXPECT_EQ(c->u, o->u);
  EXPECT_EQ(c->v, o->v);
}

TEST(Vp8EncodeConversion, RunsOfTransparentBlocksTakeTheFirstBlocksValues) {
  // Four 8x8 blocks in one row: transparent, transparent, visible,
  // transparent, each with its own colour.
  const std::uint32_t w = 32, h = 8;
  Bytes rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[4 * (y * w + x)];
      const std::uint32_t b = x / 8;
      // Adding x + y makes luma vary inside a block, so a block that was flattened can be told
      // from one left alone. The factors of b give neighbouring blocks different colours, which
      // shows whose values were copied.
      p[0] = static_cast<std::uint8_t>(40 * b + x + y);
      p[1] = static_cast<std::uint8_t>(200 - 30 * b);
      p[2] = static_cast<std::uint8_t>(60 + 50 * b);
      p[3] = b == 2 ? 255 : 0;
    }
  auto planes = rgb_to_yuv_planes(rgba, 4, w, h, nullptr);
  ASSERT_TRUE(planes);
  // The cleaning rewrites the planes in place, so the expected values have to come from a copy
  // taken beforehand.
  const YuvPlanes before = *planes;
  ASSERT_TRUE(clean_transparent_areas(*planes, rgba, w, h, nullptr));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t b = x / 8;
      // Blocks 0 and 1 form one run and both take the luma at x = 0. The visible block 2 ends that
      // run, so block 3 starts a new one and takes the value at x = 24, its own top-left corner.
      const std::uint8_t want = b == 2 ? before.y[y * w + x] : before.y[b == 3 ? 24 : 0];
      ASSERT_EQ(planes->y[y * w + x], want) << x << "," << y;
    }
  // The chroma row is 16 samples wide, so block b starts at 4 * b: index 5 lies in block 1, 9 in
  // block 2 and 13 in block 3.
  EXPECT_EQ(planes->u[5], before.u[0]);   // block 1 from block 0
  EXPECT_EQ(planes->u[13], before.u[12]); // block 3 from its own corner
  EXPECT_EQ(planes->u[9], before.u[9]);   // the visible block is untouched
}

// ---- kernels ----

TEST(Vp8EncodeKernels, SegmentMatricesOfTheWorkedIndices) {
  // Each pair holds the DC step and the AC step. The Y2 steps come from the luma ones: DC is
  // doubled and AC is multiplied by 155 / 100 with a floor of 8. At index 127 that gives 2 * 157 =
  // 314 and 284 * 155 / 100 = 440; at index 0, 4 * 155 / 100 is 6 and is raised to 8.
  struct Case {
    std::uint8_t quant;
    std::int8_t dq_dc, dq_ac;
    int y1[2], y2[2], uv[2];
    std::int32_t lambdas[7];
  };
  const Case cases[] = {
      {0, 0, 0, {4, 4}, {8, 8}, {4, 4}, {1, 192, 1, 1, 6, 14, 16}},
      {63, -2, 0, {58, 76}, {116, 117}, {56, 76}, {131, 41067, 263, 43, 117, 4921, 3422}},
      {100, -4, 6, {98, 167}, {196, 258}, {91, 189}, {622, 193548, 1569, 207, 254, 23247, 16129}},
      {127, 0, 0, {157, 284}, {314, 440}, {132, 284}, {1785, 559872, 3544, 595, 431, 66654, 46656}},
  };
  for (const Case& c : cases) {
    const SegmentQuant s = segment_matrices(c.quant, c.dq_dc, c.dq_ac);
    EXPECT_EQ((std::vector<int>{s.y1.q[0], s.y1.q[1], s.y2.q[0], s.y2.q[1], s.uv.q[0], s.uv.q[1]}),
              (std::vector<int>{c.y1[0], c.y1[1], c.y2[0], c.y2[1], c.uv[0], c.uv[1]}))
        << int(c.quant);
    // The lambdas grow with the square of an average step made of one DC and fifteen AC steps. At
    // index 127 the luma average is (157 + 15 * 284 + 8) >> 4 = 276, and lambda_i4 is (3 * 276 *
    // 276) >> 7 = 1785. For Y2 the average is 432, and lambda_i16 is 3 * 432 * 432 = 559872.
    EXPECT_EQ((std::vector<std::int32_t>{s.lambda_i4, s.lambda_i16, s.lambda_uv, s.lambda_mode, s.tlambda,
                                         s.lambda_trellis_i4, s.lambda_trellis_i16}),
              std::vector<std::int32_t>(c.lambdas, c.lambdas + 7))
        << int(c.quant);
  }
  const SegmentQuant q127 = segment_matrices(127, 0, 0);
  // zthresh is the largest magnitude that still quantises to 0. 98 of a step of 157 and 162 of a
  // step of 284 both exceed half a step, so the rounding leans towards zero.
  EXPECT_EQ(q127.y1.zthresh[0], 98u);
  EXPECT_EQ(q127.y1.zthresh[1], 162u);
  // The chroma DC index is capped at 117.
  EXPECT_EQ(segment_matrices(127, -4, 0).uv.q[0], 132);
  // 120 - 4 = 116 stays below the cap and reads the table directly, while 127 - 4 = 123 above was
  // cut to 117.
  EXPECT_EQ(segment_matrices(120, -4, 0).uv.q[0], vp8::DC_QLOOKUP[116]);
}

TEST(Vp8EncodeKernels, ForwardTransformOfFlatAndRowConstantResiduals) {
  // A flat residual k: DC 8k. The first pass's rounding constant 1812
  // leaves 1 at position 1 whatever k is (zero too); no quantiser step
  // keeps it.
  for (int k : {0, 1, -3, 100, 255, -255}) {
    // 255 and -255 are the extremes of a difference between two bytes, so the largest residual a
    // block can have is covered.
    Block16 r;
    r.fill(static_cast<std::int16_t>(k));
    const Block16 c = fdct_4x4(r);
    // The sixteen samples add up to 16k, and the transform's scale halves that.
    EXPECT_EQ(c[0], 8 * k);
    EXPECT_EQ(c[1], 1);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(c[i], 0) << k << " at " << i;
  }
  // Identical rows: the vertical differences a3 are 0, so no +1 appears and
  // every vertical frequency above 0 is 0.
  Block16 rows;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) rows[4 * r + c] = static_cast<std::int16_t>(std::array{10, -5, 3, 0}[c]);
  const Block16 c = fdct_4x4(rows);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(c[i], 0) << i;
  // Since the rows do vary from left to right, a horizontal frequency must remain; without this
  // check a transform returning only zeros would pass the loop above.
  EXPECT_NE(c[1], 0);
  // The Y2 pair: a flat block of DC values comes back.
  Block16 dc;
  dc.fill(80);
  const Block16 y2 = fwht_4x4(dc);
  // Sixteen values of 80 add up to 1280, and the forward pass halves the sum to 640. The inverse
  // divides by 8, which brings back 80, so the pair needs no further scaling between its two
  // halves.
  EXPECT_EQ(y2[0], 640);
  Block16 deq{};
  deq[0] = 640;
  for (auto v : iwht_4x4(deq)) EXPECT_EQ(v, 80);
}

TEST(Vp8EncodeKernels, QuantiserThresholdAndLevelCap) {
  const SegmentQuant s = segment_matrices(0, 0, 0);
  ASSERT_EQ(s.y1.zthresh[3], 2u);
  ASSERT_EQ(s.y1.sharpen[3], 0u);
  struct Case {
    std::int16_t coeff;
    std::int16_t level;
    bool nonzero;
  };
  // Raster position 0 (scan 0): at zthresh, just above, and far past the cap.
  for (const Case& c : {Case{2, 0, false}, Case{-3, -1, true}, Case{9000, 2047, true}, Case{-9000, -2047, true}}) {
    // The call overwrites its input with the dequantised values, so each case needs a fresh block.
    Block16 b{}, levels{};
    b[0] = c.coeff;
    EXPECT_EQ(quantize_block(b, levels, s.y1), c.nonzero) << c.coeff;
    EXPECT_EQ(levels[0], c.level);
    // The step at index 0 is 4. An input of -3 exceeds the threshold of 2 and becomes level -1,
    // rebuilt as -4. An input of 9000 would be level 2250 but is cut to 2047, and the rebuilt 8188
    // still fits in 16 bits.
    EXPECT_EQ(b[0], c.level * 4);
  }
  // Sharpening adds to the magnitude before the threshold.
  const SegmentQuant s127 = segment_matrices(127, 0, 0);
  Block16 b{}, levels{};
  // With the sharpening added, this magnitude lands exactly on the threshold and is dropped; one
  // more, as in the second try, survives. The reset between the two calls is needed because the
  // first one rewrote the block.
  b[1] = static_cast<std::int16_t>(s127.y1.zthresh[1] - s127.y1.sharpen[1]);
  EXPECT_FALSE(quantize_block(b, levels, s127.y1));
  b = {};
  b[1] = static_cast<std::int16_t>(s127.y1.zthresh[1] - s127.y1.sharpen[1] + 1);
  EXPECT_TRUE(quantize_block(b, levels, s127.y1));
}

TEST(Vp8EncodeKernels, PredictorEdgeCases) {
  std::uint8_t hi[16], lo[16];
  std::fill_n(hi, 16, 255);
  std::fill_n(lo, 16, 0);
  // With neither edge available, DC prediction ignores the pixels passed in and uses the middle
  // value 128.
  for (auto v : intra16::predict(0, hi, lo, 0, false, false)) EXPECT_EQ(v, 128);
  for (auto v : intra16::predict(1, hi, hi, 0, true, true)) EXPECT_EQ(v, 255);
  for (auto v : intra16::predict(1, lo, lo, 255, true, true)) EXPECT_EQ(v, 0);
  std::uint8_t left[16];
  for (int i = 0; i < 16; ++i) left[i] = static_cast<std::uint8_t>(i);
  // Only the left edge is available, so sixteen samples are averaged instead of thirty-two: 0 to
  // 15 add up to 120, and (120 + 8) >> 4 is 8. The 255s above must not leak in.
  for (auto v : intra16::predict(0, hi, left, 0, false, true)) EXPECT_EQ(v, (120 + 8) >> 4);
  // Both edges count here: eight samples of 255 and eight of 0 average to 2048 >> 4 = 128.
  for (auto v : chroma::predict(0, hi, lo, 0, true, true)) EXPECT_EQ(v, (8 * 255 + 8) >> 4);
  std::uint8_t above4[8], left4[4];
  std::fill_n(above4, 8, 127);
  std::fill_n(left4, 4, 129);
  // Only the first four samples above enter the average: 4 * 127 + 4 * 129 = 1024, and with
  // rounding (1024 + 4) >> 3 = 128.
  for (auto v : intra4::predict(0, above4, left4, 127)) EXPECT_EQ(v, 128);
  // The diagonal modes on a ramp: RD runs down-right, LD down-left.
  const std::uint8_t ramp[8] = {10, 20, 30, 40, 50, 60, 70, 80}, l[4] = {5, 6, 7, 8};
  const auto rd = intra4::predict(4, ramp, l, 9), ld = intra4::predict(6, ramp, l, 9);
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) {
      EXPECT_EQ(rd[4 * y + x], rd[4 * (y - 1) + x - 1]);
      EXPECT_EQ(ld[4 * y + x - 1], ld[4 * (y - 1) + x]);
    }
  // The last pixel would need a ninth sample above, so the eighth is used again: (70 + 160 + 80 +
  // 2) >> 2 = 78.
  EXPECT_EQ(ld[15], (70 + 2 * 80 + 80 + 2) >> 2);
}

// ---- statistics and partitions ----

TEST(Vp8Partitions, SegmentProbabilitiesAndTheBlockyFilterRaise) {
  std::vector<MacroblockRecord> mbs(4);
  mbs[3].segment = 1;
  WorkToken token = WorkToken::unlimited();
  BoolWriter w(nullptr, 18);
  partition::Counters counters;
  // The first probability separates segments 0 and 1 from 2 and 3: four of four macroblocks go to
  // the first side, which gives 255. The second separates 0 from 1: three of four gives 3 * 255 /
  // 4, about 191. No macroblock reaches the third decision, so it stays at 255 instead of dividing
  // by zero.
  EXPECT_EQ(partition::segment_probabilities(mbs, w, counters), (std::array<std::uint8_t, 3>{255, 191, 255}));

  // The level is the product shifted right by 3: 9 * 30 = 270 gives 33. 90 * 440 would give 4950
  // and is capped at 63, the highest filter level the format can hold.
  EXPECT_EQ(partition::blocky_filter_level(9, 30), 33);
  EXPECT_EQ(partition::blocky_filter_level(90, 440), 63);
  // A flat macroblock whose only non-zero levels are in the Y2 block.
  SegmentParams params;
  // The segment has quantiser index 16 and filter level 5, so a result of 5 below means the level
  // was left alone.
  params.segments[0] = {16, 5};
  ASSERT_EQ(y2_ac_step(16), 31);
  MacroblockRecord blocky;
  blocky.luma.nz = 1u << 24;
  blocky.luma.dc_levels = {0, -9, 4, 0, 2};
  blocky.luma.d = 20 * vp8::DC_QLOOKUP[16] + 1;
  // The largest magnitude among the Y2 levels after the first is 9, so its sign is dropped. 9 * 31
  // = 279, and 279 >> 3 raises the filter level from 5 to 34.
  EXPECT_EQ(partition::raised_filter_levels({&blocky, 1}, params, w, counters)[0], (9 * 31) >> 3);
  blocky.luma.d -= 1;  // not above 20 steps: not blocky
  EXPECT_EQ(partition::raised_filter_levels({&blocky, 1}, params, w, counters)[0], 5);
}

TEST(Vp8Partitions, SubBlockProbabilitiesFollowTheFormatsEnumeration) {
  // Mode 4 is RD in this encoder's numbering, as in the predictor test, while the format gives 4
  // to LD. The lookup therefore has to translate modes before it indexes the table. Mode 0 is DC
  // in both numberings.
  const std::uint8_t* rd_dc = partition::subblock_probabilities(4, 0);
  EXPECT_EQ(std::vector<int>(rd_dc, rd_dc + 9), (std::vector<int>{138, 31, 36, 171, 27, 166, 38, 44, 229}));
  const std::uint8_t* dc_dc = partition::subblock_probabilities(0, 0);
  EXPECT_EQ(std::vector<int>(dc_dc, dc_dc + 9), (std::vector<int>{231, 120, 48, 89, 115, 113, 120, 152, 112}));
}

TEST(Vp8Statistics, NodeDecisionsAndUpdates) {
  // The Y2 node at band 0, context 0, node 0: 28 zeros keep the default, 29 update.
  for (auto [zeros, updated] : {std::pair{28u, 0}, {29u, 1}}) {
    TokenStats stats{};
    // A counter packs two numbers: the decisions seen in the upper 16 bits and the ones among them
    // in the lower 16. Shifting by 16 therefore records that many decisions, none of them a one.
    stats[1][0][0][0] = zeros << 16;
    auto p = probability::decide(stats, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->updated[1][0][0][0], updated);
    // With no ones counted, the new probability of a zero is the maximum, 255. Sending it costs
    // bits in the header, so it is sent only once enough decisions gain from it; 29 is the first
    // count where that pays off.
    EXPECT_EQ(p->probs[1][0][0][0], updated ? 255 : vp8::DEFAULT_COEFF_PROBS[1][0][0][0]);
  }
  // Nothing counted: nothing updated.
  auto none = probability::decide(TokenStats{}, nullptr);
  for (const auto& t : none->updated)
    for (const auto& b : t)
      for (const auto& c : b)
        for (auto u : c) EXPECT_EQ(u, 0);
  // A cat6 level: its last decision goes to node 10, or to node 9 when merged.
  for (bool merge : {false, true}) {
    TokenStats stats{};
    Block16 l{};
    // 67 is the smallest magnitude in category 6, so it follows the deepest path of ones through
    // the token tree.
    l[0] = 67;
    EXPECT_TRUE(probability::record_block(stats, l, 0, 3, 0, merge));
    // 0x10001 is one decision that was a one. Merging moves the count to another node and must not
    // record it twice, hence the check for 0 on the other node.
    EXPECT_EQ(stats[3][0][0][10], merge ? 0u : 0x10001u);
    EXPECT_EQ(stats[3][0][0][9], merge ? 0x10001u : 0u);
    // The level is above 1, so the next position, in band 1, uses context 2. 0x10000 is one
    // decision that was a zero: no more coefficients follow.
    EXPECT_EQ(stats[3][1][2][0], 0x10000u);  // the end of block after it
  }
  // An entry about to overflow is halved first.
  TokenStats stats{};
  stats[2][0][0][0] = 0xFFFE0003u;
  Block16 zero{};
  probability::record_block(stats, zero, 0, 2, 0, false);
  // Halving gives 0x7FFF0002: 0xFFFE decisions become 0x7FFF, and 3 ones round up to 2. The mask
  // clears the bit that the shift would carry from the upper half into the lower one. The new zero
  // decision is then added, giving 0x80000002.
  EXPECT_EQ(stats[2][0][0][0], ((0xFFFE0004u >> 1) & 0x7FFF7FFFu) + 0x10000u);
}

TEST(Vp8Residuals, BlocksDecodeBackThroughTheTokenTree) {
  const auto& probs = [] {
    static CoefficientProbabilities p;
    for (int t = 0; t < 4; ++t)
      for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 3; ++c)
          for (int n = 0; n < 11; ++n) p.probs[t][b][c][n] = vp8::DEFAULT_COEFF_PROBS[t][b][c][n];
    return p;
  }();
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    Block16 l{};
    // Type 0 blocks start at position 1, because their DC value is coded in the Y2 block.
    const int type = trial % 4, first = type == 0 ? 1 : 0;
    for (int n = first; n < 16; ++n)
      if (rng() % 3 == 0) {
        // The magnitudes touch each kind of token: 1 to 4 have their own, 6, 9, 15, 30 and 60 fall
        // in categories 1 to 5, and 500 and 2047 in category 6. The first trial uses only the
        // largest level.
        const int mag = trial == 0 ? 2047 : std::array{1, 2, 3, 4, 6, 9, 15, 30, 60, 500, 2047}[rng() % 11];
        l[n] = static_cast<std::int16_t>(rng() % 2 ? mag : -mag);
      }
    BoolWriter w(nullptr, 21);
    std::uint64_t steps = 0;
    residual::write_block(w, probs.probs, l, first, type, 1, steps);
    const Bytes out = *w.finish();
    // Read back by the token tree with the same probabilities.
    ArithmeticDecoder d = decoder_over(out);
    Block16 back{};
    // The starting context has to equal the 1 passed to write_block, or the first probabilities
    // read would be the wrong ones.
    int ctx = 1;
    bool after_zero = false;
    for (int n = first; n < 16; ++n) {
      const std::uint8_t* p = probs.probs[type][band_of(n)][ctx].data();
      // A block cannot end straight after a zero, so the writer leaves out the end-of-block
      // decision there. Reading it anyway would shift the bits that follow.
      if (!after_zero && !d.read_bool(p[0])) break;
      if (!d.read_bool(p[1])) {
        after_zero = true;
        ctx = 0;
        continue;
      }
      // Decisions 0 and 1 were read by hand above. Each takes two entries in the tree array, so
      // the walk resumes at index 4.
      const int token = d.read_with_tree(vp8::COEFF_TREE, p, 4);
      int v = token;
      if (token >= 5) {
        int extra = 0;
        // The extra bits arrive highest first, each with its own probability, and a 0 ends the
        // list.
        for (const std::uint8_t* q = vp8::PCAT[token - 5]; *q != 0; ++q) extra = 2 * extra + d.read_bool(*q);
        v = vp8::DCT_CAT_BASE[token - 5] + extra;
      }
      // The sign comes after the magnitude, and the context for the next position depends on the
      // magnitude alone.
      back[n] = static_cast<std::int16_t>(d.read_flag() ? -v : v);
      after_zero = false;
      ctx = v == 1 ? 1 : 2;
    }
    ASSERT_EQ(back, l) << trial;
  }
  // 2047 is category 6 with the extra value 1980 = 11110111100.
  Block16 l{};
  l[0] = 2047;
  BoolWriter w(nullptr, 21);
  std::uint64_t steps = 0;
  residual::write_block(w, probs.probs, l, 0, 3, 0, steps);
  ArithmeticDecoder d = decoder_over(*w.finish());
  const std::uint8_t* p = probs.probs[3][0][0].data();
  // These seven ones lead to category 6: not the end, not zero, above 1, above 4, and then through
  // the upper half of the categories.
  for (int node : {0, 1, 2, 3, 6, 8, 10}) ASSERT_TRUE(d.read_bool(p[node])) << node;
  std::string extra;
  for (const std::uint8_t* q = vp8::PCAT[5]; *q != 0; ++q) extra += d.read_bool(*q) ? '1' : '0';
  // Category 6 starts at 67, and 67 + 1980 = 2047, so eleven extra bits are enough for the largest
  // level.
  EXPECT_EQ(extra, "11110111100");
}

// ---- whole frames ----

// A photo-like picture: smooth waves, hard edges and noise.
Bytes photo(std::uint32_t w, std::uint32_t h, int bpp, unsigned seed) {
  // A fixed seed keeps the picture the same from run to run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 6);
  Bytes px(std::size_t{w} * h * bpp);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < bpp; ++c) {
        double v = 128 + 100 * std::sin(x * (0.05 + 0.03 * c) + c) * std::cos(y * 0.08) + noise(rng);
        // Inverting tiles of 11 x 7 pixels puts sharp edges at places that mostly do not line up
        // with the 16-pixel macroblocks.
        if ((x / 11 + y / 7) % 6 == 0) v = 255 - v;
        // The alpha channel replaces the wave: diagonal stripes of 0, with 128 in every fifth
        // column and 255 elsewhere, so transparent, partly transparent and opaque pixels all
        // occur.
        if (c == 3) v = (x + 2 * y) % 37 < 9 ? 0 : (x % 5 == 0 ? 128 : 255);
        // The sum of wave and noise can leave the byte range, so it is clamped before the cast,
        // which would otherwise wrap.
        px[(std::size_t{y} * w + x) * bpp + c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
      }
  return px;
}

struct Size {
  std::uint32_t w, h;
};

class Vp8Frames : public ::testing::TestWithParam<Size> {};

TEST_P(Vp8Frames, OurDecoderRebuildsTheEncodersReconstruction) {
  const auto [w, h] = GetParam();
  const Bytes px = photo(w, h, 3, w + h);
  auto yuv = rgb_to_yuv_planes(px, 3, w, h, nullptr);
  ASSERT_TRUE(yuv);
  // Both sizes are rounded up to whole macroblocks: 17 becomes 32 and 75 becomes 80.
  const std::uint32_t pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
  std::uint64_t counter = 0;
  // w - w / 2 is half the width rounded up, so 17 luma columns have 9 chroma columns and a width
  // of 1 still has one.
  PaddedPlanes padded{*pad_plane_with_token(yuv->y, w, h, pw, ph, nullptr, counter),
                      *pad_plane_with_token(yuv->u, w - w / 2, h - h / 2, pw / 2, ph / 2, nullptr, counter),
                      *pad_plane_with_token(yuv->v, w - w / 2, h - h / 2, pw / 2, ph / 2, nullptr, counter), pw, ph};
  // Edge replication: the padding repeats the last column and row.
  EXPECT_EQ(padded.y[std::size_t{ph - 1} * pw + pw - 1], yuv->y[std::size_t{h - 1} * w + w - 1]);
  for (std::uint8_t quality : {0, 50, 80, 100})
    for (std::uint8_t method = 0; method <= 6; ++method) {
      auto frame = encode_vp8_planes(yuv->y, yuv->u, yuv->v, w, h, {nullptr, quality, method});
      ASSERT_TRUE(frame);
      auto decoded = Vp8Decoder::decode_frame(BoundedReader::over(*frame, ChunkRange{0, frame->size()}));
      ASSERT_TRUE(decoded) << int(quality) << " " << int(method);
      EXPECT_EQ(decoded->width, w);
      EXPECT_EQ(decoded->height, h);
      if (quality == 80) {
        WorkToken token = WorkToken::unlimited();
        auto with_token = encode_vp8_planes(yuv->y, yuv->u, yuv->v, w, h, {&token, quality, method});
        ASSERT_TRUE(with_token);
        // The work checks must not influence any choice the encoder makes, so the frame with a
        // token has to equal the one without.
        EXPECT_EQ(*with_token, *frame) << "method " << int(method);
        EXPECT_GT(token.cells->steps, 0u);
      }
      // At quality 100 every segment has filter level 0, and without the
      // blocky-filter raise of methods 3 and up the decoder's planes are
      // the encoder's reconstruction.
      if (quality != 100 || method > 2) continue;
      ASSERT_EQ(decoded->filter_level, 0);
      // The encoder returns only bytes, so its reconstruction is obtained by repeating analysis
      // and mode selection on planes padded the same way. The quality, the method and the default
      // probabilities have to match those of the encode above, or the records would describe
      // another frame.
      auto analysis = analysis::analyze(padded.y.data(), padded.u.data(), padded.v.data(), pw, ph, quality, method,
                                        nullptr);
      ASSERT_TRUE(analysis);
      auto records =
          select_frame(padded, *analysis, {100.0, nullptr, &probability::default_probabilities(), method, 0});
      ASSERT_TRUE(records);
      for (const MacroblockRecord& mb : *records) {
        for (int r = 0; r < 16; ++r)
          for (int c = 0; c < 16; ++c)
            ASSERT_EQ(decoded->y_plane[(16 * mb.y + r) * decoded->y_stride() + 16 * mb.x + c],
                      mb.luma.recon[16 * r + c]);
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            const std::size_t at = (8 * mb.y + r) * decoded->uv_stride() + 8 * mb.x + c;
            ASSERT_EQ(decoded->u_plane[at], mb.chroma.recon_u[8 * r + c]);
            ASSERT_EQ(decoded->v_plane[at], mb.chroma.recon_v[8 * r + c]);
          }
      }
      if (w != 1024) continue;
      // The picture exercises the sub-block modes whose order differs from
      // the format's enumeration: RD, VR and LD next to one another.
      std::set<std::pair<int, int>> seen;
      for (const MacroblockRecord& mb : *records) {
        if (!mb.luma.is_intra4()) continue;
        for (int k = 0; k < 16; ++k) {
          const int m = mb.luma.modes[k];
          // Only neighbours inside the same macroblock are collected: k - 1 is the block to the
          // left unless k starts a row, and k - 4 is the block above.
          if (k % 4 > 0) seen.insert({mb.luma.modes[k - 1], m});
          if (k >= 4) seen.insert({mb.luma.modes[k - 4], m});
        }
      }
      // The six pairs cover modes 4, 5 and 6 next to one another in both orders. If the picture
      // stopped producing one of them, the comparison above would no longer exercise that mapping,
      // so this fails instead of passing quietly.
      for (auto [a, b] : {std::pair{4, 5}, std::pair{5, 4}, std::pair{4, 6}, std::pair{6, 4}, std::pair{5, 6},
                          std::pair{6, 5}})
        EXPECT_TRUE(seen.count({a, b})) << "method " << int(method) << ": " << a << " next to " << b;
    }
}

// The sizes cover a single pixel, an exact macroblock, one pixel more on each axis, uneven padding
// on both axes, and pictures one pixel wide or high. The largest also drives the mode-pair check.
INSTANTIATE_TEST_SUITE_P(Sizes, Vp8Frames,
                         ::testing::Values(Size{1, 1}, Size{16, 16}, Size{17, 17}, Size{100, 75}, Size{1024, 768},
                                           Size{1, 40}, Size{40, 1}));

TEST(Vp8Files, ContainersWithAndWithoutAlphaAndTheirWorkChecks) {
  const std::uint32_t w = 100, h = 75;
  const Bytes rgb = photo(w, h, 3, 5), rgba = photo(w, h, 4, 5);
  const Bytes alpha = {0x00, 1, 2, 3};  // any payload: the container copies it
  auto simple = encode_vp8_lossy(rgb, w, h, 80, 4, nullptr);
  auto extended = encode_vp8_lossy_rgba(rgba, w, h, 80, 4, alpha, nullptr);
  ASSERT_TRUE(simple && extended);
  auto u32 = [](const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  };
  // The RIFF size leaves out the eight bytes of the tag and the size field themselves.
  EXPECT_EQ(u32(*simple, 4), simple->size() - 8);
  EXPECT_EQ(Bytes(simple->begin() + 12, simple->begin() + 16), (Bytes{'V', 'P', '8', ' '}));
  const std::uint32_t f = u32(*simple, 16);
  // 20 is the 12-byte RIFF header plus the 8-byte chunk header. Chunks are padded to an even
  // length, so an odd frame adds one byte that its size field does not count.
  EXPECT_EQ(simple->size(), 20 + f + f % 2);  // the size field holds the unpadded frame
  EXPECT_EQ(Bytes(extended->begin() + 12, extended->begin() + 16), (Bytes{'V', 'P', '8', 'X'}));
  // Byte 20 holds the VP8X flags, and 0x10 is the alpha flag. The canvas sizes at bytes 24 and 27
  // are stored minus one, so 100 x 75 appears as 99 and 74.
  EXPECT_EQ((*extended)[20], 0x10);
  EXPECT_EQ((Bytes{(*extended)[24], (*extended)[27]}), (Bytes{99, 74}));
  // The ALPH chunk starts at 12 + 8 + 10 = 30, after the RIFF header and the whole VP8X chunk. Its
  // payload of 4 bytes is even and needs no padding.
  EXPECT_EQ(Bytes(extended->begin() + 30, extended->begin() + 42),
            (Bytes{'A', 'L', 'P', 'H', 4, 0, 0, 0, 0x00, 1, 2, 3}));
  EXPECT_EQ(u32(*extended, 4), extended->size() - 8);
  // With a token: the same bytes; a spent budget or a cancel stops the encode.
  for (std::uint8_t method : {0, 6}) {
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*encode_vp8_lossy(rgb, w, h, 30, method, &t), *encode_vp8_lossy(rgb, w, h, 30, method, nullptr));
    WorkToken t2 = WorkToken::unlimited();
    EXPECT_EQ(*encode_vp8_lossy_rgba(rgba, w, h, 30, method, alpha, &t2),
              *encode_vp8_lossy_rgba(rgba, w, h, 30, method, alpha, nullptr));
    // The unlimited run has counted the steps of one complete encode, and the same input and
    // settings need the same number again.
    const std::uint64_t needed = t.cells->steps;
    // The limits stop the encode at its first check, partway through, and one step before the end.
    // The last shows that even the final step is checked.
    for (std::uint64_t limit : {std::uint64_t{0}, needed / 3, needed - 1}) {
      WorkToken spent = WorkToken::limited(limit, ResourceLimit::EncodeWorkUnits);
      auto r = encode_vp8_lossy(rgb, w, h, 30, method, &spent);
      ASSERT_FALSE(r) << limit;
      EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
    }
    // A budget equal to the need is enough: the limit is the number of steps allowed, not the
    // first one refused.
    WorkToken exact = WorkToken::limited(needed, ResourceLimit::EncodeWorkUnits);
    EXPECT_TRUE(encode_vp8_lossy(rgb, w, h, 30, method, &exact));
  }
  auto wide = encode_vp8_lossy(Bytes(16384 * 3), 16384, 1, 80, 4, nullptr);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "WebP lossy dimensions are invalid");
}

}  // namespace
}  // namespace kestrine::codecs::webp::encoder::webp_lossy_encode_test
