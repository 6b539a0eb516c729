// Lookup remap of packed L: each of the four bytes of a word goes through
// byte 0 of its table entry; (width × height + 3) / 4 words.
//! splice plain_params.wgsl

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = gid.x + gid.y * groups.x * 256u;
  if (w >= (params.width * params.height + 3u) / 4u) {
    return;
  }
  let v = input[w];
  var out = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    out = out | ((lut[(v >> (8u * k)) & 0xffu] & 0xffu) << (8u * k));
  }
  output[w] = out;
}
