// The index of a 16 x 16 invocation that owns four pixels (a word of packed
// L, a group of packed RGB): with ROW_GRID in the `grid` word the
// invocations tile rows of width / 4 (the width a multiple of 4), else they
// are numbered across the folded grid. NO_QUAD past the image.
const ROW_GRID: u32 = 16u;
const NO_QUAD: u32 = 0xffffffffu;

fn quad_index(gid: vec3<u32>, groups: vec3<u32>) -> u32 {
  var i = gid.x + gid.y * groups.x * 16u;
  if ((params.grid & ROW_GRID) != 0u) {
    let per_row = params.width / 4u;
    if (gid.x >= per_row || gid.y >= params.height) {
      return NO_QUAD;
    }
    i = gid.y * per_row + gid.x;
  }
  if (i >= (params.width * params.height + 3u) / 4u) {
    return NO_QUAD;
  }
  return i;
}
