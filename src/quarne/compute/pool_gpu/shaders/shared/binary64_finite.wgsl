// ==== binary64 fused multiply-add on 32-bit words =============================
// Wide values are vectors of 32-bit words with fixed indices, and every
// operation is reached from few call sites: the software device builds the
// pipeline at its first dispatch, and each inlined copy adds to that build.
//
// Only what byte samples at host fractions reach: the fractions are 0 or
// multiples of 2^-53 in [0, 1), so every operand is finite and every
// non-zero value of the short chains is a multiple of some 2^-k with k far
// below 1022: a result is never infinite, subnormal or a NaN.

// A binary64 value as (low word, high word).
alias F64 = vec2<u32>;
// Unsigned integers of two and four 32-bit words, least significant first.
alias U64 = vec2<u32>;
alias U128 = vec4<u32>;

const ONE = F64(0u, 0x3ff00000u);
const TWO = F64(0u, 0x40000000u);

fn is_zero64(v: F64) -> bool { return (v.y & 0x7fffffffu) == 0u && v.x == 0u; }
fn negated(v: F64) -> F64 { return F64(v.x, v.y ^ 0x80000000u); }

// A value as mantissa × 2^exp (the mantissa not normalised).
fn mantissa64(v: F64) -> U64 {
  let e = (v.y >> 20u) & 0x7ffu;
  return U64(v.x, (v.y & 0xfffffu) | select(0x100000u, 0u, e == 0u));
}
fn exponent64(v: F64) -> i32 { return max(i32((v.y >> 20u) & 0x7ffu), 1i) - 1075i; }

fn mul32(a: u32, b: u32) -> U64 {
  let ll = (a & 0xffffu) * (b & 0xffffu);
  let lh = (a & 0xffffu) * (b >> 16u);
  let hl = (a >> 16u) * (b & 0xffffu);
  let mid = (ll >> 16u) + (lh & 0xffffu) + (hl & 0xffffu);
  return U64((ll & 0xffffu) | (mid << 16u), (a >> 16u) * (b >> 16u) + (lh >> 16u) + (hl >> 16u) + (mid >> 16u));
}

// a + b + carry, modulo 2^128.
fn add128(a: U128, b: U128, carry: u32) -> U128 {
  let s = a + b;
  let x = s.x + carry;
  var c = u32(s.x < a.x) + u32(x < s.x);
  let y = s.y + c;
  c = u32(s.y < a.y) + u32(y < s.y);
  let z = s.z + c;
  c = u32(s.z < a.z) + u32(z < s.z);
  return U128(x, y, z, s.w + c);
}

// Two 53-bit mantissas' exact product.
fn mul_wide(a: U64, b: U64) -> U128 {
  let ll = mul32(a.x, b.x);
  let lh = mul32(a.x, b.y);
  let hl = mul32(a.y, b.x);
  let hh = mul32(a.y, b.y);
  let p = add128(U128(ll, hh), U128(0u, lh, 0u), 0u);
  return add128(p, U128(0u, hl, 0u), 0u);
}

fn leading_zeros128(a: U128) -> u32 {
  let z = countLeadingZeros(a);
  if (a.w != 0u) { return z.w; }
  if (a.z != 0u) { return 32u + z.z; }
  if (a.y != 0u) { return 64u + z.y; }
  return 96u + z.x;
}

// a << n for n < 128.
fn shl128(a: U128, n: u32) -> U128 {
  var v = a;
  if (n >= 64u) { v = U128(0u, 0u, v.x, v.y); }
  if ((n & 32u) != 0u) { v = U128(0u, v.x, v.y, v.z); }
  let k = n & 31u;
  if (k != 0u) { v = (v << vec4<u32>(k)) | (U128(0u, v.x, v.y, v.z) >> vec4<u32>(32u - k)); }
  return v;
}

// a >> n with every bit shifted out ORed into bit 0.
fn shr_jam128(a: U128, n: u32) -> U128 {
  if (n >= 128u) { return U128(u32(any(a != U128(0u))), 0u, 0u, 0u); }
  var v = a;
  var lost = 0u;
  if (n >= 64u) {
    lost = v.x | v.y;
    v = U128(v.z, v.w, 0u, 0u);
  }
  if ((n & 32u) != 0u) {
    lost = lost | v.x;
    v = U128(v.y, v.z, v.w, 0u);
  }
  let k = n & 31u;
  if (k != 0u) {
    lost = lost | (v.x << (32u - k));
    v = (v >> vec4<u32>(k)) | (U128(v.y, v.z, v.w, 0u) << vec4<u32>(32u - k));
  }
  v.x = v.x | u32(lost != 0u);
  return v;
}

