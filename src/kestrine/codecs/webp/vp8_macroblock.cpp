// Per-macroblock syntax: modes from the first partition, coefficient
// tokens from the token partitions, dequantisation and inverse transforms.
#include <algorithm>

#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp {

namespace {

constexpr std::uint8_t IMPLIED_SUBBLOCK_MODE[4] = {vp8::B_DC_PRED, vp8::B_VE_PRED, vp8::B_HE_PRED,
                                                   vp8::B_TM_PRED};

}  // namespace

void Vp8Decoder::read_macroblock_header(MacroblockInfo& mb, std::size_t mbx) {
  ArithmeticDecoder& b = first_;
  MacroblockInfo& above = above_[mbx];
  if (segmentation_enabled_ && update_map_)
    mb.segment_id = static_cast<std::uint8_t>(b.read_with_tree(vp8::SEGMENT_TREE, segment_probs_.data()));
  mb.skip = skip_prob_ ? b.read_bool(*skip_prob_) : false;
  mb.luma_mode = static_cast<std::uint8_t>(b.read_with_tree(vp8::KF_YMODE_TREE, vp8::KF_YMODE_PROB));
  if (mb.luma_mode == vp8::B_PRED) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const std::uint8_t a = above.subblock_modes[12 + x];
        const std::uint8_t l = left_.subblock_modes[y];
        const auto mode = static_cast<std::uint8_t>(b.read_with_tree(vp8::BMODE_TREE, vp8::KF_BMODE_PROBS[a][l]));
        mb.subblock_modes[x + 4 * y] = mode;
        above.subblock_modes[12 + x] = mode;
        left_.subblock_modes[y] = mode;
      }
  } else {
    const std::uint8_t mode = IMPLIED_SUBBLOCK_MODE[mb.luma_mode];
    std::fill(mb.subblock_modes.begin() + 12, mb.subblock_modes.end(), mode);
    std::fill(left_.subblock_modes.begin(), left_.subblock_modes.begin() + 4, mode);
  }
  mb.chroma_mode = static_cast<std::uint8_t>(b.read_with_tree(vp8::UV_MODE_TREE, vp8::KF_UV_MODE_PROB));
  above.chroma_mode = mb.chroma_mode;
  above.luma_mode = mb.luma_mode;
  above.subblock_modes = mb.subblock_modes;
}

DecodeResult<void> Vp8Decoder::read_residuals(MacroblockInfo& mb, std::size_t mbx, int partition) {
  coeffs_.fill(0);
  residual_blocks_ = 0;
  const SegmentParams& s = segments_[mb.segment_id];
  auto& above = above_[mbx].nonzero_context;
  auto& left = left_.nonzero_context;
  std::int32_t* c = coeffs_.data();
  int luma_type = 3;
  if (mb.luma_mode != vp8::B_PRED) {
    std::int32_t y2[16] = {};
    auto has = read_coefficients(y2, partition, 1, above[0] + left[0], s.y2_dc, s.y2_ac);
    if (!has) return std::unexpected(has.error());
    above[0] = left[0] = *has;
    inverse_wht4x4(y2);
    for (int k = 0; k < 16; ++k) c[16 * k] = y2[k];
    luma_type = 0;
  }
  for (int y = 0; y < 4; ++y) {
    std::uint8_t l = left[1 + y];
    for (int x = 0; x < 4; ++x) {
      std::int32_t* block = c + 16 * (x + 4 * y);
      auto has = read_coefficients(block, partition, luma_type, above[1 + x] + l, s.y_dc, s.y_ac);
      if (!has) return std::unexpected(has.error());
      if (block[0] != 0 || *has) {
        mb.has_residual = true;
        residual_blocks_ |= 1u << (x + 4 * y);
        idct4x4(block);
      }
      l = above[1 + x] = *has;
    }
    left[1 + y] = l;
  }
  for (int j = 5, first = 16; j <= 7; j += 2, first += 4)
    for (int y = 0; y < 2; ++y) {
      std::uint8_t l = left[j + y];
      for (int x = 0; x < 2; ++x) {
        std::int32_t* block = c + 16 * (first + x + 2 * y);
        auto has = read_coefficients(block, partition, 2, above[j + x] + l, s.uv_dc, s.uv_ac);
        if (!has) return std::unexpected(has.error());
        if (block[0] != 0 || *has) {
          mb.has_residual = true;
          residual_blocks_ |= 1u << (first + x + 2 * y);
          idct4x4(block);
        }
        l = above[j + x] = *has;
      }
      left[j + y] = l;
    }
  return {};
}

