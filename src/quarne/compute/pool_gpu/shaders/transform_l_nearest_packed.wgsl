// Affine nearest Transform on packed grey: four samples a word in and out.
// Each invocation writes one output word, its four pixels; the fill is its
// low byte.
const ROW_GRID_FLAG: u32 = 0u;
//! splice transform_nearest_packed.wgsl

fn store_group(group: u32, lanes: Lanes, pixels: u32) {
  var out = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var v = 0u;
    if (lanes.state[k] == FILL) {
      v = params.fill_color & 0xffu;
    } else if (lanes.state[k] == SAMPLE) {
      let i = lanes.index[k];
      v = (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
    }
    out = out | (v << (8u * k));
  }
  output[group] = out;
}
