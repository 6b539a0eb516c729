// Sharpness on packed L, one output word of four pixels per invocation.
// With ROW_GRID in `grid` the invocations tile rows of width / 4
// words (the width is a multiple of 4); otherwise they are numbered across
// the folded grid and each lane finds its own row.

//! splice sharpen.wgsl
//! splice packed_l.wgsl
//! splice packed_word.wgsl
//! splice quad_grid.wgsl

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let word = quad_index(gid, groups);
  if (word != NO_QUAD) {
    output[word] = packed_word(word);
  }
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return sharpen(x, y, ch);
}
