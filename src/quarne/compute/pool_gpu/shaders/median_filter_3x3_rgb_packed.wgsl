// 3x3 median on packed RGB (three bytes a pixel, four pixels an invocation): slot 4 of the sorting network.

//! splice size_params.wgsl
//! splice packed_rgb.wgsl
//! splice order_3x3.wgsl
//! splice packed_rgb_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return network(x, y, ch, 4u);
}
