// Sharpness on packed RGB input, one pixel per invocation, written as the
// transport word (R, G, B, 255).

//! splice sharpen.wgsl
//! splice packed_rgb.wgsl
//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  return sharpen(x, y, 0u) | (sharpen(x, y, 1u) << 8u) |
         (sharpen(x, y, 2u) << 16u) | 0xff000000u;
}
