// ==== resampled fill ==========================================================
// Contain, Cover, Fit, Thumbnail and Scale: each output pixel samples the
// source where the splicing shader's sample_at says, in f32; source_ready
// says whether the params describe anything to sample. Params name width,
// height, mode, dst_w and dst_h.

//! splice word_io.wgsl

fn channel(w: u32, b: u32) -> f32 { return f32((w >> (8u * b)) & 0xffu); }

// Bilinear sample at source position (cx, cy): the four neighbours (the
// second clamped to the last column and row) weighted per byte, each byte
// rounded as trunc(clamp(v + 0.5, 0, 255)); G and B only for colour modes,
// alpha only for LA and RGBA (else 255).
fn bilinear(cx: f32, cy: f32) -> u32 {
  let fx0 = floor(cx);
  let fy0 = floor(cy);
  let fx = cx - fx0;
  let fy = cy - fy0;
  let last_x = i32(params.width) - 1;
  let last_y = i32(params.height) - 1;
  let x0 = u32(clamp(i32(fx0), 0, last_x));
  let x1 = u32(clamp(i32(fx0) + 1, 0, last_x));
  let y0 = u32(clamp(i32(fy0), 0, last_y));
  let y1 = u32(clamp(i32(fy0) + 1, 0, last_y));
  let p00 = input[y0 * params.width + x0];
  let p10 = input[y0 * params.width + x1];
  let p01 = input[y1 * params.width + x0];
  let p11 = input[y1 * params.width + x1];
  var out = 0u;
  for (var b = 0u; b < 4u; b = b + 1u) {
    let top = channel(p00, b) * (1.0 - fx) + channel(p10, b) * fx;
    let bottom = channel(p01, b) * (1.0 - fx) + channel(p11, b) * fx;
    let v = top * (1.0 - fy) + bottom * fy;
    out = out | u32(clamp(v + 0.5, 0.0, 255.0)) << (8u * b);
  }
  return mode_bytes(out);
}

//! splice gpu_modes.wgsl

fn mode_bytes(w: u32) -> u32 {
  let mode = params.mode;
  var out = w & 0xffu;
  if (!mode_is_grey(mode)) { out = out | (w & 0x00ffff00u); }
  if (mode_has_alpha(mode)) { out = out | (w & 0xff000000u); } else { out = out | 0xff000000u; }
  return out;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h || params.width == 0u || params.height == 0u ||
      !source_ready()) {
    return;
  }
  output[y * params.dst_w + x] = sample_at(x, y);
}
