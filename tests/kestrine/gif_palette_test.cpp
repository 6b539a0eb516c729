#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrine/codecs/gif/palette.h"

namespace kestrine::codecs::gif::gif_palette_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Buckets labelled a, b, c, ... through sum_r.
std::vector<OctreeBucket> labelled(const std::vector<std::uint32_t>& keys) {
  std::vector<OctreeBucket> v(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    v[i].count = keys[i];
    v[i].sum_r = 'a' + i;
  }
  return v;
}

std::string labels(const std::vector<OctreeBucket>& v) {
  std::string s;
  for (const auto& b : v) s += static_cast<char>(b.sum_r);
  return s;
}

TEST(GifBucketOrder, FixedExchangeOrder) {
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
      {{5, 5, 5, 5, 5, 5, 5}, "abcdefg"},
      {{5, 5, 5, 5, 5, 5, 5, 5}, "hbcdefga"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "hgfedcba"},
      {{3, 1, 3, 1, 3, 1, 3, 1}, "acegh" "bfd"},
      {{2, 2, 1, 1, 2, 2, 1, 1, 2, 2}, "jbefiacdgh"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 9}, "ibcdafghe"},
      {{}, ""},
      {{4}, "a"},
  };
  for (const auto& [keys, want] : cases) {
    auto v = labelled(keys);
    pivot_qsort_buckets(v);
    EXPECT_EQ(labels(v), want);
    auto w = labelled(keys);
    std::uint64_t counter = 0;
    ASSERT_TRUE(pivot_qsort_buckets_with_token(w, WorkToken::unlimited(), counter));
    EXPECT_EQ(labels(w), want);
  }
}

TEST(GifBucketOrder, LongListsSortDescendingAndTokenStops) {
  std::vector<std::uint32_t> keys(8192);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint32_t>((i * 2654435761u) % 97);
  auto v = labelled(keys);
  pivot_qsort_buckets(v);
  for (std::size_t i = 1; i < v.size(); ++i) ASSERT_GE(v[i - 1].count, v[i].count);
  auto w = labelled(keys);
  std::uint64_t counter = 0;
  auto r = pivot_qsort_buckets_with_token(w, WorkToken::limited(3, ResourceLimit::EncodeWorkUnits), counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
}

std::vector<std::vector<std::uint32_t>> leaves(const std::vector<Rgb>& colors,
                                               const std::vector<std::uint32_t>& counts, std::size_t k) {
  auto r = quarne_median_cut_leaves(colors, counts, k, nullptr);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<std::vector<std::uint32_t>>{};
}

TEST(GifMedianCut, BucketCount) {
  const std::pair<std::size_t, std::uint32_t> cases[] = {{0, 11}, {33, 11}, {34, 23}, {69, 23}, {70, 49},
                                                         {297, 99}, {300, 199}, {1204, 803}};
  for (auto [n, s] : cases) EXPECT_EQ(*median_cut_bucket_count(n, nullptr), s) << n;
}

TEST(GifMedianCut, CutsAndLeafOrder) {
  using L = std::vector<std::vector<std::uint32_t>>;
  const std::vector<Rgb> reds = {{40, 0, 0}, {30, 0, 0}, {20, 0, 0}, {10, 0, 0}};
  EXPECT_EQ(leaves(reds, {1, 1, 1, 1}, 2), (L{{0, 1, 2}, {3}}));
  EXPECT_EQ(leaves(reds, {1, 1, 1, 1}, 4), (L{{0}, {1}, {2}, {3}}));
  const std::vector<Rgb> three = {{30, 0, 0}, {20, 0, 0}, {10, 0, 0}};
  EXPECT_EQ(leaves(three, {1, 1, 5}, 2), (L{{0, 1}, {2}}));
  // Limits 0 and 1 keep one leaf, largest red first; no colours, one empty leaf.
  const std::vector<Rgb> mixed = {{5, 9, 9}, {200, 0, 0}, {90, 3, 1}};
  EXPECT_EQ(leaves(mixed, {1, 1, 1}, 0), (L{{1, 2, 0}}));
  EXPECT_EQ(leaves(mixed, {1, 0, 1}, 1), (L{{1, 2, 0}}));
  EXPECT_EQ(leaves({}, {}, 0), (L{{}}));
  // Weighted ranges 77 x 150 and 150 x 77 tie: red is cut.
  EXPECT_EQ(leaves({{0, 77, 0}, {150, 0, 0}}, {1, 1}, 2), (L{{1}, {0}}));
  // Only blue differs: cut on blue, high side first.
  EXPECT_EQ(leaves({{1, 1, 3}, {1, 1, 200}}, {1, 1}, 2), (L{{1}, {0}}));
  // Every colour in exactly one leaf, zero counts included.
  std::vector<Rgb> many;
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 300; ++i) {
    many.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11), static_cast<std::uint8_t>(i)});
    counts.push_back(static_cast<std::uint32_t>(i % 5));
  }
  auto cut = leaves(many, counts, 256);
  EXPECT_EQ(cut.size(), 256u);
  std::vector<int> seen(300);
  for (const auto& leaf : cut) {
    EXPECT_FALSE(leaf.empty());
    for (auto x : leaf) ++seen[x];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 300);
}

