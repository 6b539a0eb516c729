// The byte modes: R, G and B filtered for the colour modes and byte 3 for
// LA, RGBA and CMYK (else 255).
fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

// The rational denominator word, or 0 (the float path) in a shader whose
// READS_DENOMINATOR is false: the host writes 0, and the software device
// then builds no rational path.
fn denominator() -> u32 { return select(0u, kp.rational_denominator, READS_DENOMINATOR); }

// The numerators of the rational path's weights, made once a pixel for all
// its channels (`load_numerators`).
var<private> numerators: array<i32, AREA>;

fn load_numerators() {
  let df = f32(denominator());
  for (var t = 0u; t < AREA; t = t + 1u) { numerators[t] = i32(round(weight(t) * df)); }
}

// Channel i of the window words.
fn filter_lane(w: array<u32, AREA>, i: u32) -> u32 {
  let d = denominator();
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

fn byte_window_pixel(w: array<u32, AREA>, centre: u32) -> u32 {
  let mode = kp.mode;
  if (denominator() != 0u) {
    load_numerators();
  }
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
