//! splice convolution.wgsl
//! splice transport_main.wgsl
//! splice gpu_modes.wgsl

// On transport words: the border is copied; "I" words take the exact
// fused sums of their signed samples, saturated; byte modes filter R, G and
// B for the colour modes and byte 3 for LA, RGBA and CMYK (else 255).
fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

// The numerators of the rational path's weights, made once a pixel for all
// its channels (`load_numerators`).
var<private> numerators: array<i32, AREA>;

fn load_numerators() {
  let df = f32(kp.rational_denominator);
  for (var t = 0u; t < AREA; t = t + 1u) { numerators[t] = i32(round(weight(t) * df)); }
}

// Channel i of the window words w[r * SIDE + c] (kernel row r, column c).
fn filter_lane(w: array<u32, AREA>, i: u32) -> u32 {
  let d = kp.rational_denominator;
  if (d == 0u) {
    var ss = f32(kp.offset_val) + 0.5;
    for (var r = 0u; r < SIDE; r = r + 1u) {
      var s: array<f32, SIDE>;
      for (var c = 0u; c < SIDE; c = c + 1u) { s[c] = f32(lane(w[r * SIDE + c], i)); }
      ss = ss + row_sum(r, s, false);
    }
    return byte_of(ss);
  }
  var sum = 0i;
  for (var t = 0u; t < AREA; t = t + 1u) {
    sum = sum + i32(lane(w[t], i)) * numerators[t];
  }
  let di = i32(d);
  let doubled = 2i * sum + 2i * kp.offset_val * di + di;
  if (doubled <= 0i) { return 0u; }
  if (doubled >= 255i * 2i * di) { return 255u; }
  return u32(doubled / (2i * di));
}

fn filter_pixel(x: u32, y: u32) -> u32 {
  load_kernel();
  let width = kp.width;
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
  let mode = kp.mode;
  if (mode == MODE_I) {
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
  if (kp.rational_denominator != 0u) {
    load_numerators();
  }
  let centre = input[idx];
  var v = vec4<u32>(0u, lane(centre, 1u), lane(centre, 2u), 255u);
  // The filtered channels as a loop whose count every pixel shares: a
  // software device may run a branch's channel for every pixel unless it
  // proves that none takes it, but ends a shared loop at its count.
  let fourth = mode_has_alpha(mode) || mode == MODE_CMYK;
  let count = select(3u, 1u, mode_is_grey(mode)) + select(0u, 1u, fourth);
  for (var k = 0u; k < count; k = k + 1u) {
    let i = select(k, 3u, fourth && k + 1u == count);
    v[i] = filter_lane(w, i);
  }
  return v.x | (v.y << 8u) | (v.z << 16u) | (v.w << 24u);
}
