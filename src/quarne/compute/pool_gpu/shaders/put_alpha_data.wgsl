// PutAlphaData: every pixel takes its alpha from byte 0 of the mask word; the
// `second` buffer is not read.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  _unused: u32,
  source_mode: u32,
}

//! splice masked_pair.wgsl

//! splice put_alpha_words.wgsl

fn alpha_of(i: u32) -> u32 { return mask[i] & 0xffu; }
