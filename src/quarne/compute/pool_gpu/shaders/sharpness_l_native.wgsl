// Sharpness on packed L, one output word of four pixels per invocation.
// With the reserved word non-zero the invocations tile rows of width / 4
// words (the width is a multiple of 4); otherwise they are numbered across
// the folded grid and each lane finds its own row.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: u32,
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

// The smoothed sample (8 neighbours + 5 x centre, over 13, halves up)
// blended with the sample in integers by factor thousandths; k = 1000, the
// border ring and images under 3x3 keep the sample.
fn sharpen(x: u32, y: u32, ch: u32) -> u32 {
  let centre = i32(sample_xy(x, y, ch));
  let k = i32(params.factor);
  if (k == 1000i || params.width < 3u || params.height < 3u || x == 0u || y == 0u ||
      x + 1u >= params.width || y + 1u >= params.height) {
    return u32(centre);
  }
  var weighted = 4i * centre;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      weighted = weighted + i32(sample_xy(x + dx - 1u, y + dy - 1u, ch));
    }
  }
  let smoothed = (2i * weighted + 13i) / 26i;
  return u32(clamp((smoothed * (1000i - k) + centre * k) / 1000i, 0i, 255i));
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.width * params.height;
  var word = 0u;
  if (params._pad != 0u) {
    let per_row = params.width / 4u;
    if (gid.x >= per_row || gid.y >= params.height) {
      return;
    }
    word = gid.y * per_row + gid.x;
  } else {
    word = gid.x + gid.y * groups.x * 16u;
    if (word >= (pixels + 3u) / 4u) {
      return;
    }
  }
  var out = 0u;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let i = 4u * word + j;
    if (i < pixels) {
      out = out | (sharpen(i % params.width, i / params.width, 0u) << (8u * j));
    }
  }
  output[word] = out;
}
