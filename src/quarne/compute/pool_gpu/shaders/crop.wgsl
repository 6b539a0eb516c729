// Crop: the dst_w × dst_h output reads source (left + x, top + y); pixels
// past the source's right or bottom edge are 0. G and B are kept for colour
// modes and 0 otherwise; byte 3 is kept for alpha and whole-word modes and
// 255 otherwise.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  left: u32,
  top: u32,
  dst_w: u32,
  dst_h: u32,
}

//! splice word_io.wgsl

//! splice word_bytes.wgsl

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  let o = y * params.dst_w + x;
  // The extent tests come before any addition, so no coordinate wraps.
  if (params.left > params.width || params.top > params.height ||
      x >= params.width - params.left || y >= params.height - params.top) {
    output[o] = 0u;
    return;
  }
  output[o] = channel_rules(input[(params.top + y) * params.width + params.left + x], params.mode);
}
