// 3x3 maximum on packed L (four pixels a word).

//! splice size_params.wgsl
//! splice packed_l.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return maximum(x, y, ch);
}
