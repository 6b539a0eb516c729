#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/emit.h"
#include "kestrine/codecs/compression/huffman_tree.h"
#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/codecs/compression/matchers.h"
#include "kestrine/compression_util.h"

namespace compression_deflate_test {
namespace {

using kestrine::CodecError;
using kestrine::WorkToken;
using namespace kestrine::codecs::compression;
using compression_test::Bits;
using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& data, int level, std::size_t step_len = 0, const WorkToken* token = nullptr) {
  if (step_len == 0) step_len = data.size();
  std::size_t steps = data.empty() ? 0 : data.size() / step_len;
  auto r = compress_zlib_png_repeated(data, step_len, steps, static_cast<std::uint8_t>(level), token);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : Bytes{};
}

Bytes inflate_all(const Bytes& z) {
  auto r = decompress_zlib_with_limit_and_token(z, std::numeric_limits<std::size_t>::max(), nullptr);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? r->bytes : Bytes{};
}

Bytes text_bytes(std::size_t n, unsigned seed) {
  static const char* words[] = {"pixel", "row", "filter", "the", "a", "window", "match", "of", "zlib", "\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Smooth RGB gradients with small noise, like photo rows.
Bytes photo_bytes(std::size_t width, std::size_t height, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(width * height * 3);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 3; ++c)
        out.push_back(static_cast<std::uint8_t>((x * (c + 1) / 3 + y / 2 + rng() % 5) & 0xFF));
  return out;
}

TEST(Deflate, EmptyInputPerLevel) {
  const char* want[10] = {"7801010000ffff00000001", "7801030000000001", "785e030000000001",
                          "785e030000000001",       "785e030000000001", "785e030000000001",
                          "789c030000000001",       "78da030000000001", "78da030000000001",
                          "78da030000000001"};
  for (int level = 0; level <= 9; ++level) {
    Bytes z = compress({}, level);
    std::string hex;
    for (auto b : z) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex, want[level]) << level;
  }
}

TEST(Deflate, LevelOutOfRange) {
  Bytes data(10, 1);
  auto r = compress_zlib_png_repeated(data, 10, 1, 10, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Parameter);
  EXPECT_EQ(r.error().message, "invalid compression input: compression level is outside 0..=9");
  // The entry's work check comes first.
  auto token = kestrine::work_budget_token(0, kestrine::ResourceLimit::EncodeWorkUnits);
  r = compress_zlib_png_repeated(data, 10, 1, 10, &*token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  // Steps that do not cover the input are refused, not read past.
  r = compress_zlib_png_repeated(data, 4, 3, 6, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Parameter);
}

// (offset, LEN, BFINAL) of every stored block of a level-0 stream.
std::vector<std::tuple<std::size_t, unsigned, bool>> stored_blocks(const Bytes& z) {
  std::vector<std::tuple<std::size_t, unsigned, bool>> out;
  std::size_t at = 2;
  for (;;) {
    bool final = z[at] == 1;
    unsigned len = z[at + 1] | z[at + 2] << 8;
    unsigned nlen = z[at + 3] | z[at + 4] << 8;
    EXPECT_EQ(len ^ nlen, 0xFFFFu);
    out.emplace_back(at, len, final);
    at += 5 + len;
    if (final) break;
  }
  EXPECT_EQ(at + 4, z.size());
  return out;
}

TEST(Deflate, StoredLevelCutsAtStepsAndPendingBytes) {
  Bytes data = random_bytes(60000, 1);
  Bytes z = compress(data, 0, 20000);
  using B = std::tuple<std::size_t, unsigned, bool>;
  EXPECT_EQ(stored_blocks(z), (std::vector<B>{{2, 40000, false}, {40007, 20000, true}}));
  EXPECT_EQ(inflate_all(z), data);

  Bytes big = random_bytes(100000, 2);
  z = compress(big, 0);
  EXPECT_EQ(stored_blocks(z), (std::vector<B>{{2, 65535, false}, {65542, 34465, false}, {100012, 0, true}}));
  EXPECT_EQ(inflate_all(z), big);
  std::uint32_t sum = adler32(big);
  EXPECT_EQ(Bytes(z.end() - 4, z.end()), (Bytes{std::uint8_t(sum >> 24), std::uint8_t(sum >> 16),
                                                  std::uint8_t(sum >> 8), std::uint8_t(sum)}));
}

TEST(BitWriter, StoredBlockAlignment) {
  for (unsigned pending : {0u, 3u, 4u, 5u, 6u}) {
    BitWriter w;
    w.put((1u << pending) - 1, pending);
    Bytes data = {7, 8, 9};
    write_stored_block(w, data, true);
    Bytes want;
    if (pending + 3 <= 8) {
      // header bits fit the pending byte; it is padded and written
      want.push_back(static_cast<std::uint8_t>(((1u << pending) - 1) | (1u << pending)));
    } else {
      want.push_back(static_cast<std::uint8_t>(((1u << pending) - 1) | (1u << pending)));
      want.push_back(0);
    }
    want.insert(want.end(), {3, 0, 0xFC, 0xFF, 7, 8, 9});
    EXPECT_EQ(w.bytes, want) << pending;
  }
  BitWriter w;
  write_stored_block(w, {}, true);
  EXPECT_EQ(w.bytes, (Bytes{1, 0, 0, 0xFF, 0xFF}));
}

TEST(BitWriter, FixedBlockCodes) {
  std::vector<LzToken> tokens = {LzToken::literal(143), LzToken::literal(144), LzToken::match(258, 1),
                                 LzToken::match(3, 32768), LzToken::match(10, 5)};
  BitWriter w;
  kestrine::codecs::compression::Checkpoint ck;
  ASSERT_TRUE(emit_fixed_block_with(w, tokens, true, ck));
  w.align();
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  b.code(0x30 + 143, 8);
  b.code(0x190, 9);
  b.code(0xC5, 8);  // symbol 285
  b.code(0, 5);
  b.code(1, 7);     // symbol 257, length 3
  b.code(29, 5);
  b.put(8191, 13);
  b.code(8, 7);     // symbol 264, length 10
  b.code(4, 5);     // distance code 4: 5..6
  b.put(0, 1);
  b.code(0, 7);
  EXPECT_EQ(w.bytes, b.bytes);
}

TEST(HuffmanTree, ForcedAndTinyTrees) {
  std::vector<std::uint32_t> dist(30, 0);
  Tree t;
  build_tree(dist, DIST_DESC, t);
  EXPECT_EQ(t.last_symbol, 1);
  EXPECT_EQ(t.len[0], 1);
  EXPECT_EQ(t.len[1], 1);
  EXPECT_EQ(t.dynamic_bits, 0);
  EXPECT_EQ(t.fixed_bits, 0);

  std::vector<std::uint32_t> lit(286, 0);
  lit[0x41] = 5;
  lit[256] = 1;
  build_tree(lit, LIT_DESC, t);
  EXPECT_EQ(t.last_symbol, 256);
  EXPECT_EQ(t.len[0x41], 1);
  EXPECT_EQ(t.len[256], 1);
  EXPECT_EQ(t.code[0x41], 0);
  EXPECT_EQ(t.code[256], 1);
  EXPECT_EQ(t.dynamic_bits, 6);
  EXPECT_EQ(t.fixed_bits, 5 * 8 + 7);
}

TEST(HuffmanTree, LengthLimitAndValidCode) {
  // Fibonacci frequencies would need codes far longer than 15 bits.
  std::vector<std::uint32_t> lit(286, 0);
  std::uint32_t a = 1, b = 1;
  for (unsigned s = 0; s < 30; ++s) {
    lit[s] = a;
    std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  lit[256] = 1;
  Tree t;
  build_tree(lit, LIT_DESC, t);
  unsigned longest = 0;
  double kraft = 0;
  for (int s = 0; s <= t.last_symbol; ++s) {
    if (!t.len[s]) continue;
    longest = std::max<unsigned>(longest, t.len[s]);
    kraft += std::ldexp(1.0, -t.len[s]);
  }
  EXPECT_EQ(longest, 15u);
  EXPECT_DOUBLE_EQ(kraft, 1.0);
  // The least frequent symbols take the longest codes.
  EXPECT_EQ(t.len[0], 15);
  EXPECT_EQ(t.len[256], 15);
  EXPECT_LT(t.len[29], 3);
  std::int64_t bits = 0;
  for (int s = 0; s <= t.last_symbol; ++s) bits += std::int64_t{lit[s]} * (t.len[s] + (s >= 257 ? LENGTH_EXTRA[s - 257] : 0));
  EXPECT_EQ(t.dynamic_bits, bits);
}

TEST(HuffmanTree, CodeLengthRuns) {
  struct Case {
    std::vector<std::uint16_t> lens;
    std::vector<std::pair<unsigned, unsigned>> freq;  // symbol, count
  };
  std::vector<Case> cases;
  {
    std::vector<std::uint16_t> l(139, 0);
    l.push_back(3);
    l.push_back(3);
    cases.push_back({l, {{18, 1}, {0, 1}, {3, 2}}});
  }
  cases.push_back({{2, 5, 5, 5, 5, 5, 5, 5, 1}, {{2, 1}, {5, 1}, {16, 1}, {1, 1}}});
  cases.push_back({{2, 5, 5, 5, 1}, {{2, 1}, {5, 3}, {1, 1}}});
  for (const auto& c : cases) {
    Tree t;
    for (std::size_t i = 0; i < c.lens.size(); ++i) t.len[i] = c.lens[i];
    std::array<std::uint32_t, 19> f{};
    scan_tree(t, static_cast<int>(c.lens.size()) - 1, f);
    std::array<std::uint32_t, 19> want{};
    for (auto [s, n] : c.freq) want[s] = n;
    EXPECT_EQ(f, want);
  }
  // The repeat code carries its extra bits: 139 zeros are 18 with 127, then 0.
  Tree t, bl;
  for (unsigned s = 0; s < 19; ++s) bl.len[s] = 5, bl.code[s] = static_cast<std::uint16_t>(reverse_code(s, 5));
  t.len[139] = 3;
  BitWriter w;
  send_tree(t, 139, bl, w);
  w.align();
  Bits b;
  b.code(18, 5);
  b.put(127, 7);
  b.code(0, 5);
  b.code(3, 5);
  EXPECT_EQ(w.bytes, b.bytes);
}

TEST(EmitBlocks, BlockChoiceAndCounts) {
  auto first_header = [](const BitWriter& w0) { return w0.bytes.empty() ? -1 : w0.bytes[0] & 7; };
  kestrine::codecs::compression::Checkpoint ck;
  {
    // One literal: a fixed block of 3 bytes.
    Bytes input = {'A'};
    std::vector<LzToken> tokens = {LzToken::literal('A')};
    BitWriter w;
    BlockSink sink(input, 32767, w, ck);
    ASSERT_TRUE(sink.push(tokens[0]));
    ASSERT_TRUE(sink.finish());
    w.align();
    EXPECT_EQ(first_header(w), 3);
    EXPECT_EQ(w.bytes.size(), 3u);
  }
  {
    // Random literals are stored; 32768 tokens make two blocks.
    Bytes input = random_bytes(32768, 9);
    std::vector<LzToken> tokens;
    for (auto b : input) tokens.push_back(LzToken::literal(b));
    BitWriter w;
    emit_blocks(tokens, input, 32767, w);
    w.align();
    ASSERT_GE(w.bytes.size(), 5u);
    EXPECT_EQ(w.bytes[0], 0);  // stored, not final
    EXPECT_EQ(w.bytes[1] | w.bytes[2] << 8, 32767);
    // The second block holds one token and carries BFINAL.
    EXPECT_EQ(w.bytes[5 + 32767] & 1, 1);
    Bytes z = {0x78, 0x01};
    z.insert(z.end(), w.bytes.begin(), w.bytes.end());
    std::uint32_t s = adler32(input);
    for (int k = 24; k >= 0; k -= 8) z.push_back(static_cast<std::uint8_t>(s >> k));
    EXPECT_EQ(inflate_all(z), input);
  }
  {
    // Skewed literals without matches: a dynamic block whose distance tree
    // still has two codes (HDIST 1).
    Bytes input;
    for (int i = 0; i < 3000; ++i) input.push_back(static_cast<std::uint8_t>("eeeeetttaoinsrh"[(i * 7) % 15]));
    std::vector<LzToken> tokens;
    for (auto b : input) tokens.push_back(LzToken::literal(b));
    BitWriter w;
    emit_blocks(tokens, input, 32767, w);
    w.align();
    std::uint32_t head = w.bytes[0] | w.bytes[1] << 8 | w.bytes[2] << 16;
    EXPECT_EQ(head & 1, 1u);               // final
    EXPECT_EQ((head >> 1) & 3, 2u);        // dynamic
    EXPECT_EQ((head >> 3) & 31, 0u);       // HLIT: symbols up to 256
    EXPECT_EQ((head >> 8) & 31, 1u);       // HDIST
  }
  {
    // A block covering 65536 bytes or more is never stored.
    Bytes input(70000, 0);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    std::vector<LzToken> tokens = {LzToken::literal(input[0])};
    std::size_t at = 1;
    while (at < input.size()) {
      tokens.push_back(LzToken::literal(input[at]));
      ++at;
    }
    BitWriter w;
    emit_blocks(tokens, input, 100000, w);
    w.align();
    EXPECT_NE(w.bytes[0] & 6, 0);
  }
}

struct Corpus {
  const char* name;
  Bytes data;
};

std::vector<Corpus> corpus() {
  std::vector<Corpus> c;
  for (std::size_t n : {0, 1, 257, 258, 32768, 65536}) c.push_back({"text", text_bytes(n, 3)});
  c.push_back({"random", random_bytes(100000, 4)});
  Bytes runs(70000, 0);
  for (std::size_t i = 40000; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xAB : 0xCD);
  c.push_back({"runs", runs});
  c.push_back({"photo", photo_bytes(512, 300, 5)});
  c.push_back({"mixed", [] {
                 Bytes m = text_bytes(150000, 6);
                 Bytes r = random_bytes(50000, 7);
                 m.insert(m.begin() + 70000, r.begin(), r.end());
                 return m;
               }()});
  return c;
}

TEST(Deflate, RoundTripsEveryLevelAndStepping) {
  for (const auto& c : corpus()) {
    for (int level = 0; level <= 9; ++level) {
      for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1537}}) {
        if (step > 1 && (c.data.empty() || c.data.size() % step != 0)) continue;
        if (step == 1 && c.data.size() > 33000) continue;
        Bytes z = compress(c.data, level, step);
        EXPECT_EQ(inflate_all(z), c.data) << c.name << " " << c.data.size() << " level " << level << " step " << step;
      }
    }
  }
}

