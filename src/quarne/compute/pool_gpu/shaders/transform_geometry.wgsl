// Transform at host-computed positions: thirteen geometry words per output
// pixel say whether it takes the fill, is written as 0, or samples the
// source, with its taps and its fractions as binary64 values. Filtered
// samples are interpolated in binary64 exactly as the CPU does, every step
// emulated on integers (16-bit digits in 32-bit words): a fused
// multiply-add rounds once, to nearest even.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// ---- binary64 on integers ------------------------------------------------------

// A binary64 value as (low word, high word).
alias F64 = vec2<u32>;
// An unsigned integer of twelve 16-bit digits, least significant first.
alias Big = array<u32, 12>;

const KIND_ZERO = 0u;
const KIND_FINITE = 1u;
const KIND_INF = 2u;
const KIND_NAN = 3u;
const ONE = F64(0u, 0x3ff00000u);
const TWO = F64(0u, 0x40000000u);
const DEFAULT_NAN = F64(0u, 0x7ff80000u);

// sign, kind, and for finite values mantissa × 2^exp with the mantissa
// normalised to 53 bits (or 24 for single precision).
struct Unpacked {
  sign: u32,
  kind: u32,
  exp: i32,
  mant: Big,
}

fn big_zero() -> Big { return Big(0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u); }

fn big_is_zero(a: Big) -> bool {
  var any = 0u;
  for (var i = 0u; i < 12u; i = i + 1u) {
    any = any | a[i];
  }
  return any == 0u;
}

// Index of the highest set bit, or -1.
fn big_top(a: Big) -> i32 {
  for (var i = 11i; i >= 0i; i = i - 1i) {
    if (a[i] != 0u) {
      return i * 16i + i32(firstLeadingBit(a[i]));
    }
  }
  return -1i;
}

fn big_bit(a: Big, n: i32) -> u32 {
  if (n < 0i || n >= 192i) {
    return 0u;
  }
  return (a[n / 16i] >> u32(n % 16i)) & 1u;
}

// Whether any bit below bit n is set.
fn big_any_below(a: Big, n: i32) -> bool {
  for (var i = 0i; i < 12i; i = i + 1i) {
    let lo = i * 16i;
    if (lo >= n) {
      break;
    }
    var m = a[i];
    if (n - lo < 16i) {
      m = m & ((1u << u32(n - lo)) - 1u);
    }
    if (m != 0u) {
      return true;
    }
  }
  return false;
}

fn big_shl(a: Big, n: i32) -> Big {
  var out = big_zero();
  let q = n / 16i;
  let r = u32(n % 16i);
  for (var k = 11i; k >= q; k = k - 1i) {
    var v = a[k - q] << r;
    if (k - q - 1i >= 0i) {
      v = v | (a[k - q - 1i] >> (16u - r));
    }
    out[k] = v & 0xffffu;
  }
  return out;
}

// a >> n, truncated.
fn big_shr(a: Big, n: i32) -> Big {
  if (n <= 0i) {
    return a;
  }
  var out = big_zero();
  if (n < 192i) {
    let q = n / 16i;
    let r = u32(n % 16i);
    for (var k = 0i; k + q < 12i; k = k + 1i) {
      var v = a[k + q] >> r;
      if (k + q + 1i < 12i) {
        v = v | (a[k + q + 1i] << (16u - r));
      }
      out[k] = v & 0xffffu;
    }
  }
  return out;
}

// a >> n, with every bit shifted out ORed into bit 0.
fn big_shr_sticky(a: Big, n: i32) -> Big {
  var out = big_shr(a, n);
  if (n > 0i && big_any_below(a, n)) {
    out[0] = out[0] | 1u;
  }
  return out;
}

fn big_add(a: Big, b: Big) -> Big {
  var out = big_zero();
  var carry = 0u;
  for (var i = 0u; i < 12u; i = i + 1u) {
    let s = a[i] + b[i] + carry;
    out[i] = s & 0xffffu;
    carry = s >> 16u;
  }
  return out;
}

