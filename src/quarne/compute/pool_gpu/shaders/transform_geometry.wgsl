// Transform at host-computed positions: thirteen geometry words per output
// pixel say whether it takes the fill, is written as 0, or samples the
// source, with its taps and its fractions as binary64 values. Filtered
// samples are interpolated in binary64 exactly as the CPU does, every step
// emulated on 32-bit words: a fused multiply-add rounds once, to nearest
// even.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// ---- binary64 on integers ------------------------------------------------------
// Wide values are vectors of 32-bit words with fixed indices, and every
// operation is reached from few call sites: the software device builds the
// pipeline at its first dispatch, and arrays of digits under run-time
// indices made that build take tens of seconds.

// A binary64 value as (low word, high word).
alias F64 = vec2<u32>;
// Unsigned integers of two and four 32-bit words, least significant first.
alias U64 = vec2<u32>;
alias U128 = vec4<u32>;

const ONE = F64(0u, 0x3ff00000u);
const TWO = F64(0u, 0x40000000u);
const DEFAULT_NAN = F64(0u, 0x7ff80000u);

fn is_nan64(v: F64) -> bool {
  return (v.y & 0x7ff00000u) == 0x7ff00000u && ((v.y & 0xfffffu) | v.x) != 0u;
}
fn is_signalling64(v: F64) -> bool { return is_nan64(v) && (v.y & 0x80000u) == 0u; }
fn is_inf64(v: F64) -> bool { return (v.y & 0x7fffffffu) == 0x7ff00000u && v.x == 0u; }
fn is_zero64(v: F64) -> bool { return (v.y & 0x7fffffffu) == 0u && v.x == 0u; }
fn quieted(v: F64) -> F64 { return F64(v.x, v.y | 0x80000u); }
fn negated(v: F64) -> F64 { return F64(v.x, v.y ^ 0x80000000u); }

// A finite value as mantissa × 2^exp (the mantissa not normalised).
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

// Top bit of a non-zero mantissa at bit 126, with its exponent moved along.
struct Aligned {
  mant: U128,
  exp: i32,
}
fn aligned(m: U128, e: i32) -> Aligned {
  let shift = leading_zeros128(m) - 1u;
  return Aligned(shl128(m, shift), e - i32(shift));
}

// a × b + c before its one rounding. NaNs: signalling ones first, the
// addend before the factors.
fn fma_exact(a: F64, b: F64, c: F64) -> Exact {
  if (is_signalling64(c)) { return exact_bits(quieted(c)); }
  if (is_signalling64(a)) { return exact_bits(quieted(a)); }
  if (is_signalling64(b)) { return exact_bits(quieted(b)); }
  if (is_nan64(c)) { return exact_bits(c); }
  if (is_nan64(a)) { return exact_bits(a); }
  if (is_nan64(b)) { return exact_bits(b); }
  let sp = (a.y ^ b.y) >> 31u;
  let sc = c.y >> 31u;
  let zero_factor = is_zero64(a) || is_zero64(b);
  if (is_inf64(a) || is_inf64(b)) {
    if (zero_factor || (is_inf64(c) && sc != sp)) {
      return exact_bits(DEFAULT_NAN);
    }
    return exact_bits(F64(0u, (sp << 31u) | 0x7ff00000u));
  }
  if (is_inf64(c)) {
    return exact_bits(c);
  }
  if (zero_factor) {
    if (is_zero64(c)) {
      return exact_bits(F64(0u, (sp & sc) << 31u));
    }
    return exact_bits(c);
  }
  let p = aligned(mul_wide(mantissa64(a), mantissa64(b)), exponent64(a) + exponent64(b));
  if (is_zero64(c)) {
    return Exact(false, F64(0u), sp, p.mant, p.exp);
  }
  let q = aligned(U128(mantissa64(c), 0u, 0u), exponent64(c));
  // Both on the larger exponent, the other moved down with a sticky bit.
  // Each has zeros below it (the product 20 bits, the addend 73), so bits
  // are lost only from a value far below the other, and the sticky bit
  // then lies far under the rounding position.
  let e = max(p.exp, q.exp);
  let x = shr_jam128(p.mant, u32(e - p.exp));
  let y = shr_jam128(q.mant, u32(e - q.exp));
  if (sp == sc) {
    return Exact(false, F64(0u), sp, add128(x, y, 0u), e);
  }
  var d = add128(x, ~y, 1u);
  var sign = sp;
  if ((d.w >> 31u) != 0u) {
    d = add128(~d, U128(0u), 1u);
    sign = sc;
  }
  if (all(d == U128(0u))) {
    return exact_bits(F64(0u, 0u));
  }
  return Exact(false, F64(0u), sign, d, e);
}

// The exact value v, to be rounded to single precision.
fn narrowing(v: F64) -> Exact {
  if (is_nan64(v)) {
    // Quieted, with the fraction bits single precision keeps.
    return exact_bits(F64(v.x & 0xe0000000u, v.y | 0x80000u));
  }
  if (is_inf64(v) || is_zero64(v)) {
    return exact_bits(v);
  }
  return Exact(false, F64(0u), v.y >> 31u, U128(mantissa64(v), 0u, 0u), exponent64(v));
}

