/*
 * Derives a segment's quantiser matrices and lambdas from its index, and turns 4x4 blocks of
 * coefficients into levels. Division is done by multiplying with a 17-bit fixed-point reciprocal,
 * so q, iq, bias and zthresh belong together and must change together. quantize_block and its
 * scalar reference treat each coefficient alone, whereas trellis_quantize_block searches for the
 * sequence of levels with the lowest combined rate and error. They overwrite the coefficients with
 * dequantised values, so a caller that still needs the input must keep a copy.
 */
#include "kestrine/codecs/webp/encode/vp8/quant.h"

#include <algorithm>
#include <cstdlib>
#include <hwy/highway.h>

#include "kestrine/codecs/webp/encode/vp8/cost.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder {

namespace {

constexpr std::array<std::uint16_t, 128> AC2 = [] {
  std::array<std::uint16_t, 128> t{};
  // The floor matters for small entries: 4 * 155 / 100 is 6 and becomes 8.
  for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint16_t>(std::max(8, vp8::AC_QLOOKUP[i] * 155 / 100));
  return t;
}();

// Sharpening weights of the luma matrix.
constexpr std::uint16_t SHARPEN_WEIGHTS[16] = {0, 30, 60, 90, 30, 60, 90, 90, 60, 90, 90, 90, 90, 90, 90, 90};

// dc_bias and ac_bias are 8-bit amounts in 1/256 of a step.
QuantMatrix matrix(int q_dc, int q_ac, std::uint32_t dc_bias, std::uint32_t ac_bias, bool sharpen) {
  QuantMatrix m;
  for (int i = 0; i < 16; ++i) {
    m.q[i] = static_cast<std::uint16_t>(i == 0 ? q_dc : q_ac);
    // The reciprocal is 2^17 / q rounded down. It fits 16 bits only for q of 3 or more.
    m.iq[i] = static_cast<std::uint16_t>(131072 / m.q[i]);
    m.bias[i] = (i == 0 ? dc_bias : ac_bias) << 9;
    // The largest magnitude that still quantises to 0. For q = 20 and a bias of 110, iq is 6553
    // and the shifted bias 56320, so zthresh is 74751 / 6553 = 11: a magnitude of 11 gives 128403,
    // below 2^17, and 12 gives 134956, which is level 1.
    m.zthresh[i] = (131071 - m.bias[i]) / m.iq[i];
    m.sharpen[i] = sharpen ? static_cast<std::uint16_t>((SHARPEN_WEIGHTS[i] * m.q[i]) >> 11) : 0;
  }
  return m;
}

// Whether every coefficient quantises to 0: |c| + sharpen <= zthresh in
// all positions, four at a time.
bool all_below_threshold(const Block16& c, const QuantMatrix& m) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::int32_t> d32;
  const hn::Full64<std::int16_t> d16;
  const hn::Full64<std::uint16_t> du16;
  auto over = hn::Zero(d32);
  for (int i = 0; i < 16; i += 4) {
    // Widening comes before Abs because the magnitude of -32768 does not fit 16 bits.
    const auto v = hn::Add(hn::Abs(hn::PromoteTo(d32, hn::LoadU(d16, c.data() + i))),
                           hn::BitCast(d32, hn::PromoteTo(hn::Full128<std::uint32_t>(), hn::LoadU(du16, m.sharpen.data() + i))));
    over = hn::Or(over, hn::VecFromMask(d32, hn::Gt(v, hn::BitCast(d32, hn::LoadU(hn::Full128<std::uint32_t>(), m.zthresh.data() + i)))));
  }
  return hn::AllTrue(d32, hn::Eq(over, hn::Zero(d32)));
}

std::int32_t average_step(const QuantMatrix& m) { return (m.q[0] + 15 * m.q[1] + 8) >> 4; }

// Keeps a multiplier from vanishing at fine steps: an average step of 4 gives (3 * 4 * 4) >> 7 =
// 0, which would drop its term from the score.
std::int32_t at_least_1(std::int32_t v) { return std::max(v, 1); }

}  // namespace

std::uint16_t y2_ac_step(int quant) { return AC2[quant]; }

SegmentQuant segment_matrices(std::uint8_t quant, std::int8_t dq_uv_dc, std::int8_t dq_uv_ac) {
  SegmentQuant s;
  // The offsets can push an index past either end of the tables, so the sums are clamped. The DC
  // index stops earlier: quant 120 with zero offsets reads chroma DC at 117 but AC at 120.
  const int uv_dc = std::clamp(quant + dq_uv_dc, 0, 117), uv_ac = std::clamp(quant + dq_uv_ac, 0, 127);
  s.y1 = matrix(vp8::DC_QLOOKUP[quant], vp8::AC_QLOOKUP[quant], 96, 110, true);
  s.y2 = matrix(2 * vp8::DC_QLOOKUP[quant], AC2[quant], 96, 108, false);
  s.uv = matrix(vp8::DC_QLOOKUP[uv_dc], vp8::AC_QLOOKUP[uv_ac], 110, 115, false);
  const std::int32_t q_i4 = average_step(s.y1), q_i16 = average_step(s.y2), q_uv = average_step(s.uv);
  s.lambda_i4 = at_least_1((3 * q_i4 * q_i4) >> 7);
  s.lambda_i16 = at_least_1(3 * q_i16 * q_i16);
  s.lambda_uv = at_least_1((3 * q_uv * q_uv) >> 6);
  s.lambda_mode = at_least_1((q_i4 * q_i4) >> 7);
  s.tlambda = at_least_1((50 * q_i4) >> 5);
  s.lambda_trellis_i4 = at_least_1((7 * q_i4 * q_i4) >> 3);
  s.lambda_trellis_i16 = at_least_1((q_i16 * q_i16) >> 2);
  return s;
}

