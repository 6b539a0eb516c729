// Equalize through a table of plain values: R, G and B take the whole table
// word lut[v]; alpha is kept.
//! splice plain_params.wgsl

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32>;

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let r = lut[w & 0xffu] & 0xffu;
  let g = lut[(w >> 8u) & 0xffu] & 0xffu;
  let b = lut[(w >> 16u) & 0xffu] & 0xffu;
  output[i] = r | (g << 8u) | (b << 16u) | (w & 0xff000000u);
}
