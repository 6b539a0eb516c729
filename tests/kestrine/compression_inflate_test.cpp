#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/compression_util.h"

namespace compression_inflate_test {
namespace {

using kestrine::CodecError;
using kestrine::WorkToken;
using namespace kestrine::codecs::compression;
using compression_test::Bits;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

kestrine::CodecResult<Inflated> inflate(const Bytes& in, std::size_t limit = NO_LIMIT,
                                        const WorkToken* token = nullptr) {
  return decompress_zlib_with_limit_and_token(in, limit, token);
}

std::string error_text(const kestrine::CodecResult<Inflated>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(Inflate, EveryFixtureStreamInflatesToItsInput) {
  int streams = 0;
  for (const auto& entry : std::filesystem::directory_iterator(compression_test::zlib_fixtures())) {
    if (entry.path().extension() != ".z") continue;
    std::string stem = entry.path().filename().string();
    stem = stem.substr(0, stem.find('.'));
    Bytes raw = compression_test::read_file(compression_test::zlib_fixtures() / (stem + ".raw"));
    Bytes z = compression_test::read_file(entry.path());
    auto r = inflate(z);
    ASSERT_TRUE(r) << entry.path() << ": " << r.error().debug();
    EXPECT_FALSE(r->limit_reached) << entry.path();
    EXPECT_EQ(r->bytes, raw) << entry.path();
    // A token changes no output.
    WorkToken token;
    auto t = inflate(z, NO_LIMIT, &token);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytes, raw);
    ++streams;
  }
  EXPECT_EQ(streams, 4 * 14);
}

TEST(Inflate, EmptyStreams) {
  for (Bytes z : {Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01},
                  Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01},
                  // junk between the final block and the trailer is ignored
                  Bytes{0x78, 0x9C, 0x03, 0x00, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x01}}) {
    auto r = inflate(z);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->bytes.empty());
    EXPECT_FALSE(r->limit_reached);
  }
}

TEST(Inflate, OutputLimit) {
  const auto dir = compression_test::zlib_fixtures();
  for (std::string name : {"pixels.6.z", "text.9.z", "runs.0.z", "runs.1.z", "noise.0.z"}) {
    Bytes z = compression_test::read_file(dir / name);
    Bytes raw = compression_test::read_file(dir / (name.substr(0, name.find('.')) + ".raw"));
    auto exact = inflate(z, raw.size());
    ASSERT_TRUE(exact) << name;
    EXPECT_FALSE(exact->limit_reached);
    EXPECT_EQ(exact->bytes, raw);
    // A wrong trailer is not examined once the limit cuts the output.
    Bytes bad = z;
    bad.back() ^= 1;
    EXPECT_EQ(error_text(inflate(bad, raw.size())),
              "invalid compressed stream: zlib Adler-32 checksum does not match");
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{257}, raw.size() / 3,
                              raw.size() - 1}) {
      auto cut = inflate(bad, limit);
      ASSERT_TRUE(cut) << name << " " << limit;
      EXPECT_TRUE(cut->limit_reached) << name << " " << limit;
      EXPECT_EQ(cut->bytes, Bytes(raw.begin(), raw.begin() + limit)) << name << " " << limit;
    }
  }
}

TEST(Inflate, ManyStoredBlocks) {
  // Stored blocks past the first output reservation.
  Bytes raw(200000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  Bits b;
  for (std::size_t at = 0; at < raw.size(); at += 40000) {
    b.put(at + 40000 >= raw.size() ? 1 : 0, 3);
    b.used = 0;
    b.put(40000, 16);
    b.put(0xFFFF ^ 40000, 16);
    for (std::size_t i = at; i < at + 40000; ++i) b.put(raw[i], 8);
  }
  for (std::size_t limit : {raw.size(), raw.size() - 1, std::size_t{100000}}) {
    auto r = inflate(b.zlib(adler32(raw)), limit);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->limit_reached, limit < raw.size());
    EXPECT_EQ(r->bytes, Bytes(raw.begin(), raw.begin() + limit));
  }
}

