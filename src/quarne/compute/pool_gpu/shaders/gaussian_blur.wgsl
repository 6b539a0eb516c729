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

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn lanes(w: u32) -> vec4<f32> {
  return vec4<f32>(f32(w & 0xffu), f32((w >> 8u) & 0xffu), f32((w >> 16u) & 0xffu),
                   f32(w >> 24u));
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let width = params.width;
  let height = params.height;
  if (x >= width || y >= height) {
    return;
  }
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
      acc = acc + wgt * lanes(input[cy * width + cx]);
      total = total + wgt;
    }
  }
  let v = vec4<u32>(clamp(acc / total + 0.5, vec4<f32>(0.0), vec4<f32>(255.0)));
  let centre = input[y * width + x];
  let mode = params.mode;
  var g = (centre >> 8u) & 0xffu;
  var b = (centre >> 16u) & 0xffu;
  var a = centre >> 24u;
  if (mode >= 2u) {
    g = v.y;
    b = v.z;
  }
  if (mode == 1u || mode == 3u) {
    a = v.w;
  }
  output[y * width + x] = v.x | (g << 8u) | (b << 16u) | (a << 24u);
}
