// The quantisers on crafted inputs, the octree bucket sort against a
// reference written from its description, and the onto-palette mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "quarne/color/quantize.h"
#include "quarne/image/materialize.h"
#include "quarne/image/palette.h"

namespace quarne::quantize {
namespace {

Bytes pixels(std::initializer_list<Rgb> colours) {
  Bytes out;
  for (const Rgb& c : colours) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes repeat(const Bytes& entry, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

TEST(MedianCut, TwoColoursAverageAndPadWithTheSecondLeaf) {
  const Bytes px = pixels({{10, 20, 30}, {200, 100, 0}, {10, 20, 30}});
  const auto q = median_cut_quantize_rgb(px, 256);
  // The upper box (red 200) is collected first.
  Bytes want = {200, 100, 0};
  const Bytes second = repeat({10, 20, 30}, 255);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(q.palette, want);
  EXPECT_EQ(q.indices, (Bytes{1, 0, 1}));
}

TEST(MedianCut, RoundedAverages) {
  // colors 1: the rounded mean; a leaf of 1 and 2 rounds up.
  EXPECT_EQ(median_cut_quantize_rgb(pixels({{1, 0, 0}, {2, 0, 9}}), 1).palette, (Bytes{2, 0, 5}));
  EXPECT_EQ(median_cut_quantize_rgb(pixels({{1, 0, 0}, {2, 0, 9}}), 1).indices, (Bytes{0, 0}));
  EXPECT_EQ(median_cut_quantize_rgb({}, 5).palette, (Bytes{0, 0, 0}));
}

TEST(MedianCut, EqualBoxesSplitInHeapOrder) {
  // The root splits at red 100 into two boxes of two pixels; the upper one,
  // added first, stays on top of its equal sibling and is split first.
  const Bytes px = pixels({{0, 0, 0}, {0, 0, 40}, {100, 0, 0}, {200, 0, 0}});
  EXPECT_EQ(median_cut_quantize_rgb(px, 3).palette, (Bytes{200, 0, 0, 100, 0, 0, 0, 0, 20}));
}

TEST(MedianCut, ManyColoursCoarsenKeysButAverageFullValues) {
  // 2^17 distinct colours force a key shift; two far groups keep full-value means.
  Bytes px;
  for (std::uint32_t i = 0; i < 65536 * 2; ++i) {
    const auto lo = static_cast<std::uint8_t>(i & 0x3F), mid = static_cast<std::uint8_t>((i >> 6) & 0x3F);
    const bool high = (i >> 12) & 1;
    px.insert(px.end(), {static_cast<std::uint8_t>(high ? 192 + lo : lo), mid,
                         static_cast<std::uint8_t>(i >> 13)});
  }
  const auto q = median_cut_quantize_rgb(px, 2);
  // The count median falls on the top red key of the lower group (62 and 63
  // under shift 1), which goes up: red (65536·223.5 + 2048·62.5) / 67584 →
  // 219 and 30.5 → 31 below; green 31.5 → 32, blue 7.5 → 8 on full values.
  EXPECT_EQ(q.palette, (Bytes{219, 32, 8, 31, 32, 8}));
}

TEST(MaxCoverage, FarthestPointOrderPaddedWithTheFirstPixel) {
  const Bytes px = pixels({{100, 100, 100}, {0, 0, 0}, {255, 255, 255}, {100, 100, 100}});
  const auto q = maxcoverage_quantize_rgb(px, 8, 0);
  // Mean (114, 114, 114): white is farthest, then black, then grey; then the first pixel.
  Bytes want = {255, 255, 255, 0, 0, 0, 100, 100, 100};
  const Bytes pad = repeat({100, 100, 100}, 5);
  want.insert(want.end(), pad.begin(), pad.end());
  EXPECT_EQ(q.palette, want);
  EXPECT_EQ(q.indices, (Bytes{2, 1, 0, 2}));
}

TEST(MaxCoverage, MeanRoundsHalfUp) {
  // Red 0 and 1 average to 1: (0,0,0) is then the farther colour and comes first.
  EXPECT_EQ(maxcoverage_quantize_rgb(pixels({{1, 0, 0}, {0, 0, 0}}), 2, 0).palette,
            (Bytes{0, 0, 0, 1, 0, 0}));
}

TEST(KMeans, MovesEmptiesAndTies) {
  // Entry 1 starts far off: the first recomputation empties nothing, the pass
  // moves pixel 2 to its nearer entry, and entry 2 (no pixels) becomes black.
  const Bytes px = pixels({{10, 10, 10}, {12, 10, 10}, {100, 100, 100}});
  std::vector<Rgb> palette = {{0, 0, 0}, {90, 90, 90}, {50, 50, 50}};
  std::vector<std::uint32_t> idx = {0, 0, 1};
  kmeans_refine(px, palette, idx, 0);
  EXPECT_EQ(palette, (std::vector<Rgb>{{11, 10, 10}, {100, 100, 100}, {0, 0, 0}}));
  EXPECT_EQ(idx, (std::vector<std::uint32_t>{0, 0, 1}));
  // A pixel exactly between two entries keeps its own.
  std::vector<Rgb> tie = {{0, 0, 0}, {20, 0, 0}};
  std::vector<std::uint32_t> at = {1, 0, 1};
  kmeans_refine(pixels({{10, 0, 0}, {0, 0, 0}, {20, 0, 0}}), tie, at, 0);
  EXPECT_EQ(at[0], 1u);
}

TEST(Octree, OneColourIsTheTopCoarseCell) {
  const Bytes px = pixels({{250, 0, 0}, {240, 0, 0}, {0, 0, 250}});
  auto q = quantize_octree_rgb(px, 3, 1, 1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->palette, (Bytes{245, 0, 0, 0}));
  EXPECT_EQ(q->indices, (Bytes{0, 0, 0}));
}

TEST(Octree, AlphaHandling) {
  std::mt19937 rng(3);
  Bytes rgba(4 * 300), rgb;
  for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < 300; ++i) rgb.insert(rgb.end(), &rgba[4 * i], &rgba[4 * i + 3]);
  auto a = quantize_octree_rgba(rgba, 20, 15, 40, false);
  auto b = quantize_octree_rgb(rgb, 20, 15, 40);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->indices, b->indices);
  EXPECT_EQ(a->palette, b->palette);
  // Transparent pixels of any colour count as the first transparent one.
  const Bytes t = {9, 9, 9, 255, 200, 0, 0, 0, 0, 200, 0, 0};
  auto c = quantize_octree_rgba(t, 3, 1, 2, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->indices[1], c->indices[2]);
  EXPECT_EQ(Bytes(c->palette.begin(), c->palette.begin() + 4), (Bytes{200, 0, 0, 0}));
  // One byte short.
  auto bad = quantize_octree_rgba(Bytes(11), 3, 1, 2, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "FASTOCTREE RGBA input buffer shape mismatch");
  EXPECT_EQ(quantize_octree_rgb(Bytes(8), 3, 1, 2).error().message,
            "FASTOCTREE RGB input buffer shape mismatch");
}

// The bucket sort as its description gives it, on bare counts.
void reference_sort(std::vector<std::pair<std::uint32_t, std::uint32_t>>& a, std::size_t lo, std::size_t n) {
  const auto c = [&](std::size_t i) { return a[i].first; };
  const auto insertion = [&](std::size_t from, std::size_t len, std::size_t budget) {
    std::size_t swaps = 0;
    for (std::size_t i = 1; i < len; ++i)
      for (std::size_t j = from + i; j > from && c(j) > c(j - 1); --j) {
        std::swap(a[j - 1], a[j]);
        if (++swaps > budget) return false;
      }
    return true;
  };
  const auto med3 = [&](std::size_t i, std::size_t j, std::size_t k) {
    if (c(j) < c(i)) return c(k) < c(j) ? j : c(k) < c(i) ? k : i;
    return c(k) > c(j) ? j : c(k) < c(i) ? i : k;
  };
  while (true) {
    if (n < 8) {
      insertion(lo, n, SIZE_MAX);
      return;
    }
    std::size_t mid = lo + n / 2, hi = lo + n - 1, pl = lo, pm = mid, pn = hi;
    if (n > 40) {
      const std::size_t d = n / 8;
      pl = med3(lo, lo + d, lo + 2 * d);
      pm = med3(mid - d, mid, mid + d);
      pn = med3(hi - 2 * d, hi - d, hi);
    }
    pm = med3(pl, pm, pn);
    std::swap(a[lo], a[pm]);
    const std::uint32_t pivot = c(lo);
    std::ptrdiff_t pa = lo + 1, pb = lo + 1, pc = hi, pd = hi;
    bool swapped = false;
    while (true) {
      while (pb <= pc && c(pb) >= pivot) {
        if (c(pb) == pivot) std::swap(a[pa++], a[pb]), swapped = true;
        ++pb;
      }
      while (pb <= pc && c(pc) <= pivot) {
        if (c(pc) == pivot) std::swap(a[pc], a[pd--]), swapped = true;
        --pc;
      }
      if (pb > pc) break;
      std::swap(a[pb++], a[pc--]);
      swapped = true;
    }
    const std::ptrdiff_t end = lo + n;
    std::ptrdiff_t s = std::min<std::ptrdiff_t>(pa - lo, pb - pa);
    for (std::ptrdiff_t k = 0; k < s; ++k) std::swap(a[lo + k], a[pb - s + k]);
    s = std::min<std::ptrdiff_t>(pd - pc, end - pd - 1);
    for (std::ptrdiff_t k = 0; k < s; ++k) std::swap(a[pb + k], a[end - s + k]);
    if (!swapped && insertion(lo, n, n / 4 + 1)) return;
    const std::size_t d1 = pb - pa, d2 = pd - pc;
    if (d1 <= d2) {
      if (d1 > 1) reference_sort(a, lo, d1);
      if (d2 <= 1) return;
      lo = end - d2;
      n = d2;
    } else {
      if (d2 > 1) reference_sort(a, end - d2, d2);
      if (d1 <= 1) return;
      n = d1;
    }
  }
}

TEST(Octree, BucketSortFollowsItsDescription) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint32_t>> cases = {
      {3, 1, 3, 2, 1},                                   // n < 8
      {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4},           // equal runs
      std::vector<std::uint32_t>(64, 7),                 // all equal, n > 40
  };
  // Already descending: a swap-free partition whose insertion sort finishes,
  // and one with a few displaced counts that abandons it.
  std::vector<std::uint32_t> desc(50);
  std::iota(desc.rbegin(), desc.rend(), 1);
  cases.push_back(desc);
  std::swap(desc[1], desc[45]);
  std::swap(desc[2], desc[44]);
  cases.push_back(desc);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::uint32_t> v(8 + rng() % 300);
    for (auto& x : v) x = rng() % (k % 2 ? 4 : 1000);
    cases.push_back(v);
  }
  for (const auto& counts : cases) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ref(counts.size());
    for (std::uint32_t i = 0; i < counts.size(); ++i) ref[i] = {counts[i], i};
    reference_sort(ref, 0, ref.size());
    std::vector<std::uint32_t> want(ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) want[i] = ref[i].second;
    EXPECT_EQ(octree_sort_permutation(counts), want) << counts.size();
  }
}

