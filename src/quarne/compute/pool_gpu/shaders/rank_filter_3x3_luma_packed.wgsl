// 3x3 rank 1 on packed L: the second smallest of the window; the rank word
// is not read.

//! splice rank_params.wgsl
//! splice packed_l.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return second_smallest(x, y, ch);
}
