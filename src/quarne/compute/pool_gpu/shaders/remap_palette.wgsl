// RemapPalette: each index sample is looked up in the operation's 256-entry
// map. G and B are remapped for colour modes and 0 otherwise; alpha (LA,
// RGBA) is copied, byte 3 of the other modes is 255.
//! splice plain_params.wgsl

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32, 256>;

//! splice gpu_modes.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let r = lut[w & 0xffu] & 0xffu;
  var g = 0u;
  var b = 0u;
  var a = 255u;
  if (!mode_is_grey(params.mode)) {
    g = lut[(w >> 8u) & 0xffu] & 0xffu;
    b = lut[(w >> 16u) & 0xffu] & 0xffu;
  }
  if (mode_has_alpha(params.mode)) { a = w >> 24u; }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
