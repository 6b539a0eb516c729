// Invert: alpha (LA, RGBA) is inverted with the colour bands.
//! splice invert_word.wgsl

fn inverts_byte3(mode: u32) -> bool {
  return mode_has_alpha(mode);
}
