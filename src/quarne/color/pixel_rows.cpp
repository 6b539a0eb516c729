#include "quarne/color/pixel_rows.h"

#include <array>
#include <cmath>
#include <cstring>
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512
// intrinsics as maybe uninitialised (fixed in GCC 13); the intrinsics'
// headers are where the warning points, so it is silenced for them only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <hwy/highway.h>
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <utility>

#include "common/checked.h"

namespace quarne::color::rows {

namespace hn = hwy::HWY_NAMESPACE;

#define QUARNE_VBMI "avx512f,avx512bw,avx512vbmi"

// Whether the processor has 512-bit registers with byte permutes.
bool widest_vectors();

namespace {
using D8 = hn::Full128<std::uint8_t>;
using D32 = hn::Full128<std::uint32_t>;
using DI = hn::Full128<std::int32_t>;
using DF = hn::Full128<float>;
using V8 = hn::Vec128<std::uint8_t>;
using V32 = hn::Vec128<std::uint32_t>;
using VI = hn::Vec128<std::int32_t>;
using VF = hn::Vec128<float>;
constexpr std::size_t L = 16;  // pixels per vector step

// ---- the scalar formulas ----

constexpr std::uint8_t grey_of(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                               std::uint32_t bias) {
  return static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + bias) >> 16);
}
// a·b/255 exactly rounded.
constexpr std::uint32_t mul255(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t t = a * b;
  return (t + ((t + 128) >> 8) + 128) >> 8;
}
constexpr std::uint8_t cmyk_channel(std::uint32_t c, std::uint32_t nk) {
  return static_cast<std::uint8_t>(nk - mul255(c, nk));
}
inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint8_t f_grey_of(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::uint8_t>(std::fmin(std::fmax(x, 0.0f), 255.0f));
}
inline std::uint8_t i_grey_of(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// ---- vector helpers ----

// The 16 bytes of a vector as four 32-bit vectors: vector k holds byte k of
// every lane, i.e. pixels k, 4 + k, 8 + k and 12 + k of the block. Every
// per-pixel formula then runs in 32-bit lanes, and narrow() puts the bytes
// back in pixel order without a shuffle.
struct Quads {
  V32 q[4];
};
inline Quads widen(V8 v) {
  const D32 d;
  const auto w = hn::BitCast(d, v);
  const auto m = hn::Set(d, 0xFFu);
  return {{hn::And(w, m), hn::And(hn::ShiftRight<8>(w), m), hn::And(hn::ShiftRight<16>(w), m),
           hn::ShiftRight<24>(w)}};
}
// Each lane must hold 0..255.
inline V8 narrow(const Quads& g) {
  const auto lo = hn::Or(g.q[0], hn::ShiftLeft<8>(g.q[1]));
  const auto hi = hn::Or(hn::ShiftLeft<16>(g.q[2]), hn::ShiftLeft<24>(g.q[3]));
  return hn::BitCast(D8(), hn::Or(lo, hi));
}
// f over the 32-bit lanes of every input byte vector; f returns 0..255.
template <class F, class... V>
inline V8 per_pixel32(F f, V... in) {
  const Quads w[] = {widen(in)...};
  Quads o;
  for (std::size_t k = 0; k < 4; ++k)
    o.q[k] = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return f(w[I].q[k]...);
    }(std::index_sequence_for<V...>{});
  return narrow(o);
}

inline V32 cmyk_channel32(V32 c, V32 nk) {
  const auto c128 = hn::Set(D32(), 128u);
  const auto t = hn::Mul(c, nk);
  const auto rounded = hn::Add(hn::Add(t, hn::ShiftRight<8>(hn::Add(t, c128))), c128);
  return hn::Sub(nk, hn::ShiftRight<8>(rounded));
}
inline void cmyk_rgb_block(const std::uint8_t* p, V8& r, V8& g, V8& b) {
  const D8 d;
  V8 c, m, y, k;
  hn::LoadInterleaved4(d, p, c, m, y, k);
  const auto nk = hn::Xor(k, hn::Set(d, 0xFF));
  r = per_pixel32(cmyk_channel32, c, nk);
  g = per_pixel32(cmyk_channel32, m, nk);
  b = per_pixel32(cmyk_channel32, y, nk);
}
inline V32 clamp_byte(VI v) {
  const DI d;
  return hn::BitCast(D32(), hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 255)));
}
// trunc(min(max(x, 0), 255)), NaN giving 0.
inline V32 f_grey32(VF x) {
  const DF d;
  const auto clean = hn::IfThenZeroElse(hn::IsNaN(x), x);
  const auto clamped = hn::Min(hn::Max(clean, hn::Zero(d)), hn::Set(d, 255.0f));
  return hn::BitCast(D32(), hn::ConvertTo(DI(), clamped));
}
// Writes the 16 grey bytes of a block once or three times per pixel.
inline void store_grey(V8 v, std::uint8_t* out, unsigned channels) {
  const D8 d;
  if (channels == 3) hn::StoreInterleaved3(v, v, v, d, out);
  else hn::StoreU(v, d, out);
}
inline void put_grey(std::uint8_t v, std::uint8_t* out, unsigned channels) {
  for (unsigned c = 0; c < channels; ++c) out[c] = v;
}

