// Lossless WebP token streams and Huffman groups: distance codes, the hash
// and box chains, the parses, the colour-cache choice, the estimates, the
// cost manager and histogram clustering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/native/encoder/backward_refs.h"
#include "kestrine/codecs/webp/native/encoder/entropy.h"
#include "kestrine/codecs/webp/native/encoder/histogram.h"
#include "kestrine/codecs/webp/native/encoder/image_stream.h"
#include "kestrine/codecs/webp/native/encoder/sampling.h"

namespace kestrine::codecs::webp::native::webp_lossless_refs_test {
namespace {

using Words = std::vector<std::uint32_t>;
using namespace backward_refs;

Words distinct(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Words w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint32_t>(rng()) << 8 | static_cast<std::uint32_t>(i & 255);
  return w;
}

std::size_t covered(const Tokens& t) {
  std::size_t n = 0;
  for (const auto& r : t) n += r.length;
  return n;
}

TEST(WebPLosslessRefs, DistanceCodes) {
  struct Case {
    std::uint32_t width, distance, code;
  };
  const Case cases[] = {{10, 10, 1}, {10, 1, 2}, {16, 15, 4}, {10, 80, 200}, {10, 1000, 1120}, {1, 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(plane_code(c.width, c.distance), c.code) << c.width << " " << c.distance;
  const std::uint8_t want[8] = {96, 73, 55, 39, 23, 13, 5, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(plane_code_table()[i], want[i]);
  // On a wide image every short code maps back from its own offset.
  for (std::uint32_t c = 1; c <= 120; ++c) {
    const std::uint32_t d = DISTANCE_MAP[c - 1][0] + 100 * DISTANCE_MAP[c - 1][1];
    EXPECT_EQ(plane_code(100, d), c) << c;
  }

  const std::pair<std::uint32_t, PrefixCode> prefixes[] = {
      {1, {0, 0, 0}}, {4, {3, 0, 0}}, {5, {4, 1, 0}}, {6, {4, 1, 1}}, {1120, {20, 9, 95}}, {4095, {23, 10, 1022}}};
  for (auto [v, want_code] : prefixes) EXPECT_EQ(prefix_code(v), want_code) << v;
}

TEST(WebPLosslessRefs, HashChainRunsAndWindows) {
  BackwardRefScratch s;
  const Words flat(10000, 0xFF336699);
  ASSERT_TRUE(link_positions(flat, s, nullptr));
  // The first 10000 - 2 - 4095 run positions are skipped and keep link 0.
  for (std::size_t i = 0; i < 5903; ++i) ASSERT_EQ(s.chain[i], 0u) << i;
  for (std::size_t i = 5903; i < 9999; ++i) ASSERT_EQ(s.chain[i], 0xFFFFFFFFu) << i;
  ASSERT_TRUE(hash_chain(flat, 100, 80, s, nullptr));
  for (ChainEntry e : s.chain) ASSERT_LE(chain_length(e), MAX_COPY_LENGTH);
  EXPECT_EQ(s.chain[1], chain_entry(1, 4095));
  EXPECT_EQ(s.chain[9998], chain_entry(100, 1));  // the row above is tried first

  const std::pair<std::uint32_t, std::uint64_t> windows[] = {
      {75, 256 * 50}, {76, MAX_COPY_WINDOW}, {25, 16 * 50}, {26, 64 * 50}, {50, 64 * 50}, {51, 256 * 50}};
  for (auto [q, w] : windows) EXPECT_EQ(copy_window(q, 50), w) << q;

  for (std::size_t n : {1u, 2u}) {
    ASSERT_TRUE(hash_chain(Words(n, 5), 1, 80, s, nullptr));
    EXPECT_EQ(s.chain, std::vector<ChainEntry>(n, 0));
  }
}

TEST(WebPLosslessRefs, BoxChainStoresOnlyLongMatches) {
  for (std::uint32_t len : {4u, 5u}) {
    const std::uint32_t w = 16;
    Words px = distinct(w * 4);
    for (std::uint32_t i = 0; i < len; ++i) px[w + i] = px[i];
    BackwardRefScratch s;
    s.chain.assign(px.size(), 0);
    ASSERT_TRUE(box_chain(px, w, s, nullptr));
    EXPECT_EQ(s.chain[w], len == 4 ? 0u : chain_entry(w, len)) << len;
  }
  BackwardRefScratch s;
  s.chain.assign(1, 0);
  ASSERT_TRUE(box_chain(Words{7}, 1, s, nullptr));
  EXPECT_EQ(s.chain[0], 0u);
}

TEST(WebPLosslessRefs, ParsesOfTheChain) {
  // One copy offered at 0 and nothing after it: the look-ahead keeps the
  // whole copy, as every later pixel reaches further than none.
  const Words px = distinct(10);
  std::vector<ChainEntry> chain(10, 0);
  chain[0] = chain_entry(1, 5);
  Tokens t;
  ASSERT_TRUE(lz77(px, chain, t, nullptr));
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], BackwardRef::copy(1, 5));
  // A later copy that reaches further cuts the first one short.
  chain[2] = chain_entry(2, 7);
  ASSERT_TRUE(lz77(px, chain, t, nullptr));
  EXPECT_EQ(t[0], BackwardRef::copy(1, 2));
  EXPECT_EQ(t[1], BackwardRef::copy(2, 7));
  EXPECT_EQ(t.size(), 3u);

  // Run lengths: the first pixel a literal, then copies of the left pixel
  // up to the longest copy.
  ASSERT_TRUE(run_length(Words(5000, 3), 100, t, nullptr));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], BackwardRef::literal(3));
  EXPECT_EQ(t[1], BackwardRef::copy(1, 4095));
  EXPECT_EQ(t[2], BackwardRef::copy(1, 904));
}

TEST(WebPLosslessRefs, Estimates) {
  const std::vector<std::uint32_t> zeros(40, 0), two = {1, 1}, one = {0, 9, 0, 0};
  EXPECT_EQ(histogram::population_estimate_fixed(zeros), 493564723u);
  EXPECT_EQ(histogram::population_estimate_fixed(two), 2 * FIXED_ONE + 3360 * 2 * 8192 + 401814323);
  EXPECT_EQ(histogram::population_estimate_fixed({}), 401814323u);
  // One symbol: no entropy, only the run terms.
  EXPECT_EQ(histogram::population_estimate_fixed(one), (1840 * 3 + 3360) * 8192 + 401814323u);
  EXPECT_EQ(*histogram::population_estimate_fixed(two, two, nullptr),
            histogram::population_estimate_fixed(std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(log2_fixed(0), 0u);
  EXPECT_EQ(log2_fixed(256), 8 * FIXED_ONE);
}

TEST(WebPLosslessRefs, CacheChoice) {
  BackwardRefScratch s;
  // All transparent black: the first literal already sits in its slot.
  const Words zero(4, 0);
  const Tokens raw(4, BackwardRef::literal(0));
  auto r = choose_cache(zero, raw, 2, s, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cache_bits, 1);
  EXPECT_EQ(r->tokens, Tokens(4, BackwardRef::cache_index(0)));
  EXPECT_EQ(r->estimate, *estimated_bits(r->tokens, 1, s.counts, nullptr));
  r = choose_cache(zero, raw, 0, s, nullptr);
  EXPECT_EQ(r->cache_bits, 0);
  EXPECT_EQ(r->tokens, raw);

  // Literals of a few hundred colours between copies: values are found in
  // some cache sizes and not others. Copies and their distances are the
  // same under every size, so the winner is the size whose rewritten
  // stream estimates lowest (the smaller on ties).
  std::mt19937 rng(9);
  Words px;
  Tokens mixed;
  while (px.size() < 5000) {
    if (px.size() > 10 && rng() % 4 == 0) {
      const std::uint32_t len = 1 + rng() % 8;
      mixed.push_back(BackwardRef::copy(1, len));
      for (std::uint32_t k = 0; k < len; ++k) px.push_back(px[px.size() - 1]);
    } else {
      px.push_back(0xFF000000u | (rng() % 300) * 0x010203u);
      mixed.push_back(BackwardRef::literal(px.back()));
    }
  }
  auto rewritten = [&](unsigned bits) {
    Tokens out;
    Words cache(std::size_t{1} << bits, 0);
    std::size_t pos = 0;
    for (const BackwardRef& t : mixed) {
      const std::uint32_t k = bits ? cache_slot(px[pos], bits) : 0;
      if (t.kind == BackwardRef::LITERAL && bits && cache[k] == t.value) out.push_back(BackwardRef::cache_index(k));
      else out.push_back(t);
      for (std::size_t i = pos; bits && i < pos + t.length; ++i) cache[cache_slot(px[i], bits)] = px[i];
      pos += t.length;
    }
    return out;
  };
  std::vector<std::uint64_t> bits_of;
  for (unsigned b = 0; b <= 10; ++b) bits_of.push_back(*estimated_bits(rewritten(b), b, s.counts, nullptr));
  for (unsigned max_bits = 0; max_bits <= 10; ++max_bits) {
    r = choose_cache(px, mixed, max_bits, s, nullptr);
    ASSERT_TRUE(r);
    const auto best = std::min_element(bits_of.begin(), bits_of.begin() + max_bits + 1) - bits_of.begin();
    EXPECT_EQ(r->cache_bits, best) << max_bits;
    EXPECT_EQ(r->tokens, rewritten(r->cache_bits)) << max_bits;
  }
  EXPECT_GT(bits_of[0], *std::min_element(bits_of.begin(), bits_of.end()));  // a cache pays
}

TEST(WebPLosslessRefs, Candidates) {
  // A few colours repeated out of step, so that copies, caches and the
  // re-parse all have something to find.
  std::mt19937 rng(5);
  const std::uint32_t w = 40;
  Words px(w * 30);
  for (auto& v : px) v = 0xFF000000u | (rng() % 6) * 0x102030u;
  for (std::size_t i = 3 * w; i < px.size(); ++i)
    if (rng() % 4) px[i] = px[i - 3 * w + 1];
  BackwardRefScratch s;
  struct Case {
    std::uint8_t flag, limit;
    std::size_t count;
  };
  const Case cases[] = {{1, 11, 1}, {1, 5, 1}, {1, 4, 2}, {1, 2, 2}, {0, 2, 1}, {0, 11, 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(candidates(px, w, c.flag, 80, c.limit, s, nullptr));
    ASSERT_EQ(s.candidates.size(), c.count) << int(c.flag) << " " << int(c.limit);
    for (const auto& cand : s.candidates) {
      EXPECT_EQ(covered(cand.tokens), px.size());
      EXPECT_LE(cand.cache_bits, c.flag ? c.limit : 0);
    }
  }
  // Below quality 25 the LZ77 stream stands as parsed; from 25 the
  // re-parse may replace it, never with a higher estimate.
  ASSERT_TRUE(hash_chain(px, w, 24, s, nullptr));
  Tokens raw;
  ASSERT_TRUE(lz77(px, s.chain, raw, nullptr));
  ASSERT_TRUE(candidates(px, w, 0, 24, 0, s, nullptr));
  EXPECT_EQ(s.candidates[0].tokens, raw);
  const std::uint64_t plain = *estimated_bits(raw, 0, s.counts, nullptr);
  ASSERT_TRUE(candidates(px, w, 0, 25, 0, s, nullptr));
  EXPECT_NE(s.candidates[0].tokens, raw);
  EXPECT_LT(*estimated_bits(s.candidates[0].tokens, 0, s.counts, nullptr), plain);

  ASSERT_TRUE(candidates({}, 1, 1, 80, 11, s, nullptr));
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_TRUE(s.candidates[0].tokens.empty());
}

TEST(WebPLosslessRefs, CostParse) {
  BackwardRefScratch s;
  Tokens out;
  const Words one{0x12345678};
  ASSERT_TRUE(trace_backwards(one, 1, std::vector<ChainEntry>(1, 0), Tokens{BackwardRef::literal(one[0])}, 0, s, out,
                              nullptr));
  EXPECT_EQ(out, Tokens{BackwardRef::literal(one[0])});
  // Copies of length 1 are not offered.
  const Words px = distinct(6);
  std::vector<ChainEntry> chain(6, chain_entry(1, 1));
  Tokens lits;
  for (auto v : px) lits.push_back(BackwardRef::literal(v));
  ASSERT_TRUE(trace_backwards(px, 6, chain, lits, 0, s, out, nullptr));
  EXPECT_EQ(out, lits);
}

TEST(WebPLosslessRefs, CostManagerIntervals) {
  CostManager m;
  auto fresh = [&](std::size_t n) {
    m.reset(n);
    m.length_costs.assign(std::min<std::size_t>(n, 4095), 100);
    m.length_intervals = {{100, 0, static_cast<std::uint32_t>(m.length_costs.size()), 0}};
  };
  fresh(100);
  ASSERT_TRUE(m.push(1000, 5, 9, nullptr));  // short: written at once
  EXPECT_EQ(m.stored(), 0u);
  EXPECT_EQ(m.costs[5], 1100);
  EXPECT_EQ(m.steps[13], 9);
  ASSERT_TRUE(m.push(1000, 20, 0, nullptr));
  EXPECT_EQ(m.stored(), 0u);
  ASSERT_TRUE(m.push(1000, 20, 10, nullptr));
  EXPECT_EQ(m.intervals, (std::vector<CostInterval>{{1100, 20, 30, 20}}));
  ASSERT_TRUE(m.push(1000, 20, 10, nullptr));  // equal cost: nothing changes
  EXPECT_EQ(m.intervals, (std::vector<CostInterval>{{1100, 20, 30, 20}}));
  ASSERT_TRUE(m.push(500, 24, 12, nullptr));
  // Cheaper over 24..35: the old interval keeps 20..24.
  EXPECT_EQ(m.intervals, (std::vector<CostInterval>{{1100, 20, 24, 20}, {600, 24, 36, 24}}));
  ASSERT_TRUE(m.update_at(22, false, nullptr));
  EXPECT_EQ(m.costs[22], 1100);
  EXPECT_EQ(m.steps[22], 3);
  ASSERT_TRUE(m.update_at(24, true, nullptr));  // drops the interval ending at 24
  EXPECT_EQ(m.stored(), 1u);
  EXPECT_EQ(m.costs[24], 600);

  // With 500 intervals stored the next piece is written directly.
  fresh(2000);
  for (std::uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(m.push(2 * i, 3 * i, 10, nullptr));
  const std::size_t stored = m.stored();
  ASSERT_GT(stored, 499u);
  ASSERT_TRUE(m.push(-1000, 1900, 20, nullptr));
  EXPECT_EQ(m.stored(), stored);
  EXPECT_EQ(m.costs[1919], -900);
  EXPECT_EQ(m.steps[1919], 20);
}

TEST(WebPLosslessGroups, Clustering) {
  EXPECT_EQ(histogram::min_cluster_count(80), 52u);
  EXPECT_EQ(histogram::min_cluster_count(100), 100u);
  EXPECT_EQ(histogram::min_cluster_count(20), 2u);

  HistogramWorkspace ws;
  Tokens t;
  for (std::uint32_t i = 0; i < 64; ++i) t.push_back(BackwardRef::literal(i * 0x01020304u));
  auto g = histogram::cluster(t, 8, 8, 0, 80, 31, ws, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 1u);
  EXPECT_EQ(ws.symbols, std::vector<std::uint16_t>{0});

  // Block 1 (x 4..7 of 4x4 blocks) gets no token: it takes block 0's group.
  const Tokens copy = {BackwardRef::literal(1), BackwardRef::copy(1, 31)};
  g = histogram::cluster(copy, 8, 4, 0, 80, 2, ws, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(ws.symbols.size(), 2u);
  EXPECT_EQ(ws.symbols[1], ws.symbols[0]);

  // Two very different halves stay two groups; each token's symbols are in
  // its group's counts.
  Tokens halves;
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      halves.push_back(BackwardRef::literal(y < 8 ? 0xFF000000u | (x * 7 + y) : 0x00FFFF00u ^ (x * 0x10301u * y)));
  g = histogram::cluster(halves, 16, 16, 0, 80, 3, ws, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 2u);
  EXPECT_EQ(ws.symbols[0], ws.symbols[1]);
  EXPECT_NE(ws.symbols[0], ws.symbols[2]);

  Histogram a, b;
  a.reset(0), b.reset(0);
  for (std::int64_t th : {0, -5}) EXPECT_FALSE(*histogram::combined_costs(a, b, th, nullptr));
  a.populations[1][7] = 3, b.populations[1][7] = 2;
  ASSERT_TRUE(a.analyse(nullptr));
  ASSERT_TRUE(b.analyse(nullptr));
  EXPECT_EQ(a.trivial[1], 7);
  EXPECT_FALSE(a.used[0]);
  auto m = *histogram::combined_costs(a, b, std::numeric_limits<std::int64_t>::max(), nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->costs[1], a.costs[1]);  // the same single symbol: cached cost
  EXPECT_EQ(m->costs[0], b.costs[0]);
  ASSERT_TRUE(a.add_assign(b, nullptr));
  EXPECT_EQ(a.trivial[1], 7);
  b.trivial[1] = 8;
  ASSERT_TRUE(a.add_assign(b, nullptr));
  EXPECT_EQ(a.trivial[1], -1);

  // An all-equal histogram image coarsens to the largest tiles.
  std::vector<std::uint16_t> image(tiles_for(1000, 3) * tiles_for(700, 3), 1);
  EXPECT_EQ(*cross_color::optimize_sampling(std::span(image), 1000, 700, 3, nullptr), 9u);

  // Starting tiles grow until the block count is within the cap.
  EXPECT_EQ(histogram_bits_for(512, 512, 3), 3u);
  EXPECT_EQ(histogram_bits_for(4096, 4096, 3), 6u);
  EXPECT_EQ(histogram_bits_for(16384, 16384, 5), 8u);
}

}  // namespace
}  // namespace kestrine::codecs::webp::native::webp_lossless_refs_test
