// Pad placement on native grey-alpha bytes: output word w holds canvas pixels
// 2w and 2w + 1 in flattened order as 16-bit [L, A] halves, so the second
// pixel is on the next row when the first ends its row. The source is the
// contained image in the same layout; the fill pixel is byte 0 of `fill` as
// L and byte 3 as A. A pixel past the canvas stays 0.
//! splice pad_canvas.wgsl

// The [L, A] half of canvas pixel p (p < dst_w × dst_h).
fn pixel(p: u32) -> u32 {
  let x = p % params.dst_w;
  let y = p / params.dst_w;
  let i = placed_index(x, y);
  if (i != NOT_PLACED) {
    return (input[i >> 1u] >> (16u * (i & 1u))) & 0xffffu;
  }
  return (params.fill & 0xffu) | ((params.fill >> 24u) << 8u);
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = gid.x;
  let pixels = params.dst_w * params.dst_h;
  if (w >= (pixels + 1u) / 2u) {
    return;
  }
  var out = pixel(2u * w);
  if (2u * w + 1u < pixels) { out = out | pixel(2u * w + 1u) << 16u; }
  output[w] = out;
}
