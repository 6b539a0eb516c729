// TIFF LZW, PackBits and Deflate blocks and horizontal prediction.
#include <gtest/gtest.h>

#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/tiff/block.h"
#include "kestrine/codecs/tiff/encode.h"

namespace tiff_block_test {

using namespace kestrine;
using namespace kestrine::codecs::tiff;

namespace {

// Codes packed most significant bit first at the given widths.
Bytes pack(const std::vector<std::pair<unsigned, unsigned>>& codes) {
  Bytes out;
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (auto [code, width] : codes) {
    acc = (acc << width) | code;
    bits += width;
    while (bits >= 8) out.push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
  }
  if (bits) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

std::string error_of(std::uint64_t compression, const Bytes& in, std::size_t m) {
  auto r = decode_block(compression, in, m, nullptr);
  return r ? "ok" : r.error().message;
}

TEST(TiffLzw, DecodesAndStopsAtExpectedSize) {
  const Bytes s = pack({{256, 9}, {65, 9}, {257, 9}});
  EXPECT_EQ(*decode_block(5, s, 1, nullptr), (Bytes{0x41}));
  EXPECT_EQ(error_of(5, s, 2), "TIFF LZW end code preceded the expected output");
  EXPECT_EQ(*decode_block(5, pack({{256, 9}, {65, 9}, {258, 9}}), 3, nullptr), (Bytes{0x41, 0x41, 0x41}));
  EXPECT_EQ(error_of(5, pack({{258, 9}, {65, 9}}), 2), "TIFF LZW stream starts with an invalid code");
  EXPECT_EQ(error_of(5, pack({{65, 9}, {256, 9}, {300, 9}}), 3), "TIFF LZW stream starts with an invalid code");
  EXPECT_EQ(error_of(5, pack({{65, 9}, {260, 9}}), 3), "TIFF LZW code exceeds the current dictionary");
  EXPECT_EQ(error_of(5, Bytes{0x80}, 1), "TIFF LZW stream ended before the expected output");
  EXPECT_EQ(error_of(5, pack({{256, 9}, {65, 9}}), 2), "TIFF LZW stream ended before the expected output");
}

TEST(TiffLzw, WidthGrowsAtNextCode511) {
  // 253 literal codes after the first fill the dictionary up to next code 511;
  // the code after them is read with 10 bits.
  std::vector<std::pair<unsigned, unsigned>> codes = {{256, 9}};
  Bytes expect;
  for (unsigned i = 0; i < 254; ++i) {
    codes.push_back({i % 200, 9});
    expect.push_back(static_cast<std::uint8_t>(i % 200));
  }
  codes.push_back({7, 10});
  expect.push_back(7);
  const Bytes s = pack(codes);
  EXPECT_EQ(*decode_block(5, s, expect.size(), nullptr), expect);
}

TEST(TiffLzw, EncoderBytesAndRoundTrips) {
  EXPECT_EQ(*encode_lzw(Bytes{0x41, 0x41, 0x41}, nullptr), (Bytes{0x80, 0x10, 0x60, 0x50, 0x10}));
  // Long inputs pass dictionary resets and width changes.
  for (std::size_t n : {1u, 2u, 1000u, 70000u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * i >> 5) ^ (i % 7));
    auto enc = encode_lzw(data, nullptr);
    ASSERT_TRUE(enc);
    auto dec = decode_block(5, *enc, n, nullptr);
    ASSERT_TRUE(dec) << n << " " << dec.error().message;
    EXPECT_EQ(*dec, data);
  }
}

TEST(TiffPackBits, Decode) {
  EXPECT_EQ(*decode_block(32773, Bytes{0xFE, 0x41}, 3, nullptr), (Bytes{0x41, 0x41, 0x41}));
  EXPECT_EQ(*decode_block(32773, Bytes{0x80, 0x00, 0x42}, 1, nullptr), (Bytes{0x42}));
  EXPECT_EQ(*decode_block(32773, Bytes{0xFD, 0x41}, 2, nullptr), (Bytes{0x41, 0x41}));
  EXPECT_EQ(error_of(32773, Bytes{0x02, 0x41, 0x42}, 3), "TIFF PackBits literal packet is truncated");
  EXPECT_EQ(error_of(32773, Bytes{0xFE}, 3), "TIFF PackBits repeat packet is truncated");
  EXPECT_EQ(error_of(32773, Bytes{0xFE, 0x41}, 4), "TIFF PackBits stream ended before the expected output");
}

TEST(TiffPackBits, EncodeBytes) {
  EXPECT_EQ(*encode_packbits(Bytes{0x41, 0x41, 0x42, 0x43}, 4, nullptr), (Bytes{0xFF, 0x41, 0x01, 0x42, 0x43}));
  EXPECT_EQ(*encode_packbits(Bytes{0x41, 0x42, 0x42, 0x43}, 4, nullptr),
            (Bytes{0x03, 0x41, 0x42, 0x42, 0x43}));
  // A run of 129 after a literal: the remainder byte follows the repeat packet.
  Bytes row = {0x01};
  row.insert(row.end(), 129, 0x55);
  row.push_back(0x02);
  EXPECT_EQ(*encode_packbits(row, row.size(), nullptr), (Bytes{0x00, 0x01, 0x81, 0x55, 0x01, 0x55, 0x02}));
}

TEST(TiffPackBits, RoundTripsRunsAfterLiterals) {
  for (std::size_t run : {2u, 3u, 127u, 128u, 129u, 130u, 256u, 258u}) {
    for (std::size_t lead : {0u, 1u, 2u, 125u, 126u, 127u, 200u}) {
      Bytes row;
      for (std::size_t i = 0; i < lead; ++i) row.push_back(static_cast<std::uint8_t>(i));
      row.insert(row.end(), run, 0xAA);
      row.insert(row.end(), {0x10, 0x11, 0x11, 0x12, 0xAA, 0xAA});
      Bytes two_rows = row;
      two_rows.insert(two_rows.end(), row.begin(), row.end());
      auto enc = encode_packbits(two_rows, row.size(), nullptr);
      ASSERT_TRUE(enc);
      auto dec = decode_block(32773, *enc, two_rows.size(), nullptr);
      ASSERT_TRUE(dec) << run << " " << lead;
      EXPECT_EQ(*dec, two_rows) << run << " " << lead;
    }
  }
}

TEST(TiffDeflate, LimitsAndErrors) {
  const Bytes data(100, 9);
  auto z = codecs::compression::compress_level6_repeated(data, 100, 1, nullptr, 16383);
  ASSERT_TRUE(z);
  EXPECT_EQ(*decode_block(8, *z, 100, nullptr), data);
  EXPECT_EQ(decode_block(32946, *z, 40, nullptr)->size(), 40u);
  EXPECT_EQ(decode_block(8, *z, 200, nullptr)->size(), 100u);  // short output is returned
  auto bad = decode_block(8, Bytes{0x78, 0x9C, 0xFF}, 10, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("decode TIFF Deflate stream: ", 0), 0u) << bad.error().message;
  EXPECT_EQ(error_of(7, data, 1), "TIFF compression method is unsupported");
}

TEST(TiffPredictor, SixteenBitByteOrders) {
  Bytes be = {0x00, 0xFF, 0x00, 0x01};
  ASSERT_TRUE(reverse_horizontal_predictor(be, 4, 1, 16, true, nullptr));
  EXPECT_EQ(be, (Bytes{0x00, 0xFF, 0x01, 0x00}));
  Bytes le = {0x00, 0xFF, 0x00, 0x01};
  ASSERT_TRUE(reverse_horizontal_predictor(le, 4, 1, 16, false, nullptr));
  EXPECT_EQ(le, (Bytes{0x00, 0xFF, 0x00, 0x00}));
  // 8-bit RGB adds per channel with stride 3, with no carry; a partial row stays.
  Bytes rgb = {10, 20, 250, 1, 2, 10, 1, 2, 3};
  ASSERT_TRUE(reverse_horizontal_predictor(rgb, 6, 3, 8, false, nullptr));
  EXPECT_EQ(rgb, (Bytes{10, 20, 250, 11, 22, 4, 1, 2, 3}));
  Bytes f32 = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(reverse_horizontal_predictor(f32, 8, 1, 32, false, nullptr));
  EXPECT_EQ(f32, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tiff_block_test
