#include <gtest/gtest.h>

#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/lib.h"
#include "webp_test_util.h"

namespace kestrine::codecs::webp::webp_lossless_test {
namespace {

using webp_test::BitWriter;
using webp_test::flat_code;
using webp_test::simple_code;
using Bytes = std::vector<std::uint8_t>;

BoundedReader reader_over(const Bytes& b) { return BoundedReader::over(b, {0, b.size()}); }

DecodeResult<HuffmanTree> build(std::vector<std::uint16_t> lengths) {
  return HuffmanTree::build_implicit(lengths);
}

TEST(WebpHuffman, TableShapes) {
  // Symbols a, b, c with lengths 1, 2, 2: codes 0, 10, 11, read LSB first.
  auto t = build({1, 2, 2});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tag(), HuffmanTree::Tag::Lookup4);
  const std::vector<std::uint32_t> expect = {1u << 16 | 0, 2u << 16 | 1, 1u << 16 | 0, 2u << 16 | 2};
  EXPECT_EQ(std::vector<std::uint32_t>(t->entries().begin(), t->entries().end()), expect);

  EXPECT_EQ(build({0, 1, 0, 1})->tag(), HuffmanTree::Tag::OneBitPair);
  auto single = build({0, 0, 7});
  EXPECT_EQ(single->tag(), HuffmanTree::Tag::SingleSymbol);
  EXPECT_EQ(single->first_symbol(), 2);

  for (auto lengths : std::vector<std::vector<std::uint16_t>>{{1, 2}, {1, 1, 1}, {0, 0, 0}}) {
    auto bad = build(lengths);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), DecodingError::HuffmanError);
  }
}

TEST(WebpHuffman, LongCodesWalkTheTreeAndConsumeTheirLength) {
  // Lengths 1..14 and a second 14: the last two codes are 13 ones then 0 or 1.
  std::vector<std::uint16_t> lengths;
  for (std::uint16_t l = 1; l <= 14; ++l) lengths.push_back(l);
  lengths.push_back(14);
  auto t = build(lengths);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tag(), HuffmanTree::Tag::TwoLevel);
  webp_test::PrefixCode code(lengths);
  for (std::size_t sym : {13u, 14u, 10u, 0u}) {
    BitWriter w;
    code.write(w, sym);
    w.put(0x2A5, 10);  // a marker after the code
    LosslessDecoder d(reader_over(w.bytes));
    auto& br = d.bit_reader();
    br.fill();
    const unsigned before = br.count;
    auto s = t->read_symbol(br);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, sym);
    EXPECT_EQ(before - br.count, lengths[sym]);
    EXPECT_EQ(*br.read_bits(10), 0x2A5u);
  }
  // Eight ones: the table lookup finds a 9-bit code but its bits are not there.
  const Bytes ones = {0xFF};
  LosslessDecoder d(reader_over(ones));
  d.bit_reader().fill();
  EXPECT_EQ(t->read_symbol(d.bit_reader()).error(), DecodingError::BitStreamError);
}

