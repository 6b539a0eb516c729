// Intra prediction and reconstruction of one macroblock into the planes,
// from the unfiltered edge pixels kept in the border buffers.
#include <algorithm>
#include <cstring>

#include <hwy/highway.h>

#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp {

namespace {

constexpr int LUMA_STRIDE = 21;
constexpr int CHROMA_STRIDE = 9;

std::uint8_t clamp255(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// DC, V, H and TM prediction of a size x size block whose top-left pixel is
// at ws[stride + 1].
void predict_block(std::uint8_t* ws, int size, int stride, int mode, bool above, bool left) {
  std::uint8_t* top = ws + 1;
  switch (mode) {
    case vp8::DC_PRED: {
      int sum = 0, shift = size == 16 ? 3 : 2;
      if (left)
        for (int r = 1; r <= size; ++r) sum += ws[r * stride];
      if (above)
        for (int c = 1; c <= size; ++c) sum += ws[c];
      shift += int{above} + int{left};
      const std::uint8_t dc = (above || left) ? static_cast<std::uint8_t>((sum + (1 << (shift - 1))) >> shift) : 128;
      for (int r = 1; r <= size; ++r) std::memset(ws + r * stride + 1, dc, size);
      break;
    }
    case vp8::V_PRED:
      for (int r = 1; r <= size; ++r) std::memcpy(ws + r * stride + 1, top, size);
      break;
    case vp8::H_PRED:
      for (int r = 1; r <= size; ++r) std::memset(ws + r * stride + 1, ws[r * stride], size);
      break;
    default:
      predict_tm_vector(ws, size, stride);
      break;
  }
}

// Adds one 4x4 residual at `at`, clamping.
void add_residual(std::uint8_t* at, int stride, const std::int32_t* res) { add_residual_vector(at, stride, res); }

std::uint8_t avg3(int a, int b, int c) { return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2); }
std::uint8_t avg2(int a, int b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// The ten 4x4 predictors of RFC 6386 section 12.3; `at` is the block's
// top-left pixel in the luma workspace.
void predict_subblock(std::uint8_t* at, int mode) {
  constexpr int S = LUMA_STRIDE;
  const std::uint8_t* a = at - S;  // A0..A7
  const int p = at[-S - 1];
  const int l[4] = {at[-1], at[S - 1], at[2 * S - 1], at[3 * S - 1]};
  // Edge in the RFC's order: L3, L2, L1, L0, P, A0 .. A7.
  const int e[13] = {l[3], l[2], l[1], l[0], p, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
  auto put = [&](int r, int c, int v) { at[r * S + c] = static_cast<std::uint8_t>(v); };
  switch (mode) {
    case vp8::B_DC_PRED: {
      int v = 4;
      for (int i = 0; i < 4; ++i) v += a[i] + l[i];
      v >>= 3;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) put(r, c, v);
      break;
    }
    case vp8::B_TM_PRED:
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) put(r, c, clamp255(l[r] + a[c] - p));
      break;
    case vp8::B_VE_PRED:
      for (int c = 0; c < 4; ++c) {
        const int v = avg3(c == 0 ? p : a[c - 1], a[c], a[c + 1]);
        for (int r = 0; r < 4; ++r) put(r, c, v);
      }
      break;
    case vp8::B_HE_PRED: {
      const int v[4] = {avg3(p, l[0], l[1]), avg3(l[0], l[1], l[2]), avg3(l[1], l[2], l[3]),
                        (l[2] + 3 * l[3] + 2) >> 2};
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) put(r, c, v[r]);
      break;
    }
    case vp8::B_LD_PRED:
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          const int i = r + c;
          put(r, c, i < 6 ? avg3(a[i], a[i + 1], a[i + 2]) : (a[6] + 3 * a[7] + 2) >> 2);
        }
      break;
    case vp8::B_RD_PRED:
      // Pixel (r, c) lies on diagonal c - r, centred on edge entry 4 - r + c.
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          const int i = 4 - r + c;
          put(r, c, avg3(e[i - 1], e[i], e[i + 1]));
        }
      break;
    case vp8::B_VR_PRED:
      put(3, 0, avg3(e[1], e[2], e[3]));
      put(2, 0, avg3(e[2], e[3], e[4]));
      put(3, 1, avg3(e[3], e[4], e[5]));
      put(1, 0, avg3(e[3], e[4], e[5]));
      put(2, 1, avg2(e[4], e[5]));
      put(0, 0, avg2(e[4], e[5]));
      put(3, 2, avg3(e[4], e[5], e[6]));
      put(1, 1, avg3(e[4], e[5], e[6]));
      put(2, 2, avg2(e[5], e[6]));
      put(0, 1, avg2(e[5], e[6]));
      put(3, 3, avg3(e[5], e[6], e[7]));
      put(1, 2, avg3(e[5], e[6], e[7]));
      put(2, 3, avg2(e[6], e[7]));
      put(0, 2, avg2(e[6], e[7]));
      put(1, 3, avg3(e[6], e[7], e[8]));
      put(0, 3, avg2(e[7], e[8]));
      break;
    case vp8::B_VL_PRED:
      put(0, 0, avg2(a[0], a[1]));
      put(1, 0, avg3(a[0], a[1], a[2]));
      put(2, 0, avg2(a[1], a[2]));
      put(0, 1, avg2(a[1], a[2]));
      put(1, 1, avg3(a[1], a[2], a[3]));
      put(3, 0, avg3(a[1], a[2], a[3]));
      put(2, 1, avg2(a[2], a[3]));
      put(0, 2, avg2(a[2], a[3]));
      put(3, 1, avg3(a[2], a[3], a[4]));
      put(1, 2, avg3(a[2], a[3], a[4]));
      put(2, 2, avg2(a[3], a[4]));
      put(0, 3, avg2(a[3], a[4]));
      put(3, 2, avg3(a[3], a[4], a[5]));
      put(1, 3, avg3(a[3], a[4], a[5]));
      put(2, 3, avg3(a[4], a[5], a[6]));
      put(3, 3, avg3(a[5], a[6], a[7]));
      break;
    case vp8::B_HD_PRED:
      put(3, 0, avg2(e[0], e[1]));
      put(3, 1, avg3(e[0], e[1], e[2]));
      put(2, 0, avg2(e[1], e[2]));
      put(3, 2, avg2(e[1], e[2]));
      put(2, 1, avg3(e[1], e[2], e[3]));
      put(3, 3, avg3(e[1], e[2], e[3]));
      put(2, 2, avg2(e[2], e[3]));
      put(1, 0, avg2(e[2], e[3]));
      put(2, 3, avg3(e[2], e[3], e[4]));
      put(1, 1, avg3(e[2], e[3], e[4]));
      put(1, 2, avg2(e[3], e[4]));
      put(0, 0, avg2(e[3], e[4]));
      put(1, 3, avg3(e[3], e[4], e[5]));
      put(0, 1, avg3(e[3], e[4], e[5]));
      put(0, 2, avg3(e[4], e[5], e[6]));
      put(0, 3, avg3(e[5], e[6], e[7]));
      break;
    default:  // B_HU_PRED
      put(0, 0, avg2(l[0], l[1]));
      put(0, 1, avg3(l[0], l[1], l[2]));
      put(0, 2, avg2(l[1], l[2]));
      put(1, 0, avg2(l[1], l[2]));
      put(0, 3, avg3(l[1], l[2], l[3]));
      put(1, 1, avg3(l[1], l[2], l[3]));
      put(1, 2, avg2(l[2], l[3]));
      put(2, 0, avg2(l[2], l[3]));
      put(1, 3, avg3(l[2], l[3], l[3]));
      put(2, 1, avg3(l[2], l[3], l[3]));
      put(2, 2, l[3]);
      put(2, 3, l[3]);
      put(3, 0, l[3]);
      put(3, 1, l[3]);
      put(3, 2, l[3]);
      put(3, 3, l[3]);
      break;
  }
}

}  // namespace

