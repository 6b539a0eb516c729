#include "quarne/compute/pool_cpu/ops/point_kernels.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "quarne/color/pixel_rows.h"
#include "quarne/parallel.h"
#include <hwy/highway.h>
#include <immintrin.h>

namespace quarne::compute::pool_cpu::ops::effects {

namespace hn = hwy::HWY_NAMESPACE;
namespace {
using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
constexpr std::size_t L = 16;
}  // namespace

void invert_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const D8 d;
  const auto ff = hn::Set(d, 0xFF);
  std::size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    hn::StoreU(hn::Xor(hn::LoadU(d, src + i), ff), d, dst + i);
    hn::StoreU(hn::Xor(hn::LoadU(d, src + i + L), ff), d, dst + i + L);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
}

BandRanges band_ranges(const std::uint8_t* p, std::size_t n, unsigned c) {
  // Steps of three vectors: 48 bytes, whole pixels of every band count, so
  // byte k of a step belongs to band k % c.
  const D8 d;
  auto lo0 = hn::Set(d, 255), lo1 = lo0, lo2 = lo0;
  auto hi0 = hn::Zero(d), hi1 = hi0, hi2 = hi0;
  std::size_t i = 0;
  for (; i + 3 * L <= n; i += 3 * L) {
    const auto a = hn::LoadU(d, p + i), b = hn::LoadU(d, p + i + L), e = hn::LoadU(d, p + i + 2 * L);
    lo0 = hn::Min(lo0, a), lo1 = hn::Min(lo1, b), lo2 = hn::Min(lo2, e);
    hi0 = hn::Max(hi0, a), hi1 = hn::Max(hi1, b), hi2 = hn::Max(hi2, e);
  }
  std::uint8_t l[3 * L], h[3 * L];
  hn::StoreU(lo0, d, l), hn::StoreU(lo1, d, l + L), hn::StoreU(lo2, d, l + 2 * L);
  hn::StoreU(hi0, d, h), hn::StoreU(hi1, d, h + L), hn::StoreU(hi2, d, h + 2 * L);
  BandRanges r = band_ranges_scalar(p + i, n - i, c);
  for (std::size_t k = 0; k < 3 * L; ++k) {
    r.lo[k % c] = std::min(r.lo[k % c], l[k]);
    r.hi[k % c] = std::max(r.hi[k % c], h[k]);
  }
  return r;
}

BandRanges band_ranges_scalar(const std::uint8_t* p, std::size_t n, unsigned c) {
  BandRanges r;
  for (std::size_t i = 0; i < n; ++i) {
    r.lo[i % c] = std::min(r.lo[i % c], p[i]);
    r.hi[i % c] = std::max(r.hi[i % c], p[i]);
  }
  return r;
}

std::uint64_t byte_sum(const std::uint8_t* p, std::size_t n) {
  const D8 d;
  const hn::Full128<std::uint64_t> d64;
  auto acc = hn::Zero(d64);
  std::size_t i = 0;
  for (; i + L <= n; i += L) acc = hn::Add(acc, hn::SumsOf8(hn::LoadU(d, p + i)));
  return hn::GetLane(hn::SumOfLanes(d64, acc)) + byte_sum_scalar(p + i, n - i);
}

std::uint64_t byte_sum_scalar(const std::uint8_t* p, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

std::uint64_t grey_sum(const std::uint8_t* p, std::size_t n, unsigned c) {
  // The grey bytes of a block of pixels (the conversion's own vector rows),
  // then their sum; the block stays in the first-level cache.
  constexpr std::size_t BLOCK = 2048;
  alignas(64) std::uint8_t grey[BLOCK];
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; i += BLOCK) {
    const std::size_t k = std::min(BLOCK, n - i);
    if (c == 4) color::rows::grey_rgba(p + 4 * i, grey, k, 32768);
    else color::rows::grey_rgb(p + 3 * i, grey, k, 32768);
    total += byte_sum(grey, k);
  }
  return total;
}

std::uint64_t grey_sum_scalar(const std::uint8_t* p, std::size_t n, unsigned c) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i, p += c) s += (p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 32768u) >> 16;
  return s;
}

void and_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint8_t mask) {
  const D8 d;
  const auto m = hn::Set(d, mask);
  std::size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(hn::And(hn::LoadU(d, src + i), m), d, dst + i);
  for (; i < n; ++i) dst[i] = src[i] & mask;
}

