// ==== one byte function over transport words =================================
// R, and G and B unless the mode is grey (whose copies are kept), go through
// the splicing shader's map_sample; alpha (LA, RGBA) is copied and byte 3 of
// the other modes is 255. In the stored-bytes mode all four bytes of a word
// go through it, up to the valid word count.
//! splice gpu_modes.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  if (params.mode == MODE_BYTES) {
    if (i >= params.word_count) {
      return;
    }
    output[i] = map_sample(w & 0xffu) | (map_sample((w >> 8u) & 0xffu) << 8u) |
                (map_sample((w >> 16u) & 0xffu) << 16u) | (map_sample(w >> 24u) << 24u);
    return;
  }
  let r = map_sample(w & 0xffu);
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (!mode_is_grey(params.mode)) {
    g = map_sample(g);
    b = map_sample(b);
  }
  if (mode_has_alpha(params.mode)) { a = w >> 24u; }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
