// 3x3 rank filter on packed LA (grey and alpha alike): rank 0 the minimum,
// 1 the second smallest, 8 the maximum, any other slot min(rank, 8) of the
// sorting network.

//! splice rank_params.wgsl
//! splice packed_la.wgsl
//! splice order_3x3.wgsl
//! splice packed_word_main.wgsl

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  let rank = params.rank;
  if (rank == 0u) { return minimum(x, y, ch); }
  if (rank == 1u) { return second_smallest(x, y, ch); }
  if (rank == 8u) { return maximum(x, y, ch); }
  return network(x, y, ch, min(rank, 8u));
}
