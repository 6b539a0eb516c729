// Median filter: the middle element of every pixel's size x size window,
// per channel.

//! splice size_params.wgsl
//! splice window_order.wgsl

fn window_rank(area: u32) -> u32 {
  return area / 2u;
}
