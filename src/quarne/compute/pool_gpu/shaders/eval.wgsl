// Eval: a point lookup of transport words, channel c of a sample v through
// byte c of lut[v]; alpha of LA and RGBA and K of CMYK are looked up too.
//! splice map_word.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32>;

fn map_channel(v: u32, c: u32) -> u32 {
  return (lut[v] >> (8u * c)) & 0xffu;
}

fn maps_byte3(mode: u32) -> bool {
  return mode_has_byte3_band(mode);
}
