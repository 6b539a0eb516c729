// Colorize: each grey sample picks one of 256 host-built RGB words (255 in
// byte 3). With packed_luma set the input holds four grey samples a word.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  packed_luma: u32,
}

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32, 256>;

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  var l = 0u;
  if (params.packed_luma != 0u) {
    l = (input[i / 4u] >> (8u * (i % 4u))) & 0xffu;
  } else {
    l = input[i] & 0xffu;
  }
  output[i] = lut[l];
}
