// Vertical pass of an "RGBX" Pad fused with its placement: the intermediate
// of resized_w columns is filtered straight onto the dst_w × dst_h canvas at
// (offset_x, offset_y), and every canvas pixel outside the resized window
// takes `fill`. All four bytes are filtered alike and nothing is
// premultiplied: the fourth byte is padding, not alpha. The coefficient
// table holds (ymin, count, offset) per resized row, then the weights from
// word 3 × resized_h.
//! splice pad_canvas.wgsl
@group(0) @binding(3) var<storage, read> coeffs: array<i32>;

const HALF: i32 = 2097152;

fn filter_byte(x: u32, y: u32, b: u32) -> u32 {
  let ymin = u32(coeffs[3u * y]);
  let count = u32(coeffs[3u * y + 1u]);
  let base = 3u * params.resized_h + u32(coeffs[3u * y + 2u]);
  var sum = 0i;
  for (var t = 0u; t < count; t = t + 1u) {
    let s = (input[(ymin + t) * params.resized_w + x] >> (8u * b)) & 0xffu;
    sum = sum + i32(s) * coeffs[base + t];
  }
  return u32(clamp((sum + HALF) >> 22u, 0i, 255i));
}

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  // Differences are taken only once the offsets are passed, so none wraps.
  if (x < params.offset_x || y < params.offset_y || x - params.offset_x >= params.resized_w ||
      y - params.offset_y >= params.resized_h) {
    output[y * params.dst_w + x] = params.fill;
    return;
  }
  let rx = x - params.offset_x;
  let ry = y - params.offset_y;
  var w = 0u;
  for (var b = 0u; b < 4u; b = b + 1u) { w = w | filter_byte(rx, ry, b) << (8u * b); }
  output[y * params.dst_w + x] = w;
}
