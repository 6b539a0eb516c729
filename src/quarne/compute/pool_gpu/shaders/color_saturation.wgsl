// ColorSaturation: each colour byte moves from the pixel's luma by factor:
// Lerp(v, base) = trunc(clamp(fma(factor, v − base, base), 0, 255)) in single
// precision with one rounding. CMYK lerps the inks toward 0 and K toward
// 255 − the luma of the inks' RGB; grey modes pass their bytes through.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: f32,
}

//! splice factor_lerp.wgsl

//! splice luma_ink.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  var r = w & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (params.mode == MODE_CMYK) {
    let k = w >> 24u;
    let gray = luma(ink_rgb(r, k), ink_rgb(g, k), ink_rgb(b, k));
    output[i] = lerp(r, 0u) | (lerp(g, 0u) << 8u) | (lerp(b, 0u) << 16u) |
                (lerp(k, 255u - gray) << 24u);
    return;
  }
  if (!mode_is_grey(params.mode)) {
    let l = luma(r, g, b);
    r = lerp(r, l);
    g = lerp(g, l);
    b = lerp(b, l);
  }
  if (mode_has_alpha(params.mode)) { a = w >> 24u; }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
