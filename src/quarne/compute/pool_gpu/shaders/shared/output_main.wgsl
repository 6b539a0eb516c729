// ==== one invocation an output pixel ==========================================
// 16 × 16 workgroups over the dst_w × dst_h output; invocations past it return.
// The splicing shader defines shade_output(x, y).
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.dst_w || gid.y >= params.dst_h) {
    return;
  }
  shade_output(gid.x, gid.y);
}
