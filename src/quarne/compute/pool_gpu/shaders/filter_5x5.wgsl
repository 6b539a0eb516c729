// 5x5 convolution with the host's weights already divided by the scale,
// row by row from the row two below (k00..k04) to the row two above
// (k40..k44), each from column x-2 to x+2. Each row sum is the product at
// x-1, then columns x-2, x, x+1, x+2 fused in; rows add to offset + 0.5 in
// that order. With a rational denominator the byte
// modes sum exact integer numerators. Two border rings, and images under
// 5x5, are copied.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  k: array<vec4<f32>, 6>,  // k00 .. k43
  k44: f32,
  offset_val: i32,
  rational_denominator: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn weight(i: u32) -> f32 {
  if (i == 24u) { return params.k44; }
  return params.k[i / 4u][i % 4u];
}

fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

fn byte_of(ss: f32) -> u32 {
  if (!(ss > 0.0)) { return 0u; }
  if (ss >= 255.0) { return 255u; }
  return u32(ss);
}

// A multiply-add rounded once, without the device's fma (which may round
// twice): the weight splits into two 12-bit halves whose products with a
// byte sample are exact, and the three terms are summed with one rounding
// (error-free sums, then rounding to odd). `hide` passes a value through
// the reserved zero word so that no compiler folds the error terms away.
fn hide(v: f32) -> f32 { return bitcast<f32>(bitcast<u32>(v) ^ params._pad); }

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

// Row r of the kernel (0 weighs row y+2) over five samples s0..s4; bytes
// unless `wide`.
fn row_sum(r: u32, s: array<f32, 5>, wide: bool) -> f32 {
  let b = r * 5u;
  var t = s[1] * weight(b + 1u);
  for (var j = 0u; j < 5u; j = j + 1u) {
    if (j == 1u) { continue; }
    if (wide) {
      t = exact_fma(s[j], weight(b + j), t);
    } else {
      t = byte_fma(s[j], weight(b + j), t);
    }
  }
  return t;
}

// w[r * 5 + c]: kernel row r (row y + 2 - r), column x - 2 + c.
fn filter_lane(w: array<u32, 25>, i: u32) -> u32 {
  let d = params.rational_denominator;
  if (d == 0u) {
    var ss = f32(params.offset_val) + 0.5;
    for (var r = 0u; r < 5u; r = r + 1u) {
      var s: array<f32, 5>;
      for (var c = 0u; c < 5u; c = c + 1u) { s[c] = f32(lane(w[r * 5u + c], i)); }
      ss = ss + row_sum(r, s, false);
    }
    return byte_of(ss);
  }
  let df = f32(d);
  var sum = 0i;
  for (var t = 0u; t < 25u; t = t + 1u) {
    sum = sum + i32(lane(w[t], i)) * i32(round(weight(t) * df));
  }
  let di = i32(d);
  let doubled = 2i * sum + 2i * params.offset_val * di + di;
  if (doubled <= 0i) { return 0u; }
  if (doubled >= 255i * 2i * di) { return 255u; }
  return u32(doubled / (2i * di));
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let width = params.width;
  let height = params.height;
  if (x >= width || y >= height) {
    return;
  }
  let idx = y * width + x;
  if (width < 5u || height < 5u || x < 2u || y < 2u || x + 2u >= width || y + 2u >= height) {
    output[idx] = input[idx];
    return;
  }
  var w: array<u32, 25>;
  for (var r = 0u; r < 5u; r = r + 1u) {
    let row = (y + 2u - r) * width;
    for (var c = 0u; c < 5u; c = c + 1u) {
      w[r * 5u + c] = input[row + x + c - 2u];
    }
  }
  let mode = params.mode;
  if (mode == 7u) {
    var value = f32(params.offset_val) + 0.5;
    for (var r = 0u; r < 5u; r = r + 1u) {
      var s: array<f32, 5>;
      for (var c = 0u; c < 5u; c = c + 1u) { s[c] = f32(bitcast<i32>(w[r * 5u + c])); }
      value = value + row_sum(r, s, true);
    }
    var out = 0i;
    if (!(value > 0.0)) {
      out = 0i;
    } else if (value >= 2147483647.0) {
      out = 2147483647i;
    } else {
      out = i32(value);
    }
    output[idx] = bitcast<u32>(out);
    return;
  }
  let centre = w[12];
  let r = filter_lane(w, 0u);
  var g = lane(centre, 1u);
  var b = lane(centre, 2u);
  var a = 255u;
  if (mode >= 2u) {
    g = filter_lane(w, 1u);
    b = filter_lane(w, 2u);
  }
  if (mode == 1u || mode == 3u || mode == 4u) {
    a = filter_lane(w, 3u);
  }
  output[idx] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