bool quantize_block(Block16& c, Block16& levels, const QuantMatrix& m) {
  if (all_below_threshold(c, m)) {
    c.fill(0);
    levels.fill(0);
    return false;
  }
  // Four raster positions at a time; the levels are then put in scan order.
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::int32_t> d;
  const hn::Full128<std::uint32_t> du;
  const hn::Full64<std::int16_t> d16;
  const hn::Full64<std::uint16_t> du16;
  alignas(16) std::int32_t raster[16];
  auto nonzero = hn::Zero(d);
  for (int i = 0; i < 16; i += 4) {
    const auto coeff = hn::PromoteTo(d, hn::LoadU(d16, c.data() + i));
    const auto magnitude = hn::BitCast(du, hn::Add(hn::Abs(coeff), hn::BitCast(d, hn::PromoteTo(du, hn::LoadU(du16, m.sharpen.data() + i)))));
    const auto kept = hn::Gt(magnitude, hn::LoadU(du, m.zthresh.data() + i));
    const auto iq = hn::PromoteTo(du, hn::LoadU(du16, m.iq.data() + i));
    // For example, -50 with q = 20, no sharpening and a bias of 110 gives 50 * 6553 + 56320 =
    // 383970, which shifts down to 2; the sign is put back below, for level -2 and coefficient
    // -40.
    const auto v = hn::Add(hn::Mul(magnitude, iq), hn::LoadU(du, m.bias.data() + i));
    auto level = hn::Min(hn::BitCast(d, hn::ShiftRight<17>(v)), hn::Set(d, MAX_LEVEL));
    level = hn::IfThenElseZero(hn::RebindMask(d, kept), level);
    nonzero = hn::Or(nonzero, hn::IfThenElseZero(hn::RebindMask(d, kept), hn::BitCast(d, hn::ShiftRight<17>(v))));
    level = hn::IfNegativeThenElse(coeff, hn::Neg(level), level);
    const auto q = hn::BitCast(d, hn::PromoteTo(du, hn::LoadU(du16, m.q.data() + i)));
    hn::Store(level, d, raster + i);
    hn::StoreU(hn::DemoteTo(d16, hn::Mul(level, q)), d16, c.data() + i);
  }
  // The coefficients stay in raster order; only the levels are reordered.
  for (int n = 0; n < 16; ++n) levels[n] = static_cast<std::int16_t>(raster[vp8::ZIGZAG[n]]);
  return !hn::AllTrue(d, hn::Eq(nonzero, hn::Zero(d)));
}

// Must give the same levels, coefficients and return value as quantize_block, so a change to the
// arithmetic belongs in both.
bool quantize_block_reference(Block16& c, Block16& levels, const QuantMatrix& m) {
  bool nonzero = false;
  for (int n = 0; n < 16; ++n) {
    const int j = vp8::ZIGZAG[n];
    const std::uint32_t coeff = static_cast<std::uint32_t>(std::abs(c[j])) + m.sharpen[j];
    if (coeff > m.zthresh[j]) {
      const std::uint32_t v = coeff * m.iq[j] + m.bias[j];
      std::int32_t level = std::min<std::int32_t>(static_cast<std::int32_t>(v >> 17), MAX_LEVEL);
      if (c[j] < 0) level = -level;
      c[j] = static_cast<std::int16_t>(level * m.q[j]);
      levels[n] = static_cast<std::int16_t>(level);
      if (v > 131071) nonzero = true;
    } else {
      c[j] = 0;
      levels[n] = 0;
    }
  }
  return nonzero;
}

