// One horizontal box pass on packed LA, two pixels a word, grey and alpha alike; coordinates clamped to the image.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  radius_x: u32,
  weight_x: u32,
  edge_weight_x: u32,
  radius_y: u32,
  weight_y: u32,
  edge_weight_y: u32,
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

// Whole-window samples weigh W, the two just outside weigh E (24-bit fixed
// point); the sum is rounded to a byte exactly in 32-bit words.
fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  let r = i32(min(params.radius_x, 64u));
  let weight = params.weight_x;
  let edge_weight = params.edge_weight_x;
  if (r == 0i && edge_weight == 0u) {
    return sample_xy(x, y, ch);
  }
  var sum = 0u;
  for (var d = -r; d <= r; d = d + 1) {
    sum = sum + clamped(x, y, d, 0i, ch);
  }
  let edge = clamped(x, y, -r - 1i, 0i, ch) + clamped(x, y, r + 1i, 0i, ch);
  let high = sum * (weight >> 12u) + edge * (edge_weight >> 12u);
  let low = sum * (weight & 4095u) + edge * (edge_weight & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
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
