// PutAlpha: every pixel takes the alpha `alpha`.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  alpha: u32,
  source_mode: u32,
}

//! splice word_io.wgsl

//! splice put_alpha_words.wgsl

fn alpha_of(i: u32) -> u32 { return params.alpha & 0xffu; }
