// Sharpness: the 3x3 smoothing [1 1 1; 1 5 1; 1 1 1] / 13 rounded to a
// byte, blended with the input in integers by factor thousandths k:
// (smooth * (1000 - k) + input * k) / 1000, clamped to a byte. k = 1000,
// the outermost ring and images under 3x3 copy the input. R, G and B are
// always processed; byte 3 is the input's alpha for LA and RGBA, processed
// for CMYK and RGBX, and 255 otherwise.

//! splice sharpness_params.wgsl
//! splice transport_main.wgsl

fn signed_lanes(w: u32) -> vec4<i32> { return vec4<i32>(lanes(w)); }

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let height = params.height;
  let idx = y * width + x;
  let centre = input[idx];
  let k = i32(params.factor);
  if (k == 1000i || width < 3u || height < 3u || x == 0u || y == 0u || x == width - 1u ||
      y == height - 1u) {
    return centre;
  }
  var weighted = 4i * signed_lanes(centre);
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      weighted = weighted + signed_lanes(input[(y + dy - 1u) * width + x + dx - 1u]);
    }
  }
  let smoothed = (2i * weighted + 13i) / 26i;
  let v = clamp((smoothed * (1000i - k) + signed_lanes(centre) * k) / 1000i, vec4<i32>(0i),
                vec4<i32>(255i));
  let mode = params.mode;
  var a = 255u;
  if (mode_has_alpha(mode)) {
    a = centre >> 24u;
  } else if (mode == MODE_CMYK || mode == MODE_RGBX) {
    a = u32(v.w);
  }
  return u32(v.x) | (u32(v.y) << 8u) | (u32(v.z) << 16u) | (a << 24u);
}