// vec(i) for every whole block of 16 pixels on the vector path, then
// one(i) for each pixel left (all of them on the scalar path).
template <class Vec, class One>
inline void blocks(std::size_t n, Path path, Vec vec, One one) {
  std::size_t i = 0;
  if (path != Path::Scalar)
    for (; i + L <= n; i += L) vec(i);
  for (; i < n; ++i) one(i);
}

// Grey of C-byte pixels whose first three bytes are R, G, B. A block is
// four groups of four pixels, each group read by one unaligned load (the
// last group of packed RGB loads 4 bytes early so as not to read past the
// block). Two byte shuffles spread a group into 16-bit pairs (R, G) and
// (B, G); one multiply-add of pairs each gives the grey sum exactly, since
// 38470·G = 19235·G + 19235·G and every factor fits a signed 16-bit lane.
// Byte 2 of a sum is the grey byte, gathered by a last shuffle.
template <unsigned C>
struct GreyShuffles {
  static constexpr std::size_t SKEW = C == 3 ? 4 : 0;  // of the last group
  // For group offset `skew`: bytes of R, G (or B, G) of pixel j in lanes
  // 4j and 4j + 2, zero elsewhere.
  static constexpr std::array<std::uint8_t, 16> pairs(std::size_t first, std::size_t skew) {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t j = 0; j < 4; ++j) {
      t[4 * j] = static_cast<std::uint8_t>(skew + C * j + first);
      t[4 * j + 1] = 0x80;
      t[4 * j + 2] = static_cast<std::uint8_t>(skew + C * j + 1);
      t[4 * j + 3] = 0x80;
    }
    return t;
  }
  // Byte 2 of each 32-bit lane to bytes 4k .. 4k + 3.
  static constexpr std::array<std::uint8_t, 16> gather(std::size_t k) {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t i = 0; i < 16; ++i) t[i] = i / 4 == k ? 4 * (i % 4) + 2 : 0x80;
    return t;
  }
  static constexpr std::array<std::uint8_t, 16> RG = pairs(0, 0), BG = pairs(2, 0);
  static constexpr std::array<std::uint8_t, 16> RG_LAST = pairs(0, SKEW), BG_LAST = pairs(2, SKEW);
  static constexpr std::array<std::array<std::uint8_t, 16>, 4> OUT = {gather(0), gather(1),
                                                                      gather(2), gather(3)};
};

// The same sums 16 pixels a step in 512-bit registers: one (masked) load per
// step, byte permutes spread the pixels into the pairs (R, G) and (B, G) of
// every 32-bit lane (zero elsewhere), two multiply-adds of pairs and the
// bias give the sums, and byte 2 of each is the grey byte. Returns the pixels
// done.
template <unsigned C>
constexpr std::array<std::uint8_t, 64> grey_pairs512(std::size_t first) {
  std::array<std::uint8_t, 64> t{};
  for (std::size_t j = 0; j < 16; ++j) {
    t[4 * j] = static_cast<std::uint8_t>(C * j + first);
    t[4 * j + 2] = static_cast<std::uint8_t>(C * j + 1);
  }
  return t;
}
template <unsigned C>
constexpr std::array<std::array<std::uint8_t, 64>, 2> GREY_PAIRS512 = {grey_pairs512<C>(0),
                                                                       grey_pairs512<C>(2)};

template <unsigned C>
[[gnu::target(QUARNE_VBMI)]] std::size_t grey_widest(const std::uint8_t* src, std::uint8_t* out,
                                                     std::size_t n, std::uint32_t bias) {
  const __m512i rg = _mm512_loadu_si512(GREY_PAIRS512<C>[0].data());
  const __m512i bg = _mm512_loadu_si512(GREY_PAIRS512<C>[1].data());
  constexpr __mmask64 PAIR_LANES = 0x5555555555555555;  // bytes 0 and 2 of every 32-bit lane
  constexpr __mmask64 STEP_BYTES = C == 4 ? ~__mmask64{0} : (__mmask64{1} << (16 * C)) - 1;
  const __m512i k_rg = _mm512_set1_epi32((19235 << 16) | 19595);
  const __m512i k_bg = _mm512_set1_epi32((19235 << 16) | 7471);
  const __m512i vb = _mm512_set1_epi32(static_cast<std::int32_t>(bias));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i px = _mm512_maskz_loadu_epi8(STEP_BYTES, src + C * i);
    const __m512i a = _mm512_maskz_permutexvar_epi8(PAIR_LANES, rg, px);
    const __m512i b = _mm512_maskz_permutexvar_epi8(PAIR_LANES, bg, px);
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(a, k_rg), vb),
                                         _mm512_madd_epi16(b, k_bg));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm512_cvtepi32_epi8(_mm512_srli_epi32(sum, 16)));
  }
  return i;
}