Image rgb_image(std::uint32_t w, std::uint32_t h, const Bytes& bytes) {
  return Image::from_dynamic(raster::DynamicImage(*raster::Rgb8Buffer::from_raw(w, h, raster::ByteSamples(bytes.begin(), bytes.end()))));
}

Image palette_image(Bytes palette, Bytes alpha) {
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(*raster::Luma8Buffer::from_raw(1, 1, raster::ByteSamples(1)));
  d.palette = std::move(palette);
  d.palette_alpha = std::move(alpha);
  d.index_pixels = pipeline_mode_cache();
  return out;
}

TEST(OntoPalette, SearchesTheFirst256AndCarriesAll) {
  Bytes pal = repeat({255, 255, 255}, 256);
  pal.insert(pal.end(), {0, 0, 0});  // entry 256: never searched
  pal.insert(pal.end(), 3 * 43, 7);
  auto out = quantize_to_palette(rgb_image(2, 1, {0, 0, 0, 250, 250, 250}), palette_image(pal, {}), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->palette(), pal);
  auto px = materialized_shared_for_ops(*out);
  ASSERT_TRUE(px);
  EXPECT_EQ(Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end()), (Bytes{0, 0}));
  auto empty = quantize_to_palette(rgb_image(0, 5, {}), palette_image(pal, {}), false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "image dimensions cannot be zero: 0×5");
}

TEST(ApplyTransparency, PendingEntriesPastThePaletteChangeNothing) {
  for (const Bytes& table : {Bytes(20, 255), Bytes(20, 9)}) {
    Bytes t = table;
    if (t[0] == 255) t.push_back(0);  // index 20 transparent
    Image im = palette_image(Bytes(48, 1), {});
    kestrine::ImageInfo info;
    info.palette = kestrine::ImagePalette{Bytes(48, 1), t};
    std::get<PalettedData>(im.variant_mut()).info = info;
    auto r = image::apply_transparency(im);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "list assignment index out of range");
    EXPECT_EQ(im.palette_alpha().value_or(Bytes{}), Bytes{});
  }
}

}  // namespace
}  // namespace quarne::quantize
