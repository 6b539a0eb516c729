// Duplicate: a copy of the input. Byte 3 is kept where it is a sample or
// part of a whole-word sample and is 255 otherwise. In MODE_BYTES (four stored
// bytes) words are copied unchanged up to the valid word count, stored_words.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  stored_words: u32,
}

//! splice word_io.wgsl

//! splice word_bytes.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (params.mode == MODE_BYTES) {
    if (i >= params.stored_words) {
      return;
    }
    output[i] = input[i];
    return;
  }
  let w = input[i];
  if (mode_keeps_byte3(params.mode)) {
    output[i] = w;
  } else {
    output[i] = (w & 0x00ffffffu) | 0xff000000u;
  }
}
