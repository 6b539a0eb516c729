//! splice gpu_modes.wgsl

// One invocation per pixel of transport words (four bytes a pixel), each the
// shader's filter_pixel.
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  output[gid.y * params.width + gid.x] = filter_pixel(gid.x, gid.y);
}

fn lanes(w: u32) -> vec4<u32> {
  return vec4<u32>(w & 0xffu, (w >> 8u) & 0xffu, (w >> 16u) & 0xffu, w >> 24u);
}

// The filtered lanes v over the centre word: R always, G and B for the
// colour modes, byte 3 for the alpha modes, else other_alpha.
fn merge_lanes(v: vec4<u32>, centre: u32, other_alpha: u32) -> u32 {
  let mode = params.mode;
  var g = (centre >> 8u) & 0xffu;
  var b = (centre >> 16u) & 0xffu;
  var a = other_alpha;
  if (!mode_is_grey(mode)) {
    g = v.y;
    b = v.z;
  }
  if (mode_has_alpha(mode)) {
    a = v.w;
  }
  return v.x | (g << 8u) | (b << 16u) | (a << 24u);
}