void Vp8Decoder::reconstruct(const MacroblockInfo& mb, std::size_t mbx, std::size_t mby) {
  std::uint8_t ws[17 * LUMA_STRIDE] = {};
  std::uint8_t* row0 = ws;
  if (mby == 0) {
    std::memset(row0 + 1, 127, 20);
  } else {
    std::memcpy(row0 + 1, above_y_.data() + 16 * mbx, 16);
    if (mbx + 1 == mbw_)
      std::memset(row0 + 17, above_y_[16 * mbx + 15], 4);
    else
      std::memcpy(row0 + 17, above_y_.data() + 16 * mbx + 16, 4);
  }
  for (int r : {4, 8, 12}) std::memcpy(ws + r * LUMA_STRIDE + 17, row0 + 17, 4);
  for (int r = 1; r <= 16; ++r) ws[r * LUMA_STRIDE] = mbx == 0 ? 129 : left_y_[r];
  row0[0] = mby == 0 ? 127 : mbx == 0 ? 129 : left_y_[0];

  const std::int32_t* res = coeffs_.data();
  if (mb.luma_mode == vp8::B_PRED) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        std::uint8_t* at = ws + (4 * y + 1) * LUMA_STRIDE + 4 * x + 1;
        predict_subblock(at, mb.subblock_modes[x + 4 * y]);
        if (residual_blocks_ >> (x + 4 * y) & 1) add_residual(at, LUMA_STRIDE, res + 16 * (x + 4 * y));
      }
  } else {
    predict_block(ws, 16, LUMA_STRIDE, mb.luma_mode, mby > 0, mbx > 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        if (residual_blocks_ >> (x + 4 * y) & 1)
          add_residual(ws + (4 * y + 1) * LUMA_STRIDE + 4 * x + 1, LUMA_STRIDE, res + 16 * (x + 4 * y));
  }

  left_y_[0] = row0[16];
  for (int r = 1; r <= 16; ++r) left_y_[r] = ws[r * LUMA_STRIDE + 16];
  std::memcpy(above_y_.data() + 16 * mbx, ws + 16 * LUMA_STRIDE + 1, 16);
  const std::size_t stride = mbw_ * 16;
  std::uint8_t* dst = frame_.y_plane.data() + 16 * mby * stride + 16 * mbx;
  for (int r = 0; r < 16; ++r) std::memcpy(dst + r * stride, ws + (r + 1) * LUMA_STRIDE + 1, 16);

  reconstruct_chroma(mb, mbx, mby, frame_.u_plane, above_u_, left_u_, res + 16 * 16, residual_blocks_ >> 16);
  reconstruct_chroma(mb, mbx, mby, frame_.v_plane, above_v_, left_v_, res + 16 * 20, residual_blocks_ >> 20);
}

