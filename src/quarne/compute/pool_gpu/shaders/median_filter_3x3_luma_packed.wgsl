// 3x3 median on packed L (four pixels a word): slot 4 of the sorting network.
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

// Nine-phase odd-even transposition network; slot `slot` of the sorted
// nine clamped window samples.
fn network(x: u32, y: u32, ch: u32, slot: u32) -> u32 {
  var s: array<u32, 9>;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      s[3u * dy + dx] = clamped(x, y, i32(dx) - 1i, i32(dy) - 1i, ch);
    }
  }
  for (var p = 0u; p < 9u; p = p + 1u) {
    for (var i = p % 2u; i + 1u < 9u; i = i + 2u) {
      let lo = min(s[i], s[i + 1u]);
      let hi = max(s[i], s[i + 1u]);
      s[i] = lo;
      s[i + 1u] = hi;
    }
  }
  return s[slot];
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return network(x, y, ch, 4u);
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
