// Affine nearest Transform on native RGB bytes: three bytes a pixel in and
// out. Each invocation writes words 3 × group to 3 × group + 2 (the four
// pixels back to back), skipping words past the image; the fill is its low
// three bytes. Layout flag 16 selects the row grid.
const ROW_GRID_FLAG: u32 = 16u;
//! splice transform_nearest_packed.wgsl

fn source_byte(k: u32) -> u32 {
  return (input[k >> 2u] >> (8u * (k & 3u))) & 0xffu;
}

fn store_group(group: u32, lanes: Lanes, pixels: u32) {
  var bytes: array<u32, 12>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var rgb = 0u;
    if (lanes.state[k] == FILL) {
      rgb = params.fill_color & 0xffffffu;
    } else if (lanes.state[k] == SAMPLE) {
      let at = 3u * lanes.index[k];
      rgb = source_byte(at) | (source_byte(at + 1u) << 8u) | (source_byte(at + 2u) << 16u);
    }
    for (var c = 0u; c < 3u; c = c + 1u) {
      bytes[3u * k + c] = (rgb >> (8u * c)) & 0xffu;
    }
  }
  let bytes_total = 3u * pixels;
  let words = bytes_total / 4u + select(0u, 1u, (bytes_total & 3u) != 0u);
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = 3u * group + j;
    if (wi >= words) {
      break;
    }
    output[wi] = bytes[4u * j] | (bytes[4u * j + 1u] << 8u) | (bytes[4u * j + 2u] << 16u) |
                 (bytes[4u * j + 3u] << 24u);
  }
}
