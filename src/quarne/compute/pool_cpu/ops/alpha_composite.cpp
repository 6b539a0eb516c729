#include "quarne/compute/pool_cpu/ops/alpha_composite.h"

#include <algorithm>
#include <array>
#include <cstring>
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512
// intrinsics as maybe uninitialised (fixed in GCC 13); the intrinsics'
// headers are where the warning points, so it is silenced for them only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <hwy/highway.h>
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

inline std::uint32_t mix_channel(std::uint32_t coef1, std::uint32_t coef2, std::uint32_t s,
                                 std::uint32_t d) {
  const std::uint32_t t = coef1 * s + coef2 * d;
  return (t + ((t + 16384) >> 8) + 16384) >> 15;
}

// coef1 = sa·255·255·128 / outa255 and the new alpha, for sa > 0.
struct OverTerms {
  std::uint32_t coef1, alpha;
};
constexpr OverTerms over_terms(std::uint32_t sa, std::uint32_t da) {
  const std::uint32_t outa255 = sa * 255 + (255 - sa) * da;
  return {sa * 8323200u / outa255, (outa255 + ((outa255 + 128) >> 8) + 128) >> 8};
}

template <unsigned C>
void composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                      std::size_t n) {
  constexpr unsigned A = C - 1;
  for (std::size_t i = 0; i < n; ++i, d += C, s += C, out += C) {
    const std::uint32_t sa = s[A];
    if (sa == 0) {
      if (out != d) std::memcpy(out, d, C);
      continue;
    }
    if (sa == 255) {
      // coef2 is 0 and every channel rounds back to the source byte.
      std::memcpy(out, s, A);
      out[A] = 255;
      continue;
    }
    const OverTerms o = over_terms(sa, d[A]);
    const std::uint32_t coef2 = 32640u - o.coef1;
    for (unsigned k = 0; k < A; ++k)
      out[k] = static_cast<std::uint8_t>(mix_channel(o.coef1, coef2, s[k], d[k]));
    out[A] = static_cast<std::uint8_t>(o.alpha);
  }
}

// The division and the alpha rounding of every (sa, da) pair, for
// OVER_TABLE: one lookup per pixel.
constexpr std::array<std::uint32_t, 65536> make_over_table() {
  std::array<std::uint32_t, 65536> t{};
  for (std::uint32_t sa = 1; sa < 256; ++sa)
    for (std::uint32_t da = 0; da < 256; ++da) {
      const OverTerms o = over_terms(sa, da);
      t[sa * 256 + da] = o.coef1 | o.alpha << 16;
    }
  // Source alpha 0 keeps the destination: coefficients (0, 32640) give back
  // every colour byte exactly, and the alpha stays da.
  for (std::uint32_t da = 0; da < 256; ++da) t[da] = da << 16;
  return t;
}

}  // namespace

constinit const std::array<std::uint32_t, 65536> OVER_TABLE = make_over_table();

