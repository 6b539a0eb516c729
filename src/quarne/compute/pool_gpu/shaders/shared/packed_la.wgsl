// Channel ch (0 grey, 1 alpha) of pixel i in packed LA: two pixels a word.
fn sample_at(i: u32, ch: u32) -> u32 {
  return (input[i >> 1u] >> (16u * (i & 1u) + 8u * ch)) & 0xffu;
}

const CHANNELS: u32 = 2u;

//! splice clamped_sample.wgsl
