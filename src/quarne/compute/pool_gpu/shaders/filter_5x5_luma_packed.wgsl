// 5x5 convolution on packed L (four pixels a word, rows may end inside a
// word): the float path of the transport shader per lane; the rational
// denominator word is not read.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  k: array<vec4<f32>, 6>,
  k44: f32,
  offset_val: i32,
  rational_denominator: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

// Sample of pixel i (row-major) in packed L: four pixels a word.
fn sample_at(i: u32, ch: u32) -> u32 {
  return (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
}

fn sample_xy(x: u32, y: u32, ch: u32) -> u32 {
  return sample_at(y * params.width + x, ch);
}

// The sample at (x + dx, y + dy), coordinates clamped to the image.
fn clamped(x: u32, y: u32, dx: i32, dy: i32, ch: u32) -> u32 {
  let cx = u32(clamp(i32(x) + dx, 0i, i32(params.width) - 1i));
  let cy = u32(clamp(i32(y) + dy, 0i, i32(params.height) - 1i));
  return sample_xy(cx, cy, ch);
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

fn weight(i: u32) -> f32 {
  if (i == 24u) { return params.k44; }
  return params.k[i / 4u][i % 4u];
}

// The 5x5 float path of one channel; two border rings are copied.
fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  let w = params.width;
  let h = params.height;
  if (w < 5u || h < 5u || x < 2u || y < 2u || x + 2u >= w || y + 2u >= h) {
    return sample_xy(x, y, ch);
  }
  var ss = f32(params.offset_val) + 0.5;
  for (var r = 0u; r < 5u; r = r + 1u) {
    let row = y + 2u - r;
    var t = f32(sample_xy(x - 1u, row, ch)) * weight(5u * r + 1u);
    for (var j = 0u; j < 5u; j = j + 1u) {
      if (j == 1u) { continue; }
      t = byte_fma(f32(sample_xy(x + j - 2u, row, ch)), weight(5u * r + j), t);
    }
    ss = ss + t;
  }
  if (!(ss > 0.0)) { return 0u; }
  if (ss >= 255.0) { return 255u; }
  return u32(ss);
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let word = gid.x + gid.y * groups.x * 256u;
  let pixels = params.width * params.height;
  if (word >= (pixels + 3u) / 4u) {
    return;
  }
  var out = 0u;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let i = 4u * word + j;
    if (i < pixels) {
      out = out | (pixel_value(i % params.width, i / params.width, 0u) << (8u * j));
    }
  }
  output[word] = out;
}