TEST(WebpHuffman, PrefixCodeForms) {
  struct Case {
    const char* name;
    void (*write)(BitWriter&);
    std::uint32_t alphabet;
    DecodingError error;
  };
  const Case cases[] = {
      {"simple symbol past the alphabet", [](BitWriter& w) { simple_code(w, 3, 40); }, 40,
       DecodingError::BitStreamError},
      {"repeat past the alphabet",
       [](BitWriter& w) {
         // Code-length code: 0 and 18 with one bit each; 18 repeats 11 + 7 bits.
         w.put(0, 1);
         w.put(0, 4);  // 4 code-length code lengths: 17, 18, 0, 1
         w.put(0, 3);
         w.put(1, 3);
         w.put(1, 3);
         w.put(0, 3);
         w.put(0, 1);
         w.put(1, 1);  // symbol 18
         w.put(127, 7);
       },
       40, DecodingError::BitStreamError},
      {"explicit count past the alphabet",
       [](BitWriter& w) {
         w.put(0, 1);
         w.put(0, 4);
         for (int l : {0, 0, 1, 1}) w.put(l, 3);
         w.put(1, 1);
         w.put(1, 3);   // 4 bits of count
         w.put(15, 4);  // 2 + 15 symbols of a 10-symbol alphabet
       },
       10, DecodingError::BitStreamError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.write(w);
    w.put(0, 32);
    LosslessDecoder d(reader_over(w.bytes));
    auto t = d.read_prefix_code(c.alphabet);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.error);
  }
  // Equal simple symbols are accepted; code 16 first repeats length 8.
  BitWriter w;
  simple_code(w, 5, 5);
  LosslessDecoder d(reader_over(w.bytes));
  EXPECT_EQ(d.read_prefix_code(40)->tag(), HuffmanTree::Tag::OneBitPair);

  // Code 16 before any length repeats 8: 42 runs of 6 and one of 4 give a
  // flat code of 256 eights; one more run of 6 would pass the alphabet.
  for (int runs : {42, 43}) {
    BitWriter r;
    r.put(0, 1);
    r.put(5, 4);  // 9 lengths: 17, 18, 0, 1, 2, 3, 4, 5, 16
    for (int l : {0, 0, 1, 0, 0, 0, 0, 0, 1}) r.put(l, 3);
    r.put(0, 1);
    for (int i = 0; i < runs; ++i) {
      r.put(1, 1);  // 16 ...
      r.put(3, 2);  // ... 6 times
    }
    if (runs == 42) {
      r.put(1, 1);
      r.put(1, 2);  // 4 times
    }
    r.put_code(0xA7, 8);
    r.put(0, 32);
    LosslessDecoder rd(reader_over(r.bytes));
    auto flat = rd.read_prefix_code(256);
    if (runs == 43) {
      ASSERT_FALSE(flat);
      EXPECT_EQ(flat.error(), DecodingError::BitStreamError);
      continue;
    }
    ASSERT_TRUE(flat) << debug_name(flat.error());
    rd.bit_reader().fill();
    EXPECT_EQ(*flat->read_symbol(rd.bit_reader()), 0xA7);
  }
}

// A lossless stream without transforms, colour cache or meta codes whose
// red, blue and alpha are the given single symbols.
struct StreamBuilder {
  BitWriter w;
  StreamBuilder(std::uint32_t width, std::uint32_t height, bool alpha_hint = true) {
    webp_test::vp8l_header(w, width, height, alpha_hint);
  }
};

DecodeResult<Bytes> decode_stream(const Bytes& stream, std::uint32_t width, std::uint32_t height,
                                  bool rgb = false) {
  Bytes out(std::size_t{width} * height * 4);
  LosslessDecoder d(reader_over(stream));
  auto ok = rgb ? d.decode_frame_rgb(width, height, out) : d.decode_frame(width, height, out);
  if (!ok) return std::unexpected(ok.error());
  out.resize(std::size_t{width} * height * (rgb ? 3 : 4));
  return out;
}

constexpr std::size_t GREEN = 280;

