// 3x3 minimum on packed LA (two pixels a word, grey and alpha alike).

//! splice size_params.wgsl
//! splice packed_la.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return minimum(x, y, ch);
}
