// 5x5 convolution on "I" words, the exact fused sums of their signed
// samples, saturated; two border rings, and images under 5x5, are copied.
const SIDE: u32 = 5u;

//! splice convolution_native.wgsl
//! splice convolution_ints.wgsl

fn window_pixel(w: array<u32, AREA>, centre: u32) -> u32 {
  return int_window_pixel(w);
}
