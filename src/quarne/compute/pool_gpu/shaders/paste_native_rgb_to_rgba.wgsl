// Paste of packed RGB (three bytes a pixel) onto RGBA words: one destination
// pixel per invocation; a pixel under the source takes its three bytes and
// alpha 255, any other keeps its destination word.
struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  workgroups_x: u32,
  paste_x: i32,
  paste_y: i32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}

@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

const OUTSIDE: u32 = 0xffffffffu;

// Source coordinate of destination coordinate d, or OUTSIDE.
fn source_axis(d: u32, offset: i32) -> u32 {
  if (offset >= 0) {
    let o = u32(offset);
    if (d < o) {
      return OUTSIDE;
    }
    return d - o;
  }
  let n = 0u - bitcast<u32>(offset);
  if (n > 0xffffffffu - d) {
    return OUTSIDE;
  }
  return d + n;
}

fn source_byte(i: u32) -> u32 {
  return (source[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let p = (wid.y * params.workgroups_x + wid.x) * 64u + lid;
  if (p >= params.destination_pixels) {
    return;
  }
  let sx = source_axis(p % params.width, params.paste_x);
  let sy = source_axis(p / params.width, params.paste_y);
  if (sx >= params.source_width || sy >= params.source_height) {
    output[p] = destination[p];
    return;
  }
  let b = (sy * params.source_width + sx) * 3u;
  output[p] = source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u) |
              0xff000000u;
}
