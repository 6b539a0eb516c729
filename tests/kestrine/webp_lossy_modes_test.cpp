// The lossy WebP writer's decisions: analysis and segments, segment
// parameters and merging, the rate tables, the intra 4x4 search, mode
// selection and the trellis; the vector kernels against their plain forms.
#include <gtest/gtest.h>

#include <random>

#include "kestrine/codecs/webp/encode/vp8/analysis.h"
#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/encode/vp8/dct.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/encode/vp8/intra16.h"
#include "kestrine/codecs/webp/encode/vp8/intra4.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder::webp_lossy_modes_test {
namespace {

const NodeTable<std::uint8_t>& defaults() { return probability::default_probabilities(); }

// Planes of w x h (multiples of 16) filled by f(plane, x, y).
template <typename F>
PaddedPlanes planes_of(std::uint32_t w, std::uint32_t h, F f) {
  PaddedPlanes p{Bytes(std::size_t{w} * h), Bytes(std::size_t{w} * h / 4), Bytes(std::size_t{w} * h / 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.y[std::size_t{y} * w + x] = f(0, x, y);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      p.u[std::size_t{y} * (w / 2) + x] = f(1, x, y);
      p.v[std::size_t{y} * (w / 2) + x] = f(2, x, y);
    }
  return p;
}

std::uint8_t texture(int plane, std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (plane * 83492791u);
  h ^= h >> 13;
  const int smooth = static_cast<int>(128 + 60 * std::sin(x * 0.21 + plane) * std::cos(y * 0.17));
  return static_cast<std::uint8_t>(std::clamp(smooth + static_cast<int>(h % 41) - 20 + ((x / 5 + y / 3) % 4 == 0 ? 70 : 0), 0, 255));
}

FrameAnalysis analyse(const PaddedPlanes& p, std::uint8_t quality, std::uint8_t method) {
  auto a = analysis::analyze(p.y.data(), p.u.data(), p.v.data(), p.width, p.height, quality, method, nullptr);
  EXPECT_TRUE(a);
  return *a;
}

// ---- analysis and segment parameters ----

TEST(Vp8Analysis, FlatPicturesSingleMacroblocksAndTheQuickPreference) {
  // Uniform grey: after the first macroblock every residual under DC
  // prediction is zero, so every histogram alpha is 0 and the final alpha
  // 255. The first one's TrueMotion predicts 129 (alpha 252).
  const FrameAnalysis grey = analyse(planes_of(48, 32, [](int, auto, auto) { return 128; }), 75, 4);
  EXPECT_EQ(grey.alpha, (252 + 5 * 255) / 6);
  for (std::size_t i = 1; i < grey.macroblocks.size(); ++i) EXPECT_EQ(grey.macroblocks[i].alpha, 255);
  // One macroblock: all centres equal, every segment alpha 0 and beta 0.
  const FrameAnalysis one = analyse(planes_of(16, 16, texture), 75, 4);
  ASSERT_EQ(one.macroblocks.size(), 1u);
  EXPECT_EQ(one.macroblocks[0].segment, 0);
  for (const auto& s : one.segments) EXPECT_EQ((std::pair{s.alpha, s.beta}), (std::pair{0, 0}));
  // The quick analysis of methods 0 and 1 at quality 100: flat white wraps
  // m2 x 17 below m x m (no preference); flat dark grey does not wrap.
  struct Case {
    std::uint8_t value, method;
    std::uint8_t want;
  };
  for (const Case& c : {Case{255, 0, 0}, Case{10, 0, 1}, Case{10, 1, 1}, Case{10, 2, 0}}) {
    const FrameAnalysis a = analyse(planes_of(16, 16, [&](int, auto, auto) { return c.value; }), 100, c.method);
    EXPECT_EQ(a.macroblocks[0].intra4_preference, c.want) << int(c.value) << " " << int(c.method);
  }
  // Segments follow the alpha values: a flat half and a busy half.
  const FrameAnalysis mixed =
      analyse(planes_of(64, 64, [](int p, std::uint32_t x, std::uint32_t y) { return x < 32 ? std::uint8_t{90} : texture(p, x, y); }), 75, 4);
  EXPECT_NE(mixed.macroblocks[0].segment, mixed.macroblocks[3].segment);
  EXPECT_GT(mixed.macroblocks[0].alpha, mixed.macroblocks[3].alpha);
}

TEST(Vp8Analysis, SegmentParametersByQualityAndSegmentValues) {
  FrameAnalysis a;
  a.segments = {{{0, 0}, {-127, 0}, {127, 255}, {0, 128}}};
  using QF = std::pair<int, int>;
  struct Row {
    int quality;
    QF want[4];
  };
  const Row rows[] = {
      {0, {{127, 63}, {127, 63}, {127, 41}, {127, 55}}}, {50, {{38, 11}, {52, 16}, {23, 3}, {38, 7}}},
      {75, {{26, 8}, {36, 11}, {15, 2}, {26, 5}}},       {80, {{19, 5}, {27, 8}, {11, 0}, {19, 3}}},
      {90, {{9, 3}, {12, 4}, {5, 0}, {9, 2}}},           {100, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const Row& r : rows) {
    const SegmentParams p = analysis::segment_params(a, r.quality);
    EXPECT_EQ(p.num_segments, 4u);
    EXPECT_EQ(p.dq_uv_dc, -2);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ((QF{p.segments[k].quant, p.segments[k].filter_level}), r.want[k]) << r.quality << " segment " << k;
  }
  const std::pair<int, int> dq[] = {{0, -4}, {20, -3}, {50, -1}, {63, 0}, {77, 0}, {78, 1}, {100, 2}, {148, 6}, {255, 6}};
  for (auto [uv_alpha, want] : dq) {
    a.uv_alpha = uv_alpha;
    EXPECT_EQ(analysis::segment_params(a, 75).dq_uv_ac, want) << uv_alpha;
  }
}

TEST(Vp8Analysis, SimplificationMergesEqualQuantiserAndFilter) {
  using E = SegmentParams::Segment;
  const E a{10, 3}, b{20, 3}, c{30, 5}, a_other_filter{10, 4};
  struct Case {
    std::array<E, 4> in;
    std::uint64_t n;
    SegmentMap map;
    std::uint64_t want_n;
    std::array<E, 4> want;
  };
  const Case cases[] = {
      {{a, b, a, c}, 4, {0, 1, 0, 2}, 3, {a, b, c, c}},
      {{a, a, b, b}, 4, {0, 0, 1, 1}, 2, {a, b, b, b}},
      {{a, a, a, a}, 4, {0, 0, 0, 0}, 1, {a, a, a, a}},
      {{a, b, c, b}, 1, {0, 1, 2, 3}, 1, {a, a, a, a}},
      {{a, a_other_filter, a, a}, 4, {0, 1, 0, 0}, 2, {a, a_other_filter, a_other_filter, a_other_filter}},
  };
  for (const Case& c : cases) {
    SegmentParams p;
    p.segments = c.in;
    p.num_segments = c.n;
    EXPECT_EQ(analysis::simplify_segments(p), c.map);
    EXPECT_EQ(p.num_segments, c.want_n);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ((std::pair{p.segments[k].quant, p.segments[k].filter_level}),
                (std::pair{c.want[k].quant, c.want[k].filter_level}));
  }
}

// ---- rate tables ----

TEST(Vp8Costs, ModeLevelAndBlockCosts) {
  // Intra 16x16 mode costs: the key-frame luma-mode codes at 145, 156, 163, 128.
  const std::uint8_t* p = vp8::KF_YMODE_PROB;
  const std::uint32_t first = bit_cost(1, p[0]);
  EXPECT_EQ(first + bit_cost(0, p[1]) + bit_cost(0, p[2]), I16_MODE_COSTS[0]);
  EXPECT_EQ(first + bit_cost(1, p[1]) + bit_cost(1, p[3]), I16_MODE_COSTS[1]);
  EXPECT_EQ(first + bit_cost(0, p[1]) + bit_cost(1, p[2]), I16_MODE_COSTS[2]);
  EXPECT_EQ(first + bit_cost(1, p[1]) + bit_cost(0, p[3]), I16_MODE_COSTS[3]);
  EXPECT_EQ((std::array{I16_MODE_COSTS[0], I16_MODE_COSTS[1], I16_MODE_COSTS[2], I16_MODE_COSTS[3]}),
            (std::array<std::uint32_t, 4>{663, 919, 872, 919}));
  EXPECT_EQ(bit_cost(0, p[0]), INTRA4_HEADER_COST);
  EXPECT_EQ(INTRA4_HEADER_COST, 211u);
  // Chroma costs are fixed values, not derived from the chroma-mode tree.
  EXPECT_EQ((std::array{UV_MODE_COSTS[0], UV_MODE_COSTS[1], UV_MODE_COSTS[2], UV_MODE_COSTS[3]}),
            (std::array<std::uint32_t, 4>{302, 984, 439, 642}));
  // Levels: the sign, then a category's extra bits; 9 and 10 deliberately 640.
  EXPECT_EQ(LEVEL_FIXED_COSTS[0], 0);
  EXPECT_EQ(LEVEL_FIXED_COSTS[4], 256);
  EXPECT_EQ(LEVEL_FIXED_COSTS[6], 256 + bit_cost(1, 159));
  EXPECT_EQ(LEVEL_FIXED_COSTS[8], 256 + bit_cost(0, 165) + bit_cost(1, 145));
  EXPECT_EQ(LEVEL_FIXED_COSTS[9], 640);
  EXPECT_EQ(LEVEL_FIXED_COSTS[10], 640);
  const std::uint8_t* p0 = defaults()[3][0][1].data();
  EXPECT_EQ(level_cost(0, p0, 1), bit_cost(1, p0[0]) + bit_cost(0, p0[1]));
  // Blocks: an all-zero block is one end-of-block bit; a last level at
  // position 15 is followed by none.
  Block16 zero{};
  for (int type = 0; type < 4; ++type)
    for (int ctx = 0; ctx < 3; ++ctx) {
      const int first = type == 0 ? 1 : 0;
      EXPECT_EQ(residual_cost(zero, first, type, ctx, defaults()),
                BIT_COST[defaults()[type][vp8::COEFF_BANDS[first]][ctx][0]]);
    }
  Block16 last{};
  last[15] = 1;
  std::uint32_t want = bit_cost(1, defaults()[3][0][0][0]);
  const std::uint8_t* q = defaults()[3][0][0].data();
  for (int n = 0; n < 15; ++n) {
    want += bit_cost(0, q[1]);
    q = defaults()[3][vp8::COEFF_BANDS[n + 1]][0].data();
  }
  want += level_cost(1, q, 0);
  EXPECT_EQ(residual_cost(last, 0, 3, 0, defaults()), want);
}

TEST(Vp8Costs, IntraFourByFourHeaderCosts) {
  using Row = std::array<std::uint16_t, 10>;
  EXPECT_EQ(I4_FIXED_COSTS[0][0], (Row{40, 1151, 1723, 1874, 2103, 2019, 1628, 1777, 2226, 2137}));
  EXPECT_EQ(I4_FIXED_COSTS[0][1], (Row{192, 469, 1296, 1308, 1849, 1794, 1781, 1703, 1713, 1522}));
  EXPECT_EQ(I4_FIXED_COSTS[9][9], (Row{305, 1167, 1358, 899, 1587, 1587, 987, 1988, 1332, 501}));
  // Catches a mode order that does not follow the format's enumeration.
  EXPECT_EQ(I4_FIXED_COSTS[4][0], (Row{228, 1056, 1059, 1368, 752, 982, 1512, 1518, 987, 1782}));
}

// ---- intra 16x16, intra 4x4 and selection ----

TEST(Vp8Selection, SpectralDistortionSaturatesInTheSixteenBySixteenEvaluation) {
  SegmentQuant q = segment_matrices(127, 0, 0);
  q.tlambda = 1 << 30;
  std::array<std::uint8_t, 256> src;
  for (int i = 0; i < 256; ++i) src[i] = (i / 16 + i) % 2 ? 255 : 0;  // a checkerboard the coarse steps lose
  const std::uint8_t above[16] = {}, left[16] = {};
  LumaDecision out;
  intra16::select(0, src.data(), intra16::source_spectra(src.data()), {above, left, 0, false, false}, {}, q,
                  defaults(), false, out);
  EXPECT_EQ(out.sd, 16777215u);
}

TEST(Vp8Selection, IntraFourByFourEdgesAndScores) {
  std::array<std::uint8_t, 20> top;
  std::array<std::uint8_t, 16> left;
  for (int i = 0; i < 20; ++i) top[i] = static_cast<std::uint8_t>(10 + i);
  for (int i = 0; i < 16; ++i) left[i] = static_cast<std::uint8_t>(100 + i);
  std::array<std::uint8_t, 256> recon;
  for (int i = 0; i < 256; ++i) recon[i] = static_cast<std::uint8_t>(i);
  const intra4::Neighbours nb{top.data(), left.data(), 7, {}, {}, {}, {}};
  using A = std::array<std::uint8_t, 8>;
  using L = std::array<std::uint8_t, 4>;
  struct Case {
    int k;
    A above;
    L left;
    std::uint8_t corner;
  };
  const Case cases[] = {
      {0, {10, 11, 12, 13, 14, 15, 16, 17}, {100, 101, 102, 103}, 7},
      {3, {22, 23, 24, 25, 26, 27, 28, 29}, {11, 27, 43, 59}, 21},
      {4, {48, 49, 50, 51, 52, 53, 54, 55}, {104, 105, 106, 107}, 103},
      {5, {52, 53, 54, 55, 56, 57, 58, 59}, {67, 83, 99, 115}, 51},
      // The right-hand column takes the macroblock's above-right samples.
      {7, {60, 61, 62, 63, 26, 27, 28, 29}, {75, 91, 107, 123}, 59},
      {11, {124, 125, 126, 127, 26, 27, 28, 29}, {139, 155, 171, 187}, 123},
      {15, {188, 189, 190, 191, 26, 27, 28, 29}, {203, 219, 235, 251}, 187},
  };
  for (const Case& c : cases) {
    const intra4::BlockEdges e = intra4::block_edges(c.k, nb, recon);
    EXPECT_EQ(e.above, c.above) << c.k;
    EXPECT_EQ(e.left, c.left) << c.k;
    EXPECT_EQ(e.corner, c.corner) << c.k;
  }
  // The score is the sixteen blocks re-scored with lambda_mode on top of
  // the intra 4x4 header cost; h counts that header and the modes.
  const PaddedPlanes flat = planes_of(16, 16, [](int, auto, auto) { return 128; });
  const std::uint8_t edge[20] = {127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
                                 127, 127, 127, 127, 127, 127, 127, 127, 127, 127};
  const std::uint8_t left129[16] = {129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 129};
  const SegmentQuant q = segment_matrices(40, -2, 0);
  for (int method : {0, 4}) {
    LumaDecision out;
    ASSERT_TRUE(intra4::search(flat.y.data(), {edge, left129, 127, {}, {}, {}, {}}, q, defaults(), method, false,
                               nullptr, out));
    std::uint32_t h = INTRA4_HEADER_COST;
    for (int k = 0; k < 16; ++k)
      h += I4_FIXED_COSTS[k < 4 ? 0 : out.modes[k - 4]][k % 4 == 0 ? 0 : out.modes[k - 1]][out.modes[k]];
    EXPECT_EQ(out.h, h);
    EXPECT_EQ(out.score, std::uint64_t{out.h + out.r} * static_cast<std::uint32_t>(q.lambda_mode) +
                             256 * std::uint64_t{out.d + out.sd});
    // Block 0 predicts 128 under DC from 127 above and 129 to the left.
    EXPECT_EQ(out.modes[0], 0);
  }
}

TEST(Vp8Selection, SingleMacroblockSeesTheFrameEdges) {
  const PaddedPlanes p = planes_of(16, 16, texture);
  for (std::uint8_t method : {2, 4}) {
    const FrameAnalysis a = analyse(p, 60, method);
    auto records = select_frame(p, a, {60.0, nullptr, &defaults(), method, 0});
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const SegmentParams params = analysis::segment_params(a, 60);
    const SegmentQuant q = segment_matrices(params.segments[0].quant, params.dq_uv_dc, params.dq_uv_ac);
    std::uint8_t top[20], left[16];
    std::fill_n(top, 20, 127);
    std::fill_n(left, 16, 129);
    LumaDecision best16, cand, best4;
    const auto spectra = intra16::source_spectra(p.y.data());
    for (int mode = 0; mode < 4; ++mode) {
      intra16::select(mode, p.y.data(), spectra, {top, left, 127, false, false}, {}, q, defaults(), false, cand);
      if (mode == 0 || cand.score < best16.score) best16 = cand;
    }
    ASSERT_TRUE(intra4::search(p.y.data(), {top, left, 127, {}, {}, {}, {}}, q, defaults(), method, false, nullptr,
                               best4));
    const std::uint64_t s16 = 256 * (std::uint64_t{best16.d} + best16.sd) +
                              (std::uint64_t{best16.h} + best16.r) * static_cast<std::uint32_t>(q.lambda_mode);
    const LumaDecision& want = best4.score < s16 ? best4 : best16;
    EXPECT_EQ((*records)[0].luma.mode, want.mode);
    EXPECT_EQ((*records)[0].luma.recon, want.recon);
    EXPECT_EQ((*records)[0].luma.levels, want.levels);
  }
}

TEST(Vp8Selection, MethodRulesAndDiffusion) {
  // Blocky on the left (4x4 sums far apart), smooth on the right.
  const PaddedPlanes p = planes_of(128, 96, [](int plane, std::uint32_t x, std::uint32_t y) {
    if (x < 48 && plane == 0) return static_cast<std::uint8_t>((x / 4 + y / 4) % 2 ? 40 : 200);
    return texture(plane, x, y);
  });
  // Methods 0 and 1 follow the analysis's preference; method 0 tries one
  // chroma mode, the analysis's choice.
  for (std::uint8_t method : {0, 1}) {
    const FrameAnalysis a = analyse(p, 75, method);
    auto records = select_frame(p, a, {75.0, nullptr, &defaults(), method, 0});
    ASSERT_TRUE(records);
    int intra4 = 0;
    for (std::size_t i = 0; i < records->size(); ++i) {
      EXPECT_EQ((*records)[i].luma.is_intra4(), a.macroblocks[i].intra4_preference != 0) << i;
      intra4 += (*records)[i].luma.is_intra4();
      if (method == 0) {
        EXPECT_EQ((*records)[i].chroma.mode, a.macroblocks[i].uv_tm_preference) << i;
      }
    }
    EXPECT_GT(intra4, 0);
    EXPECT_LT(intra4, static_cast<int>(records->size()));
  }
  // Diffusion is off from quality 98 on.
  for (double quality : {97.0, 98.0}) {
    const FrameAnalysis a = analyse(p, static_cast<std::uint8_t>(quality), 4);
    auto records = select_frame(p, a, {quality, nullptr, &defaults(), 4, 0});
    ASSERT_TRUE(records);
    bool any = false;
    for (const MacroblockRecord& mb : *records)
      for (const auto& plane : mb.chroma.derr)
        for (std::int8_t e : plane) any = any || e != 0;
    EXPECT_EQ(any, quality < 98) << quality;
  }
}

TEST(Vp8Selection, TrellisEdgeCases) {
  const SegmentQuant q = segment_matrices(60, 0, 0);
  // Everything under the threshold: nothing beats the skip score.
  Block16 small{}, levels{};
  small[3] = 2;
  small[0] = -3;
  EXPECT_FALSE(trellis_quantize_block(small, levels, q.y1, 0, 3, q.lambda_trellis_i4, defaults()));
  EXPECT_EQ(levels, Block16{});
  EXPECT_EQ(small, Block16{});
  // Type 0 leaves the DC slot alone; the kept levels dequantise into coeffs.
  std::mt19937 rng(4);
  for (int trial = 0; trial < 50; ++trial) {
    Block16 c, lv;
    for (auto& v : c) v = static_cast<std::int16_t>(static_cast<int>(rng() % 1200) - 600);
    lv.fill(77);
    const std::int16_t dc = c[0];
    const bool nz = trellis_quantize_block(c, lv, q.y1, trial % 3, 0, q.lambda_trellis_i16, defaults());
    EXPECT_EQ(c[0], dc);
    EXPECT_EQ(lv[0], 77);
    bool any = false;
    for (int n = 1; n < 16; ++n) {
      EXPECT_EQ(c[vp8::ZIGZAG[n]], lv[n] * q.y1.q[vp8::ZIGZAG[n]]);
      any = any || lv[n] != 0;
    }
    EXPECT_EQ(nz, any);
  }
}

// ---- vector kernels ----

TEST(Vp8Kernels, VectorFormsEqualTheReferenceForms) {
  std::mt19937 rng(9);
  auto any = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  const SegmentQuant quants[] = {segment_matrices(0, 0, 0), segment_matrices(40, -2, 3), segment_matrices(127, 0, 0)};
  for (int trial = 0; trial < 3000; ++trial) {
    Block16 res;
    for (auto& v : res) v = static_cast<std::int16_t>(trial % 3 == 0 ? any(-255, 255) : any(-20, 20));
    const Block16 coeffs = fdct_4x4(res);
    ASSERT_EQ(coeffs, fdct_4x4_reference(res)) << trial;
    Pixels16 pred, other;
    for (auto& v : pred) v = static_cast<std::uint8_t>(any(0, 255));
    for (auto& v : other) v = static_cast<std::uint8_t>(any(0, 255));
    const QuantMatrix& m = trial % 2 ? quants[trial % 3].y1 : quants[trial % 3].uv;
    Block16 a = coeffs, b = coeffs, la, lb;
    ASSERT_EQ(quantize_block(a, la, m), quantize_block_reference(b, lb, m)) << trial;
    ASSERT_EQ(a, b) << trial;
    ASSERT_EQ(la, lb) << trial;
    ASSERT_EQ(idct_add_4x4(pred, a), idct_add_4x4_reference(pred, a)) << trial;
    Block16 dc_only{};
    dc_only[0] = static_cast<std::int16_t>(any(-4000, 4000));
    ASSERT_EQ(idct_add_4x4(pred, dc_only), idct_add_4x4_reference(pred, dc_only)) << trial;
    ASSERT_EQ(weighted_transform(other.data(), 4), weighted_transform_reference(other.data(), 4)) << trial;
  }
}

}  // namespace
}  // namespace kestrine::codecs::webp::encoder::webp_lossy_modes_test
