// ==== typed output words of integer samples ==================================
// "I" and 16-bit grey windows: their markers (11 and 10) are exact sums,
// and the float roads' arithmetic is left out.
//! splice exact_typed_arith.wgsl

// As typed_window_word of typed_words.wgsl for the markers of these modes.
fn typed_window_word(start: u32, stride: u32, count: u32, base: u32, own: u32, same_size: bool,
                     horizontal: bool) -> u32 {
  let marker = typed_marker();
  if (marker != 10u && marker != 11u) { return input[start]; }
  if (same_size) { return input[own]; }
  return exact_word(marker, start, stride, count, base);
}