template <unsigned C>
void grey_packed(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t bias,
                 Path path) {
  if (path == Path::Vector && widest_vectors()) {
    const std::size_t done = grey_widest<C>(src, out, n, bias);
    src += C * done;
    out += done;
    n -= done;
  }
  using T = GreyShuffles<C>;
  const D8 d;
  const hn::Full128<std::int16_t> d16;
  const auto table = [&](const std::array<std::uint8_t, 16>& t) { return hn::LoadU(d, t.data()); };
  const auto rg = table(T::RG), bg = table(T::BG);
  const auto rg_last = table(T::RG_LAST), bg_last = table(T::BG_LAST);
  const V8 gather[4] = {table(T::OUT[0]), table(T::OUT[1]), table(T::OUT[2]), table(T::OUT[3])};
  // Lane pairs (R, G) and (B, G) times these.
  const auto k_rg = hn::BitCast(d16, hn::Set(DI(), (19235 << 16) | 19595));
  const auto k_bg = hn::BitCast(d16, hn::Set(DI(), (19235 << 16) | 7471));
  const auto vb = hn::Set(DI(), static_cast<std::int32_t>(bias));
  blocks(
      n, path,
      [&](std::size_t i) {
        const std::uint8_t* p = src + C * i;
        V8 grey = hn::Zero(d);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k) {
          const bool last = k == 3;
          const auto px = hn::LoadU(d, p + (last ? 4 * C * k - T::SKEW : 4 * C * k));
          const auto a = hn::BitCast(d16, hn::TableLookupBytesOr0(px, last ? rg_last : rg));
          const auto b = hn::BitCast(d16, hn::TableLookupBytesOr0(px, last ? bg_last : bg));
          auto s1 = hn::Zero(DI());
          const auto s0 = hn::ReorderWidenMulAccumulate(DI(), a, k_rg, vb, s1);
          auto s3 = hn::Zero(DI());
          const auto s2 = hn::ReorderWidenMulAccumulate(DI(), b, k_bg, hn::Zero(DI()), s3);
          const auto sum = hn::Add(hn::RearrangeToOddPlusEven(s0, s1),
                                   hn::RearrangeToOddPlusEven(s2, s3));
          grey = hn::Or(grey, hn::TableLookupBytesOr0(hn::BitCast(d, sum), gather[k]));
        }
        hn::StoreU(grey, d, out + i);
      },
      [&](std::size_t i) { out[i] = grey_of(src[C * i], src[C * i + 1], src[C * i + 2], bias); });
}

// round(f·V) half away from zero; f·V is never negative.
inline V32 round_scaled(VF f, VF v) {
  const DF df;
  const DI di;
  const auto x = hn::Mul(f, v);
  const auto t = hn::ConvertTo(di, x);
  const auto up = hn::RebindMask(di, hn::Ge(hn::Sub(x, hn::ConvertTo(df, t)), hn::Set(df, 0.5f)));
  return clamp_byte(hn::Sub(t, hn::VecFromMask(di, up)));  // a true mask is -1
}

// trunc toward zero, saturating, NaN giving 0.
inline VI f_to_i32(VF x) {
  const DF df;
  const DI di;
  auto t = hn::ConvertTo(di, x);
  t = hn::IfThenElse(hn::RebindMask(di, hn::Ge(x, hn::Set(df, 2147483648.0f))),
                     hn::Set(di, 2147483647), t);
  return hn::IfThenZeroElse(hn::RebindMask(di, hn::IsNaN(x)), t);
}

}  // namespace

void grey_rgb(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n, std::uint32_t bias,
              Path path) {
  grey_packed<3>(rgb, out, n, bias, path);
}

void grey_rgba(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, std::uint32_t bias,
               Path path) {
  grey_packed<4>(rgba, out, n, bias, path);
}

void rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t n, Path path) {
  const D8 d;
  // The R, G, B bytes of four pixels packed into the low 12 bytes.
  constexpr std::array<std::uint8_t, 16> PACK = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                                 0x80, 0x80, 0x80, 0x80};
  const auto pack = hn::LoadU(d, PACK.data());
  blocks(
      n, path,
      [&](std::size_t i) {
        const std::uint8_t* s = rgba + 4 * i;
        const auto a0 = hn::TableLookupBytesOr0(hn::LoadU(d, s), pack);
        const auto a1 = hn::TableLookupBytesOr0(hn::LoadU(d, s + 16), pack);
        const auto a2 = hn::TableLookupBytesOr0(hn::LoadU(d, s + 32), pack);
        const auto a3 = hn::TableLookupBytesOr0(hn::LoadU(d, s + 48), pack);
        std::uint8_t* o = rgb + 3 * i;
        hn::StoreU(hn::Or(a0, hn::ShiftLeftBytes<12>(d, a1)), d, o);
        hn::StoreU(hn::Or(hn::ShiftRightBytes<4>(d, a1), hn::ShiftLeftBytes<8>(d, a2)), d, o + 16);
        hn::StoreU(hn::Or(hn::ShiftRightBytes<8>(d, a2), hn::ShiftLeftBytes<4>(d, a3)), d, o + 32);
      },
      [&](std::size_t i) {
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
      });
}

// The 16-bit lane arithmetic of rgb_to_ycbcr below on 256-bit registers,
// sixteen pixels per step; returns the pixels done.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i ycbcr_term(__m256i x, __m256i nz,
                                                                      __m256i a, __m256i b,
                                                                      __m256i neg) {
  const __m256i carry = _mm256_srli_epi16(_mm256_mullo_epi16(x, b), 15);
  const __m256i high = _mm256_mulhi_epu16(x, b);
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, a), _mm256_add_epi16(high, carry)),
                          _mm256_and_si256(nz, neg));
}

// The low byte of base + (sum >> 6), the sixteen lanes as bytes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i ycbcr_bytes(__m256i sum, __m256i base,
                                                                       __m256i ff) {
  const __m256i v = _mm256_and_si256(_mm256_add_epi16(_mm256_srai_epi16(sum, 6), base), ff);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

[[gnu::target("avx2")]] std::size_t rgb_to_ycbcr_wide(const std::uint8_t* rgb, std::uint8_t* out,
                                                      std::size_t n,
                                                      const std::array<std::int32_t, 8>& k) {
  __m256i a[8], b[8], neg[8];
  for (std::size_t j = 0; j < 8; ++j) {
    a[j] = _mm256_set1_epi16(static_cast<std::int16_t>(k[j] >> 16));
    b[j] = _mm256_set1_epi16(static_cast<std::int16_t>(k[j] & 0xFFFF));
    neg[j] = _mm256_set1_epi16(static_cast<std::int16_t>(k[j] < 0 ? -1 : 0));
  }
  const __m256i one = _mm256_set1_epi16(1), ff = _mm256_set1_epi16(255);
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    V8 r8, g8, b8;
    hn::LoadInterleaved3(D8(), rgb + 3 * i, r8, g8, b8);
    const __m256i x[3] = {_mm256_cvtepu8_epi16(r8.raw), _mm256_cvtepu8_epi16(g8.raw),
                          _mm256_cvtepu8_epi16(b8.raw)};
    const __m256i nz[3] = {_mm256_min_epi16(x[0], one), _mm256_min_epi16(x[1], one),
                           _mm256_min_epi16(x[2], one)};
    // Output o sums table j[o][c] of each channel c.
    constexpr std::size_t J[3][3] = {{0, 1, 2}, {3, 4, 5}, {5, 6, 7}};
    const __m256i base[3] = {zero, c128, c128};
    V8 v[3];
#pragma GCC unroll 3
    for (std::size_t o = 0; o < 3; ++o) {
      __m256i sum = zero;
#pragma GCC unroll 3
      for (std::size_t c = 0; c < 3; ++c)
        sum = _mm256_add_epi16(sum, ycbcr_term(x[c], nz[c], a[J[o][c]], b[J[o][c]], neg[J[o][c]]));
      v[o] = V8{ycbcr_bytes(sum, base[o], ff)};
    }
    hn::StoreInterleaved3(v[0], v[1], v[2], D8(), out + 3 * i);
  }
  return i;
}

bool wide_vectors() {
  return __builtin_cpu_supports("avx2");
}

bool widest_vectors() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}

