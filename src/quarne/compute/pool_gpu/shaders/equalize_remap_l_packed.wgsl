// Lookup remap of packed L: each of the four bytes of a word goes through
// byte 0 of its table entry; (width × height + 3) / 4 words.
//! splice plain_params.wgsl

//! splice lut_luma_packed.wgsl

fn lut_words() -> u32 {
  return (params.width * params.height + 3u) / 4u;
}
