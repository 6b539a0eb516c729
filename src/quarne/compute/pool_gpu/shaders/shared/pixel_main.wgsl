// ==== one invocation a pixel ==================================================
// 16 × 16 workgroups over width × height; invocations past the image return.
// The splicing shader defines shade(gid, i) for pixel i = y × width + x.
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  shade(gid, gid.y * params.width + gid.x);
}
