//! splice box_pass.wgsl
//! splice gpu_modes.wgsl

// The pass on transport words: R always, G and B for the colour modes,
// byte 3 for the alpha modes, other bytes kept. The grid may be smaller
// than the image: each invocation strides over it.
fn lane(w: u32, i: u32) -> u32 { return (w >> (8u * i)) & 0xffu; }

fn at(x: i32, y: i32) -> u32 {
  let cx = u32(clamp(x, 0i, i32(params.width) - 1i));
  let cy = u32(clamp(y, 0i, i32(params.height) - 1i));
  return input[cy * params.width + cx];
}

fn blur_pixel(x: u32, y: u32) -> u32 {
  let p = axis_pass();
  let centre = input[y * params.width + x];
  if (p.radius == 0i && p.edge_weight == 0u) { return centre; }
  var sum = vec4<u32>(0u);
  let xi = i32(x);
  let yi = i32(y);
  for (var d = -p.radius; d <= p.radius; d = d + 1) {
    let w = at(xi + d * AXIS.x, yi + d * AXIS.y);
    sum = sum + vec4<u32>(lane(w, 0u), lane(w, 1u), lane(w, 2u), lane(w, 3u));
  }
  let e = p.radius + 1i;
  let e0 = at(xi - e * AXIS.x, yi - e * AXIS.y);
  let e1 = at(xi + e * AXIS.x, yi + e * AXIS.y);
  let edge = vec4<u32>(lane(e0, 0u) + lane(e1, 0u), lane(e0, 1u) + lane(e1, 1u),
                       lane(e0, 2u) + lane(e1, 2u), lane(e0, 3u) + lane(e1, 3u));
  let mode = params.mode;
  let rr = box_round(sum.x, edge.x, p);
  var g = lane(centre, 1u);
  var b = lane(centre, 2u);
  var a = lane(centre, 3u);
  if (!mode_is_grey(mode)) {
    g = box_round(sum.y, edge.y, p);
    b = box_round(sum.z, edge.z, p);
  }
  if (mode_has_alpha(mode)) {
    a = box_round(sum.w, edge.w, p);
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
