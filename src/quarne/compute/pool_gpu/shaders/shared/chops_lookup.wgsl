// ==== two images through the host's table ====================================
// The host computes the 511 entries of the table (scale and offset applied,
// clamped and truncated) in its own arithmetic; they travel in the parameter
// block, four bytes a word in plain byte order.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,  // 0: these operations never run on stored bytes
  lookup: array<vec4<u32>, 32>,
}

//! splice two_inputs.wgsl

fn table(i: u32) -> u32 {
  return (params.lookup[i >> 4u][(i >> 2u) & 3u] >> (8u * (i & 3u))) & 0xffu;
}
