// ==== filtered samples at host-computed positions =============================
// Byte samples interpolated in binary64 exactly as the CPU does, every step
// a fused multiply-add rounded once, to nearest even. The host sends only
// byte modes here. The splicing shader names its filter as GEOMETRY_FILTER
// (1 bilinear, 2 bicubic), so that it holds one chain.

//! splice geometry_pixels.wgsl
//! splice binary64_finite.wgsl

// Channel k of the tap at a column and a row word, as a binary64 value.
fn tap(col: u32, row: u32, k: u32) -> F64 {
  let w = source_word(row + col);
  var v = (w >> (8u * k)) & 0xffu;
  if (params.premultiply != 0u && k != 3u) {
    v = (v * (w >> 24u) + 127u) / 255u;
  }
  return byte_to_f64(v);
}

// The interpolation chains as programs over a register file, so that the
// emulated fused multiply-add and its rounding have one call site. A step
// (a, b, c, dst) computes r[dst] = fma(r[a], r[b], r[c]), with c's bit 8
// negating r[c]. Registers: 0 one, 1 two, 2 the fraction, 3..6 the
// samples, 7..10 work, 11 dy.
const BILINEAR = array<vec4<u32>, 6>(
    vec4<u32>(4u, 0u, 0x103u, 7u), vec4<u32>(7u, 2u, 3u, 7u),      // top
    vec4<u32>(6u, 0u, 0x105u, 8u), vec4<u32>(8u, 2u, 5u, 8u),      // bottom
    vec4<u32>(8u, 0u, 0x107u, 9u), vec4<u32>(9u, 11u, 7u, 10u));   // with dy
const CUBIC = array<vec4<u32>, 10>(
    vec4<u32>(5u, 0u, 0x103u, 7u),   // p2 = s2 - s0
    vec4<u32>(3u, 0u, 0x104u, 8u),   // s0 - s1
    vec4<u32>(8u, 1u, 5u, 8u),       // fma(s0 - s1, 2, s2)
    vec4<u32>(8u, 0u, 0x106u, 8u),   // p3
    vec4<u32>(4u, 0u, 0x103u, 9u),   // s1 - s0
    vec4<u32>(9u, 0u, 0x105u, 9u),   // - s2
    vec4<u32>(9u, 0u, 6u, 9u),       // p4 = + s3
    vec4<u32>(2u, 9u, 8u, 10u),      // fma(t, p4, p3)
    vec4<u32>(2u, 10u, 7u, 10u),     // fma(t, ., p2)
    vec4<u32>(2u, 10u, 4u, 10u));    // fma(t, ., s1)

fn run_program(r_in: array<F64, 12>) -> F64 {
  var r = r_in;
  var bilinear = BILINEAR;
  var cubic = CUBIC;
  let n = select(6u, 10u, GEOMETRY_FILTER == 2u);
  for (var i = 0u; i < n; i = i + 1u) {
    var step = bilinear[min(i, 5u)];
    if (GEOMETRY_FILTER == 2u) {
      step = cubic[i];
    }
    var c = r[step.z & 0xffu];
    if ((step.z & 0x100u) != 0u) {
      c = negated(c);
    }
    let x = fma_exact(r[step.x], r[step.y], c);
    var v = x.bits;
    if (!x.done) {
      v = rounded(x);
    }
    r[step.w] = v;
  }
  return r[10];
}

// Bicubic: four row stages with dx, then the column stage over their
// results with dy. Bilinear: one program over the four taps.
fn sample(base: u32, k: u32) -> F64 {
  let cubic = GEOMETRY_FILTER == 2u;
  var r: array<F64, 12>;
  r[0] = ONE;
  r[1] = TWO;
  let dx = F64(geometry[base + 9u], geometry[base + 10u]);
  r[11] = F64(geometry[base + 11u], geometry[base + 12u]);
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
    value = run_program(r);
    // Fixed indices: a private array under a run-time index builds slowly.
    for (var j = 0u; j < 4u; j = j + 1u) {
      if (j == stage) {
        rows[j] = value;
      }
    }
  }
  return value;
}

fn sampled(base: u32) -> u32 {
  let mode = params.mode;
  var c = vec4<u32>(0u, 0u, 0u, 255u);
  // A bound the compiler cannot see through, so that the sampling is not
  // copied once per channel.
  let channels = select(1u, 4u, mode_is_colour(mode) || mode_has_alpha(mode) || has_fourth(mode));
  for (var k = 0u; k < channels; k = k + 1u) {
    let wanted = k == 0u || (k < 3u && mode_is_colour(mode)) ||
                 (k == 3u && (mode_has_alpha(mode) || has_fourth(mode)));
    if (wanted) {
      c[k] = store_byte(sample(base, k));
    }
  }
  if (params.premultiply != 0u && c.w != 0u) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      c[k] = min(c[k] * 255u / c.w, 255u);
    }
  }
  return by_mode_rules(c.x, c.y, c.z, c.w);
}
