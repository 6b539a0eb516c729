// A uniform alpha on the stored bytes of an "LA" or "PA" image: bytes 1 and
// 3 of every word (the alphas of its two pixels) become `alpha`; the grey or
// palette-index bytes are kept.
struct Params {
  columns: u32,
  rows: u32,
  mode: u32,
  words: u32,
  alpha: u32,
}

//! splice word_io.wgsl

//! splice stored_word_main.wgsl

fn shade_word(i: u32) {
  let a = params.alpha & 0xffu;
  output[i] = (input[i] & 0x00ff00ffu) | (a << 8u) | (a << 24u);
}
