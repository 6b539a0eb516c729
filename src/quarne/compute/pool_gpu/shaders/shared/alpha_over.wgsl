// ==== the source over the destination =======================================
//! splice gpu_modes.wgsl

fn mix_channel(coef1: u32, coef2: u32, s: u32, d: u32) -> u32 {
  let t = s * coef1 + d * coef2 + (128u << 7u);
  return (((t >> 8u) + t) >> 8u) >> 7u;
}

// The source word over the destination word in transport mode `mode`.
fn composite(s: u32, d: u32, mode: u32) -> u32 {
  let sa = s >> 24u;
  if (sa == 0u) {
    return d;
  }
  let da = d >> 24u;
  let blend = da * (255u - sa);
  let outa255 = sa * 255u + blend;
  let coef1 = sa * 255u * 255u * 128u / outa255;
  let coef2 = 255u * 128u - coef1;
  let r = mix_channel(coef1, coef2, s & 0xffu, d & 0xffu);
  var g = (d >> 8u) & 0xffu;
  var b = (d >> 16u) & 0xffu;
  var a = da;
  if (!mode_is_grey(mode)) {
    g = mix_channel(coef1, coef2, (s >> 8u) & 0xffu, g);
    b = mix_channel(coef1, coef2, (s >> 16u) & 0xffu, b);
  }
  if (mode_has_alpha(mode)) { a = (((outa255 + 128u) >> 8u) + (outa255 + 128u)) >> 8u; }
  return r | (g << 8u) | (b << 16u) | (a << 24u);
}
