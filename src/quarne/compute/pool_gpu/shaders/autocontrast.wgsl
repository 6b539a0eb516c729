// Autocontrast in the transport: each active channel c becomes
// clamp(trunc(c × scale + offset + 0.5), 0, 255) in single precision; alpha
// is kept.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  scale_bits: u32,
  offset_bits: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn stretch(c: u32) -> u32 {
  let scale = bitcast<f32>(params.scale_bits);
  let offset = bitcast<f32>(params.offset_bits);
  let v = trunc(f32(c) * scale + offset + 0.5);
  return u32(clamp(v, 0.0, 255.0));
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  var out = (w & 0xffffff00u) | stretch(w & 0xffu);
  if (!mode_is_grey(params.mode)) {
    out = (out & 0xff0000ffu) | (stretch((w >> 8u) & 0xffu) << 8u) |
          (stretch((w >> 16u) & 0xffu) << 16u);
  }
  output[i] = out;
}
