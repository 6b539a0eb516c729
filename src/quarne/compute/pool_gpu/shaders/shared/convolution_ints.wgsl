// "I" words: the exact fused sums of their signed samples, saturated.
fn int_window_pixel(w: array<u32, AREA>) -> u32 {
  var value = f32(kp.offset_val) + 0.5;
  for (var r = 0u; r < SIDE; r = r + 1u) {
    var s: array<f32, SIDE>;
    for (var c = 0u; c < SIDE; c = c + 1u) { s[c] = f32(bitcast<i32>(w[r * SIDE + c])); }
    value = value + row_sum(r, s, true);
  }
  var out = 0i;
  if (!(value > 0.0)) {
    out = 0i;
  } else if (value >= 2147483647.0) {
    out = 2147483647i;
  } else {
    out = i32(value);
  }
  return bitcast<u32>(out);
}
