// Lossless WebP writing with transforms: the fixed-point estimates, the
// transform choice, the transforms and their tile images, the stream's
// transform layout, and round trips through our decoder and dwebp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "decoded_image_util.h"
#include "kestrine/codecs/webp/decode.h"
#include "kestrine/codecs/webp/encode/entry.h"
#include "kestrine/codecs/webp/encode/prepare.h"
#include "kestrine/codecs/webp/encode/transform_choice.h"
#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/native/encoder.h"
#include "kestrine/codecs/webp/native/encoder/cross_color.h"
#include "kestrine/codecs/webp/native/encoder/entropy.h"
#include "kestrine/codecs/webp/native/encoder/palette.h"
#include "kestrine/codecs/webp/native/encoder/predictor.h"
#include "kestrine/codecs/webp/native/encoder/sampling.h"
#include "kestrine/codecs/webp/predictors.h"
#include "file_util.h"

namespace kestrine::codecs::webp::webp_lossless_encode_test {
namespace {

using file_test::have;
using file_test::read_file;

namespace fs = std::filesystem;
using namespace native;
using Words = std::vector<std::uint32_t>;
using Counts = std::array<std::uint32_t, 256>;

// Packs without masking: a value above 255 would spill into the next channel, so callers keep
// their values in range.
std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return a << 24 | r << 16 | g << 8 | b;
}

// Bits outside mask are cleared and bits in set are forced on, so mask 0x00FF00FF with set
// 0xFF000000 gives opaque pixels without green. The same seed gives the same words on each run,
// since the standard fixes this engine's sequence.
Words noise_words(std::size_t n, unsigned seed, std::uint32_t mask = 0xFFFFFFFF, std::uint32_t set = 0) {
  std::mt19937 rng(seed);
  Words w(n);
  for (auto& v : w) v = (static_cast<std::uint32_t>(rng()) & mask) | set;
  return w;
}

// --- estimates ----------------------------------------------------------

TEST(WebPLosslessEstimates, FixedPointValues) {
  // The results have 23 fraction bits: 2 * log2(2) = 2 becomes 2 * 8388608 = 16777216, and 256 * 8
  // = 2048 becomes 17179869184. Zero is defined as 0, although its logarithm does not exist.
  const std::pair<std::uint32_t, std::uint64_t> xlog2x[] = {
      {0, 0}, {1, 0}, {2, 16777216}, {3, 39886887}, {256, 17179869184}, {257, 17259080251}, {1000, 83599058000}};
  for (auto [v, want] : xlog2x) EXPECT_EQ(xlog2x_fixed(v), want) << v;
  // Past 65535 the value follows v * ln(v) / ln(2) closely.
  EXPECT_NEAR(static_cast<double>(xlog2x_fixed(1u << 20)), 20.0 * (1 << 20) * 8388608.0, 1e6);

  // The wanted numbers are, in order, the entropy, the total count, the used bins and the largest
  // count. A lone bin of 5 has entropy 0; two bins of 1 have 2 * log2(2) = 2 bits, which is
  // 16777216.
  struct Case {
    std::vector<std::pair<std::size_t, std::uint32_t>> bins;
    PopulationEntropy want;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{{7, 5}}, {0, 5, 1, 5}},
      {{{0, 1}, {1, 1}}, {16777216, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    Counts h{};
    for (auto [i, v] : c.bins) h[i] = v;
    EXPECT_EQ(histogram::entropy_unrefined(h), c.want);
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*histogram::entropy_unrefined_with_checkpoint(h, &t), c.want);
    EXPECT_EQ(t.cells->steps, 3u);  // after indices 64, 128 and 192
  }

  Counts zero{}, one{};
  // A single count in bin 0 earns a tenth of a bit: 8388608 / 10 = 838860.8, rounded to 838861 and
  // negative.
  one[0] = 1;
  EXPECT_EQ(near_zero_bonus(zero, 1, 94), 0);
  EXPECT_EQ(near_zero_bonus(one, 1, 94), -838861);

  // An empty tile costs what the accumulated population costs alone.
  Counts acc{};
  acc[3] = 300;
  // Lies past 65535, so the sum below draws on both ranges of xlog2x_fixed.
  acc[200] = 70000;
  acc[9] = 1;
  EXPECT_EQ(cross_color::combined_shannon_entropy(zero, acc),
            xlog2x_fixed(70301) - xlog2x_fixed(300) - xlog2x_fixed(70000) - xlog2x_fixed(1));
  // The forms with precomputed accumulated terms, over a tile's listed
  // bins or its own terms and bins, give the same values; terms kept up to
  // date bin by bin equal fresh ones.
  std::mt19937 rng(6);
  // These three outlive a round on purpose. The listed counts are cleared and reused, which shows
  // up leftovers from the previous tile, while kept and grown build up over all 50 rounds.
  cross_color::TileCounts listed;
  cross_color::AccumulatedTerms kept;
  Counts grown{};
  for (int round = 0; round < 50; ++round) {
    Counts tile{}, big{};
    listed.clear();
    for (int i = 0; i < 256; ++i) {
      // About one bin in three is used. Counts stay below 40 in the first 25 rounds and reach up
      // to 69999 afterwards, so small and large estimates both occur.
      tile[i] = rng() % 3 ? 0 : rng() % (round < 25 ? 40 : 70000);
      big[i] = rng() % 2 ? 0 : rng() % 3000000;
    }
    std::vector<cross_color::BinCount> bins;
    cross_color::TileTerms own;
    for (int i = 255; i >= 0; --i)  // an order of first use other than the bins'
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(tile[i], 300); ++k) listed.add(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 256; ++i) {
      // Large counts are written directly to save time. The 300 adds above have already put the
      // bin on the used list, so overwriting its count leaves that list right.
      if (tile[i] > 300) listed.counts[i] = tile[i];
      if (tile[i] == 0) continue;
      bins.push_back({static_cast<std::uint32_t>(i), tile[i]});
      own.sum += tile[i];
      own.xlog2x_total += xlog2x_fixed(tile[i]);
    }
    // Confirms that the shortcut above rebuilt the tile before any entropy is compared.
    ASSERT_EQ(listed.counts, tile);
    const auto terms = cross_color::accumulated_terms(big);
    const std::uint64_t want = cross_color::combined_shannon_entropy(tile, big);
    EXPECT_EQ(cross_color::combined_shannon_entropy(listed, big, terms), want);
    EXPECT_EQ(cross_color::combined_shannon_entropy(own, bins, big, terms), want);

    // Adds the tile to grown and to its running terms together, one bin at a time, so the terms
    // can be compared with ones computed afresh from grown.
    for (const auto& b : bins) cross_color::accumulate(grown, kept, b.bin, b.count);
    const auto fresh = cross_color::accumulated_terms(grown);
    EXPECT_EQ(kept.sum, fresh.sum);
    EXPECT_EQ(kept.xlog2x_total, fresh.xlog2x_total);
    EXPECT_EQ(kept.xlog2x, fresh.xlog2x);
  }
  // Clearing empties only the listed bins and leaves every count 0; the
  // spare slot takes a 257th add once all bins are used.
  listed.clear();
  for (int i = 0; i < 256; ++i) listed.add(static_cast<std::uint8_t>(i));
  listed.add(7);
  EXPECT_EQ(listed.used_count, 256u);
  EXPECT_EQ(listed.counts[7], 2u);
  listed.clear();
  EXPECT_EQ(listed.counts, Counts{});
  EXPECT_EQ(listed.used_count, 0u);
}

