// Channel-op invert: alpha (LA, RGBA) and K (CMYK) are inverted with the
// colour bands.
//! splice invert_word.wgsl

fn inverts_byte3(mode: u32) -> bool {
  return mode_has_byte3_band(mode);
}
