#include <gtest/gtest.h>

#include <random>

#include "gif_test_util.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/encode.h"

namespace kestrine::codecs::gif::gif_lzw_test {
namespace {

using gif_test::Bytes;
using gif_test::pack_codes;

std::string lzw_error(const Bytes& data, std::uint8_t s, std::size_t expected) {
  auto r = decode_lzw(data, s, expected);
  if (r) return "ok";
  return r.error().message;
}

TEST(GifLzw, MinimumCodeSizeRange) {
  // Clear, literal 1, end at width s + 1.
  for (std::uint8_t s : {1, 2, 8, 9}) {
    const std::uint32_t w = s + 1u;
    const Bytes data = pack_codes({{1u << s, w}, {1, w}, {(1u << s) + 1, w}});
    const bool valid = s >= 2 && s <= 8;
    EXPECT_EQ(lzw_error(data, s, 1), valid ? "ok" : "invalid GIF LZW minimum code size") << int(s);
  }
}

struct StreamCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> codes;
  std::size_t expected;
  Bytes output;  // empty: the error below
  const char* error;
};

TEST(GifLzw, StreamCases) {
  // s = 2: clear 4, end 5, first free 6, width 3 until next reaches 8.
  const std::vector<StreamCase> cases = {
      {"KwKwK: code equal to next", {{4, 3}, {1, 3}, {6, 3}}, 3, {1, 1, 1}, ""},
      {"string built then reused", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 3}}, 4, {1, 2, 1, 2}, ""},
      {"no end code once full", {{4, 3}, {0, 3}, {3, 3}}, 2, {0, 3}, ""},
      {"garbage after a full frame", {{4, 3}, {0, 3}, {3, 3}, {7, 3}, {7, 3}}, 2, {0, 3}, ""},
      {"last string cut at the frame end", {{4, 3}, {1, 3}, {2, 3}, {6, 3}}, 3, {1, 2, 1}, ""},
      {"end code one pixel early", {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, 3, {},
       "GIF LZW stream ended before filling the frame"},
      {"clear then 2^s + 2", {{4, 3}, {6, 3}}, 2, {}, "invalid first GIF LZW code"},
      {"code past the next entry", {{4, 3}, {1, 3}, {7, 3}}, 4, {},
       "GIF LZW code references a future dictionary entry"},
      {"too few bits", {{4, 3}, {1, 3}}, 2, {}, "truncated GIF LZW bitstream"},
      {"clear resets the width", {{4, 3}, {1, 3}, {4, 3}, {2, 3}, {2, 3}}, 3, {1, 2, 2}, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_lzw(pack_codes(c.codes), 2, c.expected);
    if (c.output.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, CodecError::Kind::Malformed) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(*r, c.output) << c.name;
    }
  }
}

Bytes strip_sub_blocks(const Bytes& blocks, std::size_t from) {
  Bytes out;
  for (std::size_t p = from; blocks[p] != 0; p += blocks[p] + 1)
    out.insert(out.end(), blocks.begin() + p + 1, blocks.begin() + p + 1 + blocks[p]);
  return out;
}

TEST(GifLzw, EncoderRoundTripsThroughTheDecoder) {
  std::mt19937 rng(7);
  for (int alphabet : {2, 16, 256}) {
    for (std::size_t n : {1u, 2u, 300u, 70000u}) {
      Bytes x(n);
      for (auto& b : x) b = static_cast<std::uint8_t>(rng() % alphabet);
      Bytes out;
      ASSERT_TRUE(write_lzw(x, nullptr, out));
      EXPECT_EQ(out.front(), 8);
      EXPECT_EQ(out.back(), 0);
      auto back = decode_lzw(strip_sub_blocks(out, 1), 8, n);
      ASSERT_TRUE(back) << back.error().debug();
      EXPECT_EQ(*back, x) << alphabet << " " << n;
    }
  }
  // Runs reach long strings; a full table keeps 12-bit codes.
  Bytes runs(200000, 5);
  for (std::size_t i = 0; i < runs.size(); i += 977) runs[i] = static_cast<std::uint8_t>(i);
  Bytes out;
  ASSERT_TRUE(write_lzw(runs, nullptr, out));
  EXPECT_EQ(*decode_lzw(strip_sub_blocks(out, 1), 8, runs.size()), runs);
}