// --- transform choice ---------------------------------------------------

using encode::choose_transform;
using encode::TransformChoice;

// Chooses with and without a work token and requires the same answer, so each choice made through
// here also covers the counting path. The colour count is taken on trust from the caller: the
// tests pass 257 for images with fewer colours to rule out colour indexing.
TransformChoice choice_for(const Words& px, std::uint32_t w, std::uint32_t h, std::size_t colours) {
  const auto bits = encode::transform_block_bits(colours);
  auto plain = choose_transform(px, w, h, colours, bits, nullptr);
  WorkToken t = WorkToken::unlimited();
  auto counted = choose_transform(px, w, h, colours, bits, &t);
  EXPECT_EQ(*plain, *counted);
  return *plain;
}

TEST(WebPLosslessChoice, CostsAndTies) {
  // Up to 256 colours the blocks are 32 pixels wide, and from 257 on they are 8.
  EXPECT_EQ(encode::transform_block_bits(256), 5);
  EXPECT_EQ(encode::transform_block_bits(257), 3);

  // Green 0 everywhere: direct and subtract green cost the same, and the
  // tie keeps direct.
  const Words no_green = noise_words(64 * 64, 1, 0x00FF00FF, 0xFF000000);
  EXPECT_EQ(choice_for(no_green, 64, 64, 257), (TransformChoice{0, false}));

  // Grey noise in one long row (many predictor tiles to pay for):
  // subtract green, which leaves red and blue 0.
  Words grey = noise_words(4096, 2, 0xFF);
  for (auto& v : grey) v = argb(255, v, v, v);
  EXPECT_EQ(choice_for(grey, 4096, 1, 256), (TransformChoice{2, true}));

  // 256 colours in random order: colour indexing wins when allowed, never
  // with more colours.
  Words pal = noise_words(256, 3, 0x00FFFFFF, 0xFF000000);
  Words many(128 * 128);
  std::mt19937 rng(4);
  for (auto& v : many) v = pal[rng() % 256];
  EXPECT_EQ(choice_for(many, 128, 128, 256).mode, COLOR_INDEXING);
  EXPECT_NE(choice_for(many, 128, 128, 257).mode, COLOR_INDEXING);

  // Two used bins cost 99% of one bit per count, whatever their entropy.
  for (auto [a, b] : {std::pair{5u, 7u}, {1u, 1000u}}) {
    Counts h{};
    h[3] = a;
    h[9] = b;
    const std::uint64_t s = a + b, e = histogram::entropy_unrefined(h).entropy;
    // The 50 rounds the division by 100 to nearest. For counts 5 and 7, s is 12: 99% gives 11.88
    // bits, and 1% of the entropy of about 11.76 brings it close to 12.
    EXPECT_EQ(encode::refined_cost(h), (99 * s * FIXED_ONE + e + 50) / 100);
  }
}

TEST(WebPLosslessChoice, HistogramsSkipRepeats) {
  // Every row repeats the first: only the first row counts.
  const std::uint32_t w = 9;
  const Words row = noise_words(w, 5);
  Words stripes;
  for (int y = 0; y < 7; ++y) stripes.insert(stripes.end(), row.begin(), row.end());
  encode::AnalysisHistograms all{}, first{};
  ASSERT_TRUE(encode::analysis_histograms(all, stripes, w, 7, nullptr));
  ASSERT_TRUE(encode::analysis_histograms(first, row, w, 1, nullptr));
  EXPECT_EQ(all, first);

  // The difference is taken from the scan-order predecessor even when that
  // pixel was skipped: a, b, b, c counts b - a and c - b once each.
  const Words seq = {argb(1, 0, 0, 0), argb(1, 0, 5, 0), argb(1, 0, 5, 0), argb(1, 0, 9, 0)};
  // The greens run 0, 5, 5, 9, so the counted differences are 5 and 9 - 5 = 4, while the plain
  // green histogram h[2] receives 5 and 9.
  encode::AnalysisHistograms h{};
  ASSERT_TRUE(encode::analysis_histograms(h, seq, 4, 1, nullptr));
  EXPECT_EQ(h[3][5], 1u);  // green of the difference
  EXPECT_EQ(h[3][4], 1u);
  EXPECT_EQ(h[2][5] + h[2][9], 2u);
  EXPECT_EQ(h[2][0], 0u);  // the first pixel is always skipped
}

// --- sampling -----------------------------------------------------------