namespace {

template <unsigned C>
void composite_table(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                     std::size_t n) {
  constexpr unsigned A = C - 1;
  for (std::size_t i = 0; i < n; ++i, d += C, s += C, out += C) {
    const std::uint32_t e = OVER_TABLE[std::uint32_t{s[A]} << 8 | d[A]];
    const std::uint32_t coef1 = e & 0xFFFF, coef2 = 32640u - coef1;
    for (unsigned k = 0; k < A; ++k)
      out[k] = static_cast<std::uint8_t>(mix_channel(coef1, coef2, s[k], d[k]));
    out[A] = static_cast<std::uint8_t>(e >> 16);
  }
}

namespace hn = hwy::HWY_NAMESPACE;
using D32 = hn::Full128<std::int32_t>;
using V32 = hn::Vec128<std::int32_t>;

// Channel K of four pixels, one pixel per lane: the source byte in the low
// and the destination byte in the high 16 bits, so that one pairwise
// multiply-add with (coef1, coef2) forms t = coef1·s + coef2·d.
template <int K>
inline V32 mix_lanes(V32 ps, V32 pd, V32 coefs) {
  const D32 d32;
  const V32 byte = hn::Set(d32, 0xFF);
  const V32 pair = hn::Or(hn::And(hn::ShiftRight<8 * K>(ps), byte),
                          hn::ShiftLeft<16>(hn::And(hn::ShiftRight<8 * K>(pd), byte)));
  auto sum1 = hn::Zero(d32);
  const V32 t = hn::RearrangeToOddPlusEven(
      hn::ReorderWidenMulAccumulate(d32, hn::BitCast(hn::Full128<std::int16_t>(), pair),
                                    hn::BitCast(hn::Full128<std::int16_t>(), coefs),
                                    hn::Zero(d32), sum1),
      sum1);
  const V32 half = hn::Set(d32, 16384);
  const V32 v = hn::ShiftRight<15>(hn::Add(hn::Add(t, hn::ShiftRight<8>(hn::Add(t, half))), half));
  return hn::ShiftLeft<8 * K>(v);
}

// RGBA pixels, four per step with one pixel per lane; equal to
// composite_table byte for byte.
void composite_rgba(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                    std::size_t n) {
  const D32 d32;
  const hn::Full128<std::uint8_t> d8;
  std::size_t i = 0;
  const auto entry = [&](std::size_t p) {
    return static_cast<int>(OVER_TABLE[std::uint32_t{s[4 * p + 3]} << 8 | d[4 * p + 3]]);
  };
  for (; i + 4 <= n; i += 4) {
    const V32 ps = hn::BitCast(d32, hn::LoadU(d8, s + 4 * i));
    const V32 pd = hn::BitCast(d32, hn::LoadU(d8, d + 4 * i));
    // Four transparent source pixels leave the destination; four opaque ones
    // replace it.
    const V32 sa = hn::ShiftRight<24>(ps);
    if (hn::AllTrue(d32, hn::Eq(sa, hn::Zero(d32)))) {
      hn::StoreU(hn::BitCast(d8, pd), d8, out + 4 * i);
      continue;
    }
    if (hn::AllTrue(d32, hn::Eq(sa, hn::Set(d32, -1)))) {
      hn::StoreU(hn::BitCast(d8, ps), d8, out + 4 * i);
      continue;
    }
    // Lanes built in registers: a store and wide reload would stall.
    const V32 e{_mm_setr_epi32(entry(i), entry(i + 1), entry(i + 2), entry(i + 3))};
    const V32 coef1 = hn::And(e, hn::Set(d32, 0xFFFF));
    const V32 c = hn::Or(coef1, hn::ShiftLeft<16>(hn::Sub(hn::Set(d32, 32640), coef1)));
    const V32 alpha = hn::ShiftLeft<8>(hn::And(e, hn::Set(d32, 0xFF0000)));
    const V32 px = hn::Or(hn::Or(mix_lanes<0>(ps, pd, c), mix_lanes<1>(ps, pd, c)),
                          hn::Or(mix_lanes<2>(ps, pd, c), alpha));
    hn::StoreU(hn::BitCast(d8, px), d8, out + 4 * i);
  }
  composite_table<4>(d + 4 * i, s + 4 * i, out + 4 * i, n - i);
}

// t = coef1·s + coef2·d for the four channels of one pixel per 128-bit half,
// then the rounding of mix_channel.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mix_wide(__m256i pairs,
                                                                    __m256i coefs) {
  // (t + ((t + h) >> 8) + h) >> 15 with h = 16384 is (u + (u >> 8)) >> 15 for u = t + h.
  const __m256i u = _mm256_add_epi32(_mm256_madd_epi16(pairs, coefs), _mm256_set1_epi32(16384));
  return _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_srli_epi32(u, 8)), 15);
}

