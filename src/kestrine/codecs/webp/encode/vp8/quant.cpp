#include "kestrine/codecs/webp/encode/vp8/quant.h"

#include <algorithm>
#include <cstdlib>

#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder {

namespace {

constexpr std::array<std::uint16_t, 128> AC2 = [] {
  std::array<std::uint16_t, 128> t{};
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
    m.iq[i] = static_cast<std::uint16_t>(131072 / m.q[i]);
    m.bias[i] = (i == 0 ? dc_bias : ac_bias) << 9;
    m.zthresh[i] = (131071 - m.bias[i]) / m.iq[i];
    m.sharpen[i] = sharpen ? static_cast<std::uint16_t>((SHARPEN_WEIGHTS[i] * m.q[i]) >> 11) : 0;
  }
  return m;
}

std::int32_t average_step(const QuantMatrix& m) { return (m.q[0] + 15 * m.q[1] + 8) >> 4; }

std::int32_t at_least_1(std::int32_t v) { return std::max(v, 1); }

}  // namespace

std::uint16_t y2_ac_step(int quant) { return AC2[quant]; }

SegmentQuant segment_matrices(std::uint8_t quant, std::int8_t dq_uv_dc, std::int8_t dq_uv_ac) {
  SegmentQuant s;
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

}  // namespace kestrine::codecs::webp::encoder
