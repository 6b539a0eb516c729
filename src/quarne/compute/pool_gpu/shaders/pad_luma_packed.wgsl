// Pad placement on packed grey samples: output word w holds canvas pixels
// 4w to 4w + 3 in flattened order, first pixel in the low byte, so a word may
// span two rows. The resized image is packed the same way, resized_w samples
// a row with no gap between rows. Lanes past the canvas stay 0.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad0: u32,
  resized_w: u32,
  resized_h: u32,
  channels: u32,
  premultiply: u32,
  dst_w: u32,
  dst_h: u32,
  fill: u32,
  offset_x: u32,
  offset_y: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

// The sample at canvas position p (p < dst_w × dst_h).
fn lane(p: u32) -> u32 {
  let x = p % params.dst_w;
  let y = p / params.dst_w;
  // Differences are taken only once the offsets are passed, so none wraps.
  if (x >= params.offset_x && y >= params.offset_y && x - params.offset_x < params.resized_w &&
      y - params.offset_y < params.resized_h) {
    let i = (y - params.offset_y) * params.resized_w + (x - params.offset_x);
    return (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
  }
  return params.fill & 0xffu;
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = gid.x;
  let pixels = params.dst_w * params.dst_h;
  if (w >= (pixels + 3u) / 4u) {
    return;
  }
  var out = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = 4u * w + k;
    if (p < pixels) { out = out | lane(p) << (8u * k); }
  }
  output[w] = out;
}
