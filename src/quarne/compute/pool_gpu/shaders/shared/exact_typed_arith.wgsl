// ==== exact typed arithmetic ================================================
// Float, INT32 and 16-bit samples are reduced on exact integer significands,
// never with the adapter's float arithmetic. The product of a sample and an
// f64 weight (53-bit significand) is exact in 128 bits, four 32-bit limbs
// with x the lowest; sums are exact signed magnitudes aligned to their
// smallest exponent; the only roundings are the ones the CPU performs: once
// to f32 (ties to even, subnormals, infinity), to binary64 in the ordered
// emulation of its double accumulator, and half away from zero to integers.
// The typed resize passes and the tiled float road splice this block in;
// the float roads add ordered_typed_arith.wgsl.

fn is_nan_word(w: u32) -> bool {
  return (w & 0x7f800000u) == 0x7f800000u && (w & 0x007fffffu) != 0u;
}

// Marker 6: the fixed-point weights times the samples' 24-bit significands,
// aligned to the smallest exponent of the window and summed exactly in 64
// bits (the proof bounds every partial sum by 2^53), then rounded once to
// f32, ties to even. A window of zero samples or weights stores +0.0.
fn add64(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  let lo = a.x + b.x;
  return vec2<u32>(lo, a.y + b.y + select(0u, 1u, lo < a.x));
}

fn neg64(a: vec2<u32>) -> vec2<u32> {
  return add64(vec2<u32>(~a.x, ~a.y), vec2<u32>(1u, 0u));
}

fn shl64(a: vec2<u32>, s: u32) -> vec2<u32> {
  if (s == 0u) { return a; }
  if (s >= 32u) { return vec2<u32>(0u, a.x << (s - 32u)); }
  return vec2<u32>(a.x << s, (a.y << s) | (a.x >> (32u - s)));
}

fn shr64(a: vec2<u32>, s: u32) -> vec2<u32> {
  if (s == 0u) { return a; }
  if (s >= 32u) { return vec2<u32>(a.y >> (s - 32u), 0u); }
  return vec2<u32>((a.x >> s) | (a.y << (32u - s)), a.y >> s);
}

// a < b, unsigned.
fn less64(a: vec2<u32>, b: vec2<u32>) -> bool {
  return a.y < b.y || (a.y == b.y && a.x < b.x);
}

// The 56-bit product of a 24-bit significand and a weight below 2^31.
fn mul_24_31(a: u32, b: u32) -> vec2<u32> {
  let a0 = a & 0xffffu;
  let a1 = a >> 16u;
  let b0 = b & 0xffffu;
  let b1 = b >> 16u;
  var r = vec2<u32>(a0 * b0, a1 * b1);
  r = add64(r, shl64(vec2<u32>(a0 * b1, 0u), 16u));
  return add64(r, shl64(vec2<u32>(a1 * b0, 0u), 16u));
}

// sum × 2^(field - 127 - 45) as f32 bits; the proof keeps the result normal.
fn integer_sum_to_f32(sum: vec2<u32>, field: u32) -> u32 {
  let negative = (sum.y >> 31u) != 0u;
  var mag = sum;
  if (negative) { mag = neg64(sum); }
  if (mag.x == 0u && mag.y == 0u) { return 0u; }
  var top = firstLeadingBit(mag.x);
  if (mag.y != 0u) { top = 32u + firstLeadingBit(mag.y); }
  var keep = 0u;
  if (top <= 23u) {
    keep = mag.x << (23u - top);
  } else {
    let s = top - 23u;
    keep = shr64(mag, s).x;
    let rem = add64(mag, neg64(shl64(vec2<u32>(keep, 0u), s)));
    let half = shl64(vec2<u32>(1u, 0u), s - 1u);
    if (less64(half, rem) || (rem.x == half.x && rem.y == half.y && (keep & 1u) == 1u)) {
      keep = keep + 1u;
      if (keep == 0x1000000u) {
        keep = 0x800000u;
        top = top + 1u;
      }
    }
  }
  let exponent = i32(top) + i32(field) - 45;
  return select(0u, 0x80000000u, negative) | (u32(exponent) << 23u) | (keep & 0x7fffffu);
}

