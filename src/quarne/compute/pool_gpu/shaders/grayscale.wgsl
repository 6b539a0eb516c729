// Grayscale to packed L: each output word holds the luma of four pixels,
// lanes past the last pixel 0. input_layout selects the input: 0 transport
// words (CMYK converted to RGB first), 1 native RGB triples, 2 native YCbCr
// triples (the Y byte as it stands).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  input_layout: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

//! splice luma_ink.wgsl

//! splice input_byte.wgsl

fn grey_of(p: u32) -> u32 {
  if (params.input_layout == 1u) {
    return luma(byte_at(3u * p), byte_at(3u * p + 1u), byte_at(3u * p + 2u));
  }
  if (params.input_layout == 2u) {
    return byte_at(3u * p);
  }
  let w = input[p];
  var r = w & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  if (params.mode == MODE_CMYK) {
    let k = w >> 24u;
    r = ink_rgb(r, k);
    g = ink_rgb(g, k);
    b = ink_rgb(b, k);
  }
  return luma(r, g, b);
}

//! splice byte_words_main.wgsl

fn byte_count() -> u32 { return params.width * params.height; }

fn byte_value(p: u32) -> u32 { return grey_of(p); }
