// Brightness: bytes 0 to 2 become min(v × factor_int / 1000, 255),
// truncating, in every mode (grey transports carry equal bytes). Byte 3 is
// scaled too for CMYK, copied for LA and RGBA, and 255 otherwise.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor_int: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn scale(v: u32) -> u32 {
  // Any factor of 256,000 or more saturates every nonzero sample, so the
  // product is formed with at most that factor and cannot wrap.
  return min(v * min(params.factor_int, 256000u) / 1000u, 255u);
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  var a = 255u;
  if (params.mode == MODE_CMYK) {
    a = scale(w >> 24u);
  } else if (mode_has_alpha(params.mode)) {
    a = w >> 24u;
  }
  output[i] = scale(w & 0xffu) | (scale((w >> 8u) & 0xffu) << 8u) |
              (scale((w >> 16u) & 0xffu) << 16u) | (a << 24u);
}
