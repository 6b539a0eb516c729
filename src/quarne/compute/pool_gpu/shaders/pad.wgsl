// Pad placement: the resized_w × resized_h image placed at (offset_x,
// offset_y) on a dst_w × dst_h canvas of `fill`. Words of I and F images are
// kept whole; otherwise G and B are kept for colour modes (else 0) and byte 3
// for alpha and four-byte modes (else 255).
//! splice pad_canvas.wgsl

//! splice word_bytes.wgsl

fn normalise(w: u32, mode: u32) -> u32 {
  if (mode == MODE_I || mode == MODE_F) { return w; }
  var out = w & 0xffu;
  if (mode_is_colour(mode)) { out = out | (w & 0x00ffff00u); }
  if (mode_has_alpha(mode) || mode == MODE_CMYK || mode == MODE_RGBX) {
    out = out | (w & 0xff000000u);
  } else {
    out = out | 0xff000000u;
  }
  return out;
}

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  var w = params.fill;
  let i = placed_index(x, y);
  if (i != NOT_PLACED) {
    w = input[i];
  }
  output[y * params.dst_w + x] = normalise(w, params.mode);
}