void Vp8Decoder::reconstruct_chroma(const MacroblockInfo& mb, std::size_t mbx, std::size_t mby,
                                    std::vector<std::uint8_t>& plane, std::vector<std::uint8_t>& above,
                                    std::array<std::uint8_t, 9>& left, const std::int32_t* residual,
                                    std::uint32_t blocks) {
  std::uint8_t ws[9 * CHROMA_STRIDE] = {};
  if (mby > 0)
    std::memcpy(ws + 1, above.data() + 8 * mbx, 8);
  else
    std::memset(ws + 1, 127, 8);
  for (int r = 1; r <= 8; ++r) ws[r * CHROMA_STRIDE] = mbx > 0 ? left[r] : 129;
  ws[0] = mby == 0 ? 127 : mbx == 0 ? 129 : left[0];

  predict_block(ws, 8, CHROMA_STRIDE, mb.chroma_mode, mby > 0, mbx > 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      if (blocks >> (x + 2 * y) & 1)
        add_residual(ws + (4 * y + 1) * CHROMA_STRIDE + 4 * x + 1, CHROMA_STRIDE, residual + 16 * (x + 2 * y));

  left[0] = ws[8];
  for (int r = 1; r <= 8; ++r) left[r] = ws[r * CHROMA_STRIDE + 8];
  std::memcpy(above.data() + 8 * mbx, ws + 8 * CHROMA_STRIDE + 1, 8);
  const std::size_t stride = mbw_ * 8;
  std::uint8_t* dst = plane.data() + 8 * mby * stride + 8 * mbx;
  for (int r = 0; r < 8; ++r) std::memcpy(dst + r * stride, ws + (r + 1) * CHROMA_STRIDE + 1, 8);
}

void predict_tm_scalar(std::uint8_t* ws, int size, int stride) {
  for (int r = 1; r <= size; ++r)
    for (int c = 1; c <= size; ++c) ws[r * stride + c] = clamp255(int{ws[r * stride]} + ws[c] - ws[0]);
}

void predict_tm_vector(std::uint8_t* ws, int size, int stride) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::int16_t> d;
  const hn::Full64<std::uint8_t> d8;
  // The row above, eight columns per vector, less the corner.
  hn::Vec128<std::int16_t> top[2];
  for (int h = 0; h < size / 8; ++h)
    top[h] = hn::Sub(hn::BitCast(d, hn::PromoteTo(hn::Full128<std::uint16_t>(), hn::LoadU(d8, ws + 1 + 8 * h))),
                     hn::Set(d, ws[0]));
  for (int r = 1; r <= size; ++r) {
    const auto left = hn::Set(d, ws[r * stride]);
    for (int h = 0; h < size / 8; ++h)
      hn::StoreU(hn::DemoteTo(d8, hn::Add(top[h], left)), d8, ws + r * stride + 1 + 8 * h);  // saturating
  }
}

void add_residual_scalar(std::uint8_t* at, int stride, const std::int32_t* res) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) at[r * stride + c] = clamp255(at[r * stride + c] + res[4 * r + c]);
}

void add_residual_vector(std::uint8_t* at, int stride, const std::int32_t* res) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::int32_t> d;
  const hn::Full32<std::uint8_t> d8;
  for (int r = 0; r < 4; ++r) {
    std::uint8_t* row = at + r * stride;
    const auto sum = hn::Add(hn::PromoteTo(d, hn::LoadU(d8, row)), hn::LoadU(d, res + 4 * r));
    hn::StoreU(hn::DemoteTo(d8, sum), d8, row);  // saturating: the 0..255 clip
  }
}

}  // namespace kestrine::codecs::webp