TEST(WebpLosslessImage, BackReferenceDistances) {
  // 5 x 2: five literals, then a copy of length 5 with distance code 1
  // (dx 0, dy 1): the second row repeats the first.
  {
    StreamBuilder s(5, 2);
    auto& w = s.w;
    w.put(0, 3);  // no transform, cache or meta codes
    auto green = flat_code(w, GREEN, {10, 11, 12, 13, 14, 15, 16, 260});
    for (std::uint32_t c : {1u, 2u, 255u, 0u}) simple_code(w, c);  // red, blue, alpha, distance 0
    for (int g = 10; g < 15; ++g) green.write(w, g);
    green.write(w, 260);  // length 5: code 4 with one extra bit 0
    w.put(0, 1);
    auto px = decode_stream(w.bytes, 5, 2);
    ASSERT_TRUE(px) << debug_name(px.error());
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*px)[4 * i + 1], 10 + i % 5) << i;
  }
  // 1 x 3: A, B, then a copy of one pixel with distance code 4 (dx -1, dy 1),
  // which maps to 0 and is raised to 1: the copy is B.
  {
    StreamBuilder s(1, 3);
    auto& w = s.w;
    w.put(0, 3);
    auto green = flat_code(w, GREEN, {20, 30, 256, 257});
    for (std::uint32_t c : {0u, 0u, 255u, 3u}) simple_code(w, c);
    green.write(w, 20);
    green.write(w, 30);
    green.write(w, 256);  // length 1
    auto px = decode_stream(w.bytes, 1, 3);
    ASSERT_TRUE(px) << debug_name(px.error());
    EXPECT_EQ((Bytes{(*px)[1], (*px)[5], (*px)[9]}), (Bytes{20, 30, 30}));
  }
}

TEST(WebpLosslessImage, CopiesNeedingFiftyEightBitsDecode) {
  // A 15-bit length code with 10 extra bits and a 15-bit distance code with
  // 18 extra bits: 58 bits after the refill at the pixel. k one-bit literals
  // first move the copy through every bit alignment.
  std::vector<std::pair<std::size_t, std::uint16_t>> green_lengths = {{0x33, 1}, {279, 2}, {277, 3}};
  for (std::uint16_t l = 4; l <= 14; ++l) green_lengths.push_back({l, l});
  green_lengths.push_back({278, 15});
  green_lengths.push_back({200, 15});
  std::vector<std::pair<std::size_t, std::uint16_t>> dist_lengths = {{1, 1}};
  for (std::uint16_t l = 2; l <= 14; ++l) dist_lengths.push_back({l, l});
  dist_lengths.push_back({38, 15});
  dist_lengths.push_back({39, 15});
  constexpr std::uint32_t SIDE = 1024;
  for (std::uint32_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    StreamBuilder s(SIDE, SIDE);
    auto& w = s.w;
    w.put(0, 3);
    auto green = webp_test::normal_code(w, GREEN, green_lengths);
    for (std::uint32_t c : {1u, 2u, 255u}) simple_code(w, c);
    auto dist = webp_test::normal_code(w, 40, dist_lengths);
    auto copy = [&](std::size_t symbol, unsigned extra_bits, std::uint32_t extra, std::size_t dist_symbol,
                    unsigned dist_bits, std::uint32_t dist_extra) {
      green.write(w, symbol);
      w.put(extra, extra_bits);
      dist.write(w, dist_symbol);
      w.put(dist_extra, dist_bits);
    };
    for (std::uint32_t i = 0; i < k; ++i) green.write(w, 0x33);
    for (int i = 0; i < 128; ++i) copy(279, 10, 1023, 1, 0, 0);  // 4096 pixels, distance 1
    copy(278, 10, 0, 38, 18, 0);  // 2049 pixels from 524289 - 120 back
    for (int i = 0; i < 127; ++i) copy(279, 10, 1023, 1, 0, 0);
    copy(277, 9, 2047 - k - 1537, 1, 0, 0);
    auto px = decode_stream(w.bytes, SIDE, SIDE);
    ASSERT_TRUE(px) << debug_name(px.error());
    const Bytes first(px->begin(), px->begin() + 4);
    EXPECT_EQ(first, (Bytes{1, 0x33, 2, 255}));
    for (std::size_t i = 0; i < px->size(); i += 4)
      ASSERT_TRUE(std::equal(first.begin(), first.end(), px->begin() + i)) << i;
  }
}

