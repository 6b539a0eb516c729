/*
 * Turns dequantised 8x8 coefficient blocks into samples by a column pass, then a row pass, trying
 * the lane kernel before the reference form.
 */
#include "kestrine/codecs/jpeg/decode/idct.h"

#include <algorithm>

#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg {

using namespace idct_detail;

namespace {

inline std::uint8_t clamp_sample(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void jpeg_idct_accurate_int(std::span<std::int32_t, 64> block,
                            std::span<std::int32_t, 64> ws) {
  std::int32_t in[8], out[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) in[r] = block[r * 8 + c];
    step<Saturating>(in, out);
    // Each step scales by 2^13; dropping 11 rounded bits keeps two extra for the row pass.
    for (int r = 0; r < 8; ++r) ws[r * 8 + c] = Saturating::add(out[r], 1024) >> 11;
  }
  for (int r = 0; r < 8; ++r) {
    step<Saturating>(&ws[r * 8], out);
    for (int c = 0; c < 8; ++c) block[r * 8 + c] = clamp_sample((Saturating::add(out[c], 131072) >> 18) + 128);
  }
}

void idct_to_plane(std::int32_t* block, std::uint8_t* out, std::size_t stride, bool first_four) {
  // A false return must leave block intact, since the reference form reads it next.
  if (kernels::idct_lanes(block, out, stride, LANE_BOUND, first_four)) return;
  std::int32_t ws[64];
  jpeg_idct_accurate_int(std::span<std::int32_t, 64>(block, 64), std::span<std::int32_t, 64>(ws));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) out[r * stride + c] = static_cast<std::uint8_t>(block[r * 8 + c]);
}

std::uint8_t dc_only_sample(std::int32_t dc, std::int32_t q0) {
  const std::int32_t d = sat(std::int64_t{dc} * q0);
  // 2^13 from each pass less the 11 bits dropped between them is 2^15: dc 10 with q0 16 gives 160,
  // 20 after the shift, then 148.
  const std::int32_t scaled = static_cast<std::int32_t>(static_cast<std::uint32_t>(d) * 32768u);
  return clamp_sample((Saturating::add(scaled, 131072) >> 18) + 128);
}

}  // namespace kestrine::codecs::jpeg
