#include "quarne/compute/pool_cpu/unsharp.h"

#include <algorithm>
#include <hwy/highway.h>

namespace quarne::compute::pool_cpu {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D8 = hn::Full64<std::uint8_t>;
using D16 = hn::Full128<std::int16_t>;

// Eight bytes at a time in 16-bit lanes: o - u is within ±255, and
// (o - u) × 150 / 100 is (o - u) × 3 / 2 with the same truncation toward zero.
void blend8(const std::uint8_t* o_bytes, std::uint8_t* u_bytes, std::int16_t threshold) {
  const D8 d8;
  const D16 d16;
  const auto o = hn::PromoteTo(d16, hn::LoadU(d8, o_bytes));
  const auto u = hn::PromoteTo(d16, hn::LoadU(d8, u_bytes));
  const auto diff = hn::Sub(o, u);
  const auto tripled = hn::Mul(diff, hn::Set(d16, 3));
  // Halving toward zero: negative values get 1 added (minus their sign, -1)
  // before the arithmetic shift.
  const auto halved = hn::ShiftRight<1>(hn::Sub(tripled, hn::ShiftRight<15>(tripled)));
  const auto sharpened = hn::Add(o, halved);
  const auto pass = hn::Gt(hn::Abs(diff), hn::Set(d16, threshold));
  const auto out = hn::IfThenElse(pass, sharpened, o);
  hn::StoreU(hn::DemoteTo(d8, out), d8, u_bytes);  // saturates to 0..255
}

}  // namespace

bool simd_unsharp_blend_rgb_150(std::span<const std::uint8_t> unblurred,
                                std::span<std::uint8_t> blurred, std::int32_t threshold) {
  if (unblurred.size() != blurred.size()) return false;
  const std::size_t n = blurred.size();
  // |o - u| never exceeds 255, so a larger threshold answers as 255 does and
  // a negative one as -1 does.
  const auto block_threshold = static_cast<std::int16_t>(std::clamp(threshold, -1, 255));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    blend8(unblurred.data() + i, blurred.data() + i, block_threshold);
    blend8(unblurred.data() + i + 8, blurred.data() + i + 8, block_threshold);
  }
  for (; i < n; ++i) blurred[i] = unsharp_blend_byte_150(unblurred[i], blurred[i], threshold);
  return true;
}

}  // namespace quarne::compute::pool_cpu