TEST(Inflate, HeaderAndTrailerErrors) {
  for (std::size_t n = 0; n <= 5; ++n) {
    auto r = inflate(Bytes(n, 0x78));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::NeedMoreData);
    EXPECT_EQ(r.error().minimum, 6u);
    EXPECT_EQ(r.error().message,
              "invalid compressed stream: zlib stream is shorter than its header and trailer");
  }
  const std::string bad_header =
      "invalid compressed stream: zlib header is invalid or requests a preset dictionary";
  // window field 8, method 7, preset dictionary, bad check value
  for (Bytes h : {Bytes{0x88, 0x1C}, Bytes{0x77, 0x01 + 0x1E}, Bytes{0x78, 0xBB}, Bytes{0x78, 0x9D}}) {
    Bytes z = h;
    z.insert(z.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    auto r = inflate(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::Malformed);
    EXPECT_EQ(r.error().message, bad_header);
  }
  Bytes z = compression_test::read_file(compression_test::zlib_fixtures() / "text.6.z");
  z[z.size() - 2] ^= 0x10;
  EXPECT_EQ(error_text(inflate(z)), "invalid compressed stream: zlib Adler-32 checksum does not match");
}

TEST(Inflate, TruncatedDataNeedsMore) {
  Bytes z = compression_test::read_file(compression_test::zlib_fixtures() / "text.6.z");
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, z.size() / 2}) {
    Bytes t(z.begin(), z.end() - cut);
    auto r = inflate(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::NeedMoreData);
    EXPECT_EQ(r.error().message, "invalid compressed stream: DEFLATE bit read exceeds the input");
    EXPECT_EQ(r.error().minimum, t.size() - 6 + 1);
  }
  // A stored block longer than the data.
  auto r = inflate({0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 0, 0, 0, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(r.error().minimum, 8u);
}

TEST(Inflate, BlockErrors) {
  struct Case {
    const char* name;
    Bits bits;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Bits b;  // final, reserved type
    b.put(1, 1);
    b.put(3, 2);
    cases.push_back({"btype3", b, "invalid compressed stream: DEFLATE block type is reserved"});
  }
  {
    Bits b;  // stored block with a wrong complement
    b.put(1, 1);
    b.put(0, 2);
    b.put(0, 5);
    b.put(3, 16);
    b.put(0xFFFF, 16);
    cases.push_back({"stored", b, "invalid compressed stream: stored DEFLATE length complement does not match"});
  }
  for (unsigned dist_sym : {30u, 31u}) {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.fixed('a');
    b.fixed(257);
    b.code(dist_sym, 5);
    cases.push_back({"dist_reserved", b, "invalid compressed stream: distance symbol is reserved"});
  }
  for (unsigned lit_sym : {286u, 287u}) {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.fixed(lit_sym);
    cases.push_back({"lit_reserved", b, "invalid compressed stream: literal/length symbol is reserved"});
  }
  {
    Bits b;  // distance 2 with one byte of output
    b.put(1, 1);
    b.put(1, 2);
    b.fixed('a');
    b.fixed(257);
    b.code(1, 5);
    cases.push_back({"backref", b, "invalid compressed stream: back-reference precedes the inflated output"});
  }
  for (const auto& c : cases) {
    auto r = inflate(c.bits.zlib(1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, CodecError::Kind::Malformed) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(Inflate, DistanceEqualToOutputLength) {
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  b.fixed('x');
  b.fixed('y');
  b.fixed(258);  // length 4
  b.code(1, 5);  // distance 2
  b.fixed(256);
  Bytes want = {'x', 'y', 'x', 'y', 'x', 'y'};
  auto r = inflate(b.zlib(adler32(want)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->bytes, want);
  // Limit inside the match.
  auto cut = inflate(b.zlib(0), 3);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->limit_reached);
  EXPECT_EQ(cut->bytes, Bytes({'x', 'y', 'x'}));
}

// A dynamic block header: HLIT, HDIST, code-length code lengths by symbol.
Bits dynamic_header(unsigned hlit, unsigned hdist, const std::vector<std::pair<unsigned, unsigned>>& cl) {
  static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  unsigned len[19] = {};
  for (auto [sym, l] : cl) len[sym] = l;
  unsigned n = 19;
  while (n > 4 && len[order[n - 1]] == 0) --n;
  Bits b;
  b.put(1, 1);
  b.put(2, 2);
  b.put(hlit, 5);
  b.put(hdist, 5);
  b.put(n - 4, 4);
  for (unsigned i = 0; i < n; ++i) b.put(len[order[i]], 3);
  return b;
}

TEST(Inflate, DynamicHeaderErrors) {
  // Code-length codes (length 2): 0 -> 00, 1 -> 01, 16 -> 10, 18 -> 11.
  const std::vector<std::pair<unsigned, unsigned>> cl = {{0, 2}, {1, 2}, {16, 2}, {18, 2}};
  struct Case {
    const char* name;
    Bits bits;
    std::string message;
  };
  std::vector<Case> cases;
  // Code 18 twice: 138 then 118 zero lengths, so literals 0..255 are absent.
  const auto no_literals = [](Bits& b) {
    b.code(3, 2);
    b.put(127, 7);
    b.code(3, 2);
    b.put(107, 7);
  };
  {
    Bits b = dynamic_header(0, 0, cl);
    b.code(2, 2);  // 16 first
    cases.push_back({"repeat_first", b, "invalid compressed stream: repeat code appears before any code length"});
  }
  {
    Bits b = dynamic_header(0, 0, cl);
    b.code(3, 2);
    b.put(127, 7);  // 138 zeros
    b.code(3, 2);
    b.put(127, 7);  // 276 > 258
    cases.push_back({"repeat_over", b, "invalid compressed stream: repeated code lengths exceed their table"});
  }
  {
    Bits b = dynamic_header(0, 0, {{0, 1}, {1, 1}, {18, 1}});
    cases.push_back({"oversubscribed", b, "invalid compressed stream: Huffman code lengths are oversubscribed"});
  }
  {
    Bits b = dynamic_header(0, 0, {});
    cases.push_back({"no_cl_symbols", b, "invalid compressed stream: Huffman table has no symbols"});
  }
  {
    // Without any distance code a length symbol finds no distance: 257 -> 0,
    // 65 -> 10, 256 -> 11, one distance length 0, then symbol 257.
    Bits b = dynamic_header(1, 0, {{0, 2}, {1, 2}, {2, 2}, {18, 2}});
    b.code(3, 2);
    b.put(54, 7);  // 65 zeros: 0..64
    b.code(2, 2);  // 65: 2
    b.code(3, 2);
    b.put(127, 7);  // 138 zeros
    b.code(3, 2);
    b.put(41, 7);  // 52 zeros: ..255
    b.code(2, 2);  // 256: 2
    b.code(1, 2);  // 257: 1
    b.code(0, 2);  // the one distance length: 0
    b.code(0, 1);  // symbol 257
    cases.push_back({"no_dist_symbols", b, "invalid compressed stream: Huffman code is not present in the table"});
  }
  {
    // HLIT = 31 gives 288 codes: 256 -> 0, 286 -> 1; then symbol 286.
    Bits b = dynamic_header(31, 0, cl);
    no_literals(b);
    b.code(1, 2);  // 256
    b.code(3, 2);
    b.put(18, 7);  // 29 zeros: 257..285
    b.code(1, 2);  // 286
    b.code(0, 2);  // 287
    b.code(1, 2);  // distance 0
    b.code(1, 1);  // symbol 286
    cases.push_back({"hlit31", b, "invalid compressed stream: literal/length symbol is reserved"});
  }
  {
    // Incomplete literal code: 256 -> 0 only, so the bit 1 matches nothing.
    Bits b = dynamic_header(0, 0, cl);
    no_literals(b);
    b.code(1, 2);
    b.code(1, 2);
    b.code(1, 1);
    cases.push_back({"not_present", b, "invalid compressed stream: Huffman code is not present in the table"});
  }
  for (const auto& c : cases) {
    auto r = inflate(c.bits.zlib(1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, CodecError::Kind::Malformed) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(Inflate, LiteralBlockWithoutDistanceCodes) {
  // A dynamic block whose only distance length is 0 carries literals alone:
  // 65 -> 0, 256 -> 1 (code-length codes 0 -> 00, 1 -> 01, 18 -> 11).
  Bits b = dynamic_header(0, 0, {{0, 2}, {1, 2}, {16, 2}, {18, 2}});
  b.code(3, 2);
  b.put(54, 7);  // 65 zeros: 0..64
  b.code(1, 2);  // 65: 1
  b.code(3, 2);
  b.put(127, 7);  // 138 zeros
  b.code(3, 2);
  b.put(41, 7);  // 52 zeros: ..255
  b.code(1, 2);  // 256: 1
  b.code(0, 2);  // the one distance length: 0
  b.code(0, 1);
  b.code(0, 1);
  b.code(1, 1);  // "AA", end of block
  auto r = inflate(b.zlib(0x00C50083));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, (Bytes{'A', 'A'}));
}

TEST(Inflate, WorkToken) {
  Bytes empty = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  WorkToken counted;
  ASSERT_TRUE(inflate(empty, NO_LIMIT, &counted));
  // start, block, end of block, checksum of nothing
  EXPECT_EQ(counted.cells->steps, 4u);

  auto token = kestrine::work_budget_token(0, kestrine::ResourceLimit::DecodeWorkUnits);
  auto r = inflate(empty, NO_LIMIT, &*token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  EXPECT_EQ(r.error().observed, 1u);
  EXPECT_EQ(r.error().maximum, 0u);

  WorkToken cancelled;
  cancelled.cells->callback = [](std::uint64_t step) { return step == 3; };
  r = inflate(empty, NO_LIMIT, &cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Cancelled);
  EXPECT_TRUE(cancelled.cells->cancelled);
}

TEST(Adler32, KnownValuesAndChecks) {
  EXPECT_EQ(adler32({}), 1u);
  std::string wiki = "Wikipedia";
  EXPECT_EQ(adler32(std::span(reinterpret_cast<const std::uint8_t*>(wiki.data()), wiki.size())), 0x11E60398u);
  for (std::size_t n : {std::size_t{5552}, std::size_t{5553}, std::size_t{100000}}) {
    Bytes ff(n, 0xFF);
    std::uint32_t a = 1, b = 0;
    for (auto x : ff) {
      a = (a + x) % 65521;
      b = (b + a) % 65521;
    }
    EXPECT_EQ(adler32(ff), (b << 16) | a) << n;
    WorkToken token;
    auto t = adler32_with_token(ff, token);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (b << 16) | a);
    EXPECT_EQ(token.cells->steps, (n + 5551) / 5552 + 1) << n;
  }
  WorkToken token;
  EXPECT_EQ(*adler32_with_optional_token({}, &token), 1u);
  EXPECT_EQ(token.cells->steps, 1u);
}

}  // namespace

namespace {
// The block-wise sums against the byte-by-byte definition, for every tail
// length and across chunk boundaries, continued from a prior sum too.
TEST(Adler32, BlocksMatchTheDefinition) {
  Bytes data(3 * 5552 + 40);
  std::uint32_t x = 99;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                        std::size_t{255}, std::size_t{5551}, std::size_t{5552}, std::size_t{5569}, data.size()}) {
    std::uint32_t a = 1, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a = (a + data[i]) % 65521;
      b = (b + a) % 65521;
    }
    const std::span<const std::uint8_t> s(data.data(), n);
    EXPECT_EQ(adler32(s), (b << 16) | a) << n;
    EXPECT_EQ(adler32_update(adler32(s.first(n / 3)), s.subspan(n / 3)), (b << 16) | a) << n;
  }
}
}  // namespace
}  // namespace compression_inflate_test
