#include "quarne/compute/pool_simd/dyadic_filter.h"

#include <hwy/highway.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

// An integer of at most 15 bits holding value · 2^s exactly, or none.
std::optional<long> scaled_integer(float value, int s) {
  const double v = std::ldexp(static_cast<double>(value), s);
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 32767) return std::nullopt;
  return static_cast<long>(v);
}

}  // namespace

std::optional<DyadicKernel> dyadic_kernel(std::span<const float> kf, float o5, int side,
                                          std::size_t row, std::size_t bpp) {
  const int half = side / 2;
  for (int s = 0; s < 16; ++s) {
    const auto start = scaled_integer(o5, s);
    if (!start) continue;
    std::vector<long> n(kf.size());
    bool whole = true;
    for (std::size_t i = 0; i < kf.size() && whole; ++i) {
      const auto v = scaled_integer(kf[i], s);
      whole = v.has_value();
      if (whole) n[i] = *v;
    }
    if (!whole) continue;
    // Every partial sum lies within |start| + 255 · Σ|n|.
    long bound = std::labs(*start);
    for (long v : n) bound += 255 * std::labs(v);
    if (bound > 32767) return std::nullopt;
    DyadicKernel k;
    k.start = static_cast<std::int16_t>(*start);
    k.shift = s;
    const auto r_step = static_cast<std::ptrdiff_t>(row), c_step = static_cast<std::ptrdiff_t>(bpp);
    bool open = false;
    long last = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n[i] == 0) continue;
      // Kernel row r weighs the source row half − r rows down (up when
      // negative); column j the sample j − half pixels across.
      const int r = static_cast<int>(i) / side, j = static_cast<int>(i) % side;
      const std::ptrdiff_t off = (half - r) * r_step + (j - half) * c_step;
      if (n[i] < -128 || n[i] > 127) return std::nullopt;
      if (open) {
        auto& p = k.pairs.back();
        p.b = off;
        // The two products of a pair must not saturate their 16-bit sum.
        if (std::labs(n[i]) + std::labs(last) > 128) return std::nullopt;
        p.weights = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(last) | static_cast<std::uint8_t>(n[i]) << 8));
        open = false;
      } else {
        last = n[i];
        k.pairs.push_back({off, off, static_cast<std::int16_t>(static_cast<std::uint8_t>(last))});
        open = true;
      }
    }
    return k;
  }
  return std::nullopt;
}

std::size_t dyadic_row(const DyadicKernel& k, const std::uint8_t* src, std::size_t at,
                       std::uint8_t* out, std::size_t first, std::size_t end) {
  const hn::Full128<std::uint8_t> d8;
  const hn::Full128<std::int16_t> d16;
  const auto start = hn::Set(d16, k.start);
  hn::Vec128<std::int16_t> weights[13];
  const std::size_t pairs = std::min<std::size_t>(k.pairs.size(), 13);
  for (std::size_t q = 0; q < pairs; ++q) weights[q] = hn::Set(d16, k.pairs[q].weights);
  std::size_t i = first;
  for (; i + 16 <= end; i += 16) {
    const std::uint8_t* base = src + at + i;
    auto lo = start, hi = start;
    for (std::size_t q = 0; q < pairs; ++q) {
      const auto& p = k.pairs[q];
      const auto a = hn::LoadU(d8, base + p.a), b = hn::LoadU(d8, base + p.b);
      const __m128i w = weights[q].raw;
      // Unsigned sample times signed weight, the pair summed in 16 bits.
      lo = hn::Add(lo, hn::Vec128<std::int16_t>{_mm_maddubs_epi16(hn::InterleaveLower(d8, a, b).raw, w)});
      hi = hn::Add(hi, hn::Vec128<std::int16_t>{_mm_maddubs_epi16(hn::InterleaveUpper(d8, a, b).raw, w)});
    }
    lo = hn::ShiftRightSame(lo, k.shift);
    hi = hn::ShiftRightSame(hi, k.shift);
    // Negative sums give 0 and sums from 255 up give 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo.raw, hi.raw));
  }
  return i;
}

}  // namespace quarne::compute::pool_simd