// Byte permutes that split 64 packed RGB pixels (three registers, bytes
// 0..191) into planes and put three planes back together. Channel c of pixel j
// is byte 3j + c: in the first two registers up to pixel RGB64_SPLIT[c] − 1,
// in the third from there on (index 64 + byte − 128 of the pair (partial
// plane, third register)).
constexpr std::array<std::size_t, 3> RGB64_SPLIT = {43, 43, 42};
constexpr std::array<std::uint8_t, 64> rgb64_split(std::size_t c) {
  std::array<std::uint8_t, 64> t{};
  for (std::size_t j = 0; j < 64; ++j)
    t[j] = static_cast<std::uint8_t>(j < RGB64_SPLIT[c] ? 3 * j + c : 3 * j + c - 64);
  return t;
}
constexpr std::uint64_t rgb64_third(std::size_t c) { return ~std::uint64_t{0} << RGB64_SPLIT[c]; }
// Output register q: byte m is channel (64q + m) mod 3 of pixel (64q + m) / 3;
// channels 0 and 1 index the pair (plane 0, plane 1), channel 2 indexes
// plane 2 alone.
constexpr std::array<std::uint8_t, 64> rgb64_join(std::size_t q) {
  std::array<std::uint8_t, 64> t{};
  for (std::size_t m = 0; m < 64; ++m) {
    const std::size_t g = 64 * q + m;
    t[m] = static_cast<std::uint8_t>(g / 3 + (g % 3 == 1 ? 64 : 0));
  }
  return t;
}
constexpr std::uint64_t rgb64_channel2(std::size_t q) {
  std::uint64_t k = 0;
  for (std::size_t m = 0; m < 64; ++m)
    if ((64 * q + m) % 3 == 2) k |= std::uint64_t{1} << m;
  return k;
}
constexpr std::array<std::array<std::uint8_t, 64>, 3> RGB64_SPLITS = {rgb64_split(0), rgb64_split(1),
                                                                      rgb64_split(2)};
constexpr std::array<std::array<std::uint8_t, 64>, 3> RGB64_JOINS = {rgb64_join(0), rgb64_join(1),
                                                                     rgb64_join(2)};

[[gnu::target(QUARNE_VBMI), gnu::always_inline]] inline __m512i ycbcr_term512(__m512i x, __m512i nz,
                                                                              __m512i a, __m512i b,
                                                                              __m512i neg) {
  const __m512i carry = _mm512_srli_epi16(_mm512_mullo_epi16(x, b), 15);
  const __m512i high = _mm512_mulhi_epu16(x, b);
  return _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(x, a), _mm512_add_epi16(high, carry)),
                          _mm512_and_si512(nz, neg));
}

// rgb_to_ycbcr_wide on 512-bit registers, 64 pixels per step: byte permutes
// split the pixels into planes and join them back, the lane arithmetic is
// the same. Returns the pixels done.
[[gnu::target(QUARNE_VBMI)]] std::size_t rgb_to_ycbcr_widest(const std::uint8_t* rgb,
                                                             std::uint8_t* out, std::size_t n,
                                                             const std::array<std::int32_t, 8>& k) {
  __m512i a[8], b[8], neg[8];
  for (std::size_t j = 0; j < 8; ++j) {
    a[j] = _mm512_set1_epi16(static_cast<std::int16_t>(k[j] >> 16));
    b[j] = _mm512_set1_epi16(static_cast<std::int16_t>(k[j] & 0xFFFF));
    neg[j] = _mm512_set1_epi16(static_cast<std::int16_t>(k[j] < 0 ? -1 : 0));
  }
  __m512i split[3], join[3];
  constexpr __mmask64 third[3] = {rgb64_third(0), rgb64_third(1), rgb64_third(2)};
  constexpr __mmask64 channel2[3] = {rgb64_channel2(0), rgb64_channel2(1), rgb64_channel2(2)};
  for (std::size_t c = 0; c < 3; ++c) {
    split[c] = _mm512_loadu_si512(RGB64_SPLITS[c].data());
    join[c] = _mm512_loadu_si512(RGB64_JOINS[c].data());
  }
  const __m512i one = _mm512_set1_epi16(1), c128 = _mm512_set1_epi16(128);
  const __m512i zero = _mm512_setzero_si512();
  constexpr std::size_t J[3][3] = {{0, 1, 2}, {3, 4, 5}, {5, 6, 7}};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint8_t* s = rgb + 3 * i;
    const __m512i v0 = _mm512_loadu_si512(s), v1 = _mm512_loadu_si512(s + 64);
    const __m512i v2 = _mm512_loadu_si512(s + 128);
    __m512i x[2][3];
#pragma GCC unroll 3
    for (std::size_t c = 0; c < 3; ++c) {
      const __m512i head = _mm512_permutex2var_epi8(v0, split[c], v1);
      const __m512i plane = _mm512_mask_permutex2var_epi8(head, third[c], split[c], v2);
      x[0][c] = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(plane));
      x[1][c] = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(plane, 1));
    }
    __m512i planes[3];
#pragma GCC unroll 3
    for (std::size_t o = 0; o < 3; ++o) {
      __m256i half[2];
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 2; ++h) {
        __m512i sum = zero;
#pragma GCC unroll 3
        for (std::size_t c = 0; c < 3; ++c) {
          const __m512i nz = _mm512_min_epi16(x[h][c], one);
          sum = _mm512_add_epi16(sum, ycbcr_term512(x[h][c], nz, a[J[o][c]], b[J[o][c]], neg[J[o][c]]));
        }
        // The low byte of base + (sum >> 6).
        const __m512i v = _mm512_srai_epi16(sum, 6);
        half[h] = _mm512_cvtepi16_epi8(o == 0 ? v : _mm512_add_epi16(v, c128));
      }
      planes[o] = _mm512_inserti64x4(_mm512_castsi256_si512(half[0]), half[1], 1);
    }
    std::uint8_t* d = out + 3 * i;