void solarize_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                    std::uint8_t threshold) {
  const D8 d;
  const auto t = hn::Set(d, threshold);
  const auto ff = hn::Set(d, 0xFF);
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto v = hn::LoadU(d, src + i);
    // v >= t exactly when max(v, t) == v.
    const auto at_or_above = hn::Eq(hn::Max(v, t), v);
    hn::StoreU(hn::IfThenElse(at_or_above, hn::Xor(v, ff), v), d, dst + i);
  }
  for (; i < n; ++i) dst[i] = solarize_byte(src[i], threshold);
}

std::optional<AffineBands> affine_bands(std::span<const std::uint8_t> table, unsigned c) {
  if (c == 0 || c > 4 || table.size() < 256u * c) return std::nullopt;
  AffineBands f;
  for (unsigned b = 0; b < c; ++b) {
    const std::uint8_t* t = table.data() + 256 * b;
    const auto base = t[0];
    const auto step = static_cast<std::uint8_t>(t[1] - t[0]);
    for (unsigned i = 0; i < 256; ++i) {
      if (t[i] != static_cast<std::uint8_t>(base + i * step)) return std::nullopt;
    }
    f.base[b] = base;
    f.step[b] = step;
  }
  return f;
}

void lut_bytes_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                      const std::uint8_t* table) {
  for (std::size_t k = 0; k < n; ++k) dst[k] = table[256 * (k % c) + src[k]];
}

namespace {

// Steps of whole pixels, one 64-bit word at a time: `word(v, q)` maps the
// q-th word of a step; the tail goes through the per-band byte tables.
template <unsigned C, class Word>
void by_words(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* bands,
              Word word) {
  constexpr unsigned G = C == 3 ? 24 : 8;  // bytes per step, whole pixels
  std::size_t k = 0;
  for (; k + G <= n; k += G) {
#pragma GCC unroll 3
    for (unsigned q = 0; q < G / 8; ++q) {
      std::uint64_t v;
      std::memcpy(&v, src + k + 8 * q, 8);
      const std::uint64_t o = word(v, q);
      std::memcpy(dst + k + 8 * q, &o, 8);
    }
  }
  for (unsigned j = 0; k < n; ++k, ++j) dst[k] = bands[256 * (j % C) + src[k]];
}

// Per-channel lookups packed into one word per step: one load and one store
// per eight bytes, no modulo per byte.
template <unsigned C>
void lut_fixed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* t) {
  by_words<C>(src, dst, n, t, [t](std::uint64_t v, unsigned q) {
    std::uint64_t o = 0;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j)
      o |= std::uint64_t{t[256 * ((8 * q + j) % C) + ((v >> (8 * j)) & 0xFF)]} << (8 * j);
    return o;
  });
}

// The byte pattern of a per-band value repeated across 16 lanes, starting at band `phase`.
hn::Vec128<std::uint8_t> band_pattern(const std::array<std::uint8_t, 4>& v, unsigned c,
                                      unsigned phase) {
  alignas(16) std::uint8_t lanes[L];
  for (unsigned j = 0; j < L; ++j) lanes[j] = v[(phase + j) % c];
  return hn::Load(D8(), lanes);
}

// base + v × step on 16 lanes: the products are formed in 16-bit halves and
// their low bytes kept.
inline hn::Vec128<std::uint8_t> affine16(hn::Vec128<std::uint8_t> v, hn::Vec128<std::uint8_t> base,
                                         hn::Vec128<std::uint16_t> step_even,
                                         hn::Vec128<std::uint16_t> step_odd) {
  const D8 d8;
  const D16 d16;
  const auto w = hn::BitCast(d16, v);
  const auto lo = hn::And(hn::Mul(hn::And(w, hn::Set(d16, 0x00FF)), step_even), hn::Set(d16, 0x00FF));
  const auto hi = hn::ShiftLeft<8>(hn::Mul(hn::ShiftRight<8>(w), step_odd));
  return hn::Add(hn::BitCast(d8, hn::Or(lo, hi)), base);
}

#define QUARNE_VBMI "avx512f,avx512bw,avx512vbmi"

