// Contrast: C(v, m) = trunc(clamp(fma(factor, v − m, m), 0, 255)) in single
// precision with one rounding, m the image's rounded mean. For CMYK the
// inks use m = 0 and K uses 255 − m, and all four bytes are processed;
// otherwise G and B only for colour modes, alpha (LA, RGBA) copied and
// byte 3 of the other modes 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: f32,
  midpoint: u32,
}

//! splice factor_lerp.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let cmyk = params.mode == MODE_CMYK;
  let m = select(params.midpoint, 0u, cmyk);
  let r = lerp(w & 0xffu, m);
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (!mode_is_grey(params.mode)) {
    g = lerp(g, m);
    b = lerp(b, m);
  }
  if (cmyk) {
    a = lerp(w >> 24u, 255u - min(params.midpoint, 255u));
  } else if (mode_has_alpha(params.mode)) {
    a = w >> 24u;
  }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
