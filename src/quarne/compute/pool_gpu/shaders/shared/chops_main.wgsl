// ==== sample by sample =======================================================
// Each word of the result is combine(a, b) of the two images' samples: R
// always, G and B unless the mode is grey (whose copies of R are taken from
// the first image), byte 3 where the mode holds a band there (in the
// stored-bytes mode every byte) and 255 otherwise. The shader that splices
// this defines combine(a, b) on two bytes.
//! splice gpu_modes.wgsl

fn combine_word(a: u32, b: u32, mode: u32) -> u32 {
  let r = combine(a & 0xffu, b & 0xffu);
  var g = (a >> 8u) & 0xffu;
  var bl = (a >> 16u) & 0xffu;
  var al = 255u;
  if (!mode_is_grey(mode)) {
    g = combine(g, (b >> 8u) & 0xffu);
    bl = combine(bl, (b >> 16u) & 0xffu);
  }
  if (mode_has_byte3_band(mode)) { al = combine(a >> 24u, b >> 24u); }
  return r | (g << 8u) | (bl << 16u) | (al << 24u);
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (params.mode == MODE_BYTES && i >= params.word_count) {
    return;
  }
  output[i] = combine_word(input[i], second[i], params.mode);
}
