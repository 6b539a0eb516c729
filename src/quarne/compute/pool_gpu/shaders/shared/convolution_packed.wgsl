//! splice convolution.wgsl

// The float path of channel ch at (x, y) over the packed layout's
// `sample_xy`; the border is copied and the rational denominator word is
// not read.
fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  load_kernel();
  if (in_border(x, y)) {
    return sample_xy(x, y, ch);
  }
  var ss = f32(kp.offset_val) + 0.5;
  for (var r = 0u; r < SIDE; r = r + 1u) {
    var s: array<f32, SIDE>;
    for (var c = 0u; c < SIDE; c = c + 1u) { s[c] = f32(sample_xy(x + c - HALF, y + HALF - r, ch)); }
    ss = ss + row_sum(r, s, false);
  }
  return byte_of(ss);
}
