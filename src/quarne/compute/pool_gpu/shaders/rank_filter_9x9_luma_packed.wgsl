// 9x9 rank filter on packed L by a counting bisection instead of a sort.

//! splice rank_params.wgsl
//! splice packed_l.wgsl
//! splice packed_word_main.wgsl

// Element r of the 81 clamped window samples: the smallest byte value whose
// count of samples at or below it exceeds r, by bisection over 0..255.
fn select9(x: u32, y: u32, r: u32) -> u32 {
  var low = 0u;
  var high = 255u;
  for (var step = 0u; step < 8u; step = step + 1u) {
    let middle = (low + high) >> 1u;
    var count = 0u;
    for (var dy = -4i; dy <= 4i; dy = dy + 1) {
      for (var dx = -4i; dx <= 4i; dx = dx + 1) {
        if (clamped(x, y, dx, dy, 0u) <= middle) { count = count + 1u; }
      }
    }
    if (count > r) { high = middle; } else { low = middle + 1u; }
  }
  return low;
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  return select9(x, y, min(params.rank, 80u));
}
