// Invert: every processed sample becomes 255 - v; alpha (LA, RGBA) is
// inverted with the colour bands.
//! splice map_word.wgsl

fn map_channel(v: u32, c: u32) -> u32 {
  return 255u - v;
}

fn maps_byte3(mode: u32) -> bool {
  return mode_has_alpha(mode);
}
