// Masked paste of three-byte pixels ("RGB", and "HSV" as opaque bytes)
// with an "L" mask: each invocation owns four pixels, the three words
// 3x .. 3x+2, and writes those below the word count.

const BPP: u32 = 3u;

struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  word_count: u32,
  paste_x: i32,
  paste_y: i32,
  mask_word_offset: u32,
  workgroups_x: u32,
  _pad0: u32,
  _pad1: u32,
}

// Bound 1 holds the source bytes, then from word mask_word_offset the mask.
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source_mask: array<u32>;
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

fn aux_byte(i: u32) -> u32 {
  return (source_mask[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

// Destination byte i blended with its source byte by the mask of its pixel:
// (s·m + d·(255 − m) + 127) / 255.
fn blended_byte(i: u32) -> u32 {
  let d = destination_byte(i);
  let s = source_pixel(i / BPP);
  if (s == OUTSIDE) {
    return d;
  }
  let m = aux_byte(params.mask_word_offset * 4u + s);
  let v = aux_byte(s * BPP + i % BPP);
  return (v * m + d * (255u - m) + 127u) / 255u;
}

// Output word w; lanes past the last byte stay 0.
fn blended_word(w: u32) -> u32 {
  let bytes = params.destination_pixels * BPP;
  var word = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let i = 4u * w + lane;
    if (i >= bytes) {
      break;
    }
    word = word | (blended_byte(i) << (8u * lane));
  }
  return word;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  if (4u * x >= params.destination_pixels) {
    return;
  }
  for (var k = 0u; k < 3u; k = k + 1u) {
    let w = 3u * x + k;
    if (w < params.word_count) {
      output[w] = blended_word(w);
    }
  }
}
