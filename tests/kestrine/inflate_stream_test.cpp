// The inflater's fast paths (overlapping match copies, paired literals) and
// its piecewise form against plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/deflate_tables.h"
#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/compression_util.h"

namespace inflate_stream_test {
namespace {

using namespace kestrine::codecs::compression;
using compression_test::Bits;
using Bytes = std::vector<std::uint8_t>;
using Piece = std::span<const std::uint8_t>;

constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// A fixed-code match of `len` bytes from `dist` back.
void put_match(Bits& b, unsigned len, unsigned dist) {
  unsigned li = 0;
  while (li + 1 < LENGTH_BASE.size() && LENGTH_BASE[li + 1] <= len) ++li;
  b.fixed(257 + li);
  b.put(len - LENGTH_BASE[li], LENGTH_EXTRA[li]);
  unsigned di = 0;
  while (di + 1 < DIST_BASE.size() && DIST_BASE[di + 1] <= dist) ++di;
  b.code(di, 5);
  b.put(dist - DIST_BASE[di], DIST_EXTRA[di]);
}

// One fixed block: `dist` seed bytes, then matches of many lengths from
// `dist` back, each followed by a literal, and the bytes they must give.
std::pair<Bytes, Bytes> overlap_stream(unsigned dist) {
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  Bytes want;
  auto literal = [&](std::uint8_t v) {
    b.fixed(v);
    want.push_back(v);
  };
  for (unsigned i = 0; i < dist; ++i) literal(static_cast<std::uint8_t>(37 * i + 11));
  std::vector<unsigned> lengths;
  for (unsigned len = 3; len <= 40; ++len) lengths.push_back(len);
  for (unsigned len : {63u, 64u, 65u, 100u, 127u, 128u, 129u, 200u, 257u, 258u}) lengths.push_back(len);
  for (int round = 0; round < 3; ++round) {
    for (unsigned len : lengths) {
      put_match(b, len, dist);
      for (unsigned k = 0; k < len; ++k) want.push_back(want[want.size() - dist]);
      literal(static_cast<std::uint8_t>(want.size()));
    }
  }
  b.fixed(256);
  return {b.zlib(adler32(want)), want};
}

// Collects what the piecewise form hands on, taking whole units only.
struct Collect final : InflateSink {
  std::size_t unit = 1;
  Bytes got;
  kestrine::CodecResult<std::size_t> take(std::span<const std::uint8_t> fresh, bool last) override {
    const std::size_t n = last ? fresh.size() : fresh.size() / unit * unit;
    got.insert(got.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

std::vector<Piece> cut(const Bytes& z, std::size_t piece) {
  std::vector<Piece> out;
  for (std::size_t at = 0; at < z.size(); at += piece)
    out.push_back(Piece(z).subspan(at, std::min(piece, z.size() - at)));
  return out;
}

TEST(InflateFast, OverlappingMatchesRepeatTheirPattern) {
  for (unsigned dist : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u}) {
    SCOPED_TRACE(dist);
    const auto [z, want] = overlap_stream(dist);
    auto r = decompress_zlib_with_limit_and_token(z, NO_LIMIT, nullptr);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->bytes, want);
    // Cut in the middle of the stream, the copies stop exactly at the limit.
    const std::size_t limit = want.size() / 2 + 1;
    auto c = decompress_zlib_with_limit_and_token(z, limit, nullptr);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->limit_reached);
    EXPECT_EQ(c->bytes, Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(limit)));
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      Collect sink;
      sink.unit = 5;
      const auto pieces = cut(z, piece);
      auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, sink.unit);
      ASSERT_TRUE(s) << s.error().debug();
      EXPECT_EQ(s->produced, want.size());
      EXPECT_EQ(sink.got, want);
    }
  }
}

// Every fixture stream, cut into pieces of several sizes (header and
// trailer split too), gives the same bytes through a sink that takes only
// whole units, and the same result at a limit.
TEST(InflatePieces, FixtureStreamsInPieces) {
  int streams = 0;
  for (const auto& entry : std::filesystem::directory_iterator(compression_test::zlib_fixtures())) {
    if (entry.path().extension() != ".z") continue;
    std::string stem = entry.path().filename().string();
    stem = stem.substr(0, stem.find('.'));
    const Bytes raw = compression_test::read_file(compression_test::zlib_fixtures() / (stem + ".raw"));
    const Bytes z = compression_test::read_file(entry.path());
    SCOPED_TRACE(entry.path().string());
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, z.size()}) {
      for (std::size_t unit : {std::size_t{1}, std::size_t{4097}, std::size_t{70000}}) {
        Collect sink;
        sink.unit = unit;
        const auto pieces = cut(z, piece);
        auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, unit);
        ASSERT_TRUE(s) << s.error().debug();
        EXPECT_FALSE(s->limit_reached);
        EXPECT_EQ(sink.got, raw);
      }
      Collect half;
      const auto pieces = cut(z, piece);
      auto h = inflate_zlib_pieces(pieces, raw.size() / 2, nullptr, half, 1);
      auto whole = decompress_zlib_with_limit_and_token(z, raw.size() / 2, nullptr);
      ASSERT_TRUE(h);
      ASSERT_TRUE(whole);
      EXPECT_EQ(h->limit_reached, whole->limit_reached);
      EXPECT_EQ(half.got, whole->bytes);
    }
    ++streams;
  }
  EXPECT_GT(streams, 0);
}