TEST(GifMedianCut, TokenChecksBeforeTheCuts) {
  std::vector<Rgb> colors;
  for (int i = 0; i < 1025; ++i)
    colors.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0});
  const std::vector<std::uint32_t> counts(1025, 1);
  const WorkToken six = WorkToken::limited(6, ResourceLimit::EncodeWorkUnits);
  EXPECT_TRUE(quarne_median_cut_leaves(colors, counts, 1, &six));
  const WorkToken five = WorkToken::limited(5, ResourceLimit::EncodeWorkUnits);
  EXPECT_EQ(quarne_median_cut_leaves(colors, counts, 1, &five).error().kind,
            CodecError::Kind::WorkBudgetExceeded);
}

std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return r | (g << 8) | (b << 16) | (std::uint32_t{a} << 24);
}

TEST(GifOctree, SingleColourAndEmptyImage) {
  const std::vector<std::uint32_t> px(10, rgba(12, 200, 7, 255));
  auto r = quantize_rgba_octree(px, nullptr);
  ASSERT_TRUE(r);
  std::vector<std::uint32_t> colors(256, 0);
  colors[0] = px[0];
  EXPECT_EQ(r->colors, colors);
  EXPECT_EQ(r->indices, Bytes(10, 0));
  auto none = quantize_rgba_octree({}, nullptr);
  EXPECT_EQ(none->colors, std::vector<std::uint32_t>(256, 0));
  EXPECT_TRUE(none->indices.empty());
}

TEST(GifOctree, SharedFineCellsAverageDown) {
  // Red 0 and 31 share a cell (3 red bits), as do alpha 0 and 31.
  auto r = quantize_rgba_octree(std::vector{rgba(0, 5, 5, 255), rgba(31, 5, 5, 255), rgba(31, 5, 5, 255)}, nullptr);
  EXPECT_EQ(r->colors[0], rgba(20, 5, 5, 255));
  auto a = quantize_rgba_octree(std::vector{rgba(9, 9, 9, 0), rgba(9, 9, 9, 31)}, nullptr);
  EXPECT_EQ(a->colors[0], rgba(9, 9, 9, 15));
  EXPECT_EQ(a->indices, (Bytes{0, 0}));
}

TEST(GifOctree, TokenGivesTheSameResult) {
  std::vector<std::uint32_t> px;
  for (std::uint32_t i = 0; i < 5000; ++i) px.push_back(i * 2654435761u);
  auto plain = quantize_rgba_octree(px, nullptr);
  const WorkToken t = WorkToken::unlimited();
  auto tokened = quantize_rgba_octree(px, &t);
  ASSERT_TRUE(plain && tokened);
  EXPECT_EQ(plain->colors, tokened->colors);
  EXPECT_EQ(plain->indices, tokened->indices);
  // More than 256 cells: coarse remainder colours come first.
  std::set<std::uint8_t> used(plain->indices.begin(), plain->indices.end());
  EXPECT_GT(used.size(), 200u);
}

TEST(GifNearest, EveryPixelTakesANearestEntry) {
  // 256 well separated colours and 44 one step away from some of them;
  // the bounded search still finds a nearest entry of the whole palette.
  Bytes px;
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t c[3] = {static_cast<std::uint8_t>((i % 8) * 32), static_cast<std::uint8_t>((i / 8 % 8) * 32),
                               static_cast<std::uint8_t>((i / 64) * 64)};
    for (int rep = 0; rep < 1 + i % 3; ++rep) px.insert(px.end(), c, c + 3);
    if (i < 44) px.insert(px.end(), {static_cast<std::uint8_t>(c[0] + 1), c[1], c[2]});
  }
  auto q = quantize_rgb_nearest(px, nullptr);
  ASSERT_TRUE(q);
  const std::size_t entries = q->palette.size() / 3;
  EXPECT_LE(entries, 256u);
  EXPECT_GT(entries, 200u);
  auto dist = [&](std::size_t k, std::size_t e) {
    int d = 0;
    for (int c = 0; c < 3; ++c) {
      const int t = int{q->palette[3 * e + c]} - int{px[3 * k + c]};
      d += t * t;
    }
    return d;
  };
  std::vector<bool> used(entries);
  for (std::size_t k = 0; k < px.size() / 3; ++k) {
    const std::uint8_t chosen = q->indices[k];
    ASSERT_LT(chosen, entries);
    used[chosen] = true;
    int best = dist(k, 0);
    for (std::size_t e = 1; e < entries; ++e) best = std::min(best, dist(k, e));
    EXPECT_EQ(dist(k, chosen), best) << k;
  }
  // Entries no colour chose are gone.
  EXPECT_EQ(std::count(used.begin(), used.end(), true), static_cast<long>(entries));
  const WorkToken t = WorkToken::unlimited();
  auto again = quantize_rgb_nearest(px, &t);
  EXPECT_EQ(again->palette, q->palette);
  EXPECT_EQ(again->indices, q->indices);
}

}  // namespace
}  // namespace kestrine::codecs::gif::gif_palette_test
