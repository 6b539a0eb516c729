// 3x3 maximum on packed LA (two pixels a word, grey and alpha alike).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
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

// The maximum of each row's three clamped samples, then across the rows.
fn extreme(x: u32, y: u32, ch: u32) -> u32 {
  var rows = array<u32, 3>(0u, 0u, 0u);
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    let a = clamped(x, y, -1i, i32(dy) - 1i, ch);
    let b = clamped(x, y, 0i, i32(dy) - 1i, ch);
    let c = clamped(x, y, 1i, i32(dy) - 1i, ch);
    rows[dy] = max(max(a, b), c);
  }
  return max(max(rows[0], rows[1]), rows[2]);
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return extreme(x, y, ch);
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