TEST(WebPLosslessSampling, CoarserTiles) {
  // A case gives the image size, the starting tile size as a power of two, the value of the tile
  // at (x, y), and the tile size expected after merging.
  struct Case {
    std::uint32_t width, height;
    unsigned bits;
    std::function<std::uint32_t(std::uint32_t, std::uint32_t)> entry;
    unsigned want_bits;
  };
  // One step up merges 2 x 2 tiles, so groups of two go from 3 to 4 and groups of four from 3 to
  // 5. Tiles are square, so repeating rows alone are not enough to merge. 9 is the ceiling,
  // because the format stores the size as 2 plus a 3-bit number.
  const Case cases[] = {
      {20, 20, 5, [](auto, auto) { return 7u; }, 9},                       // one tile
      {1500, 600, 5, [](auto, auto) { return 7u; }, 9},                    // all equal
      {64, 64, 3, [](auto x, auto y) { return x / 2 + 100 * (y / 2); }, 4},  // 2x2 groups
      {64, 64, 3, [](auto x, auto) { return x; }, 3},                      // rows repeat, columns differ
      {40, 24, 3, [](auto x, auto y) { return x / 4 + 100 * (y / 4); }, 5},  // cut groups at the edges
  };
  for (const auto& c : cases) {
    const std::uint32_t tw = tiles_for(c.width, c.bits), th = tiles_for(c.height, c.bits);
    Words image;
    // Row by row, the order in which the pixel check below looks entries up.
    for (std::uint32_t y = 0; y < th; ++y)
      for (std::uint32_t x = 0; x < tw; ++x) image.push_back(c.entry(x, y));
    const Words before = image;
    WorkToken t = WorkToken::unlimited();
    Words counted = image;
    const unsigned bits = *cross_color::optimize_sampling(image, c.width, c.height, c.bits, nullptr);
    EXPECT_EQ(*cross_color::optimize_sampling(counted, c.width, c.height, c.bits, &t), bits);
    EXPECT_EQ(bits, c.want_bits) << c.width << "x" << c.height;
    EXPECT_EQ(counted, image);
    // Every pixel keeps its entry.
    const std::uint32_t nw = tiles_for(c.width, bits);
    // Steps of 3 save time and still land in each tile, as the narrowest is 8 pixels wide.
    for (std::uint32_t y = 0; y < c.height; y += 3)
      for (std::uint32_t x = 0; x < c.width; x += 3)
        ASSERT_EQ(image[(y >> bits) * nw + (x >> bits)], before[(y >> c.bits) * tw + (x >> c.bits)]);
    if (bits == c.bits) {
      EXPECT_EQ(image, before);
    }
  }
  // Partial blocks count as whole ones: 1500 pixels need 3 blocks of 512 and 600 need 2, hence 3 *
  // 2 = 6.
  EXPECT_EQ(tiles_for(1500, 9) * tiles_for(600, 9), 6u);
}

// --- predictor and cross colour -----------------------------------------

// Rebuilds pixels from residuals the way a decoder does.
Words undo_prediction(const Words& res, std::uint32_t w, std::uint32_t h, const Words& modes, unsigned bits) {
  Words out(res.size());
  const std::uint32_t tw = tiles_for(w, bits);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      // The first pixel is predicted as opaque black, the rest of the top row from the left and
      // the left column from above, whatever the tile's mode. Elsewhere the mode is the green byte
      // of the entry. At the end of a row, out[i - w + 1] is the first pixel of the current row,
      // which is already rebuilt.
      std::uint32_t pred;
      if (y == 0) pred = x == 0 ? 0xFF000000u : out[i - 1];
      else if (x == 0) pred = out[i - w];
      else pred = predict((modes[(y >> bits) * tw + (x >> bits)] >> 8) & 255, out[i - 1], out[i - w - 1], out[i - w],
                          out[i - w + 1]);
      out[i] = add_px(res[i], pred);
    }
  return out;
}

// Equal where alpha > 0; alpha equal everywhere.
void expect_visible_equal(const Words& got, const Words& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(want[i] >> 24 ? got[i] : got[i] >> 24, want[i] >> 24 ? want[i] : want[i] >> 24) << i;
}

TEST(WebPLosslessPredictor, ChoosesAndApplies) {
  struct Case {
    std::uint32_t w, h;
    Words px;
  };
  // Colours keep their top two bits only, while alpha is free.
  Words rgba_noise = noise_words(70 * 40, 8, 0xFFC0C0C0);
  // Clears alpha and leaves the colour bits, so the encoder meets transparent pixels whose colour
  // it may rewrite.
  for (std::size_t i = 0; i < rgba_noise.size(); i += 3) rgba_noise[i] &= 0x00FFFFFF;  // transparent
  Words smooth(70 * 40);
  for (std::uint32_t i = 0; i < smooth.size(); ++i) smooth[i] = argb(255, i % 70, (i / 70) * 3, (i % 70 + i / 70) & 255);
  // The last two shapes have one column and one row, where no pixel uses a tile's mode.
  const Case cases[] = {{70, 40, rgba_noise}, {70, 40, smooth}, {1, 33, noise_words(33, 9)}, {9, 1, noise_words(9, 10)}};
  for (const auto& c : cases) {
    PredictorScratch s;
    Words px = c.px;
    // Replaces px with residuals and fills s.modes; the returned size may be coarser than the 3
    // passed in, and undo_prediction needs that value.
    const unsigned bits = *predictor::select_and_apply(px, c.w, c.h, 3, s, nullptr);
    expect_visible_equal(undo_prediction(px, c.w, c.h, s.modes, bits), c.px);
    PredictorScratch s2;
    Words counted = c.px;
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*predictor::select_and_apply(counted, c.w, c.h, 3, s2, &t), bits);
    EXPECT_EQ(counted, px);
    EXPECT_EQ(s2.modes, s.modes);
  }
}