// The window of `count` input words from `start`, `stride` apart, with the
// weights from coeffs[base].
fn integer_window(start: u32, stride: u32, count: u32, base: u32) -> u32 {
  var low = 255u;
  var any = false;
  for (var t = 0u; t < count; t = t + 1u) {
    let b = input[start + t * stride];
    if (b == 0u || coeffs[base + t] == 0i) { continue; }
    low = min(low, (b >> 23u) & 0xffu);
    any = true;
  }
  if (!any) { return 0u; }
  var sum = vec2<u32>(0u, 0u);
  for (var t = 0u; t < count; t = t + 1u) {
    let b = input[start + t * stride];
    let wt = coeffs[base + t];
    if (b == 0u || wt == 0i) { continue; }
    let sig = (b & 0x7fffffu) | 0x800000u;
    var p = shl64(mul_24_31(sig, u32(abs(wt))), ((b >> 23u) & 0xffu) - low);
    if (((b >> 31u) != 0u) != (wt < 0i)) { p = neg64(p); }
    sum = add64(sum, p);
  }
  return integer_sum_to_f32(sum, low);
}

// magnitude × 2^exponent with a sign; a zero magnitude is zero.
struct Exact {
  mag: vec4<u32>,
  exponent: i32,
  negative: bool,
}

// An f64 weight group of the table: significand (lo, hi), exponent, sign.
struct Weight {
  lo: u32,
  hi: u32,
  exponent: i32,
  negative: bool,
}

fn weight_at(word: u32) -> Weight {
  return Weight(u32(coeffs[word]), u32(coeffs[word + 1u]), coeffs[word + 2u], coeffs[word + 3u] != 0i);
}

fn weight_is_zero(w: Weight) -> bool {
  return w.lo == 0u && w.hi == 0u;
}

// The 64-bit product of two 32-bit words.
fn mul32_wide(a: u32, b: u32) -> vec2<u32> {
  let a0 = a & 0xffffu;
  let a1 = a >> 16u;
  let b0 = b & 0xffffu;
  let b1 = b >> 16u;
  let p01 = a0 * b1;
  let mid = p01 + a1 * b0;
  let mid_carry = select(0u, 0x10000u, mid < p01);
  let p00 = a0 * b0;
  let lo = p00 + (mid << 16u);
  return vec2<u32>(lo, a1 * b1 + (mid >> 16u) + mid_carry + select(0u, 1u, lo < p00));
}

const U128_ZERO: vec4<u32> = vec4<u32>(0u, 0u, 0u, 0u);
const U128_ONE: vec4<u32> = vec4<u32>(1u, 0u, 0u, 0u);

fn u128_is_zero(a: vec4<u32>) -> bool {
  return all(a == U128_ZERO);
}

// The limbs are spelt out, never indexed at run time: runtime-indexed
// vector components came out wrong on the software device in long loops.
fn u128_add(a: vec4<u32>, b: vec4<u32>) -> vec4<u32> {
  let x = a.x + b.x;
  let c0 = select(0u, 1u, x < a.x);
  let y0 = a.y + b.y;
  let y = y0 + c0;
  let c1 = select(0u, 1u, y0 < a.y || y < y0);
  let z0 = a.z + b.z;
  let z = z0 + c1;
  let c2 = select(0u, 1u, z0 < a.z || z < z0);
  return vec4<u32>(x, y, z, a.w + b.w + c2);
}

// a - b for a >= b.
fn u128_sub(a: vec4<u32>, b: vec4<u32>) -> vec4<u32> {
  let x = a.x - b.x;
  let b0 = select(0u, 1u, a.x < b.x);
  let y0 = a.y - b.y;
  let y = y0 - b0;
  let b1 = select(0u, 1u, a.y < b.y || y0 < b0);
  let z0 = a.z - b.z;
  let z = z0 - b1;
  let b2 = select(0u, 1u, a.z < b.z || z0 < b1);
  return vec4<u32>(x, y, z, a.w - b.w - b2);
}

fn u128_less(a: vec4<u32>, b: vec4<u32>) -> bool {
  if (a.w != b.w) { return a.w < b.w; }
  if (a.z != b.z) { return a.z < b.z; }
  if (a.y != b.y) { return a.y < b.y; }
  return a.x < b.x;
}

fn u128_bit_length(a: vec4<u32>) -> u32 {
  if (a.w != 0u) { return 97u + firstLeadingBit(a.w); }
  if (a.z != 0u) { return 65u + firstLeadingBit(a.z); }
  if (a.y != 0u) { return 33u + firstLeadingBit(a.y); }
  if (a.x != 0u) { return 1u + firstLeadingBit(a.x); }
  return 0u;
}

// a << s, the bits above 128 dropped.
fn u128_shl(a: vec4<u32>, s: u32) -> vec4<u32> {
  if (s >= 128u) { return U128_ZERO; }
  var v = a;
  if (s >= 96u) {
    v = vec4<u32>(0u, 0u, 0u, a.x);
  } else if (s >= 64u) {
    v = vec4<u32>(0u, 0u, a.x, a.y);
  } else if (s >= 32u) {
    v = vec4<u32>(0u, a.x, a.y, a.z);
  }
  let b = s % 32u;
  if (b == 0u) { return v; }
  let c = 32u - b;
  return vec4<u32>(v.x << b, (v.y << b) | (v.x >> c), (v.z << b) | (v.y >> c),
                   (v.w << b) | (v.z >> c));
}