// RGBA pixels, eight per step in 256-bit registers: the table entries are
// gathered, and each pixel's (source, destination) channel pairs meet its
// (coef1, coef2) pair in one multiply-add. Equal to composite_table byte for
// byte.
[[gnu::target("avx2")]] void composite_rgba_wide(const std::uint8_t* d, const std::uint8_t* s,
                                                 std::uint8_t* out, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i full = _mm256_set1_epi32(32640);
  const __m256i alpha_bytes = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const auto* table = reinterpret_cast<const int*>(OVER_TABLE.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i ps = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    const __m256i pd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 4 * i));
    const __m256i key = _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(ps, 24), 8),
                                        _mm256_srli_epi32(pd, 24));
    const __m256i e = _mm256_i32gather_epi32(table, key, 4);
    const __m256i coef1 = _mm256_and_si256(e, low16);
    const __m256i c = _mm256_or_si256(coef1, _mm256_slli_epi32(_mm256_sub_epi32(full, coef1), 16));
    // Within each 128-bit half: pixels 0 and 1 (lo) or 2 and 3 (hi) as
    // s, d byte pairs, widened to 16-bit pairs one pixel at a time.
    const __m256i lo = _mm256_unpacklo_epi8(ps, pd), hi = _mm256_unpackhi_epi8(ps, pd);
    const __m256i v0 = mix_wide(_mm256_unpacklo_epi8(lo, zero), _mm256_shuffle_epi32(c, 0x00));
    const __m256i v1 = mix_wide(_mm256_unpackhi_epi8(lo, zero), _mm256_shuffle_epi32(c, 0x55));
    const __m256i v2 = mix_wide(_mm256_unpacklo_epi8(hi, zero), _mm256_shuffle_epi32(c, 0xAA));
    const __m256i v3 = mix_wide(_mm256_unpackhi_epi8(hi, zero), _mm256_shuffle_epi32(c, 0xFF));
    const __m256i px = _mm256_packus_epi16(_mm256_packus_epi32(v0, v1), _mm256_packus_epi32(v2, v3));
    const __m256i alpha = _mm256_slli_epi32(_mm256_srli_epi32(e, 16), 24);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        _mm256_or_si256(_mm256_andnot_si256(alpha_bytes, px), alpha));
  }
  composite_table<4>(d + 4 * i, s + 4 * i, out + 4 * i, n - i);
}

#define QUARNE_AVX512 "avx512f,avx512bw"

[[gnu::target(QUARNE_AVX512), gnu::always_inline]] inline __m512i mix_widest(__m512i pairs,
                                                                             __m512i coefs) {
  const __m512i u = _mm512_add_epi32(_mm512_madd_epi16(pairs, coefs), _mm512_set1_epi32(16384));
  return _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_srli_epi32(u, 8)), 15);
}

// composite_rgba_wide with sixteen pixels per step in 512-bit registers.
[[gnu::target(QUARNE_AVX512)]] void composite_rgba_widest(const std::uint8_t* d,
                                                          const std::uint8_t* s,
                                                          std::uint8_t* out, std::size_t n) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i full = _mm512_set1_epi32(32640);
  const __m512i alpha_bytes = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i ps = _mm512_loadu_si512(s + 4 * i);
    const __m512i pd = _mm512_loadu_si512(d + 4 * i);
    const __m512i key = _mm512_or_si512(_mm512_slli_epi32(_mm512_srli_epi32(ps, 24), 8),
                                        _mm512_srli_epi32(pd, 24));
    const __m512i e = _mm512_i32gather_epi32(key, OVER_TABLE.data(), 4);
    const __m512i coef1 = _mm512_and_si512(e, low16);
    const __m512i c = _mm512_or_si512(coef1, _mm512_slli_epi32(_mm512_sub_epi32(full, coef1), 16));
    const __m512i lo = _mm512_unpacklo_epi8(ps, pd), hi = _mm512_unpackhi_epi8(ps, pd);
    const __m512i v0 = mix_widest(_mm512_unpacklo_epi8(lo, zero), _mm512_shuffle_epi32(c, _MM_PERM_AAAA));
    const __m512i v1 = mix_widest(_mm512_unpackhi_epi8(lo, zero), _mm512_shuffle_epi32(c, _MM_PERM_BBBB));
    const __m512i v2 = mix_widest(_mm512_unpacklo_epi8(hi, zero), _mm512_shuffle_epi32(c, _MM_PERM_CCCC));
    const __m512i v3 = mix_widest(_mm512_unpackhi_epi8(hi, zero), _mm512_shuffle_epi32(c, _MM_PERM_DDDD));
    const __m512i px = _mm512_packus_epi16(_mm512_packus_epi32(v0, v1), _mm512_packus_epi32(v2, v3));
    const __m512i alpha = _mm512_slli_epi32(_mm512_srli_epi32(e, 16), 24);
    _mm512_storeu_si512(out + 4 * i, _mm512_or_si512(_mm512_andnot_si512(alpha_bytes, px), alpha));
  }
  composite_rgba_wide(d + 4 * i, s + 4 * i, out + 4 * i, n - i);
}

}  // namespace

