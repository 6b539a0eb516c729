// trunc(clamp(fma(factor, v - base, base), 0, 255)) with the single rounding
// of a fused multiply-add, worked out in integers: a device may carry out
// fma as a product and a sum, rounding twice. The product of the factor's
// significand and |v - base| (at most 255) is exact in 32 bits; the sum lies
// in [whole, whole + 1) and rounds up to whole + 1 only within half a unit
// in the last place of it (ties go up: whole + 1 has an even significand).
fn fused_lerp(factor: f32, v: u32, base: u32) -> u32 {
  let bits = bitcast<u32>(factor);
  let biased = (bits >> 23u) & 0xffu;
  var significand = bits & 0x7fffffu;
  var shift = 149i;  // factor = significand × 2^-shift
  if (biased != 0u) {
    significand = significand | 0x800000u;
    shift = 150i - i32(biased);
  }
  let below = v < base;
  let n = significand * select(v - base, base - v, below);
  if (n == 0u) {
    return min(base, 255u);
  }
  let up = ((bits >> 31u) == 1u) == below;  // the sign of the product
  if (shift <= 0i) {
    return select(0u, 255u, up);
  }
  let k = u32(shift);
  var q = 0u;
  var r = n;
  if (k < 32u) {
    q = n >> k;
    r = n & ((1u << k) - 1u);
  }
  var whole = i32(base) + i32(q);
  if (!up) {
    whole = i32(base) - i32(q) - select(0i, 1i, r != 0u);
  }
  if (whole < 0i) {
    return 0u;
  }
  if (whole >= 255i || r == 0u) {
    return u32(min(whole, 255i));
  }
  // Half a unit in the last place below whole + 1 is 2^-t.
  let t = select(24u - firstLeadingBit(u32(whole)), 25u, whole == 0i);
  var near = false;
  if (up) {
    // Distance to whole + 1: (2^k - r) / 2^k.
    if (k < 32u && k >= t) {
      near = (1u << k) - r <= (1u << (k - t));
    } else if (k == 32u) {
      near = 0u - r <= (1u << (32u - t));
    }
  } else if (k >= t) {
    // Distance to whole + 1: r / 2^k.
    near = k - t >= 32u || r <= (1u << (k - t));
  }
  return u32(whole) + select(0u, 1u, near);
}
