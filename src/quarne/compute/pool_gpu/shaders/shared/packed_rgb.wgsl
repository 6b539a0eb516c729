// Channel ch of pixel i in packed RGB: three bytes a pixel across words.
fn sample_at(i: u32, ch: u32) -> u32 {
  let b = 3u * i + ch;
  return (input[b >> 2u] >> (8u * (b & 3u))) & 0xffu;
}

//! splice clamped_sample.wgsl