fn u128_shr(a: vec4<u32>, s: u32) -> vec4<u32> {
  if (s >= 128u) { return U128_ZERO; }
  var v = a;
  if (s >= 96u) {
    v = vec4<u32>(a.w, 0u, 0u, 0u);
  } else if (s >= 64u) {
    v = vec4<u32>(a.z, a.w, 0u, 0u);
  } else if (s >= 32u) {
    v = vec4<u32>(a.y, a.z, a.w, 0u);
  }
  let b = s % 32u;
  if (b == 0u) { return v; }
  let c = 32u - b;
  return vec4<u32>((v.x >> b) | (v.y << c), (v.y >> b) | (v.z << c), (v.z >> b) | (v.w << c),
                   v.w >> b);
}

// m / 2^s rounded to nearest, ties to even (a left shift for s <= 0).
fn u128_round_shift(m: vec4<u32>, s: i32) -> vec4<u32> {
  if (s <= 0) { return u128_shl(m, u32(-s)); }
  if (s > 128) { return U128_ZERO; }
  let half = u128_shl(U128_ONE, u32(s - 1));
  if (s == 128) { return select(U128_ZERO, U128_ONE, u128_less(half, m)); }
  var q = u128_shr(m, u32(s));
  let rem = u128_sub(m, u128_shl(q, u32(s)));
  if (u128_less(half, rem) || (all(rem == half) && (q.x & 1u) == 1u)) { q = u128_add(q, U128_ONE); }
  return q;
}

// A significand of up to 32 bits × 2^exponent times a weight, exactly.
fn weighted(sig: u32, exponent: i32, negative: bool, w: Weight) -> Exact {
  let lo = mul32_wide(sig, w.lo);
  let hi = mul32_wide(sig, w.hi);
  let mag = u128_add(vec4<u32>(lo.x, lo.y, 0u, 0u), vec4<u32>(0u, hi.x, hi.y, 0u));
  return Exact(mag, exponent + w.exponent, negative != w.negative);
}

// Sample kinds of a window: f32 bits, INT32, a 16-bit value in the low half.
const KIND_F32: u32 = 0u;
const KIND_I32: u32 = 1u;
const KIND_U16: u32 = 2u;

// A finite sample as significand × 2^exponent with a sign: an f32 gives its
// 24-bit significand, a subnormal its fraction with exponent -149.
struct Sample {
  sig: u32,
  exponent: i32,
  negative: bool,
}

fn sample_of(kind: u32, b: u32) -> Sample {
  if (kind == KIND_I32) {
    let negative = (b >> 31u) != 0u;
    return Sample(select(b, 0u - b, negative), 0, negative);
  }
  if (kind == KIND_U16) { return Sample(b & 0xffffu, 0, false); }
  let field = (b >> 23u) & 0xffu;
  let frac = b & 0x7fffffu;
  if (field == 0u) { return Sample(frac, -149, (b >> 31u) != 0u); }
  return Sample(frac | 0x800000u, i32(field) - 150, (b >> 31u) != 0u);
}

// The exact product of a finite sample and a weight. One call of weighted:
// the compiler inlines every call site.
fn sample_product(kind: u32, b: u32, w: Weight) -> Exact {
  let s = sample_of(kind, b);
  return weighted(s.sig, s.exponent, s.negative, w);
}

// Signed-magnitude sum of two values of one exponent: equal signs add,
// otherwise the larger magnitude keeps its sign; a zero takes the other.
fn signed_add(a: Exact, b: Exact) -> Exact {
  if (u128_is_zero(a.mag)) { return b; }
  if (a.negative == b.negative) { return Exact(u128_add(a.mag, b.mag), a.exponent, a.negative); }
  if (u128_less(a.mag, b.mag)) { return Exact(u128_sub(b.mag, a.mag), a.exponent, b.negative); }
  return Exact(u128_sub(a.mag, b.mag), a.exponent, a.negative);
}