TEST(Deflate, TokenFormsWriteTheSameBytes) {
  for (const auto& c : corpus()) {
    if (c.data.size() < 50000) continue;
    for (int level = 0; level <= 9; ++level) {
      WorkToken token;
      EXPECT_EQ(compress(c.data, level, 0, &token), compress(c.data, level)) << c.name << " " << level;
      EXPECT_GT(token.cells->steps, 10u);
    }
  }
  Bytes data = text_bytes(100000, 11);
  auto limited = kestrine::work_budget_token(100, kestrine::ResourceLimit::EncodeWorkUnits);
  auto r = compress_zlib_png_repeated(data, data.size(), 1, 6, &*limited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  EXPECT_EQ(r.error().observed, 101u);
}

TEST(Deflate, SteppingChangesTheStream) {
  // Levels 5 and 6 refresh their chains at every step and look ahead only
  // with more than 262 bytes left in the step, so rows change their output;
  // level 0 cuts its stored blocks by steps.
  Bytes data = text_bytes(90000, 8);
  for (int level = 0; level <= 9; ++level) {
    Bytes whole = compress(data, level);
    Bytes rows = compress(data, level, 300);
    if (level == 0 || level == 5 || level == 6) { EXPECT_NE(whole, rows) << level; }
    EXPECT_EQ(inflate_all(rows), data) << level;
  }
  // The levels differ from each other.
  Bytes text = text_bytes(200000, 12);
  Bytes l1 = compress(text, 1), l6 = compress(text, 6), l9 = compress(text, 9);
  EXPECT_NE(l1, l6);
  EXPECT_NE(l6, l9);
  EXPECT_EQ(l1[1], 0x01);
  EXPECT_EQ(l6[1], 0x9C);
  EXPECT_EQ(l9[1], 0xDA);
  EXPECT_LT(l6.size(), l1.size());
}

TEST(Deflate, Level6BlockSize) {
  Bytes data = text_bytes(300000, 13);
  auto a = compress_level6_repeated(data, 1000, 300, nullptr, 32767);
  auto b = compress_level6_repeated(data, 1000, 300, nullptr, 16383);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, compress(data, 6, 1000));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(inflate_all(*b), data);
}

