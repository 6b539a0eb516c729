// Rotate by an angle with bilinear interpolation in single precision:
// output (x, y) maps to the source through cos and sin about the two
// centres; positions outside the source take the fill word unchanged.
// G and B are interpolated for colour modes and 0 otherwise; byte 3 for LA
// and RGBA, else 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  cos_theta: f32,
  sin_theta: f32,
  fill: u32,
  expand: u32,
  dst_w: u32,
  dst_h: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn channel(w: u32, c: u32) -> f32 {
  return f32((w >> (8u * c)) & 0xffu);
}

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  let o = y * params.dst_w + x;
  let fw = f32(params.width);
  let fh = f32(params.height);
  let dx = f32(x) - f32(params.dst_w) * 0.5;
  let dy = f32(y) - f32(params.dst_h) * 0.5;
  let sx = params.cos_theta * dx + params.sin_theta * dy + fw * 0.5;
  let sy = -params.sin_theta * dx + params.cos_theta * dy + fh * 0.5;
  if (!(sx >= 0.0 && sx < fw && sy >= 0.0 && sy < fh)) {
    output[o] = params.fill;
    return;
  }
  let px = clamp(sx, 0.0, fw - 1.0);
  let py = clamp(sy, 0.0, fh - 1.0);
  let x0 = u32(floor(px));
  let y0 = u32(floor(py));
  let x1 = min(x0 + 1u, params.width - 1u);
  let y1 = min(y0 + 1u, params.height - 1u);
  let fx = px - f32(x0);
  let fy = py - f32(y0);
  let p00 = input[y0 * params.width + x0];
  let p10 = input[y0 * params.width + x1];
  let p01 = input[y1 * params.width + x0];
  let p11 = input[y1 * params.width + x1];
  var out = 0u;
  for (var c = 0u; c < 4u; c = c + 1u) {
    let top = channel(p00, c) + (channel(p10, c) - channel(p00, c)) * fx;
    let bottom = channel(p01, c) + (channel(p11, c) - channel(p01, c)) * fx;
    let v = u32(clamp(top + (bottom - top) * fy, 0.0, 255.0));
    out = out | (v << (8u * c));
  }
  if (mode_is_grey(params.mode)) { out = out & 0xff0000ffu; }
  if (!mode_has_alpha(params.mode)) { out = out | 0xff000000u; }
  output[o] = out;
}
