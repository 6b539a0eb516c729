// ==== Transform's transport words ============================================
// What both Transform shaders read and write: source pixels as transport
// words, the fill, and the bytes a mode keeps. The splicing shader's params
// name mode, layout and fill_color, and it binds the source as `input`.

//! splice transform_params.wgsl
//! splice word_bytes.wgsl

// Byte 3 is a band besides alpha, or part of a 32-bit sample.
fn has_fourth(mode: u32) -> bool {
  return mode == MODE_CMYK || mode == MODE_RGBX || mode == MODE_I || mode == MODE_F;
}

// R, G, B by the mode, then alpha (255 without) or the fourth byte.
fn by_mode_rules(r: u32, g: u32, b: u32, byte3: u32) -> u32 {
  let mode = params.mode;
  var out = r & 0xffu;
  if (mode_is_colour(mode)) {
    out = out | ((g & 0xffu) << 8u) | ((b & 0xffu) << 16u);
  }
  var top = 255u;
  if (mode_has_alpha(mode) || has_fourth(mode)) {
    top = byte3 & 0xffu;
  }
  return out | (top << 24u);
}

// Source pixel i as a transport word: packed grey (four samples a word),
// native RGB (three bytes a pixel) or one word a pixel.
fn source_word(i: u32) -> u32 {
  if (params.mode == MODE_L && (params.layout_word & 4u) != 0u) {
    let v = (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
    return v | (v << 8u) | (v << 16u) | 0xff000000u;
  }
  if (params.mode == MODE_RGB && (params.layout_word & 2u) != 0u) {
    var rgb = 0u;
    for (var k = 0u; k < 3u; k = k + 1u) {
      let at = 3u * i + k;
      rgb = rgb | (((input[at >> 2u] >> (8u * (at & 3u))) & 0xffu) << (8u * k));
    }
    return rgb | 0xff000000u;
  }
  return input[i];
}

// A transport word as the mode stores it: 16-bit and whole-word samples
// as they are, else by the rules above.
fn by_mode(w: u32) -> u32 {
  let mode = params.mode;
  if (mode == MODE_I16) {
    return w & 0xffffu;
  }
  if (mode == MODE_I || mode == MODE_F) {
    return w;
  }
  return by_mode_rules(w, w >> 8u, w >> 16u, w >> 24u);
}

fn fill_word() -> u32 { return by_mode(params.fill_color); }
