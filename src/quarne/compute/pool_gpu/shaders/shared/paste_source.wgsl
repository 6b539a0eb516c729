// ==== paste geometry ========================================================
// The parameters and bindings every native paste shares, and where a
// destination pixel finds the pasted source.

struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  word_count: u32,
  paste_x: i32,
  paste_y: i32,
  mask_word_offset: u32,  // a masked paste's mask, in words of binding 1
  workgroups_x: u32,      // the row length of a folded grid
  bytes_per_pixel: u32,   // the same-layout paste's pixel size
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> destination: array<u32>;
// The source's bytes, and for a masked paste from word mask_word_offset the mask.
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

fn destination_byte(i: u32) -> u32 {
  return (destination[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

fn source_byte(i: u32) -> u32 {
  return (source[i / 4u] >> ((i & 3u) * 8u)) & 0xffu;
}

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