DecodeResult<bool> Vp8Decoder::read_coefficients(std::int32_t* block, int partition, int type, int context,
                                                 std::int32_t dc, std::int32_t ac) {
  ArithmeticDecoder& b = partitions_[partition];
  bool has = false;
  bool after_zero = false;
  int ctx = context;
  for (int i = type == 0 ? 1 : 0; i < 16; ++i) {
    const std::uint8_t* p = coeff_probs_[type][vp8::COEFF_BANDS[i]][ctx];
    // The coefficient tree unrolled; node n reads with p[n].
    if (!after_zero && !b.read_bool(p[0])) break;  // end of block
    has = true;
    if (!b.read_bool(p[1])) {
      after_zero = true;
      ctx = 0;
      continue;
    }
    std::int32_t v;
    if (!b.read_bool(p[2])) {
      v = 1;
    } else if (!b.read_bool(p[3])) {
      v = !b.read_bool(p[4]) ? 2 : 3 + b.read_bool(p[5]);
    } else {
      int cat;
      if (!b.read_bool(p[6])) {
        cat = b.read_bool(p[7]);
      } else {
        const int hi = b.read_bool(p[8]);
        cat = 2 + 2 * hi + b.read_bool(p[9 + hi]);
      }
      std::int32_t extra = 0;
      for (const std::uint8_t* q = vp8::PCAT[cat]; *q != 0; ++q) extra = 2 * extra + b.read_bool(*q);
      v = vp8::DCT_CAT_BASE[cat] + extra;
    }
    if (b.read_flag()) v = -v;
    block[vp8::ZIGZAG[i]] = v * (i > 0 ? ac : dc);
    after_zero = false;
    ctx = (v == 1 || v == -1) ? 1 : 2;
  }
  if (b.is_past_end()) return std::unexpected(DecodingError::BitStreamError);
  return has;
}

void inverse_wht4x4(std::int32_t* v) {
  for (int i = 0; i < 4; ++i) {
    const std::int32_t a = v[i] + v[12 + i], b = v[4 + i] + v[8 + i];
    const std::int32_t c = v[4 + i] - v[8 + i], d = v[i] - v[12 + i];
    v[i] = a + b;
    v[4 + i] = c + d;
    v[8 + i] = a - b;
    v[12 + i] = d - c;
  }
  for (int r = 0; r < 4; ++r) {
    std::int32_t* row = v + 4 * r;
    const std::int32_t a = row[0] + row[3], b = row[1] + row[2];
    const std::int32_t c = row[1] - row[2], d = row[0] - row[3];
    row[0] = (a + b + 3) >> 3;
    row[1] = (c + d + 3) >> 3;
    row[2] = (a - b + 3) >> 3;
    row[3] = (d - c + 3) >> 3;
  }
}

namespace {

// One pass over four values `step` apart; rounding applies in the second.
void idct_pass(std::int32_t* v, int step, bool round) {
  const std::int64_t i0 = v[0], i1 = v[step], i2 = v[2 * step], i3 = v[3 * step];
  const std::int64_t a = i0 + i2, b = i0 - i2;
  const std::int64_t c = ((i1 * 35468) >> 16) - (i3 + ((i3 * 20091) >> 16));
  const std::int64_t d = (i1 + ((i1 * 20091) >> 16)) + ((i3 * 35468) >> 16);
  const std::int64_t o[4] = {a + d, b + c, b - c, a - d};
  for (int k = 0; k < 4; ++k)
    v[k * step] = static_cast<std::int32_t>(round ? (o[k] + 4) >> 3 : o[k]);
}

}  // namespace

void idct4x4(std::int32_t* block) {
  // A block holding only its first value transforms to that value, rounded.
  if (std::all_of(block + 1, block + 16, [](std::int32_t v) { return v == 0; })) {
    std::fill(block, block + 16, static_cast<std::int32_t>((std::int64_t{block[0]} + 4) >> 3));
    return;
  }
  for (int i = 0; i < 4; ++i) idct_pass(block + i, 4, false);
  for (int r = 0; r < 4; ++r) idct_pass(block + 4 * r, 1, true);
}

}  // namespace kestrine::codecs::webp