#pragma GCC unroll 3
    for (std::size_t q = 0; q < 3; ++q) {
      const __m512i yb = _mm512_permutex2var_epi8(planes[0], join[q], planes[1]);
      const __m512i r = _mm512_mask_blend_epi8(channel2[q], yb, _mm512_permutexvar_epi8(join[q], planes[2]));
      _mm512_storeu_si512(d + 64 * q, r);
    }
  }
  return i;
}

void rgb_to_ycbcr(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n,
                  const YcbcrTables& tables, Path path) {
  if (tables.fixed && tables.wide && path == Path::Vector) {
    // 64 pixels a step where the processor has 512-bit byte permutes, then
    // 16 a step in 256-bit registers.
    for (int width = 512; width >= 256; width -= 256) {
      if (width == 512 ? !widest_vectors() : !wide_vectors()) continue;
      const std::size_t done = width == 512 ? rgb_to_ycbcr_widest(rgb, out, n, *tables.fixed)
                                            : rgb_to_ycbcr_wide(rgb, out, n, *tables.fixed);
      rgb += 3 * done;
      out += 3 * done;
      n -= done;
    }
  }
  const auto& t = tables.t;
  // In 16-bit lanes, from each table's short form: output o sums, over the
  // channels x, x·a + ((x·c + 2^14) >> 15) + p·[x > 0] (p is plus_one). The
  // rounding product is one pmulhrsw; x·a + p·[x > 0] is one multiply-add of
  // the byte pair (x, min(x, 1)) with (a, p), which never saturates (a is a
  // signed byte). Every sum of the eight tables stays within ±16,320.
  using D16 = hn::Full128<std::int16_t>;
  const D16 d16;
  constexpr std::size_t J[3][3] = {{0, 1, 2}, {3, 4, 5}, {5, 6, 7}};
  hn::Vec128<std::int16_t> c[3][3];
  __m128i weight[3][3];
  const YcbcrShortForm none{};
  for (std::size_t o = 0; o < 3; ++o) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const YcbcrShortForm& f = tables.short_form ? (*tables.short_form)[J[o][ch]] : none;
      c[o][ch] = hn::Set(d16, f.c);
      weight[o][ch] = _mm_set1_epi16(static_cast<std::int16_t>(static_cast<std::uint8_t>(f.a) |
                                                               (f.plus_one ? 0x100 : 0)));
    }
  }
  const hn::Vec128<std::int16_t> base[3] = {hn::Zero(d16), hn::Set(d16, 128), hn::Set(d16, 128)};
  // One half of a block: x[ch] holds channel ch of eight pixels, xn[ch] the
  // byte pairs (x, min(x, 1)) of the same pixels.
  const auto half = [&](const hn::Vec128<std::int16_t>* x, const __m128i* xn)
                        HWY_ATTR __attribute__((always_inline)) {
    std::array<hn::Vec128<std::int16_t>, 3> out;
#pragma GCC unroll 3
    for (std::size_t o = 0; o < 3; ++o) {
      hn::Vec128<std::int16_t> sum = hn::Zero(d16);
#pragma GCC unroll 3
      for (std::size_t ch = 0; ch < 3; ++ch) {
        sum = hn::Add(sum, hn::Vec128<std::int16_t>{_mm_maddubs_epi16(xn[ch], weight[o][ch])});
        sum = hn::Add(sum, hn::MulFixedPoint15(x[ch], c[o][ch]));
      }
      out[o] = hn::Add(hn::ShiftRight<6>(sum), base[o]);
    }
    return out;
  };
  blocks(
      n, tables.short_form ? path : Path::Scalar,
      [&](std::size_t i) {
        const D8 d8;
        V8 v[3];
        hn::LoadInterleaved3(d8, rgb + 3 * i, v[0], v[1], v[2]);
        const hn::Full64<std::uint8_t> d8h;
        const hn::Full128<std::uint16_t> du16;
        const auto one8 = hn::Set(d8, 1);
        hn::Vec128<std::int16_t> lo[3], hi[3];
        __m128i xn_lo[3], xn_hi[3];
#pragma GCC unroll 3
        for (std::size_t ch = 0; ch < 3; ++ch) {
          lo[ch] = hn::BitCast(d16, hn::PromoteTo(du16, hn::LowerHalf(d8h, v[ch])));
          hi[ch] = hn::BitCast(d16, hn::PromoteTo(du16, hn::UpperHalf(d8h, v[ch])));
          const V8 nz = hn::Min(v[ch], one8);
          xn_lo[ch] = hn::InterleaveLower(d8, v[ch], nz).raw;
          xn_hi[ch] = hn::InterleaveUpper(d8, v[ch], nz).raw;
        }
        const auto p = half(lo, xn_lo), q = half(hi, xn_hi);
        // Narrowing saturates: the clamps to 0..255, which never change a
        // value of 8-bit inputs.
        V8 w[3];
#pragma GCC unroll 3
        for (std::size_t ch = 0; ch < 3; ++ch)
          w[ch] = hn::Combine(d8, hn::DemoteTo(d8h, q[ch]), hn::DemoteTo(d8h, p[ch]));
        hn::StoreInterleaved3(w[0], w[1], w[2], d8, out + 3 * i);
      },
      [&](std::size_t i) {
        const std::uint8_t R = rgb[3 * i], G = rgb[3 * i + 1], B = rgb[3 * i + 2];
        std::uint8_t* d = out + 3 * i;
        d[0] = static_cast<std::uint8_t>((t[0][R] + t[1][G] + t[2][B]) >> 6);
        d[1] = static_cast<std::uint8_t>(128 + ((t[3][R] + t[4][G] + t[5][B]) >> 6));
        d[2] = static_cast<std::uint8_t>(128 + ((t[5][R] + t[6][G] + t[7][B]) >> 6));
      });
}

