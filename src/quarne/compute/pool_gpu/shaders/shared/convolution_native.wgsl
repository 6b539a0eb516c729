//! splice convolution.wgsl
//! splice transport_main.wgsl
//! splice gpu_modes.wgsl

// On transport words: the border is copied; "I" words take the exact
// fused sums of their signed samples, saturated; byte modes filter R, G and
// B for the colour modes and byte 3 for LA, RGBA and CMYK (else 255).
fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

// Channel i of the window words w[r * SIDE + c] (kernel row r, column c).
fn filter_lane(w: array<u32, AREA>, i: u32) -> u32 {
  let d = params.rational_denominator;
  if (d == 0u) {
    var ss = f32(params.offset_val) + 0.5;
    for (var r = 0u; r < SIDE; r = r + 1u) {
      var s: array<f32, SIDE>;
      for (var c = 0u; c < SIDE; c = c + 1u) { s[c] = f32(lane(w[r * SIDE + c], i)); }
      ss = ss + row_sum(r, s, false);
    }
    return byte_of(ss);
  }
  let df = f32(d);
  var sum = 0i;
  for (var t = 0u; t < AREA; t = t + 1u) {
    sum = sum + i32(lane(w[t], i)) * i32(round(weight(t) * df));
  }
  let di = i32(d);
  let doubled = 2i * sum + 2i * params.offset_val * di + di;
  if (doubled <= 0i) { return 0u; }
  if (doubled >= 255i * 2i * di) { return 255u; }
  return u32(doubled / (2i * di));
}

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let idx = y * width + x;
  if (in_border(x, y)) {
    return input[idx];
  }
  var w: array<u32, AREA>;
  for (var r = 0u; r < SIDE; r = r + 1u) {
    let row = (y + HALF - r) * width;
    for (var c = 0u; c < SIDE; c = c + 1u) {
      w[r * SIDE + c] = input[row + x + c - HALF];
    }
  }
  let mode = params.mode;
  if (mode == MODE_I) {
    var value = f32(params.offset_val) + 0.5;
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
  let centre = input[idx];
  let r = filter_lane(w, 0u);
  var g = lane(centre, 1u);
  var b = lane(centre, 2u);
  var a = 255u;
  if (!mode_is_grey(mode)) {
    g = filter_lane(w, 1u);
    b = filter_lane(w, 2u);
  }
  if (mode_has_alpha(mode) || mode == MODE_CMYK) {
    a = filter_lane(w, 3u);
  }
  return r | (g << 8u) | (b << 16u) | (a << 24u);
}