bool alpha_composite_build_available(CompositeBuild build) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw");
  switch (build) {
    case CompositeBuild::Vec512: return avx512;
    case CompositeBuild::Vec256: return avx2;
    default: return true;
  }
}

void alpha_composite_pixels_as(CompositeBuild build, const std::uint8_t* d, const std::uint8_t* s,
                               std::uint8_t* out, std::size_t n, unsigned c) {
  if (c == 2) return composite_table<2>(d, s, out, n);
  if (build == CompositeBuild::Auto)
    build = alpha_composite_build_available(CompositeBuild::Vec512)   ? CompositeBuild::Vec512
            : alpha_composite_build_available(CompositeBuild::Vec256) ? CompositeBuild::Vec256
                                                                      : CompositeBuild::Vec128;
  if (build == CompositeBuild::Vec512) composite_rgba_widest(d, s, out, n);
  else if (build == CompositeBuild::Vec256) composite_rgba_wide(d, s, out, n);
  else composite_rgba(d, s, out, n);
}

void alpha_composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                            std::size_t n, unsigned c) {
  alpha_composite_pixels_as(CompositeBuild::Auto, d, s, out, n, c);
}

void alpha_composite_pixels_scalar(const std::uint8_t* d, const std::uint8_t* s,
                                   std::uint8_t* out, std::size_t n, unsigned c) {
  if (c == 2) composite_pixels<2>(d, s, out, n);
  else composite_pixels<4>(d, s, out, n);
}

EntryResult alpha_composite(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::AlphaComposite>(op);
  if (!rec) return fail(rec.error());
  if (!(*rec)->source) return fail(ZudError::value("images do not match"));
  auto src = (*rec)->source->materialized_shared();
  if (!src) return fail(src.error());
  const DynamicImage& s = **src;

  const bool grey = image.variant() == DynamicVariant::ImageLumaA8;
  const unsigned c = grey ? 2 : 4;
  const auto want = grey ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8;
  if (s.variant() != want) return fail(ZudError::value("images do not match"));

  // The destination is read in place when it already has the layout; any
  // other storage is widened first and composited in its own copy.
  std::optional<DynamicImage> widened;
  if (image.variant() != want) {
    auto rgba = image.to_rgba8();
    if (!rgba) return fail(rgba.error());
    widened.emplace(std::move(*rgba));
  }
  const DynamicImage& d = widened ? *widened : image;
  const auto [w, h] = d.dimensions();
  // Only the common top-left region is composited; rows of the destination
  // outside it stay as they are.
  const std::uint32_t n = std::min(w, s.width());
  const std::uint32_t r = std::min(h, s.height());
  const std::size_t drow = std::size_t{w} * c, srow = std::size_t{s.width()} * c;
  const std::size_t total = drow * h;
  const std::uint8_t* dp = d.as_bytes().data();
  const std::uint8_t* sp = s.as_bytes().data();

  if (widened) {
    if (n == 0 || r == 0 || total == 0) return std::move(*widened);
    std::uint8_t* out = widened->as_bytes_mut()->data();
    for_rows(n, r, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y)
        alpha_composite_pixels(out + y * drow, sp + y * srow, out + y * drow, n, c);
    });
    return std::move(*widened);
  }
  auto out = raster::uninit_bytes(total);
  if (!out) return fail(out.error());
  std::uint8_t* op_ = out->data();
  // An image of no width has no bytes to blend or copy (nor, maybe, a buffer).
  if (total == 0) return wrap_bytes(w, h, std::move(*out), c, true);
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t o = y * drow;
      if (y < r) {
        alpha_composite_pixels(dp + o, sp + y * srow, op_ + o, n, c);
        std::memcpy(op_ + o + n * c, dp + o + n * c, drow - n * c);
      } else {
        std::memcpy(op_ + o, dp + o, drow);
      }
    }
  });
  return wrap_bytes(w, h, std::move(*out), c, true);
}

}  // namespace quarne::compute::pool_cpu::ops::effects

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(alpha_composite,
    core_row(OpKind::AlphaComposite, "alpha_composite.wgsl", ops::effects::alpha_composite))
