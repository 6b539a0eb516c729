#include "quarne/compute/pool_cpu/ops/paste_kernels.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/paste.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace hn = hwy::HWY_NAMESPACE;
namespace {
using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
using V8 = hn::Vec128<std::uint8_t>;
using V16 = hn::Vec128<std::uint16_t>;

// One half of the bytes as 16-bit lanes: (s·m + d·(255 − m) + 127) / 255.
// The numerator is taken as d·256 − d + m·(s − d) + 127 in wrapping 16-bit
// arithmetic, exact because the true value lies in [0, 65152]; the division
// is (x × 32897) >> 23.
inline V16 blend16(V16 s, V16 d, V16 m) {
  const D16 d16;
  const V16 x = hn::Add(hn::Add(hn::Sub(hn::ShiftLeft<8>(d), d), hn::Mul(m, hn::Sub(s, d))),
                        hn::Set(d16, 127));
  return hn::ShiftRight<7>(hn::MulHigh(x, hn::Set(d16, 32897)));
}

inline V8 blend8(V8 s, V8 d, V8 m) {
  const D16 d16;
  const auto lo = hn::Set(d16, 0x00FF);
  const auto ws = hn::BitCast(d16, s), wd = hn::BitCast(d16, d), wm = hn::BitCast(d16, m);
  const auto even = blend16(hn::And(ws, lo), hn::And(wd, lo), hn::And(wm, lo));
  const auto odd = blend16(hn::ShiftRight<8>(ws), hn::ShiftRight<8>(wd), hn::ShiftRight<8>(wm));
  return hn::BitCast(D8(), hn::Or(even, hn::ShiftLeft<8>(odd)));
}

// The mask bytes of the 16 / c pixels a 16-byte block covers, each repeated c times.
template <unsigned C>
inline V8 spread_mask(const std::uint8_t* m) {
  static_assert(C == 1 || C == 2 || C == 4);
  const D8 d;
  if constexpr (C == 1) {
    return hn::LoadU(d, m);
  } else {
    // The 16 / C mask bytes fill one word; byte i of the block takes mask byte i / C.
    using Word = std::conditional_t<C == 2, std::uint64_t, std::uint32_t>;
    Word v = 0;
    std::memcpy(&v, m, sizeof v);
    alignas(16) static constexpr auto IDX = [] {
      std::array<std::uint8_t, 16> idx{};
      for (unsigned i = 0; i < 16; ++i) idx[i] = static_cast<std::uint8_t>(i / C);
      return idx;
    }();
    return hn::TableLookupBytes(hn::BitCast(d, hn::Set(hn::Full128<Word>(), v)),
                                hn::Load(d, IDX.data()));
  }
}

template <unsigned C>
void blend_span(const std::uint8_t* s, const std::uint8_t* d, const std::uint8_t* m,
                std::uint8_t* o, std::size_t n) {
  const D8 d8;
  constexpr std::size_t PX = 16 / C;
  std::size_t i = 0;
  for (; i + PX <= n; i += PX) {
    const V8 r = blend8(hn::LoadU(d8, s + i * C), hn::LoadU(d8, d + i * C), spread_mask<C>(m + i));
    hn::StoreU(r, d8, o + i * C);
  }
  blend_masked_pixels_scalar(C, s + i * C, d + i * C, m + i, o + i * C, n - i);
}

}  // namespace

void blend_masked_pixels_scalar(unsigned c, const std::uint8_t* s, const std::uint8_t* d,
                                const std::uint8_t* m, std::uint8_t* o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned k = 0; k < c; ++k) o[i * c + k] = blend_byte(s[i * c + k], d[i * c + k], m[i]);
}

void blend_masked_pixels(unsigned c, const std::uint8_t* s, const std::uint8_t* d,
                         const std::uint8_t* m, std::uint8_t* o, std::size_t n) {
  switch (c) {
    case 1: return blend_span<1>(s, d, m, o, n);
    case 2: return blend_span<2>(s, d, m, o, n);
    case 4: return blend_span<4>(s, d, m, o, n);
    default: return blend_masked_pixels_scalar(c, s, d, m, o, n);
  }
}

}  // namespace quarne::compute::pool_cpu::ops::effects
