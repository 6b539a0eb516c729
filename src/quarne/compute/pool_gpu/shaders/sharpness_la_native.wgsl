// Sharpness on packed LA input, one pixel per invocation: grey sharpened,
// alpha kept, written as the transport word (L, L, L, A).

//! splice sharpen.wgsl
//! splice packed_la.wgsl
//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let l = sharpen(x, y, 0u);
  return l | (l << 8u) | (l << 16u) | (sample_xy(x, y, 1u) << 24u);
}
