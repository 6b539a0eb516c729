// Direct two-dimensional Gaussian over the clamped square window, weights
// exp(-(dx^2 + dy^2) / (2 sigma^2)) normalised by their sum. Batches blur
// with the separable box passes instead; this is the operation's own entry.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  sigma: f32,
}

//! splice word_io.wgsl

//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let height = params.height;
  let sigma = params.sigma;
  var radius = 0i;
  if (sigma > 0.0) {
    let bound = min(max(width, height), 64u);
    if (sigma >= f32(bound) / 3.0) {
      radius = i32(bound);
    } else {
      radius = i32(ceil(3.0 * sigma));
    }
  }
  var acc = vec4<f32>(0.0);
  var total = 0.0;
  for (var dy = -radius; dy <= radius; dy = dy + 1) {
    let cy = u32(clamp(i32(y) + dy, 0i, i32(height) - 1i));
    for (var dx = -radius; dx <= radius; dx = dx + 1) {
      let cx = u32(clamp(i32(x) + dx, 0i, i32(width) - 1i));
      var wgt = 1.0;
      if (radius > 0i) {
        wgt = exp(-f32(dx * dx + dy * dy) / (2.0 * sigma * sigma));
      }
      acc = acc + wgt * vec4<f32>(lanes(input[cy * width + cx]));
      total = total + wgt;
    }
  }
  let v = vec4<u32>(clamp(acc / total + 0.5, vec4<f32>(0.0), vec4<f32>(255.0)));
  let centre = input[y * width + x];
  return merge_lanes(v, centre, centre >> 24u);
}
