// 5x5 convolution on byte transport words, on the float path (the
// denominator word is not read, as in the packed shaders); two border rings,
// and images under 5x5, are copied. "I" images take filter_5x5_i.wgsl: the
// host picks by mode, so neither shader builds the other's arithmetic.
const SIDE: u32 = 5u;
const READS_DENOMINATOR: bool = false;

//! splice convolution_native.wgsl
//! splice convolution_bytes.wgsl

fn window_pixel(w: array<u32, AREA>, centre: u32) -> u32 {
  return byte_window_pixel(w, centre);
}