void grey_triples(const std::uint8_t* grey, std::uint8_t* rgb, std::size_t n, Path path) {
  blocks(
      n, path, [&](std::size_t i) { store_grey(hn::LoadU(D8(), grey + i), rgb + 3 * i, 3); },
      [&](std::size_t i) { put_grey(grey[i], rgb + 3 * i, 3); });
}

void grey_alpha(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, Path path) {
  const D8 d;
  const auto ff = hn::Set(d, 0xFF);
  blocks(
      n, path,
      [&](std::size_t i) {
        const auto v = hn::LoadU(d, grey + i);
        hn::StoreU(hn::InterleaveLower(d, v, ff), d, out + 2 * i);
        hn::StoreU(hn::InterleaveUpper(d, v, ff), d, out + 2 * i + L);
      },
      [&](std::size_t i) {
        out[2 * i] = grey[i];
        out[2 * i + 1] = 255;
      });
}

void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t n, Path path) {
  blocks(
      n, path,
      [&](std::size_t i) {
        V8 r, g, b;
        cmyk_rgb_block(cmyk + 4 * i, r, g, b);
        hn::StoreInterleaved3(r, g, b, D8(), rgb + 3 * i);
      },
      [&](std::size_t i) {
        const std::uint8_t* p = cmyk + 4 * i;
        const std::uint32_t nk = 255u - p[3];
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = cmyk_channel(p[c], nk);
      });
}

void rgb_to_cmyk(const std::uint8_t* rgb, std::uint8_t* cmyk, std::size_t n, Path path) {
  const D8 d;
  blocks(
      n, path,
      [&](std::size_t i) {
        V8 r, g, b;
        hn::LoadInterleaved3(d, rgb + 3 * i, r, g, b);
        hn::StoreInterleaved4(hn::Not(r), hn::Not(g), hn::Not(b), hn::Zero(d), d, cmyk + 4 * i);
      },
      [&](std::size_t i) {
        for (int c = 0; c < 3; ++c) cmyk[4 * i + c] = static_cast<std::uint8_t>(255 - rgb[3 * i + c]);
        cmyk[4 * i + 3] = 0;
      });
}

void cmyk_to_grey(const std::uint8_t* cmyk, std::uint8_t* out, std::size_t n, bool bilevel,
                  Path path) {
  const auto level = [bilevel](V32 r, V32 g, V32 b) {
    const D32 d;
    const DI di;
    const auto s = hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 299u)), hn::Mul(g, hn::Set(d, 587u))),
                           hn::Mul(b, hn::Set(d, 114u)));
    const auto si = hn::BitCast(di, s);  // s <= 255,000
    if (bilevel)
      return hn::BitCast(d, hn::And(hn::VecFromMask(di, hn::Gt(si, hn::Set(di, 127999))),
                                    hn::Set(di, 255)));
    // s is exact in single precision and the rounded quotient never
    // reaches the next integer, so truncating it is ⌊s / 1000⌋.
    const auto q = hn::Div(hn::ConvertTo(DF(), si), hn::Set(DF(), 1000.0f));
    return hn::BitCast(d, hn::ConvertTo(di, q));
  };
  blocks(
      n, path,
      [&](std::size_t i) {
        V8 r, g, b;
        cmyk_rgb_block(cmyk + 4 * i, r, g, b);
        hn::StoreU(per_pixel32(level, r, g, b), D8(), out + i);
      },
      [&](std::size_t i) {
        const std::uint8_t* p = cmyk + 4 * i;
        const std::uint32_t nk = 255u - p[3];
        const std::uint32_t s = 299u * cmyk_channel(p[0], nk) + 587u * cmyk_channel(p[1], nk) +
                                114u * cmyk_channel(p[2], nk);
        out[i] = bilevel ? (s >= 128000 ? 255 : 0) : static_cast<std::uint8_t>(s / 1000);
      });
}