// a - b for a >= b.
fn big_sub(a: Big, b: Big) -> Big {
  var out = big_zero();
  var borrow = 0u;
  for (var i = 0u; i < 12u; i = i + 1u) {
    let s = (a[i] | 0x10000u) - b[i] - borrow;
    out[i] = s & 0xffffu;
    borrow = 1u - (s >> 16u);
  }
  return out;
}

fn big_less(a: Big, b: Big) -> bool {
  for (var i = 11i; i >= 0i; i = i - 1i) {
    if (a[i] != b[i]) {
      return a[i] < b[i];
    }
  }
  return false;
}

fn big_mul(a: Big, b: Big) -> Big {
  var acc = big_zero();
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j < 4u; j = j + 1u) {
      let p = a[i] * b[j];
      acc[i + j] = acc[i + j] + (p & 0xffffu);
      acc[i + j + 1u] = acc[i + j + 1u] + (p >> 16u);
    }
  }
  for (var k = 0u; k < 11u; k = k + 1u) {
    acc[k + 1u] = acc[k + 1u] + (acc[k] >> 16u);
    acc[k] = acc[k] & 0xffffu;
  }
  return acc;
}

// A finite non-zero mantissa shifted so that its top bit is bit `top`.
fn normalised(u: Unpacked, top: i32) -> Unpacked {
  var r = u;
  let shift = top - big_top(u.mant);
  r.mant = big_shl(u.mant, shift);
  r.exp = u.exp - shift;
  return r;
}

// A binary float of `frac_bits` fraction bits and exponent bias `bias` from
// its sign, its biased exponent and its fraction bits.
fn unpack_fields(sign: u32, e: u32, frac: Big, frac_bits: i32, bias: i32) -> Unpacked {
  var u: Unpacked;
  u.sign = sign;
  u.mant = big_zero();
  let no_frac = big_is_zero(frac);
  if (i32(e) == 2i * bias + 1i) {
    u.kind = select(KIND_NAN, KIND_INF, no_frac);
    return u;
  }
  u.mant = frac;
  if (e == 0u) {
    if (no_frac) {
      u.kind = KIND_ZERO;
      return u;
    }
    u.kind = KIND_FINITE;
    u.exp = 1i - bias - frac_bits;
    return normalised(u, frac_bits);
  }
  // The implicit leading bit.
  let top = frac_bits / 16i;
  u.mant[top] = u.mant[top] | (1u << u32(frac_bits % 16i));
  u.kind = KIND_FINITE;
  u.exp = i32(e) - bias - frac_bits;
  return u;
}

fn unpack64(v: F64) -> Unpacked {
  let hi = v.y & 0xfffffu;
  let frac = Big(v.x & 0xffffu, v.x >> 16u, hi & 0xffffu, hi >> 16u, 0u, 0u, 0u, 0u, 0u, 0u, 0u,
                 0u);
  return unpack_fields(v.y >> 31u, (v.y >> 20u) & 0x7ffu, frac, 52i, 1023i);
}

