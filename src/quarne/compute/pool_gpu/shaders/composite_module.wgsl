// CompositeModule: image a (`input`) over image b (`second`) through a mask,
// over b's grid. Outside a's size the output is b; inside, m is mask byte 0
// (byte 3 with `mask_alpha`) and R = (a·m + b·(255 - m) + 127) / 255. G and B
// blend when the mode has them, else copy the blended R; byte 3 blends for LA,
// RGBA and CMYK and is 255 otherwise.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  mask_alpha: u32,
  dst_width: u32,
  dst_height: u32,
}

//! splice masked_pair.wgsl

//! splice gpu_modes.wgsl

fn blend(s: u32, d: u32, m: u32) -> u32 {
  return (s * m + d * (255u - m) + 127u) / 255u;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.dst_width || gid.y >= params.dst_height) {
    return;
  }
  let o = gid.y * params.dst_width + gid.x;
  let b = second[o];
  if (gid.x >= params.width || gid.y >= params.height) {
    output[o] = b;
    return;
  }
  let i = gid.y * params.width + gid.x;
  let a = input[i];
  let mw = mask[i];
  let m = select(mw & 0xffu, mw >> 24u, params.mask_alpha == 1u);
  let r = blend(a & 0xffu, b & 0xffu, m);
  var g = r;
  var bl = r;
  var al = 255u;
  if (!mode_is_grey(params.mode)) {
    g = blend((a >> 8u) & 0xffu, (b >> 8u) & 0xffu, m);
    bl = blend((a >> 16u) & 0xffu, (b >> 16u) & 0xffu, m);
  }
  if (mode_has_byte3_band(params.mode)) {
    al = blend(a >> 24u, b >> 24u, m);
  }
  output[o] = r | (g << 8u) | (bl << 16u) | (al << 24u);
}
