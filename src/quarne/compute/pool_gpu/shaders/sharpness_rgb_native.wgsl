// Sharpness on packed RGB input, one pixel per invocation, written as the
// transport word (R, G, B, 255).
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

// Channel ch of pixel i in packed RGB: three bytes a pixel across words.
fn sample_at(i: u32, ch: u32) -> u32 {
  let b = 3u * i + ch;
  return (input[b >> 2u] >> (8u * (b & 3u))) & 0xffu;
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

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  output[y * params.width + x] = sharpen(x, y, 0u) | (sharpen(x, y, 1u) << 8u) |
                                 (sharpen(x, y, 2u) << 16u) | 0xff000000u;
}