// Every prefix of a stream and every damaged byte fail the same way whole
// and in pieces, and never read outside the input (checked under the
// sanitizers).
TEST(InflatePieces, TruncationsAndDamageMatchTheWholeForm) {
  std::vector<Bytes> streams;
  for (unsigned dist : {1u, 3u, 8u, 17u}) streams.push_back(overlap_stream(dist).first);
  streams.push_back(compression_test::read_file(compression_test::zlib_fixtures() / "text.6.z"));
  for (const Bytes& z : streams) {
    if (z.empty()) continue;
    for (std::size_t n = 0; n < z.size(); ++n) {
      const Bytes prefix(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
      auto whole = decompress_zlib_with_limit_and_token(prefix, NO_LIMIT, nullptr);
      ASSERT_FALSE(whole) << n;
      Collect sink;
      const auto pieces = cut(prefix, 5);
      auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, 1);
      ASSERT_FALSE(s) << n;
      EXPECT_EQ(s.error().message, whole.error().message) << n;
      EXPECT_EQ(s.error().kind, whole.error().kind) << n;
    }
    for (std::size_t i = 2; i < z.size(); i += 3) {
      Bytes bad = z;
      bad[i] ^= 0x5A;
      auto whole = decompress_zlib_with_limit_and_token(bad, NO_LIMIT, nullptr);
      Collect sink;
      const auto pieces = cut(bad, 2);
      auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, 1);
      ASSERT_EQ(s.has_value(), whole.has_value()) << i;
      if (whole) EXPECT_EQ(sink.got, whole->bytes) << i;
      else EXPECT_EQ(s.error().message, whole.error().message) << i;
    }
  }
}

// Piece sizes from 1 byte to 64 KiB, spread evenly on a log scale so that
// short pieces (where a word read would run past the end) are common. Each
// piece is its own allocation, so the address sanitizer sees a read past
// its end even where the next piece would follow in memory.
std::vector<Bytes> random_cut(const Bytes& z, std::mt19937& rng) {
  std::uniform_real_distribution<double> log_size(0.0, 16.0);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < z.size();) {
    const auto want = static_cast<std::size_t>(std::exp2(log_size(rng)));
    const std::size_t n = std::min(std::max<std::size_t>(want, 1), z.size() - at);
    out.emplace_back(z.begin() + static_cast<std::ptrdiff_t>(at), z.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Photo-like rows: smooth gradients with a little noise.
Bytes photo_rows(std::size_t width, std::size_t height, std::size_t channels) {
  std::mt19937 rng(99);
  Bytes px;
  px.reserve(width * height * channels);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < channels; ++c)
        px.push_back(static_cast<std::uint8_t>((x * (c + 1) / 3 + y / 2 + c * 40 + rng() % 9) & 0xFF));
  return px;
}

// Four common byte values and a sprinkle of all the others: most literal
// codes are short, the rare ones longer than the decoding table's root, so
// the slow path runs often.
Bytes skewed_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 100 < 96 ? rng() % 4 : 4 + rng() % 252);
  return out;
}

// Every cut into two pieces inflates like the whole stream. Reading a long
// code just after the reader has crossed into the second piece once shifted
// the bit buffer by 64 and sent the reader far past the piece.
TEST(InflatePieces, EveryTwoPieceCutOfLongCodeStreams) {
  for (std::uint8_t level : {6, 9}) {
    const Bytes raw = skewed_bytes(12000, 7);
    auto z = compress_zlib_png_repeated(raw, raw.size(), 1, level, nullptr);
    ASSERT_TRUE(z) << z.error().debug();
    SCOPED_TRACE(int{level});
    for (std::size_t k = 1; k < z->size(); ++k) {
      const Bytes a(z->begin(), z->begin() + static_cast<std::ptrdiff_t>(k));
      const Bytes b(z->begin() + static_cast<std::ptrdiff_t>(k), z->end());
      const Piece pieces[2] = {a, b};
      Collect sink;
      auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, 1);
      ASSERT_TRUE(s) << k << ": " << s.error().debug();
      ASSERT_EQ(sink.got, raw) << k;
    }
  }
}

// Streams from Python's zlib (every level and strategy) and from our own
// writer (stored, fixed and dynamic blocks), cut at random places into
// pieces of 1 byte to 64 KiB, inflate to the one-piece output. Run under
// the sanitizers, this also shows that no read passes a piece's end.
TEST(InflatePieces, RandomPieceSizesGiveTheOnePieceOutput) {
  std::vector<Bytes> streams;
  for (const auto& entry : std::filesystem::directory_iterator(compression_test::zlib_fixtures()))
    if (entry.path().extension() == ".z") streams.push_back(compression_test::read_file(entry.path()));
  const std::size_t width = 701, channels = 4, height = 150;
  const Bytes raw = photo_rows(width, height, channels);
  const Bytes skewed = skewed_bytes(60000, 11);
  for (std::uint8_t level : {0, 1, 3, 6, 9}) {
    auto z = compress_zlib_png_repeated(raw, width * channels, height, level, nullptr);
    ASSERT_TRUE(z) << z.error().debug();
    streams.push_back(std::move(*z));
    z = compress_zlib_png_repeated(skewed, skewed.size(), 1, level, nullptr);
    ASSERT_TRUE(z) << z.error().debug();
    streams.push_back(std::move(*z));
  }
  std::mt19937 rng(2024);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Bytes& z = streams[i];
    SCOPED_TRACE(i);
    auto whole = decompress_zlib_with_limit_and_token(z, NO_LIMIT, nullptr);
    ASSERT_TRUE(whole) << whole.error().debug();
    for (int round = 0; round < 12; ++round) {
      const auto owned = random_cut(z, rng);
      const std::vector<Piece> pieces(owned.begin(), owned.end());
      Collect sink;
      auto s = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, 1);
      ASSERT_TRUE(s) << s.error().debug();
      ASSERT_EQ(sink.got, whole->bytes) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace inflate_stream_test
