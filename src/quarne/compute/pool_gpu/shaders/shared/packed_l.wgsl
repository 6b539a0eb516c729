// Sample of pixel i (row-major) in packed L: four pixels a word.
fn sample_at(i: u32, ch: u32) -> u32 {
  return (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
}

const CHANNELS: u32 = 1u;

//! splice clamped_sample.wgsl
