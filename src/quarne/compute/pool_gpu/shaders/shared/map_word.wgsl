// ==== one function per channel over transport words ==========================
// R, and G and B unless the mode is grey (whose copies are kept), become
// map_channel(v, c) of the splicing shader, c the channel's byte; byte 3
// too where its maps_byte3(mode) holds, else 255. A shader with a table
// declares it at binding 3 after this piece.
//! splice plain_params.wgsl

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let r = map_channel(w & 0xffu, 0u);
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (!mode_is_grey(params.mode)) {
    g = map_channel(g, 1u);
    b = map_channel(b, 2u);
  }
  if (maps_byte3(params.mode)) { a = map_channel(w >> 24u, 3u); }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
