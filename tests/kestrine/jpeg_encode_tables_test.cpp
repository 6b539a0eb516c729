/*
 * Checks the encoder's numeric stages one at a time: quantisation tables and rounding, the forward
 * transform, colour conversion, chroma downsampling and plane expansion. Small cases are held to
 * values worked out by hand, which fix the rounding rules. The scalar functions then serve as the
 * reference for the lane, packet and token routes, over random input, extremes or whole value
 * ranges. Those comparisons demand exact equality, so a change of rounding in one route must be
 * made in its partner too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/encode/planes.h"
#include "kestrine/codecs/jpeg/encode/quant.h"
#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg::jpeg_encode_tables_test {
namespace {

using namespace encode;

// Widens the first n entries to int so that they compare with a plain list. n must not exceed the
// table's 64 entries.
std::vector<int> head(const QuantTable& t, std::size_t n) { return {t.begin(), t.begin() + n}; }

TEST(JpegEncodeQuant, ScaledTables) {
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(scaled_table(BASE_LUMA, 50)[k], BASE_LUMA[k]);
    EXPECT_EQ(scaled_table(BASE_CHROMA, 50)[k], BASE_CHROMA[k]);
    // At 100 the scale is 0 percent, and entries are held at 1 because a step of 0 could not
    // divide. Qualities beyond either end behave like the nearest valid one, as 200 and 0 show.
    EXPECT_EQ(scaled_table(BASE_LUMA, 100)[k], 1);
    EXPECT_EQ(scaled_table(BASE_LUMA, 200)[k], 1);
    EXPECT_EQ(scaled_table(BASE_LUMA, 0)[k], 255);
    EXPECT_EQ(scaled_table(BASE_CHROMA, 1)[k], 255);
  }
  // No quality gives the same numbers as 75, a scale of 200 - 2 * 75 = 50 percent: 16 becomes (16
  // * 50 + 50) / 100 = 8 and 11 becomes 6.
  EXPECT_EQ(head(scaled_table(BASE_LUMA, std::nullopt), 8), (std::vector<int>{8, 6, 5, 8, 12, 20, 26, 31}));
  EXPECT_EQ(head(scaled_table(BASE_CHROMA, 75), 8), (std::vector<int>{9, 9, 12, 24, 50, 50, 50, 50}));
  EXPECT_EQ(head(scaled_table(BASE_LUMA, 25), 4), (std::vector<int>{32, 22, 20, 32}));
  // Below 50 the scale is 5000 / quality in whole numbers, here 192, so 16 becomes (16 * 192 + 50)
  // / 100 = 31.
  EXPECT_EQ(head(scaled_table(BASE_LUMA, 26), 4), (std::vector<int>{31, 21, 19, 31}));
  QuantTable ones;
  ones.fill(1);
  const auto d = quant_divisors(ones);
  // The transform's output is 8 times the true coefficient, so a step of 1 divides by 8, and its
  // reciprocal is 2^32 / 8 = 2^29.
  EXPECT_EQ(d.divisor[0], 8u);
  EXPECT_EQ(d.reciprocal[0], 1u << 29);
}

TEST(JpegEncodeQuant, RoundsHalvesAwayFromZero) {
  struct Case {
    std::int32_t c;
    std::uint32_t d;
    std::int16_t q;
  } cases[] = {{4, 8, 1}, {3, 8, 0}, {-4, 8, -1}, {1020, 2040, 1}, {1019, 2040, 0}, {-12, 8, -2}, {-11, 8, -1}};
  for (const auto& c : cases) {
    // The reciprocal is 2^32 / d rounded up. Rounded down, d = 24 gives 178956970, and 24 times
    // that is 2^32 - 16, so multiplying and dropping 32 bits would turn 24 / 24 into 0.
    const auto r = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + c.d - 1) / c.d);
    EXPECT_EQ(quantize(c.c, c.d, r), c.q) << c.c << "/" << c.d;
  }
  // Every value a coefficient can take, against plain division.
  for (std::uint32_t d : {8u, 16u, 24u, 88u, 2040u}) {
    const auto r = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + d - 1) / d);
    for (std::int32_t c = -16384; c <= 16384; ++c) {
      // The magnitude is rounded first and the sign put back after, which makes the rule
      // symmetric: -12 with d = 8 gives (12 + 4) / 8 = 2, then -2.
      const std::int32_t q = static_cast<std::int32_t>((std::abs(c) + d / 2) / d);
      ASSERT_EQ(quantize(c, d, r), c < 0 ? -q : q) << c << "/" << d;
    }
  }
}

TEST(JpegEncodeFdct, ConstantBlocksAndEdges) {
  const auto divisors = quant_divisors(scaled_table(BASE_LUMA, 75));
  QuantTable q16;
  q16.fill(16);
  const auto d16 = quant_divisors(q16);
  Bytes grey(64, 128), white(64, 255);
  auto zero = fdct_quantize(grey, 8, 8, divisors, nullptr);
  ASSERT_TRUE(zero);
  for (auto v : zero->blocks[0]) EXPECT_EQ(v, 0);
  std::array<std::int32_t, 64> s;
  load_fdct_samples(s, white, 8, 8, 0, 0);
  fdct::fdct_strided(s.data(), 1);
  // DC is the plain sum of the centred samples: 64 * 127 = 8128.
  EXPECT_EQ(s[0], 8128);
  for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(s[k], 0);
  auto dc = fdct_quantize(white, 8, 8, d16, nullptr);
  ASSERT_TRUE(dc);
  // A step of 16 divides by 128, and 8128 / 128 = 63.5, a tie that must round up to 64.
  EXPECT_EQ(dc->blocks[0][0], 64);

  // A 9x9 plane: the right and bottom blocks repeat the last column and row.
  Bytes plane(81);
  for (std::size_t i = 0; i < 81; ++i) plane[i] = static_cast<std::uint8_t>(i * 3);
  std::array<std::int32_t, 64> right;
  load_fdct_samples(right, plane, 9, 9, 1, 1);
  // Block (1, 1) starts at the last pixel, index 80, so its other 63 samples are repeats of 240,
  // or 112 once centred.
  for (auto v : right) EXPECT_EQ(v, 80 * 3 - 128);
  load_fdct_samples(right, plane, 9, 9, 1, 0);
  // Block (1, 0) has one real column, column 8, so samples repeat across a row but still change
  // from row to row.
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(right[r * 8 + c], static_cast<int>(plane[r * 9 + 8]) - 128);
}

TEST(JpegEncodeFdct, LanesEqualTokenRoad) {
  std::mt19937 rng(7);
  // Neither side is a multiple of 8, so edge blocks are padded, and the five blocks of a row leave
  // one over after a group of four.
  Bytes plane(37 * 19);
  for (auto& v : plane) v = static_cast<std::uint8_t>(rng());
  const auto d = quant_divisors(scaled_table(BASE_LUMA, 90));
  const WorkToken token = WorkToken::unlimited();
  auto a = fdct_quantize(plane, 37, 19, d, nullptr);
  auto b = fdct_quantize(plane, 37, 19, d, &token);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->blocks_w, 5u);
  EXPECT_EQ(a->blocks_h, 3u);
  EXPECT_EQ(a->blocks, b->blocks);
}

// The packet transform against the scalar transform and quantiser, block by
// block, with its zigzag masks: random blocks, flat extremes, and for every
// coefficient the 0/255 blocks that drive it (and the first pass's row
// outputs) to their largest magnitude of either sign; tables of all 1 keep
// those magnitudes, random tables try every divisor.
TEST(JpegEncodeFdct, PacketEqualsScalar) {
  std::mt19937 rng(5);
  std::vector<std::array<std::uint8_t, 64>> blocks;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 64> b;
    // One block in five holds just 0 and 255, for stronger swings than evenly spread bytes give.
    for (auto& v : b) v = static_cast<std::uint8_t>(i % 5 == 0 ? rng() % 2 * 255 : rng());
    blocks.push_back(b);
  }
  blocks.push_back({});
  blocks.emplace_back().fill(255);
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v)
      for (int sign : {1, -1}) {
        std::array<std::uint8_t, 64> b;
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            const double basis = std::cos((2 * c + 1) * u * M_PI / 16) * std::cos((2 * r + 1) * v * M_PI / 16);
            // Each pixel takes the extreme that matches the sign of the basis function there, so
            // all 64 products push the coefficient (u, v) the same way. Flipping sign drives it
            // the other way.
            b[8 * r + c] = sign * basis >= 0 ? 255 : 0;
          }
        blocks.push_back(b);
      }
  for (std::size_t first = 0, round = 0; first < blocks.size(); first += 4, ++round) {
    // Odd rounds divide by the smallest step. Even rounds run through consecutive steps that wrap
    // after 255: round 0 holds 1 to 64 and round 2 holds 129 to 192.
    QuantTable table;
    for (std::size_t k = 0; k < 64; ++k)
      table[k] = round % 2 ? 1 : static_cast<std::uint16_t>(1 + (round * 64 + k) % 255);
    const auto d = quant_divisors(table);
    // Four blocks lie side by side in eight rows of 32 bytes, so position 11 of block 2 is
    // rows[1][19]. There are 530 blocks, so the last group has two real ones and repeats the final
    // block to fill its lanes.
    std::uint8_t rows[8][32];
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t k = 0; k < 64; ++k) rows[k / 8][8 * b + k % 8] = blocks[std::min(first + b, blocks.size() - 1)][k];
    const std::uint8_t* const ptrs[8] = {rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6], rows[7]};
    QuantisedPacket packet;
    transform_packet(ptrs, d, packet);
    for (std::size_t b = 0; b < 4; ++b) {
      std::array<std::int32_t, 64> s;
      // The packet transform takes raw bytes, whereas the scalar one needs samples already centred
      // on zero.
      for (std::size_t k = 0; k < 64; ++k) s[k] = rows[k / 8][8 * b + k % 8] - 128;
      fdct::fdct_strided(s.data(), 1);
      std::uint64_t nonzero = 0;
      for (std::size_t k = 0; k < 64; ++k) {
        const std::int16_t q = quantize(s[k], d.divisor[k], d.reciprocal[k]);
        ASSERT_EQ(packet.values[64 * b + k], q) << "block " << first + b << " position " << k;
        // Values stay in row order but mask bits follow the zigzag scan, so row position 8, third
        // in that scan, sets bit 2. The 64-bit one is needed for shifts past 31.
        if (q != 0) nonzero |= std::uint64_t{1} << std::distance(ZIGZAG.begin(), std::find(ZIGZAG.begin(), ZIGZAG.end(), k));
      }
      ASSERT_EQ(packet.nonzero[b], nonzero) << "block " << first + b;
    }
  }
}

// Every transform output magnitude below 2^14 with every table value.
TEST(JpegEncodeQuant, LanesEqualScalarEverywhere) {
  std::array<std::int16_t, 64> in, lanes;
  for (std::uint16_t q = 1; q <= 255; ++q) {
    QuantTable table;
    table.fill(q);
    const auto d = quant_divisors(table);
    for (std::int32_t c0 = -16383; c0 <= 16383; c0 += 64) {
      // Each block takes 64 consecutive values. The last starts at 16321 and would end at 16384,
      // so its final entry is held at 16383.
      for (std::size_t i = 0; i < 64; ++i) in[i] = static_cast<std::int16_t>(std::min<std::int32_t>(c0 + static_cast<std::int32_t>(i), 16383));
      quantize_block(in.data(), d, lanes.data());
      for (std::size_t i = 0; i < 64; ++i)
        ASSERT_EQ(lanes[i], quantize(in[i], d.divisor[i], d.reciprocal[i])) << "Q " << q << " value " << in[i];
    }
  }
}

TEST(JpegEncodeColour, PixelFormula) {
  struct Case {
    // For pure red, Cr is 128 + 0.5 * 255 = 255.5 and must come out as 255, since rounding up to
    // 256 would wrap to 0 in a byte. Pure blue puts Cb at the same limit.
    std::uint8_t r, g, b, y, cb, cr;
  } cases[] = {{0, 0, 0, 0, 128, 128},     {255, 255, 255, 255, 128, 128}, {128, 128, 128, 128, 128, 128},
               {255, 0, 0, 76, 85, 255},   {0, 255, 0, 150, 44, 21},       {0, 0, 255, 29, 255, 107},
               {1, 2, 3, 2, 129, 127},     {255, 255, 0, 226, 0, 149}};
  for (const auto& c : cases) {
    const auto v = kernels::rgb_to_ycc(c.r, c.g, c.b);
    EXPECT_EQ(v.y, c.y);
    EXPECT_EQ(v.cb, c.cb);
    EXPECT_EQ(v.cr, c.cr);
  }
}

// The lanes against the scalar formula on every colour.
TEST(JpegEncodeColour, LanesEqualFormulaOnEveryColour) {
  Bytes rgb(3 * 256), y(256), cb(256), cr(256);
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        rgb[3 * b] = static_cast<std::uint8_t>(r);
        rgb[3 * b + 1] = static_cast<std::uint8_t>(g);
        rgb[3 * b + 2] = static_cast<std::uint8_t>(b);
      }
      // The count must be the full 256, otherwise the comparison below would read outputs left
      // over from an earlier call.
      ASSERT_EQ(kernels::rgb_to_ycc_lanes(rgb.data(), y.data(), cb.data(), cr.data(), 256), 256u);
      for (int b = 0; b < 256; ++b) {
        const auto v = kernels::rgb_to_ycc(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                           static_cast<std::uint8_t>(b));
        ASSERT_EQ(y[b], v.y) << r << " " << g << " " << b;
        ASSERT_EQ(cb[b], v.cb) << r << " " << g << " " << b;
        ASSERT_EQ(cr[b], v.cr) << r << " " << g << " " << b;
      }
    }
}

// Pairs of columns, odd outputs rounding up, the last column repeated past
// the row: lanes for whole groups inside the row, the formula elsewhere.
TEST(JpegEncodeColour, Downsample2x1RowsFollowTheFormula) {
  std::mt19937 rng(5);
  for (std::size_t w : {1u, 2u, 15u, 16u, 17u, 33u, 47u, 64u}) {
    Bytes row(w);
    for (auto& v : row) v = static_cast<std::uint8_t>(rng());
    // Two samples of 255 sum to 510, which a byte-wide addition would lose.
    row[0] = 255;
    if (w > 1) row[1] = 255;
    // The output fills whole 8-sample blocks, one for every 16 source pixels or part of them:
    // width 17 gives 16.
    const std::size_t out_w = 8 * ((w + 15) / 16);
    Bytes out(out_w);
    kernels::downsample_2x1_row(row.data(), w, out.data(), out_w);
    for (std::size_t j = 0; j < out_w; ++j) {
      const std::size_t a = std::min(2 * j, w - 1), b = std::min(2 * j + 1, w - 1);
      // The added bit alternates by column so that halves do not all round one way: a sum of 201
      // gives 100 in an even column and 101 in an odd one.
      ASSERT_EQ(out[j], (row[a] + row[b] + (j & 1)) >> 1) << w << " " << j;
    }
  }
}

TEST(JpegEncodeColour, Downsample420) {
  // Sums 401 and 402 in an even and an odd column.
  Bytes up = {100, 100, 100, 101}, lo = {100, 101, 100, 101};
  Bytes out(8);
  kernels::downsample_420_rows(up, lo, 2, out, 0);
  // Even columns add 1 and odd columns 2 before the shift by 2: (401 + 1) >> 2 = 100, but (402 +
  // 2) >> 2 = 101.
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 101);
  up = {100, 100, 100, 100};
  lo = {100, 101, 100, 101};
  kernels::downsample_420_rows(up, lo, 2, out, 0);
  EXPECT_EQ(out[0], 100);
  // The odd column now sums to 401, and (401 + 2) >> 2 = 100, so its larger bias does not lift a
  // quarter.
  EXPECT_EQ(out[1], 100);

  // Width 17: stride 16, column 8 onwards average column 16 with itself.
  Bytes rgb(17 * 2 * 3);
  for (std::size_t x = 0; x < 17; ++x)
    for (std::size_t y = 0; y < 2; ++y) rgb[(y * 17 + x) * 3 + 2] = static_cast<std::uint8_t>(10 * x + y);
  auto p = encode::rgb_to_ycbcr_420_batch(rgb, 17, 2);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->cb.size(), 16u);
  auto full = kernels::rgb_to_ycbcr_batch(rgb, 17, 2);
  ASSERT_TRUE(full);
  // Index 33 is column 16 of the second row, 17 + 16. Both rows count their last column twice, as
  // the clamped neighbour does.
  const std::uint32_t c16 = full->cb[16] + full->cb[16] + full->cb[33] + full->cb[33];
  for (std::size_t j = 8; j < 16; ++j) EXPECT_EQ(p->cb[j], (c16 + 1 + (j & 1)) >> 2) << j;
}

TEST(JpegEncodeColour, PathsAgree) {
  std::mt19937 rng(3);
  for (auto [w, h] : {std::pair{16, 2}, std::pair{33, 7}, std::pair{17, 40}, std::pair{64, 32}}) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
    auto fused = encode::rgb_to_ycbcr_420_batch(rgb, w, h);
    auto full = kernels::rgb_to_ycbcr_batch(rgb, w, h);
    const WorkToken token = WorkToken::unlimited();
    auto checked = encode::rgb_to_ycbcr(rgb, w, h, &token);
    ASSERT_TRUE(fused && full && checked);
    EXPECT_EQ(checked->y, full->y);
    EXPECT_EQ(checked->cb, full->cb);
    EXPECT_EQ(fused->y, full->y);
    // Width is padded to whole blocks but height is only halved and rounded up: 33x7 gives 24x4.
    const std::size_t cw = 8 * ((w + 15) / 16), ch = (h + 1) / 2;
    for (bool with_token : {false, true}) {
      auto cb = encode::downsample(full->cb, w, h, cw, ch, 2, 2, with_token ? &token : nullptr);
      ASSERT_TRUE(cb);
      EXPECT_EQ(*cb, fused->cb) << w << "x" << h;
    }
    // The packet equals the batch conversion of the same 16x2 pixels.
    if (w >= 16 && h >= 2) {
      // The lower row starts one full image row on, at 3 * w bytes, not straight after the upper
      // 48.
      const auto packet = kernels::rgb_to_ycbcr_420_packet(std::span<const std::uint8_t, 48>(rgb.data(), 48),
                                                           std::span<const std::uint8_t, 48>(rgb.data() + 3 * w, 48));
      for (std::size_t x = 0; x < 16; ++x) {
        EXPECT_EQ(packet[x], full->y[x]);
        // The packet holds 16 upper Y, 16 lower Y, 8 Cb and 8 Cr, starting at 0, 16, 32 and 40.
        EXPECT_EQ(packet[16 + x], full->y[w + x]);
      }
      if (w == 16) {
        for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(packet[32 + j], fused->cb[j]);
        for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(packet[40 + j], fused->cr[j]);
      }
    }
  }
}

TEST(JpegEncodeColour, PacketLanesEqualScalar) {
  std::mt19937 rng(9);
  std::array<std::uint8_t, 96> rgb;
  for (int round = 0; round < 500; ++round) {
    // Extremes first: every byte 0, every byte 255, then random bytes.
    for (auto& v : rgb) v = round < 2 ? static_cast<std::uint8_t>(255 * round) : static_cast<std::uint8_t>(rng());
    // The 96 bytes are two rows of 16 pixels at 3 bytes each.
    const std::span<const std::uint8_t, 48> upper(rgb.data(), 48), lower(rgb.data() + 48, 48);
    ASSERT_EQ(kernels::rgb_to_ycbcr_420_packet(upper, lower), kernels::rgb_to_ycbcr_420_packet_scalar(upper, lower));
  }
}

TEST(JpegEncodePlanes, OneBitAndCmyk) {
  Bytes bits = {0xA0};
  auto l = encode::expand_l1(bits, 8, 1);
  ASSERT_TRUE(l);
  // The highest bit is the leftmost pixel and a set bit is white: 0xA0 is 10100000.
  EXPECT_EQ(*l, (Bytes{255, 0, 255, 0, 0, 0, 0, 0}));
  Bytes px = {0, 255, 16, 200};
  auto c = encode::cmyk_planes(px, 1, 1);
  ASSERT_TRUE(c);
  // Each ink is stored inverted in its own plane, as 255 minus the sample: 16 becomes 239 and 200
  // becomes 55.
  EXPECT_EQ((*c)[0][0], 255);
  EXPECT_EQ((*c)[1][0], 0);
  EXPECT_EQ((*c)[2][0], 239);
  EXPECT_EQ((*c)[3][0], 55);
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_encode_tables_test
