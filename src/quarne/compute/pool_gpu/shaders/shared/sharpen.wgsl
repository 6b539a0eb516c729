// Sharpness of one channel over the layout's `sample_xy`.

//! splice sharpness_params.wgsl

// The smoothed sample (8 neighbours + 5 x centre, over 13, halves up)
// blended with the sample in integers by factor thousandths; k = 1000, the
// border ring and images under 3x3 keep the sample.
fn sharpen(x: u32, y: u32, ch: u32) -> u32 {
  let centre = i32(sample_xy(x, y, ch));
  let k = i32(params.factor);
  if (k == 1000i || params.width < 3u || params.height < 3u || x == 0u || y == 0u ||
      x + 1u >= params.width || y + 1u >= params.height) {
    return u32(centre);
  }
  var weighted = 4i * centre;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      weighted = weighted + i32(sample_xy(x + dx - 1u, y + dy - 1u, ch));
    }
  }
  let smoothed = (2i * weighted + 13i) / 26i;
  return u32(clamp((smoothed * (1000i - k) + centre * k) / 1000i, 0i, 255i));
}
