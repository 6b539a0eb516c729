// 9x9 rank filter on packed L by a counting bisection instead of a sort.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
  rank: u32,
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

// Element r of the 81 clamped window samples: the smallest byte value whose
// count of samples at or below it exceeds r, by bisection over 0..255.
fn select9(x: u32, y: u32, r: u32) -> u32 {
  var low = 0u;
  var high = 255u;
  for (var step = 0u; step < 8u; step = step + 1u) {
    let middle = (low + high) >> 1u;
    var count = 0u;
    for (var dy = -4i; dy <= 4i; dy = dy + 1) {
      for (var dx = -4i; dx <= 4i; dx = dx + 1) {
        if (clamped(x, y, dx, dy, 0u) <= middle) { count = count + 1u; }
      }
    }
    if (count > r) { high = middle; } else { low = middle + 1u; }
  }
  return low;
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return select9(x, y, min(params.rank, 80u));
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
