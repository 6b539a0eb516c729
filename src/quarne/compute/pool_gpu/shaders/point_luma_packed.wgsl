// Eval of packed L: each of the four bytes of a word goes through byte 0 of
// its table entry. The header is (word_count, 1, 0, 0).
struct Params {
  word_count: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

//! splice lut_luma_packed.wgsl

fn lut_words() -> u32 {
  return params.word_count;
}