TEST(WebpLosslessImage, StreamErrors) {
  struct Case {
    const char* name;
    void (*write)(BitWriter&);
    DecodingError error;
  };
  const Case cases[] = {
      {"copy at the first pixel",
       [](BitWriter& w) {
         w.put(0, 3);
         auto green = flat_code(w, GREEN, {20, 256});
         for (std::uint32_t c : {0u, 0u, 0u, 0u}) simple_code(w, c);
         green.write(w, 256);
       },
       DecodingError::BitStreamError},
      {"copy past the last pixel",
       [](BitWriter& w) {
         w.put(0, 3);
         auto green = flat_code(w, GREEN, {20, 257});
         for (std::uint32_t c : {0u, 0u, 0u, 0u}) simple_code(w, c);
         green.write(w, 20);
         green.write(w, 257);  // length 2 with one pixel left
       },
       DecodingError::BitStreamError},
      {"colour cache bits 12",
       [](BitWriter& w) {
         w.put(0, 1);
         w.put(1, 1);
         w.put(12, 4);
       },
       DecodingError::InvalidColorCacheBits},
      {"a second colour-indexing transform",
       [](BitWriter& w) {
         for (int i = 0; i < 2; ++i) {
           w.put(1, 1);
           w.put(3, 2);
           w.put(1, 8);  // two colours
           w.put(0, 1);  // table: no cache
           for (std::uint32_t c : {1u, 0u, 0u, 0u, 0u}) simple_code(w, c);
         }
       },
       DecodingError::TransformError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuilder s(2, 1);
    c.write(s.w);
    s.w.put(0, 64);
    auto px = decode_stream(s.w.bytes, 2, 1);
    ASSERT_FALSE(px);
    EXPECT_EQ(px.error(), c.error);
  }
}

TEST(WebpLosslessImage, CacheHitOnAnUnwrittenEntryIsTransparentBlack) {
  StreamBuilder s(2, 1);
  auto& w = s.w;
  w.put(0, 1);
  w.put(1, 1);
  w.put(1, 4);  // a cache of 2 entries: cache symbols 280 and 281
  w.put(0, 1);
  auto green = flat_code(w, GREEN + 2, {20, 281});
  for (std::uint32_t c : {0u, 0u, 0u, 0u}) simple_code(w, c);
  green.write(w, 281);  // never written: transparent black
  green.write(w, 20);
  auto px = decode_stream(w.bytes, 2, 1);
  ASSERT_TRUE(px) << debug_name(px.error());
  EXPECT_EQ(*px, (Bytes{0, 0, 0, 0, 0, 20, 0, 0}));
}

// Finds greens of P (alpha 7) and Q (alpha 7, blue 0x40) whose keys in a
// 4-bit cache collide only when P is taken as opaque, so caching a copied P
// as opaque would overwrite Q.
std::array<std::uint32_t, 3> colliding_pixels() {
  auto key = [](std::uint32_t argb) { return (0x1E35A7BDu * argb) >> 28; };
  for (std::uint32_t pg = 0; pg < 256; ++pg)
    for (std::uint32_t qg = 0; qg < 256; ++qg) {
      const std::uint32_t p = 0x07000000u | pg << 8;
      const std::uint32_t q = 0x07000000u | qg << 8 | 0x40;
      if (pg != qg && key(q) == key(p | 0xFF000000u) && key(q) != key(p)) return {pg, qg, key(q)};
    }
  return {0, 0, 0};
}

TEST(WebpLosslessImage, RgbOutputKeepsTheAlphaOfCopiesInTheCache) {
  const auto [pg, qg, q_key] = colliding_pixels();
  ASSERT_NE(pg, qg);
  // 4 x 1 without alpha hint: literals P and Q, a copy of P (distance code
  // 6, (2, 0)), then the cache entry of Q.
  StreamBuilder s(4, 1, false);
  auto& w = s.w;
  w.put(0, 1);
  w.put(1, 1);
  w.put(4, 4);
  w.put(0, 1);
  auto green = flat_code(w, GREEN + 16, {pg, qg, 256, GREEN + q_key});
  simple_code(w, 0);        // red
  simple_code(w, 0, 0x40);  // blue
  simple_code(w, 7);        // alpha
  simple_code(w, 4);        // distance symbol 4: 5 + one extra bit
  green.write(w, pg);
  w.put(0, 1);
  green.write(w, qg);
  w.put(1, 1);
  green.write(w, 256);
  w.put(1, 1);  // distance code 6
  green.write(w, GREEN + q_key);
  w.put(0, 64);

  const Bytes p = {0, static_cast<std::uint8_t>(pg), 0};
  const Bytes q = {0, static_cast<std::uint8_t>(qg), 0x40};
  Bytes expect;
  for (const Bytes* v : {&p, &q, &p, &q}) expect.insert(expect.end(), v->begin(), v->end());
  auto rgb = decode_stream(w.bytes, 4, 1, true);
  ASSERT_TRUE(rgb) << debug_name(rgb.error());
  EXPECT_EQ(*rgb, expect);
  auto rgba = decode_stream(w.bytes, 4, 1);
  ASSERT_TRUE(rgba);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*rgba)[4 * i + 3], 7);
    EXPECT_TRUE(std::equal(rgb->begin() + 3 * i, rgb->begin() + 3 * i + 3, rgba->begin() + 4 * i));
  }
}

