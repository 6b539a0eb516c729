// 3x3 median on packed LA (two pixels a word, grey and alpha alike): slot 4 of the sorting network.

//! splice size_params.wgsl
//! splice packed_la.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return network(x, y, ch, 4u);
}
