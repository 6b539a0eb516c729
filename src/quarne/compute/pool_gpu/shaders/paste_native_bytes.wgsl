// Paste between images of one layout (1, 2 or 3 bytes a pixel) on their own
// packed bytes. One output word per invocation; each byte lane takes the
// source byte of its pixel and channel where the pixel lies under the
// pasted source, else the destination byte. Lanes past the last byte stay 0.
struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  word_count: u32,
  bytes_per_pixel: u32,
  reserved: u32,
  paste_x: i32,
  paste_y: i32,
  _pad0: u32,
  _pad1: u32,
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

// Index of the source pixel under destination pixel p, or OUTSIDE.
fn source_pixel(p: u32) -> u32 {
  let sx = source_axis(p % params.width, params.paste_x);
  let sy = source_axis(p / params.width, params.paste_y);
  if (sx >= params.source_width || sy >= params.source_height) {
    return OUTSIDE;
  }
  return sy * params.source_width + sx;
}

fn destination_byte(i: u32) -> u32 {
  return (destination[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

fn source_byte(i: u32) -> u32 {
  return (source[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let w = (wid.y * groups.x + wid.x) * 64u + lid;
  if (w >= params.word_count) {
    return;
  }
  let bpp = params.bytes_per_pixel;
  let bytes = params.destination_pixels * bpp;
  var word = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let i = 4u * w + lane;
    if (i >= bytes) {
      break;
    }
    var v = destination_byte(i);
    let s = source_pixel(i / bpp);
    if (s != OUTSIDE) {
      v = source_byte(s * bpp + i % bpp);
    }
    word = word | (v << (8u * lane));
  }
  output[w] = word;
}
