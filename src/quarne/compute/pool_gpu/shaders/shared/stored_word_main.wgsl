// ==== one invocation a stored word ============================================
// 16 × 16 workgroups over a columns × rows grid of the image's stored words;
// invocations at or past `words` return. The splicing shader defines
// shade_word(i) for word i = y × columns + x.
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.columns || gid.y >= params.rows) {
    return;
  }
  let i = gid.y * params.columns + gid.x;
  if (i >= params.words) {
    return;
  }
  shade_word(i);
}