TEST(WebPLosslessPredictor, EdgesOfTheImage) {
  // One row: predictions come from the left only, so every predictor costs
  // the same; the first tile takes predictor 0 and the rest follow it.
  const Words row = noise_words(100, 11);
  Words px = row;
  PredictorScratch s;
  EXPECT_EQ(*predictor::select_and_apply(px, 100, 1, 3, s, nullptr), 9u);
  // Green holds the predictor, here 0, and alpha is 255. At 512 pixels per tile one entry covers
  // the row.
  EXPECT_EQ(s.modes, Words{0xFF000000u});
  for (std::size_t x = 0; x < row.size(); ++x) EXPECT_EQ(px[x], sub_px(row[x], x ? row[x - 1] : 0xFF000000u));

  // Predictor 3 (top-right): a row's last pixel uses its own row's first.
  const Words img = noise_words(5 * 3, 12, 0xFFFFFFFF, 0xFF000000);
  px = img;
  // Sets predictor 3 by hand through the green byte, so the search has no part in this check. One
  // 32-pixel tile covers the 5 x 3 image.
  s.modes.assign(1, 0xFF000300u);
  ASSERT_TRUE(predictor::apply_modes(px, 5, 3, 5, s, nullptr));
  // Starts at row 1 because the top row is predicted from the left whatever the mode. In the last
  // column the top-right index is (y - 1) * 5 + 5 = y * 5, the start of the same row; column 2
  // reads column 3 of the row above.
  for (std::uint32_t y = 1; y < 3; ++y) {
    EXPECT_EQ(px[y * 5 + 4], sub_px(img[y * 5 + 4], img[y * 5])) << y;
    EXPECT_EQ(px[y * 5 + 2], sub_px(img[y * 5 + 2], img[(y - 1) * 5 + 3])) << y;
  }

  // A transparent first pixel is rewritten before it serves as top-right.
  Words holes = img;
  // Index 5 is the first pixel of the second row, which is also the top-right neighbour of index
  // 9.
  holes[5] = 0x00123456;
  px = holes;
  ASSERT_TRUE(predictor::apply_modes(px, 5, 3, 5, s, nullptr));
  // The colour residual becomes 0, so the pixel takes on the colour of img[0] and keeps alpha 0.
  // The alpha residual is 0 - 255, which wraps to 1.
  EXPECT_EQ(px[5], sub_px(0, img[0]) & 0xFF000000u);
  EXPECT_EQ(px[9], sub_px(img[9], img[0] & 0x00FFFFFF));
  expect_visible_equal(undo_prediction(px, 5, 3, s.modes, 5), holes);

  // Grey images take predictor 12 everywhere, sampled to one entry per
  // 512 x 512 block.
  Words grey(600 * 20);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = argb(255, i % 251, i % 251, i % 251);
  px = grey;
  EXPECT_EQ(*predictor::apply_fixed(px, 600, 20, 5, s, nullptr), 9u);
  // 600 pixels need two blocks of 512 and 20 rows need one, hence two entries; 0x0C in the green
  // byte is predictor 12.
  EXPECT_EQ(s.modes, (Words{0xFF000C00u, 0xFF000C00u}));
  expect_visible_equal(undo_prediction(px, 600, 20, s.modes, 9), grey);
}

// Rebuilds red and blue the way a decoder undoes the colour transform.
Words undo_cross_color(const Words& px, std::uint32_t w, const Words& image, unsigned bits) {
  Words out = px;
  const std::uint32_t tw = tiles_for(w, bits);
  // Both factors are read as signed bytes and 32 stands for 1.0, so a multiplier of 64 with green
  // 10 gives 640 >> 5 = 20.
  auto delta = [](std::uint32_t t, std::uint32_t c) {
    return (static_cast<std::int8_t>(t) * static_cast<std::int8_t>(c)) >> 5;
  };
  for (std::size_t i = 0; i < px.size(); ++i) {
    const std::uint32_t e = image[(i / w >> bits) * tw + (i % w >> bits)], p = px[i];
    const std::uint32_t g = (p >> 8) & 255;
    const std::uint32_t r = static_cast<std::uint8_t>((p >> 16) + delta(e, g));
    const std::uint32_t b = static_cast<std::uint8_t>(p + delta(e >> 8, g) + delta(e >> 16, r));
    out[i] = (p & 0xFF00FF00u) | r << 16 | b;
  }
  return out;
}

TEST(WebPLosslessCrossColor, SearchAndApply) {
  // Red and blue follow green: the multipliers take most of them away.
  Words px(64 * 64);
  std::mt19937 rng(13);
  for (auto& v : px) {
    // Below 64 green stays positive as a signed byte. A multiplier of 64 then yields exactly 2 * g
    // and 96 yields 3 * g, leaving only noise of 0 to 2.
    const std::uint32_t g = rng() % 64;
    v = argb(255, (g * 2 + rng() % 3) & 255, g, (g * 3 + rng() % 3) & 255);
  }
  for (std::uint32_t bits : {3u, 5u}) {
    Words work = px, image;
    // Rewrites work and fills image; the size returned may be coarser than bits, so undoing uses
    // got.
    const unsigned got = *cross_color::select_and_apply(work, 64, 64, bits, image, nullptr);
    EXPECT_EQ(undo_cross_color(work, 64, image, got), px);
    // With all multipliers 0 the round trip above would hold trivially, so at least one must be
    // set here.
    EXPECT_NE(image[0] & 0xFFFFFF, 0u);
    Words counted = px, image2;
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*cross_color::select_and_apply(counted, 64, 64, bits, image2, &t), got);
    EXPECT_EQ(counted, work);
    EXPECT_EQ(image2, image);
  }

  // The four-pixel form of a channel's residual bytes equals the
  // pixel-by-pixel one, tails and multipliers past a signed byte included.
  std::mt19937 mult(21);
  const Words any = noise_words(23, 15);
  // Lengths 0 to 23 cover each remainder after groups of four, as well as an empty run.
  for (std::uint32_t n = 0; n <= any.size(); ++n)
    for (unsigned shift : {0u, 16u})
      for (int round = 0; round < 4; ++round) {
        // The casts come before the subtraction, as the engine's values are unsigned and would
        // wrap. Round 0 sets r to 0 to cover the case with green alone.
        const int g = static_cast<int>(mult() % 255) - 127, r = round == 0 ? 0 : static_cast<int>(mult() % 201) - 100;
        // One byte more than needed, with the same filler in both: if only one form wrote past n,
        // the buffers would differ.
        std::vector<std::uint8_t> fast(n + 1, 0xAB), slow(n + 1, 0xAB);
        cross_color::transformed_bytes(any.data(), n, shift, g, r, fast.data());
        cross_color::transformed_bytes_scalar(any.data(), n, shift, g, r, slow.data());
        EXPECT_EQ(fast, slow) << n << " " << shift << " " << g << " " << r;
      }
  std::vector<std::uint8_t> one(1);
  // Shift 0 selects blue and 16 red. Green 0x80 counts as -128, and the encoder subtracts the
  // delta, so blue goes up by 16.
  cross_color::transformed_bytes(Words{argb(0, 0x10, 0x80, 0x05)}.data(), 1, 0, 4, 0, one.data());
  EXPECT_EQ(one[0], 0x05 + 16);  // (4 * -128) >> 5 = -16

  // All green and red 0 in a single tile: every candidate sees the same
  // histogram, the bonuses keep (0, 0, 0) and the blue search stops after
  // its first step of 2. Checks: 1 tile row, red 1 + 6 x (1 + 2), blue
  // 1 + 5 x (1 + 8) (41 evaluations), 1 transform, 1 accumulation, and
  // 6 of the sampling (4 row levels, 1 column level, 1 compacted row).
  Words flat = noise_words(8 * 8, 14, 0xFF0000FF);
  Words image;
  WorkToken t = WorkToken::unlimited();
  EXPECT_EQ(*cross_color::select_and_apply(flat, 8, 8, 5, image, &t), 9u);
  EXPECT_EQ(image, Words{0xFF000000u});
  // Together 74, in the order listed above. Moving or adding a checkpoint in the search changes
  // this sum even when the image stays the same.
  EXPECT_EQ(t.cells->steps, 1 + 19 + 46 + 1 + 1 + 6u);
}

