// ==== ordered typed arithmetic ==============================================
// The float roads' part of the typed arithmetic: a window's infinities and
// NaNs, and the replay of the CPU's double accumulator.
//! splice exact_typed_arith.wgsl

// What the infinities and NaNs of a window decide: the first NaN quieted, the
// default NaN for zero × infinity and for opposite infinities (both end the
// scan), else an infinity signed by sample and weight.
struct SpecialScan {
  nan: u32,
  has_nan: bool,
  positive: bool,
  negative: bool,
}

fn no_special() -> SpecialScan {
  return SpecialScan(0u, false, false, false);
}

fn special_scan(scan: SpecialScan, b: u32, w: Weight) -> SpecialScan {
  var s = scan;
  if (s.has_nan || ((b >> 23u) & 0xffu) != 0xffu) { return s; }
  if ((b & 0x7fffffu) != 0u) {
    s.nan = b | 0x00400000u;
    s.has_nan = true;
  } else if (weight_is_zero(w)) {
    s.nan = 0x7fc00000u;
    s.has_nan = true;
  } else if (((b >> 31u) != 0u) != w.negative) {
    s.negative = true;
  } else {
    s.positive = true;
  }
  if (s.positive && s.negative) {
    s.nan = 0x7fc00000u;
    s.has_nan = true;
  }
  return s;
}

fn special_found(s: SpecialScan) -> bool {
  return s.has_nan || s.positive || s.negative;
}

fn special_word(s: SpecialScan) -> u32 {
  if (s.has_nan) { return s.nan; }
  return select(0x7f800000u, 0xff800000u, s.negative);
}

// The CPU's double accumulator: a binary64 significand (53 bits at most) ×
// 2^exponent with a sign, or an infinity or NaN.
const ORDERED_FINITE: u32 = 0u;
const ORDERED_INFINITE: u32 = 1u;
const ORDERED_NAN: u32 = 2u;

struct Ordered {
  mag: vec2<u32>,
  exponent: i32,
  negative: bool,
  kind: u32,
}

fn ordered_zero() -> Ordered {
  return Ordered(vec2<u32>(0u, 0u), 0, false, ORDERED_FINITE);
}

fn ordered_is_zero(s: Ordered) -> bool {
  return s.kind == ORDERED_FINITE && s.mag.x == 0u && s.mag.y == 0u;
}

// An exact value rounded once to binary64: zero is +0.0; infinity above the
// range; below it units of 2^-1074; else 53 bits, ties to even.
fn ordered_round(v: Exact) -> Ordered {
  if (u128_is_zero(v.mag)) { return ordered_zero(); }
  let len = i32(u128_bit_length(v.mag));
  var e = v.exponent + len - 1;
  if (e > 1023) { return Ordered(vec2<u32>(0u, 0u), 0, v.negative, ORDERED_INFINITE); }
  let subnormal = e < -1022;
  var sig = u128_round_shift(v.mag, select(len - 53, -1074 - v.exponent, subnormal)).xy;
  if (subnormal) { return Ordered(sig, -1074, v.negative, ORDERED_FINITE); }
  if (sig.y == 0x200000u) {
    sig = vec2<u32>(0u, 0x100000u);
    e = e + 1;
  }
  if (e > 1023) { return Ordered(vec2<u32>(0u, 0u), 0, v.negative, ORDERED_INFINITE); }
  return Ordered(sig, e - 52, v.negative, ORDERED_FINITE);
}

// x aligned to 2^aligned_at, the bits shifted out kept as one sticky bit.
fn align_sticky(x: Exact, aligned_at: i32) -> vec4<u32> {
  if (x.exponent >= aligned_at) { return u128_shl(x.mag, u32(x.exponent - aligned_at)); }
  let s = u32(aligned_at - x.exponent);
  if (s >= 128u) { return select(U128_ZERO, U128_ONE, !u128_is_zero(x.mag)); }
  let kept = u128_shr(x.mag, s);
  let lost = !all(u128_shl(kept, s) == x.mag);
  return kept | select(U128_ZERO, U128_ONE, lost);
}