TEST(Level1, Tokens) {
  using compression_test::read_fixed_blocks;
  using T = std::vector<std::pair<unsigned, unsigned>>;
  // A repeated 4-byte pattern: four literals, then matches.
  Bytes pat;
  for (int i = 0; i < 100; ++i) pat.insert(pat.end(), {'a', 'b', 'c', 'd'});
  auto blocks = read_fixed_blocks(compress(pat, 1));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].final);
  EXPECT_EQ(blocks[0].tokens, (T{{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'd'}, {258, 4}}));
  EXPECT_EQ(blocks[1].tokens, (T{{138, 260}}));
  // Short input: the drain's single final block; 3 bytes are literals.
  blocks = read_fixed_blocks(compress({'x', 'x', 'x'}, 1));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].final);
  EXPECT_EQ(blocks[0].tokens, (T{{0, 'x'}, {0, 'x'}, {0, 'x'}}));
  // Steps shorter than 262 bytes accumulate before tokens are made.
  Bytes rows = text_bytes(1000, 14);
  auto stepped = read_fixed_blocks(compress(rows, 1, 100));
  ASSERT_EQ(stepped.size(), 2u);
  std::size_t covered = 0;
  for (auto [l, d] : stepped[0].tokens) covered += l ? l : 1;
  EXPECT_GE(covered, 1000u - 261 - 258);
  EXPECT_LE(covered, 1000u - 4);
}

