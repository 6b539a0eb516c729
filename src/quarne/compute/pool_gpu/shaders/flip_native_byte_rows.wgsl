// Top-to-bottom flip of one- and two-byte pixels. The host pads every row
// to whole words (`words_per_row`), so whole words move and a row's padding
// stays in its own row. One output word per invocation; the flat index
// folds a two-dimensional grid of `groups_x` workgroups a row.
struct Params {
  height: u32,
  words_per_row: u32,
  word_count: u32,
  groups_x: u32,
}

//! splice word_io.wgsl

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let k = (wid.y * params.groups_x + wid.x) * 64u + lid.x;
  if (k >= params.word_count) {
    return;
  }
  let r = k / params.words_per_row;
  let c = k % params.words_per_row;
  output[k] = input[(params.height - 1u - r) * params.words_per_row + c];
}
