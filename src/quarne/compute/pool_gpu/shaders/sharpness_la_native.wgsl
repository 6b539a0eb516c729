// Sharpness on packed LA input, one pixel per invocation: grey sharpened,
// alpha kept, written as the transport word (L, L, L, A).

//! splice sharpen.wgsl
//! splice packed_la.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  let l = sharpen(x, y, 0u);
  output[y * params.width + x] = l | (l << 8u) | (l << 16u) | (sample_xy(x, y, 1u) << 24u);
}
