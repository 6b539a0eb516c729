// The binomial kernel [1 2 1] x [1 2 1] / 16 on packed LA in integers:
// (sum + 8) >> 4 for grey and alpha. The border ring, and images under
// 3x3, are copied; the kernel words are not read.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  k0: f32,
  k1: f32,
  k2: f32,
  k3: f32,
  k4: f32,
  k5: f32,
  k6: f32,
  k7: f32,
  k8: f32,
  offset_val: i32,
  rational_denominator: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

// Channel ch (0 grey, 1 alpha) of pixel i in packed LA: two pixels a word.
fn sample_at(i: u32, ch: u32) -> u32 {
  return (input[i >> 1u] >> (16u * (i & 1u) + 8u * ch)) & 0xffu;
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

fn row3(x: u32, y: u32, ch: u32) -> u32 {
  return sample_xy(x - 1u, y, ch) + 2u * sample_xy(x, y, ch) + sample_xy(x + 1u, y, ch);
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  let w = params.width;
  let h = params.height;
  if (w < 3u || h < 3u || x == 0u || y == 0u || x + 1u >= w || y + 1u >= h) {
    return sample_xy(x, y, ch);
  }
  let sum = row3(x, y - 1u, ch) + 2u * row3(x, y, ch) + row3(x, y + 1u, ch);
  return (sum + 8u) >> 4u;
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let word = gid.x + gid.y * groups.x * 256u;
  let pixels = params.width * params.height;
  if (word >= (pixels + 1u) / 2u) {
    return;
  }
  var out = 0u;
  for (var j = 0u; j < 2u; j = j + 1u) {
    let i = 2u * word + j;
    if (i < pixels) {
      let x = i % params.width;
      let y = i / params.width;
      out = out | ((pixel_value(x, y, 0u) | (pixel_value(x, y, 1u) << 8u)) << (16u * j));
    }
  }
  output[word] = out;
}