// (-1)^sign × mant × 2^exp rounded to nearest even, to binary64 or to
// single precision, as binary64 bits.
fn rounded(x: Exact, single: bool) -> F64 {
  let prec = select(53i, 24i, single);
  let emin = select(-1074i, -149i, single);
  let emax = select(1023i, 127i, single);
  let sign = x.sign << 31u;
  let lz = leading_zeros128(x.mant);
  let m = shl128(x.mant, lz);
  let e = x.exp - i32(lz);
  // Bits dropped: all but prec, and none finer than 2^emin; two more are
  // kept as the round bit and a sticky bit.
  let drop = max(128i - prec, emin - e);
  let t = shr_jam128(m, u32(drop - 2i));
  var q = U64((t.x >> 2u) | (t.y << 30u), t.y >> 2u);
  if ((t.x & 2u) != 0u && (t.x & 5u) != 0u) {
    q.x = q.x + 1u;
    q.y = q.y + u32(q.x == 0u);
  }
  if (all(q == U64(0u))) {
    return F64(0u, sign);
  }
  let ulp = e + drop;
  let top = select(31i - i32(countLeadingZeros(q.x)), 63i - i32(countLeadingZeros(q.y)), q.y != 0u);
  if (ulp + top > emax) {
    return F64(0u, sign | 0x7ff00000u);
  }
  let biased = ulp + top + 1023i;
  if (biased < 1i) {
    return F64(q.x, sign | q.y);
  }
  // The fraction below the leading bit, moved to bit 51.
  var f = q;
  if (top > 52i) {
    f = U64((f.x >> 1u) | (f.y << 31u), f.y >> 1u);
  } else if (top < 52i) {
    let s = u32(52i - top);
    let w = shl128(U128(f, 0u, 0u), s);
    f = w.xy;
  }
  return F64(f.x, sign | (u32(biased) << 20u) | (f.y & 0xfffffu));
}

fn f32_to_f64(bits: u32) -> F64 {
  let sign = bits & 0x80000000u;
  let e = (bits >> 23u) & 0xffu;
  var frac = bits & 0x7fffffu;
  if (e == 255u) {
    return F64(frac << 29u, sign | 0x7ff00000u | (frac >> 3u));
  }
  if (e == 0u && frac == 0u) {
    return F64(0u, sign);
  }
  var biased = e + 896u;
  if (e == 0u) {
    let p = firstLeadingBit(frac);
    frac = (frac << (23u - p)) & 0x7fffffu;
    biased = p + 874u;
  }
  return F64(frac << 29u, sign | (biased << 20u) | (frac >> 3u));
}

// A binary64 value single precision holds exactly, as single precision.
fn f64_to_f32_exact(v: F64) -> u32 {
  let sign = v.y & 0x80000000u;
  let e = (v.y >> 20u) & 0x7ffu;
  let frac = ((v.y & 0xfffffu) << 3u) | (v.x >> 29u);
  if (e == 0x7ffu) {
    return sign | 0x7f800000u | select(0u, 0x400000u | frac, is_nan64(v));
  }
  if (e == 0u) {
    return sign;
  }
  if (e >= 897u) {
    return sign | ((e - 896u) << 23u) | frac;
  }
  return sign | ((0x800000u | frac) >> (897u - e));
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

// The interpolation chains as programs over a register file, so that the
// emulated fused multiply-add and its rounding have one call site. A step
// (a, b, c, dst) computes r[dst] = fma(r[a], r[b], r[c]), with c's bit 8
// negating r[c] and dst's bit 8 rounding to single precision where the row
// stage asks. Registers: 0 one, 1 two, 2 the fraction, 3..6 the samples,
// 7..10 work.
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

// Runs a chain; `narrow_rows` rounds the marked steps to single precision,
// `narrow_result` the result. A rounding to single precision is a pass of
// its own through the loop, so that one rounding serves both.
fn run_program(r_in: array<F64, 12>, cubic: bool, narrow_rows: bool, narrow_result: bool) -> F64 {
  var r = r_in;
  var bilinear = BILINEAR;
  var cubic_steps = CUBIC;
  let n = select(6u, 10u, cubic);
  var i = 0u;
  var dst = 10u;
  var narrow = false;
  loop {
    var x: Exact;
    var next = false;
    if (narrow) {
      x = narrowing(r[dst]);
    } else {
      if (i >= n) {
        break;
      }
      var step = bilinear[min(i, 5u)];
      if (cubic) {
        step = cubic_steps[i];
      }
      var c = r[step.z & 0xffu];
      if ((step.z & 0x100u) != 0u) {
        c = negated(c);
      }
      x = fma_exact(r[step.x], r[step.y], c);
      dst = step.w & 0xffu;
      i = i + 1u;
      next = (narrow_rows && (step.w & 0x100u) != 0u) || (narrow_result && i == n);
    }
    var v = x.bits;
    if (!x.done) {
      v = rounded(x, narrow);
    }
    r[dst] = v;
    narrow = next;
  }
  return r[10];
}

fn sample(base: u32, k: u32, narrow_result: bool) -> F64 {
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
    let columns = stage == 4u;
    r[2] = select(dx, r[11], columns);
    for (var i = 0u; i < 4u; i = i + 1u) {
      if (columns) {
        r[3u + i] = rows[i];
      } else {
        let col = select(geometry[base + 1u + (i & 1u)], geometry[base + 1u + i], cubic);
        let row = select(geometry[base + 5u + (i >> 1u)], geometry[base + 5u + stage], cubic);
        r[3u + i] = tap(col, row, k);
      }
    }
    let last = stage + 1u == stages;
    value = run_program(r, cubic, cubic && !columns && params.mode == MODE_F,
                        narrow_result && last);
    if (!last) {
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
  // A bound the compiler cannot see through, so that the sampling is not
  // copied once per channel.
  let channels = select(4u, 1u, one_value);
  for (var k = 0u; k < channels; k = k + 1u) {
    let wanted = k == 0u || (k < 3u && mode_is_colour(mode)) ||
                 (k == 3u && (mode_has_alpha(mode) || has_fourth(mode)));
    if (wanted) {
      let v = sample(base, k, mode == MODE_F);
      if (k == 0u) {
        first = v;
      }
      c[k] = store_byte(v);
    }
  }
  if (mode == MODE_F) {
    return f64_to_f32_exact(first);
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
