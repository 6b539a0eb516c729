#include "kestrine/codecs/jpeg/decode/idct.h"

#include <algorithm>

namespace kestrine::codecs::jpeg {

using namespace idct_detail;

namespace {

inline std::uint8_t clamp_sample(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

using V4 = std::int32_t __attribute__((vector_size(16)));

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
  // Pass 1 on four columns at a time; the workspace is stored transposed
  // so that pass 2 reads four rows at a time.
  alignas(16) std::int32_t wst[64];
  for (int half = 0; half < 2; ++half) {
    V4 in[8], o[8];
    for (int r = 0; r < 8; ++r) __builtin_memcpy(&in[r], block + r * 8 + half * 4, sizeof(V4));
    step<Plain>(in, o);
    for (int r = 0; r < 8; ++r) {
      const V4 v = (o[r] + 1024) >> 11;
      for (int l = 0; l < 4; ++l) wst[(half * 4 + l) * 8 + r] = v[l];
    }
  }
  if (!within_bound(wst)) return false;
  for (int half = 0; half < 2; ++half) {
    V4 in[8], o[8];
    for (int c = 0; c < 8; ++c) __builtin_memcpy(&in[c], wst + c * 8 + half * 4, sizeof(V4));
    step<Plain>(in, o);
    for (int c = 0; c < 8; ++c) {
      V4 v = ((o[c] + 131072) >> 18) + 128;
      v = v < 0 ? 0 : v;
      v = v > 255 ? 255 : v;
      for (int l = 0; l < 4; ++l) out[(half * 4 + l) * stride + c] = static_cast<std::uint8_t>(v[l]);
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
