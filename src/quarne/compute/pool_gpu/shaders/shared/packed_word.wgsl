// Packed L or LA: the layout's CHANNELS bytes a pixel, whole pixels a word.
const PER_WORD: u32 = 4u / CHANNELS;

// Output word `word` of the packed layout, each channel of its pixels the
// shader's pixel_value; bytes past the image are 0.
fn packed_word(word: u32) -> u32 {
  let pixels = params.width * params.height;
  var out = 0u;
  for (var j = 0u; j < PER_WORD; j = j + 1u) {
    let i = PER_WORD * word + j;
    if (i < pixels) {
      let x = i % params.width;
      let y = i / params.width;
      for (var ch = 0u; ch < CHANNELS; ch = ch + 1u) {
        out = out | (pixel_value(x, y, ch) << (8u * (CHANNELS * j + ch)));
      }
    }
  }
  return out;
}
