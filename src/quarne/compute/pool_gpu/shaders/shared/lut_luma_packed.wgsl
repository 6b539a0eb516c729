// ==== a byte table over packed L ==============================================
// Each of the four bytes of word w goes through byte 0 of its table entry, for
// w below lut_words(), which the splicing shader defines.
//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = gid.x + gid.y * groups.x * 256u;
  if (w >= lut_words()) {
    return;
  }
  let v = input[w];
  var out = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    out = out | ((lut[(v >> (8u * k)) & 0xffu] & 0xffu) << (8u * k));
  }
  output[w] = out;
}
