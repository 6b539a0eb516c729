// 3x3 convolution with the host's weights already divided by the scale.
// k0..k2 weigh the row below, k3..k5 the centre row, k6..k8 the row above,
// each from left to right. Each row sum is the centre product, then the
// left and the right sample fused in; rows add to offset + 0.5 bottom first.
// With a rational denominator the byte modes sum exact integer numerators.
// The outermost ring, and images under 3x3, are copied.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  k0: f32, k1: f32, k2: f32,
  k3: f32, k4: f32, k5: f32,
  k6: f32, k7: f32, k8: f32,
  offset_val: i32,
  rational_denominator: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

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

// Byte samples: the centre product, then the left and the right sample
// fused in.
fn row_sum(l: f32, c: f32, r: f32, kl: f32, kc: f32, kr: f32) -> f32 {
  return byte_fma(r, kr, byte_fma(l, kl, c * kc));
}

fn row_sum_i(l: f32, c: f32, r: f32, kl: f32, kc: f32, kr: f32) -> f32 {
  return exact_fma(r, kr, exact_fma(l, kl, c * kc));
}

fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

fn byte_of(ss: f32) -> u32 {
  if (!(ss > 0.0)) { return 0u; }
  if (ss >= 255.0) { return 255u; }
  return u32(ss);
}

fn numerator(k: f32, d: f32) -> i32 {
  return i32(round(k * d));
}

// Channel i of the nine words w[0..8] (rows y-1, y, y+1; columns x-1..x+1).
fn filter_lane(w: array<u32, 9>, i: u32) -> u32 {
  let d = params.rational_denominator;
  if (d == 0u) {
    let top = row_sum(f32(lane(w[0], i)), f32(lane(w[1], i)), f32(lane(w[2], i)),
                      params.k6, params.k7, params.k8);
    let mid = row_sum(f32(lane(w[3], i)), f32(lane(w[4], i)), f32(lane(w[5], i)),
                      params.k3, params.k4, params.k5);
    let bot = row_sum(f32(lane(w[6], i)), f32(lane(w[7], i)), f32(lane(w[8], i)),
                      params.k0, params.k1, params.k2);
    let ss = (((f32(params.offset_val) + 0.5) + bot) + mid) + top;
    return byte_of(ss);
  }
  let df = f32(d);
  let k = array<f32, 9>(params.k6, params.k7, params.k8, params.k3, params.k4, params.k5,
                        params.k0, params.k1, params.k2);
  var sum = 0i;
  for (var t = 0u; t < 9u; t = t + 1u) {
    sum = sum + i32(lane(w[t], i)) * numerator(k[t], df);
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
  if (width < 3u || height < 3u || x == 0u || y == 0u || x == width - 1u || y == height - 1u) {
    output[idx] = input[idx];
    return;
  }
  var w: array<u32, 9>;
  for (var r = 0u; r < 3u; r = r + 1u) {
    let row = (y + r - 1u) * width;
    for (var c = 0u; c < 3u; c = c + 1u) {
      w[r * 3u + c] = input[row + x + c - 1u];
    }
  }
  let mode = params.mode;
  if (mode == 7u) {
    let top = row_sum_i(f32(bitcast<i32>(w[0])), f32(bitcast<i32>(w[1])), f32(bitcast<i32>(w[2])),
                      params.k6, params.k7, params.k8);
    let mid = row_sum_i(f32(bitcast<i32>(w[3])), f32(bitcast<i32>(w[4])), f32(bitcast<i32>(w[5])),
                      params.k3, params.k4, params.k5);
    let bot = row_sum_i(f32(bitcast<i32>(w[6])), f32(bitcast<i32>(w[7])), f32(bitcast<i32>(w[8])),
                      params.k0, params.k1, params.k2);
    let value = (((f32(params.offset_val) + 0.5) + bot) + mid) + top;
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
  let centre = w[4];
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
