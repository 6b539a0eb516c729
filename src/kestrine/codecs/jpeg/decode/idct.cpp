#include "kestrine/codecs/jpeg/decode/idct.h"

#include <algorithm>

namespace kestrine::codecs::jpeg {

using namespace idct_detail;

namespace {

inline std::uint8_t clamp_sample(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

using V4 = std::int32_t __attribute__((vector_size(16)));
using U16 = std::uint8_t __attribute__((vector_size(16)));

// The 4x4 transpose of rows a, b, c, d into t[0..3].
inline void transpose4(V4 a, V4 b, V4 c, V4 d, V4* t) {
  const V4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const V4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const V4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const V4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  t[0] = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  t[1] = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  t[2] = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  t[3] = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

// Lane arithmetic for inputs within LANE_BOUND, where nothing overflows.
struct Plain {
  static V4 add(V4 a, V4 b) { return a + b; }
  static V4 sub(V4 a, V4 b) { return a - b; }
  static V4 mul(V4 a, std::int32_t c) { return a * c; }
  static V4 shl13(V4 a) { return a << 13; }
};

inline bool within_bound(const std::int32_t* v) {
  std::uint32_t outside = 0;
  for (int i = 0; i < 64; ++i)
    outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(v[i]) + LANE_BOUND >
                                          2u * LANE_BOUND);
  return outside == 0;
}

}  // namespace

void jpeg_idct_accurate_int(std::span<std::int32_t, 64> block,
                            std::span<std::int32_t, 64> ws) {
  std::int32_t in[8], out[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) in[r] = block[r * 8 + c];
    step<Saturating>(in, out);
    for (int r = 0; r < 8; ++r) ws[r * 8 + c] = Saturating::add(out[r], 1024) >> 11;
  }
  for (int r = 0; r < 8; ++r) {
    step<Saturating>(&ws[r * 8], out);
    for (int c = 0; c < 8; ++c) block[r * 8 + c] = clamp_sample((Saturating::add(out[c], 131072) >> 18) + 128);
  }
}

bool idct_lanes(const std::int32_t* block, std::uint8_t* out, std::size_t stride) {
  if (!within_bound(block)) return false;
  // Pass 1 on four columns at a time: p[h][r] holds row r of columns
  // 4h..4h+3.
  V4 p[2][8];
  for (int half = 0; half < 2; ++half) {
    V4 in[8];
    for (int r = 0; r < 8; ++r) __builtin_memcpy(&in[r], block + r * 8 + half * 4, sizeof(V4));
    step<Plain>(in, p[half]);
    for (int r = 0; r < 8; ++r) p[half][r] = (p[half][r] + 1024) >> 11;
  }
  V4 outside = {0, 0, 0, 0};
  for (int half = 0; half < 2; ++half)
    for (int r = 0; r < 8; ++r)
      outside |= (p[half][r] < -LANE_BOUND) | (p[half][r] > LANE_BOUND);
  if (outside[0] | outside[1] | outside[2] | outside[3]) return false;
  // Pass 2 on four rows at a time: in[c] holds column c of rows 4g..4g+3.
  for (int g = 0; g < 2; ++g) {
    V4 in[8], o[8];
    for (int half = 0; half < 2; ++half)
      transpose4(p[half][4 * g], p[half][4 * g + 1], p[half][4 * g + 2], p[half][4 * g + 3],
                 in + 4 * half);
    step<Plain>(in, o);
    for (int c = 0; c < 8; ++c) {
      V4 v = ((o[c] + 131072) >> 18) + 128;
      v = v < 0 ? 0 : v;
      o[c] = v > 255 ? 255 : v;
    }
    // Back to rows: t[l] is row 4g+l, columns 0..3 then 4..7.
    V4 left[4], right[4];
    transpose4(o[0], o[1], o[2], o[3], left);
    transpose4(o[4], o[5], o[6], o[7], right);
    for (int l = 0; l < 4; ++l) {
      // The low byte of each lane (values are 0..255), columns 0..7.
      const U16 bytes = __builtin_shufflevector(reinterpret_cast<U16>(left[l]), reinterpret_cast<U16>(right[l]),
                                                0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
      __builtin_memcpy(out + (4 * g + l) * stride, &bytes, 8);
    }
  }
  return true;
}

void idct_to_plane(std::int32_t* block, std::uint8_t* out, std::size_t stride) {
  if (idct_lanes(block, out, stride)) return;
  std::int32_t ws[64];
  jpeg_idct_accurate_int(std::span<std::int32_t, 64>(block, 64), std::span<std::int32_t, 64>(ws));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) out[r * stride + c] = static_cast<std::uint8_t>(block[r * 8 + c]);
}

std::uint8_t dc_only_sample(std::int32_t dc, std::int32_t q0) {
  const std::int32_t d = sat(std::int64_t{dc} * q0);
  const std::int32_t scaled = static_cast<std::int32_t>(static_cast<std::uint32_t>(d) * 32768u);
  return clamp_sample((Saturating::add(scaled, 131072) >> 18) + 128);
}

}  // namespace kestrine::codecs::jpeg
