// Rank filter: element rank (clamped to the window's last) of every
// pixel's size x size window, per channel.

//! splice rank_params.wgsl
//! splice window_order.wgsl

fn window_rank(area: u32) -> u32 {
  return min(params.rank, area - 1u);
}