// The exact sum of a window's nonzero products, aligned to the smallest
// product exponent; taps of zero weight or zero sample add nothing.
fn exact_window_sum(kind: u32, start: u32, stride: u32, count: u32, base: u32) -> Exact {
  var low = 0i;
  var any = false;
  // A product is zero exactly when its sample or its weight is; its
  // exponent is theirs summed, so this scan multiplies nothing.
  for (var t = 0u; t < count; t = t + 1u) {
    let s = sample_of(kind, input[start + t * stride]);
    let w = weight_at(base + 4u * t);
    if (s.sig == 0u || weight_is_zero(w)) { continue; }
    let exponent = s.exponent + w.exponent;
    if (!any || exponent < low) { low = exponent; }
    any = true;
  }
  var sum = Exact(U128_ZERO, low, false);
  if (!any) { return sum; }
  for (var t = 0u; t < count; t = t + 1u) {
    let p = sample_product(kind, input[start + t * stride], weight_at(base + 4u * t));
    if (u128_is_zero(p.mag)) { continue; }
    sum = signed_add(sum, Exact(u128_shl(p.mag, u32(p.exponent - low)), low, p.negative));
  }
  return sum;
}

// An exact value rounded once to f32 bits: zero is +0.0; infinity above the
// range; below it units of 2^-149 (2^23 units is the smallest normal); else
// 24 bits, ties to even, a carry to 2^24 raising the exponent.
fn exact_to_f32(v: Exact) -> u32 {
  if (u128_is_zero(v.mag)) { return 0u; }
  let sign_bit = select(0u, 0x80000000u, v.negative);
  let len = i32(u128_bit_length(v.mag));
  var e = v.exponent + len - 1;
  if (e > 127) { return sign_bit | 0x7f800000u; }
  let subnormal = e < -126;
  var sig = u128_round_shift(v.mag, select(len - 24, -149 - v.exponent, subnormal)).x;
  if (subnormal) { return sign_bit | sig; }
  if (sig == 0x1000000u) {
    sig = 0x800000u;
    e = e + 1;
  }
  if (e > 127) { return sign_bit | 0x7f800000u; }
  return sign_bit | (u32(e + 127) << 23u) | (sig & 0x7fffffu);
}

// An exact value rounded half away from zero to an INT32 word (the host
// proves the result in range).
fn exact_to_i32(v: Exact) -> u32 {
  if (u128_is_zero(v.mag)) { return 0u; }
  var q = 0u;
  if (v.exponent >= 0) {
    q = u128_shl(v.mag, u32(v.exponent)).x;
  } else {
    let s = u32(-v.exponent);
    if (s == 128u) {
      q = select(0u, 1u, v.mag.w >= 0x80000000u);
    } else if (s < 128u) {
      let kept = u128_shr(v.mag, s);
      let rem = u128_sub(v.mag, u128_shl(kept, s));
      q = kept.x + select(0u, 1u, !u128_less(rem, u128_shl(U128_ONE, s - 1u)));
    }
  }
  return select(q, 0u - q, v.negative);
}

// The 16-bit store of f32 bits: r = trunc(v + 0.5), or trunc(v - 0.5) below
// zero; low byte r mod 256, high byte r / 256 clamped to 255; a negative r
// stores 0. 70,000 stores 0xff70: out of range is not clamped as a whole.
fn luma16_store(v: u32) -> u32 {
  if ((v >> 31u) != 0u) { return 0u; }
  let field = (v >> 23u) & 0xffu;
  if (field < 126u) { return 0u; }
  let sig = (v & 0x7fffffu) | 0x800000u;
  var r = 0u;
  if (field >= 150u) {
    r = select(0xffffffffu, sig << (field - 150u), field < 158u);
  } else {
    let s = 150u - field;
    r = (sig >> s) + ((sig >> (s - 1u)) & 1u);
  }
  return (r & 0xffu) | (min(r >> 8u, 255u) << 8u);
}

// The marker of a typed pass: the word the host chose, when it belongs to
// the mode (10 for 16-bit grey, 11 for INT32, any for F); else 0.
fn typed_marker() -> u32 {
  let m = params.premultiply;
  if (params.mode == MODE_F || (params.mode == MODE_I16 && m == 10u) ||
      (params.mode == MODE_I && m == 11u)) {
    return m;
  }
  return 0u;
}

// Markers 9 (past the window's specials), 10 and 11: the exact sum of the
// window, rounded as the marker says.
fn exact_word(marker: u32, start: u32, stride: u32, count: u32, base: u32) -> u32 {
  var kind = KIND_F32;
  if (marker != 9u) {
    kind = select(KIND_I32, KIND_U16, marker == 10u);
  }
  let sum = exact_window_sum(kind, start, stride, count, base);
  if (marker == 11u) { return exact_to_i32(sum); }
  let f = exact_to_f32(sum);
  return select(f, luma16_store(f), marker == 10u);
}

// ==== end of exact typed arithmetic =========================================
