// A SIDE x SIDE convolution (SIDE, the shader's 3 or 5) with the host's
// weights already divided by the scale: kernel row r weighs image row
// y + SIDE / 2 - r, so row 0 is the bottom one, each from column x - SIDE / 2
// to the right. Each row sum is the product at column 1, then the other
// columns left to right fused in; rows add to offset + 0.5 bottom first.
// With a rational denominator the byte modes sum exact integer numerators.
const HALF: u32 = SIDE / 2u;
const AREA: u32 = SIDE * SIDE;

struct Params {
  width: u32,
  height: u32,
  mode: u32,
  opaque_zero: u32,  // always 0: see hide
  k: array<vec4<f32>, AREA / 4u>,
  k_last: f32,
  offset_val: i32,
  rational_denominator: u32,
}

//! splice word_io.wgsl

// The taps read the block many times over: each pixel reads it from storage
// once, into this copy (`load_kernel`), where a storage read at every tap
// would cost a software device more than the arithmetic it feeds.
var<private> kp: Params;

fn load_kernel() { kp = params; }

// Weight i: kernel row i / SIDE, column i % SIDE.
fn weight(i: u32) -> f32 {
  if (i == AREA - 1u) { return kp.k_last; }
  return kp.k[i / 4u][i % 4u];
}

// A multiply-add rounded once, without the device's fma (which may round
// twice): the weight splits into two 12-bit halves whose products with a
// byte sample are exact, and the three terms are summed with one rounding
// (error-free sums, then rounding to odd). `hide` passes a value through
// a word the host sets to zero, so that no compiler folds the error terms
// away.
fn hide(v: f32) -> f32 { return bitcast<f32>(bitcast<u32>(v) ^ kp.opaque_zero); }

fn two_sum(a: f32, b: f32) -> vec2<f32> {
  let s = hide(a + b);
  let bb = hide(s - a);
  return vec2<f32>(s, (a - (s - bb)) + (b - bb));
}

fn add_round_odd(a: f32, b: f32) -> f32 {
  let t = two_sum(a, b);
  var s = bitcast<u32>(t.x);
  if (t.y != 0.0 && (s & 1u) == 0u) {
    if ((t.y > 0.0) == (t.x > 0.0)) { s = s + 1u; } else { s = s - 1u; }
  }
  return bitcast<f32>(s);
}

fn byte_fma(sample: f32, k: f32, c: f32) -> f32 {
  let kh = bitcast<f32>(bitcast<u32>(k) & 0xfffff000u);
  let u = two_sum(hide(sample * kh), hide(sample * (k - kh)));
  let t = two_sum(c, u.x);
  return t.x + add_round_odd(t.y, u.y);
}

// The same for any finite sample: Dekker's exact product on Veltkamp
// halves, then the one-rounding sum of three.
fn split_halves(a: f32) -> vec2<f32> {
  let t = hide(4097.0 * a);
  let hi = hide(t - hide(t - a));
  return vec2<f32>(hi, a - hi);
}

fn exact_fma(a: f32, b: f32, c: f32) -> f32 {
  let p = hide(a * b);
  let x = split_halves(a);
  let y = split_halves(b);
  let e = hide(hide(hide(hide(x.x * y.x) - p) + hide(x.x * y.y)) + hide(x.y * y.x)) + x.y * y.y;
  let t = two_sum(c, p);
  return t.x + add_round_odd(t.y, e);
}

// Kernel row r over the samples s of its columns: bytes unless `wide`.
fn row_sum(r: u32, s: array<f32, SIDE>, wide: bool) -> f32 {
  let b = r * SIDE;
  var t = s[1] * weight(b + 1u);
  for (var j = 0u; j < SIDE; j = j + 1u) {
    if (j == 1u) { continue; }
    if (wide) {
      t = exact_fma(s[j], weight(b + j), t);
    } else {
      t = byte_fma(s[j], weight(b + j), t);
    }
  }
  return t;
}

// A float sum truncated to a byte, clamped.
fn byte_of(ss: f32) -> u32 {
  if (!(ss > 0.0)) { return 0u; }
  if (ss >= 255.0) { return 255u; }
  return u32(ss);
}

// Whether (x, y) lies in the copied border: within HALF of an edge.
fn in_border(x: u32, y: u32) -> bool {
  let w = params.width;
  let h = params.height;
  return w < SIDE || h < SIDE || x < HALF || y < HALF || x + HALF >= w || y + HALF >= h;
}
