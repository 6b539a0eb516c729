//! splice packed_word.wgsl

// One invocation per output word of packed L or LA.
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let word = gid.x + gid.y * groups.x * 256u;
  if (word >= (params.width * params.height + PER_WORD - 1u) / PER_WORD) {
    return;
  }
  output[word] = packed_word(word);
}