void first_of_three(const std::uint8_t* src, std::uint8_t* out, std::size_t n, Path path) {
  const D8 d;
  blocks(
      n, path,
      [&](std::size_t i) {
        V8 a, b, c;
        hn::LoadInterleaved3(d, src + 3 * i, a, b, c);
        hn::StoreU(a, d, out + i);
      },
      [&](std::size_t i) { out[i] = src[3 * i]; });
}

void hsv_to_rgb(const std::uint8_t* hsv, std::uint8_t* rgb, std::size_t n,
                const HsvFactors& factors, Path path) {
  const DF df;
  const DI di;
  const float* base = factors[0].data();
  blocks(
      n, path,
      [&](std::size_t i) {
        V8 h, s, v;
        hn::LoadInterleaved3(D8(), hsv + 3 * i, h, s, v);
        const Quads H = widen(h), S = widen(s), V = widen(v);
        Quads out[3];
        for (std::size_t k = 0; k < 4; ++k) {
          const auto idx = hn::BitCast(di, hn::Or(hn::ShiftLeft<8>(H.q[k]), S.q[k]));
          const auto idx3 = hn::Mul(idx, hn::Set(di, 3));
          const auto vf = hn::ConvertTo(df, hn::BitCast(di, V.q[k]));
          for (int c = 0; c < 3; ++c)
            out[c].q[k] = round_scaled(hn::GatherIndex(df, base + c, idx3), vf);
        }
        hn::StoreInterleaved3(narrow(out[0]), narrow(out[1]), narrow(out[2]), D8(), rgb + 3 * i);
      },
      [&](std::size_t i) {
        const std::uint8_t* p = hsv + 3 * i;
        const auto& f = factors[(std::size_t{p[0]} << 8) | p[1]];
        const float v = p[2];
        for (int c = 0; c < 3; ++c) {
          const float x = std::round(f[c] * v);
          rgb[3 * i + c] = static_cast<std::uint8_t>(x < 0.0f ? 0.0f : x > 255.0f ? 255.0f : x);
        }
      });
}

void f_to_i(const std::uint8_t* src, std::uint8_t* out, std::size_t n, Path path) {
  const DF df;
  const DI di;
  blocks(
      n, path,
      [&](std::size_t i) {
        for (std::size_t j = i; j < i + L; j += 4)
          hn::StoreU(f_to_i32(hn::LoadU(df, reinterpret_cast<const float*>(src + 4 * j))), di,
                     reinterpret_cast<std::int32_t*>(out + 4 * j));
      },
      [&](std::size_t i) {
        const std::int32_t v = common::saturating_cast<std::int32_t>(load_f32(src + 4 * i));
        std::memcpy(out + 4 * i, &v, 4);
      });
}

void i_to_f(const std::uint8_t* src, std::uint8_t* out, std::size_t n, Path path) {
  const DF df;
  const DI di;
  blocks(
      n, path,
      [&](std::size_t i) {
        for (std::size_t j = i; j < i + L; j += 4)
          hn::StoreU(hn::ConvertTo(df, hn::LoadU(di, reinterpret_cast<const std::int32_t*>(src + 4 * j))),
                     df, reinterpret_cast<float*>(out + 4 * j));
      },
      [&](std::size_t i) {
        const float v = static_cast<float>(load_i32(src + 4 * i));
        std::memcpy(out + 4 * i, &v, 4);
      });
}

void f_to_grey(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned channels,
               Path path) {
  blocks(
      n, path,
      [&](std::size_t i) {
        VF a, b, c, e;
        hn::LoadInterleaved4(DF(), reinterpret_cast<const float*>(src + 4 * i), a, b, c, e);
        store_grey(narrow({{f_grey32(a), f_grey32(b), f_grey32(c), f_grey32(e)}}),
                   out + channels * i, channels);
      },
      [&](std::size_t i) {
        put_grey(f_grey_of(load_f32(src + 4 * i)), out + channels * i, channels);
      });
}

void i_to_grey(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned channels,
               Path path) {
  blocks(
      n, path,
      [&](std::size_t i) {
        VI a, b, c, e;
        hn::LoadInterleaved4(DI(), reinterpret_cast<const std::int32_t*>(src + 4 * i), a, b, c, e);
        store_grey(narrow({{clamp_byte(a), clamp_byte(b), clamp_byte(c), clamp_byte(e)}}),
                   out + channels * i, channels);
      },
      [&](std::size_t i) {
        put_grey(i_grey_of(load_i32(src + 4 * i)), out + channels * i, channels);
      });
}

}  // namespace quarne::color::rows
