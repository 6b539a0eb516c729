// One vertical box pass on packed RGB, four pixels an invocation; coordinates clamped to the image.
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

// Channel ch of pixel i in packed RGB: three bytes a pixel across words.
fn sample_at(i: u32, ch: u32) -> u32 {
  let b = 3u * i + ch;
  return (input[b >> 2u] >> (8u * (b & 3u))) & 0xffu;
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
  let r = i32(min(params.radius_y, 64u));
  let weight = params.weight_y;
  let edge_weight = params.edge_weight_y;
  if (r == 0i && edge_weight == 0u) {
    return sample_xy(x, y, ch);
  }
  var sum = 0u;
  for (var d = -r; d <= r; d = d + 1) {
    sum = sum + clamped(x, y, 0i, d, ch);
  }
  let edge = clamped(x, y, 0i, -r - 1i, ch) + clamped(x, y, 0i, r + 1i, ch);
  let high = sum * (weight >> 12u) + edge * (edge_weight >> 12u);
  let low = sum * (weight & 4095u) + edge * (edge_weight & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
}

// Four pixels per invocation, written as the three words that hold their
// twelve bytes; with the row-grid flag (16) the invocations tile rows of
// width / 4 groups, else they are numbered across the folded grid.
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  var group = 0u;
  if ((params._pad & 16u) != 0u) {
    let per_row = params.width / 4u;
    if (gid.x >= per_row || gid.y >= params.height) {
      return;
    }
    group = gid.y * per_row + gid.x;
  } else {
    group = gid.x + gid.y * groups.x * 16u;
  }
  let pixels = params.width * params.height;
  if (4u * group >= pixels) {
    return;
  }
  var bytes: array<u32, 12>;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let i = 4u * group + j;
    for (var ch = 0u; ch < 3u; ch = ch + 1u) {
      if (i < pixels) {
        bytes[3u * j + ch] = pixel_value(i % params.width, i / params.width, ch);
      }
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let w = 3u * group + k;
    if (w < words) {
      output[w] = bytes[4u * k] | (bytes[4u * k + 1u] << 8u) | (bytes[4u * k + 2u] << 16u) |
                  (bytes[4u * k + 3u] << 24u);
    }
  }
}