// --- subtract green, grey test, colour indexing --------------------------

TEST(WebPLosslessPalette, GreyTestAndSubtractGreen) {
  // The alphas differ on purpose: the grey test looks at red, green and blue only, and subtracting
  // green leaves alpha alone.
  Words px = {argb(0, 7, 7, 7), argb(255, 200, 200, 200), argb(9, 0, 0, 0)};
  EXPECT_TRUE(*pixels_are_grayscale_with_checkpoint(px, nullptr));
  ASSERT_TRUE(subtract_green_with_checkpoint(px, nullptr));
  EXPECT_EQ(px, (Words{argb(0, 0, 7, 0), argb(255, 0, 200, 0), argb(9, 0, 0, 0)}));
  // One pixel whose green differs is enough to fail; an image without pixels, below, counts as
  // grey.
  EXPECT_FALSE(*pixels_are_grayscale_with_checkpoint(Words{argb(255, 1, 1, 1), argb(255, 1, 2, 1)}, nullptr));
  EXPECT_TRUE(*pixels_are_grayscale_with_checkpoint(Words{}, nullptr));
}

TEST(WebPLosslessPalette, Reordering) {
  // Greys ascending only rise: the order stays.
  Words greys;
  for (std::uint32_t v = 0; v < 40; ++v) greys.push_back(argb(255, v * 6, v * 6, v * 6));
  Words p = greys;
  // The result is the number of colours to write, which can be one less than the palette's size.
  EXPECT_EQ(*reorder_palette(p, nullptr), 40u);
  EXPECT_EQ(p, greys);

  // Mixed signs with transparent black first: from 18 colours it goes last
  // and is not written; with 17 it stays in the table.
  for (std::size_t n : {17u, 18u, 30u}) {
    // The other colours all have their top bit set, so after sorting the single 0 comes first.
    Words pal = noise_words(n - 1, static_cast<unsigned>(n), 0x00FFFFFF, 0x80000000);
    pal.push_back(0);
    std::sort(pal.begin(), pal.end());
    Words q = pal;
    WorkToken t = WorkToken::unlimited();
    const std::size_t encoded = *reorder_palette(q, &t);
    // A decoder reads an index past the table as transparent black, so a trailing 0 need not be
    // written. With 17 colours that would leave a table of 16, from which a decoder would expect
    // two indices per byte, so the entry has to stay.
    EXPECT_EQ(encoded, n >= 18 ? n - 1 : n) << n;
    if (n >= 18) EXPECT_EQ(q.back(), 0u);
    else EXPECT_EQ(q[0], 0u);  // nearest to the start
    // Sorting both shows that reordering only moved colours and neither lost nor repeated one.
    std::sort(q.begin(), q.end());
    EXPECT_EQ(q, pal);
  }
}

TEST(WebPLosslessPalette, PackingWidths) {
  struct Case {
    std::size_t colours;
    std::uint32_t per_word;
  };
  // Sits on both sides of the limits 2, 4 and 16, where indices grow from 1 to 2, 4 and 8 bits.
  const Case cases[] = {{2, 8}, {3, 4}, {4, 4}, {5, 2}, {16, 2}, {17, 1}};
  // A width of 9 is not a multiple of 8, 4 or 2, so the last word of a row is only partly filled
  // in each packed case.
  const std::uint32_t w = 9, h = 3;
  for (const auto& c : cases) {
    Words pal;
    // Rising greys keep their order, so a colour's position is its index, and its green divided by
    // 10 gives that index back.
    for (std::uint32_t i = 0; i < c.colours; ++i) pal.push_back(argb(255, i * 10, i * 10, i * 10));
    Words px(w * h);
    for (std::uint32_t i = 0; i < px.size(); ++i) px[i] = pal[(i * 7 + i / w) % c.colours];
    const Words src = px;
    Bytes out, trial;
    BitWriter bw(out, nullptr);
    TokenStreamScratch scratch;
    // Replaces the pixels in px with packed words and returns the new row width; with 2 colours, 9
    // pixels become 2 words.
    const std::uint32_t packed = *apply_palette(bw, px, w, h, pal, trial, scratch, nullptr);
    EXPECT_EQ(packed, (w + c.per_word - 1) / c.per_word);
    const unsigned index_bits = 8 / c.per_word;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t j = 0; j < packed; ++j) {
        const std::uint32_t word = px[y * packed + j];
        EXPECT_EQ(word >> 24, 255u);
        std::uint32_t want = 0;
        // The leftmost pixel takes the lowest bits. Places past the end of the row stay 0.
        for (std::uint32_t k = 0; k < c.per_word && j * c.per_word + k < w; ++k)
          want |= ((src[y * w + j * c.per_word + k] >> 8) & 255) / 10 << (k * index_bits);
        EXPECT_EQ(word, 0xFF000000u | want << 8) << c.colours << " " << y << " " << j;
      }
  }
  // A colour missing from the palette is the caller's fault, reported as such.
  Words px = {argb(255, 1, 2, 3), argb(255, 4, 5, 6)};
  Bytes out, trial;
  BitWriter bw(out, nullptr);
  TokenStreamScratch scratch;
  auto r = apply_palette(bw, px, 2, 1, Words{argb(255, 1, 2, 3)}, trial, scratch, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "palette construction must retain every encoded color");
}