// An exact result before rounding: either final bits, or
// (-1)^sign × mant × 2^exp with mant non-zero.
struct Exact {
  done: bool,
  bits: F64,
  sign: u32,
  mant: U128,
  exp: i32,
}

fn exact_bits(v: F64) -> Exact { return Exact(true, v, 0u, U128(0u), 0i); }

// A non-zero value's mantissa with its top bit at bit 126, and the
// exponent moved along: the shifts are fixed, as every operand is normal.
fn addend128(v: F64) -> U128 {
  let m = mantissa64(v);
  return U128(0u, 0u, m.x << 10u, (m.y << 10u) | (m.x >> 22u));
}

// a × b + c before its one rounding. The exact product of two normal
// mantissas has its top bit at 104 or 105; moved up by 21 it lies at 125 or
// 126 with 21 zeros below it, and the addend at 126 with 74.
fn fma_exact(a: F64, b: F64, c: F64) -> Exact {
  let sp = (a.y ^ b.y) >> 31u;
  let sc = c.y >> 31u;
  if (is_zero64(a) || is_zero64(b)) {
    if (is_zero64(c)) {
      return exact_bits(F64(0u, (sp & sc) << 31u));
    }
    return exact_bits(c);
  }
  let pm = shl128(mul_wide(mantissa64(a), mantissa64(b)), 21u);
  let pe = exponent64(a) + exponent64(b) - 21i;
  if (is_zero64(c)) {
    return Exact(false, F64(0u), sp, pm, pe);
  }
  let qe = exponent64(c) - 74i;
  // The one with the larger exponent stays, the other moves down to it with
  // a sticky bit. Bits are lost only from a value far below the other, and
  // the sticky bit then lies far under the rounding position.
  let product_high = pe >= qe;
  let e = max(pe, qe);
  let high = select(addend128(c), pm, product_high);
  let low = shr_jam128(select(pm, addend128(c), product_high), u32(e - min(pe, qe)));
  let sh = select(sc, sp, product_high);
  if (sp == sc) {
    return Exact(false, F64(0u), sp, add128(high, low, 0u), e);
  }
  var d = add128(high, ~low, 1u);
  var sign = sh;
  if ((d.w >> 31u) != 0u) {
    d = add128(~d, U128(0u), 1u);
    sign = sh ^ 1u;
  }
  if (all(d == U128(0u))) {
    return exact_bits(F64(0u, 0u));
  }
  return Exact(false, F64(0u), sign, d, e);
}

// (-1)^sign × mant × 2^exp rounded to a normal binary64 value, to nearest
// even.
fn rounded(x: Exact) -> F64 {
  let lz = leading_zeros128(x.mant);
  // The top 53 bits as q, then the round bit and a sticky bit.
  let m = shl128(x.mant, lz);
  var q = U64((m.z >> 11u) | (m.w << 21u), m.w >> 11u);
  let round = (m.z >> 10u) & 1u;
  let sticky = u32(((m.z & 0x3ffu) | m.y | m.x) != 0u);
  if (round != 0u && (sticky | (q.x & 1u)) != 0u) {
    q.x = q.x + 1u;
    q.y = q.y + u32(q.x == 0u);
  }
  // Rounding up to 2^53 leaves a zero fraction and raises the exponent.
  let biased = u32(x.exp - i32(lz) + 1150i) + (q.y >> 21u);
  return F64(q.x, (x.sign << 31u) | (biased << 20u) | (q.y & 0xfffffu));
}

fn byte_to_f64(v: u32) -> F64 {
  if (v == 0u) {
    return F64(0u, 0u);
  }
  let p = firstLeadingBit(v);
  return F64(0u, ((p + 1023u) << 20u) | ((v << (20u - p)) & 0xfffffu));
}

// Negative or zero store 0; 256 and above 255; else the value truncated.
fn store_byte(v: F64) -> u32 {
  if ((v.y >> 31u) == 1u) {
    return 0u;
  }
  let e = (v.y >> 20u) & 0x7ffu;
  if (e < 1023u) {
    return 0u;
  }
  if (e >= 1031u) {
    return 255u;
  }
  return (0x100000u | (v.y & 0xfffffu)) >> (20u - (e - 1023u));
}