fn unpack32(bits: u32) -> Unpacked {
  let frac = bits & 0x7fffffu;
  let digits = Big(frac & 0xffffu, frac >> 16u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
  return unpack_fields(bits >> 31u, (bits >> 23u) & 0xffu, digits, 23i, 127i);
}

// mant × 2^exp rounded to `prec` bits, to nearest even, with the lowest
// kept bit no finer than 2^emin. The result's mantissa has at most `prec`
// bits; below 2^(prec - 1) it is a subnormal one.
fn round_to(u: Unpacked, prec: i32, emin: i32) -> Unpacked {
  var r = u;
  let top = big_top(u.mant);
  let drop = max(top + 1i - prec, emin - u.exp);
  r.exp = u.exp + drop;
  if (drop <= 0i) {
    r.mant = big_shl(u.mant, -drop);
    return r;
  }
  let round_bit = big_bit(u.mant, drop - 1i);
  let sticky = big_any_below(u.mant, drop - 1i);
  var m = big_shr(u.mant, drop);
  if (round_bit == 1u && (sticky || (m[0] & 1u) == 1u)) {
    var one = big_zero();
    one[0] = 1u;
    m = big_add(m, one);
  }
  // Rounding up to 2^prec: one bit fewer, one step up.
  if (big_top(m) >= prec) {
    m = big_shr(m, 1i);
    r.exp = r.exp + 1i;
  }
  r.mant = m;
  return r;
}

fn pack64(u: Unpacked) -> F64 {
  let sign = u.sign << 31u;
  if (u.kind == KIND_ZERO) {
    return F64(0u, sign);
  }
  if (u.kind == KIND_INF) {
    return F64(0u, sign | 0x7ff00000u);
  }
  let r = round_to(u, 53i, -1074i);
  if (big_is_zero(r.mant)) {
    return F64(0u, sign);
  }
  let lo = r.mant[0] | (r.mant[1] << 16u);
  let hi = r.mant[2] | ((r.mant[3] & 0xfu) << 16u);
  if (big_top(r.mant) < 52i) {
    return F64(lo, sign | hi);
  }
  let biased = r.exp + 1075i;
  if (biased >= 2047i) {
    return F64(0u, sign | 0x7ff00000u);
  }
  return F64(lo, sign | (u32(biased) << 20u) | hi);
}

fn pack32(u: Unpacked) -> u32 {
  let sign = u.sign << 31u;
  if (u.kind == KIND_ZERO) {
    return sign;
  }
  if (u.kind == KIND_INF) {
    return sign | 0x7f800000u;
  }
  let r = round_to(u, 24i, -149i);
  if (big_is_zero(r.mant)) {
    return sign;
  }
  let frac = (r.mant[0] | (r.mant[1] << 16u)) & 0x7fffffu;
  if (big_top(r.mant) < 23i) {
    return sign | frac;
  }
  let biased = r.exp + 150i;
  if (biased >= 255i) {
    return sign | 0x7f800000u;
  }
  return sign | (u32(biased) << 23u) | frac;
}

fn is_nan64(v: F64) -> bool {
  return (v.y & 0x7ff00000u) == 0x7ff00000u && ((v.y & 0xfffffu) | v.x) != 0u;
}
fn is_signalling64(v: F64) -> bool { return is_nan64(v) && (v.y & 0x80000u) == 0u; }
fn quieted(v: F64) -> F64 { return F64(v.x, v.y | 0x80000u); }
fn negated(v: F64) -> F64 { return F64(v.x, v.y ^ 0x80000000u); }

fn f64_fma(a: F64, b: F64, c: F64) -> F64 {
  // NaNs: signalling ones first, the addend before the factors.
  if (is_signalling64(c)) { return quieted(c); }
  if (is_signalling64(a)) { return quieted(a); }
  if (is_signalling64(b)) { return quieted(b); }
  if (is_nan64(c)) { return c; }
  if (is_nan64(a)) { return a; }
  if (is_nan64(b)) { return b; }
  let ua = unpack64(a);
  let ub = unpack64(b);
  let uc = unpack64(c);
  let sp = ua.sign ^ ub.sign;
  if (ua.kind == KIND_INF || ub.kind == KIND_INF) {
    if (ua.kind == KIND_ZERO || ub.kind == KIND_ZERO) {
      return DEFAULT_NAN;
    }
    if (uc.kind == KIND_INF && uc.sign != sp) {
      return DEFAULT_NAN;
    }
    return F64(0u, (sp << 31u) | 0x7ff00000u);
  }
  if (uc.kind == KIND_INF) {
    return c;
  }
  if (ua.kind == KIND_ZERO || ub.kind == KIND_ZERO) {
    if (uc.kind == KIND_ZERO) {
      return F64(0u, (sp & uc.sign) << 31u);
    }
    return c;
  }
  var p: Unpacked;
  p.sign = sp;
  p.kind = KIND_FINITE;
  p.mant = big_mul(ua.mant, ub.mant);
  p.exp = ua.exp + ub.exp;
  var s = p;
  if (uc.kind != KIND_ZERO) {
    // Both on one exponent: the larger-exponent operand moves up as far as
    // the digits allow, the other down with a sticky bit.
    var x = p.mant;
    var y = uc.mant;
    var e = 0i;
    if (p.exp >= uc.exp) {
      let up = min(p.exp - uc.exp, 85i);
      x = big_shl(p.mant, up);
      e = p.exp - up;
      y = big_shr_sticky(uc.mant, e - uc.exp);
    } else {
      let up = min(uc.exp - p.exp, 138i);
      y = big_shl(uc.mant, up);
      e = uc.exp - up;
      x = big_shr_sticky(p.mant, e - p.exp);
    }
    s.exp = e;
    if (sp == uc.sign) {
      s.mant = big_add(x, y);
    } else if (big_less(x, y)) {
      s.sign = uc.sign;
      s.mant = big_sub(y, x);
    } else {
      s.mant = big_sub(x, y);
    }
    if (big_is_zero(s.mant)) {
      return F64(0u, 0u);
    }
  }
  return pack64(s);
}

fn f64_add(a: F64, b: F64) -> F64 { return f64_fma(a, ONE, b); }
fn f64_sub(a: F64, b: F64) -> F64 { return f64_add(a, negated(b)); }

fn f32_to_f64(bits: u32) -> F64 {
  let u = unpack32(bits);
  if (u.kind == KIND_NAN) {
    let frac = bits & 0x7fffffu;
    return F64(frac << 29u, ((bits >> 31u) << 31u) | 0x7ff00000u | (frac >> 3u));
  }
  return pack64(u);
}

fn f64_to_f32(v: F64) -> u32 {
  if (is_nan64(v)) {
    return ((v.y >> 31u) << 31u) | 0x7fc00000u | ((v.y & 0x7ffffu) << 3u) | (v.x >> 29u);
  }
  return pack32(unpack64(v));
}

fn byte_to_f64(v: u32) -> F64 {
  if (v == 0u) {
    return F64(0u, 0u);
  }
  let p = firstLeadingBit(v);
  return F64(0u, ((p + 1023u) << 20u) | ((v << (20u - p)) & 0xfffffu));
}

// Negative, zero or NaN store 0; 256 and above (infinity too) 255; else the
// value truncated.
fn store_byte(v: F64) -> u32 {
  if (is_nan64(v) || (v.y >> 31u) == 1u) {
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

// ---- sampling -------------------------------------------------------------------

//! splice transform_words.wgsl

// Channel k of the tap at a column and a row word, as a binary64 value.
fn tap(col: u32, row: u32, k: u32) -> F64 {
  if (params.mode == MODE_I16) {
    let byte = (col & 1u) ^ (params.layout_word & 1u);
    return byte_to_f64((input[(col >> 1u) + row] >> (8u * byte)) & 0xffu);
  }
  let w = source_word(row + col);
  if (params.mode == MODE_F) {
    return f32_to_f64(w);
  }
  var v = (w >> (8u * k)) & 0xffu;
  if (params.premultiply != 0u && k != 3u) {
    v = (v * (w >> 24u) + 127u) / 255u;
  }
  return byte_to_f64(v);
}

// The single-precision rounding of a value, back in binary64.
fn narrowed(v: F64) -> F64 { return f32_to_f64(f64_to_f32(v)); }

// The interpolation chains as programs over a register file, so that the
// emulated fused multiply-add has one call site. A step (a, b, c, dst)
// computes r[dst] = fma(r[a], r[b], r[c]), with c's bit 8 negating r[c]
// and dst's bit 8 rounding to single precision where the row stage asks.
// Registers: 0 one, 1 two, 2 the fraction, 3..6 the samples, 7..10 work.
const BILINEAR = array<vec4<u32>, 6>(
    vec4<u32>(4u, 0u, 0x103u, 7u), vec4<u32>(7u, 2u, 3u, 7u),      // top
    vec4<u32>(6u, 0u, 0x105u, 8u), vec4<u32>(8u, 2u, 5u, 8u),      // bottom
    vec4<u32>(8u, 0u, 0x107u, 9u), vec4<u32>(9u, 11u, 7u, 10u));   // with dy in r11
const CUBIC = array<vec4<u32>, 10>(
    vec4<u32>(5u, 0u, 0x103u, 0x107u),   // p2 = s2 - s0
    vec4<u32>(3u, 0u, 0x104u, 0x108u),   // s0 - s1
    vec4<u32>(8u, 1u, 5u, 0x108u),       // fma(s0 - s1, 2, s2)
    vec4<u32>(8u, 0u, 0x106u, 0x108u),   // p3
    vec4<u32>(4u, 0u, 0x103u, 0x109u),   // s1 - s0
    vec4<u32>(9u, 0u, 0x105u, 0x109u),   // - s2
    vec4<u32>(9u, 0u, 6u, 0x109u),       // p4 = + s3
    vec4<u32>(2u, 9u, 8u, 10u),          // fma(t, p4, p3)
    vec4<u32>(2u, 10u, 7u, 10u),         // fma(t, ., p2)
    vec4<u32>(2u, 10u, 4u, 10u));        // fma(t, ., s1)

fn run_program(r_in: array<F64, 12>, cubic: bool, narrow: bool) -> F64 {
  var r = r_in;
  var bilinear = BILINEAR;
  var cubic_steps = CUBIC;
  let n = select(6u, 10u, cubic);
  for (var i = 0u; i < n; i = i + 1u) {
    var step = bilinear[min(i, 5u)];
    if (cubic) {
      step = cubic_steps[i];
    }
    var c = r[step.z & 0xffu];
    if ((step.z & 0x100u) != 0u) {
      c = negated(c);
    }
    var v = f64_fma(r[step.x], r[step.y], c);
    if (narrow && (step.w & 0x100u) != 0u) {
      v = narrowed(v);
    }
    r[step.w & 0xffu] = v;
  }
  return r[10];
}

fn sample(base: u32, k: u32) -> F64 {
  var r: array<F64, 12>;
  r[0] = ONE;
  r[1] = TWO;
  let dx = F64(geometry[base + 9u], geometry[base + 10u]);
  r[11] = F64(geometry[base + 11u], geometry[base + 12u]);
  let cubic = params.filter_code == 2u;
  // Bicubic: four row stages with dx, then the column stage over their
  // results with dy. Bilinear: one program over the four taps.
  var rows: array<F64, 4>;
  let stages = select(1u, 5u, cubic);
  var value = F64(0u, 0u);
  for (var stage = 0u; stage < stages; stage = stage + 1u) {
    r[2] = dx;
    for (var i = 0u; i < 4u; i = i + 1u) {
      if (!cubic) {
        r[3u + i] = tap(geometry[base + 1u + (i & 1u)], geometry[base + 5u + (i >> 1u)], k);
      } else if (stage < 4u) {
        r[3u + i] = tap(geometry[base + 1u + i], geometry[base + 5u + stage], k);
      } else {
        r[3u + i] = rows[i];
        r[2] = r[11];
      }
    }
    value = run_program(r, cubic, cubic && stage < 4u && params.mode == MODE_F);
    if (stage < 4u) {
      rows[stage] = value;
    }
  }
  return value;
}

fn filtered(base: u32) -> u32 {
  let mode = params.mode;
  let one_value = mode == MODE_F || mode == MODE_I16;
  var c = vec4<u32>(0u, 0u, 0u, 255u);
  var first = F64(0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    let wanted = k == 0u || (!one_value && ((k < 3u && mode_is_colour(mode)) ||
                                            (k == 3u && (mode_has_alpha(mode) || has_fourth(mode)))));
    if (wanted) {
      let v = sample(base, k);
      if (k == 0u) {
        first = v;
      }
      c[k] = store_byte(v);
    }
  }
  if (mode == MODE_F) {
    return f64_to_f32(first);
  }
  if (mode == MODE_I16) {
    let fill = params.fill_color;
    if ((params.layout_word & 1u) != 0u) {
      return (c.x << 8u) | (fill & 0xffu);
    }
    return c.x | (fill & 0xff00u);
  }
  if (params.premultiply != 0u && c.w != 0u) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      c[k] = min(c[k] * 255u / c.w, 255u);
    }
  }
  return by_mode_rules(c.x, c.y, c.z, c.w);
}

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  let o = y * params.dst_w + x;
  let base = o * 13u;
  let kind = geometry[base];
  if (kind == 0u) {
    output[o] = fill_word();
  } else if (kind == 2u) {
    output[o] = 0u;
  } else if (params.filter_code == 0u) {
    output[o] = source_word(geometry[base + 1u]);
  } else {
    output[o] = filtered(base);
  }
}
