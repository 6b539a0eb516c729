// ==== one output word of a byte paste =======================================
// The splicing shader says what byte i of bpp-byte pixels becomes in
// pasted_byte.
//! splice paste_source.wgsl

// Output word w; lanes past the last byte stay 0.
fn pasted_word(w: u32, bpp: u32) -> u32 {
  let bytes = params.destination_pixels * bpp;
  var word = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let i = 4u * w + lane;
    if (i >= bytes) {
      break;
    }
    word = word | (pasted_byte(i, bpp) << (8u * lane));
  }
  return word;
}
