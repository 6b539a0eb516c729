// Sharpness on packed RGB input, one pixel per invocation, written as the
// transport word (R, G, B, 255).

//! splice sharpen.wgsl
//! splice packed_rgb.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  output[y * params.width + x] = sharpen(x, y, 0u) | (sharpen(x, y, 1u) << 8u) |
                                 (sharpen(x, y, 2u) << 16u) | 0xff000000u;
}
