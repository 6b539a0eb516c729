// Sharpness: the 3x3 smoothing [1 1 1; 1 5 1; 1 1 1] / 13 rounded to a
// byte, blended with the input in integers by factor thousandths k:
// (smooth * (1000 - k) + input * k) / 1000, clamped to a byte. k = 1000,
// the outermost ring and images under 3x3 copy the input. R, G and B are
// always processed; byte 3 is the input's alpha for LA and RGBA, processed
// for CMYK and RGBX, and 255 otherwise.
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

fn lanes(w: u32) -> vec4<i32> {
  return vec4<i32>(i32(w & 0xffu), i32((w >> 8u) & 0xffu), i32((w >> 16u) & 0xffu),
                   i32(w >> 24u));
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
  let centre = input[idx];
  let k = i32(params.factor);
  if (k == 1000i || width < 3u || height < 3u || x == 0u || y == 0u || x == width - 1u ||
      y == height - 1u) {
    output[idx] = centre;
    return;
  }
  var weighted = 4i * lanes(centre);
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      weighted = weighted + lanes(input[(y + dy - 1u) * width + x + dx - 1u]);
    }
  }
  let smoothed = (2i * weighted + 13i) / 26i;
  let v = clamp((smoothed * (1000i - k) + lanes(centre) * k) / 1000i, vec4<i32>(0i),
                vec4<i32>(255i));
  let mode = params.mode;
  var a = 255u;
  if (mode == 1u || mode == 3u) {
    a = centre >> 24u;
  } else if (mode == 4u || mode == 6u) {
    a = u32(v.w);
  }
  output[idx] = u32(v.x) | (u32(v.y) << 8u) | (u32(v.z) << 16u) | (a << 24u);
}
