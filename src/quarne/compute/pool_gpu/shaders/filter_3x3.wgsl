// 3x3 convolution on transport words; the outermost ring, and images under
// 3x3, are copied.
const SIDE: u32 = 3u;
const READS_DENOMINATOR: bool = true;

//! splice convolution_native.wgsl
//! splice convolution_bytes.wgsl
//! splice convolution_ints.wgsl

fn window_pixel(w: array<u32, AREA>, centre: u32) -> u32 {
  if (kp.mode == MODE_I) { return int_window_pixel(w); }
  return byte_window_pixel(w, centre);
}