TEST(WebpLosslessTransforms, PredictorModeThirteen) {
  // 2 x 2 green residuals 13, 255, 251, 0 under mode 13: (1, 1) has L 8,
  // T 12, TL 13: 10 + (10 - 13) / 2 = 9.
  StreamBuilder s(2, 2);
  auto& w = s.w;
  w.put(1, 1);
  w.put(0, 2);  // predictor
  w.put(0, 3);  // blocks of 4
  w.put(0, 1);  // sub-image: no cache
  for (std::uint32_t c : {13u, 0u, 0u, 0u, 0u}) simple_code(w, c);
  w.put(0, 1);  // no more transforms
  w.put(0, 2);
  auto green = flat_code(w, GREEN, {0, 13, 251, 255});
  for (std::uint32_t c : {0u, 0u, 0u, 0u}) simple_code(w, c);
  for (int g : {13, 255, 251, 0}) green.write(w, g);
  auto px = decode_stream(w.bytes, 2, 2);
  ASSERT_TRUE(px) << debug_name(px.error());
  EXPECT_EQ((Bytes{(*px)[1], (*px)[5], (*px)[9], (*px)[13]}), (Bytes{13, 12, 8, 9}));
  EXPECT_EQ((*px)[3], 255);  // the first pixel is predicted by opaque black
}

TEST(WebpLosslessTransforms, ColourIndexingAndSubtractGreen) {
  // Three colours, 2-bit indices 0, 1, 2, 3 packed in one pixel; index 3
  // lies past the table. The table is delta-coded: red 10 and alpha 255
  // each step, green 1 or 2, blue 20. Subtract green was read first, so it
  // is undone last and adds the green to red and blue.
  StreamBuilder s(4, 1);
  auto& w = s.w;
  w.put(1, 1);
  w.put(2, 2);  // subtract green
  w.put(1, 1);
  w.put(3, 2);  // colour indexing
  w.put(2, 8);  // three colours
  w.put(0, 1);
  simple_code(w, 1, 2);
  for (std::uint32_t c : {10u, 20u, 255u, 0u}) simple_code(w, c);
  for (int bit : {0, 1, 0}) w.put(bit, 1);  // green deltas 1, 2, 1
  w.put(0, 1);
  w.put(0, 2);
  for (std::uint32_t c : {0xE4u, 0u, 0u, 0u, 0u}) simple_code(w, c);
  auto px = decode_stream(w.bytes, 4, 1);
  ASSERT_TRUE(px) << debug_name(px.error());
  EXPECT_EQ(*px, (Bytes{11, 1, 21, 255, 23, 3, 43, 254, 34, 4, 64, 253, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_lossless_test
