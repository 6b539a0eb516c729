// 3x3 median on packed L (four pixels a word): slot 4 of the sorting network.

//! splice size_params.wgsl
//! splice packed_l.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return network(x, y, ch, 4u);
}
