// Pad placement: the resized_w × resized_h image placed at (offset_x,
// offset_y) on a dst_w × dst_h canvas of `fill`. Words of I and F images are
// kept whole; otherwise G and B are kept for colour modes (else 0) and byte 3
// for alpha and four-byte modes (else 255).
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

fn normalise(w: u32, mode: u32) -> u32 {
  if (mode == 7u || mode == 8u) { return w; }
  var out = w & 0xffu;
  if (mode == 2u || mode == 3u || mode == 4u || mode == 6u) { out = out | (w & 0x00ffff00u); }
  if (mode == 1u || mode == 3u || mode == 4u || mode == 6u) { out = out | (w & 0xff000000u); }
  else { out = out | 0xff000000u; }
  return out;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) {
    return;
  }
  // Differences are taken only once the offsets are passed, so none wraps.
  var w = params.fill;
  if (x >= params.offset_x && y >= params.offset_y && x - params.offset_x < params.resized_w &&
      y - params.offset_y < params.resized_h) {
    w = input[(y - params.offset_y) * params.resized_w + (x - params.offset_x)];
  }
  output[y * params.dst_w + x] = normalise(w, params.mode);
}