// One tap of the CPU's accumulation: state + product rounded once (a fused
// multiply-add), or with the product first rounded to binary64.
fn ordered_add(state: Ordered, product: Exact, separate: bool) -> Ordered {
  if (state.kind == ORDERED_NAN || u128_is_zero(product.mag)) { return state; }
  if (!separate && state.kind == ORDERED_INFINITE) { return state; }
  var b = product;
  // One rounding of the product serves both roads.
  if (separate || ordered_is_zero(state)) {
    let p = ordered_round(product);
    if (!separate) { return p; }
    if (p.kind == ORDERED_INFINITE) {
      if (state.kind != ORDERED_INFINITE) { return p; }
      if (state.negative == p.negative) { return state; }
      return Ordered(vec2<u32>(0u, 0u), 0, false, ORDERED_NAN);
    }
    if (state.kind == ORDERED_INFINITE) { return state; }
    if (p.mag.x == 0u && p.mag.y == 0u) {
      // x + (±0) is x, and -0 only when both zeros are negative.
      if (!ordered_is_zero(state)) { return state; }
      return Ordered(vec2<u32>(0u, 0u), 0, state.negative && p.negative, ORDERED_FINITE);
    }
    if (ordered_is_zero(state)) { return p; }
    b = Exact(vec4<u32>(p.mag, 0u, 0u), p.exponent, p.negative);
  }
  let a = Exact(vec4<u32>(state.mag, 0u, 0u), state.exponent, state.negative);
  // Both below the higher top bit, which lands on bit 126.
  let top = max(a.exponent + i32(u128_bit_length(a.mag)), b.exponent + i32(u128_bit_length(b.mag))) - 1;
  let aligned_at = top - 126;
  let ma = align_sticky(a, aligned_at);
  let mb = align_sticky(b, aligned_at);
  return ordered_round(signed_add(Exact(ma, aligned_at, a.negative), Exact(mb, aligned_at, b.negative)));
}

// The final narrowing of the accumulator to f32 bits.
fn ordered_to_f32(s: Ordered) -> u32 {
  if (s.kind == ORDERED_NAN) { return 0x7fc00000u; }
  let sign_bit = select(0u, 0x80000000u, s.negative);
  if (s.kind == ORDERED_INFINITE) { return sign_bit | 0x7f800000u; }
  if (ordered_is_zero(s)) { return sign_bit; }
  return exact_to_f32(Exact(vec4<u32>(s.mag, 0u, 0u), s.exponent, s.negative));
}

// Marker 9: the first special of the window decides, else the exact sum
// rounded once.
fn special_window_scan(start: u32, stride: u32, count: u32, base: u32) -> SpecialScan {
  var scan = no_special();
  for (var t = 0u; t < count; t = t + 1u) {
    scan = special_scan(scan, input[start + t * stride], weight_at(base + 4u * t));
  }
  return scan;
}

// Markers 12 and 13: the CPU's double accumulation replayed tap by tap, the
// products of the first `separate` taps rounded on their own. `weight_step`
// is 4 words, or 0 for a compact Box row repeating one weight group. A
// window with an infinity or a NaN stores what the scan decides.
fn ordered_window(start: u32, stride: u32, count: u32, base: u32, weight_step: u32,
                  separate: u32) -> u32 {
  var scan = no_special();
  var state = ordered_zero();
  for (var t = 0u; t < count; t = t + 1u) {
    let b = input[start + t * stride];
    let w = weight_at(base + weight_step * t);
    if (((b >> 23u) & 0xffu) == 0xffu) {
      scan = special_scan(scan, b, w);
      continue;
    }
    state = ordered_add(state, sample_product(KIND_F32, b, w), t < separate);
  }
  if (special_found(scan)) { return special_word(scan); }
  return ordered_to_f32(state);
}

// ==== end of ordered typed arithmetic =======================================
