// One horizontal box pass: every whole-window sample weighs weight, the two
// samples just outside the window weigh edge_weight (24-bit fixed point),
// coordinates clamped to the image. The product sum is rounded to a byte
// exactly in 32-bit words by splitting both weights into 12-bit halves.
// The grid may be smaller than the image: each invocation strides over it.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  radius_x: u32,
  weight_x: u32,
  edge_weight_x: u32,
  radius_y: u32,
  weight_y: u32,
  edge_weight_y: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

fn blend(sum: u32, edge: u32, weight: u32, edge_weight: u32) -> u32 {
  let high = sum * (weight >> 12u) + edge * (edge_weight >> 12u);
  let low = sum * (weight & 4095u) + edge * (edge_weight & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
}

fn at(x: i32, y: u32) -> u32 {
  return input[y * params.width + u32(clamp(x, 0i, i32(params.width) - 1i))];
}

fn blur_pixel(x: u32, y: u32) -> u32 {
  let r = min(params.radius_x, 64u);
  let weight = params.weight_x;
  let edge_weight = params.edge_weight_x;
  let centre = input[y * params.width + x];
  if (r == 0u && edge_weight == 0u) { return centre; }
  var sum = vec4<u32>(0u);
  let xi = i32(x);
  let ri = i32(r);
  for (var d = -ri; d <= ri; d = d + 1) {
    let w = at(xi + d, y);
    sum = sum + vec4<u32>(lane(w, 0u), lane(w, 1u), lane(w, 2u), lane(w, 3u));
  }
  let e0 = at(xi - ri - 1, y);
  let e1 = at(xi + ri + 1, y);
  let edge = vec4<u32>(lane(e0, 0u) + lane(e1, 0u), lane(e0, 1u) + lane(e1, 1u),
                       lane(e0, 2u) + lane(e1, 2u), lane(e0, 3u) + lane(e1, 3u));
  let mode = params.mode;
  let rr = blend(sum.x, edge.x, weight, edge_weight);
  var g = lane(centre, 1u);
  var b = lane(centre, 2u);
  var a = lane(centre, 3u);
  if (mode >= 2u) {
    g = blend(sum.y, edge.y, weight, edge_weight);
    b = blend(sum.z, edge.z, weight, edge_weight);
  }
  if (mode == 1u || mode == 3u) {
    a = blend(sum.w, edge.w, weight, edge_weight);
  }
  return rr | (g << 8u) | (b << 16u) | (a << 24u);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let stride_x = groups.x * 16u;
  let stride_y = groups.y * 16u;
  for (var y = gid.y; y < params.height; y = y + stride_y) {
    for (var x = gid.x; x < params.width; x = x + stride_x) {
      output[y * params.width + x] = blur_pixel(x, y);
    }
  }
}