TEST(GifLzw, DecoderKeepsDecodingWithAFullTable) {
  // 3,838 entries without a clear: every later code is 12 bits wide.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> codes = {{256, 9}};
  std::uint32_t next = 258, width = 9;
  Bytes expected;
  for (int i = 0; i < 4000; ++i) {
    const std::uint32_t literal = static_cast<std::uint32_t>(i % 256);
    codes.push_back({literal, width});
    expected.push_back(static_cast<std::uint8_t>(literal));
    if (i > 0 && next < 4096 && ++next == (1u << width) && width < 12) ++width;
  }
  EXPECT_EQ(width, 12u);
  codes.push_back({300, 12});  // entry 300 = literals 42, 43
  expected.push_back(42);
  expected.push_back(43);
  auto r = decode_lzw(pack_codes(codes), 8, expected.size());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, expected);
}

TEST(GifLzw, EncoderClearsAfterTheLastCode) {
  // Pairs of distinct indices each add one entry: after 3,838 additions the
  // next miss writes its prefix and a clear, both 12 bits.
  // Steps of one odd stride per 256 indices never repeat a pair.
  Bytes x = {0};
  for (std::size_t i = 0; i < 3840; ++i)
    x.push_back(static_cast<std::uint8_t>(x.back() + 2 * (i / 256) + 1));
  Bytes out;
  ASSERT_TRUE(write_lzw(x, nullptr, out));
  const Bytes bits = strip_sub_blocks(out, 1);
  // Replay the widths the encoder used and find the second clear.
  auto code_at = [&](std::uint64_t bit, std::uint32_t width) {
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < width; ++k)
      v |= ((bits[(bit + k) / 8] >> ((bit + k) % 8)) & 1u) << k;
    return v;
  };
  std::uint64_t bit = 9;  // after the first clear
  std::uint32_t next = 258, width = 9;
  std::size_t codes = 0;
  while (code_at(bit, width) != 256) {
    bit += width;
    ++codes;
    if (next < 4096) {
      ++next;
      if (width < 12 && next > (1u << width)) ++width;
    }
    ASSERT_LT(bit, bits.size() * 8);
  }
  EXPECT_EQ(codes, 3839u);  // 3,838 additions, then the prefix written before the clear
  EXPECT_EQ(width, 12u);
  EXPECT_EQ(*decode_lzw(bits, 8, x.size()), x);
}

TEST(GifLzw, Deinterlace) {
  const std::vector<std::vector<std::uint32_t>> order = {
      {0}, {0, 1}, {0, 2, 1}, {0, 2, 1, 3}, {0, 4, 2, 1, 3}, {0, 4, 2, 1, 3, 5},
      {0, 4, 2, 6, 1, 3, 5}, {0, 4, 2, 6, 1, 3, 5, 7}};
  for (std::uint32_t h = 1; h <= 8; ++h) {
    Bytes in(h * 2);
    for (std::uint32_t r = 0; r < h; ++r) in[2 * r] = in[2 * r + 1] = static_cast<std::uint8_t>(r);
    auto out = deinterlace(in, 2, h);
    ASSERT_TRUE(out);
    for (std::uint32_t r = 0; r < h; ++r)
      EXPECT_EQ((*out)[2 * order[h - 1][r]], r) << "height " << h << " input row " << r;
  }
}

TEST(GifLzw, TokenChecksLeaveTheOutputAlone) {
  std::mt19937 rng(3);
  Bytes x(5000);
  for (auto& b : x) b = static_cast<std::uint8_t>(rng() % 4);
  Bytes out;
  ASSERT_TRUE(write_lzw(x, nullptr, out));
  const Bytes data = strip_sub_blocks(out, 1);
  const WorkToken unlimited = WorkToken::unlimited();
  EXPECT_EQ(*decode_lzw(data, 8, x.size(), &unlimited), x);
  const WorkToken small = WorkToken::limited(10, ResourceLimit::DecodeWorkUnits);
  auto r = decode_lzw(data, 8, x.size(), &small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  const WorkToken cancelled = WorkToken::unlimited();
  cancelled.cancel();
  EXPECT_EQ(decode_lzw(data, 8, x.size(), &cancelled).error().kind, CodecError::Kind::Cancelled);
}

}  // namespace
}  // namespace kestrine::codecs::gif::gif_lzw_test
