// YUV 4:2:0 to RGB: chroma upsampled with 9/3/3/1 weights, then the
// 14-bit fixed-point BT.601 conversion.
#include <algorithm>
#include <hwy/highway.h>

#include "kestrine/codecs/webp/vp8.h"
#include "common/parallel.h"

namespace kestrine::codecs::webp {

namespace {

int mul_hi(int v, int coeff) { return (v * coeff) >> 8; }
std::uint8_t clip(int v) { return static_cast<std::uint8_t>(std::clamp(v >> 6, 0, 255)); }

inline void put_pixel(std::uint8_t* out, int y, int u, int v) {
  const int yy = mul_hi(y, 19077);
  out[0] = clip(yy + mul_hi(v, 26149) - 14234);
  out[1] = clip(yy - mul_hi(u, 6419) - mul_hi(v, 13320) + 8708);
  out[2] = clip(yy + mul_hi(u, 33050) - 17685);
}

// Interpolated chroma of output column x from a near and a far row; with
// one row both point at it and the weights reduce to 4/12.
int chroma_at(const std::uint8_t* n, const std::uint8_t* f, std::size_t x, std::size_t width) {
  const std::size_t c = (width + 1) / 2;
  if (x == 0) return (12 * n[0] + 4 * f[0] + 8) >> 4;
  if (x + 1 == width && width % 2 == 0) return (12 * n[c - 1] + 4 * f[c - 1] + 8) >> 4;
  const std::size_t i = (x - 1) / 2;
  if (x % 2 == 1) return (9 * n[i] + 3 * f[i] + 3 * n[i + 1] + f[i + 1] + 8) >> 4;
  return (9 * n[i + 1] + 3 * f[i + 1] + 3 * n[i] + f[i] + 8) >> 4;
}

// Larger frames convert in row bands on the pool.
constexpr std::size_t PARALLEL_MIN_PIXELS = 262144;

// VP8 frames are at most 16383 pixels wide.
constexpr std::size_t kMaxRow = 16384;

namespace hn = hwy::HWY_NAMESPACE;
using D8 = hn::Full64<std::uint8_t>;
using DU16 = hn::Full128<std::uint16_t>;
using VU16 = hn::Vec128<std::uint16_t>;

// (v * coeff) >> 8 as the high half of (v << 8) * coeff, exact for v < 256.
VU16 mul_hi_v(VU16 v, std::uint16_t coeff) { return hn::MulHigh(hn::ShiftLeft<8>(v), hn::Set(DU16(), coeff)); }

// The sums before >> 6 are non-negative once a negative one is taken as 0
// (which clips to 0 anyway), so saturating unsigned arithmetic is exact.
hn::Vec64<std::uint8_t> to_u8(VU16 v) {
  return hn::DemoteTo(D8(), hn::BitCast(hn::Full128<std::int16_t>(), hn::ShiftRight<6>(v)));
}

// put_pixel on eight pixels at once.
template <int BPP>
void put_pixels8(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v) {
  const DU16 d;
  const D8 d8;
  const VU16 yy = mul_hi_v(hn::PromoteTo(d, hn::LoadU(d8, y)), 19077);
  const VU16 uu = hn::PromoteTo(d, hn::LoadU(d8, u)), vv = hn::PromoteTo(d, hn::LoadU(d8, v));
  const VU16 r = hn::SaturatedSub(hn::Add(yy, mul_hi_v(vv, 26149)), hn::Set(d, 14234));
  const VU16 g = hn::SaturatedSub(hn::SaturatedSub(hn::Add(yy, hn::Set(d, 8708)), mul_hi_v(uu, 6419)),
                                  mul_hi_v(vv, 13320));
  const VU16 b = hn::SaturatedSub(hn::Add(yy, mul_hi_v(uu, 33050)), hn::Set(d, 17685));
  if constexpr (BPP == 3) {
    hn::StoreInterleaved3(to_u8(r), to_u8(g), to_u8(b), d8, out);
  } else {
    hn::Vec64<std::uint8_t> r0, g0, b0, a;
    hn::LoadInterleaved4(d8, out, r0, g0, b0, a);  // alpha is someone else's
    hn::StoreInterleaved4(to_u8(r), to_u8(g), to_u8(b), a, d8, out);
  }
}

// One chroma plane upsampled to `width` columns from its near and far rows.
// Both fillers use it: with near == far the two-row weights equal the
// one-row ones ((12a + 4a + 8) >> 4 = a; 12/4 horizontally). Columns
// 2i + 1 and 2i + 2 share the sums 3 * near + far of chroma i and i + 1.
void upsample(std::uint8_t* dst, const std::uint8_t* n, const std::uint8_t* f, std::size_t width) {
  const DU16 d;
  const D8 d8;
  dst[0] = static_cast<std::uint8_t>((12 * n[0] + 4 * f[0] + 8) >> 4);
  const std::size_t pairs = (width - 1) / 2;
  std::size_t i = 0;
  auto sums = [&](std::size_t at) {
    return hn::Add(hn::Mul(hn::PromoteTo(d, hn::LoadU(d8, n + at)), hn::Set(d, 3)), hn::PromoteTo(d, hn::LoadU(d8, f + at)));
  };
  for (; i + 8 <= pairs; i += 8) {  // reads chroma i .. i + 8 <= pairs
    const VU16 a = sums(i), b = sums(i + 1), eight = hn::Set(d, 8);
    const VU16 odd = hn::ShiftRight<4>(hn::Add(hn::Add(hn::Mul(a, hn::Set(d, 3)), b), eight));
    const VU16 even = hn::ShiftRight<4>(hn::Add(hn::Add(hn::Mul(b, hn::Set(d, 3)), a), eight));
    const hn::Full128<std::int16_t> ds;
    hn::StoreInterleaved2(hn::DemoteTo(d8, hn::BitCast(ds, odd)), hn::DemoteTo(d8, hn::BitCast(ds, even)), d8, dst + 1 + 2 * i);
  }
  for (; i < pairs; ++i) {
    const int a = 3 * n[i] + f[i], b = 3 * n[i + 1] + f[i + 1];
    dst[2 * i + 1] = static_cast<std::uint8_t>((3 * a + b + 8) >> 4);
    dst[2 * i + 2] = static_cast<std::uint8_t>((3 * b + a + 8) >> 4);
  }
  if (width % 2 == 0) {  // the last column of an even width
    const std::size_t c = width / 2 - 1;
    dst[width - 1] = static_cast<std::uint8_t>((12 * n[c] + 4 * f[c] + 8) >> 4);
  }
}

// Chroma upsampled into row buffers block by block, then converted eight
// pixels at a time.
template <int BPP>
void fill_row(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* un, const std::uint8_t* uf,
              const std::uint8_t* vn, const std::uint8_t* vf, std::size_t width) {
  if (width > kMaxRow) {  // wider than any frame: the plain per-pixel form
    fill_row_reference(out, BPP, y, un, uf, vn, vf, width);
    return;
  }
  std::uint8_t ub[kMaxRow], vb[kMaxRow];
  upsample(ub, un, uf, width);
  upsample(vb, vn, vf, width);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) put_pixels8<BPP>(out + BPP * x, y + x, ub + x, vb + x);
  for (; x < width; ++x) put_pixel(out + BPP * x, y[x], ub[x], vb[x]);
}

void fill_row_any(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* un,
                  const std::uint8_t* uf, const std::uint8_t* vn, const std::uint8_t* vf, std::size_t width) {
  if (bpp == 4)
    fill_row<4>(out, y, un, uf, vn, vf, width);
  else
    fill_row<3>(out, y, un, uf, vn, vf, width);
}

void fill(const Frame& f, std::span<std::uint8_t> out, int bpp) {
  const std::size_t w = f.width, h = f.height;
  const std::size_t ys = f.y_stride(), cs = f.uv_stride();
  const std::uint8_t* Y = f.y_plane.data();
  const std::uint8_t* U = f.u_plane.data();
  const std::uint8_t* V = f.v_plane.data();
  auto row = [&](std::size_t r) { return out.data() + r * w * bpp; };
  if (w == 0 || h == 0) return;
  fill_row_smooth_with_1_uv_row(row(0), bpp, Y, U, V, w);
  // Rows 2k + 1 and 2k + 2 lie between chroma rows k and k + 1.
  auto pairs = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const std::uint8_t *u0 = U + k * cs, *u1 = U + (k + 1) * cs;
      const std::uint8_t *v0 = V + k * cs, *v1 = V + (k + 1) * cs;
      fill_row_smooth_with_2_uv_rows(row(2 * k + 1), bpp, Y + (2 * k + 1) * ys, u0, u1, v0, v1, w);
      fill_row_smooth_with_2_uv_rows(row(2 * k + 2), bpp, Y + (2 * k + 2) * ys, u1, u0, v1, v0, w);
    }
  };
  const std::size_t count = h >= 3 ? (h - 1) / 2 : 0;
  if (w * h < PARALLEL_MIN_PIXELS)
    pairs(0, count);
  else
    common::parallel::for_each_band(count, 8, pairs);
  if (h % 2 == 0)
    fill_row_smooth_with_1_uv_row(row(h - 1), bpp, Y + (h - 1) * ys, U + (h / 2 - 1) * cs, V + (h / 2 - 1) * cs, w);
}

}  // namespace

void fill_row_smooth_with_1_uv_row(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u,
                                   const std::uint8_t* v, std::size_t width) {
  fill_row_any(out, bpp, y, u, u, v, v, width);
}

void fill_row_smooth_with_2_uv_rows(std::uint8_t* out, int bpp, const std::uint8_t* y,
                                    const std::uint8_t* u_near, const std::uint8_t* u_far,
                                    const std::uint8_t* v_near, const std::uint8_t* v_far, std::size_t width) {
  fill_row_any(out, bpp, y, u_near, u_far, v_near, v_far, width);
}

void fill_row_reference(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                        const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                        std::size_t width) {
  for (std::size_t x = 0; x < width; ++x)
    put_pixel(out + bpp * x, y[x], chroma_at(u_near, u_far, x, width), chroma_at(v_near, v_far, x, width));
}

void Frame::fill_rgb(std::span<std::uint8_t> out) const { fill(*this, out, 3); }
void Frame::fill_rgba(std::span<std::uint8_t> out) const { fill(*this, out, 4); }

}  // namespace kestrine::codecs::webp