// --- frames -------------------------------------------------------------

// Reads a frame's header and transforms.
void parse_frame(std::uint32_t w, std::uint32_t h, LosslessDecoder& d) {
  ASSERT_TRUE(d.read_frame_header(w, h));
  ASSERT_TRUE(d.read_transforms());
}

// Takes px by value, since the transforms work in place. Without a palette it asks for the block
// size of 257 colours. A failed encode is reported here and returns an empty stream.
Bytes frame(Words px, std::uint32_t w, std::uint32_t h, std::uint8_t mode, bool rb_zero, Words palette = {}) {
  WebPEncoder enc;
  FrameParams p{w, h, true, mode, rb_zero, encode::transform_block_bits(palette.empty() ? 257 : palette.size())};
  auto r = encode_frame_stream(px, p, std::move(palette), enc, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Bytes{};
}

// Decodes a bare frame, with no RIFF container around it, and packs the RGBA bytes back into ARGB
// words for comparison with the source.
Words decode_frame_words(const Bytes& stream, std::uint32_t w, std::uint32_t h) {
  LosslessDecoder d(BoundedReader{stream.data(), 0, stream.size(), false});
  Bytes rgba(std::size_t{w} * h * 4);
  EXPECT_TRUE(d.decode_frame(w, h, rgba));
  Words out(std::size_t{w} * h);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = argb(rgba[4 * i + 3], rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
  return out;
}

TEST(WebPLosslessFrame, TransformLayout) {
  using T = TransformType;
  // Alpha is at least 128, so each pixel is visible and its colour is compared too.
  Words colour = noise_words(40 * 30, 15, 0xFF3F3F3F, 0x80000000);
  Words grey(40 * 30);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = argb(255, i % 200, i % 200, i % 200);
  struct Case {
    const Words* px;
    std::uint8_t mode;
    bool rb_zero;
    std::vector<T> order;
  };
  // The order listed is the order in the stream. Setting rb_zero leaves out the colour transform,
  // and nothing compares the flag with the pixels: the colour image keeps its red and blue there
  // and still has to come back exactly.
  const Case cases[] = {
      {&colour, 0, false, {}},
      {&colour, 1, false, {T::Predictor, T::CrossColor}},
      {&colour, 1, true, {T::Predictor}},
      {&colour, 2, false, {T::SubtractGreen}},
      {&colour, 3, false, {T::SubtractGreen, T::Predictor, T::CrossColor}},
      {&colour, 3, true, {T::SubtractGreen, T::Predictor}},
      {&grey, 1, false, {T::Predictor, T::CrossColor}},
      {&grey, 3, true, {T::SubtractGreen, T::Predictor}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << c.rb_zero << (c.px == &grey));
    const Bytes s = frame(*c.px, 40, 30, c.mode, c.rb_zero);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], 0x2F);
    LosslessDecoder d(BoundedReader{s.data(), 0, s.size(), false});
    parse_frame(40, 30, d);
    EXPECT_EQ(d.transform_order(), c.order);
    if (c.px == &grey) {
      // Predictor 12 everywhere, one entry for the whole image.
      const auto& t = *d.transform(T::Predictor);
      EXPECT_EQ(t.size_bits, 9u);
      // The decoder keeps entries as R, G, B, A bytes, so this is the word 0xFF000C00.
      EXPECT_EQ(t.image, (std::vector<std::uint8_t>{0, 12, 0, 255}));
    }
    expect_visible_equal(decode_frame_words(s, 40, 30), *c.px);
  }
}

TEST(WebPLosslessFrame, ColourTableSize) {
  // Transparent black first, mixed signs: 18 colours write 17 and the
  // transparent pixels carry index 17; 17 colours keep all 17.
  for (std::size_t n : {17u, 18u}) {
    // Forces alpha to at least 1, so the 0 pushed next is the smallest word and the only
    // transparent black.
    Words pal = noise_words(n - 1, 20 + static_cast<unsigned>(n), 0xFFFFFFFF, 0x01000000);
    pal.push_back(0);
    std::sort(pal.begin(), pal.end());
    Words px(20 * 5);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = pal[i % n];
    const Bytes s = frame(px, 20, 5, COLOR_INDEXING, true, pal);
    LosslessDecoder d(BoundedReader{s.data(), 0, s.size(), false});
    parse_frame(20, 5, d);
    EXPECT_EQ(d.transform(TransformType::ColorIndexing)->table_size, n >= 18 ? n - 1 : n);
    // Compares whole words, as a palette also preserves the colour of transparent pixels.
    EXPECT_EQ(decode_frame_words(s, 20, 5), px);

    // Packs the same pixels separately to see the indices. The palette goes in sorted, with 0 at
    // the front, and apply_palette reorders it itself, which is how that colour ends up at index
    // 17 when there are 18.
    Words packed = px;
    Bytes out, trial;
    BitWriter bw(out, nullptr);
    TokenStreamScratch scratch;
    ASSERT_TRUE(apply_palette(bw, packed, 20, 5, pal, trial, scratch, nullptr));
    for (std::size_t i = 0; i < px.size(); ++i)
      if (px[i] == 0) {
        EXPECT_EQ((packed[i] >> 8) & 255, n == 18 ? 17u : 0u) << n;
      }
  }
}

// --- whole files --------------------------------------------------------

struct Tmp {
  // The process id keeps test programs running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("webpll_" + std::to_string(::getpid()));
  Tmp() { fs::create_directories(dir); }
  // Runs on early returns as well, so a failed assertion leaves no directory behind.
  ~Tmp() { fs::remove_all(dir); }
};

struct Fixture {
  std::string name;
  DecodedImage image;
};

