// The entry point of shaders that write a run of bytes four to a word:
// output word w holds bytes 4w to 4w + 3 of byte_count(), the first in the
// low byte, lanes past the end 0. The shader defines byte_count() and
// byte_value(b).
@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = gid.x + gid.y * groups.x * 64u;
  let total = byte_count();
  if (w >= (total + 3u) / 4u) {
    return;
  }
  var packed = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let b = 4u * w + k;
    if (b < total) { packed = packed | (byte_value(b) << (8u * k)); }
  }
  output[w] = packed;
}