bool trellis_quantize_block(Block16& c, Block16& levels, const QuantMatrix& m, int ctx0, int type,
                            std::int32_t lambda, const NodeTable<std::uint8_t>& probs) {
  static constexpr std::int64_t MAX_SCORE = (std::int64_t{1} << 61) - 1;
  // Squared-error weights by raster position: low frequencies count more.
  static constexpr std::int64_t WEIGHTS[16] = {30, 27, 19, 11, 27, 24, 17, 10, 19, 17, 12, 8, 11, 10, 8, 6};
  const auto& plane = probs[type];
  const int first = type == 0 ? 1 : 0;
  const std::int64_t lam = lambda;

  // A coefficient counts as significant when its square exceeds a quarter of the squared AC step,
  // that is, above about half a step. The search ends one position after the last such
  // coefficient, so at least one position is examined even if none qualifies.
  const std::uint32_t thresh = (std::uint32_t{m.q[1]} * m.q[1]) >> 2;
  int last = first - 1;
  for (int n = 15; n >= first; --n) {
    const std::int32_t v = c[vp8::ZIGZAG[n]];
    if (static_cast<std::uint32_t>(v * v) > thresh) {
      last = n;
      break;
    }
  }
  if (last < 15) ++last;

  struct Node {
    std::int16_t level = 0;
    bool negative = false;
    std::uint8_t prev = 0;
  };
  struct State {
    std::int64_t score;
    int ctx;
  };
  Node nodes[16][2];
  const std::uint8_t* p_first = plane[band_of(first)][ctx0].data();
  // The score to beat is that of an empty block, which costs just its end-of-block decision.
  std::int64_t best = lam * bit_cost(0, p_first[0]);
  int end_n = -1, end_m = 0, end_prev = 0;
  // After a zero no end-of-block decision is coded, but at the start of a block one is, even in
  // context 0, so its cost is added here for that case.
  const std::int64_t start = ctx0 == 0 ? lam * bit_cost(1, p_first[0]) : 0;
  State prev[2] = {{start, ctx0}, {start, ctx0}};

  for (int n = first; n <= last; ++n) {
    const int j = vp8::ZIGZAG[n];
    const std::uint32_t coeff0 = static_cast<std::uint32_t>(std::abs(c[j])) + m.sharpen[j];
    const bool negative = c[j] < 0;
    // The candidates are the quotient rounded down and, if rounding to nearest reaches it, one
    // more. With q = 20 and iq = 6553, a magnitude of 55 tries 2 and 3, but 45 tries only 2.
    const int level0 = static_cast<int>(std::min<std::uint32_t>((coeff0 * m.iq[j]) >> 17, MAX_LEVEL));
    const int thresh_level = static_cast<int>(std::min<std::uint32_t>((coeff0 * m.iq[j] + 65536) >> 17, MAX_LEVEL));
    // A candidate that is skipped keeps MAX_SCORE, which marks it as unreachable for the next
    // position.
    State cur[2] = {{MAX_SCORE, 0}, {MAX_SCORE, 0}};
    for (int k = 0; k < 2; ++k) {
      const int level = level0 + k;
      if (level > thresh_level) continue;
      std::int64_t s[2];
      for (int p = 0; p < 2; ++p) {
        if (prev[p].score >= MAX_SCORE) {
          s[p] = MAX_SCORE;
          continue;
        }
        const std::int64_t rate = lam * level_cost(level, plane[band_of(n)][prev[p].ctx].data(), prev[p].ctx);
        s[p] = std::min(prev[p].score + rate, MAX_SCORE);
      }
      const int pred = s[1] < s[0] ? 1 : 0;
      const std::int64_t lq = std::int64_t{level} * m.q[j];
      // This is the squared error minus that of level 0, so a zero adds nothing: for magnitude 50
      // and lq = 40, 40 * (40 - 100) = -2400 = 100 - 2500.
      const std::int64_t delta = WEIGHTS[j] * lq * (lq - 2 * std::int64_t{coeff0});
      const std::int64_t score = s[pred] + 256 * delta;
      nodes[n][k] = {static_cast<std::int16_t>(level), negative, static_cast<std::uint8_t>(pred)};
      cur[k] = {score, std::min(level, 2)};
      // A path can end only on a non-zero level. Unless that is at position 15, ending also costs
      // an end-of-block decision in the context the level leaves behind.
      if (level > 0 && score < best) {
        std::int64_t total = score;
        if (n < 15) total += lam * bit_cost(0, plane[band_of(n + 1)][std::min(level, 2)][0]);
        if (total < best) {
          best = total;
          end_n = n;
          end_m = k;
          end_prev = pred;
        }
      }
    }
    prev[0] = cur[0];
    prev[1] = cur[1];
  }

  // For type 0 this leaves position 0 of both arrays as it was.
  for (int n = first; n < 16; ++n) {
    levels[n] = 0;
    c[vp8::ZIGZAG[n]] = 0;
  }
  if (end_n < 0) return false;
  nodes[end_n][end_m].prev = static_cast<std::uint8_t>(end_prev);
  int k = end_m;
  // Follows the prev links back from the best end; k says which of the two candidates was taken at
  // each position.
  for (int n = end_n; n >= first; --n) {
    const Node& node = nodes[n][k];
    const int j = vp8::ZIGZAG[n];
    levels[n] = static_cast<std::int16_t>(node.negative ? -node.level : node.level);
    c[j] = static_cast<std::int16_t>(levels[n] * m.q[j]);
    k = node.prev;
  }
  return true;
}

}  // namespace kestrine::codecs::webp::encoder