// Tokens of one of the matching levels, by driving its matcher directly.
std::vector<LzToken> level_tokens(const Bytes& data, int level, std::size_t step_len = 0) {
  if (step_len == 0) step_len = data.size();
  std::size_t steps = data.empty() ? 0 : data.size() / step_len;
  BitWriter w;
  kestrine::codecs::compression::Checkpoint ck;
  BlockSink sink(data, 32767, w, ck);
  std::vector<LzToken> rec;
  sink.record = &rec;
  Input in{data.data(), data.size()};
  if (level <= 4) {
    static const Level3Params p[3] = {{4, 8, 4, true}, {6, 16, 6, false}, {24, 32, 12, false}};
    tokenize_early_matcher_with(in, step_len, steps, p[level - 2], sink, ck);
  } else if (level <= 6) {
    tokenize_level6_matcher_with(in, step_len, steps, level == 5 ? 32 : 128, level == 5 ? 32 : 128, sink, ck);
  } else if (level <= 8) {
    SlowParams p = level == 7 ? SlowParams{32, 8, 128, 256} : SlowParams{128, 32, 258, 1024};
    tokenize_slow_matcher_with(in, step_len, steps, p, sink, ck);
  } else {
    tokenize_level9_matcher_with(in, step_len, steps, sink, ck);
  }
  return rec;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Matchers, ShortestMatches) {
  auto lit = [](char c) { return LzToken::literal(static_cast<std::uint8_t>(c)); };
  // Levels 2 to 6 take 4-byte matches, levels 7 to 9 need 6.
  // Position 0 is never a candidate, so every input starts with a spare byte.
  Bytes four = str("-abcdQabcdR");
  Bytes six = str("-abcdefQabcdefR");
  for (int level = 2; level <= 6; ++level) {
    EXPECT_EQ(level_tokens(four, level),
              (std::vector<LzToken>{lit('-'), lit('a'), lit('b'), lit('c'), lit('d'), lit('Q'), LzToken::match(4, 5),
                                    lit('R')}))
        << level;
  }
  Bytes five = str("-abcdeQabcdeR");
  for (int level = 7; level <= 9; ++level) {
    auto t5 = level_tokens(five, level);
    EXPECT_EQ(t5.size(), five.size()) << level;
    auto t6 = level_tokens(six, level);
    std::vector<LzToken> want;
    for (char c : std::string("-abcdefQ")) want.push_back(lit(c));
    want.push_back(LzToken::match(6, 7));
    want.push_back(lit('R'));
    EXPECT_EQ(t6, want) << level;
  }
  // Inputs of 1 to 3 bytes are literals at every level.
  for (int level = 2; level <= 9; ++level)
    EXPECT_EQ(level_tokens(str("zzz"), level), (std::vector<LzToken>{lit('z'), lit('z'), lit('z')})) << level;
}

TEST(Matchers, LazyMatchPrefersLongerNext) {
  // At "Xabcdefgh" the match at X (6 bytes, "Xabcde") loses to the one
  // a byte later ("abcdefgh", 8 bytes).
  Bytes data = str("-Xabcde--abcdefgh--Xabcdefgh");
  auto t = level_tokens(data, 8);
  std::size_t matches = 0;
  for (auto tok : t) {
    if (tok.is_literal()) continue;
    ++matches;
    EXPECT_EQ(tok.length, 8);
    EXPECT_EQ(tok.distance, 11);
  }
  EXPECT_EQ(matches, 1u);
  EXPECT_EQ(t[19], LzToken::literal('X'));
  // With equal lengths the earlier match is emitted.
  t = level_tokens(str("-Xabcdef1abcdef2Xabcdefgh"), 8);
  ASSERT_EQ(t.size(), 14u);
  EXPECT_EQ(t[9], LzToken::match(6, 7));
  EXPECT_EQ(t[11], LzToken::match(7, 15));
}

}  // namespace
}  // namespace compression_deflate_test