// Lookups of 64 bytes a step. A table's 256 entries fill four registers; one
// two-register byte permute looks up its low half by the low seven bits of
// each byte, another its high half, and bit 7 picks between them. Bands that
// share a table share its lookups, and a band whose table is the identity
// keeps its bytes. A step is whole pixels: one vector, three for three bands
// (V). `lanes[v][k]` holds the lanes of vector v that table k serves. Returns
// the bytes done, a multiple of the step.
template <unsigned V, unsigned K>
[[gnu::target(QUARNE_VBMI)]] std::size_t lut_vbmi(const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t n, const std::uint8_t* const* tables,
                                                  const std::uint64_t (*lanes)[4]) {
  __m512i t[K][4];
  __mmask64 m[V][K];
  for (unsigned k = 0; k < K; ++k) {
    for (unsigned q = 0; q < 4; ++q) t[k][q] = _mm512_loadu_si512(tables[k] + 64 * q);
    for (unsigned v = 0; v < V; ++v) m[v][k] = lanes[v][k];
  }
  std::size_t i = 0;
  for (; i + 64 * V <= n; i += 64 * V) {
#pragma GCC unroll 3
    for (unsigned v = 0; v < V; ++v) {
      const __m512i x = _mm512_loadu_si512(src + i + 64 * v);
      const __mmask64 high = _mm512_movepi8_mask(x);
      __m512i out = x;
#pragma GCC unroll 4
      for (unsigned k = 0; k < K; ++k) {
        const __m512i lo = _mm512_permutex2var_epi8(t[k][0], x, t[k][1]);
        const __m512i hi = _mm512_permutex2var_epi8(t[k][2], x, t[k][3]);
        out = _mm512_mask_blend_epi8(m[v][k], out, _mm512_mask_blend_epi8(high, lo, hi));
      }
      _mm512_storeu_si512(dst + i + 64 * v, out);
    }
  }
  return i;
}

// The wide lookups of c bands (1..4): the distinct tables other than the
// identity and the lanes each serves. Returns the bytes done.
std::size_t lut_wide(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                     const std::uint8_t* table) {
  const unsigned V = c == 3 ? 3 : 1;
  const std::uint8_t* tables[4];
  std::uint64_t lanes[3][4] = {};
  unsigned k = 0;
  for (unsigned b = 0; b < c; ++b) {
    const std::uint8_t* t = table + 256 * b;
    bool identity = true;
    for (unsigned i = 0; i < 256 && identity; ++i) identity = t[i] == i;
    if (identity) continue;
    unsigned j = 0;
    while (j < k && std::memcmp(tables[j], t, 256) != 0) ++j;
    if (j == k) tables[k++] = t;
    for (unsigned v = 0; v < V; ++v)
      for (unsigned l = 0; l < 64; ++l)
        if ((64 * v + l) % c == b) lanes[v][j] |= std::uint64_t{1} << l;
  }
  if (k == 0) {
    std::memmove(dst, src, n);
    return n;
  }
  if (V == 3) {
    switch (k) {
      case 1: return lut_vbmi<3, 1>(src, dst, n, tables, lanes);
      case 2: return lut_vbmi<3, 2>(src, dst, n, tables, lanes);
      default: return lut_vbmi<3, 3>(src, dst, n, tables, lanes);
    }
  }
  switch (k) {
    case 1: return lut_vbmi<1, 1>(src, dst, n, tables, lanes);
    case 2: return lut_vbmi<1, 2>(src, dst, n, tables, lanes);
    case 3: return lut_vbmi<1, 3>(src, dst, n, tables, lanes);
    default: return lut_vbmi<1, 4>(src, dst, n, tables, lanes);
  }
}

}  // namespace

bool lut_wide_available() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}

void lut_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
               const std::uint8_t* table, bool wide) {
  if (wide && c >= 1 && c <= 4 && lut_wide_available()) {
    const std::size_t done = lut_wide(src, dst, n, c, table);
    // A step is whole pixels, so the rest starts at band 0.
    src += done;
    dst += done;
    n -= done;
  }
  switch (c) {
    case 1: return lut_fixed<1>(src, dst, n, table);
    case 2: return lut_fixed<2>(src, dst, n, table);
    case 3: return lut_fixed<3>(src, dst, n, table);
    case 4: return lut_fixed<4>(src, dst, n, table);
    default: return lut_bytes_scalar(src, dst, n, c, table);
  }
}

namespace {

// Pair tables in a step: the pair starting at byte 2j begins at band 2j mod c;
// the pattern repeats every 2 pairs for 4 bands, every 3 for 3, every 1 else.
constexpr unsigned pair_patterns(unsigned c) { return c == 3 ? 3 : c == 4 ? 2 : 1; }

template <unsigned C>
void pairs_fixed(const std::uint16_t* t, const std::uint8_t* bands, const std::uint8_t* src,
                 std::uint8_t* dst, std::size_t n) {
  constexpr unsigned P = pair_patterns(C);
  by_words<C>(src, dst, n, bands, [t](std::uint64_t v, unsigned q) {
    std::uint64_t o = 0;
#pragma GCC unroll 4
    for (unsigned p = 0; p < 4; ++p) {
      const std::uint16_t* tab = t + 65536u * ((q * 4 + p) % P);
      o |= std::uint64_t{tab[(v >> (16 * p)) & 0xFFFF]} << (16 * p);
    }
    return o;
  });
}

}  // namespace