// An Rgba8 or Rgb8 image whose pixel i is colour(x, y).
template <class F>
DecodedImage build(bool rgba, std::uint32_t w, std::uint32_t h, F colour) {
  Bytes px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      px.push_back(static_cast<std::uint8_t>(c >> 16));
      px.push_back(static_cast<std::uint8_t>(c >> 8));
      px.push_back(static_cast<std::uint8_t>(c));
      if (rgba) px.push_back(static_cast<std::uint8_t>(c >> 24));
    }
  return make_image(rgba ? ImageMode::Rgba8 : ImageMode::Rgb8, w, h, std::move(px));
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> f;
  f.push_back({"grey ramp", build(false, 40, 30, [](auto x, auto y) {
                 const std::uint32_t v = (x * 7 + y * 3) & 255;
                 return argb(255, v, v, v);
               })});
  // Covers the packing limits, the 17 and 18 colour cases and both sides of the 256-colour
  // maximum.
  for (std::size_t n : {2u, 3u, 16u, 17u, 18u, 256u, 257u, 300u}) {
    const Words pal = noise_words(n, static_cast<unsigned>(n), 0x00FFFFFF, 0xFF000000);
    // 7 shares no factor with these counts and 1023 pixels exceed them, so the steps reach each
    // palette entry.
    f.push_back({std::to_string(n) + " colours",
                 build(false, 33, 31, [&](auto x, auto y) { return pal[(y * 33 + x) * 7 % n]; })});
  }
  for (std::size_t n : {17u, 18u, 40u}) {
    Words pal = noise_words(n - 1, 50 + static_cast<unsigned>(n));
    pal.push_back(0);
    f.push_back({std::to_string(n) + " colours, transparent black",
                 build(true, 25, 19, [&](auto x, auto y) { return pal[(x + 2 * y + x * y / 3) % n]; })});
  }
  // Shared by several images below, so adding one that draws from it changes the pixels of those
  // after it.
  std::mt19937 rng(77);
  f.push_back({"noisy rgba", build(true, 37, 23, [&](auto, auto) {
                 const std::uint32_t v = static_cast<std::uint32_t>(rng());
                 // When the two lowest alpha bits are both 0, about a quarter of the time, alpha
                 // is cleared and the colour kept.
                 return (v & 0x3000000) == 0 ? v & 0x00FFFFFF : v;
               })});
  f.push_back({"photo-like", build(false, 96, 64, [&](auto x, auto y) {
                 const double fx = x / 96.0, fy = y / 64.0;
                 auto ch = [&](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)); };
                 return argb(255, ch(128 + 100 * std::sin(6 * fx + 2 * fy) + rng() % 5),
                             ch(90 + 120 * fx * fy + rng() % 4), ch(200 - 150 * fy + rng() % 3));
               })});
  f.push_back({"smooth rgba", build(true, 48, 40, [&](auto x, auto y) {
                 return argb((x * 5 + y) & 255, (x * 4) & 255, (y * 6) & 255, (x + y) * 2 & 255);
               })});
  // Small and narrow shapes, smooth with some noise and many colours.
  for (auto [w, h] : {std::pair{1u, 1u}, {1u, 300u}, {300u, 1u}, {17u, 17u}, {9u, 40u}})
    f.push_back({std::to_string(w) + "x" + std::to_string(h), build(true, w, h, [&](auto x, auto y) {
                   const std::uint32_t n = static_cast<std::uint32_t>(rng()) % 4;
                   return argb(200 + n, (x * 3 + y + n) & 255, (y * 5 + x * 2) & 255, (x + y * 2 + n * 3) & 255);
                 })});
  return f;
}

// The file decodes, through our decoder and (when present) dwebp, to the
// prepared pixels: RGB where alpha > 0, alpha everywhere; webpinfo accepts it.
void expect_round_trip(const DecodedImage& img, const Bytes& f, bool peer, const Tmp& tmp) {
  const std::uint32_t w = img.width, h = img.height;
  // The reference is what the encoder itself works on, and its channel count may differ from the
  // mode of img.
  const auto prepared = *encode::prepare_pixels(img, nullptr);
  const unsigned ch = prepared.rgba ? 4 : 3;
  const auto src = prepared.bytes();
  // rgba holds 4 bytes per pixel.
  auto check = [&](const std::uint8_t* rgba) {
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const std::uint8_t a = ch == 4 ? src[4 * i + 3] : 255;
      ASSERT_EQ(rgba[4 * i + 3], a) << i;
      if (a == 0) continue;
      for (unsigned c = 0; c < 3; ++c) ASSERT_EQ(rgba[4 * i + c], src[ch * i + c]) << i;
    }
  };
  auto back = decode(f, nullptr);
  ASSERT_TRUE(back.has_value());
  Bytes ours;
  // Reads the decoded pixels with the prepared channel count, so the decoder has to return four
  // channels exactly when the prepared image has them.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    for (unsigned c = 0; c < 3; ++c) ours.push_back(back->image.pixels[ch * i + c]);
    ours.push_back(ch == 4 ? back->image.pixels[4 * i + 3] : 255);
  }
  check(ours.data());
  if (!peer) return;
  const fs::path webp = tmp.dir / "a.webp", pam = tmp.dir / "a.pam";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the tools open it.
  std::ofstream(webp, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
  EXPECT_EQ(std::system(("webpinfo -quiet " + webp.string() + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("dwebp -quiet " + webp.string() + " -pam -o " + pam.string()).c_str()), 0);
  const Bytes p = read_file(pam);
  const std::string s(p.begin(), p.end());
  // The pixel data starts right after the PAM header's last line, whose seven characters are
  // skipped here.
  const Bytes body(p.begin() + s.find("ENDHDR\n") + 7, p.end());
  ASSERT_EQ(body.size(), std::size_t{w} * h * 4);
  check(body.data());
}

TEST(WebPLosslessFiles, RoundTripsAndPeers) {
  // Where either tool is absent, the test still runs with our decoder alone.
  const bool peer = have("dwebp") && have("webpinfo");
  Tmp tmp;
  WebPEncodeOptions o;
  o.lossless = true;
  for (const Fixture& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    const Bytes f = *encode::encode_with_token(fx.image, o, nullptr);
    expect_round_trip(fx.image, f, peer, tmp);
    for (std::uint8_t q : {0, 50, 100})
      for (std::uint8_t m : {0, 6}) {
        WorkToken t = WorkToken::unlimited();
        WebPEncodeOptions oq = o;
        oq.quality = q;
        oq.method = m;
        // In lossless mode neither quality nor method may change a byte, and neither may counting
        // work.
        EXPECT_EQ(*encode::encode_with_token(fx.image, oq, &t), f);
      }
  }
}

// Smooth fields with flat patches and noise.
DecodedImage photo_like(bool rgba, std::uint32_t side, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::array<std::uint32_t, 5>> patches(60);
  // The engine's result type is wider than 32 bits, though its values fit.
  auto next = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(rng() % bound); };
  // A patch is its left, top, width, height and colour. They are drawn before any pixel is built,
  // and where patches overlap the earlier one wins.
  for (auto& p : patches)
    p = {next(side), next(side), 20 + next(side / 8), 20 + next(side / 8), static_cast<std::uint32_t>(rng())};
  return build(rgba, side, side, [&](std::uint32_t x, std::uint32_t y) {
    for (const auto& p : patches)
      if (x >= p[0] && x < p[0] + p[2] && y >= p[1] && y < p[1] + p[3]) return p[4] | (rgba ? 0u : 0xFF000000u);
    // Noise is added before clamping, so values near 255 cannot overflow a byte.
    auto ch = [&](double v) { return static_cast<std::uint32_t>(std::clamp(v + rng() % 5, 0.0, 255.0)); };
    return argb(rgba ? ch(200 + 50 * std::sin(x * 0.01)) : 255, ch(128 + 80 * std::sin(x * 0.006) * std::cos(y * 0.004)),
                ch(128 + 80 * std::sin(x * 0.003 + 1) * std::cos(y * 0.008)), ch(128 + 80 * std::cos(x * 0.005 + y * 0.002)));
  });
}

