//! splice quad_grid.wgsl

// Four pixels per invocation, each channel the shader's pixel_value, written
// as the three words that hold their twelve bytes.
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let group = quad_index(gid, groups);
  if (group == NO_QUAD) {
    return;
  }
  let pixels = params.width * params.height;
  var bytes: array<u32, 12>;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let i = 4u * group + j;
    for (var ch = 0u; ch < 3u; ch = ch + 1u) {
      if (i < pixels) {
        bytes[3u * j + ch] = pixel_value(i % params.width, i / params.width, ch);
      }
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let w = 3u * group + k;
    if (w < words) {
      output[w] = bytes[4u * k] | (bytes[4u * k + 1u] << 8u) | (bytes[4u * k + 2u] << 16u) |
                  (bytes[4u * k + 3u] << 24u);
    }
  }
}
