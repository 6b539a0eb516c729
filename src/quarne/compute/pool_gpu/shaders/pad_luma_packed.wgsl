// Pad placement on packed grey samples: output word w holds canvas pixels
// 4w to 4w + 3 in flattened order, first pixel in the low byte, so a word may
// span two rows. The resized image is packed the same way, resized_w samples
// a row with no gap between rows. Lanes past the canvas stay 0.
//! splice pad_canvas.wgsl

// The sample at canvas position p (p < dst_w × dst_h).
fn lane(p: u32) -> u32 {
  let x = p % params.dst_w;
  let y = p / params.dst_w;
  let i = placed_index(x, y);
  if (i != NOT_PLACED) {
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
