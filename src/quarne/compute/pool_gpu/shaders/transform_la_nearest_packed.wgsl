// Affine nearest Transform on native grey-alpha bytes: two bytes a pixel
// in and out. Each invocation writes words 2 × group and 2 × group + 1 (two
// pixels each, the first in the low half); the fill is its grey (byte 0)
// and alpha (byte 3). Layout flag 32 selects the row grid.
const ROW_GRID_FLAG: u32 = 32u;
//! splice transform_nearest_packed.wgsl

fn store_group(group: u32, lanes: Lanes, pixels: u32) {
  let fill = (params.fill_color & 0xffu) | (((params.fill_color >> 24u) & 0xffu) << 8u);
  var halves = vec4<u32>(0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    if (lanes.state[k] == FILL) {
      halves[k] = fill;
    } else if (lanes.state[k] == SAMPLE) {
      let i = lanes.index[k];
      halves[k] = (input[i >> 1u] >> (16u * (i & 1u))) & 0xffffu;
    }
  }
  let words = pixels / 2u + (pixels & 1u);
  output[2u * group] = halves[0] | (halves[1] << 16u);
  if (2u * group + 1u < words) {
    output[2u * group + 1u] = halves[2] | (halves[3] << 16u);
  }
}