// Flat panels, rows of glyph-like marks and a repeated icon.
DecodedImage screenshot_like(bool rgba, std::uint32_t side, unsigned seed) {
  std::mt19937 rng(seed);
  const Words icon = noise_words(24 * 24, seed, 0xFFFFFFFF, rgba ? 0 : 0xFF000000);
  std::vector<std::uint64_t> glyphs(40);
  for (auto& g : glyphs) g = static_cast<std::uint64_t>(rng()) << 32 | rng();
  return build(rgba, side, side, [&](std::uint32_t x, std::uint32_t y) {
    // The icon fills whole 24 x 24 cells, so its copies are identical and lie far apart, giving
    // long matches at a distance.
    if ((x / 24 + y / 24) % 23 == 5 && (y / 24) % 3 == 1) return icon[(y % 24) * 24 + x % 24];
    const std::uint32_t panel = (x / (side / 8) * 5 + y / (side / 16) * 3) % 7;
    const std::uint32_t bg = argb(255, 240 - panel * 20, 240 - panel * 9, 240 - panel * 30);
    // Text lines are 14 pixels high with marks in the first 9. A word spans 42 pixels, or six
    // marks, and 3 of its 17 possible values leave a gap.
    const std::uint32_t line = y / 14, in_y = y % 14, word = (x / 42 + line * 13) % 17;
    if (in_y >= 9 || word < 3) return bg;
    const std::uint64_t g = glyphs[(x / 7 + line * 31) % glyphs.size()];
    // Each glyph is a 64-bit pattern read as a small bitmap; the largest position used is 8 * 6 +
    // 6 = 54.
    return g >> ((in_y * 6 + x % 7) % 64) & 1 ? argb(255, 30, 30, 40) : bg;
  });
}

TEST(WebPLosslessFiles, LargeImagesRoundTrip) {
  const bool peer = have("dwebp") && have("webpinfo");
  Tmp tmp;
  WebPEncodeOptions o;
  o.lossless = true;
  struct Case {
    const char* name;
    DecodedImage image;
  };
  // The 4096 case has 16777216 pixels, far more than any image in fixtures().
  const Case cases[] = {
      {"photo rgb 1024", photo_like(false, 1024, 1)},         {"photo rgba 1024", photo_like(true, 1024, 2)},
      {"screenshot rgb 1024", screenshot_like(false, 1024, 3)}, {"screenshot rgba 1024", screenshot_like(true, 1024, 4)},
      {"screenshot rgba 4096", screenshot_like(true, 4096, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = *encode::encode_with_token(c.image, o, nullptr);
    expect_round_trip(c.image, f, peer, tmp);
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*encode::encode_with_token(c.image, o, &t), f);
  }
}

TEST(WebPLosslessFiles, BudgetSweepEveryMode) {
  WebPEncodeOptions o;
  o.lossless = true;
  for (const Fixture& fx : fixtures()) {
    // Selected by name, so renaming one of these in fixtures() would silently take it out of the
    // sweep.
    if (fx.name != "grey ramp" && fx.name != "3 colours" && fx.name != "17 colours" && fx.name != "noisy rgba" &&
        fx.name != "photo-like")
      continue;
    SCOPED_TRACE(fx.name);
    const Bytes want = *encode::encode_with_token(fx.image, o, nullptr);
    // Never runs out but still counts, which gives the exact number of steps an encode takes.
    WorkToken full = WorkToken::unlimited();
    ASSERT_TRUE(encode::encode_with_token(fx.image, o, &full));
    const std::uint64_t needed = full.cells->steps;
    // Steps of at least 1 keep the loop moving when needed is below 41. With 1000 steps the stride
    // is 24 and the last limit 984, so the full amount may not be tried here.
    for (std::uint64_t limit = 0; limit <= needed; limit += std::max<std::uint64_t>(1, needed / 41)) {
      WorkToken t = WorkToken::limited(limit, ResourceLimit::EncodeWorkUnits);
      auto r = encode::encode_with_token(fx.image, o, &t);
      // A limit that suffices must give the same bytes; one that does not must end in the budget
      // error, never in a shortened stream.
      if (r) {
        EXPECT_EQ(*r, want);
        continue;
      }
      EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded) << limit;
      EXPECT_EQ(r.error().resource, ResourceLimit::EncodeWorkUnits);
    }
    // The measured count itself has to be enough, which the sweep may step over.
    WorkToken exact = WorkToken::limited(needed, ResourceLimit::EncodeWorkUnits);
    EXPECT_EQ(*encode::encode_with_token(fx.image, o, &exact), want);
  }
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_lossless_encode_test
