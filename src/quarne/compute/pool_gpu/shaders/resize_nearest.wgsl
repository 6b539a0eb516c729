// Nearest resize without a coefficient table: output (x, y) copies source
// (floor((x + 0.5) × width / dst_w), likewise y), each clamped to the
// source, in f32. G and B are kept for colour modes (else 0), byte 3 for
// alpha modes (else 255) and for the four-byte modes from CMYK on.
struct Params {
//! splice resample_size.wgsl
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn source_index(o: u32, size: u32, dst: u32) -> u32 {
  let c = (f32(o) + 0.5) * f32(size) / f32(dst);
  return u32(clamp(floor(c), 0.0, f32(size - 1u)));
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h || params.width == 0u || params.height == 0u) {
    return;
  }
  let sx = source_index(x, params.width, params.dst_w);
  let sy = source_index(y, params.height, params.dst_h);
  let w = input[sy * params.width + sx];
  let mode = params.mode;
  var out = w & 0xffu;
  if (!mode_is_grey(mode)) { out = out | (w & 0x00ffff00u); }
  if (mode_has_alpha(mode) || mode >= MODE_CMYK) { out = out | (w & 0xff000000u); }
  else { out = out | 0xff000000u; }
  output[y * params.dst_w + x] = out;
}