std::optional<PairTables> PairTables::build(const std::uint8_t* table, unsigned c) {
  if (c == 0 || c > 4) return std::nullopt;
  // One table serves every band (a table replicated band by band): one pair
  // table, a quarter of the cache footprint for four bands.
  bool same = true;
  for (unsigned b = 1; b < c && same; ++b) same = std::memcmp(table, table + 256 * b, 256) == 0;
  if (same && c > 1) {
    auto one = build(table, 1);
    if (!one) return std::nullopt;
    one->bands_.assign(table, table + 256 * c);
    one->c_ = c;
    one->shared_ = true;
    return one;
  }
  const unsigned patterns = pair_patterns(c);
  auto t = common::try_zeroed<std::uint16_t>(std::size_t{65536} * patterns);
  if (!t) return std::nullopt;
  // Rows of 256 entries (one high byte each), filled on the pool.
  parallel::for_each_band(std::size_t{256} * patterns, 32, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const unsigned p = static_cast<unsigned>(r / 256), hi = static_cast<unsigned>(r % 256);
      const unsigned b0 = (2 * p) % c, b1 = (2 * p + 1) % c;
      std::uint16_t* out = t->data() + 65536u * p + 256u * hi;
      const unsigned high = static_cast<unsigned>(table[256 * b1 + hi]) << 8;
      for (unsigned lo = 0; lo < 256; ++lo) out[lo] = static_cast<std::uint16_t>(table[256 * b0 + lo] | high);
    }
  });
  PairTables pt(c, std::move(*t));
  pt.bands_.assign(table, table + 256 * c);
  return pt;
}

void PairTables::apply(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) const {
  if (shared_) return pairs_fixed<1>(t_.data(), bands_.data(), src, dst, n);
  switch (c_) {
    case 1: return pairs_fixed<1>(t_.data(), bands_.data(), src, dst, n);
    case 2: return pairs_fixed<2>(t_.data(), bands_.data(), src, dst, n);
    case 3: return pairs_fixed<3>(t_.data(), bands_.data(), src, dst, n);
    default: return pairs_fixed<4>(t_.data(), bands_.data(), src, dst, n);
  }
}

void affine_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                  const AffineBands& f) {
  const D16 d16;
  // A period of 16 bytes for 1, 2 and 4 bands; 48 bytes (three patterns) for 3.
  const unsigned patterns = c == 3 ? 3 : 1;
  hn::Vec128<std::uint8_t> base[3] = {hn::Zero(D8()), hn::Zero(D8()), hn::Zero(D8())};
  hn::Vec128<std::uint16_t> even[3] = {hn::Zero(d16), hn::Zero(d16), hn::Zero(d16)};
  hn::Vec128<std::uint16_t> odd[3] = {hn::Zero(d16), hn::Zero(d16), hn::Zero(d16)};
  for (unsigned p = 0; p < patterns; ++p) {
    const unsigned phase = (p * L) % c;
    base[p] = band_pattern(f.base, c, phase);
    const auto steps = band_pattern(f.step, c, phase);
    const auto w = hn::BitCast(d16, steps);
    even[p] = hn::And(w, hn::Set(d16, 0x00FF));
    odd[p] = hn::ShiftRight<8>(w);
  }
  const std::size_t block = L * patterns;
  // Steps of 1 and of 255 (-1) in every band are one add or one subtract:
  // identities, offsets and inversions.
  bool all_one = true, all_minus_one = true;
  for (unsigned b = 0; b < c; ++b) {
    all_one = all_one && f.step[b] == 1;
    all_minus_one = all_minus_one && f.step[b] == 255;
  }
  std::size_t k = 0;
  if (all_one || all_minus_one) {
    for (; k + block <= n; k += block) {
      for (unsigned p = 0; p < patterns; ++p) {
        const auto v = hn::LoadU(D8(), src + k + p * L);
        hn::StoreU(all_one ? hn::Add(base[p], v) : hn::Sub(base[p], v), D8(), dst + k + p * L);
      }
    }
  }
  for (; k + block <= n; k += block) {
    for (unsigned p = 0; p < patterns; ++p) {
      const auto v = hn::LoadU(D8(), src + k + p * L);
      hn::StoreU(affine16(v, base[p], even[p], odd[p]), D8(), dst + k + p * L);
    }
  }
  for (; k < n; ++k) {
    const unsigned b = static_cast<unsigned>(k % c);  // blocks hold whole pixels
    dst[k] = static_cast<std::uint8_t>(f.base[b] + src[k] * f.step[b]);
  }
}

}  // namespace quarne::compute::pool_cpu::ops::effects
